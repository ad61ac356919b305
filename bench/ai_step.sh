#!/bin/sh
# Times the average-information step beside the absorption, and the cost of a
# spill of the cross-product store.
# Usage: sh bench/ai_step.sh [records]   (default 100000)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(mktemp -d)/ai_step_bench
trap 'rm -rf "$(dirname "$bin")"' EXIT
g++ -O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I"$root/src" -I"$root/tests/cpp" \
  "$root/bench/ai_step_bench.cpp" "$root"/src/core/*/*.cpp "$root/tests/cpp/bridge_stub.cpp" -o "$bin"
"$bin" "$@"
