/*
 * Turns the arguments and a few environment variables into either the settings the server starts
 * with or a text and status to leave with. parse_command_line does the work without printing or
 * exiting: it sees the environment only through the lookup it is handed and returns its outcome as
 * a variant. parse_cli wraps it for the real process, writes the texts and ends the process on a
 * refusal, --help or --version. The socket path is settled separately by resolve_socket, which
 * asks the environment only when no --socket was given.
 */
#include "velk_indexer_server/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kx/utf8.h"

namespace velk_indexer_server {

namespace {

// Has no final newline, so each text that includes it adds its own.
constexpr std::string_view USAGE = "Usage: velk_indexer_server [--dir DIR] [--socket SOCKET]";

// Label of each option in messages and help: its name and value name.
constexpr std::string_view DIR_OPTION = "--dir DIR";
constexpr std::string_view SOCKET_OPTION = "--socket SOCKET";

// The message must come without a final newline, as one is added here. The text for standard
// output stays empty, so a caller that reads the output gets nothing from a bad command line.
CliExit usage_error(std::string_view message) {
  std::string err(PROGRAM_NAME);
  err += ": ";
  err += message;
  err += '\n';
  err += USAGE;
  err += "\nTry '";
  err += PROGRAM_NAME;
  err += " --help' for more information.\n";
  return CliExit{COMMAND_LINE_ERROR_STATUS, "", std::move(err)};
}

// The option is the whole label, as in "invalid value '' for --socket SOCKET: the value must not
// be empty".
CliExit invalid_value(std::string_view option, std::string_view value, std::string_view reason) {
  std::string message = "invalid value " + in_quotes(value) + " for ";
  message += option;
  message += ": ";
  message += reason;
  return usage_error(message);
}

}  // namespace

// Bytes that are not UTF-8 are replaced, so a message stays valid text whatever was typed. The
// result is for display only: it may differ from the value, and quotes inside it are not escaped.
std::string in_quotes(std::string_view value) {
  std::string out = "'";
  out += kx::utf8_lossy(value);
  out += '\'';
  return out;
}

// The default directory and the socket path limit come from their constants, so a change to either
// shows up here. The rest is fixed text and has to be kept in step with the parser by hand.
std::string help_text() {
  std::string out;
  out += "Velk Indexer server \u2014 JSON-RPC 2.0 over Unix socket\n\n";
  out += USAGE;
  out += "\n\nOptions:\n";
  out += "  --dir DIR        Base directory for all indexes (default: ";
  out += DEFAULT_DIR;
  out += ")\n";
  out +=
      "                   One folder per database; made with its parents when missing.\n"
      "  --socket SOCKET  Unix socket path for JSON-RPC interface (rpc.sock). Defaults to "
      "$VELK_SOCKET_DIR/velk_indexer/rpc.sock\n"
      "                   (without VELK_SOCKET_DIR: ~/velk/var/sockets/velk_indexer/rpc.sock).\n"
      "                   At most ";
  out += std::to_string(SOCKET_PATH_LIMIT);
  out +=
      " bytes; missing folders are made (mode 0700). A socket nobody\n"
      "                   answers on is replaced; any other file there, or a live server,\n"
      "                   stops start-up.\n"
      "  -h, --help       Print this help and exit\n"
      "  -V, --version    Print the version and exit\n"
      "\n"
      "Environment:\n"
      "  HOME                     Expands a leading \"~/\" in --dir; the default socket folder\n"
      "  VELK_SOCKET_DIR          Folder of the default socket (without --socket)\n"
      "  VELK_INDEXER_ALLOW_UIDS  Users besides the server's own that may connect: numeric\n"
      "                           uids separated by commas, e.g. 1001,1002\n"
      "  VELK_LOG                 Engine log filter on standard output, e.g. info or\n"
      "                           kestrix::indexer=debug (default: warnings and errors)\n"
      "  VELK_PROC_SOCKET         Process manager's socket for the service's own messages\n"
      "                           (default: $VELK_SOCKET_DIR/velk_proc/rpc.sock, else\n"
      "                           ~/velk/var/sockets/velk_proc/rpc.sock); dropped when none\n"
      "                           listens\n"
      "\n"
      "The first start over an empty DIR makes the demonstration database \"demo\" with\n"
      "five documents; every start selects \"demo\". SIGTERM or Ctrl-C stops the server,\n"
      "which removes its socket; nothing is committed at stop.\n"
      "Exit status: 0 after a signal, 1 when start-up fails, 2 for a bad command line.\n";
  return out;
}

// The lookup reads the environment at each call, not when it is made. A value that is not UTF-8
// counts as unset, while a variable set to nothing yields an empty string, which callers treat as
// given.
Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !kx::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

// HOME is asked for only when the value starts with "~/", so any other directory works without it.
// With HOME "/home/u", "~/data" loses its "~" and becomes "/home/u" + "/data".
kx::Result<std::filesystem::path, std::string> expand_dir(std::string_view value,
                                                          const Environment& env) {
  if (!kx::is_valid_utf8(value)) return kx::Err(std::string("the value is not valid UTF-8"));
  if (value.size() > 1 && value.starts_with("~/")) {
    const std::optional<std::string> home = env("HOME");
    if (!home) return kx::Err(std::string(HOME_NOT_SET));
    // Joined as text: a HOME ending in "/" gives "//", which names the same folder.
    return std::filesystem::path(*home + std::string(value.substr(1)));
  }
  // "~", "~bob/x" and an empty value end up here and are kept unchanged.
  return std::filesystem::path(value);
}

// Goes once from left to right, and the first argument that settles or breaks the line returns at
// once: "--dir /d --help --bogus" prints the help, "--bogus --help" is refused.
std::variant<Cli, CliExit> parse_command_line(std::span<const std::string> args,
                                              const Environment& env) {
  std::optional<std::string> dir;
  std::optional<std::string> socket;
  // The expanded form of --dir. The raw text goes to `dir`, which serves to notice a second --dir.
  std::optional<std::filesystem::path> dir_path;
  bool options_ended = false;  // after "--" every argument is a positional one
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      return usage_error("unexpected argument " + in_quotes(arg) +
                         " (there are no positional arguments)");
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Only the exact words match, so "--help=yes" and "-hV" fall through to the unknown option
    // below.
    if (arg == "-h" || arg == "--help") return CliExit{0, help_text(), ""};
    if (arg == "-V" || arg == "--version") {
      return CliExit{0, std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION) + "\n", ""};
    }

