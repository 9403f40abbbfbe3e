// The plain file steps of the memory-mapped directory (data and folder syncs,
// whole writes, temporary files), shared with the test directory that fails
// them one at a time, so that both report a failure of the system alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "kx/io_error.h"
#include "kx/unique_fd.h"

namespace kestrix::directory::file_io {

// One data sync of the file, repeated while a signal interrupts it.
kx::IoResult<void> sync_fd(int fd);
// A sync of the folder itself: the names created, replaced or removed in it.
kx::IoResult<void> sync_folder(const std::filesystem::path& folder);
// The rest of the file's bytes, retrying interrupted reads.
kx::IoResult<std::vector<uint8_t>> read_rest(int fd);
// Writes all of data, retrying short and interrupted writes.
kx::IoResult<void> write_whole(int fd, std::span<const uint8_t> data);
// The error with " at path \"<path>\"" added to its text.
kx::IoError at_path(const kx::IoError& e, const std::filesystem::path& path);

// A new, empty temporary file ".tmp" + six random letters or digits in
// `parent`, open for reading and writing.
struct TempFile {
  std::filesystem::path path;
  kx::UniqueFd fd;
};
kx::IoResult<TempFile> create_temp_file(const std::filesystem::path& parent);

}  // namespace kestrix::directory::file_io
