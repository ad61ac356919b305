# Times the log-determinant of a known inverse relationship matrix that is
# given without "logdet", which the fit forms at its set-up, beside
# Matrix's sparse Cholesky factorization and determinant of the same matrix:
#  - a fit of one iteration given the "logdet" that ainverse returns, and
#    the same fit without it: their difference is the fit's log-determinant
#    (best of five each), and the log-likelihoods must agree (their
#    difference, relative);
#  - Matrix::Cholesky(A, LDL = FALSE) with its own fill-reducing order and
#    determinant() of the factor, log|L| doubled (best of five on fresh
#    copies);
#  - the ratio of the two;
#  - the set-up of the fit without "logdet" (reading the arguments, the
#    design, the equation order and the log-determinant): its fit of one
#    iteration less the difference between its fits of two and of one.
# The pedigree is the deep one of bench/animal_order.R (overlapping
# generations, parents drawn from the last 400 identities), one record per
# animal.
# Usage: Rscript bench/known_logdet.R [animals ...]   (default 2e4 1e5)
# Run from the package source directory.
library(velmor)
suppressMessages(library(Matrix))
source(file.path("tests", "testthat", "helper-args.R"))
source(file.path("tests", "testthat", "helper-pedigree.R"))

sizes <- as.numeric(commandArgs(trailingOnly = TRUE))
if (length(sizes) == 0) sizes <- c(2e4, 1e5)
# Times are the process's processor time (user and system), which a shared
# machine disturbs less than the elapsed time; both sides run on one thread.
best <- function(f, reps = 5L) {
  min(vapply(seq_len(reps), function(i) sum(system.time(f())[c("user.self", "sys.self")]), 0))
}

cat(sprintf("%9s %9s %11s %11s %10s %10s %8s %9s %14s %10s\n", "animals", "entries", "fit logdet", "fit none",
            "logdet", "Cholesky", "ratio", "set-up", "loglik", "relative"))
for (n in sizes) {
  ped <- random_pedigree(n, base = 200, window = 400, seed = 3)
  Ainv <- ainverse_call(ped$s, ped$d)
  d <- pedigree_records(ped, seed = 3)
  tr <- unclass(Ainv)
  attributes(tr) <- list(dim = dim(Ainv))
  args_for <- function(logdet, maxit = 1L) {
    k <- list(matrix = tr, inverse = 1L)
    if (!is.null(logdet)) k$logdet <- logdet
    fit_args(d, "y", random = "a", known = list(a = k),
             options = list(workspace = max(5e7, 600 * n), maxit = maxit, eqorder = 7L))
  }
  with_ld <- args_for(attr(Ainv, "logdet"))
  without <- args_for(NULL)
  r1 <- suppressWarnings(run_fit(with_ld))
  r0 <- suppressWarnings(run_fit(without))
  stopifnot(r1$ifault == 0, r0$ifault == 0)
  t1 <- best(function() suppressWarnings(run_fit(with_ld)))
  t0 <- best(function() suppressWarnings(run_fit(without)))
  two <- args_for(NULL, 2L)
  t2 <- best(function() suppressWarnings(run_fit(two)))

  A <- sparseMatrix(i = tr[, 1], j = tr[, 2], x = tr[, 3], dims = c(n, n), symmetric = TRUE)
  ld_peer <- 0
  tc <- best(function() {
    Ai <- A
    Ai@factors <- list()
    ld_peer <<- 2 * as.numeric(determinant(Cholesky(Ai, LDL = FALSE), sqrt = TRUE)$modulus)
  })
  stopifnot(abs(-ld_peer - attr(Ainv, "logdet")) < 1e-8 * n)
  cat(sprintf("%9d %9d %10.3fs %10.3fs %9.3fs %9.3fs %8.2f %8.3fs %14.6f %10.1e\n", as.integer(n), nrow(tr), t1,
              t0, t0 - t1, tc, (t0 - t1) / tc, 2 * t0 - t2, r1$loglik, (r0$loglik - r1$loglik) / abs(r1$loglik)))
}
