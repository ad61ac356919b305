# Records whose response is missing (NA in the response column) take no part
# in a fixed-effects fit: the results are those of the other records, and
# their residuals and linear predictors are NA (with a random term:
# test-fit-mixed.R).

# The library's design of the intercept and the fixed terms (factors with
# full indicator coding, covariates as they are).
fixed_design <- function(d, fixed) {
  cols <- lapply(fixed, function(v) if (is.factor(d[[v]])) model.matrix(~ d[[v]] - 1) else d[[v]])
  do.call(cbind, c(list(1), cols))
}

# The REML log-likelihood of a fixed-effects fit whose estimable equations
# are the columns est of X.
fixed_reml <- function(X, est, s2, nu) {
  -0.5 * (as.numeric(determinant(crossprod(X[, est, drop = FALSE]))$modulus) + nu * log(s2) + nu)
}

test_that("records with a missing response take no part in a fixed-effects fit", {
  cases <- list(
    list(data = oneway_data(), fixed = "g", missing = 3),
    list(data = oneway_data(), fixed = "g", missing = c(1, 4, 7)),
    list(data = layout_data(), fixed = c("A", "x"), missing = c(2, 5, 6, 11)))
  for (cs in cases) {
    d <- cs$data
    d$y[cs$missing] <- NA
    label <- paste(cs$fixed, collapse = "+")
    res <- run_fit(fit_args(d, "y", fixed = cs$fixed))
    expect_identical(res$ifault, 0L, label = label)
    expect_identical(res$converge, 1L, label = label)

    fit <- lm(reformulate(cs$fixed, "y"), d, na.action = na.exclude)
    ok <- !is.na(d$y)
    expect_identical(res$nedf, as.integer(df.residual(fit)), label = label)
    expect_equal(res$sigma2, summary(fit)$sigma^2, tolerance = 1e-12, label = label)
    expect_equal(unname(res$residuals[, "e"]), unname(resid(fit)), tolerance = 1e-10, label = label)
    expect_equal(res$linear.predictors, unname(fitted(fit)), tolerance = 1e-10, label = label)
    expect_true(all(is.na(res$residuals[!ok])) && all(is.na(res$linear.predictors[!ok])), label = label)

    X <- fixed_design(d, cs$fixed)[ok, ]
    est <- res$coefficients[-1] != 0
    expect_identical(sum(est), fit$rank, label = label)
    expect_equal(res$loglik, fixed_reml(X, est, res$sigma2, df.residual(fit)), tolerance = 1e-10, label = label)
  }
})

test_that("a fixed missing-response factor imputes the missing responses", {
  d <- oneway_data()
  d$y[c(3, 8)] <- NA
  plain <- run_fit(fit_args(d, "y", fixed = "g"))
  res <- run_fit(fit_args(d, "y", fixed = "g", impute = TRUE))
  fit <- lm(y ~ g, d, na.action = na.exclude)
  expect_identical(res$ifault, 0L)
  for (el in c("loglik", "sigma2", "nedf")) expect_equal(res[[el]], plain[[el]], tolerance = 1e-10, info = el)
  expect_equal(res$coefficients[1:6, "bu"], plain$coefficients[, "bu"], tolerance = 1e-10)
  # The factor's two solutions are the fitted values of the two records.
  expect_equal(res$coefficients[7:8], unname(predict(fit, d[c(3, 8), ])), tolerance = 1e-10)
  expect_true(all(is.na(res$residuals[c(3, 8)])))
  expect_true(all(is.na(res$linear.predictors[c(3, 8)])))
  expect_equal(res$residuals[-c(3, 8)], unname(resid(fit))[-c(3, 8)], tolerance = 1e-10)
})

