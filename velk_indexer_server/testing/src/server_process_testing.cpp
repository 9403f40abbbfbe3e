/*
 * Starts a server binary as a child process and talks to it over a Unix socket with HTTP and
 * JSON-RPC. ServerRun launches a Child on a base folder and waits until the socket takes a
 * connection. RpcClient then keeps one connection for many calls, while http_exchange sends raw
 * bytes and reads until the server closes. Writers runs several such clients on threads that add
 * and commit documents, and records under one mutex what was sent and what was committed.
 */
#include "velk_indexer_server/server_process_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velk_indexer_server::testutil {

namespace {

constexpr int WAIT_LIMIT_MS = static_cast<int>(WAIT_LIMIT.count() * 1000);

// Sets the receive and send limits of a connected socket.
void limit_waits(int fd) {
  timeval limit{};
  limit.tv_sec = WAIT_LIMIT.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Sends all the bytes or reports failure. MSG_NOSIGNAL turns a closed peer into an EPIPE error
// instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path server_binary() { return VELK_SERVER_BINARY; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Env inherited(const std::vector<std::string>& names) {
  Env env;
  for (const std::string& name : names) {
    if (const char* value = std::getenv(name.c_str())) env[name] = value;
  }
  return env;
}

// The child gets exactly env as its environment. dir must exist, because opening the output files
// creates them but no folders; output of an earlier run in dir is emptied.
Child::Child(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& dir,
             const std::filesystem::path& program)
    : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // argv and envp hold pointers into the strings of argv_text and env_text, so those vectors must
  // not change before the spawn. Both arrays end in a null pointer.
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  if (rc != 0) pid_ = -1;
  // A pidfd turns readable when its process ends, so poll can wait for that with a time limit and
  // without reaping.
  pidfd_ = kx::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Child::signal(int number) const {
  // The check matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, number);
}

bool Child::is_running() const {
  if (pid_ <= 0) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Gives the exit code, or -1 when there is no child, time ran out or a signal ended it. After a
// timeout pid_ is kept so the destructor can still kill the child; once reaped it is cleared, so a
// reused pid is not signalled.
int Child::wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  pollfd p{pidfd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return -1;
  ::waitpid(pid_, &status_, 0);
  pid_ = -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Child::kill_and_reap() {
  signal(SIGKILL);
  // A child that exited by itself yields its exit code here and does not count as killed. Since -1
  // can also mean a timeout, the next line checks that pid_ was cleared, which shows the child was
  // reaped.
  if (wait() != -1) return false;
  return pid_ == -1 && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
}

int connect_to(const std::filesystem::path& path) {
  kx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and one byte is held back, so the path stays null-terminated. The
  // path must fit in sun_path.
  path.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return -1;
  }
  limit_waits(fd.get());
  return fd.release();
}

// inotify tells when a name appears on the way to the socket (missing
// folders included); the short step between bind and listen is covered by
// trying the connect again shortly.
bool wait_for_socket(const std::filesystem::path& path, const Child& child,
                     std::chrono::seconds limit) {
  kx::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && child.is_running()) {
    // The nearest existing folder is looked up anew each round. For a socket a/b/s with only a
    // present, the first rounds watch a and later ones a/b.
    std::filesystem::path existing = path.parent_path();
    while (!std::filesystem::exists(existing)) existing = existing.parent_path();
    ::inotify_add_watch(watch.get(), existing.c_str(), IN_CREATE | IN_MOVED_TO);
    // The look comes after the watch is set: a name made earlier is found here, one made later
    // raises an event. In the other order one could slip through unseen.
    if (std::filesystem::exists(path)) {
      const int fd = connect_to(path);
      const int error = errno;
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      // ENOENT: the server removed the stale socket between the look and
      // the connect, and has not bound its own yet.
      if (error != ECONNREFUSED && error != ENOENT) {
        ADD_FAILURE() << "connect: " << std::strerror(error);
        return false;
      }
      // A stale socket, gone or bound and not yet listening: the next name
      // event (the server's own socket replacing the stale one), or a moment.
    }
    pollfd p{watch.get(), POLLIN, 0};
    ::poll(&p, 1, 20);
    char events[4096];
    // The events only serve to wake poll. Left unread, they would make each later poll return at
    // once. The watch is non-blocking, so this loop ends when the queue is empty.
    while (::read(watch.get(), events, sizeof(events)) > 0) {
    }
  }
  return false;
}

bool wait_for_text(const std::filesystem::path& file, std::string_view text, const Child& child) {
  kx::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ::inotify_add_watch(watch.get(), file.c_str(), IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (std::chrono::steady_clock::now() < deadline && child.is_running()) {
    if (read_file(file).find(text) != std::string::npos) return true;
    pollfd p{watch.get(), POLLIN, 0};
    ::poll(&p, 1, 200);
    char events[4096];
    while (::read(watch.get(), events, sizeof(events)) > 0) {
    }
  }
  return false;
}

// Reads until the server closes, so a request that leaves the connection open ends in the timeout
// text once the receive limit passes. That text follows whatever had arrived by then.
std::string http_exchange(const std::filesystem::path& socket, const std::string& request) {
  kx::UniqueFd fd(connect_to(socket));
  if (!fd.is_open()) return "<no connection>";
  // A refusal may close the connection before all of a long request is
  // taken; what was answered is still read.
  const bool sent = send_all(fd.get(), request);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return answer + "<timeout>";
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  if (answer.empty() && !sent) return "<send failed>";
  return answer;
}

std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}

int status_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string rpc_request_text(std::string_view body, bool close) {
  std::string text = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  if (close) text += "Connection: close\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

std::string rpc_body(std::string_view method, const nlohmann::json& params,
                     const nlohmann::json& id) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  if (!params.is_null()) request["params"] = params;
  return request.dump();
}

RpcClient::RpcClient(const std::filesystem::path& socket) : fd_(connect_to(socket)) {}

bool RpcClient::send_request(std::string_view body) {
  return fd_.is_open() && send_all(fd_.get(), rpc_request_text(body));
}

// Takes one answer off the connection. A read may bring bytes past its end, so buffer_ keeps them
// for the next call. nullopt means no connection, a timeout, or an end before the answer was
// complete.
std::optional<std::string> RpcClient::read_answer() {
  if (!fd_.is_open()) return std::nullopt;
  auto fill = [&]() -> bool {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, WAIT_LIMIT_MS) != 1) return false;
    char chunk[16384];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  const std::string head = buffer_.substr(0, head_end);
  size_t length = 0;
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    // Header names ignore case. getline leaves the carriage return on the line; strtoull skips the
    // blank before the number and stops at that return. Without this header the length stays 0.
    if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      length = std::strtoull(line.c_str() + 15, nullptr, 10);
    }
  }
  // With the head ending at 80 and a length of 47, the answer takes 80 + 4 + 47 = 131 bytes.
  const size_t total = head_end + 4 + length;
  while (buffer_.size() < total) {
    if (!fill()) return std::nullopt;
  }
  std::string answer = buffer_.substr(0, total);
  buffer_.erase(0, total);
  return answer;
}

