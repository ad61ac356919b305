# Growth fits that used to stop with an R error although the REML maximum
# exists: the fit ends with a result, checked against a dense REML
# maximised over Cholesky factors (growth_cholesky_reml, helper-growth.R).

test_that("growth fits whose G reaches the singular boundary end with a fit, not a formation fault", {
  skip_if_not_installed("MASS")
  # At the maximum the intercept-slope correlation of G is -1 (the dense
  # maximum's smallest correlation eigenvalue 1e-11 to 1e-16), the age
  # covariate with its origin at 12, 0 or 8. The updates took G to within
  # about 1e-8 of singular: the formation's definiteness test passed it,
  # the inverse found a singular row, fault 1009 followed and the fits
  # stopped with "Variance structure is not positive definite" (at
  # iterations 12 to 47). Such a matrix is now repaired like a singular one,
  # and one whose previous values lie on the boundary too is moved just
  # inside. A matrix repaired three times near the boundary used to be held
  # there whole: 6021 then reported converge 1 8.7e-4 below the maximum (58
  # of the 102 fits of seeds 6000-6299 that stopped, up to 0.09 below).
  # How close to the boundary maximum a fit gets within its limit (here
  # 2e-5 to 1.1e-2, with converge 0) is the update's business; the bound
  # below catches a fit that ends after a fall (such fits returned 39 units
  # below the maximum).
  cases <- list(c(seed = 6021, at = 12, maxit = 30), c(6129, 12, 30), c(6181, 12, 30), c(6220, 12, 30),
                c(6021, 12, 100), c(6003, 0, 100), c(6181, 8, 100))
  for (cs in cases) {
    label <- paste(cs, collapse = " ")
    d <- growth_centre(growth_case(cs[1]), cs[2], "age")
    r <- run_fit_collect(growth_args(d, list(maxit = as.integer(cs[3]))))
    expect_null(r$error, label = label)
    res <- r$res
    expect_identical(res$ifault, 0L, label = label)
    g <- res$gammas
    G <- lower_matrix(unname(g[growth_us_names(2)]), 2)
    expect_gte(min(eigen(G, symmetric = TRUE, only.values = TRUE)$values), 0, label = label)
    pr <- growth_problem(d, "age", 2, "ar1")
    ref <- growth_cholesky_reml(pr, list(growth_ref_point(pr, G, g[["R!t.cor"]]),
                                         list(Gs = diag(c(1, 0.5)), c = 0.3)))
    expect_lt(min(eigen(cov2cor(ref$Gs), symmetric = TRUE, only.values = TRUE)$values), 1e-6, label = label)
    gap <- ref$ll - res$loglik
    expect_gt(gap, -1e-7, label = label)
    expect_lt(gap, 5e-2, label = label)
    # A fit that calls itself converged is at the maximum and says that G
    # is singular.
    if (res$converge == 1L) {
      expect_lt(gap, 1e-5, label = label)
      expect_true(any(grepl("US matrix gx is singular", r$warnings, fixed = TRUE)), label = label)
    }
  }
})

test_that("growth studies whose exponential correlation has its maximum at 0 end there, held at the bound", {
  skip_if_not_installed("nlme")
  # Visits 4 to 16 time units apart: every distance D is above 1, so the
  # derivative D rho^(D - 1) of each correlation vanishes as rho goes to 0,
  # and the AI diagonal of rho fell below the update's singularity level
  # (the fits stopped with "Singularities in the average information
  # matrix."). Once every correlation has vanished and the update still moves
  # rho down, rho is held at its bound 1e-7 with a warning. The fit ends at
  # the maximum of lme and of the dense REML (helper-growth.R), which lies
  # at the bound. The references are R code that the sanitizers' build of R
  # runs for minutes; there only the fits' own checks are made.
  cases <- list(c(seed = 7052, k = 2), c(7116, 2))
  for (cs in cases) {
    label <- paste(cs, collapse = " ")
    d <- growth_study(cs[1], cs[2], "exp")
    r <- run_fit_collect(growth_study_args(d, list(maxit = 30L)))
    expect_null(r$error, label = label)
    expect_identical(r$res$converge, 1L, label = label)
    expect_identical(r$res$gammas[["R!t.cor"]], 1e-7, label = label)
    expect_identical(r$res$gammas.con[["R!t.cor"]], 7L, label = label)
    expect_true("Spatial correlations all below 1.5e-8: correlation held at its bound 1e-7" %in% r$warnings,
                label = label)
    if (nzchar(Sys.getenv("VELMOR_ASAN_LIB"))) next
    ref <- growth_reference(d, k = cs[2], cor = "exp", fixed_starts = FALSE)
    expect_true(ref$cor_bound, label = label)
    gap <- growth_gap(r, ref, cs[2])
    expect_lt(abs(gap$gap_at_estimate), 1e-6, label = label)
    expect_lt(abs(gap$gap), 1e-6, label = label)
  }
})

test_that("an exponential correlation whose correlations have all vanished keeps the fit going", {
  skip_if_not_installed("nlme")
  # Study 7006 (three random coefficients, visits about 10 time units
  # apart): one step took the correlation from 0.84 to 0.081 and later to
  # 0.0105, where every correlation is below 1e-9 and the correlation's AI
  # diagonal is 1.7e-20. The update's singularity test was absolute (a
  # diagonal below 1e-18) and the fit stopped with "Singularities in the
  # average information matrix."; the test is now a share of each row's
  # diagonal, the same in any units of the parameter. The fit returns its
  # point (a log-likelihood that is its estimate's), never above the
  # maximum of lme and the dense REML, which lies at the correlation's
  # bound 0, and calls itself converged only there.
  d <- growth_study(7006, 3, "exp")
  r <- run_fit_collect(growth_study_args(d, list(maxit = 30L)))
  expect_null(r$error)
  expect_false(is.null(r$res))
  if (nzchar(Sys.getenv("VELMOR_ASAN_LIB"))) return()
  ref <- growth_reference(d, k = 3, cor = "exp", fixed_starts = FALSE)
  expect_true(ref$cor_bound)
  gap <- growth_gap(r, ref, 3)
  expect_lt(abs(gap$gap - gap$gap_at_estimate), 1e-6)
  expect_gt(gap$gap, -1e-6)
  if (r$res$converge == 1L) expect_lt(gap$gap, 1e-6)
})
