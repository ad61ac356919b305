# GLMMs with one random factor through the fit entry against penalized
# quasi-likelihood (pql_reference, helper-glm.R).

test_that("binomial and Poisson GLMMs with a random intercept equal penalized quasi-likelihood", {
  d <- glmm_data(5)
  cases <- list(
    list(family = binomial(), y = rbinom(nrow(d), d$N, plogis(-0.3 + d$x + d$u)) / d$N, w = "N"),
    list(family = poisson(), y = rpois(nrow(d), exp(0.4 + 0.6 * d$x + d$u)), w = NULL))
  for (case in cases) {
    d$y <- case$y
    ref <- pql_reference(d, case$family, if (is.null(case$w)) rep(1, nrow(d)) else d$N)
    args <- fit_args(d, "y", fixed = c("A", "x"), random = "g", family = fit_family(case$family), weights = case$w,
                     options = list(maxit = 60L, glmminloop = 4L))
    r <- run_fit_collect(args)
    expect_null(r$error)
    b <- r$res$coefficients[, 1]
    fx <- as_glm_coef(b, nA = 2)
    expect_equal(unname(r$res$gammas[["g!g.var"]]), ref$sigma2, tolerance = 1e-5, label = case$family$family)
    expect_equal(unname(fx), unname(ref$fixed), tolerance = 1e-5, label = case$family$family)
    expect_equal(as.vector(r$res$linear.predictors), ref$eta, tolerance = 1e-5, label = case$family$family)
  }
})

# Simulated data of the families over 40 to 120 groups with group variances
# 0.3 to 1.5: each pass of a GLM iteration fits a new working variate, so
# the log-likelihoods of two passes are not comparable, and no pass may be
# held back on them. The fit reaches the fixed point within the default
# iteration limit.
test_that("GLMMs with a group variance that is not small converge to the penalized quasi-likelihood point", {
  cases <- list(
    list(family = poisson(), q = 100, s2 = 1.4, n = 300, seed = 41),
    list(family = binomial(), q = 40, s2 = 0.3, n = 200, seed = 46),
    list(family = poisson(), q = 60, s2 = 0.6, n = 240, seed = 43),
    list(family = binomial(), q = 120, s2 = 1.5, n = 360, seed = 44))
  for (case in cases) {
    d <- glmm_data(case$seed, n = case$n, q = case$q)
    u <- rnorm(case$q, 0, sqrt(case$s2))[d$g]
    binom <- case$family$family == "binomial"
    d$y <- if (binom) rbinom(nrow(d), d$N, plogis(-0.2 + d$x + u)) / d$N else rpois(nrow(d), exp(0.3 + 0.5 * d$x + u))
    ref <- pql_reference(d, case$family, if (binom) d$N else rep(1, nrow(d)))
    args <- fit_args(d, "y", fixed = c("A", "x"), random = "g", family = fit_family(case$family),
                     weights = if (binom) "N")
    r <- run_fit_collect(args)
    label <- sprintf("%s, %d groups", case$family$family, case$q)
    expect_null(r$error, label = label)
    expect_identical(r$warnings, character(), label = label)
    expect_identical(r$res$converge, 1L, label = label)
    expect_equal(unname(r$res$gammas[["g!g.var"]]), ref$sigma2, tolerance = 1e-5, label = label)
    expect_equal(unname(as_glm_coef(r$res$coefficients[, 1], nA = 2)), ref$fixed, tolerance = 1e-5, label = label)
    expect_equal(as.vector(r$res$linear.predictors), ref$eta, tolerance = 1e-5, label = label)
  }
})

# The cumulative multinomial with a random factor: the records' tridiagonal
# weight blocks against a dense PQL reference.
test_that("ordinal GLMMs with a random intercept equal penalized quasi-likelihood", {
  cases <- list(list(link = "logit", code = 2L, K = 3, seed = 11), list(link = "probit", code = 3L, K = 4, seed = 7))
  for (case in cases) {
    d <- ordinal_data(case$seed, 100, case$K, probit = case$link == "probit", q = 12)
    T <- case$K - 1
    ref <- ordinal_pql_reference(d, T, case$link)
    args <- fit_args(d, "y", fixed = "x", random = "g", family = list(id = 9L, link = case$code), thresholds = T,
                     options = list(maxit = 60L, glmminloop = 4L))
    r <- run_fit_collect(args)
    expect_null(r$error, label = case$link)
    expect_equal(unname(r$res$gammas[["g!g.var"]]), ref$sigma2, tolerance = 1e-5, label = case$link)
    expect_equal(unname(r$res$coefficients[2:(T + 2), 1]), ref$fixed, tolerance = 1e-5, label = case$link)
    expect_equal(as.vector(r$res$linear.predictors), ref$eta, tolerance = 1e-5, label = case$link)
  }
})

