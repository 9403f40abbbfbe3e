#include "kestrix/directory/file_watcher.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <string_view>
#include <system_error>

#include "directory/thread_reaper_impl.h"
#include "kx/assert.h"
#include "kx/debug.h"
#include "kx/log.h"
#include "kx/mutex.h"
#include "kx/thread.h"
#include "kx/unique_fd.h"
#include "kx/utf8.h"

namespace kestrix::directory {
namespace {

constexpr const char* LOG_TARGET = "kestrix::directory::file_watcher";
constexpr size_t READ_BUFFER_LEN = 8192;
// A line longer than this is hashed in pieces cut at character boundaries.
constexpr size_t MAX_PENDING = 4096;

enum WatcherState : uint32_t { NOT_STARTED = 0, RUNNING = 1, STOPPED = 2 };

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

class SleepPacer final : public WatchPacer {
 public:
  explicit SleepPacer(std::chrono::milliseconds period) : period_(period) {}
  void pause() override {
    kx::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + period_;
    while (!is_stopped_) {
      if (lock.wait_until(woken_, deadline) == std::cv_status::timeout) break;
    }
  }
  void stop() override {
    {
      kx::MutexLock lock(mutex_);
      is_stopped_ = true;
    }
    woken_.notify_all();
  }

 private:
  const std::chrono::milliseconds period_;
  kx::Mutex mutex_;  // guards is_stopped_
  std::condition_variable woken_;
  bool is_stopped_ KX_GUARDED_BY(mutex_) = false;
};

struct RunningThreads {
  kx::Mutex mutex;  // guards count
  std::condition_variable changed;
  size_t count KX_GUARDED_BY(mutex) = 0;
};

RunningThreads& running_threads() {
  static RunningThreads r;
  return r;
}

void count_running(int delta) {
  RunningThreads& r = running_threads();
  {
    kx::MutexLock lock(r.mutex);
    r.count = static_cast<size_t>(static_cast<long>(r.count) + delta);
  }
  r.changed.notify_all();
}

// What one pass learnt of the watched file.
struct ChecksumOutcome {
  std::optional<uint32_t> crc;      // absent when the pass is abandoned
  std::optional<kx::IoError> open;  // set when the file could not be opened
};

ChecksumOutcome checksum_file(const std::filesystem::path& path) {
  ChecksumOutcome out;
  const kx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) {
    out.open = kx::IoError::from_errno(errno);
    return out;
  }
  LinesChecksum checksum;
  uint8_t buf[READ_BUFFER_LEN];
  bool failed = false;
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    checksum.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }
  if (!failed) out.crc = checksum.finish();
  return out;
}

}  // namespace

struct FileWatcher::Shared {
  std::filesystem::path path;
  WatchCallbackList callbacks;
  std::atomic<uint32_t> state{NOT_STARTED};
  std::shared_ptr<WatchPacer> pacer;
};

namespace {

void watch_loop(const std::shared_ptr<FileWatcher::Shared>& shared) {
  std::optional<uint32_t> last_crc;
  while (shared->state.load() == RUNNING) {
    ChecksumOutcome outcome = checksum_file(shared->path);
    if (outcome.open.has_value()) {
      KX_WARN(LOG_TARGET, "Failed to open meta file {}: {}", kx::quote_path(shared->path),
              outcome.open->debug());
    } else if (outcome.crc.has_value() && (!last_crc.has_value() || *last_crc != *outcome.crc)) {
      KX_INFO(LOG_TARGET, "Meta file {} was modified", kx::quote_path(shared->path));
      last_crc = outcome.crc;
      // A failed broadcast is no reason to stop watching.
      (void)shared->callbacks.broadcast().wait();
    }
    shared->pacer->pause();
  }
}

}  // namespace

void LinesChecksum::feed(std::span<const uint8_t> bytes) {
  if (is_invalid_) return;
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(rest);
      if (pending_.size() > MAX_PENDING) hash_line_prefix();
      return;
    }
    pending_.append(rest.substr(0, nl));
    end_line();
    rest.remove_prefix(nl + 1);
  }
}

void LinesChecksum::end_line() {
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  if (!kx::is_valid_utf8(pending_)) is_invalid_ = true;
  crc_ = crc32_update(crc_, pending_);
  pending_.clear();
}

void LinesChecksum::hash_line_prefix() {
  // Keep the last bytes: a "\r" that a "\n" may follow, or a character cut by
  // the read. Back up to the start of a character (at most 3 continuation
  // bytes in valid text), so that valid text is split between characters.
  size_t cut = pending_.size() - 4;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<uint8_t>(pending_[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  const std::string_view head(pending_.data(), cut);
  if (!kx::is_valid_utf8(head)) is_invalid_ = true;
  crc_ = crc32_update(crc_, head);
  pending_.erase(0, cut);
}

std::optional<uint32_t> LinesChecksum::finish() {
  if (!is_invalid_ && !pending_.empty()) {
    // The last line has no "\n", so a "\r" at its end stays part of it.
    if (!kx::is_valid_utf8(pending_)) is_invalid_ = true;
    crc_ = crc32_update(crc_, pending_);
    pending_.clear();
  }
  if (is_invalid_) return std::nullopt;
  return crc_;
}

std::shared_ptr<WatchPacer> make_sleep_pacer(std::chrono::milliseconds period) {
  return std::make_shared<SleepPacer>(period);
}

FileWatcher::FileWatcher(std::filesystem::path path, std::shared_ptr<WatchPacer> pacer)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->pacer = pacer != nullptr ? std::move(pacer) : make_sleep_pacer(POLLING_INTERVAL);
}

FileWatcher::~FileWatcher() {
  shared_->state.store(STOPPED);
  shared_->pacer->stop();
  // The thread may be waiting for a broadcast, perhaps for the very callback
  // that is destroying this watcher: it is joined elsewhere, never here.
  if (thread_.joinable()) hand_over_for_join(std::move(thread_));
}

KestrixResult<WatchHandle> FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = shared_->callbacks.subscribe(std::move(callback));
  uint32_t expected = NOT_STARTED;
  if (shared_->state.compare_exchange_strong(expected, RUNNING)) {
    try {
      count_running(+1);
      // The thread holds the shared state only, never the directory.
      thread_ = kx::spawn_named("thread-kestrix-meta-file-watcher", [shared = shared_] {
        watch_loop(shared);
        count_running(-1);
      });
    } catch (const std::system_error&) {
      KX_PANIC("Failed to spawn meta file watcher thread");
    }
  }
  return handle;
}

size_t running_watcher_threads() {
  RunningThreads& r = running_threads();
  kx::MutexLock lock(r.mutex);
  return r.count;
}

bool wait_for_running_watcher_threads(size_t count, std::chrono::milliseconds timeout) {
  RunningThreads& r = running_threads();
  kx::MutexLock lock(r.mutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (r.count != count) {
    if (lock.wait_until(r.changed, deadline) == std::cv_status::timeout) return r.count == count;
  }
  return true;
}

}  // namespace kestrix::directory
