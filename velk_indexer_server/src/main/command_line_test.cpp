/*
 * Checks what the command line parses to, the exact texts of its refusals and the default paths,
 * mostly as tables of cases run against a made-up environment. FakeEnvironment answers from a map
 * and notes each name asked for, so a test can check which variables a result depended on as well
 * as the result. The real environment comes in only where process_environment and parse_cli are
 * tested, and the calls that end the process run in a child.
 */
#include "velk_indexer_server/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kx/testkit/matchers.h"

namespace velk_indexer_server {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;
using Vars = std::map<std::string, std::string, std::less<>>;

// An environment of the given variables that also records every name asked.
struct FakeEnvironment {
  Vars vars;
  // In the order of asking, repeats included.
  std::vector<std::string> asked;

  // The lookup keeps a pointer to this object, which must therefore outlive it and stay in place.
  // A name is noted before the search, so variables that are not set are recorded too.
  Environment lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Written out instead of being built from the program's constants, so that a change to the usage
// text fails here.
constexpr std::string_view HINT =
    "Usage: velk_indexer_server [--dir DIR] [--socket SOCKET]\n"
    "Try 'velk_indexer_server --help' for more information.\n";

// Many cases run with no variables at all: they would be refused if their directory needed HOME.
TEST(CommandLineTest, ParsesOptionsAndExpandsTheBaseDirectory) {
  struct Case {
    std::vector<std::string> args;
    Vars env;
    std::string dir;
    // No value means that --socket was not given, and the parsed line must then leave it unset
    // too.
    std::optional<std::string> socket;
  };
  // The default is joined to HOME as text, so HOME "/home/u/" keeps its slash and gives
  // "/home/u//velk/var/index".
  const Case cases[] = {
      {{}, {{"HOME", "/home/u"}}, "/home/u/velk/var/index", std::nullopt},
      {{}, {{"HOME", "/home/u/"}}, "/home/u//velk/var/index", std::nullopt},
      {{"--dir", "~/data"}, {{"HOME", "/home/u"}}, "/home/u/data", std::nullopt},
      {{"--dir=~/data"}, {{"HOME", "/home/u"}}, "/home/u/data", std::nullopt},
      {{"--dir", "~/"}, {{"HOME", "/h"}}, "/h/", std::nullopt},
      // Only a leading "~/" is expanded, and HOME is needed only then.
      {{"--dir", "~"}, {}, "~", std::nullopt},
      {{"--dir", "~bob/x"}, {}, "~bob/x", std::nullopt},
      {{"--dir", "data/~/x"}, {}, "data/~/x", std::nullopt},
      {{"--dir", "/srv/index"}, {}, "/srv/index", std::nullopt},
      {{"--dir", ""}, {}, "", std::nullopt},
      {{"--dir="}, {}, "", std::nullopt},
      {{"--dir", "-"}, {}, "-", std::nullopt},
      {{"--dir=-x"}, {}, "-x", std::nullopt},
      // The socket is taken as given.
      {{"--socket", "~/s.sock"}, {{"HOME", "/h"}}, "/h/velk/var/index", "~/s.sock"},
      {{"--socket=/run/a=b.sock", "--dir", "/d"}, {}, "/d", "/run/a=b.sock"},
      {{"--dir", "/d", "--socket", "/run/\xff.sock"}, {}, "/d", "/run/\xff.sock"},
      {{"--dir", "/d", "--socket", "-"}, {}, "/d", "-"},
      {{
           "--dir",
           "/d",
           "--",
       },
       {},
       "/d",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeEnvironment env{c.env, {}};
    auto parsed = parse_command_line(c.args, env.lookup());
    // The streamed part is evaluated only when the check fails, and the variant then holds a
    // CliExit to take the message from.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).err;
    const Cli& cli = std::get<Cli>(parsed);
    // Compared as text, because path equality goes by components and would take "/home/u//velk"
    // and "/home/u/velk" for the same.
    EXPECT_EQ(cli.dir.native(), c.dir);
    if (c.socket) {
      ASSERT_TRUE(cli.socket.has_value());
      EXPECT_EQ(cli.socket->native(), *c.socket);
    } else {
      EXPECT_FALSE(cli.socket.has_value());
    }
    // Nothing but HOME is read while parsing.
    for (const std::string& name : env.asked) EXPECT_EQ(name, "HOME");
  }
}

// Begins with an empty command line and no HOME, where the default directory itself is what gets
// refused. The message quotes it before expansion, as if it had been typed.
TEST(CommandLineTest, RefusesBadCommandLinesWithStatusTwo) {
  FakeEnvironment no_home;
  auto parsed = parse_command_line(std::vector<std::string>{}, no_home.lookup());
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
  const CliExit& exit = std::get<CliExit>(parsed);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err,
            "velk_indexer_server: invalid value '~/velk/var/index' for --dir DIR: HOME "
            "environment variable not set\n" +
                std::string(HINT));

  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line, after the program name
  };
  // In "--dir --socket /s" the word after --dir looks like an option, so the value is missing and
  // no directory named "--socket" results. The byte FF in "/d\xff" is quoted as the replacement
  // character, whose UTF-8 form is EF BF BD.
  const Case cases[] = {
      {{"--dir", "~/data"},
       "invalid value '~/data' for --dir DIR: HOME environment variable not set"},
      {{"--socket", "/s", "--dir=~/x"},
       "invalid value '~/x' for --dir DIR: HOME environment variable not set"},
      {{"--dir", "/d", "--socket", ""},
       "invalid value '' for --socket SOCKET: the value must not be empty"},
      {{"--dir", "/d", "--socket="},
       "invalid value '' for --socket SOCKET: the value must not be empty"},
      {{"--dir", "/d\xff"},
       "invalid value '/d\xEF\xBF\xBD' for --dir DIR: the value is not valid UTF-8"},
      {{"--dir"}, "option --dir DIR needs a value"},
      {{"--dir", "--socket", "/s"}, "option --dir DIR needs a value"},
      {{"--dir", "/d", "--socket"}, "option --socket SOCKET needs a value"},
      {{"--dir", "/a", "--dir", "/b"}, "option --dir DIR given more than once (again as '/b')"},
      {{"--socket=/a", "--dir", "/d", "--socket", "/a"},
       "option --socket SOCKET given more than once (again as '/a')"},
      {{"--dirs", "/d"}, "unknown option '--dirs'"},
      {{"-d", "/d"}, "unknown option '-d'"},
      {{"--DIR", "/d"}, "unknown option '--DIR'"},
      {{"--help=yes"}, "unknown option '--help=yes'"},
      {{"-hV"}, "unknown option '-hV'"},
      {{"/d"}, "unexpected argument '/d' (there are no positional arguments)"},
      {{"--dir", "/d", "-"}, "unexpected argument '-' (there are no positional arguments)"},
      {{"--", "--dir", "/d"}, "unexpected argument '--dir' (there are no positional arguments)"},
      // The first problem from the left decides, --help included.
      {{"--bogus", "--help"}, "unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // HOME is missing in every case, yet only the two with "~/" complain about it: the others are
    // refused inside the loop, before the default directory is needed.
    FakeEnvironment env;
    auto result = parse_command_line(c.args, env.lookup());
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const CliExit& e = std::get<CliExit>(result);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    // The whole text is compared, so an extra line or a lost newline fails as well.
    EXPECT_EQ(e.err, "velk_indexer_server: " + c.message + "\n" + std::string(HINT));
  }
}

TEST(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  // The whole help is shown in the README, and a test compares the two.
  const std::string help = help_text();
  // Searched for piece by piece. "At most 107 bytes" also pins the limit that the help takes from
  // its constant, and the first piece pins the default directory.
  for (const std::string_view part :
       {"Velk Indexer server \u2014 JSON-RPC 2.0 over Unix socket\n\n"
        "Usage: velk_indexer_server [--dir DIR] [--socket SOCKET]\n\nOptions:\n"
        "  --dir DIR        Base directory for all indexes (default: ~/velk/var/index)\n",
        "  --socket SOCKET  Unix socket path for JSON-RPC interface (rpc.sock). Defaults to "
        "$VELK_SOCKET_DIR/velk_indexer/rpc.sock\n",
        "~/velk/var/sockets/velk_indexer/rpc.sock", "At most 107 bytes",
        "  -h, --help       Print this help and exit\n",
        "  -V, --version    Print the version and exit\n", "HOME", "VELK_SOCKET_DIR",
        "VELK_INDEXER_ALLOW_UIDS", "VELK_LOG", "VELK_PROC_SOCKET", "\"demo\""}) {
    EXPECT_THAT(help, ::testing::HasSubstr(std::string(part)));
  }
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The first of the two words decides: "-V -h" prints the version, and "--help" ends the parsing
  // before "--bogus" is looked at.
  const Case cases[] = {
      {{"--help"}, help},
      {{"-h"}, help},
      {{"--dir", "/d", "--help", "--bogus"}, help},
      {{"--version"}, "velk_indexer_server 0.1.3\n"},
      {{"-V", "-h"}, "velk_indexer_server 0.1.3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeEnvironment no_home;  // the default directory is not expanded on the way out
    auto result = parse_command_line(c.args, no_home.lookup());
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const CliExit& e = std::get<CliExit>(result);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, "");
  }
}

TEST(CommandLineTest, DefaultSocketPath) {
  struct Case {
    Vars env;
    std::string socket;
  };
  // VELK_SOCKET_DIR "/run/s/" gets no second slash, because the path join adds one only where it
  // is lacking, while HOME "/home/u/" is joined as text and keeps both. An empty VELK_SOCKET_DIR
  // still beats HOME and leaves a relative path.
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/velk/var/sockets/velk_indexer/rpc.sock"},
      {{{"HOME", "/home/u/"}}, "/home/u//velk/var/sockets/velk_indexer/rpc.sock"},
      {{{"VELK_SOCKET_DIR", "/run/s/"}}, "/run/s/velk_indexer/rpc.sock"},
      {{{"VELK_SOCKET_DIR", "/run/s"}, {"HOME", "/home/u"}}, "/run/s/velk_indexer/rpc.sock"},
      {{{"VELK_SOCKET_DIR", "run"}}, "run/velk_indexer/rpc.sock"},
      {{{"VELK_SOCKET_DIR", ""}, {"HOME", "/home/u"}}, "velk_indexer/rpc.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    FakeEnvironment env{c.env, {}};
    auto socket = default_rpc_socket(env.lookup());
    ASSERT_TRUE(socket.is_ok()) << socket.error();
    // Text again, since comparing paths would hide a doubled slash.
    EXPECT_EQ(socket->native(), c.socket);
  }
  // With neither variable there is no folder to fall back on, so the result is an error and not a
  // relative path.
  FakeEnvironment empty;
  EXPECT_THAT(default_rpc_socket(empty.lookup()), IsErrWithText("HOME must be set"));
}

// One environment serves both parsing and resolving, so its list of names covers the two steps
// together.
TEST(CommandLineTest, SocketGivenReadsNoEnvironment) {
  FakeEnvironment env;
  auto parsed =
      parse_command_line(std::vector<std::string>{"--dir", "/d", "--socket", "/s"}, env.lookup());
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  EXPECT_THAT(resolve_socket(std::get<Cli>(parsed), env.lookup()),
              IsOkAndEq(std::filesystem::path("/s")));
  // Has to come before the second half, where resolving without --socket does ask for variables.
  EXPECT_THAT(env.asked, testing::IsEmpty());

  // Without it, an absolute --dir parses but leaves no socket to bind.
  parsed = parse_command_line(std::vector<std::string>{"--dir", "/d"}, env.lookup());
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  // The error comes from resolving, not from parsing: the given directory needed no HOME, but the
  // default socket does.
  EXPECT_THAT(resolve_socket(std::get<Cli>(parsed), env.lookup()),
              IsErrWithText("HOME must be set"));
}

// C3 A9 is a complete two-byte character, while C3 alone is a sequence cut short, which makes the
// whole value invalid.
TEST(CommandLineTest, ProcessEnvironmentTreatsNonUtf8AsUnset) {
  ASSERT_EQ(setenv("VELK_CLI_TEST_VALUE", "/home/\xC3\xA9", 1), 0);
  ASSERT_EQ(setenv("VELK_CLI_TEST_BROKEN", "/home/\xC3", 1), 0);
  const Environment env = process_environment();
  EXPECT_EQ(env("VELK_CLI_TEST_VALUE"), std::optional<std::string>("/home/\xC3\xA9"));
  EXPECT_EQ(env("VELK_CLI_TEST_BROKEN"), std::nullopt);
  // Relies on this name being absent from the environment the tests run in.
  EXPECT_EQ(env("VELK_CLI_TEST_UNSET"), std::nullopt);
  // The variables belong to the whole test process, so they are removed for the tests that run
  // after this one.
  unsetenv("VELK_CLI_TEST_VALUE");
  unsetenv("VELK_CLI_TEST_BROKEN");
}

// parse_cli ends the process itself; these run it in a child process.
TEST(CommandLineDeathTest, ParseCliExitsWithTheParsersStatus) {
  // The count passed to parse_cli includes the program name, so one option makes two. The pattern
  // is matched against standard error alone: "^$" demands that nothing is written there, and the
  // version text on standard output is not looked at.
  const char* version[] = {"velk_indexer_server", "--version"};
  EXPECT_EXIT(parse_cli(2, version), testing::ExitedWithCode(0), "^$");
  const char* unknown[] = {"velk_indexer_server", "--port", "80"};
  EXPECT_EXIT(parse_cli(3, unknown), testing::ExitedWithCode(2),
              "unknown option '--port'\nUsage: .*\nTry 'velk_indexer_server --help' for more "
              "information.\n$");
  // HOME is removed inside the tested statement, which runs in the child, so the parent keeps its
  // own.
  const char* no_dir[] = {"velk_indexer_server"};
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        parse_cli(1, no_dir);
      },
      testing::ExitedWithCode(2),
      "'~/velk/var/index' for --dir DIR: HOME environment variable not set");
  // HOME is set here, but its byte FF is not UTF-8, so the lookup reports it as unset and the
  // refusal is the same as without it.
  const char* bad_home[] = {"velk_indexer_server", "--dir", "~/x"};
  EXPECT_EXIT(
      {
        setenv("HOME", "/home/\xFF", 1);
        parse_cli(3, bad_home);
      },
      testing::ExitedWithCode(2), "HOME environment variable not set");
}

// Can run in the test process itself, as a line that parses returns instead of exiting. Both
// options are given in full, so the result does not depend on the real HOME.
TEST(CommandLineTest, ParseCliReturnsTheParsedLine) {
  const char* argv[] = {"velk_indexer_server", "--dir", "/srv/i", "--socket", "/run/x.sock"};
  const Cli cli = parse_cli(5, argv);
  EXPECT_EQ(cli.dir, "/srv/i");
  EXPECT_EQ(cli.socket, std::filesystem::path("/run/x.sock"));
}

}  // namespace
}  // namespace velk_indexer_server
