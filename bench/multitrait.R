# Times REML fits of two traits against one supernodal Matrix::Cholesky
# factorization of the same coefficient matrix, in the same run:
#  - an animal model: a simulated pedigree of n animals (overlapping
#    generations, as in bench/reml.R), two traits per animal, a tenth of
#    the second trait missing; fixed Trait, random Trait:a with G = US over
#    the traits (x) the inverse relationship matrix, an unstructured
#    residual within animals; ordered by nested dissection (code 7). The fit
#    to convergence (iterations, time, REML log-likelihood and the peak
#    memory of the process, VmHWM, right after it), then iterations 2 and 3
#    alone (the differences between fits of 1, 2 and 3 iterations: set-up
#    and ordering are in all of them), and the Cholesky of
#    [X Z]' R^-1 [X Z] + G^-1 at the converged parameters with its own
#    fill-reducing order;
#  - a large data set: m records of two traits (default 1e6), fixed Trait
#    and Trait:x, random Trait:g of 1e4 levels of g with G = US (x) I, an
#    unstructured residual; code 3. Iterations 2 and 3 as above against the
#    Cholesky of its coefficient matrix, and against Matrix's forming of
#    that matrix from the design and factoring it; the peak memory; the
#    same iterations with the records walked in every one
#    (VELMOR_RECORD_PATH=1) beside them; and the mean of iterations 4 to 8,
#    the steadier figure where an iteration is a small part of the fit.
# Both start from diagonal matrices, as a user would: the covariances enter
# the equations at the second pass, which orders them again. Times are
# elapsed and CPU (user + system) seconds: on a loaded machine the CPU
# times are the steadier. Each model runs in a process of its own, so that
# its peak memory is its own. Best of three, except for the animal model
# beyond 2e4 animals and Matrix's forming beyond 1e5 records: one run.
# Usage: Rscript bench/multitrait.R [animals [records]]   (default 1e5, 1e6)
# Run from the package source directory.
library(velmor)
suppressMessages(library(Matrix))
source(file.path("tests", "testthat", "helper-args.R"))
source(file.path("tests", "testthat", "helper-pedigree.R"))

args <- commandArgs(trailingOnly = TRUE)

source(file.path("bench", "peak_memory.R"))

# A fitted 2 x 2 unstructured matrix from its three parameters.
us2 <- function(res, prefix) {
  v <- unname(res$gammas[paste0(prefix, "!us(", c("1,1", "2,1", "2,2"), ")")])
  matrix(c(v[1], v[2], v[2], v[3]), 2)
}

# Two traits y1, y2 of n units: trait means 10 and 5, random values u (n x 2)
# added, residual covariance Rm, a tenth of y2 missing.
two_traits <- function(u, Rm, seed) {
  n <- nrow(u)
  set.seed(seed)
  e <- matrix(rnorm(2 * n), n) %*% chol(Rm)
  y1 <- 10 + u[, 1] + e[, 1]
  y2 <- 5 + u[, 2] + e[, 2]
  y2[sample(n, n %/% 10)] <- NA
  list(y1 = y1, y2 = y2)
}

# The coefficient matrix of two traits per record (trait fastest): X the
# fixed design of the records' rows, Z the random one, Rinv the residual
# precision of a record with both traits, Gi the random part's G^-1; the
# rows of missing y2 left out.
coefficients <- function(X, Z, y2, Rinv, Gi) {
  n <- length(y2)
  keep <- rep(TRUE, 2 * n)
  keep[2 * which(is.na(y2))] <- FALSE
  # R^-1 by record: the 2 x 2 precision, or 1 / R11 for y1 alone.
  Rm <- solve(Rinv)
  one <- is.na(y2)
  i <- c(rbind(2 * seq_len(n) - 1, 2 * seq_len(n) - 1, 2 * seq_len(n)))
  j <- c(rbind(2 * seq_len(n) - 1, 2 * seq_len(n), 2 * seq_len(n)))
  x <- c(rbind(ifelse(one, 1 / Rm[1, 1], Rinv[1, 1]), ifelse(one, 0, Rinv[2, 1]), ifelse(one, 0, Rinv[2, 2])))
  Ri <- sparseMatrix(i = i, j = j, x = x, dims = c(2 * n, 2 * n), symmetric = TRUE)[keep, keep]
  W <- cbind(X, Z)[keep, ]
  C <- crossprod(W, Ri %*% W)
  C <- C + bdiag(Matrix(0, ncol(X), ncol(X), sparse = TRUE), Gi)
  as(forceSymmetric(C, "L"), "CsparseMatrix")
}

# Elapsed and CPU seconds of f(), best of reps.
best_of <- function(f, reps) {
  t <- vapply(seq_len(reps), function(i) {
    x <- system.time(f())
    c(x[["elapsed"]], x[["user.self"]] + x[["sys.self"]])
  }, numeric(2))
  apply(t, 1, min)
}

