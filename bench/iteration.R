# Times one iteration of the crossed model of the shape of lme4's InstEval
# (73,421 records; crossed random factors s and d; dept fixed) against one
# supernodal Matrix::Cholesky factorization of the same coefficient matrix,
# in the same run. The iteration's cost is the difference between fits of
# two iterations and of one (the set-up and the ordering are in both), best
# of three each; the Cholesky is of [X Z]'[X Z] + G with its own fill-reducing
# order, best of three on fresh copies.
# Usage: Rscript bench/iteration.R   (from the package source directory)
library(velmor)
suppressMessages(library(Matrix))
source(file.path("tests", "testthat", "helper-args.R"))

d <- as.data.frame(lme4::InstEval)[c("y", "s", "d", "dept")]
d$y <- as.numeric(d$y)
fit_time <- function(maxit) {
  a <- fit_args(d, "y", fixed = "dept", random = c("s", "d"), options = list(workspace = 3e7, maxit = maxit))
  min(vapply(1:3, function(i) system.time(suppressWarnings(run_fit(a)))[["elapsed"]], 0))
}
t1 <- fit_time(1L)
t2 <- fit_time(2L)

X <- sparse.model.matrix(~ dept, d)
Z <- cbind(sparse.model.matrix(~ 0 + s, d), sparse.model.matrix(~ 0 + d, d))
W <- cbind(X, Z)
G <- Diagonal(x = c(rep(0, ncol(X)), rep(1.2 / 0.1, nlevels(d$s)), rep(1.2 / 0.3, nlevels(d$d))))
C <- forceSymmetric(crossprod(W) + G, "L")
tc <- min(vapply(1:3, function(i) {
  Ci <- C
  Ci@factors <- list()
  system.time(Cholesky(Ci, perm = TRUE, super = TRUE))[["elapsed"]]
}, 0))
cat(sprintf("InstEval-shaped: fit of 1 iteration %.3f s, of 2 %.3f s: one iteration %.3f s  Cholesky super %.3f s  ratio %.2f (goal <= 3)\n",
            t1, t2, t2 - t1, tc, (t2 - t1) / tc))
