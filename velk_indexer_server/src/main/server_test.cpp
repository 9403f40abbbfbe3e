// labels: threaded
// The program itself, started by the test as a child process in a temporary
// folder with the process manager's stand-in, stopped by a signal; its exit
// status, standard error, socket file and shipped log entries are checked.
#include "velk_indexer_server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kx/testkit/temp_dir.h"
#include "kx/unique_fd.h"
#include "openrpc/rpc_standin_testing.h"
#include "velk_indexer_server/server_process_testing.h"

namespace velk_indexer_server {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testutil::body_of;
using testutil::Child;
using testutil::connect_to;
using testutil::Env;
using testutil::http_exchange;
using testutil::read_file;
using testutil::RpcClient;
using testutil::wait_for_socket;
using testutil::wait_for_text;

// One JSON-RPC call on a new connection: the answer's body.
std::string rpc_call(const std::filesystem::path& socket, const std::string& body) {
  return body_of(
      http_exchange(socket, "POST /rpc HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
}

std::vector<std::string> shipped(const openrpc::testutil::RpcStandIn& standin) {
  std::vector<std::string> out;
  for (const auto& r : standin.requests()) {
    const nlohmann::json params = r.json()["params"];
    out.push_back(params["src"].get<std::string>() + " " + params["content"].get<std::string>());
  }
  return out;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  Env env() const {
    return {{"HOME", dir_.path().string()},
            {"VELK_PROC_SOCKET", proc_socket_.string()},
            {"PATH", "/usr/bin:/bin"}};
  }
  std::vector<std::string> args() const {
    return {"--dir", (dir_ / "index").string(), "--socket", socket_.string()};
  }

  kx::testkit::TempDir dir_{"velk-proc"};
  std::filesystem::path proc_socket_ = dir_ / "proc.sock";
  std::filesystem::path socket_ = dir_ / "run" / "rpc.sock";
};

TEST_F(ServerProcessTest, ServesAndStopsOnTheFirstSignal) {
  struct Case {
    std::vector<int> signals;
    std::string entry;
  };
  const Case cases[] = {
      {{SIGTERM}, "velk_indexer_server.shutdown received SIGTERM"},
      {{SIGINT}, "velk_indexer_server.shutdown received SIGINT"},
      // A second signal changes nothing. Both may be pending when the first
      // is taken, and the system then hands SIGINT over first.
      {{SIGTERM, SIGINT}, "velk_indexer_server.shutdown received SIG*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " after " + std::to_string(c.signals.size()) + " signal(s)");
    openrpc::testutil::RpcStandIn standin(proc_socket_);
    Child child(args(), env(), dir_.path());
    ASSERT_TRUE(wait_for_socket(socket_, child)) << child.err();
    // An idle connection does not hold the stop back.
    kx::UniqueFd idle(connect_to(socket_));
    ASSERT_TRUE(idle.is_open());
    EXPECT_EQ(body_of(http_exchange(socket_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
              HEALTH_DOCUMENT);
    EXPECT_EQ(rpc_call(socket_, R"({"jsonrpc":"2.0","method":"server.ping","id":1})"),
              R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.3"},"id":1})");
    // The demonstration database holds its five documents; the addition
    // left uncommitted at the previous stop is not among them.
    EXPECT_THAT(rpc_call(socket_, R"({"jsonrpc":"2.0","method":"db.info","id":2})"),
                ::testing::HasSubstr(R"("doc_count":5,"name":"demo")"));
    EXPECT_THAT(rpc_call(socket_, R"({"jsonrpc":"2.0","method":"doc.add","id":3,)"
                                  R"("params":{"document":{"id":"9","title":"t","body":"b"}}})"),
                ::testing::HasSubstr(R"("result")"));
    for (int number : c.signals) child.signal(number);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
    EXPECT_EQ(child.out(), "");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "index"));
    char byte;
    EXPECT_EQ(::read(idle.get(), &byte, 1), 0) << "the idle connection is closed";
    ::testing::Matcher<std::string> signal_entry = ::testing::Eq(c.entry);
    if (c.entry.ends_with('*')) signal_entry = StartsWith(c.entry.substr(0, c.entry.size() - 1));
    // Each batch ships on a connection of its own, so a timed flush still
    // shipping the start-up entry can arrive after the stop's batch. The
    // first start creates the demonstration database; later ones list it.
    std::vector<::testing::Matcher<std::string>> expected = {
        ::testing::Eq("velk_indexer_server.startup starting \u2014 socket: " + socket_.string()),
        signal_entry, ::testing::Eq("velk_indexer_server.shutdown server stopped")};
    if (&c == &cases[0]) {
      expected.push_back(::testing::Eq(
          "velk_indexer_server.demo_db created demo database with 5 sample documents"));
    }
    EXPECT_THAT(shipped(standin), ::testing::UnorderedElementsAreArray(expected));
  }
}

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::symlink_status(path).permissions();
}

TEST_F(ServerProcessTest, DefaultSocketPathIsCreatedAndAStaleSocketReplaced) {
  using std::filesystem::perms;
  const std::filesystem::path sockets = dir_ / "sockets";
  const std::filesystem::path expected = sockets / "velk_indexer" / "rpc.sock";
  Env environment = env();
  environment["VELK_SOCKET_DIR"] = sockets.string();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "missing folders" : "stale socket");
    if (start == 1) {
      // What a killed server leaves behind: a socket file nobody listens on.
      kx::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      expected.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
      ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
                0);
    }
    // Under the most open mask the folders made and the socket are the
    // owner's alone.
    const mode_t saved_mask = ::umask(0);
    Child child({"--dir", (dir_ / "index").string()}, environment, dir_.path());
    ::umask(saved_mask);
    ASSERT_TRUE(wait_for_socket(expected, child)) << child.err();
    EXPECT_EQ(body_of(http_exchange(expected, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
              HEALTH_DOCUMENT);
    EXPECT_EQ(mode_of(sockets), perms::owner_all);
    EXPECT_EQ(mode_of(sockets / "velk_indexer"), perms::owner_all);
    EXPECT_EQ(mode_of(expected), perms::owner_read | perms::owner_write);
    EXPECT_EQ(mode_of(dir_ / "index"), perms::all) << "the base directory follows the mask";
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
    EXPECT_FALSE(std::filesystem::exists(expected));
  }
}

// A process manager that takes connections and never answers delays the
// stop by each flush's limit at most.
TEST_F(ServerProcessTest, SilentProcessManagerDoesNotHoldTheStop) {
  kx::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  proc_socket_.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(silent.get(), 64), 0);  // connections queue, none is read
  Child child(args(), env(), dir_.path());
  ASSERT_TRUE(wait_for_socket(socket_, child)) << child.err();
  // An answer means the accept loop runs, so the signal handlers are in.
  EXPECT_EQ(body_of(http_exchange(socket_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            HEALTH_DOCUMENT);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  // Only the client's own connection-error lines, if any.
  std::istringstream err(child.err());
  for (std::string line; std::getline(err, line);) {
    EXPECT_THAT(line, StartsWith("OpenRPC transport: "));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
}

// Something named "demo" that is no database: reported, and the server
// starts and serves all the same, "demo" still selected.
TEST_F(ServerProcessTest, APlainFileNamedDemoIsReportedAndStartUpGoesOn) {
  std::filesystem::create_directories(dir_ / "index");
  std::ofstream(dir_ / "index" / "demo") << "not a database";
  openrpc::testutil::RpcStandIn standin(proc_socket_);
  Child child(args(), env(), dir_.path());
  ASSERT_TRUE(wait_for_socket(socket_, child)) << child.err();
  EXPECT_THAT(rpc_call(socket_, R"({"jsonrpc":"2.0","method":"db.info","id":1})"),
              ::testing::HasSubstr(R"("code":-32603,"message":"Index error: )"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err(), "");
  EXPECT_THAT(shipped(standin),
              ::testing::Contains("velk_indexer_server.demo_db failed to create demo database: "
                                  "Database already exists: demo"));
  EXPECT_EQ(read_file(dir_ / "index" / "demo"), "not a database");
}

// Connections that would take the last descriptors wait in the backlog
// while the server warns; the process keeps descriptors for its own files
// (the sanitizer build's checks among them, which end the server when they
// find none), and once the clients close it serves the next one.
TEST_F(ServerProcessTest, RunningOutOfDescriptorsLeavesItServing) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Child child(args(), env(), dir_.path());  // inherits the low limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(wait_for_socket(socket_, child)) << child.err();
  RpcClient served(socket_);
  ASSERT_TRUE(served.is_open());
  (void)served.result("server.ping");
  {
    std::vector<kx::UniqueFd> clients;
    for (int i = 0; i < 80; ++i) {
      clients.emplace_back(connect_to(socket_));
      ASSERT_TRUE(clients.back().is_open());
    }
    ASSERT_TRUE(wait_for_text(dir_ / "stdout.txt", "Too many open files", child))
        << child.out() << child.err();
    // A commit writes and opens segment files while the clients wait.
    (void)served.result("doc.add", {{"document", {{"id", "9"}, {"title", "t"}, {"body", "b"}}}});
    EXPECT_FALSE(served.result("index.commit").is_null());
  }
  EXPECT_EQ(body_of(http_exchange(socket_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            HEALTH_DOCUMENT)
      << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err(), "");
  EXPECT_THAT(child.out(),
              ::testing::HasSubstr("accepting connections held back to keep descriptors for the "
                                   "server's own files: Too many open files"));
}

TEST(BindListenerTest, ReplacesOnlyASocketNobodyAnswersOn) {
  kx::testkit::TempDir dir("velk-bind");
  boost::asio::io_context io;
  auto path_of_length = [&](size_t length) {
    std::string text = (dir / "").string();
    text += std::string(length - text.size(), 'b');
    return std::filesystem::path(text);
  };
  {
    auto bound = bind_listener(path_of_length(107), io.get_executor());
    EXPECT_TRUE(bound.is_ok()) << bound.error();
  }
  const std::filesystem::path long_path = path_of_length(108);
  auto too_long = bind_listener(long_path, io.get_executor());
  ASSERT_TRUE(too_long.is_err());
  EXPECT_EQ(too_long.error(),
            "'" + long_path.string() + "' is 108 bytes long; a socket path has at most 107 bytes");

  // A live listener keeps its path; once it is closed its file is stale and
  // the next bind replaces it.
  const std::filesystem::path socket = dir / "rpc.sock";
  std::optional<Acceptor> first;
  {
    auto bound = bind_listener(socket, io.get_executor());
    ASSERT_TRUE(bound.is_ok()) << bound.error();
    first.emplace(std::move(bound).value());
  }
  auto second = bind_listener(socket, io.get_executor());
  ASSERT_TRUE(second.is_err());
  EXPECT_EQ(second.error(), "another server is listening on '" + socket.string() + "'");
  EXPECT_EQ(kx::UniqueFd(connect_to(socket)).is_open(), true) << "the first still answers";
  first.reset();
  auto third = bind_listener(socket, io.get_executor());
  ASSERT_TRUE(third.is_ok()) << third.error();

  // Nothing that is not a socket is touched: a plain file, a link (even to
  // a socket) and a directory.
  const std::filesystem::path file = dir / "file";
  std::ofstream(file) << "in the way";
  const std::filesystem::path link = dir / "link";
  std::filesystem::create_symlink(socket, link);
  const std::filesystem::path folder = dir / "folder";
  std::filesystem::create_directories(folder / "inside");
  for (const auto& path : {file, link, folder}) {
    SCOPED_TRACE(path.string());
    auto refused = bind_listener(path, io.get_executor());
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error(), "'" + path.string() + "' is not a socket: refusing to replace it");
  }
  EXPECT_EQ(read_file(file), "in the way");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
}

TEST(AllowedUidsTest, NumericUidsSeparatedByCommas) {
  struct Case {
    std::string text;
    std::vector<uid_t> uids;  // empty with `ok` false: refused
    bool ok;
  };
  const Case cases[] = {
      {"", {}, true},
      {"1000", {1000}, true},
      {"0,1000,65534", {0, 1000, 65534}, true},
      {"4294967294", {4294967294u}, true},
      {"4294967295", {}, false},  // the "no user" value
      {"4294967296", {}, false},
      {"1000,", {}, false},
      {",1000", {}, false},
      {"1000,,1001", {}, false},
      {" 1000", {}, false},
      {"-1", {}, false},
      {"+5", {}, false},
      {"alice", {}, false},
      {"0x10", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto parsed = parse_allowed_uids(c.text);
    ASSERT_EQ(parsed.is_ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed.value(), c.uids);
    } else {
      EXPECT_EQ(parsed.error(),
                "VELK_INDEXER_ALLOW_UIDS must list numeric uids separated by commas, not \"" +
                    c.text + "\"");
    }
  }
}

// A few rows of the command line through the program itself: what the
// parser writes, and the status it ends with, before anything is created.
TEST_F(ServerProcessTest, CommandLineThroughTheProgram) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string out;
    std::string err_start;
  };
  const Env no_home = {{"PATH", "/usr/bin:/bin"}};
  const Case cases[] = {
      {{"--version"}, no_home, 0, "velk_indexer_server 0.1.3\n", ""},
      {{"-h"}, no_home, 0, "Velk Indexer server \u2014 JSON-RPC 2.0 over Unix socket\n", ""},
      {{},
       no_home,
       2,
       "",
       "velk_indexer_server: invalid value '~/velk/var/index' for --dir DIR: HOME environment "
       "variable not set\n"},
      {{"--dir", (dir_ / "index").string(), "--socket="},
       env(),
       2,
       "",
       "velk_indexer_server: invalid value '' for --socket SOCKET: the value must not be empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Child child(c.args, c.env, dir_.path());
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_THAT(child.out(), StartsWith(c.out));
    EXPECT_THAT(child.err(), StartsWith(c.err_start));
    if (c.status == 2) {
      EXPECT_THAT(child.err(), ::testing::HasSubstr("--help"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "index"));
  }
}

// Every refusal is one line naming the option, the path and the reason, and
// comes before anything is made: no base directory, no socket folder, and
// whatever stands in the way stays as it was.
TEST_F(ServerProcessTest, StartUpFailures) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string err;
  };
  const std::filesystem::path file = dir_ / "file";
  const std::filesystem::path socket_dir = dir_ / "socket-dir";
  const std::filesystem::path index = dir_ / "index";
  const std::string long_socket =
      (dir_ / "run" / std::string(120 - (dir_ / "run").string().size() - 1, 's')).string();
  const Env no_home = {{"VELK_PROC_SOCKET", proc_socket_.string()}};
  auto keep = [&] { std::ofstream(file) << "keep"; };
  const std::string not_a_socket = ": refusing to replace it\n";
  const Case cases[] = {
      {"a directory at the socket path",
       [&] { std::filesystem::create_directories(socket_dir / "inside"); },
       {"--dir", index.string(), "--socket", socket_dir.string()},
       env(),
       1,
       "Error: --socket: '" + socket_dir.string() + "' is not a socket" + not_a_socket},
      {"a plain file at the socket path",
       keep,
       {"--dir", index.string(), "--socket", file.string()},
       env(),
       1,
       "Error: --socket: '" + file.string() + "' is not a socket" + not_a_socket},
      {"a plain file at the default socket path",
       [&] {
         std::filesystem::create_directories(dir_ / "velk_indexer");
         std::ofstream(dir_ / "velk_indexer" / "rpc.sock") << "keep";
       },
       {"--dir", index.string()},
       [&] {
         Env e = env();
         e["VELK_SOCKET_DIR"] = dir_.path().string();
         return e;
       }(),
       1,
       "Error: --socket (default): '" + (dir_ / "velk_indexer" / "rpc.sock").string() +
           "' is not a socket" + not_a_socket},
      {"a socket path over 107 bytes",
       [] {},
       {"--dir", index.string(), "--socket", long_socket},
       env(),
       1,
       "Error: --socket: '" + long_socket +
           "' is 120 bytes long; a socket path has at most 107 bytes\n"},
      {"a base directory that is a file",
       keep,
       {"--dir", file.string(), "--socket", socket_.string()},
       env(),
       1,
       "Error: --dir: '" + file.string() + "' is not a directory\n"},
      {"a base directory below a file",
       keep,
       {"--dir", (file / "index").string(), "--socket", socket_.string()},
       env(),
       1,
       "Error: --dir: '" + file.string() + "' is not a directory\n"},
      {"a socket folder below a file",
       keep,
       {"--dir", index.string(), "--socket", (file / "rpc.sock").string()},
       env(),
       1,
       "Error: --socket: '" + file.string() + "' is not a directory\n"},
      {"no HOME and no socket folder",
       [] {},
       {"--dir", index.string()},
       no_home,
       1,
       "Error: HOME must be set for the default socket path (or give --socket, or set "
       "VELK_SOCKET_DIR)\n"},
      {"an allowed-users list that does not parse", [] {}, args(),
       [&] {
         Env e = env();
         e["VELK_INDEXER_ALLOW_UIDS"] = "1000,alice";
         return e;
       }(),
       1,
       "Error: VELK_INDEXER_ALLOW_UIDS must list numeric uids separated by commas, not "
       "\"1000,alice\"\n"},
      {"a bad command line",
       [] {},
       {"--bogus"},
       env(),
       2,
       "velk_indexer_server: unknown option '--bogus'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    std::filesystem::remove_all(socket_dir);
    std::filesystem::remove_all(index);
    std::filesystem::remove_all(dir_ / "velk_indexer");
    c.prepare();
    Child child(c.args, c.env, dir_.path());
    EXPECT_EQ(child.wait(), c.status);
    if (c.status == 2) {
      EXPECT_THAT(child.err(), StartsWith(c.err));
    } else {
      EXPECT_EQ(child.err(), c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(index)) << "nothing created";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "run")) << "nothing created";
    if (std::filesystem::exists(file)) {
      EXPECT_EQ(read_file(file), "keep");
    }
    if (std::filesystem::exists(dir_ / "velk_indexer")) {
      EXPECT_EQ(read_file(dir_ / "velk_indexer" / "rpc.sock"), "keep");
    }
    EXPECT_TRUE(std::filesystem::is_directory(socket_dir / "inside") == (&c == &cases[0]));
  }
}

// A second server on the socket of a running one is refused and the first
// goes on serving; a second server on the same base directory (another
// socket) starts, and answers for a database the first holds in words.
TEST_F(ServerProcessTest, ASecondServerLeavesTheFirstAlone) {
  Child first(args(), env(), dir_.path());
  ASSERT_TRUE(wait_for_socket(socket_, first)) << first.err();
  kx::testkit::TempDir other("velk-second");
  {
    Child second({"--dir", (other / "index").string(), "--socket", socket_.string()}, env(),
                 other.path());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.err(),
              "Error: --socket: another server is listening on '" + socket_.string() + "'\n");
    EXPECT_FALSE(std::filesystem::exists(other / "index"));
  }
  EXPECT_EQ(body_of(http_exchange(socket_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            HEALTH_DOCUMENT);

  const std::filesystem::path second_socket = other / "rpc.sock";
  Child second({"--dir", (dir_ / "index").string(), "--socket", second_socket.string()}, env(),
               other.path());
  ASSERT_TRUE(wait_for_socket(second_socket, second)) << second.err();
  EXPECT_EQ(rpc_call(second_socket, R"({"jsonrpc":"2.0","method":"db.info","id":1})"),
            R"x({"jsonrpc":"2.0","error":{"code":-32603,"message":"Index error: the database is )x"
            R"x(open in another server process (lock held)"},"id":1})x");
  for (Child* child : {&second, &first}) {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->err(), "");
  }
}

