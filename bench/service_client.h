// The service benchmark's side of the socket: the velk_indexer_server
// program started as a child on a base folder and a socket path, and a
// JSON-RPC client holding one keep-alive HTTP/1.1 connection to it. A client
// is used by one thread at a time; the process is stopped by SIGTERM when its
// owner lets go. Failures end the benchmark with a message (bench::fail).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kx/unique_fd.h"

extern char** environ;

namespace bench {

// The running service, stopped by fail() so that no server outlives the
// benchmark.
inline std::atomic<pid_t> running_service{-1};

// Ends the program at once from any thread (other threads may still run, so
// no destructors): the message, SIGTERM to the service, status 1.
[[noreturn]] inline void fail(const std::string& message) {
  std::fprintf(stderr, "service benchmark: %s\n", message.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  if (const pid_t pid = running_service.load(); pid > 0) ::kill(pid, SIGTERM);
  std::_Exit(1);
}

// The program running on `socket` over the base folder `dir`, its standard
// output and error in files of `log_dir`, with no process manager listening
// (its socket points at a path nobody binds). Waits up to `start_limit` for
// the socket to accept.
class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& binary, const std::filesystem::path& dir,
                 const std::filesystem::path& socket, const std::filesystem::path& log_dir,
                 std::chrono::seconds start_limit = std::chrono::seconds(120))
      : socket_(socket), err_(log_dir / "service-stderr.txt") {
    if (socket.native().size() >= 107) fail("socket path too long: " + socket.native());
    std::vector<std::string> args = {binary.native(), "--dir", dir.native(), "--socket",
                                     socket.native()};
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string_view::npos)
        env[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
    }
    env["VELK_PROC_SOCKET"] = (log_dir / "nobody.sock").native();
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out = (log_dir / "service-stdout.txt").native();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail("cannot start " + binary.native() + ": " + std::strerror(rc));
    pidfd_ = kx::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    running_service = pid_;
    wait_for_socket(start_limit);
  }
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& socket() const { return socket_; }

  // SIGTERM and the wait for the exit (SIGKILL after a minute); the exit
  // status, or -1 for an end by a signal.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(60))) {
      std::fprintf(stderr, "service benchmark: the service did not stop on SIGTERM; killed\n");
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(60));
    }
    return status_;
  }

 private:
  bool is_running() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  bool wait_exit(std::chrono::seconds limit) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    running_service = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  void wait_for_socket(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::io_context io;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!is_running()) {
        wait_exit(std::chrono::seconds(1));
        fail("the service ended at start-up with status " + std::to_string(status_) + "; see " +
             err_.native());
      }
      boost::asio::local::stream_protocol::socket probe(io);
      boost::system::error_code ec;
      probe.connect(boost::asio::local::stream_protocol::endpoint(socket_.native()), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("the service's socket did not accept within " + std::to_string(limit.count()) + " s");
  }

  std::filesystem::path socket_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int status_ = -1;
  kx::UniqueFd pidfd_;
};

// One keep-alive connection; call() posts a JSON-RPC request to /rpc and
// returns the response body. The request object and the read buffer are
// reused, so a call allocates little beyond the bodies.
class RpcClient {
 public:
  explicit RpcClient(const std::filesystem::path& socket) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(boost::asio::local::stream_protocol::endpoint(socket.native()), ec);
    if (ec) fail("connect " + socket.native() + ": " + ec.message());
    request_.method(boost::beast::http::verb::post);
    request_.target("/rpc");
    request_.version(11);
    request_.set(boost::beast::http::field::host, "localhost");
    request_.set(boost::beast::http::field::content_type, "application/json");
    request_.keep_alive(true);
  }

  // `params` is a JSON text (an object or an array), written as it is.
  const std::string& call(std::string_view method, std::string_view params) {
    std::string& body = request_.body();
    body.clear();
    body += R"({"jsonrpc":"2.0","id":)";
    body += std::to_string(++next_id_);
    body += R"(,"method":")";
    body += method;
    body += R"(","params":)";
    body += params;
    body += '}';
    return post();
  }

  // A request body written by the caller.
  const std::string& post_body(std::string body) {
    request_.body() = std::move(body);
    return post();
  }

 private:
  const std::string& post() {
    namespace http = boost::beast::http;
    request_.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, request_, ec);
    if (ec) fail("write: " + ec.message());
    response_ = {};
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 30);
    http::read(socket_, buffer_, parser, ec);
    if (ec) fail("read: " + ec.message());
    response_ = parser.release();
    if (response_.result() != http::status::ok) {
      fail("HTTP " + std::to_string(response_.result_int()) + ": " + response_.body());
    }
    return response_.body();
  }

  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  uint64_t next_id_ = 0;
};

}  // namespace bench
