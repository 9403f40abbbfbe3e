// A columnar file (".fast") from damaged bytes: opened, every column of the
// dictionary opened typed and leniently and its values read (work capped),
// the columns of each name found again, and value-range searches over
// windows of documents. Nothing may crash, abort or read outside the bytes.
// links: kestrix_columnar
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"

namespace {

using namespace kestrix_columnar::columnar;

constexpr size_t MAX_COLUMNS = 32;
constexpr uint32_t MAX_DOCS = 512;

template <class T>
void read_values(const Column<T>& column) {
  const uint32_t docs = std::min(column.num_docs(), MAX_DOCS);
  std::vector<T> values;
  size_t read = 0;
  for (uint32_t doc = 0; doc < docs && read < 4 * MAX_DOCS; ++doc) {
    // A damaged file may give one document billions of value rows.
    const RowRange rows = column.index.value_row_ids(doc);
    if (rows.end > rows.begin && rows.end - rows.begin > 4 * MAX_DOCS) continue;
    column.values_for_doc(doc, values);
    read += values.size();
  }
}

void search(const Column<uint64_t>& column, uint64_t low, uint64_t high) {
  const uint32_t docs = std::min(column.num_docs(), MAX_DOCS);
  std::vector<RowId> hits;
  for (uint32_t start = 0, window = 16; start < docs; start += window, window *= 2) {
    const uint32_t end = std::min(docs, start + window);
    column.get_docids_for_value_range({std::min(low, high), std::max(low, high)}, {start, end},
                                      hits);
    // Sparse blocks are checked at open; damage inside a dense block may
    // still give wrong documents, which must stay within the window.
    for (const RowId doc : hits) {
      if (doc < start || doc >= end) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = ColumnarReader::open(kestrix_common::FileSlice(
      kestrix_common::SharedBytes::copy_of(std::span<const uint8_t>(data, size))));
  if (!reader.is_ok()) return 0;
  const auto columns = reader.value()->list_columns();
  if (!columns.is_ok()) return 0;
  size_t n = 0;
  for (const auto& [name, handle] : columns.value()) {
    if (++n > MAX_COLUMNS) break;
    (void)reader.value()->read_columns(name);
    const auto column = open_dynamic_column(handle);
    if (column.is_ok()) {
      std::visit(
          [](const auto& c) {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>) {
              read_values(c.term_ord_column);
            } else if constexpr (std::is_same_v<std::decay_t<decltype(c)>, StrColumn>) {
              read_values(c.bytes.term_ord_column);
              std::vector<uint8_t> term;
              (void)c.bytes.ord_to_bytes(0, term);
            } else {
              read_values(c);
            }
          },
          column.value());
    }
    const auto lenient = open_u64_lenient(handle);
    if (lenient.is_ok()) {
      read_values(lenient.value());
      const uint64_t low = size > 8 ? data[0] : 0;
      search(lenient.value(), low, low + (size > 9 ? data[1] : 255));
      search(lenient.value(), 0, UINT64_MAX);
    }
  }
  return 0;
}
