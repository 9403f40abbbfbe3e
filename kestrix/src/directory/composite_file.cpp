// Layout: docs/formats/composite_file.md.
#include "kestrix/directory/composite_file.h"

#include <fmt/core.h>

namespace kestrix::directory {
namespace {

using kestrix_common::ByteReader;
using kestrix_common::FileSlice;

kx::IoError corrupted(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

kx::IoResult<CompositeFile> CompositeFile::open(const FileSlice& file) {
  const uint64_t n = file.len();
  if (n < 4) {
    return kx::Err(corrupted(
        fmt::format("Composite file corrupted: {} bytes cannot hold the table length.", n)));
  }
  KX_TRY(kestrix_common::SharedBytes trailer, file.read_bytes_slice(n - 4, n));
  ByteReader trailer_reader = trailer.as_span();
  KX_TRY(uint32_t table_len, kestrix_common::deserialize<uint32_t>(trailer_reader));
  if (table_len > n - 4) {
    return kx::Err(corrupted(fmt::format(
        "Composite file corrupted: a table of {} bytes does not fit in {} bytes.", table_len, n)));
  }
  const uint64_t table_start = n - 4 - table_len;
  KX_TRY(kestrix_common::SharedBytes table, file.read_bytes_slice(table_start, n - 4));
  ByteReader reader = table.as_span();

  KX_TRY(kestrix_common::VInt count, kestrix_common::VInt::deserialize(reader));
  // Every entry takes at least 6 bytes, so the loop ends with the table even
  // when the count is absurd; nothing is reserved by the count.
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  uint64_t start = 0;
  for (uint64_t i = 0; i < count.value; ++i) {
    KX_TRY(kestrix_common::VInt delta, kestrix_common::VInt::deserialize(reader));
    if (delta.value > table_start - start) {
      return kx::Err(corrupted(fmt::format(
          "Composite file corrupted: section {} starts past the table at {}.", i, table_start)));
    }
    start += delta.value;
    KX_TRY(uint32_t field, kestrix_common::deserialize<uint32_t>(reader));
    KX_TRY(kestrix_common::VInt ordinal, kestrix_common::VInt::deserialize(reader));
    entries.emplace_back(FileAddr{field, ordinal.value}, start);
  }

  CompositeFile out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    // A later entry for the same address replaces the earlier one.
    out.sections_[entries[i].first] = {entries[i].second, end};
  }
  KX_TRY(out.data_, file.slice_to(table_start));
  return out;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t ordinal) const {
  const auto it = sections_.find(FileAddr{field, ordinal});
  if (it == sections_.end()) return std::nullopt;
  auto slice = data_.slice(it->second.first, it->second.second);
  // open() checked that every range lies inside data_ and runs forwards.
  KX_ASSERT(slice.is_ok());
  return std::move(slice).value();
}

}  // namespace kestrix::directory
