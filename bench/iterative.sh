#!/bin/sh
# Times the iterative solver beside the absorption on the same equations.
# Usage: sh bench/iterative.sh [equations [animals]]   (default 100000 100000)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(mktemp -d)/iterative_bench
trap 'rm -rf "$(dirname "$bin")"' EXIT
g++ -O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I"$root/src" -I"$root/tests/cpp" \
  "$root/bench/iterative_bench.cpp" "$root"/src/core/*/*.cpp "$root/tests/cpp/bridge_stub.cpp" -o "$bin"
"$bin" "$@"
