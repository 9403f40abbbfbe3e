#!/usr/bin/env bash
# The one list of Debian packages that building, testing, fuzzing and
# benchmarking need. Installs only what is missing (apt-get update first, only
# then); quiet when everything is there. Safe to run any number of times.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ make ccache pkg-config
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14 xz-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  zlib1g-dev libfmt-dev libhowardhinnant-date-dev
  libzstd-dev liblz4-dev nlohmann-json3-dev libicu-dev libstemmer-dev uuid-dev
  libboost1.74-dev
  # benchmarks only: the converter of the Wikipedia passage corpus
  python3
  # profiling only: the service benchmark's --perf recordings
  linux-perf
  # tests only: the reference matcher of the regular-expression tests
  libpcre2-dev
  # make run, the README's example clients and the tests that run them
  python3 curl
  # tests only: the validator of the discovery document against the OpenRPC meta-schema
  python3-jsonschema
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
