#!/usr/bin/env bash
# Indexing of the Wikipedia passages by kestrix beside Lucene, in turns in
# one session (the machines are shared: judge by the ratios, with the load).
#   bench/compare_lucene_index.sh [THREADS] [TURNS] [OLD_BENCH]
# THREADS 1 or 8 (default 1), TURNS default 2. Every turn runs Lucene, ours
# and, when given, OLD_BENCH (an engine_index_bench of another build), each
# under /usr/bin/time -v, and prints wall and CPU seconds, peak RSS, the
# index's bytes (du -sb; ours also print the bytes their committed segments
# name) and the 1-minute load before the run. Needs
# build-bench/bench/engine_index_bench; the corpus comes from
# $KX_BENCH_DATA (default /tmp/kx-bench-data), which is only read: the
# indexes go into $KX_COMPARE_DIR (default /tmp/kx-index-compare), with a
# link to the corpus. Set CPUS (a taskset list) to pin every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=${KX_BENCH_DATA:-/tmp/kx-bench-data}
work=${KX_COMPARE_DIR:-/tmp/kx-index-compare}
peer=${KX_PEER_DIR:-$root/../shared/peers}
[ -x "$peer/run_lucene.sh" ] || peer=/work/shared/peers
threads=${1:-1}
turns=${2:-2}
old=${3:-}
bench=$root/build-bench/bench/engine_index_bench
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

mkdir -p "$work"
ln -sf "$data/wiki.jsonl" "$work/wiki.jsonl"

# run NAME DIR COMMAND...: one timed run, the index left in DIR until the
# figures are taken.
run() {
  local name=$1 dir=$2
  shift 2
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  rm -rf "$dir"
  "${pin[@]}" /usr/bin/time -v "$@" >"$work/out.txt" 2>"$work/time.txt"
  local wall user sys rss bytes
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
  user=$(sed -n 's/.*User time (seconds): //p' "$work/time.txt")
  sys=$(sed -n 's/.*System time (seconds): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  # An 8-thread index of ours becomes the query benchmark's when none is there.
  [ -d "$dir" ] || dir=$work/wiki-index-8t
  bytes=$(du -sb "$dir" | cut -f1)
  printf '%-8s wall %7.2f s  CPU %7.2f s  peak RSS %5d MB  index %6.1f MB  load %s\n' "$name" \
    "$wall" "$(echo "$user + $sys" | bc)" $((rss / 1024)) "$(echo "$bytes / 1000000" | bc -l)" "$load"
  grep -o 'index [0-9.]* MB (CPU' "$work/out.txt" | sed 's/ (CPU//; s/^/         committed /' || true
  rm -rf "$dir"
}

for ((turn = 0; turn < turns; ++turn)); do
  run lucene "$work/lucene.idx" "$peer/run_lucene.sh" index "$work/wiki.jsonl" "$work/lucene.idx" \
    "$threads"
  KX_BENCH_DATA=$work run ours "$work/engine-index-bench-$threads" "$bench" --runs="$threads" --keep
  if [ -n "$old" ]; then
    KX_BENCH_DATA=$work run old "$work/engine-index-bench-$threads" "$old" --runs="$threads" --keep
  fi
done
