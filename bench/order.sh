#!/bin/sh
# Times the equation ordering (variant B) on a grid and on a random sparse
# pattern and prints the time and the fill.
# Usage: sh bench/order.sh [equations]   (default 100000)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(mktemp -d)/order_bench
trap 'rm -rf "$(dirname "$bin")"' EXIT
g++ -O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I"$root/src" -I"$root/tests/cpp" \
  "$root/bench/order_bench.cpp" "$root"/src/core/*/*.cpp "$root/tests/cpp/bridge_stub.cpp" -o "$bin"
"$bin" "$@"
