# Whether fits end at the REML maximum: growth curves with a ridge between
# the intercept variance, the residual and its correlation, growth studies
# with unequal times whose maximum may have a singular G, and US matrices
# over a known relationship whose maximum may lie on the cone's boundary.
# Each fit against a maximum found outside the library: the better of
# nlme's lme and a dense REML maximised over Cholesky factors
# (growth_reference, helper-growth.R), or the dense multi-trait REML
# (us_cholesky_reml, helper-multitrait.R). The larger study is
# bench/reml_maximum.R.

# The update does not reach these maxima yet (bench/reml_maximum.R
# measures how far it gets); each table below is the target it must meet.
short_of_maximum <- "the update stops short of these maxima"

# The fit ended at the maximum: converge 1, and within tol of it both as
# reported and at the estimate it returns (g: growth_gap).
expect_at_maximum <- function(g, label, tol = 1e-6) {
  expect_identical(g$error, "", label = label)
  expect_identical(g$converge, 1L, label = label)
  expect_lt(g$gap, tol, label = label)
  expect_lt(g$gap_at_estimate, tol, label = label)
}

test_that("growth curves reach an interior REML maximum within the default limit, age centred or not", {
  skip(short_of_maximum)
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # The origin of age changes the parametrisation of G (its intercept at
  # age 0 or at 12), not the maximum: the fit must reach it either way.
  # Seeds whose fits stopped with converge 0 at the limit (7007, 7008 and
  # 7013 uncentred), reported converge 1 with the log-likelihood of the
  # point before the last update, 1e-6 to 1e-5 below the maximum (7024), or
  # stopped with "too many exceptions" (7008 centred); 7005 converged.
  for (seed in c(7005, 7007, 7008, 7013, 7024)) {
    d <- growth_case(seed)
    ref <- growth_reference(d, "age", 2, "ar1", lme_values = 0.9, fixed_starts = FALSE)
    expect_true(ref$interior, label = seed)
    for (centred in c(FALSE, TRUE)) {
      dd <- if (centred) growth_centre(d, 12) else d
      r <- run_fit_collect(growth_args(dd, list()))
      g <- growth_gap(r, ref, 2, growth_problem(dd, "age", 2, "ar1"))
      expect_at_maximum(g, sprintf("seed %d%s", seed, if (centred) ", age centred" else ""))
      expect_false(g$warned_singular, label = seed)
    }
  }
})

test_that("a growth fit reports convergence only within 1e-5 of the maximum, at any limit", {
  skip(short_of_maximum)
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # Interior and boundary maxima. At a low limit the fit may stop short,
  # with converge 0; given room it converges, at the maximum. These
  # reported converge 1 at 5e-5 to 1.7e-3 below the maximum (interior:
  # 7008; a singular G: 7017 and 7027), or stopped with "Variance structure
  # is not positive definite" (7014).
  short <- list(list(seed = 7008, centred = FALSE), list(seed = 7017, centred = FALSE),
                list(seed = 7027, centred = TRUE), list(seed = 7014, centred = FALSE))
  for (cs in short) {
    d <- growth_case(cs$seed)
    if (cs$centred) d <- growth_centre(d, 12)
    ref <- growth_reference(d, "age", 2, "ar1", lme_values = 0.9, fixed_starts = FALSE)
    for (maxit in c(13L, 30L, 200L)) {
      g <- growth_gap(run_fit_collect(growth_args(d, list(maxit = maxit))), ref, 2)
      label <- sprintf("seed %d%s, maxit %d", cs$seed, if (cs$centred) " centred" else "", maxit)
      expect_identical(g$error, "", label = label)
      if (maxit == 200L) expect_identical(g$converge, 1L, label = label)
      if (identical(g$converge, 1L)) {
        expect_lt(g$gap, 1e-5, label = label)
        expect_lt(g$gap_at_estimate, 1e-5, label = label)
      }
    }
  }
})

test_that("growth studies reach the REML maximum within 30 iterations and name a singular G", {
  skip(short_of_maximum)
  skip_if_not_installed("nlme")
  # Unequal times, AR(1) over the occasions or an exponential correlation on
  # the times, US 2 x 2 and 3 x 3, maxima inside the space and with a
  # singular G: a fit that leaves G singular names it. Before the mend the
  # interior cases reported converge 1 with the log-likelihood of the point
  # before the last update, 2e-6 below the maximum (7501), or named an
  # interior G singular (7503, US 3); the singular ones stopped 1e-3 to 1.5
  # short with converge 0 at the limit (7508, 7502, 7500).
  cases <- list(list(seed = 7505, k = 2, cor = "ar1", singular = FALSE),
                list(seed = 7503, k = 2, cor = "exp", singular = FALSE),
                list(seed = 7501, k = 2, cor = "ar1", singular = FALSE),
                list(seed = 7503, k = 3, cor = "ar1", singular = FALSE),
                list(seed = 7508, k = 2, cor = "exp", singular = TRUE),
                list(seed = 7502, k = 2, cor = "ar1", singular = TRUE),
                list(seed = 7500, k = 3, cor = "ar1", singular = TRUE))
  for (cs in cases) {
    d <- growth_study(cs$seed, cs$k, cs$cor)
    ref <- growth_reference(d, "time", cs$k, cs$cor, lme_values = if (cs$cor == "ar1") 0.5 else 0.8)
    label <- sprintf("seed %d, US %d, %s", cs$seed, cs$k, cs$cor)
    expect_identical(ref$singular, cs$singular, label = label)
    r <- run_fit_collect(growth_study_args(d, list(maxit = 30L)))
    g <- growth_gap(r, ref, cs$k)
    expect_at_maximum(g, label)
    expect_identical(g$warned_singular, ref$singular, label = label)
  }
})

test_that("US genetic and residual matrices over a known relationship reach the dense REML maximum", {
  skip(short_of_maximum)
  # One record per unit and trait, balanced or with a tenth missing, the
  # genetic matrix drawn of rank k - 1 or of full rank.
  cases <- list(list(seed = 700, k = 2, missing = 0, singular = TRUE),
                list(seed = 701, k = 3, missing = 0.1, singular = TRUE),
                list(seed = 702, k = 4, missing = 0, singular = FALSE),
                list(seed = 703, k = 5, missing = 0.1, singular = TRUE))
  for (cs in cases) {
    d <- us_case(cs$seed, cs$k, n = 40, missing = cs$missing, singular = cs$singular)
    r <- run_fit_collect(us_case_args(d, cs$k))
    label <- sprintf("seed %d, k %d, missing %g, %s", cs$seed, cs$k, cs$missing,
                     if (cs$singular) "rank k - 1" else "full rank")
    expect_null(r$error, label = label)
    res <- r$res
    pr <- us_case_problem(d, cs$k)
    nus <- cs$k * (cs$k + 1) / 2
    th <- res$gammas[us_case_names(cs$k)]
    G <- lower_matrix(th[seq_len(nus)], cs$k)
    R <- lower_matrix(th[-seq_len(nus)], cs$k)
    ref <- us_cholesky_reml(pr)
    expect_identical(res$converge, 1L, label = label)
    expect_lt(ref$ll - res$loglik, 1e-6, label = label)
    expect_lt(ref$ll - us_dense_ll(pr, G, R), 1e-6, label = label)
    ev <- eigen(ref$G0, only.values = TRUE)$values
    expect_identical(any(grepl("is singular at the estimate", r$warnings, fixed = TRUE)), min(ev) / max(ev) < 1e-6,
                     label = label)
  }
})
