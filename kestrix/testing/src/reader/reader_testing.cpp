/*
 * Supplies reader tests with a two-field schema, documents whose content follows from a number, an
 * index opened over a directory with a caller's watch pacer, and the names of the process's
 * threads.
 */
#include "kestrix/reader/reader_testing.h"

#include <fstream>
#include <utility>

#include "kestrix/index/index_meta.h"
#include "kx/assert.h"

namespace kestrix::reader::testutil {

schema::Schema reader_schema() {
  schema::SchemaBuilder builder;
  KX_ASSERT(builder
                .add_text_field("title", {.indexing = schema::TextFieldIndexing{}.set_record(
                                              schema::IndexRecordOption::WithFreqsAndPositions),
                                          .stored = true})
                .is_ok());
  KX_ASSERT(builder.add_u64_field("count", {.indexed = true, .stored = true}).is_ok());
  return std::move(builder).build();
}

std::vector<schema::document::CompactDoc> numbered_docs(const schema::Schema& schema,
                                                        uint64_t first, uint32_t n) {
  using schema::document::OwnedValue;
  std::vector<schema::document::CompactDoc> docs;
  // Number 3 gives the title "doc3 common rare" and the count 3, number 4 only "doc4 common". So
  // one term finds a single document, one finds all and one every third, by the number and not by
  // the place in the vector.
  for (uint64_t i = first; i < first + n; ++i) {
    auto doc = index::testutil::make_doc(
        schema, {{"title", OwnedValue::str("doc" + std::to_string(i) + " common" +
                                           (i % 3 == 0 ? " rare" : ""))},
                 {"count", OwnedValue::u64(i)}});
    KX_ASSERT(doc.is_ok());
    docs.push_back(std::move(doc).value());
  }
  return docs;
}

KestrixResult<index::Index> open_paced(const std::filesystem::path& folder,
                                       std::shared_ptr<directory::WatchPacer> pacer) {
  KX_TRY(directory::MmapDirectory mmap, directory::MmapDirectory::open(folder, std::move(pacer)),
         [](directory::OpenDirectoryError e) { return KestrixError(std::move(e)); });
  KX_TRY(directory::ManagedDirectory managed,
         directory::ManagedDirectory::wrap(
             std::make_unique<directory::MmapDirectory>(std::move(mmap))));
  index::SegmentMetaInventory inventory;
  // The metas are loaded while managed is still held here, since the next line moves it into the
  // index together with the inventory that this call was given.
  KX_TRY(index::IndexMeta metas, index::load_metas(managed, inventory));
  return index::Index::open_from_metas(std::move(managed), metas, std::move(inventory));
}

std::multiset<std::string> os_thread_names() {
  std::multiset<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty set and no exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread may end between the listing and the read; it then yields no line and is left out.
    // Threads of the same name are each kept.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

}  // namespace kestrix::reader::testutil
