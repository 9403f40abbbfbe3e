// The server process: start-up in its fixed order, the accept loop on the
// thread that drives start-up, the signal task and the orderly stop, and the
// process entry that maps the outcome to the exit status. Connections run
// on the runtime's loops; the signal task and the logger on its workers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kx/io_error.h"
#include "kx/result.h"
#include "openrpc/asio.h"
#include "openrpc/runtime/blocking_pool.h"
#include "openrpc/runtime/event_loops.h"
#include "velk_indexer_server/command_line.h"
#include "velk_indexer_server/http.h"
#include "velk_proc_sdk/logger.h"

namespace velk_indexer_server {

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// Exit statuses besides 0 and the command line's 2.
inline constexpr int FAILURE_STATUS = 1;
inline constexpr int RUNTIME_FAILURE_STATUS = 101;
// The name the logger ships its entries under.
inline constexpr std::string_view LOGGER_NAME = "velk_indexer_server";
// How long each flush at stop time may wait for the process manager.
inline constexpr std::chrono::milliseconds STOP_FLUSH_LIMIT{2000};
// How long the exit waits for the index readers' watches to stop.
inline constexpr std::chrono::milliseconds WATCHER_STOP_LIMIT{5000};
// At most this many connections are served at once; one more gets 503.
inline constexpr std::size_t MAX_CONNECTIONS = 512;
// Users besides the server's own that may connect: numeric uids,
// comma-separated.
inline constexpr std::string_view ALLOW_UIDS_VARIABLE = "VELK_INDEXER_ALLOW_UIDS";

// Who may connect, and how many at once. The server's own user always may.
struct Admission {
  std::vector<uid_t> allowed_uids;
  std::size_t max_connections = MAX_CONNECTIONS;
  // The server's own user: the process's effective one. The peer tests name
  // another, so that their own connections come from a stranger.
  uid_t server_uid = ::geteuid();
};

// The uids of ALLOW_UIDS_VARIABLE; an unset or empty value lists none.
[[nodiscard]] kx::Result<std::vector<uid_t>, std::string> parse_allowed_uids(std::string_view text);

// A one-shot stop request from the signal task to the accept loop. Raised
// from any thread; it stays raised, and the loop sees it at its next turn
// even when it was raised while the loop was not waiting.
class StopNotification : public std::enable_shared_from_this<StopNotification> {
 public:
  // `loop` is the executor of the accept loop, where the state lives.
  explicit StopNotification(boost::asio::any_io_executor loop) : loop_(std::move(loop)) {}

  void raise();
  // On the loop's executor only.
  bool is_raised() const { return raised_; }
  void on_raise(std::function<void()> waiter) { waiter_ = std::move(waiter); }

 private:
  boost::asio::any_io_executor loop_;
  bool raised_ = false;           // on loop_ only
  std::function<void()> waiter_;  // on loop_ only
};

// Binds a non-blocking, close-on-exec listener at the path with the system's
// largest backlog; the socket file gets mode 0600 before it listens, so no
// other user can connect. Only a socket that nobody answers on (left by a
// server that was killed) is removed first. Refuses, touching nothing, a
// path over SOCKET_PATH_LIMIT bytes, a file there that is not a socket (a
// plain file, a directory, a link) and a socket another server listens on.
// Fails with the reason in words, naming the path.
[[nodiscard]] kx::Result<Acceptor, std::string> bind_listener(
    const std::filesystem::path& path, const boost::asio::any_io_executor& executor);

// Accepts connections until the stop notification, each served by its own
// task on the loop of `connections` holding the fewest, where its socket
// lives too: a request is read, handled and answered on that loop's thread.
// A peer whose user is neither the server's own nor
// one of `admission` is closed unanswered and warned about; one past the
// connection cap gets 503 and is closed. While fewer than a small reserve of
// descriptors is free below the process's soft limit, connections wait in the
// backlog (a console warning, a new look every 100 ms), so the process keeps
// descriptors for its own files. Running out of descriptors or memory anyway,
// or a connection aborted before it was taken, is a console warning and a new
// try after 100 ms; any other accept error ends the loop with that error.
// Runs on the acceptor's executor.
boost::asio::awaitable<kx::Result<void, kx::IoError>> accept_loop(
    Acceptor& acceptor, openrpc::EventLoops& connections, std::shared_ptr<const Router> router,
    std::shared_ptr<StopNotification> stop, Admission admission = {});

// Installs the handlers for SIGTERM and SIGINT on the executor, before the
// signal task is spawned, so that a signal sent once the accept loop serves
// is always taken. Without SIGTERM's handler: nothing, and a line on
// standard error.
std::unique_ptr<boost::asio::signal_set> install_signal_handlers(
    const boost::asio::any_io_executor& executor);

// The first SIGTERM or SIGINT: logged, flushed, then the stop raised. Later
// signals are taken and ignored for as long as the runtime runs. Runs on the
// executor of `signals`, which must be a strand or single-threaded.
boost::asio::awaitable<void> signal_task(std::unique_ptr<boost::asio::signal_set> signals,
                                         std::shared_ptr<velk_proc_sdk::VelkLogger> logger,
                                         std::shared_ptr<StopNotification> stop);

// The server body: start-up (the demonstration database included), the
// accept loop, the stop. Runs on the thread that drives it; `workers` is the
// runtime's executor, `connections` its loops and `blocking` its pool for
// blocking work. Before it
// makes anything it checks the socket path (its length, what stands there)
// and that the base directory and the socket's folder can be written in or
// made. Fails with the line start-up ends with: the option, the path and the
// reason in words.
boost::asio::awaitable<kx::Result<void, std::string>> run_server(
    Cli cli, std::filesystem::path socket, boost::asio::any_io_executor workers,
    openrpc::EventLoops& connections, openrpc::BlockingPool& blocking, Admission admission);

// The whole process after the command line: the exit status.
int run_process(const Cli& cli);

}  // namespace velk_indexer_server
