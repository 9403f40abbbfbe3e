// Column indexes from damaged bytes and from random row sets. The first input
// byte picks the mode: 0 and 1 open the rest as a column index of format
// version 1 or 2 and query it as range queries do (docid_range_to_rowids of
// a document range, then select_batch_in_place on rows of that range), plus
// the point queries; 2
// reads the rest as a row set, writes it as an optional index and as a
// multivalued index, and checks that both open back equal.
// links: kestrix_columnar
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_common/byte_order.h"

namespace {

using namespace kestrix_columnar::column_index;
using kestrix_columnar::column_values::SpanIterable;
using kestrix_common::SharedBytes;

constexpr uint32_t MAX_ROWS_PER_QUERY = 2048;
// Enough for one dense block and a few sparse ones, cheap enough per input.
constexpr size_t MAX_ROUND_TRIP_ROWS = 12000;

void check(bool ok) {
  if (!ok) std::abort();
}

// The documents a query may name: those covered and a few past them.
uint32_t doc_space(const ColumnIndex& index) {
  const uint32_t n = index.num_docs(1000);
  return n > 0xFFFFFFF0u ? 0xFFFFFFF0u : n + 3;
}

bool uses_optional_index(const ColumnIndex& index) {
  if (std::holds_alternative<OptionalIndex>(index.kind())) return true;
  const auto* multi = std::get_if<MultivaluedIndex>(&index.kind());
  return multi != nullptr && std::holds_alternative<MultivaluedIndexV2>(multi->layout());
}

void query(const ColumnIndex& index, const uint8_t* data, size_t size) {
  const uint32_t docs = doc_space(index);
  if (docs == 0) return;
  for (size_t i = 0; i + 8 <= size && i < 8 * 32; i += 8) {
    RowId a = kestrix_common::load_le<uint32_t>(data + i) % docs;
    RowId b = kestrix_common::load_le<uint32_t>(data + i + 4) % docs;
    if (a > b) std::swap(a, b);
    (void)index.has_value(a);
    (void)index.value_row_ids(a);
    const RowRange range = index.docid_range_to_rowids(a, b);
    if (range.begin >= range.end) continue;
    // At most MAX_ROWS_PER_QUERY rows of the range, ascending.
    std::vector<RowId> rows;
    const uint64_t len = uint64_t{range.end} - range.begin;
    const uint64_t step = len / MAX_ROWS_PER_QUERY + 1;
    for (uint64_t r = range.begin; r < range.end; r += step) rows.push_back(static_cast<RowId>(r));
    index.select_batch_in_place(a, rows);
    check(rows.size() <= MAX_ROWS_PER_QUERY);
    // Rows placed through an optional index come from its block data, which
    // is not checked at open: damage there may give rows out of order. Full
    // and version 1 indexes walk forward only.
    if (!uses_optional_index(index)) {
      for (size_t k = 1; k < rows.size(); ++k) check(rows[k - 1] < rows[k]);
    }
  }
  if (const auto* optional = std::get_if<OptionalIndex>(&index.kind())) {
    OptionalIndexSelectCursor cursor = optional->select_cursor();
    const uint32_t n = std::min<uint32_t>(optional->num_non_null_rows(), 4096);
    for (uint32_t k = 0; k < n + 2; ++k) (void)cursor.select(k);
  }
}

// A row set from the bytes: a row count, then gaps.
void round_trip(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const uint32_t num_rows = 1 + (kestrix_common::load_le_n(data, 3) % (3 * 65536));
  std::vector<RowId> rows;
  uint64_t row = 0;
  for (size_t i = 3; i < size && rows.size() < MAX_ROUND_TRIP_ROWS; ++i) {
    // Small gaps mostly; a high byte jumps far, into later blocks.
    row += data[i] < 0xF0 ? data[i] % 16 : (uint64_t{data[i]} - 0xEF) * 20000;
    if (row >= num_rows) break;
    if (rows.empty() || rows.back() != row) rows.push_back(static_cast<RowId>(row));
    // Runs that make dense blocks.
    if (data[i] == 0x00 && rows.size() < MAX_ROUND_TRIP_ROWS) {
      for (int k = 0; k < 6000 && row + 1 < num_rows; ++k)
        rows.push_back(static_cast<RowId>(++row));
    }
  }
  std::vector<uint8_t> bytes;
  kestrix_common::VecWriter writer(bytes);
  const SpanIterable<RowId> iterable(rows);
  check(serialize_column_index(SerializableOptionalIndex{&iterable, num_rows}, writer).is_ok());
  auto opened = open_column_index(SharedBytes(bytes), 2);
  check(opened.is_ok());
  const OptionalIndex& optional = std::get<OptionalIndex>(opened.value().kind());
  check(optional.rows() == rows);
  check(optional.num_rows() == num_rows);
  for (size_t k = 0; k < rows.size(); k += 7) {
    check(optional.rank(rows[k]) == k);
    check(optional.rank_if_exists(rows[k]) == k);
  }

  // The same documents with one value each plus a second on every third.
  std::vector<RowId> starts = {0};
  for (size_t k = 0; k < rows.size(); ++k) starts.push_back(starts.back() + 1 + (k % 3 == 0));
  const SpanIterable<RowId> start_iterable(starts);
  std::vector<uint8_t> multi_bytes;
  kestrix_common::VecWriter multi_writer(multi_bytes);
  check(serialize_column_index(SerializableMultivalueIndex{{&iterable, num_rows}, &start_iterable},
                               multi_writer)
            .is_ok());
  auto multi = open_column_index(SharedBytes(multi_bytes), 2);
  check(multi.is_ok());
  const ColumnIndex& index = multi.value();
  for (size_t k = 0; k < rows.size(); k += 5) {
    const RowRange got = index.value_row_ids(rows[k]);
    check(got.begin == starts[k] && got.end == starts[k + 1]);
  }
  const RowRange all = index.docid_range_to_rowids(0, num_rows);
  check(all.begin == 0 && all.end == starts.back());
  std::vector<RowId> every;
  for (RowId r = all.begin; r < all.end && every.size() < 50000; ++r) every.push_back(r);
  index.select_batch_in_place(0, every);
  check(every.size() <= rows.size());
  check(std::equal(every.begin(), every.end(), rows.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = input[0] % 3;
  const uint8_t* data = input + 1;
  const size_t len = size - 1;
  if (mode == 2) {
    round_trip(data, std::min<size_t>(len, 4096));
    return 0;
  }
  // The query parameters come from the tail; the index is the whole rest.
  // The document count a file would give, from the last two bytes: small
  // enough that a version 1 index matching it is cheap to check.
  const uint32_t num_docs = len >= 2 ? uint32_t{data[len - 2]} | (uint32_t{data[len - 1]} << 8) : 0;
  auto index = open_column_index(SharedBytes::copy_of({data, len}), mode == 0 ? 1 : 2, num_docs);
  if (index.is_ok()) query(index.value(), data, len);
  return 0;
}