std::optional<std::string> RpcClient::post(std::string_view body) {
  // A server that refuses a connection may answer and close before it takes
  // the request: the send then fails, and the answer is still there to read.
  if (!send_request(body) && !fd_.is_open()) return std::nullopt;
  return read_answer();
}

// JSON that parses is returned as it is, JSON-RPC errors included. Other outcomes become a JSON
// string describing them, so callers use is_object to tell a response from a failure to get one.
nlohmann::json RpcClient::call(std::string_view method, const nlohmann::json& params) {
  const std::optional<std::string> answer = post(rpc_body(method, params, next_id_++));
  if (!answer) return "no answer";
  if (status_of(*answer) != 200) return "HTTP status " + std::to_string(status_of(*answer));
  nlohmann::json parsed = nlohmann::json::parse(body_of(*answer), nullptr, false);
  if (parsed.is_discarded()) return "an answer that is not JSON: " + body_of(*answer);
  return parsed;
}

// Adds a test failure but does not stop the test. The null it returns can still be indexed by name
// and gives null again, so a caller's comparison fails instead of throwing.
nlohmann::json RpcClient::result(std::string_view method, const nlohmann::json& params) {
  nlohmann::json response = call(method, params);
  if (!response.is_object() || !response.contains("result")) {
    ADD_FAILURE() << method << " " << params.dump() << " failed: " << response.dump();
    return nullptr;
  }
  return response["result"];
}

