#!/usr/bin/env bash
# Query latencies of kestrix beside Lucene's, measured in turns in one
# session (the machines are shared: judge by the ratios, with the load).
#   bench/compare_lucene.sh [TURNS]        # default 2 turns per index
# Needs build-bench/bench/engine_query_bench (cmake --preset bench; cmake
# --build --preset bench --target engine_query_bench). Data in
# $KX_BENCH_DATA (default /tmp/kx-bench-data): the corpus, our 8-thread and
# one-segment indexes, and Lucene's indexes (lucene.idx as its 8 feeding
# threads leave it, lucene1.idx merged into one segment), built when missing.
# Both engines run the same sampled queries (words, AND, OR, phrases, then
# the term-set kinds: prefixes, regular expressions, fuzzy words, ranges of
# ids), each query timed alone with its analysis, after 10 warm-up passes: one
# top-10 pass, then one count pass. Before the turns of an index, ours checks
# every query's count and top 10 against its exhaustive path. Every turn runs
# Lucene, then ours, which prints its medians beside the ones Lucene just
# gave and the ratios ours / Lucene's, and its counts beside Lucene's (the
# ranges' must be equal). With KX_BASELINE_BENCH naming another build's
# engine_query_bench (say main's), each turn runs it too, between Lucene and
# ours, against the same figures. KX_LAYOUTS picks the indexes ("one-segment
# eight-threads" by default); KX_QUERIES the queries file (default
# $KX_BENCH_DATA/queries.jsonl), beside which Lucene's tables are written;
# KX_BENCH_ARGS more arguments of ours, for every run (say
# "--only=prefix,regex,fuzzy,range").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=${KX_BENCH_DATA:-/tmp/kx-bench-data}
peer=${KX_PEER_DIR:-$root/../shared/peers}
[ -x "$peer/run_lucene.sh" ] || peer=/work/shared/peers
bench=$root/build-bench/bench/engine_query_bench
turns=${1:-2}
queries=${KX_QUERIES:-$data/queries.jsonl}
out=$(dirname "$queries")
read -r -a args <<<"${KX_BENCH_ARGS:-}"
export KX_BENCH_DATA=$data

"$bench" "${args[@]}" --write-queries="$queries"
if [ ! -d "$data/lucene.idx" ]; then
  "$peer/run_lucene.sh" index "$data/wiki.jsonl" "$data/lucene.idx" 8
fi
if [ ! -d "$data/lucene1.idx" ]; then
  cp -r "$data/lucene.idx" "$data/lucene1.idx"
  "$peer/run_lucene.sh" merge "$data/lucene1.idx"
fi

for layout in ${KX_LAYOUTS:-one-segment eight-threads}; do
  if [ $layout = one-segment ]; then ours=(--one-segment); theirs=$data/lucene1.idx; else ours=(); theirs=$data/lucene.idx; fi
  echo "== $layout: kestrix against its exhaustive path"
  "$bench" "${ours[@]}" "${args[@]}" --check
  for turn in $(seq 1 "$turns"); do
    tsv=$out/lucene-$layout-$turn.tsv
    echo "== $layout, turn $turn: Lucene (load $(cut -d' ' -f1-3 /proc/loadavg))"
    "$peer/run_lucene.sh" query "$theirs" "$queries" "$tsv" 10
    if [ -n "${KX_BASELINE_BENCH:-}" ]; then
      echo "== $layout, turn $turn: baseline $KX_BASELINE_BENCH (load $(cut -d' ' -f1-3 /proc/loadavg))"
      "$KX_BASELINE_BENCH" "${ours[@]}" "${args[@]}" --warmups=10 --rounds=1 --peer="$tsv"
    fi
    echo "== $layout, turn $turn: kestrix (load $(cut -d' ' -f1-3 /proc/loadavg))"
    "$bench" "${ours[@]}" "${args[@]}" --warmups=10 --rounds=1 --peer="$tsv"
  done
done
