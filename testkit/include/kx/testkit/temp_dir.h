// A fresh folder under the system's temporary folder, removed with everything
// in it when the object is destroyed. Move-only.
#pragma once

#include <filesystem>
#include <string_view>

namespace kx::testkit {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kx-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kx::testkit
