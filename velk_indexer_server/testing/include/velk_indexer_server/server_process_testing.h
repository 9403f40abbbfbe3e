// The server program as a child of a test, and the client side of its socket:
// starting the real binary with a chosen environment, waiting for its socket
// or its output, plain HTTP/1.1 exchanges and a keep-alive JSON-RPC client.
// Every wait has a limit, so a server that hangs fails the test instead of
// holding it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kx/testkit/temp_dir.h"
#include "kx/unique_fd.h"
#include "openrpc/rpc_standin_testing.h"

namespace velk_indexer_server::testutil {

using Env = std::map<std::string, std::string>;

// How long one answer, a start or a stop may take before the test gives up.
inline constexpr std::chrono::seconds WAIT_LIMIT{60};

// The program under test.
std::filesystem::path server_binary();

std::string read_file(const std::filesystem::path& path);

// The values of these variables in the test's own environment, for passing
// the sanitizers' settings on to a child.
Env inherited(const std::vector<std::string>& names);

// A program as a child of the test (the server unless told otherwise), its
// standard input from /dev/null, its standard output and error going to
// files in `dir`. Killed and reaped by the destructor if the test did not
// reap it.
class Child {
 public:
  Child(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& dir,
        const std::filesystem::path& program = server_binary());
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // True while the child runs (never blocks).
  bool is_running() const;
  // Waits for the end (bounded) and returns the exit status, or -1 for an
  // end by a signal or no end in time.
  int wait(std::chrono::seconds limit = WAIT_LIMIT);
  // SIGKILL, then the reaping; true when it ended by that signal.
  bool kill_and_reap();
  std::string err() const { return read_file(err_); }
  std::string out() const { return read_file(out_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  kx::UniqueFd pidfd_;
  int status_ = 0;
};

// A connected socket, or -1 with errno set.
int connect_to(const std::filesystem::path& path);

// Waits until the socket accepts connections (bounded; false when the child
// ended first or the limit passed).
bool wait_for_socket(const std::filesystem::path& path, const Child& child,
                     std::chrono::seconds limit = WAIT_LIMIT);

// Waits until the file holds the text (bounded).
bool wait_for_text(const std::filesystem::path& file, std::string_view text, const Child& child);

// Sends the bytes on a new connection and reads until the server closes it
// (bounded: "<timeout>" after WAIT_LIMIT without a byte). "<no connection>"
// or "<send failed>" when it cannot get that far.
std::string http_exchange(const std::filesystem::path& socket, const std::string& request);

// The part after the head, or the whole text when it has no head.
std::string body_of(const std::string& answer);
// The status code of the answer's status line, or 0.
int status_of(const std::string& answer);

// A POST "/rpc" request with the body, as one text.
std::string rpc_request_text(std::string_view body, bool close = false);
// The JSON text of a request.
std::string rpc_body(std::string_view method, const nlohmann::json& params,
                     const nlohmann::json& id = 1);

// One keep-alive connection to the server carrying requests one at a time.
class RpcClient {
 public:
  explicit RpcClient(const std::filesystem::path& socket);

  bool is_open() const { return fd_.is_open(); }
  // Sends one request and reads its answer; nullopt when the connection
  // fails, closes or stays silent past WAIT_LIMIT.
  std::optional<std::string> post(std::string_view body);
  // The parsed response of a call (a JSON object with "result" or "error"),
  // or a string value saying why there is none.
  nlohmann::json call(std::string_view method, const nlohmann::json& params = nullptr);
  // The result of a call that must succeed; an ADD_FAILURE and null when it
  // does not.
  nlohmann::json result(std::string_view method, const nlohmann::json& params = nullptr);

  // The parts of post(), for sending now and reading later.
  bool send_request(std::string_view body);
  std::optional<std::string> read_answer();

 private:
  kx::UniqueFd fd_;
  std::string buffer_;
  int next_id_ = 1;
};

// One server over a temporary root of its own, short enough for the socket
// path: the base folder "base", the socket "run/rpc.sock" and the process
// manager's stand-in "proc.sock" inside it; the program's output goes to a
// folder beside it, so the root holds only what the server makes. Started
// and stopped as often as a test likes, over the same base folder.
class ServerRun {
 public:
  ServerRun();
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path base() const { return root_ / "base"; }
  std::filesystem::path socket() const { return root_ / "run" / "rpc.sock"; }
  // HOME, PATH, the stand-in's socket and the sanitizers' settings.
  Env env() const;
  const openrpc::testutil::RpcStandIn& standin() const { return standin_; }

  // Starts the server; true once its socket takes connections.
  [[nodiscard]] bool start();
  // SIGTERM, then the exit status (-1: no end in time, or ended by a signal).
  int stop();
  // SIGKILL at once; true when the server ended by it.
  bool kill();
  bool is_running() const { return child_ && child_->is_running(); }
  // The program's standard error and output of the last start.
  std::string err() const;
  std::string out() const;

 private:
  kx::testkit::TempDir root_{"vk"};
  kx::testkit::TempDir output_{"vk-out"};
  openrpc::testutil::RpcStandIn standin_;
  std::optional<Child> child_;
};

// Clients on connections of their own to one database, each sending
// doc.add_batch in a loop and index.commit after every few batches, until
// the server closes their connections or they are told to end. A client
// stops at its first answer that is an error. What each had acknowledged is
// kept, for checking the database after a restart.
class Writers {
 public:
  using MakeDoc = std::function<nlohmann::json(int client, int number)>;  // holds an "id"
  struct Shape {
    int clients = 8;
    int batch = 20;
    int batches_per_commit = 10;
  };
  using Docs = std::map<std::string, nlohmann::json>;  // by "id"

  Writers(const std::filesystem::path& socket, const std::string& database, Shape shape,
          MakeDoc make_doc);
  // Tells the clients to end after their current request and joins them.
  ~Writers();
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // Waits (bounded) until every client has had `commits` commits
  // acknowledged; false when a client ended before.
  bool wait_for_commits(int commits);
  // Waits for the clients to end, as they do once the server has closed
  // their connections.
  void join();

  // The documents of every client that a commit of that client acknowledged:
  // those whose batch was answered before the client sent that commit. A
  // commit of another client may hold more.
  Docs committed() const;
  // Every document sent, answered or not.
  Docs sent() const;
  // The answers that were errors, with the client and the request.
  std::vector<std::string> failures() const;

 private:
  struct Client {
    Docs sent;
    Docs answered;   // batches answered since the last commit was sent
    Docs committed;  // acknowledged by one of this client's commits
    int commits = 0;
    bool ended = false;
  };
  void run(const std::filesystem::path& socket, const std::string& database, int number);

  const Shape shape_;
  const MakeDoc make_doc_;
  std::condition_variable changed_;
  mutable std::mutex mutex_;  // guards the three fields below
  std::vector<Client> clients_;
  std::vector<std::string> failures_;
  bool is_ending_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Every path under the folder (relative, in order) with its type and, for a
// file, its size; the paths below `skip` (relative) are left out.
std::vector<std::string> listing(const std::filesystem::path& folder,
                                 const std::filesystem::path& skip = {});

}  // namespace velk_indexer_server::testutil
