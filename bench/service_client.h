// The service benchmark's side of the socket: the velk_indexer_server
// program started as a child on a base folder and a socket path, and a
// JSON-RPC client holding one keep-alive HTTP/1.1 connection to it. A client
// is used by one thread at a time; the process is stopped by SIGTERM when its
// owner lets go. Failures end the benchmark with a message (bench::fail).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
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
    env_text.reserve(env.size());
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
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

// Writes all the bytes to the blocking socket; a failure ends the benchmark.
inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads what the blocking socket holds, up to `size` bytes, after waiting
// with poll() until it can be read. A thread asleep in read() on a Unix
// socket is also woken whenever its peer takes in bytes this socket sent
// (the room to write again), so a client blocked in read() for an answer is
// woken once for nothing while the server reads its request. On the
// benchmark's virtual machines that extra wake-up also makes the server's
// write of the answer wait for the client's socket lock. poll() wakes only
// for the events it asked for, as an event loop's client does. The
// result is read()'s.
inline ssize_t read_when_readable(int fd, char* data, size_t size) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// One keep-alive connection; call() posts a JSON-RPC request to /rpc and
// returns the response body. Written by hand on a blocking socket: the
// request goes out in one write, the answer is read 16 KiB at a time (each
// read once poll() finds the socket readable) into a
// buffer that is kept, so the client adds little of its own to the figures.
// Only what the service sends is understood: a status line, header fields
// and a body of content-length bytes.
class RpcClient {
 public:
  static constexpr size_t READ_SIZE = 16 * 1024;

  explicit RpcClient(const std::filesystem::path& socket)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.is_open()) fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof(address.sun_path)) fail("socket path too long");
    socket.native().copy(address.sun_path, socket.native().size());
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      fail("connect " + socket.native() + ": " + std::strerror(errno));
    }
  }

  // `params` is a JSON text (an object or an array), written as it is.
  const std::string& call(std::string_view method, std::string_view params) {
    body_.clear();
    body_ += R"({"jsonrpc":"2.0","id":)";
    body_ += std::to_string(++next_id_);
    body_ += R"(,"method":")";
    body_ += method;
    body_ += R"(","params":)";
    body_ += params;
    body_ += '}';
    return post(body_);
  }

  // The id of the last request call() sent.
  uint64_t last_id() const { return next_id_; }

  // A request body written by the caller.
  const std::string& post_body(std::string_view body) { return post(body); }

 private:
  const std::string& post(std::string_view body) {
    request_.clear();
    request_ +=
        "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: ";
    request_ += std::to_string(body.size());
    request_ += "\r\n\r\n";
    request_ += body;
    write_all(fd_.get(), request_);
    read_response();
    return response_;
  }

  // Reads more bytes after those held; the end of the stream is a failure.
  void fill() {
    if (held_.size() - end_ < READ_SIZE) held_.resize(end_ + READ_SIZE);
    const ssize_t n = read_when_readable(fd_.get(), held_.data() + end_, READ_SIZE);
    if (n < 0) fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) fail("read: the service closed the connection");
    end_ += static_cast<size_t>(n);
  }

  void read_response() {
    // Bytes of an earlier answer are all consumed: answers come one per call.
    end_ = 0;
    size_t head_end = std::string_view::npos;
    while ((head_end = std::string_view(held_.data(), end_).find("\r\n\r\n")) ==
           std::string_view::npos) {
      if (end_ > 64 * 1024) fail("read: response head too long");
      fill();
    }
    const std::string_view head(held_.data(), head_end);
    if (!head.starts_with("HTTP/1.1 ")) fail("read: not an HTTP/1.1 response");
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    const size_t length = content_length(head);
    const size_t body_start = head_end + 4;
    while (end_ - body_start < length) fill();
    response_.assign(held_.data() + body_start, length);
    if (end_ != body_start + length) fail("read: bytes past the response");
    if (status != 200) fail("HTTP " + std::to_string(status) + ": " + response_);
  }

  static size_t content_length(std::string_view head) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
      at += 2;
      const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
      constexpr std::string_view NAME = "content-length:";
      if (line.size() > NAME.size() &&
          std::equal(NAME.begin(), NAME.end(), line.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
          })) {
        return std::strtoull(std::string(line.substr(NAME.size())).c_str(), nullptr, 10);
      }
    }
    fail("read: response without content-length");
  }

  kx::UniqueFd fd_;
  std::string body_;
  std::string request_;
  std::vector<char> held_;
  size_t end_ = 0;  // bytes of held_ read from the socket
  std::string response_;
  uint64_t next_id_ = 0;
};

}  // namespace bench
