// The server's command line (--dir, --socket, --help, --version), the "~/"
// expansion of the base directory and the default socket path from HOME and
// VELK_SOCKET_DIR. Parsing is a pure function over the arguments and an
// environment lookup; parse_cli wraps it for main() and ends the process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kx/result.h"

namespace velk_indexer_server {

inline constexpr std::string_view PROGRAM_NAME = "velk_indexer_server";
inline constexpr std::string_view PROGRAM_VERSION = "0.1.3";
inline constexpr std::string_view DEFAULT_DIR = "~/velk/var/index";
inline constexpr std::string_view HOME_NOT_SET = "HOME environment variable not set";
// Start-up's message when no socket path can be made up.
inline constexpr std::string_view HOME_MUST_BE_SET = "HOME must be set";

// The options as messages name them.
inline constexpr std::string_view DIR_OPTION_NAME = "--dir";
inline constexpr std::string_view SOCKET_OPTION_NAME = "--socket";
// The longest socket path the system takes, in bytes.
inline constexpr std::size_t SOCKET_PATH_LIMIT = 107;

// Exit status of a bad command line.
inline constexpr int COMMAND_LINE_ERROR_STATUS = 2;

struct Cli {
  std::filesystem::path dir;                    // "~/" already expanded
  std::optional<std::filesystem::path> socket;  // as given
};

// Looks up one environment variable: nullopt when it is unset or its value is
// not valid UTF-8.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment, read with getenv.
Environment process_environment();

// What the parser does instead of returning a Cli: the texts for standard
// output and standard error, then the exit status (0 after --help or
// --version, 2 for a bad command line).
struct CliExit {
  int status;
  std::string out;
  std::string err;
};

// A value or path as messages show it: in single quotes, bytes that are not
// UTF-8 replaced.
std::string in_quotes(std::string_view value);

// The text of --help.
std::string help_text();

// Parses the arguments after the program name. HOME is read only to expand a
// --dir value (or the default) that begins with "~/".
std::variant<Cli, CliExit> parse_command_line(std::span<const std::string> args,
                                              const Environment& env);

// Parses the process's arguments against its environment. Does not return on
// --help, --version or a bad command line: writes the parser's output and
// calls std::exit, so call it before any thread is started.
Cli parse_cli(int argc, const char* const* argv);

// The --dir value parser: a value longer than one byte that begins with "~/"
// becomes HOME's text followed by the value without its "~"; anything else is
// used unchanged. Fails with the refusal text (not UTF-8, HOME unset).
kx::Result<std::filesystem::path, std::string> expand_dir(std::string_view value,
                                                          const Environment& env);

// The socket path when --socket is absent: $VELK_SOCKET_DIR/velk_indexer/rpc.sock,
// else $HOME/velk/var/sockets/velk_indexer/rpc.sock; fails with HOME_MUST_BE_SET
// when neither variable is set.
kx::Result<std::filesystem::path, std::string> default_rpc_socket(const Environment& env);
kx::Result<std::filesystem::path, std::string> default_rpc_socket();

// The socket to bind: the --socket value, else the default (the environment is
// read only then).
kx::Result<std::filesystem::path, std::string> resolve_socket(const Cli& cli,
                                                              const Environment& env);

}  // namespace velk_indexer_server
