// The service's logger to the process manager: log() returns at once, having
// taken the entry's turn at the buffer's first-come-first-served lock; short
// push tasks append in that order; batches are shipped, one "logs.insert"
// call per entry, by a flush task once a second, by the push that brings the
// buffer to 500 entries and by flush(). Shipping failures are dropped without
// a word. Thread-safe: one logger is shared by every caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openrpc/asio.h"
#include "openrpc/runtime/async_mutex.h"
#include "openrpc/transport.h"

namespace velk_proc_sdk {

struct LogEntry {
  std::string src;  // the logger's name, ".", the caller's source
  std::string content;
  std::string context_name;
  std::uint8_t level = 0;  // 2 info, 3 warn, 4 error
  bool error = false;
  std::vector<std::string> tags;
  std::uint32_t epoch = 0;  // seconds since 1970, low 32 bits; 0 before 1970
};

// A push that brings the buffer to this many entries ships them.
inline constexpr std::size_t SHIP_THRESHOLD = 500;
// A push that reaches the threshold while this many batches are shipping
// drops its batch, so memory stays bounded when the process manager is slow
// (flushes always ship; the timed ones never overlap).
inline constexpr std::size_t MAX_BATCHES_IN_FLIGHT = 4;

struct LoggerOptions {
  // Period of the flush task; nullopt (tests only) starts no flush task.
  std::optional<std::chrono::milliseconds> flush_period = std::chrono::seconds(1);
  std::size_t max_batches_in_flight = MAX_BATCHES_IN_FLIGHT;
  openrpc::TransportLimits limits{};
};

// The epoch value of a wall-clock reading.
std::uint32_t log_epoch(std::chrono::system_clock::time_point now);

class VelkLogger {
  struct CreateTag {
    explicit CreateTag() = default;
  };

 public:
  using Buffer = openrpc::AsyncMutex<std::vector<LogEntry>>;

  // Starts the flush task on the executor, where the push tasks run too. The
  // flush task keeps running after the logger is gone, until the runtime stops.
  static std::shared_ptr<VelkLogger> create(std::string name, boost::asio::any_io_executor executor,
                                            LoggerOptions options = {});

  // Never waits and never fails; may be called from any thread.
  void log(std::string_view src, std::string content, std::uint8_t level, bool error,
           std::vector<std::string> tags) const;
  // log() at level 3, no error flag, no tags.
  void warn(std::string_view src, std::string content) const;

  // Ships every entry logged before it began that no earlier drain took;
  // completes when that batch has been shipped or dropped.
  boost::asio::awaitable<void> flush() const;

  // Entries waiting in the buffer once every push requested so far is done
  // (for tests).
  boost::asio::awaitable<std::size_t> buffered() const;

  const std::string& name() const { return name_; }

  // What the flush task, the push tasks and flushes share.
  struct Shared {
    Buffer buffer;
    LoggerOptions options;
    std::atomic<std::size_t> batches_shipping{0};  // by pushes and flushes
  };

  // For create() only: nobody else can make the tag.
  VelkLogger(CreateTag, std::string name, boost::asio::any_io_executor executor,
             std::shared_ptr<Shared> shared)
      : name_(std::move(name)), executor_(std::move(executor)), shared_(std::move(shared)) {}

 private:
  std::string name_;
  std::string context_ = "core";
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

// Drains the buffer and ships the batch; never fails.
boost::asio::awaitable<void> flush_entries(std::shared_ptr<VelkLogger::Shared> shared);
// One new client for the batch at default_path(), one call per entry in
// order, every outcome discarded; nothing at all for an empty batch.
boost::asio::awaitable<void> ship_entries(const std::vector<LogEntry>& entries,
                                          openrpc::TransportLimits limits);

}  // namespace velk_proc_sdk
