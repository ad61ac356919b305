# Times GLMMs fitted by penalized quasi-likelihood against peers on the same
# data in the same run, the library's time beside the peer's as a ratio
# (peer / library). The times are CPU seconds (user and system) of each fit,
# which a busy machine disturbs less than elapsed times; the peers run on one
# thread as the library does. Run it on one core, for example
#   taskset -c 3 Rscript bench/glmm.R crossed
# Parts (the first argument; default all):
#   crossed  y ~ x + (1|A) + (1|B), Poisson and binomial (0/1), A 2,000 x
#            B 300 levels at 1e5 and 3e5 records and A 4,000 x B 300 at
#            2e4, fitted with the terms listed A, B and B, A against
#            lme4::glmer(nAGQ = 0); the residual scale is held at 1, as
#            glmer holds it. The two orders' variance components are
#            compared (largest relative difference); glmer's (a Laplace
#            fit) are printed beside them, not compared.
#   single   binomial (totals 1 to 6) and Poisson y ~ A + x + (1|g), n / 4
#            clusters, at 5e4 and 2e5 records, against MASS::glmmPQL. Both
#            estimate the residual scale; glmmPQL fits each working variate
#            by ML, the library by REML, so their variance components
#            differ by the REML correction, which shrinks with n.
# Further arguments select the record counts, e.g. "crossed 1e5".
# Run from the package source directory: the fit arguments are built by the
# test helpers that build them for the tests.
library(velmor)
source(file.path("tests", "testthat", "helper-args.R"))
source(file.path("tests", "testthat", "helper-glm.R"))

args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args) >= 1) args[1] else "all"
sizes <- if (length(args) >= 2) as.numeric(args[-1]) else NULL

elapsed <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}

# The library's fit of args: its time and result (the fit prints its family
# and deviance lines, kept out of the report).
velmor_fit <- function(args) {
  res <- NULL
  t <- elapsed(capture.output(res <- suppressWarnings(run_fit(args))))
  list(time = t, res = res)
}

crossed <- function(n, qa, qb, family) {
  set.seed(11)
  d <- data.frame(x = runif(n), A = factor(sample(qa, n, TRUE), levels = seq_len(qa)),
                  B = factor(sample(qb, n, TRUE), levels = seq_len(qb)))
  eta <- -0.3 + 0.5 * d$x + rnorm(qa, 0, 0.5)[d$A] + rnorm(qb, 0, 0.4)[d$B]
  d$y <- if (family$family == "poisson") rpois(n, exp(eta)) else rbinom(n, 1, plogis(eta))
  fits <- lapply(list(c("A", "B"), c("B", "A")), function(terms) {
    velmor_fit(fit_args(d, "y", fixed = "x", random = terms, family = fit_family(family),
                        options = list(workspace = 4e8, maxit = 40L, threads = 1L)))
  })
  g <- c("A!A.var", "B!B.var")
  v <- lapply(fits, function(f) unname(f$res$gammas[g]))
  diff <- max(abs(v[[1]] - v[[2]]) / abs(v[[2]]))
  m <- NULL
  tp <- elapsed(m <- lme4::glmer(y ~ x + (1 | A) + (1 | B), data = d, family = family, nAGQ = 0))
  vc <- as.data.frame(lme4::VarCorr(m))
  pv <- vc$vcov[match(c("A", "B"), vc$grp)]
  for (k in 1:2)
    cat(sprintf("crossed %-8s n %7d  A %5d x B %4d  terms %s: velmor %6.2f s CPU (%d it., converged %d)  glmer(nAGQ=0) %6.2f s  ratio %6.2f\n",
                family$family, as.integer(n), qa, qb, c("A,B", "B,A")[k], fits[[k]]$time,
                ncol(fits[[k]]$res$trace) - 1L, fits[[k]]$res$converge, tp, tp / fits[[k]]$time))
  cat(sprintf("  variances A, B: velmor %.6f %.6f (orders differ by %.1e relative)  glmer %.6f %.6f\n",
              v[[1]][1], v[[1]][2], diff, pv[1], pv[2]))
}

single <- function(n, family) {
  q <- max(2, round(n / 4))
  set.seed(7)
  d <- data.frame(x = runif(n), A = factor(sample(c("a", "b"), n, TRUE)), g = factor(sample(q, n, TRUE), levels = seq_len(q)))
  u <- rnorm(q, 0, 0.8)[d$g]
  binom <- family$family == "binomial"
  if (binom) {
    d$N <- sample(1:6, n, TRUE)
    d$y <- rbinom(n, d$N, plogis(-0.5 + d$x + u)) / d$N
  } else {
    d$y <- rpois(n, exp(-0.2 + 0.5 * d$x + u))
  }
  rst <- fit_rstruc(fit_data(d, "y"))
  f <- velmor_fit(fit_args(d, "y", fixed = c("A", "x"), random = "g", family = fit_family(family),
                           weights = if (binom) "N", rstruc = rst, options = list(workspace = 1e8, maxit = 40L)))
  m <- NULL
  tp <- elapsed(m <- if (binom) {
    MASS::glmmPQL(y ~ A + x, random = ~ 1 | g, family = family, data = d, weights = N, verbose = FALSE)
  } else {
    MASS::glmmPQL(y ~ A + x, random = ~ 1 | g, family = family, data = d, verbose = FALSE)
  })
  vc <- as.numeric(nlme::VarCorr(m)[, 1])
  cat(sprintf("single  %-8s n %7d  %6d clusters: velmor %6.2f s CPU (%d it., converged %d)  glmmPQL %6.2f s  ratio %6.2f\n",
              family$family, as.integer(n), as.integer(q), f$time, ncol(f$res$trace) - 1L, f$res$converge, tp, tp / f$time))
  cat(sprintf("  cluster variance: velmor (REML) %.5f  glmmPQL (ML) %.5f;  scale: velmor %.5f  glmmPQL %.5f\n",
              f$res$gammas[["g!g.var"]] * f$res$sigma2, vc[1], f$res$sigma2, vc[2]))
}

if (part %in% c("all", "crossed")) {
  shapes <- list(c(2e4, 4000, 300), c(1e5, 2000, 300), c(3e5, 2000, 300))
  if (!is.null(sizes)) shapes <- Filter(function(s) s[1] %in% sizes, shapes)
  for (fam in list(poisson(), binomial()))
    for (s in shapes) crossed(s[1], s[2], s[3], fam)
}
if (part %in% c("all", "single")) {
  for (fam in list(binomial(), poisson()))
    for (n in if (is.null(sizes)) c(5e4, 2e5) else sizes) single(n, fam)
}
