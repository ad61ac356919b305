# Times one iteration of the crossed model of the shape of lme4's InstEval
# (73,421 records; crossed random factors s and d; dept fixed) against one
# supernodal Matrix::Cholesky factorization of the same coefficient matrix,
# in the same run. The iteration's cost is the difference between fits of
# two iterations and of one (the set-up and the ordering are in both), best
# of three each; the Cholesky is of [X Z]'[X Z] + G with its own fill-reducing
# order, best of three on fresh copies. The same with the students as a fixed
# factor (2,972 levels in the dense block; d and dept random), whose
# Cholesky is also timed with the fixed columns last, as the fit orders
# them. Then the same model with only the intercept in the dense block: the
# students' equations are sparse and ordered with the random ones; its
# log-likelihood and fixed effects are checked against the dense-block fit.
# Elapsed and CPU times: on a loaded machine the CPU times are the
# steadier.
# Usage: Rscript bench/iteration.R   (from the package source directory)
library(velmor)
suppressMessages(library(Matrix))
source(file.path("tests", "testthat", "helper-args.R"))

d <- as.data.frame(lme4::InstEval)[c("y", "s", "d", "dept")]
d$y <- as.numeric(d$y)

# Elapsed and CPU (user + system) seconds of an expression, best of three.
best_of_three <- function(f) {
  t <- vapply(1:3, function(i) {
    x <- system.time(f())
    c(x[["elapsed"]], x[["user.self"]] + x[["sys.self"]])
  }, numeric(2))
  apply(t, 1, min)
}

# One model: the fit's iteration against the Cholesky of its coefficient
# matrix. penalty: the G value of each random factor (0 for the fixed
# columns). dense_last: also the Cholesky with the fixed columns eliminated
# last, the order in which the fit takes its dense block. ndense: the number
# of terms in the dense block (the intercept counted; NULL: every fixed
# term). Returns the fit of two iterations.
compare <- function(label, fixed, random, penalty, dense_last = FALSE, ndense = NULL) {
  res <- NULL
  fit_time <- function(maxit) {
    a <- fit_args(d, "y", fixed = fixed, random = random, options = list(workspace = 3e7, maxit = maxit))
    if (!is.null(ndense)) a[[2]] <- fit_dense_terms(a[[2]], ndense)
    best_of_three(function() res <<- suppressWarnings(run_fit(a)))
  }
  t1 <- fit_time(1L)
  t2 <- fit_time(2L)
  X <- sparse.model.matrix(reformulate(fixed), d)
  Z <- do.call(cbind, lapply(random, function(f) sparse.model.matrix(reformulate(c("0", f)), d)))
  W <- cbind(X, Z)
  G <- Diagonal(x = c(rep(0, ncol(X)), unlist(lapply(random, function(f) rep(penalty[[f]], nlevels(d[[f]]))))))
  C <- forceSymmetric(crossprod(W) + G, "L")
  chol_time <- function(M, perm) best_of_three(function() {
    Mi <- M
    Mi@factors <- list()
    Cholesky(Mi, perm = perm, super = TRUE)
  })
  tc <- chol_time(C, TRUE)
  it <- t2 - t1
  cat(sprintf("%s: fit of 1 iteration %.3f s, of 2 %.3f s: one iteration %.3f s (CPU %.3f s)  Cholesky super %.3f s (CPU %.3f s)  ratio %.2f, CPU %.2f (goal <= 3)  loglik after 2 %.6f\n",
              label, t1[1], t2[1], it[1], it[2], tc[1], tc[2], it[1] / tc[1], it[2] / tc[2], res$loglik))
  if (dense_last) {
    p <- c(seq(ncol(X) + 1, ncol(W)), seq_len(ncol(X)))
    td <- chol_time(forceSymmetric(C[p, p], "L"), FALSE)
    cat(sprintf("%s: Cholesky super with the fixed columns last %.3f s (CPU %.3f s): ratio %.2f, CPU %.2f\n",
                label, td[1], td[2], it[1] / td[1], it[2] / td[2]))
  }
  invisible(res)
}

compare("InstEval-shaped", "dept", c("s", "d"), list(s = 1.2 / 0.1, d = 1.2 / 0.3))
# The students fixed: 2,972 levels in the dense block, d and dept random.
pen <- list(d = 1.2 / 0.3, dept = 1.2 / 0.05)
rd <- compare("InstEval, s fixed", "s", c("d", "dept"), pen, dense_last = TRUE)
# The same with only the intercept dense: s fixed, its equations sparse.
rs <- compare("InstEval, s fixed, sparse", "s", c("d", "dept"), pen, ndense = 1L)
# The fixed part of each record (intercept + student), estimable whichever
# equation was found aliased, and the students' differences from the first.
fixed_part <- function(r) r$coefficients[2] + r$coefficients[2 + as.integer(d$s)]
s_diff <- function(r) {
  b <- r$coefficients[2 + seq_len(nlevels(d$s))]
  b - b[1]
}
cat(sprintf("InstEval, s fixed: loglik after 2, dense block %.8f, sparse %.8f: relative difference %.1e (goal <= 1e-6); aliased equations %d and %d\n",
            rd$loglik, rs$loglik, abs(rs$loglik - rd$loglik) / abs(rd$loglik), rd$nsing, rs$nsing))
cat(sprintf("InstEval, s fixed: largest difference of the records' fixed parts %.1e, of the students' differences %.1e (response sd %.2f)\n",
            max(abs(fixed_part(rs) - fixed_part(rd))), max(abs(s_diff(rs) - s_diff(rd))), sd(d$y)))
