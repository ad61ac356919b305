# Times a REML fit of an animal model ordered by nested dissection (ordering
# code 7) against one supernodal Matrix::Cholesky factorization of the same
# coefficient matrix, in the same run:
#  - the fit to convergence: iterations, time, REML log-likelihood and the
#    peak memory of the process (VmHWM) right after it;
#  - one iteration: the difference between fits of two iterations and of one
#    (set-up and ordering are in both; best of three up to 2e5 animals, one
#    run beyond), as in bench/iteration.R;
#  - the Cholesky of [X Z]'[X Z] + Ainv / gamma at the converged ratio, with
#    its own fill-reducing order (best of three on fresh copies, one run
#    beyond 2e5 animals), and the ratio of the iteration to it;
#  - unless --no-b is given, the same fit ordered by variant B (code 3) and
#    the difference of the two log-likelihoods.
# The model and data are those of bench/reml.R: a simulated pedigree of
# overlapping generations, one record per animal, an intercept.
# Usage: Rscript bench/animal_order.R [animals [--no-b]]   (default 1e5)
# Run from the package source directory.
library(velmor)
suppressMessages(library(Matrix))
source(file.path("tests", "testthat", "helper-args.R"))
source(file.path("tests", "testthat", "helper-pedigree.R"))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
with_b <- !("--no-b" %in% args)

source(file.path("bench", "peak_memory.R"))

ped <- random_pedigree(n, base = 200, window = 400, seed = 3)
Ainv <- ainverse_call(ped$s, ped$d)
d <- pedigree_records(ped, seed = 3)
args_for <- function(code, maxit) {
  fit_args(d, "y", random = "a",
           known = list(a = list(matrix = unclass(Ainv), inverse = 1L, logdet = attr(Ainv, "logdet"))),
           options = list(workspace = max(5e7, 600 * n), maxit = maxit, eqorder = code))
}

t0 <- proc.time()[["elapsed"]]
res <- suppressWarnings(run_fit(args_for(7L, 30L)))
stopifnot(res$ifault == 0, res$gammas[["a!a.var"]] > 0)
tfit <- proc.time()[["elapsed"]] - t0
peak <- peak_mb()
cat(sprintf("animal model: %d animals, code 7: fit %.2f s  converged %d  ifault %d  loglik %.6f  peak memory %.0f MB\n",
            as.integer(n), tfit, res$converge, res$ifault, res$loglik, peak))

reps <- if (n <= 2e5) 3L else 1L
fit_time <- function(maxit) {
  a <- args_for(7L, maxit)
  min(vapply(seq_len(reps), function(i) system.time(suppressWarnings(run_fit(a)))[["elapsed"]], 0))
}
t1 <- fit_time(1L)
t2 <- fit_time(2L)

# The coefficient matrix at the converged variance ratio: intercept and
# animals, one record each.
gamma <- res$gammas[["a!a.var"]]
tr <- unclass(Ainv)
A <- sparseMatrix(i = tr[, 1], j = tr[, 2], x = tr[, 3], dims = c(n, n), symmetric = TRUE)
W <- cbind(1, Diagonal(n))
C <- forceSymmetric(crossprod(W) + bdiag(Matrix(0, 1, 1, sparse = TRUE), A / gamma), "L")
C <- as(C, "CsparseMatrix")
rm(A, W)
tc <- min(vapply(seq_len(reps), function(i) {
  Ci <- C
  Ci@factors <- list()
  gc()
  system.time(Cholesky(Ci, perm = TRUE, super = TRUE))[["elapsed"]]
}, 0))
cat(sprintf("  fit of 1 iteration %.3f s, of 2 %.3f s: one iteration %.3f s  Cholesky super %.3f s  ratio %.2f (goal <= 3)\n",
            t1, t2, t2 - t1, tc, (t2 - t1) / tc))
iters <- ncol(res$trace)
cat(sprintf("  fit to convergence: %d iterations, %.3f s per iteration (set-up and ordering included)  ratio to the Cholesky %.2f\n",
            iters, tfit / iters, tfit / iters / tc))

if (with_b) {
  t0 <- proc.time()[["elapsed"]]
  rb <- suppressWarnings(run_fit(args_for(3L, 30L)))
  tb <- proc.time()[["elapsed"]] - t0
  cat(sprintf("  code 3 (variant B): fit %.2f s  converged %d  loglik %.6f  difference to code 7 %.2e\n",
              tb, rb$converge, rb$loglik, res$loglik - rb$loglik))
}
