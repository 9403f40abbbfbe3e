// The velk_indexer_server program: the command line, then the server until
// a termination signal stops it. Exit status 0 after a signal, 1 for a
// start-up, bind or accept failure, 2 for a bad command line, 101 when the
// runtime cannot be built.
#include "velk_indexer_server/command_line.h"
#include "velk_indexer_server/server.h"

int main(int argc, char** argv) {
  // Parsed before any thread starts: the parser ends the process itself on
  // --help, --version and a bad command line.
  const velk_indexer_server::Cli cli = velk_indexer_server::parse_cli(argc, argv);
  return velk_indexer_server::run_process(cli);
}
