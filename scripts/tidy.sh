#!/usr/bin/env bash
# Runs clang-tidy 14 with the checks of .clang-tidy over the C++ files that
# changed since a base revision, and fails on any finding. A whole pass over
# the tree takes hours on two cores, so only what a change touches is read:
# each changed .cpp file of the build (tests included, though the build
# compiles them in batches), and each changed header through the .cpp file
# of its name or, failing that, its test; findings in a header count
# only when the header itself changed.
# Usage: scripts/tidy.sh [base]   (default: HEAD~1, the previous commit;
# .ci/run passes the last commit CI passed on). Needs
# build/compile_commands.json (make test writes it). KX_TIDY_JOBS (default 2) files at once; KX_TIDY_MAX_FILES
# (default 40; .ci/run sets no limit) files at the most, the rest named
# and skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
base=${1:-HEAD~1}
jobs=${KX_TIDY_JOBS:-2}
max_files=${KX_TIDY_MAX_FILES:-40}
db=build/compile_commands.json

if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  echo "tidy: no revision $base to compare with; nothing checked"
  exit 0
fi
if [ ! -f "$db" ]; then
  echo "tidy: $db is missing (run make test first)" >&2
  exit 1
fi

mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' |
  grep -v '^build' || true)
[ ${#changed[@]} -eq 0 ] && {
  echo "tidy: no C++ file changed since $base"
  exit 0
}

# The build compiles test sources in batches (CMake's unity files), which
# compile_commands.json names instead of the sources: each source a batch
# includes gets an entry of its own with the batch's command, in a database
# of the check's own.
tidy_db=build/tidy
mkdir -p "$tidy_db"
python3 - "$db" "$tidy_db/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
out = []
for e in entries:
    if "/Unity/unity_" not in e["file"]:
        out.append(e)
        continue
    for source in re.findall(r'^#include "(.+)"$', open(e["file"]).read(), re.M):
        out.append({"directory": e["directory"], "file": source,
                    "command": e["command"].replace(e["file"], source)})
json.dump(out, open(sys.argv[2], "w"), indent=0)
PY
db=$tidy_db/compile_commands.json

# The translation units of the build, as paths relative to the root.
mapfile -t units < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | sed "s|^$root/||" | sort -u)
in_build() { printf '%s\n' "${units[@]}" | grep -qxF "$1"; }

files=()
headers=()
for f in "${changed[@]}"; do
  case "$f" in
    *.cpp) in_build "$f" && files+=("$f") ;;
    *.h)
      headers+=("$f")
      stem=${f##*/}
      stem=${stem%.h}
      stem=${stem%_impl}
      for unit in "${units[@]}"; do
        case "${unit##*/}" in
          "$stem.cpp" | "${stem}_test.cpp") files+=("$unit") && break ;;
        esac
      done
      ;;
  esac
done
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no changed file is part of the build"
  exit 0
fi
if [ ${#files[@]} -gt "$max_files" ]; then
  echo "tidy: ${#files[@]} files; checking the first $max_files, skipping:"
  printf '  %s\n' "${files[@]:$max_files}"
  files=("${files[@]:0:$max_files}")
fi

# Findings in the changed headers only; none matches a path that cannot occur.
header_filter='^$'
if [ ${#headers[@]} -gt 0 ]; then
  header_filter="^$root/($(printf '%s\n' "${headers[@]}" | sed 's/[.+]/\\&/g' | paste -sd '|'))\$"
fi

echo "tidy: ${#files[@]} files changed since $base"
# Tests fill their fixtures' vectors in loops of a few rounds: reserving
# room first would only lengthen them, so that check is off for tests.
tidy() {
  xargs -r -P "$jobs" -n 1 clang-tidy-14 -p "$tidy_db" --quiet --header-filter="$header_filter" \
    --warnings-as-errors='*' --extra-arg=-Wno-unknown-warning-option "$@"
}
status=0
printf '%s\n' "${files[@]}" | { grep -v '_test\.cpp$' || true; } | tidy || status=1
printf '%s\n' "${files[@]}" | { grep '_test\.cpp$' || true; } |
  tidy --checks=-performance-inefficient-vector-operation || status=1
exit $status
