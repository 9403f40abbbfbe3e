// The buffer is an AsyncMutex over a vector: log() takes a ticket (its place
// in the lock's line) before it returns and hands it to a detached push task,
// so every flush that starts later queues behind that push and finds the
// entry, or finds it already drained. The lock is held only to append or to
// move the entries out; shipping happens after it is released, so logging
// never waits for the process manager.
#include "velk_proc_sdk/logger.h"

#include <utility>

#include "velk_proc_sdk/openrpc_client.h"
#include "velk_proc_sdk/socket.h"

namespace velk_proc_sdk {
namespace {

namespace asio = boost::asio;

// Moves every entry out into a list of exactly their number; the buffer
// keeps its storage.
std::vector<LogEntry> drain(std::vector<LogEntry>& buffer) {
  std::vector<LogEntry> batch;
  batch.reserve(buffer.size());
  for (LogEntry& entry : buffer) batch.push_back(std::move(entry));
  buffer.clear();
  return batch;
}

// Counts one batch as shipping for its lifetime.
struct InFlight {
  explicit InFlight(std::atomic<std::size_t>& counter) : count(counter), others(counter++) {}
  ~InFlight() { --count; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  std::atomic<std::size_t>& count;
  const std::size_t others;  // batches that were shipping already
};

asio::awaitable<void> push(std::shared_ptr<VelkLogger::Shared> shared,
                           VelkLogger::Buffer::Ticket ticket, LogEntry entry) {
  auto guard = co_await std::move(ticket).async_wait();
  guard->push_back(std::move(entry));
  if (guard->size() < SHIP_THRESHOLD) co_return;
  std::vector<LogEntry> batch = drain(*guard);
  guard.unlock();
  // Bounded: while the process manager is slow, batches beyond the limit are
  // dropped rather than piling up.
  InFlight shipping(shared->batches_shipping);
  if (shipping.others >= shared->options.max_batches_in_flight) co_return;
  co_await ship_entries(batch, shared->options.limits);
}

// Fixed rate with catch-up: tick n is due n periods after the first, which is
// due at once; a late tick completes immediately.
asio::awaitable<void> flush_loop(std::shared_ptr<VelkLogger::Shared> shared,
                                 std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = asio::steady_timer::clock_type::now();
  for (;;) {
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await flush_entries(shared);
    due += period;
  }
}

}  // namespace

std::uint32_t log_epoch(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

std::shared_ptr<VelkLogger> VelkLogger::create(std::string name, asio::any_io_executor executor,
                                               LoggerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  if (options.flush_period) {
    asio::co_spawn(executor, flush_loop(shared, *options.flush_period), asio::detached);
  }
  return std::make_shared<VelkLogger>(CreateTag(), std::move(name), std::move(executor),
                                      std::move(shared));
}

void VelkLogger::log(std::string_view src, std::string content, std::uint8_t level, bool error,
                     std::vector<std::string> tags) const {
  LogEntry entry;
  entry.src = name_ + "." + std::string(src);
  entry.content = std::move(content);
  entry.context_name = context_;
  entry.level = level;
  entry.error = error;
  entry.tags = std::move(tags);
  entry.epoch = log_epoch(std::chrono::system_clock::now());
  // The turn is taken here, before returning; the task only waits for it.
  VelkLogger::Buffer::Ticket ticket = shared_->buffer.request();
  asio::co_spawn(executor_, push(shared_, std::move(ticket), std::move(entry)), asio::detached);
}

void VelkLogger::warn(std::string_view src, std::string content) const {
  log(src, std::move(content), 3, false, {});
}

asio::awaitable<void> VelkLogger::flush() const { co_await flush_entries(shared_); }

asio::awaitable<std::size_t> VelkLogger::buffered() const {
  auto guard = co_await shared_->buffer.lock();
  co_return guard->size();
}

asio::awaitable<void> flush_entries(std::shared_ptr<VelkLogger::Shared> shared) {
  std::vector<LogEntry> batch;
  {
    auto guard = co_await shared->buffer.lock();
    if (guard->empty()) co_return;
    batch = drain(*guard);
  }
  InFlight shipping(shared->batches_shipping);
  co_await ship_entries(batch, shared->options.limits);
}

asio::awaitable<void> ship_entries(const std::vector<LogEntry>& entries,
                                   openrpc::TransportLimits limits) {
  if (entries.empty()) co_return;
  auto client = co_await VelkProcRPCAPIClient::connect(default_path(), limits);
  if (!client) co_return;  // the whole batch is dropped
  for (const LogEntry& entry : entries) {
    LogsInsertInput input;
    input.src = entry.src;
    input.content = entry.content;
    input.context_name = entry.context_name;
    input.loglevel = entry.level;
    input.error = entry.error;
    if (!entry.tags.empty()) input.tags = entry.tags;
    input.epoch = entry.epoch;
    auto outcome = co_await client->logs_insert(std::move(input));
    // Every other outcome is discarded and the batch goes on; a process
    // manager that lets a call run out of time is taken for gone, so that a
    // silent peer costs one time limit per batch, not one per entry.
    if (outcome.is_err() && outcome.error().is<openrpc::OpenRpcError::Timeout>()) co_return;
  }
}

}  // namespace velk_proc_sdk
