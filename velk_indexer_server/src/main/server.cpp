// Start-up runs in a fixed order on the main thread's own io_context, which
// also runs the accept loop and the stop; the runtime's loops run the
// connections, its workers the signal task and the logger (docs/threads.md).
// The accept loop and the signal task share only the stop notification: the
// signal task posts the raise to the loop's executor, which sets the flag and
// cancels a pending accept, and the loop looks at the flag before and after
// every accept, so a stop raised between two accepts is seen at the next
// turn.
#include "velk_indexer_server/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "console_log_impl.h"
#include "kestrix/directory/file_watcher.h"
#include "kestrix/indexer/writer_threads.h"
#include "kx/log.h"
#include "kx/scope_guard.h"
#include "kx/unique_fd.h"
#include "kx/utf8.h"
#include "openrpc/runtime/droppable_context.h"
#include "openrpc/runtime/runtime.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer_server/demo_db.h"

namespace velk_indexer_server {

namespace {

namespace asio = boost::asio;

kx::IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return kx::IoError::from_errno(ec.value());
  }
  return kx::IoError(kx::IoErrorKind::Other, ec.message());
}

constexpr std::string_view LOG_TARGET = "velk::server";
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};
// Descriptors the accept loop leaves free for everything else the process
// opens: segment files during a commit or a merge, the log, the checks of
// the sanitizer builds. Connections past that wait in the backlog.
constexpr rlim_t DESCRIPTOR_RESERVE = 16;

bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

// Whether at least DESCRIPTOR_RESERVE descriptors are free below the soft
// limit. Counts the open ones in /proc/self/fd; where that cannot be listed
// for another reason than a lack of descriptors, it does not hold back.
bool keeps_descriptor_reserve() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) return ec.value() != EMFILE && ec.value() != ENFILE;
  rlim_t open = 0;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (ec) return true;
    ++open;
  }
  if (open > 0) --open;  // the listing's own descriptor
  return open + DESCRIPTOR_RESERVE <= limit.rlim_cur;
}

void write_stderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// The system's words for an errno value ("Permission denied").
std::string reason(int error) { return kx::IoError::from_errno(error).message(); }

std::string shown(const std::filesystem::path& path) { return in_quotes(path.native()); }

// Creates the directory and its missing parents (mode 0777 less the umask);
// an existing directory is fine. Fails with the reason in words.
kx::Result<void, std::string> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return kx::Err("cannot create " + shown(dir) + ": " + reason(ec.value()));
  return {};
}

// Creates the socket's folder and its missing parents, each new one with
// mode 0700 (existing ones are left as they are).
kx::Result<void, std::string> make_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path made;
  for (const std::filesystem::path& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat status {};
    if (error == EEXIST) {
      if (::stat(made.c_str(), &status) != 0) {
        error = errno;
      } else if (S_ISDIR(status.st_mode)) {
        continue;
      } else {
        error = ENOTDIR;
      }
    }
    return kx::Err("cannot create " + shown(made) + ": " + reason(error));
  }
  return {};
}

// Why a folder can be neither used nor made, or nothing: an existing path
// must be a directory this process may write in and enter; for a missing
// one, the nearest existing folder above it must be. Creates nothing.
std::optional<std::string> folder_problem(const std::filesystem::path& dir) {
  std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
  for (;;) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return shown(at) + " is not a directory";
      if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        return (at == dir ? "cannot write in " : "cannot create folders in ") + shown(at) + ": " +
               reason(error);
      }
      return std::nullopt;
    }
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      return "cannot use " + shown(at) + ": " + reason(error);
    }
    std::filesystem::path up = at.has_parent_path() ? at.parent_path() : ".";
    if (up == at) return "cannot use " + shown(at) + ": " + reason(error);
    at = std::move(up);
  }
}

// The socket path as a socket address: at most SOCKET_PATH_LIMIT bytes.
kx::Result<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  const std::string& text = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof(address.sun_path) == SOCKET_PATH_LIMIT + 1);
  if (text.empty()) return kx::Err(std::string("the socket path is empty"));
  if (text.find('\0') != std::string::npos) {
    return kx::Err(shown(path) + " holds a NUL byte, which no socket path can");
  }
  if (text.size() > SOCKET_PATH_LIMIT) {
    return kx::Err(shown(path) + " is " + std::to_string(text.size()) +
                   " bytes long; a socket path has at most " + std::to_string(SOCKET_PATH_LIMIT) +
                   " bytes");
  }
  text.copy(address.sun_path, text.size());
  return address;
}

