// Feeds arbitrary bytes to the "meta.json" reader, as loading an index does
// (UTF-8 first). A text that reads must write back and read again into equal
// metas, and writing those gives the same text.
// links: kestrix
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrix/index/index_meta.h"
#include "kx/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kx::is_valid_utf8(text)) return 0;
  auto read = kestrix::index::index_meta_from_json(text);
  if (read.is_err()) {
    (void)read.error().debug();
    return 0;
  }
  kestrix::index::SegmentMetaInventory inventory;
  const std::string written = kestrix::index::index_meta_to_json(read.value());
  auto again = kestrix::index::index_meta_from_json(written);
  if (again.is_err() || !(again.value() == read.value())) std::abort();
  const kestrix::index::IndexMeta tracked = std::move(read).value().track(inventory);
  for (const kestrix::index::SegmentMeta& segment : tracked.segments) {
    (void)segment.debug();
    (void)segment.file_names();
    if (segment.num_docs() > segment.max_doc()) std::abort();
  }
  if (kestrix::index::index_meta_to_json(tracked) != written) std::abort();
  if (inventory.list().size() != tracked.segments.size()) std::abort();
  return 0;
}
