# Growth curves: a random intercept and slope per subject sharing one
# unstructured 2 x 2 matrix, and an AR(1) residual within subjects whose
# correlation lies near 0.98. The REML fit against nlme's lme with its
# iteration limits raised, and the iteration's scores and AI matrix at the
# fitted values against the dense REML pieces. The generators and the
# references are in helper-growth.R.

test_that("growth curves with an AR(1) residual near 0.98 reach lme's REML maximum", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # Maxima inside the positive-definite cone, with AR(1) correlations from
  # 0.96 to 0.985. Along the ridge between the intercept variance, the
  # residual variance and the correlation the AI matrix has a fraction (a
  # third to a twentieth) of the curvature of the likelihood, so every
  # Newton step overshot the maximum along it and the steps zig-zagged:
  # above, below and cone met the convergence test first at iterations 17
  # to 19 and needed 26 to 42 iterations; case 129 cycled to the limit of 60
  # iterations 6e-4 below the maximum and case 40 ended 1.7e-6 below it.
  # The update learns the missing curvature along the ridge from the scores
  # of successive iterations. Cases 40 and 30 now converge at iteration 12
  # (they took 21 and 13), within the default limit with one extra
  # iteration. In below and cone the correction started late: the steps
  # restrained at the bound of the intercept variance run across the ridge
  # and could not start it. In cone it then overshot near the maximum (the
  # log-likelihood fell by 2e-3), the step size was quartered and the
  # convergence test, which needs a full step, waited. Both took 15
  # iterations; they now converge at 11 and 12. Above converges at 13 (14
  # before), the last iteration of the default limit. 129 converged at 16:
  # its Newton step along the ridge, taken before the deficit was measured,
  # tripled the intercept variance (34.8 to 109.6, the maximum at 58.1), and
  # the correction then learnt the curvature far from the maximum. Near the
  # maximum the step along the ridge is now bounded by the parameters' size;
  # 129 converges at 12.
  # In 9264 with age centred at 12 the restraint cut the intercept
  # variance's step alone (its Newton step went below 0) and every other
  # parameter took its own step: a step of descent (s'u below 0). The
  # log-likelihood fell, the shortened repeats fell too, and the same
  # happened again, so the fit reached the default limit short of the
  # maximum. The update now takes the Newton step cut along itself there
  # and converges at iteration 12.
  # In 9011 the correction along the ridge, held at its floor of 2, made
  # the steps a third of what the log-likelihood allowed: from iteration 8
  # each gained 1.72 times what its model predicted, and the fit crept up
  # the ridge, ending the default limit 6e-6 below the maximum. A step that
  # gains more than its model predicted now lowers the correction to what
  # the log-likelihood showed along it; 9011 converges at iteration 13
  # without an extra iteration.
  # Above has its correlation above 0.98 and below has Newton steps that pass
  # 0.98: a correlation that reached 0.98 used to stay fixed where the fit
  # then left it, and the fit stopped with converge 1 up to 0.05 below the
  # maximum. In cone, near the maximum, every Newton step of the US matrix
  # left the positive-definite cone and the EM update that replaced it moved
  # the matrix by a ten thousandth of the way.
  cases <- list(
    above = list(growth_data(6, 36, growth_g(4, 0.1, 0.3), 1), list(extra = 1L)),
    below = list(growth_data(14, 36, growth_g(2, 0.05, 0), 0.7), list(extra = 1L)),
    cone = list(growth_data(6, 36, growth_g(2, 0.05, 0), 1), list(extra = 1L)),
    "129" = list(growth_case(129), list(extra = 1L)),
    "40" = list(growth_case(40), list(extra = 1L)),
    "30" = list(growth_case(30), list(extra = 1L)),
    "9264 centred" = list(growth_centre(growth_case(9264), 12), list(extra = 1L)),
    "9011" = list(growth_case(9011), list()))
  for (label in names(cases)) {
    d <- cases[[label]][[1]]
    peer <- lme_growth(d)
    phi <- coef(peer$modelStruct$corStruct, unconstrained = FALSE)[["Phi"]]
    r <- run_fit_collect(growth_args(d, cases[[label]][[2]]))
    res <- r$res
    expect_identical(res$ifault, 0L, label = label)
    expect_identical(res$converge, 1L, label = label)
    nu <- nrow(d) - 2
    expect_lt(abs(res$loglik - (as.numeric(logLik(peer)) + nu / 2 * log(2 * pi))), 1e-6, label = label)
    g <- res$gammas
    expect_identical(unname(res$gammas.con[["R!t.cor"]]), 3L, label = label)
    expect_lt(abs(g[["R!t.cor"]] - phi), 2e-4, label = label)
    expect_equal(unname(g[us_names] * res$sigma2), mv_lower(unclass(nlme::getVarCov(peer))), tolerance = 0.02,
                 label = label)

    # At the fitted values the log-likelihood and the AI matrix are those of
    # the dense REML; so are the scores a little away from them (at the
    # maximum they vanish).
    th <- unname(c(g[us_names], g[["R!t.cor"]]))
    ref <- growth_dense(d, th)
    p3 <- ai_pass(growth_args(d, list(maxit = 1L), start = th), mode = 3L)
    expect_equal(p3$loglik, ref$ll, tolerance = 1e-9, label = label)
    expect_equal(p3$ai, ai_dense(ref, c("us11", "us21", "us22", "scale", "cor")), tolerance = 1e-9, label = label)
    off <- c(1.1 * th[1:3], th[4] - 0.005)
    ref <- growth_dense(d, off)
    p0 <- ai_pass(growth_args(d, list(maxit = 1L, score = 1L), start = off), mode = 0L)
    Py <- drop(ref$P %*% d$y)
    dense_score <- vapply(ref$dV[c("us11", "us21", "us22", "cor")], function(D)
      -0.5 * sum(ref$P * D) + 0.5 * sum(Py * (D %*% Py)) / ref$sigma2, 0)
    expect_equal(p0$score[c(1:3, 5)], unname(dense_score), tolerance = 1e-7, label = label)
    expect_identical(p0$score[4], 0, label = label)
  }
})

