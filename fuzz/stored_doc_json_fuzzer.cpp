// Reads arbitrary bytes as a document's stored bytes, in both store versions
// (the first byte picks one), against a schema holding every field type, and
// writes its JSON text straight from them. Where the stored-document reader
// rebuilds a document the text must be that document's JSON value written;
// where the reader fails the writer must fail with the same error and leave
// its output as it was.
// links: velk_indexer velk_indexer_testing
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "every_type_schema.h"
#include "kestrix/schema/document/stored_document.h"
#include "velk_indexer/handlers/document.h"
#include "velk_indexer/handlers/document_testing.h"
#include "velk_indexer/rpc/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t store_version = data[0] % 2 == 0 ? 1 : 2;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  const kestrix::schema::Schema& schema = fuzz_support::every_type_schema();

  const std::string before = "[";
  std::string written = before;
  velk_indexer::StoredDocJsonWriter writer(schema);
  const auto straight = writer.append(written, bytes, store_version);
  const auto read = kestrix::schema::document::read_stored_document(bytes, store_version);
  if (read.is_err()) {
    if (straight.is_ok() || written != before) std::abort();
    if (straight.error().to_string() != read.error().to_string()) std::abort();
    return 0;
  }
  if (straight.is_err()) std::abort();
  const std::string expected =
      before + velk_indexer::write_json(velk_indexer::testutil::doc_to_json(schema, read.value()));
  if (written != expected) std::abort();
  // The writer keeps nothing of one document for the next.
  std::string again;
  if (writer.append(again, bytes, store_version).is_err() || before + again != written) {
    std::abort();
  }
  return 0;
}
