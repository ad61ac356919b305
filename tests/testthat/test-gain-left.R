# A fit reports convergence only where the gain left to the REML maximum is
# below 1e-6. The gain left is the Newton decrement of the AI model, raised
# where the last step showed the log-likelihood flatter than the model
# along it. These growth fits (seeds of growth_case, helper-growth.R; age
# uncentred) converged by the decrement alone 2.5e-6 to 2.9e-6 below lme's
# maximum, at iterations 10 (6153, 6193) and 16 (6242); lme with its limits
# raised agrees with a dense REML maximised over Cholesky factors to 1e-10
# on them.
test_that("growth fits that converge are within 1e-6 of lme's REML maximum", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  for (cs in list(list(seed = 6153, maxit = 13L), list(seed = 6193, maxit = 13L), list(seed = 6242, maxit = 30L))) {
    d <- growth_case(cs$seed)
    peer <- lme_growth(d)
    top <- as.numeric(logLik(peer)) + (nrow(d) - 2) / 2 * log(2 * pi)
    r <- run_fit_collect(growth_args(d, list(maxit = cs$maxit)))
    expect_identical(r$res$converge, 1L, label = cs$seed)
    expect_lt(top - r$res$loglik, 1e-6, label = cs$seed)
    expect_gt(top - r$res$loglik, -1e-6, label = cs$seed)
  }
})