// What stands at the socket path: nothing (false) or a socket nobody answers
// on (true: left by a server that ended without removing it). Anything else
// (a file that is no socket, a server that answers, a path that cannot be
// looked at) is a refusal, and nothing there is touched.
kx::Result<bool, std::string> inspect_socket_path(const std::filesystem::path& path,
                                                  const sockaddr_un& address) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int error = errno;
    // A missing folder on the way is made (or refused) later.
    if (error == ENOENT || error == ENOTDIR) return false;
    return kx::Err("cannot look at " + shown(path) + ": " + reason(error));
  }
  if (!S_ISSOCK(status.st_mode)) {
    return kx::Err(shown(path) + " is not a socket: refusing to replace it");
  }
  // Without blocking: a listener whose backlog is full still counts as one.
  kx::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.is_open()) return kx::Err("cannot look at " + shown(path) + ": " + reason(errno));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    return kx::Err("another server is listening on " + shown(path));
  }
  if (errno == ECONNREFUSED) return true;
  return kx::Err("cannot look at " + shown(path) + ": " + reason(errno));
}

// The option a start-up message names for the socket path.
std::string socket_label(const Cli& cli) {
  return cli.socket ? std::string(SOCKET_OPTION_NAME)
                    : std::string(SOCKET_OPTION_NAME) + " (default)";
}

// Everything start-up can check before it makes anything: the socket path's
// length, what stands there, and that the base directory and the socket's
// folder exist as directories this process may write in, or can be made.
// The refusal is the whole message line, naming the option.
kx::Result<void, std::string> check_before_start(const Cli& cli,
                                                 const std::filesystem::path& socket) {
  const std::string label = socket_label(cli);
  auto address = socket_address(socket);
  if (address.is_err()) return kx::Err(label + ": " + address.error());
  if (auto there = inspect_socket_path(socket, *address); there.is_err()) {
    return kx::Err(label + ": " + there.error());
  }
  if (auto problem = folder_problem(socket.parent_path())) return kx::Err(label + ": " + *problem);
  if (auto problem = folder_problem(cli.dir)) {
    return kx::Err(std::string(DIR_OPTION_NAME) + ": " + *problem);
  }
  return {};
}

// The peer's credentials, when the system gives them.
std::optional<ucred> peer_of(UnixSocket& socket) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::nullopt;
  }
  return peer;
}

bool is_admitted(const ucred& peer, const Admission& admission) {
  return peer.uid == admission.server_uid ||
         std::find(admission.allowed_uids.begin(), admission.allowed_uids.end(), peer.uid) !=
             admission.allowed_uids.end();
}

using ConnectionCount = std::atomic<std::size_t>;

// Serves one admitted connection on its loop; the count and the lease drop
// when the task ends or is dropped with the runtime.
asio::awaitable<void> serve_counted(UnixSocket socket, std::shared_ptr<const Router> router,
                                    std::shared_ptr<ConnectionCount> active,
                                    openrpc::EventLoops::Lease lease) {
  const kx::ScopeGuard release([active] { active->fetch_sub(1); });
  const openrpc::EventLoops::Lease held = std::move(lease);
  co_await serve_connection(std::move(socket), std::move(router), &held);
}

// Waits for the logger's flush, at most `limit`; runs on a strand or a
// single-threaded executor, which the flush task shares.
asio::awaitable<void> flush_within(std::shared_ptr<velk_proc_sdk::VelkLogger> logger,
                                   std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  auto flush = [](std::shared_ptr<velk_proc_sdk::VelkLogger> flushed,
                  std::shared_ptr<asio::steady_timer> waiting) -> asio::awaitable<void> {
    co_await flushed->flush();
    waiting->cancel();
  };
  asio::co_spawn(executor, flush(std::move(logger), timer), asio::detached);
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

kx::Result<std::vector<uid_t>, std::string> parse_allowed_uids(std::string_view text) {
  std::vector<uid_t> uids;
  if (text.empty()) return uids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, end - start);
    uid_t uid = 0;
    const auto [rest, error] = std::from_chars(item.data(), item.data() + item.size(), uid);
    if (item.empty() || error != std::errc() || rest != item.data() + item.size() ||
        uid == static_cast<uid_t>(-1)) {
      return kx::Err(std::string(ALLOW_UIDS_VARIABLE) + " must list numeric uids separated by " +
                     "commas, not \"" + kx::utf8_lossy(text) + "\"");
    }
    uids.push_back(uid);
    if (end == text.size()) return uids;
    start = end + 1;
  }
}

void StopNotification::raise() {
  asio::post(loop_, [self = shared_from_this()] {
    if (self->raised_) return;
    self->raised_ = true;
    if (self->waiter_) self->waiter_();
  });
}

