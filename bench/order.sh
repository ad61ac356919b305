#!/bin/sh
# Times the equation ordering (variants B, A and C: codes 1 to 3, 4 to 6 and
# 11 to 13; nested dissection: code 7, and 7own with its pieces ordered by
# the project's own minimum degree; a minimum-degree routine alone: amd for
# the project's own, libamd for SuiteSparse's AMD) on a grid, an animal
# model's pedigree pattern and a random sparse pattern, prints the time, the
# fill, the elimination's multiply-adds and a hash of each order, the two
# minimum-degree orderers side by side, and then, on the same patterns in
# the same run, the time of Matrix's sparse Cholesky with its AMD order
# (bench/order_amd.R says what it includes) and the ratios.
# Usage: sh bench/order.sh [equations ...]   (default 100000)
# CODES=7 sh bench/order.sh 400000 runs only the codes listed (comma-separated,
# e.g. CODES=7,7own,amd,libamd); REPS=3 keeps the fastest of three runs;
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
# METIS and AMD as configure finds them (the same variables choose them).
metis_cflags=${METIS_CFLAGS-$(pkg-config --cflags metis 2>/dev/null || true)}
metis_libs=${METIS_LIBS:-$(pkg-config --libs metis 2>/dev/null || echo -lmetis)}
amd_cflags=${AMD_CFLAGS:-$(pkg-config --cflags amd 2>/dev/null || echo -I/usr/include/suitesparse)}
amd_libs=${AMD_LIBS:-$(pkg-config --libs amd 2>/dev/null || echo -lamd)}
flags="-O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I$root/src -I$root/tests/cpp $metis_cflags $amd_cflags"
ls "$root"/src/core/*/*.cpp "$root"/src/glmm/*.cpp "$root/tests/cpp/bridge_stub.cpp" |
  xargs -P "${JOBS:-2}" -I{} sh -c 'g++ '"$flags"' -c "$1" -o "$2/$(echo "$1" | tr / _).o"' sh {} "$work/obj"
ar rcs "$work/core.a" "$work"/obj/*.o
g++ $flags "$root/bench/order_bench.cpp" "$work/core.a" $metis_libs $amd_libs -o "$bin"
[ $# -eq 0 ] && set -- 100000
for n in "$@"; do
  mkdir "$work/$n"
  "$bin" "$n" "$work/$n" ${CODES:+"$CODES"}
  Rscript "$root/bench/order_amd.R" "$work/$n"
  rm -rf "$work/$n"
done