# Record weights (prior weights of a normal fit, the iterative weights of a
# GLM) beside a residual correlated within subjects: R = W^-1/2 C W^-1/2,
# whose derivative's working variates take the weighted residuals. The fit
# is the dense REML maximum of its own final working variate (for the GLMs
# the fixed point of penalized quasi-likelihood) in the group variance, the
# correlation, the linear predictor and the log-likelihood, whose residual
# log-determinant holds the weights (log |R| = log |C| - sum log w), as that
# of an uncorrelated residual does.
test_that("weights beside an AR(1) residual within subjects give the REML maximum of the working variate", {
  d <- ar1_glmm_data(1)
  n <- nrow(d)
  cases <- list(
    list(name = "normal, prior weights", family = NULL, y = round(d$eta + rnorm(n, 0, 0.5 / sqrt(d$w)), 4), w = "w"),
    list(name = "Poisson, offset", family = poisson(), y = rpois(n, exp(d$eta + d$t)), off = "t"),
    list(name = "binomial, totals", family = binomial(), y = rbinom(n, d$N, plogis(d$eta)) / d$N, w = "N"))
  X <- model.matrix(~ A + x, d)
  for (cs in cases) {
    d$y <- cs$y
    rs <- list(units = list(variance = fit_entry("idv", c("R!variance" = 1), con = if (is.null(cs$family)) "P" else "F",
                                                 size = n),
                            t = fit_entry("ar1", c("R!t.cor" = 0.3), con = "U", tgamma = 3L,
                                          struc = fit_rec(n, 1, fields = list("6" = 1)))))
    args <- fit_args(d, "y", fixed = c("A", "x"), random = "g", rstruc = rs, nest = list(name = "t", by = "s", sort = "time"),
                     family = if (!is.null(cs$family)) fit_family(cs$family), weights = cs$w, offset = cs$off,
                     options = list(maxit = 40L, extra = if (is.null(cs$family)) 4L else 0L))
    r <- run_fit_collect(args)
    expect_null(r$error, label = cs$name)
    eta <- as.vector(r$res$linear.predictors)
    off <- if (is.null(cs$off)) 0 else d[[cs$off]]
    if (is.null(cs$family)) {
      z <- d$y
      w <- d$w
    } else {
      mu <- cs$family$linkinv(eta)
      me <- cs$family$mu.eta(eta)
      z <- eta - off + (d$y - mu) / me
      w <- (if (is.null(cs$w)) 1 else d[[cs$w]]) * me^2 / cs$family$variance(mu)
    }
    ref <- ar1_dense_reml(d, X, z, w, ratio = is.null(cs$family))
    expect_equal(unname(r$res$gammas[c("g!g.var", "R!t.cor")]), c(ref$s, ref$rho), tolerance = 1e-5, label = cs$name)
    expect_equal(eta, ref$eta + off, tolerance = 1e-5, label = cs$name)
    expect_equal(r$res$loglik, ref$ll, tolerance = 1e-7, label = cs$name)
  }
})

# A random intercept and slope per group sharing an unstructured 2 x 2
# matrix (terms g and x:g): the fit is the dense REML maximum of its own
# final working variate, the fixed point of penalized quasi-likelihood.
test_that("GLMMs with a random intercept and slope (unstructured G) reach the fixed point of penalized quasi-likelihood", {
  d <- glm_data(17, n = 240)
  d$g <- factor(sample(24, nrow(d), TRUE))
  b <- MASS::mvrnorm(24, c(0, 0), matrix(c(0.4, -0.1, -0.1, 0.3), 2))
  eta <- -0.3 + 0.8 * d$x + b[d$g, 1] + b[d$g, 2] * d$x
  cases <- list(list(family = poisson(), y = rpois(nrow(d), exp(eta + d$t)), off = "t"),
                list(family = binomial(), y = rbinom(nrow(d), d$N, plogis(eta)) / d$N, w = "N"))
  terms <- c("g", "x:g")
  gx <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", c(0.3, 0, 0.1), 2),
             id = fit_entry("id", NA_real_, struc = fit_rec(24, 0)))
  X <- model.matrix(~ A + x, d)
  for (cs in cases) {
    label <- cs$family$family
    d$y <- cs$y
    args <- fit_args(d, "y", fixed = c("A", "x"), random = terms, str.group = list(gx = terms), gstruc = list(gx = gx),
                     family = fit_family(cs$family), weights = cs$w, offset = cs$off, options = list(maxit = 40L))
    r <- run_fit_collect(args)
    expect_null(r$error, label = label)
    expect_identical(r$res$converge, 1L, label = label)
    lp <- as.vector(r$res$linear.predictors)
    off <- if (is.null(cs$off)) 0 else d[[cs$off]]
    mu <- cs$family$linkinv(lp)
    me <- cs$family$mu.eta(lp)
    w <- (if (is.null(cs$w)) 1 else d[[cs$w]]) * me^2 / cs$family$variance(mu)
    ref <- us_dense_reml(d, X, lp - off + (d$y - mu) / me, w)
    expect_equal(unname(r$res$gammas[c("gx!us(1,1)", "gx!us(2,1)", "gx!us(2,2)")]), ref$G, tolerance = 1e-5, label = label)
    expect_equal(lp, ref$eta + off, tolerance = 1e-5, label = label)
    expect_equal(r$res$loglik, ref$ll, tolerance = 1e-7, label = label)
  }
})