test_that("growth curves on the AR(1) ridge reach lme's REML maximum within the default iteration limit", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # Maxima inside the cone with AR(1) correlations of 0.97 to 0.98, lme's
  # intercept-slope correlations -0.86 to -0.99. They took 16, 26, 14, 33
  # and 14 iterations, zig-zagging along the ridge through steps restrained
  # at the bound of the intercept variance; with the curvature learnt along
  # the ridge they converge at iterations 8 to 12.
  for (seed in c(14, 18, 26, 94, 111)) {
    d <- growth_case(seed)
    peer <- lme_growth(d)
    res <- run_fit_collect(growth_args(d, list(extra = 1L)))$res
    expect_identical(res$ifault, 0L, label = seed)
    expect_identical(res$converge, 1L, label = seed)
    nu <- nrow(d) - 2
    expect_lt(abs(res$loglik - (as.numeric(logLik(peer)) + nu / 2 * log(2 * pi))), 1e-6, label = seed)
    phi <- coef(peer$modelStruct$corStruct, unconstrained = FALSE)[["Phi"]]
    expect_lt(abs(res$gammas[["R!t.cor"]] - phi), 2e-4, label = seed)
    expect_equal(unname(res$gammas[us_names] * res$sigma2), mv_lower(unclass(nlme::getVarCov(peer))),
                 tolerance = 0.02, label = seed)
  }
})

test_that("a growth curve fit reports convergence only near the maximum", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # The convergence test (a change of the log-likelihood below 0.002 times
  # the iteration number) passed while the zig-zagging steps changed it
  # little: case 30 stopped with converge 1 at iteration 12, 4.5e-3 below
  # lme's maximum, and case 26 at iteration 11, 4.1e-4 below it. It now
  # also needs the last update to gain less than 1e-5 on the AI model.
  for (seed in c(30, 26)) {
    d <- growth_case(seed)
    ll_peer <- as.numeric(logLik(lme_growth(d))) + (nrow(d) - 2) / 2 * log(2 * pi)
    res <- run_fit_collect(growth_args(d, list(maxit = 30L)))$res
    expect_identical(res$converge, 1L, label = seed)
    expect_lt(ll_peer - res$loglik, 1e-5, label = seed)
    expect_lt(ncol(res$trace) - 1, 30, label = seed)
  }
})

test_that("growth curves whose likelihood is flat toward a singular G return a positive definite G", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # Intercepts and slopes drawn perfectly correlated. With the intercept
  # variance held at its bound the covariance moved on alone, and the fits
  # returned G of intercept-slope correlation 3.18 and 1.59 (indefinite)
  # with converge 1.
  for (seed in c(4, 6)) {
    d <- growth_data(seed, 30, growth_g(3, 0.02, 1), 1)
    peer <- lme_growth(d)
    ll_peer <- as.numeric(logLik(peer)) + (nrow(d) - 2) / 2 * log(2 * pi)
    res <- run_fit_collect(growth_args(d, list(maxit = 30L)))$res
    expect_identical(res$ifault, 0L, label = seed)
    expect_identical(res$converge, 1L, label = seed)
    g <- unname(res$gammas[us_names])
    expect_gt(min(eigen(matrix(g[c(1, 2, 2, 3)], 2), symmetric = TRUE)$values), 0, label = seed)
    # The values returned are as good as lme's maximum (the likelihood is
    # flat there, lme's correlations are 0.17 and 0.83).
    expect_gt(res$loglik - ll_peer, -1e-5, label = seed)
    expect_gt(growth_loglik(d, c(g, res$gammas[["R!t.cor"]])) - ll_peer, -1e-5, label = seed)
  }
})

