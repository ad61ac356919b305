#!/bin/sh
# Times the formation of a Matern structure on n points (default 2000) and,
# in the same run, R forming the same correlation matrix with besselK and
# inverting it with chol2inv(chol()).
# Usage: sh bench/matern.sh [points]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-2000}
bin=$(mktemp -d)/matern_bench
trap 'rm -rf "$(dirname "$bin")"' EXIT
g++ -O2 -std=c++17 -ffp-contract=off -fno-strict-aliasing -I"$root/src" -I"$root/tests/cpp" \
  "$root/bench/matern_bench.cpp" "$root"/src/core/*/*.cpp "$root/tests/cpp/bridge_stub.cpp" -o "$bin"
"$bin" "$n" 1.5 1.3
Rscript -e '
n <- as.integer(commandArgs(TRUE)[1]); phi <- 1.5; nu <- 1.3
i <- seq_len(n); xy <- cbind(50 * ((i * 0.6180339887498949) %% 1), 50 * ((i * 0.7548776662466927) %% 1))
t0 <- proc.time()[["elapsed"]]
t <- as.matrix(dist(xy)) / phi
C <- t^nu * besselK(t, nu) / (2^(nu - 1) * gamma(nu)); diag(C) <- 1
L <- chol(C); Ci <- chol2inv(L); ld <- 2 * sum(log(diag(L)))
cat(sprintf("Dense peer (R besselK, chol2inv(chol())): points %d, log|C| %.10g, in %.3f s\n", n, ld,
            proc.time()[["elapsed"]] - t0))' "$n"
