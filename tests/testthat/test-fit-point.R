# What a normal fit returns: one point (the log-likelihood, the parameters
# and the solutions of the same parameters), the best it evaluated when it
# stops at the limit, and converge 1 only where no held parameter leaves
# the log-likelihood room to climb. Against the dense REML of the growth
# model (helper-growth.R): growth_ll_at at the returned parameters, and the
# better of lme's and the dense maximum (growth_reference).

growth_fit <- function(seed, centred, maxit) {
  d <- growth_case(seed)
  if (centred) d <- growth_centre(d, 12)
  r <- run_fit_collect(growth_args(d, list(maxit = maxit)))
  g <- r$res$gammas
  at <- growth_ll_at(growth_problem(d, "age", 2, "ar1"), lower_matrix(unname(g[us_names]), 2), g[["R!t.cor"]])
  c(r, list(d = d, at = at))
}

test_that("the log-likelihood returned is that of the parameters returned, converged or stopped at the limit", {
  skip_if_not_installed("MASS")
  # Converged at 30 (the update of the converged iteration, evaluated by a
  # final pass); stopped at 13 short of the maximum (the last pass's
  # point); stopped at 13 right after a pass whose log-likelihood fell from
  # 249.33 to 210.16, which was returned as the fit's (the best pass's
  # point, evaluated again). Before, the log-likelihood was that of the
  # point before the last update.
  cases <- list(list(seed = 6010, centred = FALSE, maxit = 30L, converge = 1L),
                list(seed = 6010, centred = FALSE, maxit = 13L, converge = 0L),
                list(seed = 4013, centred = TRUE, maxit = 13L, converge = 0L))
  for (cs in cases) {
    label <- sprintf("seed %d%s, maxit %d", cs$seed, if (cs$centred) " centred" else "", cs$maxit)
    f <- growth_fit(cs$seed, cs$centred, cs$maxit)
    expect_null(f$error, label = label)
    expect_identical(f$res$converge, cs$converge, label = label)
    expect_lt(abs(f$res$loglik - f$at), 1e-8, label = label)
    # The best log-likelihood of the iterations is the one returned: the
    # trace's last column is the returned point.
    ll <- f$res$trace[1, ]
    expect_equal(unname(ll[length(ll)]), f$res$loglik, label = label)
    expect_gt(f$res$loglik, max(ll[-length(ll)]) - 1e-6, label = label)
  }
})

test_that("a growth fit whose AR(1) correlation is held below the maximum's does not report convergence", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # The restraint holds a correlation near 1 at its value once it has
  # passed 0.994. These fits reported converge 1 there, 2.7e-5 and 9.5e-4
  # below the maximum at 0.99688; now they say which parameter holds them.
  # Seed 6010 has its maximum at 0.99489, within reach of the hold: it
  # converges there.
  cases <- list(list(seed = 6085, centred = FALSE, converge = 0L), list(seed = 6085, centred = TRUE, converge = 0L),
                list(seed = 6010, centred = TRUE, converge = 1L))
  refs <- list()
  for (cs in cases) {
    label <- sprintf("seed %d%s", cs$seed, if (cs$centred) " centred" else "")
    f <- growth_fit(cs$seed, cs$centred, 30L)
    key <- as.character(cs$seed)
    # The reference's R code is left to the plain run (minutes under the
    # sanitizers' R); the sanitized run checks what the fit says.
    if (is.null(refs[[key]]) && !nzchar(Sys.getenv("VELMOR_ASAN_LIB")))
      refs[[key]] <- growth_reference(growth_case(cs$seed), "age", 2, "ar1", lme_values = 0.9, fixed_starts = FALSE)
    ref <- refs[[key]]
    expect_identical(f$res$converge, cs$converge, label = label)
    if (identical(f$res$converge, 1L)) {
      if (!is.null(ref)) expect_lt(ref$ll - f$res$loglik, 1e-5, label = label)
      expect_false(any(grepl("by its restraint", f$warnings)), label = label)
    } else {
      if (!is.null(ref)) expect_gt(ref$ll - f$res$loglik, 1e-5, label = label)
      expect_true(any(startsWith(f$warnings, "R!t.cor is held at")), label = label)
    }
  }
})
