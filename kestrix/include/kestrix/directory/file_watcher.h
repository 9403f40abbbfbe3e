// The meta-file watcher: one per memory-mapped directory. The first watch()
// starts its thread, "thread-kestrix-meta-file-watcher", which checksums the
// watched file (the lines without their line ends) every 500 ms and runs the
// registered callbacks once for every change of that checksum, waiting for them
// before the next pass. Destroying the watcher stops the thread without waiting
// for it. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "kestrix/directory/watch_event_router.h"
#include "kestrix/error.h"

namespace kestrix::directory {

// Paces the watcher's passes. pause() is called after every pass and returns
// when the next pass is due, or at once when stop() has been called.
class WatchPacer {
 public:
  virtual ~WatchPacer() = default;
  virtual void pause() = 0;
  virtual void stop() = 0;
};

// Waits the given period between passes (500 ms for the watcher).
std::shared_ptr<WatchPacer> make_sleep_pacer(std::chrono::milliseconds period);

// CRC-32 (the zlib checksum) of the lines of a text without their line ends: a
// line ends at "\n", which goes together with a "\r" right before it. Fed in
// pieces of any size; holds at most a few kilobytes of the current line.
class LinesChecksum {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The checksum, or nothing when a line is not valid UTF-8.
  std::optional<uint32_t> finish();

 private:
  void end_line();
  void hash_line_prefix();

  uint32_t crc_ = 0;
  std::string pending_;  // the current line's bytes not hashed yet
  bool is_invalid_ = false;
};

class FileWatcher {
 public:
  static constexpr std::chrono::milliseconds POLLING_INTERVAL{500};

  // Watches `path`; no thread runs before the first watch(). Without a pacer
  // the passes are POLLING_INTERVAL apart.
  explicit FileWatcher(std::filesystem::path path, std::shared_ptr<WatchPacer> pacer = nullptr);
  // Stops the thread: it ends after the broadcast it may be running.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Registers the callback and starts the thread if it is not running yet.
  // The callbacks registered by the first pass are run once for the file's
  // content then; later ones at the next change. Never fails.
  KestrixResult<WatchHandle> watch(WatchCallback callback);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;  // written once, by the watch() that starts it
};

// The number of watcher threads running in this process; with a timeout, waits
// until it equals `count` and says whether it did (for tests).
size_t running_watcher_threads();
bool wait_for_running_watcher_threads(size_t count, std::chrono::milliseconds timeout);

}  // namespace kestrix::directory
