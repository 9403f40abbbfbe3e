# make test   install what is missing, build with the sanitizers and run every test
# make bench  build optimised and run the benchmark programs
# make fuzz   build the libFuzzer targets with clang into build-fuzz/
# make tsan   build the threaded tests with clang and ThreadSanitizer, run them
# make format apply clang-format
# make run    build optimised and run the server in the foreground (Ctrl-C stops
#             it); ARGS="--dir DIR --socket PATH" passes options to it
JOBS ?= $(shell nproc)
ARGS ?=
SERVER := build-bench/velk_indexer_server/velk_indexer_server

.PHONY: deps test bench fuzz tsan format clean run

deps:
	@scripts/install_deps.sh

test: deps
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j $(JOBS)
	@ctest --preset test -j $(JOBS)

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@scripts/bench.sh

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

# The server gets the terminal to itself, so Ctrl-C reaches it alone and
# make ends with the server's own status (0 after a clean stop).
run: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target velk_indexer_server_bin
	@scripts/run_foreground.py $(SERVER) $(ARGS)

format:
	@scripts/format.sh

clean:
	rm -rf build build-bench build-fuzz build-tsan
