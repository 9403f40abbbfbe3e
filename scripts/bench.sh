#!/usr/bin/env bash
# Runs every benchmark program of build-bench/bench/ (built by make bench).
# Extra arguments go to each program, e.g. --benchmark_filter=VInt.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in build-bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
