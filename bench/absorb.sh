#!/bin/sh
# Times the absorption of a nested random model and prints its size.
# Usage: sh bench/absorb.sh [animals]   (default 100000)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(mktemp -d)/absorb_bench
trap 'rm -rf "$(dirname "$bin")"' EXIT
# The core sources: every file outside src/front but those that include R's
# headers (named *_r.cpp).
srcs=$(ls "$root"/src/core/*/*.cpp "$root"/src/predict/*.cpp "$root"/src/glmm/*.cpp "$root"/src/tools/*.cpp | grep -v '_r\.cpp$')
# shellcheck disable=SC2086
g++ -O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I"$root/src" -I"$root/tests/cpp" \
  "$root/bench/absorb_bench.cpp" $srcs "$root/tests/cpp/bridge_stub.cpp" -o "$bin"
"$bin" "$@"
