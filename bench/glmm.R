# Times a binomial GLMM by penalized quasi-likelihood against MASS::glmmPQL
# on the same data in the same run: n records of binomial totals 1 to 6 in
# n/4 small clusters (a random intercept of variance 0.64), a two-level
# factor and a covariate fixed. Both fits estimate the residual scale;
# glmmPQL fits each working variate by ML, the library by REML, so their
# variance components differ by the REML correction, which shrinks with n.
# Usage: Rscript bench/glmm.R [records]   (default 2e4)
# Run from the package source directory: the fit arguments are built by the
# test helpers that build them for the tests.
library(velmor)
source(file.path("tests", "testthat", "helper-args.R"))
source(file.path("tests", "testthat", "helper-glm.R"))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 2e4
q <- max(2, round(n / 4))
set.seed(7)
d <- data.frame(x = runif(n), A = factor(sample(c("a", "b"), n, TRUE)), g = factor(sample(q, n, TRUE), levels = seq_len(q)))
d$N <- sample(1:6, n, TRUE)
d$y <- rbinom(n, d$N, plogis(-0.5 + d$x + rnorm(q, 0, 0.8)[d$g])) / d$N

rst <- fit_rstruc(fit_data(d, "y"))
a <- fit_args(d, "y", fixed = c("A", "x"), random = "g", family = fit_family(binomial()), weights = "N",
              rstruc = rst, options = list(workspace = 1e8, maxit = 40L))
# The fit prints its family and deviance lines: kept out of the report.
tv <- system.time(capture.output(res <- suppressWarnings(run_fit(a))))[["elapsed"]]
tp <- system.time(m <- MASS::glmmPQL(y ~ A + x, random = ~ 1 | g, family = binomial, data = d, weights = N,
                                     verbose = FALSE))[["elapsed"]]
vc <- as.numeric(nlme::VarCorr(m)[, 1])
cat(sprintf("binomial GLMM: %d records, %d clusters  velmor %.2f s (converged %d)  glmmPQL %.2f s  ratio glmmPQL/velmor %.2f\n",
            as.integer(n), as.integer(q), tv, res$converge, tp, tp / tv))
cat(sprintf("  cluster variance: velmor (REML) %.5f  glmmPQL (ML) %.5f;  scale: velmor %.5f  glmmPQL %.5f\n",
            res$gammas[["g!g.var"]] * res$sigma2, vc[1], res$sigma2, vc[2]))
