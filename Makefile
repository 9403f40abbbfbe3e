# make test   install what is missing, build with the sanitizers and run every test
# make bench  build optimised and run the benchmark programs
# make fuzz   build the libFuzzer targets with clang into build-fuzz/
# make format apply clang-format
JOBS ?= $(shell nproc)

.PHONY: deps test bench fuzz format clean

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

format:
	@scripts/format.sh

clean:
	rm -rf build build-bench build-fuzz
