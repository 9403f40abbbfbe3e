// The velk_indexer_server program: the command line, then the server until
// a termination signal stops it. Exit status 0 after a signal, 1 for a
// start-up, bind or accept failure, 2 for a bad command line, 101 when the
// runtime cannot be built.
#include <malloc.h>

#include "velk_indexer_server/command_line.h"
#include "velk_indexer_server/server.h"

namespace {

// Answers and request bodies of a few hundred KiB up to some MiB are built
// and freed on every request: the allocator keeps them on its heaps rather
// than mapping and unmapping them each time (page faults on every touch of
// the fresh pages), and gives memory back only past the trim threshold.
constexpr int MMAP_THRESHOLD = 32 * 1024 * 1024;
constexpr int TRIM_THRESHOLD = 128 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  // Parsed before any thread starts: the parser ends the process itself on
  // --help, --version and a bad command line.
  const velk_indexer_server::Cli cli = velk_indexer_server::parse_cli(argc, argv);
  return velk_indexer_server::run_process(cli);
}