# The Cholesky's times, and the size of its factor in MB in attribute "MB".
chol_time <- function(C, reps) {
  L <- NULL
  t <- best_of(function() {
    Ci <- C
    Ci@factors <- list()
    L <<- Cholesky(Ci, perm = TRUE, super = TRUE)
  }, reps)
  structure(t, MB = as.numeric(object.size(L)) / 2^20)
}

# Fits of 1, 2 and 3 iterations: the times of iterations 2 and 3 alone.
iteration_times <- function(make, reps) {
  t <- lapply(1:3, function(maxit) {
    a <- make(maxit)
    gc()
    best_of(function() suppressWarnings(run_fit(a)), reps)
  })
  list(second = t[[2]] - t[[1]], third = t[[3]] - t[[2]], one = t[[1]])
}

# The mean time of an iteration after the third, from fits of 3 and of 8
# iterations (best of reps each), over the iterations the longer fit ran:
# steadier than the difference of single iterations where an iteration is
# a small part of the fit.
later_iterations <- function(make, reps) {
  n <- integer(2)
  t <- lapply(1:2, function(k) {
    a <- make(c(3L, 8L)[k])
    gc()
    best_of(function() n[k] <<- ncol(suppressWarnings(run_fit(a))$trace), reps)
  })
  structure((t[[2]] - t[[1]]) / max(1, n[2] - n[1]), iterations = n[2] - n[1])
}

report <- function(label, it, tc) {
  cat(sprintf("%s: iteration 2 (orders again) %.3f s (CPU %.3f s), iteration 3 %.3f s (CPU %.3f s)  Cholesky super %.3f s (CPU %.3f s), its factor %.0f MB\n",
              label, it$second[1], it$second[2], it$third[1], it$third[2], tc[1], tc[2], attr(tc, "MB")))
  cat(sprintf("%s: ratio of iteration 3 to the Cholesky %.2f, CPU %.2f; of iteration 2 %.2f, CPU %.2f (goal <= 3)\n",
              label, it$third[1] / tc[1], it$third[2] / tc[2], it$second[1] / tc[1], it$second[2] / tc[2]))
}

# The random term's G element: US over the two traits, diagonal at the
# start, times the structure over the levels of the factor of that name.
us_g <- function(term, factor, levels) {
  setNames(list(fit_entry("str", numeric(0)), fit_us(term, c(0.8, 0, 1.5), 2), levels), c("variance", "us", factor))
}
start_r <- c(1.2, 0, 1.2)  # the residual trait matrix at the start

# Two-trait animal model of n animals.
animal_model <- function(n) {
  ped <- random_pedigree(n, base = 200, window = 400, seed = 3)
  Ainv <- ainverse_call(ped$s, ped$d)
  # Breeding values down the pedigree: G = [1, 0.5; 0.5, 2].
  set.seed(4)
  u <- breeding_values(ped, matrix(c(1, 0.5, 0.5, 2), 2))
  y <- two_traits(u, matrix(c(1.5, 0.3, 0.3, 1), 2), seed = 5)
  d <- data.frame(a = factor(seq_len(n), levels = seq_len(n)), y1 = y$y1, y2 = y$y2)
  gs <- list("Trait:a" = us_g("Trait:a", "a", fit_entry("vm", NA_real_, struc = fit_rec(n, -7L, "ped"))))
  known <- list(a = list(matrix = unclass(Ainv), inverse = 1L, source = "ped", logdet = attr(Ainv, "logdet")))
  make <- function(maxit) {
    fit_args(d, c("y1", "y2"), random = "Trait:a", gstruc = gs, known = known, rtrait = start_r,
             options = list(workspace = max(5e7, 1200 * n), maxit = maxit, eqorder = 7L))
  }
  before <- peak_mb()
  res <- NULL
  fit <- best_of(function() res <<- suppressWarnings(run_fit(make(30L))), 1L)
  peak <- peak_mb()
  iters <- ncol(res$trace)
  cat(sprintf("two-trait animal model: %d animals, code 7: fit %.2f s (CPU %.2f s), %d iterations  converged %d  ifault %d  loglik %.6f  peak memory %.0f MB (%.0f MB before the fit)\n",
              as.integer(n), fit[1], fit[2], iters, res$converge, res$ifault, res$loglik, peak, before))
  reps <- if (n <= 2e4) 3L else 1L
  it <- iteration_times(make, reps)
  tr <- unclass(Ainv)
  A <- sparseMatrix(i = tr[, 1], j = tr[, 2], x = tr[, 3], dims = c(n, n), symmetric = TRUE)
  X <- sparseMatrix(i = seq_len(2 * n), j = rep(1:2, n), x = 1, dims = c(2 * n, 2))
  C <- coefficients(X, Diagonal(2 * n), y$y2, solve(us2(res, "R!trait")), kronecker(A, solve(us2(res, "Trait:a"))))
  rm(A, X)
  tc <- chol_time(C, reps)
  report("  animal model", it, tc)
  cat(sprintf("  fit to convergence: %.3f s per iteration (set-up and ordering included)  ratio to the Cholesky %.2f\n",
              fit[1] / iters, fit[1] / iters / tc[1]))
}

