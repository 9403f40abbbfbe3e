#!/usr/bin/env bash
# Formats our C++ sources with clang-format 14; --check only reports files that
# differ and fails when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.h' '*.cpp' | grep -v '^build' || true)
[ ${#files[@]} -eq 0 ] && exit 0
if [ "$mode" = "--check" ]; then
  clang-format-14 --dry-run --Werror "${files[@]}"
else
  clang-format-14 -i "${files[@]}"
fi
