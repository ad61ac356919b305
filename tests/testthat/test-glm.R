# Fixed-effects GLMs through the fit entry against glm(): the solutions, the
# linear predictors and the deviance, for each family and link, with
# binomial totals (prior weights) and an offset.

# glm() stops on a small change of the deviance, which leaves slowly
# converging links short of the maximum: it is restarted from its own
# solution until the coefficients stand still.
glm_converged <- function(family, data, w, off) {
  fit <- function(start) glm(y ~ A + x, family = family, data = data, weights = w, offset = off, start = start,
                             control = glm.control(epsilon = 1e-14, maxit = 100))
  g <- fit(NULL)
  for (i in 1:20) {
    g2 <- fit(coef(g))
    done <- max(abs(coef(g2) - coef(g))) < 1e-13
    g <- g2
    if (done) break
  }
  g
}

glm_cases <- function() {
  d <- glm_data(11)
  eta <- 0.3 + 0.8 * d$x - 0.4 * (d$A == "b")
  list(
    list(name = "binomial logit", family = binomial("logit"), y = rbinom(60, d$N, plogis(eta)) / d$N, w = TRUE),
    list(name = "binomial probit", family = binomial("probit"), y = rbinom(60, d$N, pnorm(eta - 0.6)) / d$N, w = TRUE),
    list(name = "binomial cloglog", family = binomial("cloglog"), y = rbinom(60, d$N, 1 - exp(-exp(eta - 0.8))) / d$N,
         w = TRUE),
    list(name = "poisson log", family = poisson("log"), y = rpois(60, exp(eta + d$t)), off = TRUE),
    list(name = "poisson sqrt", family = poisson("sqrt"), y = rpois(60, (1.5 + eta)^2), w = TRUE),
    list(name = "Gamma inverse", family = Gamma("inverse"), y = round(rgamma(60, 4, 4 * (0.5 + 0.3 * eta)), 4)),
    list(name = "Gamma log", family = Gamma("log"), y = round(rgamma(60, 3, 3 / exp(eta + d$t)), 4), off = TRUE),
    list(name = "negative binomial", family = MASS::negative.binomial(2.5), y = MASS::rnegbin(60, exp(1 + eta), 2.5),
         phi = 2.5, off = TRUE))
}

test_that("fixed-effects GLMs equal glm() in solutions, linear predictors and deviance", {
  skip_if_not_installed("MASS")
  d0 <- glm_data(11)
  for (case in glm_cases()) {
    d <- d0
    d$y <- case$y
    w <- if (isTRUE(case$w)) "N" else NULL
    off <- if (isTRUE(case$off)) "t" else NULL
    g <- glm_converged(case$family, d, if (is.null(w)) rep(1, nrow(d)) else d$N,
                       if (is.null(off)) rep(0, nrow(d)) else d$t)
    # The probit mean is the library's normal integral, whose coefficients are
    # held in single precision: its maximum lies within 1e-6 of glm's.
    tol <- if (case$name == "binomial probit") 1e-6 else 1e-8
    args <- fit_args(d, "y", fixed = c("A", "x"), family = fit_family(case$family, if (is.null(case$phi)) 1 else case$phi),
                     weights = w, offset = off, options = list(maxit = 40L, glmminloop = 4L))
    r <- run_fit_collect(args)
    expect_null(r$error, label = case$name)
    b <- r$res$coefficients[, 1]
    expect_equal(unname(as_glm_coef(b)), unname(coef(g)), tolerance = tol, label = case$name)
    expect_equal(-r$res$deviance, deviance(g), tolerance = tol, label = case$name)
    # The linear predictors hold the offset, as glm's do.
    expect_equal(as.vector(r$res$linear.predictors), unname(g$linear.predictors), tolerance = tol, label = case$name)
  }
})

test_that("families without a code of the library are refused", {
  d <- glm_data(11)
  d$y <- round(rgamma(60, 4, 4), 4)
  # The inverse Gaussian family has no family code.
  args <- fit_args(d, "y", fixed = c("A", "x"), family = list(id = 4L, link = 7L))
  attr(args[[1]], "traits")$family <- "inverse.gaussian"
  r <- run_fit_collect(args)
  expect_identical(r$error, "The inverse Gaussian family is not available: the library has no family code for it.")
  # Codes 6 to 8 and those beyond 9 name no family: such a fit would have
  # no weights.
  for (id in c(0L, 6L, 8L, 10L)) {
    r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = list(id = id, link = 1L)))
    expect_match(r$error, sprintf("^Family code %d is not a family of the library", id), label = id)
  }
})

