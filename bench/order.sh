#!/bin/sh
# Times the equation ordering (variants B, A and C: codes 1 to 3, 4 to 6 and
# 11 to 13; nested dissection: code 7; the approximate minimum-degree
# routine alone: amd) on a grid, an animal model's pedigree
# pattern and a random sparse pattern, prints the time, the fill and a hash
# of each order, and then, on the same patterns in the same run, the time of
# Matrix's sparse Cholesky with its AMD order (bench/order_amd.R says what it
# includes) and the ratios.
# Usage: sh bench/order.sh [equations ...]   (default 100000)
# CODES=7 sh bench/order.sh 400000 runs only the codes listed (comma-separated,
# amd for the minimum-degree routine alone, e.g. CODES=7,amd);
# PATTERNS=grid,animal runs only the patterns named (grid, animal, random);
# PATFILE=file.pat orders that pattern instead (the format order_amd.R reads);
# LEAF=n makes nested dissection split every piece of more than n equations
# and keep the split without comparing it with minimum degree (with LEAFCMP
# set, the comparison is still made).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/order_bench
# The core goes into an archive, so that only the objects the ordering
# needs are linked (the rest of the core calls into parts of the library
# that the bench does not build). JOBS compilers run at once (default 2).
mkdir "$work/obj"
flags="-O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I$root/src -I$root/tests/cpp"
ls "$root"/src/core/*/*.cpp "$root"/src/glmm/*.cpp "$root/tests/cpp/bridge_stub.cpp" |
  xargs -P "${JOBS:-2}" -I{} sh -c 'g++ '"$flags"' -c "$1" -o "$2/$(echo "$1" | tr / _).o"' sh {} "$work/obj"
ar rcs "$work/core.a" "$work"/obj/*.o
g++ $flags "$root/bench/order_bench.cpp" "$work/core.a" -lmetis -o "$bin"
[ $# -eq 0 ] && set -- 100000
for n in "$@"; do
  mkdir "$work/$n"
  "$bin" "$n" "$work/$n" ${CODES:+"$CODES"}
  Rscript "$root/bench/order_amd.R" "$work/$n"
  rm -rf "$work/$n"
done
