// Composite files: one independent section per field, found by field number
// (docs/formats/composite_file.md). CompositeWrite writes the sections one
// after the other and appends their table; CompositeFile reads the table back
// and hands each section out as a slice that shares the file's bytes. The
// table is untrusted: a bad one is an I/O error, never a range outside the file.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/directory/write_ptr.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kx/assert.h"
#include "kx/io_error.h"

namespace kestrix::directory {

// The address of one section: the field's number and the section's number
// among that field's sections (0 for every writer of the engine).
struct FileAddr {
  uint32_t field = 0;
  uint64_t ordinal = 0;
  auto operator<=>(const FileAddr&) const = default;
};

// Writes a composite file over W (a WritePtr, or any terminating writer).
// One thread at a time.
template <class W = WritePtr>
class CompositeWrite {
 public:
  using SectionWriter = kestrix_common::CountingWriter<W>;

  explicit CompositeWrite(W write) : write_(std::move(write)) {}

  // The writer of the section's bytes; the section holds everything written
  // until the next section starts or the file is closed. Starting the same
  // address twice is a bug.
  SectionWriter& start_section(uint32_t field, uint64_t ordinal = 0) {
    const FileAddr file_addr{field, ordinal};
    for (const auto& el : offsets_) {
      KX_ASSERT_MSG(el.first != file_addr,
                    "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
    }
    offsets_.emplace_back(file_addr, write_.written_bytes());
    return write_;
  }

  // Writes the table and its length, then flushes and terminates the writer.
  [[nodiscard]] kx::IoResult<void> close() && {
    const uint64_t table_start = write_.written_bytes();
    KX_TRY(kestrix_common::VInt{offsets_.size()}.serialize(write_));
    uint64_t previous = 0;
    for (const auto& [addr, start] : offsets_) {
      KX_TRY(kestrix_common::VInt{start - previous}.serialize(write_));
      KX_TRY(kestrix_common::serialize(addr.field, write_));
      KX_TRY(kestrix_common::VInt{addr.ordinal}.serialize(write_));
      previous = start;
    }
    const auto table_len = static_cast<uint32_t>(write_.written_bytes() - table_start);
    KX_TRY(kestrix_common::serialize(table_len, write_));
    KX_TRY(write_.flush());
    return write_.terminate_ref();
  }

 private:
  SectionWriter write_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;  // in start order
};

class CompositeFile {
 public:
  // The file without sections.
  CompositeFile() = default;

  // Reads the table at the end of the slice.
  [[nodiscard]] static kx::IoResult<CompositeFile> open(const kestrix_common::FileSlice& file);

  // The section (field, 0), or nothing.
  std::optional<kestrix_common::FileSlice> open_read(uint32_t field) const {
    return open_read_with_idx(field, 0);
  }
  std::optional<kestrix_common::FileSlice> open_read_with_idx(uint32_t field,
                                                              uint64_t ordinal) const;

  // The sections part of the file (everything before the table).
  const kestrix_common::FileSlice& data() const { return data_; }
  // Each address with its byte range within data().
  const std::map<FileAddr, std::pair<uint64_t, uint64_t>>& sections() const { return sections_; }

 private:
  kestrix_common::FileSlice data_;
  std::map<FileAddr, std::pair<uint64_t, uint64_t>> sections_;
};

}  // namespace kestrix::directory
