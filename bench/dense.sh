#!/bin/sh
# Times the dense packed kernels for orders 500, 1000 and 2000 (or the orders
# given), or with "hash" prints digests of their outputs for bitwise checks.
#
# With "blocks" (orders 500, 2000 and 4000 unless given): the dense blocks of
# the mixed-model equations, n fully coupled equations, with the built-in
# kernels and through the BLAS that R links: the factorization (the
# absorption's dense tail) and the supernodal inverse of the block from its
# factor, beside R's chol() and chol2inv() on the same matrix in the same
# run, as ratios (each the least of a few runs); and the whole inverse step on the absorbed equations (the
# block's inverse, then its rows rebuilt by equation) for information. When OPENBLAS names a directory holding an optimized
# libblas.so.3 and liblapack.so.3 (for instance Debian's libopenblas0-pthread
# unpacked with dpkg-deb -x, its usr/lib/x86_64-linux-gnu/openblas-pthread),
# both the library and R run again with it loaded in place of R's BLAS. One
# thread throughout.
# Usage: sh bench/dense.sh [hash | blocks [n ...] | n ...]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
bin=$tmp/dense_bench
trap 'rm -rf "$tmp"' EXIT
# The core as the package builds it (-O2, no sanitizers), in a build
# directory of its own that later runs reuse.
build=$root/build/bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DVELMOR_SANITIZE=OFF >/dev/null
cmake --build "$build" --target velmor_core -j3 >/dev/null
g++ -O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I"$root/src" -I"$root/tests/cpp" \
  "$root/bench/dense_bench.cpp" "$build/libvelmor_core.a" \
  $(pkg-config --libs metis 2>/dev/null || echo -lmetis) -lamd -llapack -lblas -lgfortran -o "$bin"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
if [ "${1:-}" != "blocks" ]; then
  "$bin" "$@"
  exit 0
fi
shift
orders=${*:-500 2000 4000}

# R's chol() and chol2inv() on the matrices the bench wrote: seconds of each.
cat >"$tmp/chol.R" <<'EOF'
args <- commandArgs(TRUE)
for (n in as.integer(args[-1])) {
  m <- matrix(readBin(file.path(args[1], sprintf("block_%d.bin", n)), "double", n * n), n, n)
  # The least of a few runs, as for the library.
  reps <- if (n <= 2000) 3 else 2
  u <- chol(m)
  v <- chol2inv(u)
  tc <- min(replicate(reps, system.time(chol(m))[["elapsed"]]))
  ti <- min(replicate(reps, system.time(chol2inv(u))[["elapsed"]]))
  cat(sprintf("order %d R chol %.3f s chol2inv %.3f s logdet %.10g trace %.10g\n", n, tc, ti,
              2 * sum(log(diag(u))), sum(diag(v))))
}
EOF

# One run of the library and of R, with the BLAS loaded by LD_PRELOAD when
# given: the times and their ratios to R's.
run() {
  label=$1
  pre=$2
  LD_PRELOAD=$pre "$bin" blocks -w "$tmp" $orders >"$tmp/lib.txt"
  LD_PRELOAD=$pre Rscript --vanilla "$tmp/chol.R" "$tmp" $orders >"$tmp/r.txt"
  echo "== $label: $(head -1 "$tmp/lib.txt")"
  cat "$tmp/lib.txt" | tail -n +2
  cat "$tmp/r.txt"
  awk -v label="$label" '
    FNR == NR { if ($1 == "order") { f[$2 "," $3] = $5; i[$2 "," $3] = $8 } ; next }
    $1 == "order" { n = $2; c = $5; v = $8
      printf "order %s (%s): factor  built-in %.3f s  blas %.3f s  R chol %.3f s  ratios chol/built-in %.2f  chol/blas %.2f  built-in/blas %.2f\n",
        n, label, f[n ",built-in"], f[n ",blas"], c, c / f[n ",built-in"], c / f[n ",blas"], f[n ",built-in"] / f[n ",blas"]
      printf "order %s (%s): inverse built-in %.3f s  blas %.3f s  R chol2inv %.3f s  ratios chol2inv/built-in %.2f  chol2inv/blas %.2f  built-in/blas %.2f\n",
        n, label, i[n ",built-in"], i[n ",blas"], v, v / i[n ",built-in"], v / i[n ",blas"], i[n ",built-in"] / i[n ",blas"] }
  ' "$tmp/lib.txt" "$tmp/r.txt"
}

run "R's BLAS" ""
if [ -n "${OPENBLAS:-}" ] && [ -f "$OPENBLAS/libblas.so.3" ] && [ -f "$OPENBLAS/liblapack.so.3" ]; then
  run "optimized BLAS" "$OPENBLAS/libblas.so.3:$OPENBLAS/liblapack.so.3"
fi