# The analysis of deviance (option aodev): the table of terms added in turn,
# as anova() of glm gives it (Df, Deviance, Resid. Df, Resid. Dev, the
# intercept's row first); the result otherwise that of the full model.
test_that("the analysis of deviance equals anova() of glm for binomial and Poisson fits", {
  d <- glm_data(11)
  eta <- 0.3 + 0.8 * d$x - 0.4 * (d$A == "b")
  cases <- list(list(family = binomial(), y = rbinom(60, d$N, plogis(eta)) / d$N, w = "N"),
                list(family = poisson(), y = rpois(60, exp(eta)), w = NULL))
  for (case in cases) {
    d$y <- case$y
    g <- glm(y ~ A + x, case$family, d, weights = if (is.null(case$w)) NULL else N,
             control = glm.control(epsilon = 1e-14, maxit = 100))
    a <- anova(g)
    opt <- list(maxit = 40L, glmminloop = 4L)
    full <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(case$family),
                                     weights = case$w, options = opt))
    r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(case$family), weights = case$w,
                                  options = c(opt, aodev = 1L)))
    expect_null(r$error)
    tab <- matrix(r$res$aodev, 3)
    expect_equal(tab[, 1], a$Df, label = case$family$family)
    expect_equal(tab[, 3], a$`Resid. Df`, label = case$family$family)
    expect_equal(tab[, 2], a$Deviance, tolerance = 1e-7, label = case$family$family)
    expect_equal(tab[, 4], a$`Resid. Dev`, tolerance = 1e-7, label = case$family$family)
    expect_equal(r$res$coefficients, full$res$coefficients, tolerance = 1e-10)
    expect_equal(r$res$deviance, full$res$deviance, tolerance = 1e-10)
  }
})

# A record whose response is missing takes no part in a GLM fit, as in a
# normal one: without the missing-response factor its row is passed over,
# with it the factor's level carries the record; either way the fit is
# glm()'s on the other records, and the record has no hat, residual or
# linear predictor.
test_that("records with a missing response take no part in a GLM fit", {
  d <- glm_data(23)
  d$y <- NA
  cases <- list(list(family = poisson(), y = rpois(60, exp(0.4 + d$x)), w = NULL),
                list(family = binomial(), y = rbinom(60, d$N, plogis(-0.2 + d$x)) / d$N, w = "N"))
  miss <- c(2, 31)
  for (case in cases) {
    d$y <- case$y
    d$y[miss] <- NA
    g <- glm(y ~ A + x, case$family, d, weights = if (is.null(case$w)) NULL else N, na.action = na.exclude,
             control = glm.control(epsilon = 1e-14, maxit = 100))
    for (impute in c(FALSE, TRUE)) {
      label <- paste(case$family$family, if (impute) "with the missing-response factor" else "")
      r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(case$family), weights = case$w,
                                    impute = impute, options = list(maxit = 40L, glmminloop = 4L)))
      expect_null(r$error, label = label)
      b <- r$res$coefficients[, 1]
      expect_equal(unname(as_glm_coef(b[1:6])), unname(coef(g)), tolerance = 1e-8, label = label)
      expect_equal(-r$res$deviance, deviance(g), tolerance = 1e-8, label = label)
      expect_identical(r$res$nedf, as.integer(df.residual(g)), label = label)
      h <- hatvalues(g)
      h[miss] <- NA
      expect_equal(as.vector(r$res$hat), unname(h), tolerance = 1e-7, label = label)
      expect_true(all(is.na(r$res$residuals[miss, 1]) & is.na(r$res$linear.predictors[miss])), label = label)
      # The factor's solutions are the linear predictors of the two records.
      if (impute) expect_equal(unname(b[7:8]), unname(predict(g, d[miss, ])), tolerance = 1e-8, label = label)
    }
  }
})

# Binomial counts with their totals: a count above its total is invalid
# data, as glm() finds it, also once the counts have been recognised as
# counts and divided by their totals.
test_that("a binomial count above its total stops the fit", {
  d <- glm_data(24)
  d$y <- rbinom(60, d$N, 0.4)
  d$y[7] <- d$N[7] + 2
  expect_error(glm(y / N ~ A + x, binomial, d, weights = N), "y values must be 0 <= y <= 1")
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(binomial()), weights = "N"))
  expect_identical(r$error, "Errors in GLM.")
  expect_true(any(grepl(sprintf("Invalid Binomial/mltinomial proportion ,%f/%f in record 7", d$y[7] / d$N[7], d$N[7]),
                        r$out, fixed = TRUE)))
})

# A response at one bound in every record: glm() drives the linear predictor
# towards infinity; the fit said only "Iteration failed; ifault: 2130" after
# warnings of a residual sum of squares of 1e-14, and later "Errors in GLM."
# with the reason on the console only. It now stops before the fit with the
# reason, naming the response. A single record off the bound is a fit as
# usual.
test_that("a binomial or Poisson response at one bound in every record stops the fit with its reason", {
  d <- glm_data(24)
  cases <- list(list(y = rep(0, 60), fam = binomial(), text = "binomial response is 0"),
                list(y = d$N, fam = binomial(), w = "N", text = "binomial response is at its total"),
                list(y = rep(1, 60), fam = binomial(), text = "binomial response is at its total"),
                list(y = rep(0, 60), fam = poisson(), text = "Poisson response is 0"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    d$y <- cs$y
    w <- cs$w
    r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(cs$fam), weights = w))
    expect_identical(r$error, paste0("The ", sub(" is ", " y is ", cs$text),
                                     " in every record: the model has no finite estimates."), label = k)
    d$y[5] <- if (cs$text == "binomial response is at its total") d$y[5] - 1 else 1
    r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(cs$fam), weights = w,
                                  options = list(maxit = 4L)))
    expect_false(any(grepl("no finite estimates", r$out, fixed = TRUE)), label = k)
  }
})

