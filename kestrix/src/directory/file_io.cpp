/*
 * Wraps the system's file calls so that failures come back as kx::IoError. Syncs, reads and writes
 * start again after a signal and work on a descriptor the caller keeps; they report the bare
 * system error, while create_temp_file() adds the path through at_path().
 */
#include "directory/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "kx/debug.h"

namespace kestrix::directory::file_io {

namespace {

constexpr std::string_view TEMP_NAME_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Six of 62 characters give about 56.8 billion names.
constexpr size_t TEMP_NAME_RANDOM_LEN = 6;
constexpr uint32_t TEMP_NAME_ATTEMPTS = 65536;

// A fast per-thread generator for temporary names (xorshift64*), seeded and
// reseeded from the system's random source.
class TempNameRng {
 public:
  TempNameRng() { reseed(); }
  void reseed() {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
      // Without random bytes, the clock is mixed with this object's address, which differs between
      // threads alive at the same time.
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             reinterpret_cast<uintptr_t>(this);
    }
    // A state of 0 would stay 0 through every shift and xor, and all names would be equal.
    state_ = seed != 0 ? seed : 0x9E3779B97F4A7C15ULL;
  }
  // Uniform in [0, bound).
  uint32_t below(uint32_t bound) {
    // Drops the uneven top of the range: for bound 62 the remainder is 15, so the 16 highest
    // values are drawn again. Otherwise small results would be slightly favoured. The bound must
    // not be 0.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t x;
    do {
      x = next();
    } while (x >= limit);
    return static_cast<uint32_t>(x % bound);
  }

 private:
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  uint64_t state_ = 0;
};

std::string temp_name(TempNameRng& rng) {
  std::string name = ".tmp";
  for (size_t i = 0; i < TEMP_NAME_RANDOM_LEN; ++i) {
    name += TEMP_NAME_ALPHABET[rng.below(static_cast<uint32_t>(TEMP_NAME_ALPHABET.size()))];
  }
  return name;
}

}  // namespace

// One data sync of the file, repeated while a signal interrupts it.
kx::IoResult<void> sync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return kx::Err(kx::IoError::from_errno(errno));
  }
  return {};
}

kx::IoError at_path(const kx::IoError& e, const std::filesystem::path& path) {
  // The kind is kept, so callers can still branch on it.
  return kx::IoError(e.kind(), e.to_string() + " at path " + kx::quote_path(path));
}

kx::IoResult<void> sync_folder(const std::filesystem::path& folder) {
  const kx::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return kx::Err(kx::IoError::from_errno(errno));
  return sync_fd(fd.get());
}

kx::IoResult<std::vector<uint8_t>> read_rest(int fd) {
  std::vector<uint8_t> data;
  struct stat st;
  // The size only saves reallocations; the loop reads to the end even if the file has grown.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kx::Err(kx::IoError::from_errno(errno));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

kx::IoResult<void> write_whole(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kx::Err(kx::IoError::from_errno(errno));
    }
    // A write of 0 bytes makes no progress and would repeat forever.
    if (n == 0) {
      return kx::Err(kx::IoError(kx::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

kx::IoResult<TempFile> create_temp_file(const std::filesystem::path& parent) {
  thread_local TempNameRng rng;
  TempFile temp;
  for (uint32_t attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    // Three taken names in a row may mean a repeated sequence, as after a fork that copied the
    // state.
    if (attempt == 3) rng.reseed();
    temp.path = parent / temp_name(rng);
    // O_EXCL makes open() fail on an existing name instead of opening another's file.
    temp.fd.reset(::open(temp.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (temp.fd.is_open()) return temp;
    const int code = errno;
    // Only a taken name is worth another try.
    if (code != EEXIST && code != EADDRINUSE) {
      return kx::Err(at_path(kx::IoError::from_errno(code), temp.path));
    }
  }
  return kx::Err(kx::IoError(kx::IoErrorKind::AlreadyExists,
                             "too many temporary files exist at path " + kx::quote_path(parent)));
}

}  // namespace kestrix::directory::file_io