test_that("records whose weight is missing or not positive take no part, as in lm and lmer on the other records", {
  # A missing weight reaches the fit as the missing-value code, a tiny
  # negative weight: such records used to stay in the residual df and add
  # -log|w| (85 each) to the log-determinant, and a negative weight entered
  # the equations with its sign. The warning says they are treated as zero.
  set.seed(3)
  n <- 120
  d <- data.frame(x = round(rnorm(n), 2), w = round(runif(n, 0.5, 2), 2), g = factor(sample(12, n, TRUE)))
  d$y <- round(1 + d$x + rnorm(12)[d$g] + rnorm(n) / sqrt(d$w), 3)
  d <- reml_data(d)
  cases <- list(zero = list(at = c(2, 9, 40), w = 0), missing = list(at = c(2, 9, 40), w = NA),
                negative = list(at = c(5, 60), w = -1), "missing, two responses too" = list(at = c(7, 8, 30), w = NA, y = 7:8))
  for (label in names(cases)) {
    cs <- cases[[label]]
    dd <- d
    dd$w[cs$at] <- cs$w
    dd$y[cs$y] <- NA
    ok <- !is.na(dd$w) & dd$w > 0 & !is.na(dd$y)
    fit <- lm(y ~ x, dd[ok, ], weights = w)
    nu <- df.residual(fit)
    r <- run_fit_collect(fit_args(dd, "y", fixed = "x", weights = "w"))
    expect_true(sprintf("%d negative weights may have been treated as zero", length(cs$at)) %in% r$warnings, label = label)
    expect_identical(r$res$nedf, as.integer(nu), label = label)
    expect_equal(r$res$sigma2, summary(fit)$sigma^2, tolerance = 1e-10, label = label)
    expect_equal(unname(r$res$coefficients[2:3]), unname(coef(fit)), tolerance = 1e-10, label = label)
    expect_equal(r$res$loglik, as.numeric(logLik(fit, REML = TRUE)) + nu / 2 * log(2 * pi), tolerance = 1e-10, label = label)
    if (!requireNamespace("lme4", quietly = TRUE)) next
    peer <- lme4::lmer(y ~ x + (1 | g), dd[ok, ], weights = w, REML = TRUE,
                       control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10)))
    r <- run_fit_collect(fit_args(dd, "y", fixed = "x", random = "g", weights = "w", options = reml_options))
    expect_identical(r$res$nedf, as.integer(nu), label = label)
    expect_equal(r$res$sigma2, sigma(peer)^2, tolerance = 1e-6, label = label)
    expect_equal(r$res$gammas[["g!g.var"]] * r$res$sigma2, as.data.frame(lme4::VarCorr(peer))$vcov[1], tolerance = 1e-5,
                 label = label)
    expect_equal(r$res$loglik, as.numeric(logLik(peer)) + nu / 2 * log(2 * pi), tolerance = 1e-8, label = label)
  }
})

test_that("records whose weight is not positive leave the residual variances of their sections alone", {
  skip_if_not_installed("nlme")
  # A residual variance per section (nlme's varIdent) beside the weights
  # (varFixed of 1/w). A record of weight 0 added the log of its section's
  # variance to the log-determinant (the log-likelihood 0.6 low, the
  # variances off by 3e-5 relative), and one of a negative or missing
  # weight stayed in the section's score.
  set.seed(43)
  n <- 300
  d <- data.frame(grp = factor(rep(c("a", "b"), c(140, 160))), x = round(rnorm(n), 2), w = round(runif(n, 0.5, 2), 2))
  d$y <- round(1 + 0.3 * d$x + rnorm(n) * c(1, 2)[as.integer(d$grp)] / sqrt(d$w), 3)
  nn <- table(d$grp)
  rs <- lapply(levels(d$grp), function(g) list(variance = fit_entry("idv", setNames(1, paste0("R!", g, ".var")), size = nn[[g]]),
                                               units = fit_entry("id", NA_real_, struc = fit_rec(nn[[g]]))))
  names(rs) <- levels(d$grp)
  for (w in list(c(0, 1, 0, 1), c(0, NA, 0, -1))) {
    label <- paste(w, collapse = ",")
    dd <- d
    dd$w[c(3, 7, 150, 200)] <- w
    res <- run_fit(fit_args(dd, "y", fixed = "x", rstruc = rs, weights = "w", options = list(maxit = 30L, extra = 2L)))
    ok <- !is.na(dd$w) & dd$w > 0
    kept <- dd[ok, ]
    kept$v <- 1 / kept$w
    peer <- nlme::gls(y ~ x, kept, method = "REML", weights = nlme::varComb(nlme::varIdent(form = ~ 1 | grp), nlme::varFixed(~ v)),
                      control = nlme::glsControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500))
    ratio <- c(1, coef(peer$modelStruct$varStruct[[1]], unconstrained = FALSE))
    expect_gls_as(res, peer, res$gammas[c("R!a.var", "R!b.var")] * res$sigma2, sigma(peer)^2 * ratio^2, label, tol = 1e-6)
    expect_identical(res$nedf, as.integer(sum(ok) - 2), label = label)
  }
})
