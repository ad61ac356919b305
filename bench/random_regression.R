# Times REML fits of the linear mixed models of longitudinal and nested data
# against lme4 on the same problem in the same run:
#  - random regression: per subject the coefficients of the normalised
#    Legendre polynomials of degrees 0 to 2 of age (term leg(t,2):subj) with
#    an unstructured 3 x 3 matrix, n subjects of 10 records each;
#  - three nested random factors (region / school / class, 40,000 classes)
#    over 10 n records.
# Printed per model: the sizes, both times, their ratio and the difference
# of the REML log-likelihoods (the library's less lme4's, after the
# nu/2 log(2 pi) the library leaves out).
# Usage: Rscript bench/random_regression.R [subjects]   (default 1e4)
# Run from the package source directory: the fit arguments are built by the
# test helpers that build them for the tests.
library(velmor)
source(file.path("tests", "testthat", "helper-args.R"))
source(file.path("tests", "testthat", "helper-reml.R"))

args <- commandArgs(trailingOnly = TRUE)
nsub <- if (length(args) >= 1) as.numeric(args[1]) else 1e4

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}

report <- function(label, size, ours, peer, nu) {
  ll <- ours$value$loglik - (as.numeric(logLik(peer$value)) + nu / 2 * log(2 * pi))
  cat(sprintf("%-22s %-34s velmor %7.2f s  lme4 %7.2f s  ratio %6.3f  loglik diff %.2e  converge %d\n", label, size,
              ours$time, peer$time, ours$time / peer$time, ll, ours$value$converge))
}

# Random regression on Legendre polynomials of age.
set.seed(12)
d <- data.frame(subj = factor(rep(seq_len(nsub), each = 10)), t = sample(1:20, 10 * nsub, TRUE))
z <- 2 * (d$t - 1) / 19 - 1
L <- cbind(1, z, (3 * z^2 - 1) / 2) %*% diag(sqrt(c(0.5, 1.5, 2.5)))
b <- matrix(rnorm(3 * nsub), nsub) %*% chol(matrix(c(1, 0.3, -0.1, 0.3, 0.5, 0.05, -0.1, 0.05, 0.2), 3))
d$y <- 2 + 0.3 * z + rowSums(L * b[d$subj, ]) + rnorm(nrow(d))
term <- "leg(t,2):subj"
gs <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", c(0.5, 0, 0.5, 0, 0, 0.5), 3),
           id = fit_entry("id", NA_real_, struc = fit_rec(nsub, 0)))
fa <- fit_args(d, "y", fixed = "t", random = term, gstruc = setNames(list(gs), term),
               options = list(maxit = 30L, workspace = 5e7))
ours <- elapsed(run_fit(fa))
d[c("L0", "L1", "L2")] <- L
peer <- elapsed(quiet_lmer(y ~ t + (0 + L0 + L1 + L2 | subj), d))
report("random regression", sprintf("%d subjects, %d records", nsub, nrow(d)), ours, peer, nrow(d) - 2)

# Three nested random factors.
set.seed(21)
n <- 10 * nsub
d <- data.frame(cls = sample(40000, n, TRUE))
d$sch <- (d$cls - 1) %/% 40 + 1
d$reg <- (d$sch - 1) %/% 20 + 1
d$x <- round(rnorm(n), 2)
d$y <- 1 + 0.4 * d$x + rnorm(50)[d$reg] + rnorm(1000, sd = 0.7)[d$sch] + rnorm(40000, sd = 0.5)[d$cls] + rnorm(n)
for (v in c("cls", "sch", "reg")) d[[v]] <- factor(d[[v]], levels = unique(d[[v]]))
fa <- fit_args(d, "y", fixed = "x", random = c("reg", "sch", "cls"), options = list(maxit = 30L, workspace = 5e7))
ours <- elapsed(run_fit(fa))
peer <- elapsed(quiet_lmer(y ~ x + (1 | reg) + (1 | sch) + (1 | cls), d))
report("nested", sprintf("%d equations, %d records", fa[[2]]$neq, n), ours, peer, n - 2)
