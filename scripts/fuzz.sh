#!/usr/bin/env bash
# Runs each libFuzzer target of build-fuzz/fuzz/ (built by make fuzz) for the
# given number of seconds (default 60) on a scratch copy of its corpus.
# Usage: scripts/fuzz.sh [seconds] [subject ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
subjects=("$@")
if [ ${#subjects[@]} -eq 0 ]; then
  for f in build-fuzz/fuzz/*_fuzzer; do subjects+=("$(basename "$f" _fuzzer)"); done
fi
for s in "${subjects[@]}"; do
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$s/." "$work/" 2>/dev/null || true
  echo "== $s (${seconds}s)"
  "build-fuzz/fuzz/${s}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$work" 2>&1 |
    grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|Done' || true
  rm -rf "$work"
done