# m records of two traits, random Trait:g of q levels.
large_data <- function(m, q = 1e4) {
  set.seed(6)
  g <- sample(q, m, replace = TRUE)
  u <- matrix(rnorm(2 * q), q) %*% chol(matrix(c(1, 0.5, 0.5, 2), 2))
  x <- round(runif(m, 0, 2), 2)
  y <- two_traits(u[g, ] + cbind(0.5 * x, -0.3 * x), matrix(c(1.5, 0.3, 0.3, 1), 2), seed = 7)
  d <- data.frame(g = factor(g, levels = seq_len(q)), x = x, y1 = y$y1, y2 = y$y2)
  gs <- list("Trait:g" = us_g("Trait:g", "id", fit_entry("id", NA_real_, struc = fit_rec(q))))
  make <- function(maxit) {
    fit_args(d, c("y1", "y2"), fixed = "Trait:x", random = "Trait:g", gstruc = gs, rtrait = start_r,
             options = list(workspace = max(5e7, 100 * m), maxit = maxit))
  }
  before <- peak_mb()
  it <- iteration_times(make, if (m <= 1e6) 3L else 1L)
  later <- later_iterations(make, if (m <= 1e6) 5L else 1L)
  peak <- peak_mb()
  # The same fits walking the records in every iteration: the data part
  # (and what else has sums) from the records.
  Sys.setenv(VELMOR_RECORD_PATH = "1")
  walked <- iteration_times(make, 1L)
  Sys.unsetenv("VELMOR_RECORD_PATH")
  res <- suppressWarnings(run_fit(make(3L)))
  # The coefficient matrix from the design, by Matrix, and its Cholesky.
  Rinv <- solve(us2(res, "R!trait"))
  Gi <- kronecker(Diagonal(q), solve(us2(res, "Trait:g")))
  C <- NULL
  form <- best_of(function() {
    X <- kronecker(cbind(1, x), Diagonal(2))
    Z <- kronecker(sparseMatrix(i = seq_len(m), j = g, x = 1, dims = c(m, q)), Diagonal(2))
    C <<- coefficients(X, Z, d$y2, Rinv, Gi)
  }, if (m <= 1e5) 3L else 1L)
  tc <- chol_time(C, 3L)
  cat(sprintf("two-trait fit: %d records, %d levels of g, code 3: loglik after 3 iterations %.6f  peak memory %.0f MB (%.0f MB before the fits)\n",
              as.integer(m), as.integer(q), res$loglik, peak, before))
  report("  large data", it, tc)
  cat(sprintf("  large data: mean of iterations 4 to %d (fits of 3 and 8 iterations, best of 5) %.4f s (CPU %.4f s): ratio to the Cholesky %.2f, CPU %.2f (goal <= 3)\n",
              3L + attr(later, "iterations"), later[1], later[2], later[1] / tc[1], later[2] / tc[2]))
  cat(sprintf("  large data: records walked in every iteration (VELMOR_RECORD_PATH=1): iteration 3 %.3f s (CPU %.3f s), ratio to the Cholesky %.2f; a fit of one iteration (set-up, the pattern sums built once) %.3f s, walking the records %.3f s\n",
              walked$third[1], walked$third[2], walked$third[1] / tc[1], it$one[1], walked$one[1]))
  tf <- form + tc
  cat(sprintf("  large data: Matrix forms the coefficient matrix from the design in %.3f s (CPU %.3f s): iteration 3 to forming and factoring %.2f, CPU %.2f\n",
              form[1], form[2], it$third[1] / tf[1], it$third[2] / tf[2]))
}

if (length(args) >= 2 && args[1] == "--animal") {
  animal_model(as.numeric(args[2]))
  quit(save = "no")
}
if (length(args) >= 2 && args[1] == "--records") {
  large_data(as.numeric(args[2]))
  quit(save = "no")
}
animals <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
records <- if (length(args) >= 2) as.numeric(args[2]) else 1e6
rscript <- file.path(R.home("bin"), "Rscript")
for (a in list(c("--animal", animals), c("--records", records)))
  cat(system2(rscript, c("bench/multitrait.R", a[1], format(as.numeric(a[2]), scientific = FALSE)),
              stdout = TRUE, stderr = TRUE), sep = "\n")