# Two traits per record, a GLM first trait beside a normal second one, an
# unstructured trait matrix within records and Trait:g with G = US (x) I:
# the residual's rows carry different weights within a record (the
# iterative weights of the GLM trait, 1 on the normal trait, which takes no
# share of the binomial totals), so that the trait structure's scores and
# working variates take each row's own weight. The fit reaches the fixed
# point of penalized quasi-likelihood computed densely. The binomial case
# has responses of either trait missing (records of three trait patterns).
test_that("a GLM trait beside a normal trait reaches the fixed point of penalized quasi-likelihood", {
  cases <- list(list(family = poisson(), seed = 3, missing = 0),
                list(family = binomial(), seed = 3, missing = 8))
  for (cs in cases) {
    label <- cs$family$family
    binom <- label == "binomial"
    d <- mt_glm_data(cs$seed, cs$family)
    if (cs$missing > 0) {
      d$y1[sample(nrow(d), cs$missing)] <- NA
      d$y2[sample(nrow(d), cs$missing)] <- NA
    }
    ref <- mt_pql_reference(d, cs$family, if (binom) d$N else rep(1, nrow(d)))
    gs <- list("Trait:g" = list(variance = fit_entry("str", numeric(0)), us = fit_us("Trait:g", c(0.3, 0, 0.3), 2),
                                id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$g)))))
    args <- fit_args(d, c("y1", "y2"), fixed = "Trait:x", random = "Trait:g", gstruc = gs,
                     family = list(fit_family(cs$family), list(id = 1L, link = 1L)), weights = if (binom) "N",
                     options = list(maxit = 30L))
    r <- run_fit_collect(args)
    expect_null(r$error, label = label)
    expect_identical(r$warnings, character(), label = label)
    expect_identical(r$res$converge, 1L, label = label)
    expect_equal(unname(r$res$gammas[mt_us_names("Trait:g", 2)]), ref$G, tolerance = 1e-6, label = label)
    expect_equal(unname(r$res$gammas[mt_us_names("R!trait", 2)]), ref$R, tolerance = 1e-6, label = label)
    expect_equal(unname(r$res$coefficients[2:5]), ref$fixed, tolerance = 1e-6, label = label)
    expect_equal(as.vector(r$res$linear.predictors), ref$eta, tolerance = 1e-6, label = label)
    expect_lt(abs(r$res$loglik - ref$ll), 1e-6, label = label)
  }
})

# PQL fits at the default options (maxit 13, glmminloop 1) stop at the
# fixed point of the working variate: Poisson, binomial and gamma (log link,
# scale estimated) with one and with two crossed random factors, against the
# dense PQL loop iterated to 1e-10 (pql_multi_reference). The log-likelihood
# rule stopped fits like these up to 2e-4 short in the variances.
test_that("PQL fits at the default options stop at the fixed point of the working variate", {
  cases <- expand.grid(family = c("poisson", "binomial", "gamma"), factors = 1:2, stringsAsFactors = FALSE)
  cases$seed <- c(3, 1, 2, 1, 2, 3)
  for (i in seq_len(nrow(cases))) {
    cs <- pql_case(cases$seed[i], cases$family[i], cases$factors[i])
    r <- run_fit_collect(cs$args)
    label <- sprintf("%s, %d factors", cases$family[i], cases$factors[i])
    expect_null(r$error, label = label)
    expect_identical(r$res$converge, 1L, label = label)
    dist <- pql_distance(r, cs)
    expect_lt(dist$variances, 1e-6, label = label)
    expect_lt(dist$eta, 1e-6, label = label)
  }
})