kx::Result<Acceptor, std::string> bind_listener(const std::filesystem::path& path,
                                                const asio::any_io_executor& executor) {
  KX_TRY(const sockaddr_un address, socket_address(path));
  KX_TRY(const bool stale, inspect_socket_path(path, address));
  if (stale) (void)::unlink(path.c_str());  // a failure shows at the bind

  auto failed = [&path](int error) {
    return kx::Err("cannot listen on " + shown(path) + ": " + reason(error));
  };
  kx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.is_open()) return failed(errno);
  // Owner only from before the first connect can be taken.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return failed(errno);
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    const int error = errno;
    (void)::unlink(path.c_str());  // our own socket, never served
    return failed(error);
  }
  Acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    (void)::unlink(path.c_str());
    return kx::Err("cannot listen on " + shown(path) + ": " + ec.message());
  }
  (void)fd.release();
  return acceptor;
}

asio::awaitable<kx::Result<void, kx::IoError>> accept_loop(Acceptor& acceptor,
                                                           openrpc::EventLoops& connections,
                                                           std::shared_ptr<const Router> router,
                                                           std::shared_ptr<StopNotification> stop,
                                                           Admission admission) {
  auto active = std::make_shared<ConnectionCount>(0);
  asio::steady_timer pause(acceptor.get_executor());
  stop->on_raise([&acceptor, &pause] {
    boost::system::error_code ignored;
    acceptor.cancel(ignored);
    pause.cancel();
  });
  kx::Result<void, kx::IoError> outcome;
  bool held_back = false;
  while (!stop->is_raised()) {
    boost::system::error_code ec;
    co_await acceptor.async_wait(Acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (stop->is_raised()) break;
    if (!ec && !keeps_descriptor_reserve()) {
      // Connections wait in the backlog until descriptors come back.
      if (!held_back) {
        KX_WARN(LOG_TARGET,
                "accepting connections held back to keep descriptors for the server's own "
                "files: {}",
                reason(EMFILE));
      }
      held_back = true;
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    held_back = false;
    // The connection's socket belongs to its loop, which runs all its steps.
    openrpc::EventLoops::Lease lease = connections.lease();
    UnixSocket socket = co_await acceptor.async_accept(
        lease.executor(), asio::redirect_error(asio::use_awaitable, ec));
    if (stop->is_raised()) break;
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::operation_aborted) {
      continue;
    }
    if (is_transient_accept_error(ec)) {
      // Out of descriptors or memory, or a connection gone before it was
      // taken: the listener is fine, so wait a little and go on.
      KX_WARN(LOG_TARGET, "accepting a connection failed, trying again: {}", ec.message());
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) {
      outcome = kx::Err(io_error(ec));
      break;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    const std::optional<ucred> peer = peer_of(socket);
    if (!peer || !is_admitted(*peer, admission)) {
      if (peer) {
        KX_WARN(LOG_TARGET, "refused a connection from uid {} (pid {})", peer->uid, peer->pid);
      } else {
        KX_WARN(LOG_TARGET, "refused a connection whose peer is unknown");
      }
      continue;  // closed unanswered
    }
    if (active->load() >= admission.max_connections) {
      asio::co_spawn(lease.executor(), refuse_connection(std::move(socket)), asio::detached);
      continue;
    }
    active->fetch_add(1);
    const openrpc::EventLoops::Executor loop = lease.executor();
    asio::co_spawn(loop, serve_counted(std::move(socket), router, active, std::move(lease)),
                   asio::detached);
  }
  stop->on_raise(nullptr);
  co_return outcome;
}

std::unique_ptr<asio::signal_set> install_signal_handlers(const asio::any_io_executor& executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) {
    write_stderr("Failed to register SIGTERM handler: " + ec.message() + "\n");
    return nullptr;
  }
  signals->add(SIGINT, ec);
  return signals;
}

asio::awaitable<void> signal_task(std::unique_ptr<asio::signal_set> signals,
                                  std::shared_ptr<velk_proc_sdk::VelkLogger> logger,
                                  std::shared_ptr<StopNotification> stop) {
  boost::system::error_code ec;
  const int number = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  logger->log("shutdown", number == SIGTERM ? "received SIGTERM" : "received SIGINT", 2, false, {});
  co_await flush_within(logger, STOP_FLUSH_LIMIT);
  stop->raise();
  // The handlers stay installed, so later signals change nothing; removing
  // them would restore the default action and end the process mid-stop.
  for (;;) {
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<kx::Result<void, std::string>> run_server(Cli cli, std::filesystem::path socket,
                                                          asio::any_io_executor workers,
                                                          openrpc::EventLoops& connections,
                                                          openrpc::BlockingPool& blocking,
                                                          Admission admission) {
  std::shared_ptr<velk_proc_sdk::VelkLogger> logger =
      velk_proc_sdk::VelkLogger::create(std::string(LOGGER_NAME), workers);
  logger->log("startup", "starting \u2014 socket: " + kx::utf8_lossy(socket.native()), 2, false,
              {});
  using Outcome = kx::Result<void, std::string>;
  if (Outcome checked = check_before_start(cli, socket); checked.is_err()) co_return checked;
  if (Outcome made = make_directories(cli.dir); made.is_err()) {
    co_return kx::Err(std::string(DIR_OPTION_NAME) + ": " + made.error());
  }

  auto manager = std::make_shared<velk_indexer::IndexManager>(cli.dir, blocking);
  co_await create_demo_db(manager, logger);

  auto connection_state = std::make_shared<velk_indexer::ConnectionStateLock>(
      velk_indexer::ConnectionState{std::string(velk_indexer::INITIAL_SELECTION)});
  const auto start_time = std::chrono::steady_clock::now();
  auto state = std::make_shared<const velk_indexer::RpcHandlerState>(velk_indexer::RpcHandlerState{
      std::move(manager), std::move(connection_state), logger, start_time});
  auto router = std::make_shared<const Router>(std::move(state));

  if (socket.has_parent_path()) {
    if (Outcome made = make_private_directories(socket.parent_path()); made.is_err()) {
      co_return kx::Err(socket_label(cli) + ": " + made.error());
    }
  }
  auto bound = bind_listener(socket, co_await asio::this_coro::executor);
  if (bound.is_err()) co_return kx::Err(socket_label(cli) + ": " + bound.error());
  Acceptor acceptor = std::move(bound).value();

  const std::filesystem::path& kept_path = socket;  // the coroutine's own copy
  auto stop = std::make_shared<StopNotification>(co_await asio::this_coro::executor);
  const auto signal_strand = asio::make_strand(workers);
  if (auto signals = install_signal_handlers(signal_strand)) {
    asio::co_spawn(signal_strand, signal_task(std::move(signals), logger, stop), asio::detached);
  }

  // An accept failure leaves the socket file in place and flushes nothing.
  if (auto served = co_await accept_loop(acceptor, connections, router, stop, std::move(admission));
      served.is_err()) {
    co_return kx::Err("accepting connections on " + shown(kept_path) +
                      " failed: " + served.error().message());
  }

  (void)::unlink(kept_path.c_str());
  logger->log("shutdown", "server stopped", 2, false, {});
  co_await flush_within(logger, STOP_FLUSH_LIMIT);
  co_return Outcome();
}

int run_process(const Cli& cli) {
  std::signal(SIGPIPE, SIG_IGN);
  auto socket = resolve_socket(cli, process_environment());
  if (socket.is_err()) {
    write_stderr("Error: " + socket.error() +
                 " for the default socket path (or give --socket, or set VELK_SOCKET_DIR)\n");
    return FAILURE_STATUS;
  }
  Admission admission;
  if (auto listed = process_environment()(ALLOW_UIDS_VARIABLE)) {
    auto uids = parse_allowed_uids(*listed);
    if (uids.is_err()) {
      write_stderr("Error: " + uids.error() + "\n");
      return FAILURE_STATUS;
    }
    admission.allowed_uids = std::move(uids).value();
  }
  install_console_log(process_environment()(LOG_FILTER_VARIABLE));

  // Declared first so that it outlives the runtime, whose tasks may still
  // hold work on it when they are dropped.
  openrpc::DroppableContext main_context(1);
  std::optional<openrpc::Runtime> runtime;
  try {
    // One worker and one connection loop per processor this process may run
    // on.
    const auto processors = kestrix::indexer::available_processors();
    const std::size_t threads =
        processors.is_ok() ? std::max<std::size_t>(1, processors.value()) : 1;
    runtime.emplace(threads, "velk-worker", openrpc::Runtime::DEFAULT_BLOCKING_THREADS, threads);
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    return RUNTIME_FAILURE_STATUS;
  }

  std::optional<kx::Result<void, std::string>> outcome;
  asio::co_spawn(main_context,
                 run_server(cli, std::move(*socket), runtime->executor(), runtime->loops(),
                            runtime->blocking(), std::move(admission)),
                 [&](std::exception_ptr error, kx::Result<void, std::string> result) {
                   KX_ASSERT(error == nullptr);
                   outcome = std::move(result);
                   main_context.stop();
                 });
  main_context.run();
  // Tasks still running (connections, the logger's, a flush the stop gave
  // up waiting for) are dropped unresumed, those of the main context with
  // the runtime's: a flush may wait for the logger's lock behind a dropped
  // task.
  openrpc::DroppableContext* const main_tasks[] = {&main_context};
  runtime->stop(main_tasks);
  // The databases are closed now, with the last task that held them; a
  // reload that an index reader's meta-file watch started before may still
  // be running, and ends before the runtime and then the process go.
  (void)kestrix::directory::wait_for_running_watcher_threads(0, WATCHER_STOP_LIMIT);
  runtime.reset();
  KX_ASSERT(outcome.has_value());
  if (outcome->is_err()) {
    write_stderr("Error: " + outcome->error() + "\n");
    return FAILURE_STATUS;
  }
  return 0;
}

}  // namespace velk_indexer_server
