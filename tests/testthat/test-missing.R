# Records whose response is missing (NA in the response column) take no part
# in the fit: the results are those of the other records, and their residuals
# and linear predictors are NA.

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
    expect_equal(res$residuals, unname(resid(fit)), tolerance = 1e-10, label = label)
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
  expect_equal(res$coefficients[1:6], plain$coefficients, tolerance = 1e-10)
  # The factor's two solutions are the fitted values of the two records.
  expect_equal(res$coefficients[7:8], unname(predict(fit, d[c(3, 8), ])), tolerance = 1e-10)
  expect_true(all(is.na(res$residuals[c(3, 8)])))
  expect_true(all(is.na(res$linear.predictors[c(3, 8)])))
  expect_equal(res$residuals[-c(3, 8)], unname(resid(fit))[-c(3, 8)], tolerance = 1e-10)
})

# A random term at its starting variance ratio (the variance update does not
# run yet), as in test-fit-mixed.R: the solutions, the residual scale and
# the REML log-likelihood against a dense computation on the records whose
# response is there.
mixed_dense <- function(d, gamma) {
  d <- d[!is.na(d$y), ]
  X <- matrix(1, nrow(d), 1)
  Z <- model.matrix(~ g - 1, d)
  q <- ncol(Z)
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + diag(q) / gamma))
  b <- solve(C, c(crossprod(X, d$y), crossprod(Z, d$y)))
  nu <- nrow(d) - 1
  H <- diag(nrow(d)) + gamma * tcrossprod(Z)
  Hi <- solve(H)
  P <- Hi - Hi %*% X %*% solve(crossprod(X, Hi %*% X), crossprod(X, Hi))
  s2 <- drop(crossprod(d$y, P %*% d$y)) / nu
  ll <- -0.5 * (determinant(H)$modulus + determinant(crossprod(X, Hi %*% X))$modulus + nu * log(s2) + nu)
  list(b = b, s2 = s2, nu = nu, ll = as.numeric(ll))
}

test_that("records with a missing response take no part in a fit with a random term", {
  set.seed(1)
  d <- data.frame(g = factor(rep(letters[1:6], each = 5)))
  d$y <- 10 + rnorm(6)[as.integer(d$g)] + rnorm(nrow(d), sd = 0.5)
  d <- d[c("y", "g")]
  # One missing response; several, among them every record of level f.
  for (missing in list(7, c(2, 9, 14, 26:30))) {
    dm <- d
    dm$y[missing] <- NA
    res <- suppressWarnings(run_fit(fit_args(dm, "y", random = "g", options = list(maxit = 1L))))
    ref <- mixed_dense(dm, 0.1)
    label <- paste(missing, collapse = ",")
    expect_equal(res$coefficients[-1], ref$b, tolerance = 1e-10, ignore_attr = TRUE, label = label)
    expect_equal(res$sigma2, ref$s2, tolerance = 1e-10, label = label)
    expect_identical(res$nedf, as.integer(ref$nu), label = label)
    expect_equal(res$loglik, ref$ll, tolerance = 1e-10, label = label)
    fitted <- ref$b[1] + ref$b[-1][as.integer(dm$g)]
    ok <- !is.na(dm$y)
    expect_equal(res$linear.predictors[ok], unname(fitted[ok]), tolerance = 1e-10, label = label)
    expect_equal(res$residuals[ok], unname(dm$y - fitted)[ok], tolerance = 1e-10, label = label)
    expect_true(all(is.na(res$residuals[!ok])) && all(is.na(res$linear.predictors[!ok])), label = label)
  }
})
