/*
 * Opens a file by wrapping the handle from get_file_handle() in a FileSlice, passing on its error.
 */
#include "kestrix/directory/directory.h"

namespace kestrix::directory {

kx::Result<kestrix_common::FileSlice, OpenReadError> Directory::open_read(
    const std::filesystem::path& path) const {
  KX_TRY(FileHandlePtr handle, get_file_handle(path));
  return kestrix_common::FileSlice(std::move(handle));
}

}  // namespace kestrix::directory
