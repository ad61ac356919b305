# Growth fits that used to stop with an R error although the REML maximum
# exists: the fit ends with a result, checked against a dense REML
# maximised over Cholesky factors (growth_cholesky_reml, helper-growth.R).

test_that("growth fits whose G reaches the singular boundary end with a fit, not a formation fault", {
  skip_if_not_installed("MASS")
  # Age centred at 12; at the maximum the intercept-slope correlation of G
  # is -1 (the dense maximum's smallest correlation eigenvalue 1e-11 to
  # 1e-16). The updates took G to within about 1e-8 of singular: the
  # formation's definiteness test passed it, the inverse found a singular
  # row, fault 1009 followed and the fits stopped at iterations 12 to 28
  # with "Variance structure is not positive definite". Such a matrix is now
  # repaired like a singular one. How close to the boundary maximum the
  # fits end (here 2e-5 to 1e-3) is the update's business, not checked here.
  for (seed in c(6021, 6129, 6181, 6220)) {
    d <- growth_centre(growth_case(seed), 12, "age")
    r <- run_fit_collect(growth_args(d, list(maxit = 30L)))
    expect_null(r$error, label = seed)
    res <- r$res
    expect_identical(res$ifault, 0L, label = seed)
    g <- res$gammas
    G <- lower_matrix(unname(g[growth_us_names(2)]), 2)
    expect_gte(min(eigen(G, symmetric = TRUE, only.values = TRUE)$values), 0, label = seed)
    pr <- growth_problem(d, "age", 2, "ar1")
    ref <- growth_cholesky_reml(pr, list(growth_ref_point(pr, G, g[["R!t.cor"]]),
                                         list(Gs = diag(c(1, 0.5)), c = 0.3)))
    expect_lt(min(eigen(cov2cor(ref$Gs), symmetric = TRUE, only.values = TRUE)$values), 1e-6, label = seed)
    gap <- ref$ll - res$loglik
    expect_gt(gap, -1e-7, label = seed)
    expect_lt(gap, 2e-3, label = seed)
    # A fit that calls itself converged says that G is singular.
    if (res$converge == 1L)
      expect_true(any(grepl("US matrix gx is singular", r$warnings, fixed = TRUE)), label = seed)
  }
})