    // --name VALUE or --name=VALUE; a following argument that looks like an
    // option is not taken as the value.
    const size_t equals = arg.find('=');
    // Without "=" the position is npos and the name is the whole argument. Otherwise the first "="
    // cuts: "--socket=/run/a=b.sock" leaves "/run/a=b.sock" as the value.
    const std::string_view name = std::string_view(arg).substr(0, equals);
    std::optional<std::string>* slot = nullptr;
    std::string_view label;
    if (name == "--dir") {
      slot = &dir;
      label = DIR_OPTION;
    } else if (name == "--socket") {
      slot = &socket;
      label = SOCKET_OPTION;
    } else {
      return usage_error("unknown option " + in_quotes(arg));
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size() && (args[i + 1] == "-" || !args[i + 1].starts_with("-"))) {
      // Steps over the value, so that the loop does not take it for a positional argument.
      value = args[++i];
    } else {
      return usage_error("option " + std::string(label) + " needs a value");
    }
    // Looked at once the value is known, so that the message can quote it, and before the value is
    // judged, so a repeated option is reported as such even when its second value is bad. An
    // earlier empty "--dir=" counts as given.
    if (slot->has_value()) {
      return usage_error("option " + std::string(label) + " given more than once (again as " +
                         in_quotes(value) + ")");
    }
    if (slot == &dir) {
      auto expanded = expand_dir(value, env);
      if (expanded.is_err()) return invalid_value(label, value, expanded.error());
      dir_path = std::move(expanded).value();
    } else if (value.empty()) {
      return invalid_value(label, value, "the value must not be empty");
    }
    *slot = std::move(value);
  }

  // Left until the loop is over, so that --help, --version and other refusals need no HOME.
  if (!dir_path) {
    // The default goes through the same expansion as a given value.
    auto expanded = expand_dir(DEFAULT_DIR, env);
    if (expanded.is_err()) return invalid_value(DIR_OPTION, DEFAULT_DIR, expanded.error());
    dir_path = std::move(expanded).value();
  }
  Cli cli{std::move(*dir_path), std::nullopt};
  if (socket) cli.socket = std::filesystem::path(*socket);
  return cli;
}

// Returns only for a line that parsed; otherwise std::exit ends the process here.
Cli parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_command_line(args, process_environment());
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const CliExit& exit = std::get<CliExit>(parsed);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

// VELK_SOCKET_DIR wins over HOME even when set to an empty value, and HOME is asked for only when
// it is unset.
kx::Result<std::filesystem::path, std::string> default_rpc_socket(const Environment& env) {
  std::string base;
  if (std::optional<std::string> socket_dir = env("VELK_SOCKET_DIR")) {
    base = std::move(*socket_dir);
  } else if (std::optional<std::string> home = env("HOME")) {
    base = *home + "/velk/var/sockets";
  } else {
    return kx::Err(std::string(HOME_MUST_BE_SET));
  }
  // A separator only where the base lacks one; an empty base gives a relative path.
  return std::filesystem::path(base) / "velk_indexer" / "rpc.sock";
}

kx::Result<std::filesystem::path, std::string> default_rpc_socket() {
  return default_rpc_socket(process_environment());
}

// A given path is used as typed, without expanding "~/".
kx::Result<std::filesystem::path, std::string> resolve_socket(const Cli& cli,
                                                              const Environment& env) {
  if (cli.socket) return *cli.socket;
  return default_rpc_socket(env);
}

}  // namespace velk_indexer_server