# Data that a term separates: the maximum of the likelihood lies at an
# infinite estimate, where glm() warns of fitted probabilities of 0 or 1.
# The fit stops with its linear predictors beyond the bound at which the
# working-variable step holds the mean, and says so; data that no term
# separates give no such warning.
test_that("binomial fits warn of fitted probabilities of 0 or 1 where a term separates the data", {
  d <- glm_data(25)
  d$y <- as.numeric(d$x > 1)
  seen <- character()
  withCallingHandlers(glm(y ~ A + x, binomial, d), warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("fitted probabilities numerically 0 or 1", seen)))
  d$z <- rbinom(60, 1, 0.5)
  d$z[d$A == "c"] <- 0
  for (link in c("logit", "probit", "cloglog")) {
    for (y in c("y", "z")) {
      r <- run_fit_collect(fit_args(d, y, fixed = c("A", "x"), family = fit_family(binomial(link)),
                                    options = list(maxit = 8L)))
      expect_null(r$error, label = paste(link, y))
      eta <- r$res$linear.predictors
      n <- sum(switch(link, logit = abs(eta) > 10, probit = abs(eta) > 5, cloglog = eta < -10 | eta > 2.3))
      expect_gt(n, 0)
      expect_true(sprintf(paste("%d fitted probabilities are numerically 0 or 1: a term may separate the data,",
                                "and its estimate is then not finite."), n) %in% r$warnings, label = paste(link, y))
    }
  }
  d$y <- rbinom(60, d$N, plogis(d$x - 0.5)) / d$N
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(binomial()), weights = "N"))
  expect_identical(r$warnings, character())
})

# Ordinal responses: the cumulative multinomial with one design row per
# record and threshold, the residual taking each record's tridiagonal block
# of weights. The cases cross the record pass's block of 1,000 design rows
# (600 records of 2 thresholds; 300 of 4, whose block is 1,000 rows).
test_that("ordinal fits equal MASS::polr in linear predictors and deviance", {
  skip_if_not_installed("MASS")
  cases <- list(
    list(link = "logistic", code = 2L, K = 3, n = 600, fixed = "x"),
    list(link = "probit", code = 3L, K = 5, n = 300, fixed = c("x", "A")),
    list(link = "cloglog", code = 4L, K = 4, n = 80, fixed = c("x", "A"), weights = TRUE))
  for (case in cases) {
    d <- ordinal_data(case$n + case$K, case$n, case$K, probit = case$link == "probit")
    d$w <- if (isTRUE(case$weights)) rep(1:3, length.out = case$n) else 1
    T <- case$K - 1
    p <- MASS::polr(reformulate(case$fixed, "factor(y)"), data = d, weights = w, method = case$link,
                    control = list(reltol = 1e-14, maxit = 1000))
    args <- fit_args(d, "y", fixed = case$fixed, family = list(id = 9L, link = case$code), thresholds = T,
                     weights = if (isTRUE(case$weights)) "w", options = list(maxit = 40L, glmminloop = 4L))
    r <- run_fit_collect(args)
    expect_null(r$error, label = case$link)
    X <- model.matrix(reformulate(case$fixed), d)[, -1, drop = FALSE]
    # polr: P(y <= k) = F(zeta_k - X beta), rows record after record.
    lp <- as.vector(t(outer(-drop(X %*% coef(p)), p$zeta, "+")))
    expect_equal(as.vector(r$res$linear.predictors), lp, tolerance = 1e-6, label = case$link)
    expect_equal(-r$res$deviance, deviance(p), tolerance = 1e-7, label = case$link)
    expect_equal(unname(r$res$coefficients[T + 2, 1]), -unname(coef(p)[["x"]]), tolerance = 1e-6, label = case$link)
  }
})

# Without a design row per threshold the residual cannot read the
# multinomial weights: such a fit is refused before it starts.
test_that("a cumulative multinomial fit without design rows per threshold is refused", {
  d <- ordinal_data(8, 60, 2)
  r <- run_fit_collect(fit_args(d, "y", fixed = "x", family = list(id = 9L, link = 2L), thresholds = 1))
  expect_match(r$error, "^The cumulative multinomial family needs at least 2 thresholds .* is 1;")
  d <- ordinal_data(8, 60, 3)
  args <- fit_args(d, "y", fixed = "x", family = list(id = 9L, link = 2L), thresholds = 2)
  attr(args[[1]], "traits")$mvar.method <- "none"
  expect_match(run_fit_collect(args)$error, "must be \"ASMN\"\\.$")
})