// Folders this process may not write in: the base directory itself, the
// folder a missing base directory would be made in, and the socket's folder.
// As root, permission bits stop no write, so the server then runs as the
// user "nobody" (through setpriv) over folders root made; as anyone else the
// folders are made read-only instead.
TEST_F(ServerProcessTest, UnwritableFoldersAreRefusedBeforeAnythingIsMade) {
  const bool as_root = ::geteuid() == 0;
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  const std::filesystem::path locked = dir_ / "locked";
  const std::filesystem::path open = dir_ / "open";
  std::filesystem::create_directories(locked);
  std::filesystem::create_directories(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  std::filesystem::permissions(
      locked, as_root ? std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                            std::filesystem::perms::others_exec
                      : std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  struct Case {
    std::string name;
    std::filesystem::path dir;
    std::filesystem::path socket;
    std::string err;
  };
  const std::string denied = ": Permission denied\n";
  const Case cases[] = {
      {"the base directory", locked, open / "rpc.sock",
       "Error: --dir: cannot write in '" + locked.string() + "'" + denied},
      {"the folder of a missing base directory", locked / "index", open / "rpc.sock",
       "Error: --dir: cannot create folders in '" + locked.string() + "'" + denied},
      {"the socket's folder", open / "index", locked / "rpc.sock",
       "Error: --socket: cannot write in '" + locked.string() + "'" + denied},
  };
  Env environment = env();
  environment["HOME"] = open.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {"--dir", c.dir.string(), "--socket", c.socket.string()};
    std::filesystem::path program = testutil::server_binary();
    if (as_root) {
      command.insert(command.begin(),
                     {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()});
      program = "/usr/bin/setpriv";
    }
    Child child(command, environment, open, program);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(), c.err);
    EXPECT_TRUE(std::filesystem::is_empty(locked)) << "nothing made";
    EXPECT_FALSE(std::filesystem::exists(open / "index"));
  }
}

}  // namespace
}  // namespace velk_indexer_server
