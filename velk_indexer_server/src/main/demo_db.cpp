/*
 * Puts a small sample database into an index manager, unless one of that name is already listed.
 * The coroutine lists, creates, adds, commits and reloads in that order, since each step builds on
 * the one before. A failed create, commit or reload is logged and ends it, so the caller gets no
 * error back. The sample rows travel as JSON and are converted against the schema of the handle
 * that the creation returned.
 */
#include "velk_indexer_server/demo_db.h"

#include <string>
#include <utility>

#include "kestrix/schema/document/compact_doc.h"
#include "velk_indexer/handlers/document.h"

namespace velk_indexer_server {

namespace asio = boost::asio;
using kestrix::schema::document::CompactDoc;
using velk_indexer::AppResult;
using velk_indexer::FieldDefinition;
using velk_indexer::FieldType;
using velk_indexer::Json;

namespace {

// An entry carries its level number and its error flag separately, so each log call has to pass a
// matching pair: 2 with false, 4 with true.
constexpr std::uint8_t INFO_LEVEL = 2;
constexpr std::uint8_t ERROR_LEVEL = 4;

FieldDefinition demo_field(std::string name, FieldType type) {
  FieldDefinition field;
  field.name = std::move(name);
  field.type = type;
  field.stored = true;
  field.indexed = true;
  field.fast = false;
  field.tokenizer = "default";
  return field;
}

}  // namespace

velk_indexer::SchemaDefinition demo_schema() {
  velk_indexer::SchemaDefinition definition;
  // The order here gives the field ids: id is 0, title 1 and body 2.
  definition.fields = {demo_field("id", FieldType::Str), demo_field("title", FieldType::Text),
                       demo_field("body", FieldType::Text)};
  return definition;
}

std::vector<Json> demo_documents() {
  struct Row {
    const char* id;
    const char* title;
    const char* body;
  };
  static constexpr Row ROWS[] = {
      {"1", "Getting Started with VelkIndex",
       "VelkIndex is a full-text search server powered by Kestrix."},
      {"2", "Full-Text Search Basics",
       "Full-text search allows you to find documents by matching words and phrases."},
      {"3", "Schema Design Guide", "A good schema defines the fields your documents will contain."},
      {"4", "Query Types Overview",
       "VelkIndex supports several query types: all, term, match, phrase, and prefix."},
      {"5", "Document Management",
       "Documents can be added individually with doc.add or in batches with doc.add_batch."},
  };
  std::vector<Json> documents;
  for (const Row& row : ROWS) {
    // The object walks its keys in sorted order, so a document receives body, id, title, whatever
    // the order of these assignments.
    Json document = Json::object();
    document["id"] = row.id;
    document["title"] = row.title;
    document["body"] = row.body;
    documents.push_back(std::move(document));
  }
  return documents;
}

asio::awaitable<void> create_demo_db(std::shared_ptr<velk_indexer::IndexManager> manager,
                                     std::shared_ptr<velk_proc_sdk::VelkLogger> logger) {
  const std::string name(DEMO_DB_NAME);
  // A failed listing counts as listing nothing; what it opened stays open.
  AppResult<std::vector<velk_indexer::IndexInfo>> listed = co_await manager->list();
  if (listed.is_ok()) {
    for (const velk_indexer::IndexInfo& row : listed.value()) {
      // Only the name is compared, not the schema or the documents: a sample document that a
      // client deleted is not put back at the next start.
      if (row.name == name) co_return;
    }
  }

  velk_indexer::SchemaDefinition schema = demo_schema();
  AppResult<velk_indexer::SharedIndexHandle> created =
      co_await manager->create(name, std::move(schema));
  // A plain file or an empty folder named "demo" is not listed as a database, yet its name is
  // taken, so it ends here with "Database already exists".
  if (created.is_err()) {
    logger->log(DEMO_DB_LOG_SOURCE,
                "failed to create demo database: " + created.error().to_string(), ERROR_LEVEL, true,
                {});
    co_return;
  }
  const velk_indexer::SharedIndexHandle handle = created.value();

  const std::vector<Json> documents = demo_documents();
  {
    // The writer lives only in this block and is gone before the commit below is awaited.
    auto writer = co_await handle->writer();
    if (writer.is_ok()) {
      for (const Json& document : documents) {
        // A refused document or addition is skipped without a trace.
        AppResult<CompactDoc> doc = velk_indexer::json_to_document(handle->schema(), document);
        if (doc.is_ok()) (void)(*writer.value()).add_document(std::move(doc).value());
      }
    }
  }

  auto committed = co_await handle->commit();
  if (committed.is_err()) {
    logger->log(DEMO_DB_LOG_SOURCE, "failed to commit: " + committed.error().to_string(),
                ERROR_LEVEL, true, {});
    co_return;
  }
  // Loads the commit for the handle's searchers, so that the documents can be found as soon as the
  // coroutine ends.
  if (auto reloaded = handle->reload(); reloaded.is_err()) {
    logger->log(DEMO_DB_LOG_SOURCE, "failed to reload: " + reloaded.error().to_string(),
                ERROR_LEVEL, true, {});
    co_return;
  }
  logger->log(
      DEMO_DB_LOG_SOURCE,
      "created demo database with " + std::to_string(documents.size()) + " sample documents",
      INFO_LEVEL, false, {});
}

}  // namespace velk_indexer_server
