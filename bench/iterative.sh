#!/bin/sh
# Times the iterative solver beside the absorption on the same equations.
# Usage: sh bench/iterative.sh [equations [animals]]   (default 100000 100000)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(mktemp -d)/iterative_bench
trap 'rm -rf "$(dirname "$bin")"' EXIT
# The core's sources as the CMake build takes them: everything under src/
# except the R-facing files.
srcs=$(find "$root/src" -name '*.cpp' ! -path '*/src/front/*' ! -name '*_r.cpp')
g++ -O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I"$root/src" -I"$root/tests/cpp" \
  "$root/bench/iterative_bench.cpp" $srcs "$root/tests/cpp/bridge_stub.cpp" -o "$bin"
"$bin" "$@"
