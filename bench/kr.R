# Times the Kenward-Roger computation of the Wald table's fixed terms against
# the REML fit of the same model: 20 fixed-effect equations (the mean and a
# 20-level factor) and one random factor of 2,000 levels, r records per level.
# The df and F scales come from the package's routine (through the test
# probe probe/kenward.cpp) on the Wald matrix, the derivative blocks and the
# inverse information of the fit, formed here from the fitted parameters by
# the sparse identities of a one-term model; pbkrtest::KRmodcomp on the same
# lme4 fit is timed beside it (it forms the n x n covariance matrix densely).
# Usage: Rscript bench/kr.R [records per level]   (default 2)
# Run from the package source directory, with the package and testthat,
# lme4 and pbkrtest installed.
library(velmor)
source(file.path("tests", "testthat", "helper-args.R"))
source(file.path("tests", "testthat", "helper-probe.R"))

args <- commandArgs(trailingOnly = TRUE)
per <- if (length(args) >= 1) as.integer(args[1]) else 2L
levels <- 2000L

set.seed(29)
n <- levels * per
d <- data.frame(g = factor(rep(seq_len(levels), each = per)),
                f = factor(sample(1:20, n, replace = TRUE)))
d$y <- 0.1 * as.numeric(d$f) + rnorm(levels, sd = 0.8)[d$g] + rnorm(n)

a <- fit_args(d, "y", fixed = "f", random = "g", options = list(workspace = 2e7, maxit = 30L))
tfit <- system.time(res <- suppressWarnings(run_fit(a)))[["elapsed"]]
m <- lme4::lmer(y ~ f + (1 | g), d, REML = TRUE)

# V = s2 (g ZZ' + I). With D = Z'Z + I/g (diagonal), V^-1 = (I - Z D^-1 Z') / s2;
# P = V^-1 - V^-1 X Phi X' V^-1; the information of (g, s2) from
# tr(P ZZ' P ZZ') = |Z'PZ|^2, s2 tr(P ZZ' P H) = tr(Z'PZ), tr(P H P H) = (n - p) / s2^2.
tinp <- system.time({
  X <- lme4::getME(m, "X")
  Z <- Matrix::t(lme4::getME(m, "Zt"))
  s2 <- sigma(m)^2
  gam <- as.numeric(lme4::VarCorr(m)$g) / s2
  ztz <- Matrix::colSums(Z * Z)
  ZtX <- as.matrix(Matrix::crossprod(Z, X))
  ViX <- (X - as.matrix(Z %*% (ZtX / (ztz + 1 / gam)))) / s2
  Phi <- solve(crossprod(X, ViX))
  ZtViX <- as.matrix(Matrix::crossprod(Z, ViX))
  ZtViZ <- (ztz - ztz^2 / (ztz + 1 / gam)) / s2
  ZtPZ <- diag(ZtViZ) - ZtViX %*% Phi %*% t(ZtViX)
  p <- ncol(X)
  trz <- sum(diag(ZtPZ))
  I <- 0.5 * matrix(c(s2^2 * sum(ZtPZ^2), trz, trz, (n - p) / s2^2), 2, 2)
  pack <- function(x) x[upper.tri(x, diag = TRUE)]
  with_response <- function(x, a11) rbind(0, cbind(0, x)) + diag(c(a11, rep(0, ncol(x))))
  A <- with_response(Phi, s2)
  A[-1, 1] <- A[1, -1] <- lme4::fixef(m)
  inp <- list(A = pack(A), D = pack(with_response(s2 * crossprod(ZtViX), 0)), W = pack(solve(I)), s2 = s2,
              nlfact = c(1L, p - 1L), nures = as.integer(n - p))
})
kr_call <- function() {
  probe_call("probe_kenward", inp$A, inp$D, inp$W, inp$s2, inp$nlfact, inp$nlfact, inp$nures, 1L,
             rep(1L, 4L), file = "kenward.cpp", link_package = TRUE)
}
invisible(kr_call())  # builds the probe
reps <- 20L
tkr <- system.time(for (k in seq_len(reps)) got <- kr_call())[["elapsed"]] / reps
L <- cbind(0, diag(p - 1L))
tpk <- system.time(kr <- pbkrtest::KRmodcomp(m, L))[["elapsed"]]

cat(sprintf("model: %d records, %d fixed-effect equations, %d random levels; fit %.3f s (converged %d)\n",
            n, p, levels, tfit, res$converge))
cat(sprintf("Kenward-Roger: %.4f s per call, %.5f of the fit (inputs formed in %.2f s, %.3f of the fit)\n",
            tkr, tkr / tfit, tinp[["elapsed"]], tinp[["elapsed"]] / tfit))
cat(sprintf("pbkrtest::KRmodcomp: %.2f s, %.2f of the fit\n", tpk, tpk / tfit))
cat(sprintf("factor f: ddf %.4f (pbkrtest %.4f), F scale %.6f (pbkrtest %.6f)\n", got[4], kr$test["Ftest", "ddf"],
            got[3], kr$test["Ftest", "F.scaling"]))
