// The columnar merge over damaged or random columnar files: two inputs cut
// from the bytes ([flags][length of the first, 2 bytes][first][second]),
// merged stacked and shuffled with alive sets drawn from the flags, with a
// few required columns. Each merge gives an error, or a file that opens with
// every column readable. Nothing may crash, abort or read outside the bytes.
// links: kestrix_columnar kestrix_columnar_testing
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "kestrix_columnar/columnar/merge/merge.h"
#include "kestrix_columnar/columnar/merge_testing.h"

namespace {

using namespace kestrix_columnar;
using namespace kestrix_columnar::columnar;

// Files claiming more rows are skipped: the shuffled order lists every row.
constexpr uint32_t MAX_ROWS = 4096;

void merge_and_check(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                     merge::MergeRowOrder order) {
  static const merge::RequiredColumn required[] = {
      {"s", ColumnType::Str}, {"n", ColumnType::F64}, {"ip", ColumnType::IpAddr}};
  const uint32_t num_rows = order.num_rows();
  std::vector<uint8_t> out;
  kestrix_common::VecWriter sink(out);
  if (merge::merge_columnar(readers, required, std::move(order), sink).is_err()) return;
  const auto merged = testutil::open_columnar(out);
  if (merged.is_err() || merged.value()->num_rows() != num_rows) std::abort();
  const auto columns = merged.value()->list_columns_raw();
  if (columns.is_err()) std::abort();
  for (const auto& [name, handle] : columns.value()) {
    if (testutil::read_rows(handle, num_rows).is_err()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const size_t first_len = std::min<size_t>(size - 3, data[1] | (size_t{data[2]} << 8));
  const std::vector<uint8_t> files[] = {std::vector<uint8_t>(data + 3, data + 3 + first_len),
                                        std::vector<uint8_t>(data + 3 + first_len, data + size)};
  std::vector<std::shared_ptr<const ColumnarReader>> readers;
  std::vector<uint32_t> num_rows;
  for (const auto& file : files) {
    auto reader = testutil::open_columnar(file);
    if (reader.is_err() || reader.value()->num_rows() > MAX_ROWS) continue;
    num_rows.push_back(reader.value()->num_rows());
    readers.push_back(std::move(reader).value());
  }
  merge_and_check(readers, merge::MergeRowOrder::stacked_from_num_rows(num_rows));

  std::mt19937 rng(flags);
  std::vector<std::optional<kestrix_common::ReadOnlyBitSet>> alive;
  for (size_t i = 0; i < readers.size(); ++i) {
    if (((flags >> i) & 1) == 0) {
      alive.emplace_back();
      continue;
    }
    std::vector<bool> rows(num_rows[i]);
    for (size_t r = 0; r < rows.size(); ++r) rows[r] = (rng() & 3) != 0;
    alive.push_back(testutil::alive_set(num_rows[i], rows));
  }
  merge_and_check(readers, testutil::shuffled_order(num_rows, std::move(alive)));
  return 0;
}
