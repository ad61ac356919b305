#!/bin/sh
# Times the dense packed kernels for orders 500, 1000 and 2000 (or the orders
# given), or with "hash" prints digests of their outputs for bitwise checks.
# Usage: sh bench/dense.sh [hash | n ...]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(mktemp -d)/dense_bench
trap 'rm -rf "$(dirname "$bin")"' EXIT
g++ -O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I"$root/src" -I"$root/tests/cpp" \
  "$root/bench/dense_bench.cpp" "$root/src/core/linalg/dense_kernels.cpp" "$root/src/core/varstruct/relationship_inverse.cpp" \
  "$root/src/core/base/messages.cpp" "$root/src/core/base/channels.cpp" "$root/src/core/base/interrupt.cpp" "$root/tests/cpp/bridge_stub.cpp" -o "$bin"
"$bin" "$@"