# A GLM fit returns one evaluated pass: the variance parameters, the log-
# likelihood and the linear predictor of the same parameters on the same
# working variate. The working variate of that pass is the linear predictor
# plus the residual, and its iterative weights are R^-1 e / e (outlier
# statistics, aom 1: R = W^-1 with the residual scale 1); the dense REML of
# that variate at the returned variances gives the log-likelihood and the
# linear predictor X b + Z u. Stopped at the limit (maxit 2, the last
# update far from the point evaluated) and converged (aom adds the pass
# its statistics need). Before, the fit returned the last update beside
# the log-likelihood and linear predictor of the point before it: here 0.14
# to 4.2 units and 0.1 to 0.15 apart at the limit, linear predictors up to
# 2e-9 apart converged.
test_that("a GLM fit's variance parameters, log-likelihood and linear predictor belong to one pass", {
  cases <- expand.grid(family = c("poisson", "binomial"), factors = 1:2, maxit = c(2L, 13L), stringsAsFactors = FALSE)
  cases$seed <- c(3, 1, 1, 3)
  for (i in seq_len(nrow(cases))) {
    cs <- pql_case(cases$seed[i], cases$family[i], cases$factors[i], reference = FALSE)
    label <- sprintf("%s, %d factors, maxit %d", cases$family[i], cases$factors[i], cases$maxit[i])
    args <- cs$args
    args[[6]][c("aom", "maxit")] <- list(1L, cases$maxit[i])
    r <- run_fit_collect(args)
    expect_null(r$error, label = label)
    res <- r$res
    expect_identical(res$converge, if (cases$maxit[i] == 2L) 0L else 1L, label = label)
    e <- res$residuals[, 1]
    z <- as.vector(res$linear.predictors) + e
    w <- res$residuals[, 2] / e
    if (cases$family[i] == "poisson") {
      # The weights are the means of the linear predictor the variate was
      # formed at: z = log(mu) + (y - mu) / mu.
      expect_lt(max(abs(log(w) + (cs$d$y - w) / w - z)), 1e-8, label = label)
    }
    s <- unname(res$gammas[paste0(cs$random, "!", cs$random, ".var")])
    X <- model.matrix(~ A + x, cs$d)
    V <- Reduce(`+`, Map(function(f, v) v * tcrossprod(indicator(cs$d[[f]])), cs$random, s)) + diag(1 / w)
    ref <- reml_from_v(z, X, V, list())
    expect_lt(abs(res$loglik - ref$ll), 1e-9, label = label)
    expect_lt(max(abs(as.vector(res$linear.predictors) - (z - drop(ref$P %*% z) / w))), 1e-10, label = label)
  }
})

# A crossed GLMM eliminates in the same fill-reducing order on every pass,
# whatever the order of its terms, as the normal fit of the design does: the
# factor of every pass, traced, has the same entries in both term orders and
# in the normal fit, and the estimates agree. A is the larger factor (300
# levels, more than the absorption's dense-tail minimum of 128 rows, which
# its equations fill when they are eliminated last).
test_that("a crossed GLMM eliminates in the fill-reducing order whatever the order of its terms", {
  set.seed(12)
  n <- 1500
  d <- data.frame(x = round(runif(n), 3), A = factor(sample(300, n, TRUE), levels = 1:300),
                  B = factor(sample(12, n, TRUE), levels = 1:12))
  d$y <- rpois(n, exp(0.3 + 0.5 * d$x + rnorm(300, 0, 0.5)[d$A] + rnorm(12, 0, 0.4)[d$B]))
  fits <- lapply(list(c("A", "B"), c("B", "A")), function(terms) {
    run_fit_traced(fit_args(d, "y", fixed = "x", random = terms, family = fit_family(poisson())))
  })
  entries <- lapply(fits, function(r) as.numeric(sub(".*Factor entries +", "", grep("Factor entries", r$trace, value = TRUE))))
  normal <- run_fit_traced(fit_args(d, "y", fixed = "x", random = c("A", "B")))
  gaussian <- as.numeric(sub(".*Factor entries +", "", grep("Factor entries", normal$trace, value = TRUE)))
  expect_gt(length(entries[[1]]), 3)
  expect_equal(unique(entries[[1]]), gaussian[1])
  expect_equal(unique(entries[[2]]), gaussian[1])
  for (r in fits) expect_identical(r$res$converge, 1L)
  g <- c("A!A.var", "B!B.var")
  expect_equal(unname(fits[[1]]$res$gammas[g]), unname(fits[[2]]$res$gammas[g]), tolerance = 1e-8)
  expect_equal(fits[[1]]$res$loglik, fits[[2]]$res$loglik, tolerance = 1e-10)
  expect_equal(as.vector(fits[[1]]$res$linear.predictors), as.vector(fits[[2]]$res$linear.predictors), tolerance = 1e-8)
})
