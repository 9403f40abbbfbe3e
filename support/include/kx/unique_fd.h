// A file descriptor with one owner: closed when the owner goes away, moved
// but never copied.
#pragma once

#include <unistd.h>

#include <utility>

namespace kx {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd (a negative value owns nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (a failing close is not retried: on Linux the
  // descriptor is gone either way) and takes fd. Taking the descriptor held
  // already keeps it open.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kx
