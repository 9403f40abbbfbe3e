/*
 * Makes a uniquely named directory that its object removes with its contents; an empty path_ means
 * nothing is owned.
 */
#include "kx/testkit/temp_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "kx/assert.h"

namespace kx::testkit {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / std::string(prefix)).string();
  pattern += "-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  KX_ASSERT_MSG(made != nullptr, "mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far moves into a local, whose destructor removes it at the block's
    // end, after path_ is replaced.
    TempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

}  // namespace kx::testkit