test_that("a growth fit does not depend on the units of its time covariate", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # The cone steps' floor and the singular test compared the eigenvalues of
  # G itself, so the intercept's and the slope's units weighed on them: with
  # age in days (the slope's variance 1e5 times smaller than the
  # intercept's) every one of these fits stopped short with converge 0, up
  # to 0.23 below the maximum, warning that G was singular; in hours up to
  # 16 units below. Both now measure G's correlation form. Age in years,
  # weeks, days and hours: the same maximum (the REML log-likelihood moves by
  # log(s) when the slope's column is multiplied by s), with converge 1 and
  # no warning.
  for (seed in c(6002, 6004, 6007)) {
    d0 <- growth_case(seed)
    ll_peer <- as.numeric(logLik(lme_growth(d0))) + (nrow(d0) - 2) / 2 * log(2 * pi)
    for (s in c(1 / 52, 365.25, 24 * 365.25)) {
      d <- d0
      d$age <- d$age * s
      label <- paste(seed, s)
      warned <- character(0)
      res <- withCallingHandlers(run_fit(growth_args(d, list(), start = c(1, -0.05 / s, 0.05 / s^2, 0.5))),
                                 warning = function(w) {
                                   warned <<- c(warned, conditionMessage(w))
                                   invokeRestart("muffleWarning")
                                 })
      expect_identical(res$converge, 1L, label = label)
      expect_lt(abs(res$loglik + log(s) - ll_peer), 1e-6, label = label)
      expect_length(warned, 0)
    }
  }
})

test_that("growth studies whose G is singular at the maximum reach it stepped through G's Cholesky factor", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  skip_if(nzchar(Sys.getenv("VELMOR_ASAN_LIB")), "the references' R code under the sanitizers")
  # Random intercept and slope (US 2 x 2) with AR(1) or an exponential
  # correlation on the times, each with its intercept-slope correlation at
  # -1 or 1 at the maximum: every Newton step in G left the cone, and the
  # EM updates and pull-backs that replaced them left these fits 0.03 to
  # 0.7 short with converge 0 after 30 iterations. Against the reference
  # (lme with raised limits and the dense REML over Cholesky factors, the
  # better), as reported and at the returned point.
  cases <- list(list(seed = 12505, cor = "ar1"), list(seed = 12508, cor = "exp"), list(seed = 12531, cor = "exp"))
  for (cs in cases) {
    d <- growth_study(cs$seed, 2, cs$cor)
    label <- paste(cs$seed, cs$cor)
    ref <- growth_reference(d, "time", 2, cs$cor)
    expect_true(ref$singular, label = label)
    g <- growth_gap(run_fit_collect(growth_study_args(d, list(maxit = 30L))), ref, 2)
    expect_identical(g$converge, 1L, label = label)
    expect_lt(g$iter, 31, label = label)
    expect_lt(abs(g$gap), 1e-6, label = label)
    expect_lt(abs(g$gap_at_estimate), 1e-6, label = label)
    expect_true(g$warned_singular, label = label)
  }
})

test_that("a US variance held inside the positive-definite cone does not count as at its bound", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  skip_if(nzchar(Sys.getenv("VELMOR_ASAN_LIB")), "the references' R code under the sanitizers")
  # Age centred at 12: the restraint holds the intercept variance at 9e-4
  # while the cone allows it down to about 1e-4, and its score points down.
  # Taking 0 for its bound, the fit reported converge 1 there, 3.8e-5 below
  # the maximum, where the dense REML still rises towards the face.
  d <- growth_centre(growth_case(12229), 12)
  pr <- growth_problem(d, "age", 2, "ar1")
  ref <- growth_reference(d, "age", 2, "ar1")
  r <- run_fit_collect(growth_args(d, list(maxit = 30L)))
  g <- growth_gap(r, ref, 2, pr)
  gm <- r$res$gammas
  G <- lower_matrix(unname(gm[growth_us_names(2)]), 2)
  phi <- gm[["R!t.cor"]]
  # The dense REML at the returned point with the intercept variance
  # lowered halfway to the cone's face, the rest as returned.
  face <- G[2, 1]^2 / G[2, 2]
  lower <- G
  lower[1, 1] <- (G[1, 1] + face) / 2
  rise <- growth_ll_at(pr, lower, phi) - growth_ll_at(pr, G, phi)
  if (identical(g$converge, 1L)) {
    expect_lt(g$gap, 1e-5)
    expect_lt(rise, 1e-6)
  } else {
    # Stopped short: the fit says which parameter holds it there.
    expect_gt(g$gap, 1e-6)
    expect_true(any(grepl("gx!us(1,1) is held", r$warnings, fixed = TRUE)))
  }
})