ServerRun::ServerRun() : standin_(root_ / "proc.sock") {}

Env ServerRun::env() const {
  Env env = inherited({"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"});
  env["HOME"] = root().string();
  env["PATH"] = "/usr/bin:/bin";
  env["VELK_PROC_SOCKET"] = standin_.path().string();
  return env;
}

bool ServerRun::start() {
  // Kills and reaps a process from an earlier start before the new one opens the same socket and
  // output files. The base folder is not emptied, so a restart works on the data already there.
  child_.reset();
  child_.emplace(std::vector<std::string>{"--dir", base().string(), "--socket", socket().string()},
                 env(), output_.path());
  return wait_for_socket(socket(), *child_);
}

int ServerRun::stop() {
  if (!child_) return -1;
  child_->signal(SIGTERM);
  return child_->wait();
}

bool ServerRun::kill() { return child_ && child_->kill_and_reap(); }

std::string ServerRun::err() const { return read_file(output_ / "stderr.txt"); }
std::string ServerRun::out() const { return read_file(output_ / "stdout.txt"); }

// Sorted because directory iteration has no fixed order, which makes two listings comparable. A
// 4-byte file plain gives "plain 4" and a folder db gives "db/". A folder that cannot be opened
// gives an empty list.
std::vector<std::string> listing(const std::filesystem::path& folder,
                                 const std::filesystem::path& skip) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path relative = it->path().lexically_relative(folder);
    // Only the first path component is compared: with skip "base", base/x is left out and sub/base
    // is not.
    if (!skip.empty() && *relative.begin() == skip) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    std::string line = relative.string();
    switch (status.type()) {
      case std::filesystem::file_type::directory: line += "/"; break;
      case std::filesystem::file_type::regular:
        line += " " + std::to_string(std::filesystem::file_size(it->path(), ec));
        break;
      case std::filesystem::file_type::socket: line += " (socket)"; break;
      case std::filesystem::file_type::symlink: line += " -> link"; break;
      default: line += " (other)"; break;
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velk_indexer_server::testutil

namespace velk_indexer_server::testutil {

Writers::Writers(const std::filesystem::path& socket, const std::string& database, Shape shape,
                 MakeDoc make_doc)
    : shape_(shape), make_doc_(std::move(make_doc)), clients_(static_cast<size_t>(shape.clients)) {
  // The threads start once shape_, make_doc_ and clients_ are in place. clients_ already has its
  // full size, so the references they keep stay valid. socket and database are copied because the
  // threads outlive the constructor's arguments.
  for (int c = 0; c < shape_.clients; ++c) {
    threads_.emplace_back([this, socket, database, c] { run(socket, database, c); });
  }
}

Writers::~Writers() {
  {
    // The lock is released before join, or a thread still needing mutex_ could never finish. A
    // thread inside a call completes it and stops before sending its next batch.
    const std::scoped_lock hold(mutex_);
    is_ending_ = true;
  }
  join();
}

void Writers::join() { threads_.clear(); }

void Writers::run(const std::filesystem::path& socket, const std::string& database, int number) {
  Client& mine = clients_[static_cast<size_t>(number)];
  RpcClient client(socket);
  auto failed = [&](const std::string& request, const nlohmann::json& response) {
    // An answer that never came is the server stopping; any other is a fault.
    if (response.is_object()) {
      const std::scoped_lock hold(mutex_);
      failures_.push_back("client " + std::to_string(number) + " " + request + ": " +
                          response.dump());
    }
  };
  auto end = [&] {
    const std::scoped_lock hold(mutex_);
    mine.ended = true;
    changed_.notify_all();
  };
  nlohmann::json selected = client.call("db.select", {{"name", database}});
  if (!selected.is_object() || !selected.contains("result")) {
    failed("db.select", selected);
    end();
    return;
  }
  for (int batch = 1;; ++batch) {
    nlohmann::json documents = nlohmann::json::array();
    Docs made;
    for (int i = 0; i < shape_.batch; ++i) {
      // Numbers run on across batches: with 10 per batch, batch 3 makes 20 to 29. make_doc_ is
      // called from several threads without the lock, and its document needs a string id, or the
      // next line throws.
      nlohmann::json doc = make_doc_(number, (batch - 1) * shape_.batch + i);
      made[doc.at("id").get<std::string>()] = doc;
      documents.push_back(std::move(doc));
    }
    {
      // Recorded before the call, because the server may take a batch whose answer never arrives.
      // Checking is_ending_ under the same lock keeps a batch that will not go out from being
      // listed.
      const std::scoped_lock hold(mutex_);
      if (is_ending_) break;
      mine.sent.insert(made.begin(), made.end());
    }
    const nlohmann::json added = client.call("doc.add_batch", {{"documents", documents}});
    if (!added.is_object() || !added.contains("result")) {
      failed("doc.add_batch", added);
      break;
    }
    {
      const std::scoped_lock hold(mutex_);
      mine.answered.insert(made.begin(), made.end());
    }
    // With 3 batches per commit, commits follow batches 3, 6 and 9. The value must not be 0.
    if (batch % shape_.batches_per_commit != 0) continue;
    Docs covered;
    {
      const std::scoped_lock hold(mutex_);
      // Set aside before the commit goes out: if it fails, these documents stay out of committed,
      // as their fate is unknown.
      covered = std::move(mine.answered);
      mine.answered.clear();
    }
    const nlohmann::json commit = client.call("index.commit");
    if (!commit.is_object() || !commit.contains("result")) {
      failed("index.commit", commit);
      break;
    }
    const std::scoped_lock hold(mutex_);
    mine.committed.insert(covered.begin(), covered.end());
    ++mine.commits;
    changed_.notify_all();
  }
  end();
}

// A client that has ended makes no more commits, so the wait stops early for it. The result still
// asks whether every client got there, which an ended one may have done.
bool Writers::wait_for_commits(int commits) {
  std::unique_lock hold(mutex_);
  auto reached = [&] {
    return std::all_of(clients_.begin(), clients_.end(),
                       [&](const Client& c) { return c.commits >= commits; });
  };
  auto ended = [&] {
    return std::any_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.ended; });
  };
  changed_.wait_for(hold, WAIT_LIMIT, [&] { return reached() || ended(); });
  return reached();
}

// A copy made under the lock, so it can be taken while the clients write. Documents in sent but
// not here may or may not have been stored.
Writers::Docs Writers::committed() const {
  const std::scoped_lock hold(mutex_);
  Docs all;
  for (const Client& c : clients_) all.insert(c.committed.begin(), c.committed.end());
  return all;
}

Writers::Docs Writers::sent() const {
  const std::scoped_lock hold(mutex_);
  Docs all;
  for (const Client& c : clients_) all.insert(c.sent.begin(), c.sent.end());
  return all;
}

std::vector<std::string> Writers::failures() const {
  const std::scoped_lock hold(mutex_);
  return failures_;
}

}  // namespace velk_indexer_server::testutil
