# A fixed-effects model through the fit entry: the iteration builds, orders
# and absorbs the equations, and the result list carries least squares.

lm_design <- function(d) {
  # The library's coding: intercept, A with full indicators, x, then A:B
  # with A varying slowest (see the design-step test of the driver).
  full <- lapply(d[c("A", "B")], contrasts, contrasts = FALSE)
  X <- model.matrix(~ A + x + A:B, d, contrasts.arg = full)
  ab <- as.vector(outer(levels(d$A), levels(d$B), function(a, b) paste0("A", a, ":B", b)))
  ab <- as.vector(t(matrix(ab, nlevels(d$A))))
  X[, c("(Intercept)", paste0("A", levels(d$A)), "x", ab)]
}

test_that("a fixed-effects model gives the least-squares fit in one iteration", {
  d <- layout_data()
  args <- fit_args(d, "y", fixed = c("A", "x", "A:B"))
  res <- run_fit(args)
  expect_identical(res$ifault, 0L)
  expect_identical(res$converge, 1L)

  fit <- lm(y ~ A + x + A:B, d)
  X <- lm_design(d)
  n <- nrow(d)
  rank <- qr(X)$rank
  b <- res$coefficients[-1]
  est <- b != 0
  # Aliased equations come back with solution 0; the others are a basis of
  # the column space.
  expect_identical(sum(est), rank)
  expect_identical(res$nsing, ncol(X) - rank)
  expect_identical(qr(X[, est])$rank, rank)
  XS <- X[, est, drop = FALSE]
  expect_equal(unname(b[est]), unname(solve(crossprod(XS), crossprod(XS, d$y))[, 1]), tolerance = 1e-10)
  expect_equal(as.vector(XS %*% b[est]), unname(fitted(fit)), tolerance = 1e-10)
  expect_equal(res$residuals[seq_len(n)], unname(resid(fit)), tolerance = 1e-10)

  nu <- n - rank
  s2 <- sum(resid(fit)^2) / nu
  expect_identical(res$nedf, as.integer(nu))
  expect_identical(res$nedf, as.integer(df.residual(fit)))
  expect_equal(res$sigma2, s2, tolerance = 1e-12)
  expect_equal(res$sigma2, summary(fit)$sigma^2, tolerance = 1e-12)
  ld <- as.numeric(determinant(crossprod(XS))$modulus)
  expect_equal(res$det, ld, tolerance = 1e-10)
  expect_equal(res$loglik, -0.5 * (ld + nu * log(s2) + nu), tolerance = 1e-10)
  # The variances of the solutions in the scale of the equations: the
  # diagonal of (X'X)^-1 over the estimable equations, 0 for aliased ones.
  v <- res$vcoeff[-1]
  expect_equal(unname(v[est]), unname(diag(solve(crossprod(XS)))), tolerance = 1e-10)
  # lm() in the same coding: vcov is sigma^2 (X'X)^-1, and vcoeff carries no sigma^2.
  fs <- lm(d$y ~ XS - 1)
  expect_equal(unname(v[est]), unname(diag(vcov(fs))) / summary(fs)$sigma^2, tolerance = 1e-10)
  expect_true(all(v[!est] == 0))
})

test_that("a second fit of the same model gives the same result", {
  args <- fit_args(layout_data(), "y", fixed = c("A", "x", "A:B"))
  r1 <- run_fit(args)
  r2 <- run_fit(args)
  for (el in c("coefficients", "loglik", "sigma2", "nedf", "det")) expect_identical(r2[[el]], r1[[el]], info = el)
})

test_that("a factor outside the dense block is ordered, absorbed and solved like one inside it", {
  set.seed(3)
  d <- data.frame(y = rnorm(60), f = factor(sample(letters[1:9], 60, replace = TRUE)))
  dense <- fit_args(d, "y", fixed = "f")
  sparse <- dense
  sparse[[2]]$neqd <- 2L
  sparse[[2]]$aov$nfactd <- sparse[[2]]$aov$nfactdsub <- 1L
  sparse[[2]]$aov$factd <- sparse[[2]]$aov$factdsub <- 1L
  rd <- run_fit(dense)
  rs <- run_fit(sparse)
  fit <- lm(y ~ f, d)
  for (r in list(rd, rs)) {
    expect_identical(r$ifault, 0L)
    expect_identical(r$nedf, as.integer(df.residual(fit)))
    expect_equal(r$sigma2, summary(fit)$sigma^2, tolerance = 1e-12)
    expect_equal(r$residuals[seq_len(nrow(d))], unname(resid(fit)), tolerance = 1e-10)
    X <- cbind(1, model.matrix(~ f - 1, d))
    est <- r$coefficients[-1] != 0
    ld <- as.numeric(determinant(crossprod(X[, est]))$modulus)
    nu <- df.residual(fit)
    expect_equal(r$loglik, -0.5 * (ld + nu * log(r$sigma2) + nu), tolerance = 1e-10)
    expect_equal(r$vcoeff[-1][est], unname(diag(solve(crossprod(X[, est])))), tolerance = 1e-10)
  }
})

test_that("the fixed-effects fit needs one call of the iteration", {
  old <- setwd(tempdir())
  on.exit(setwd(old))
  args <- fit_args(layout_data(), "y", fixed = c("A", "x", "A:B"), options = list(debug = 1L))
  out <- capture.output(res <- run_fit(args))
  expect_identical(res$converge, 1L)
  expect_identical(sum(startsWith(out, ">>>>Calling q7vitr")), 1L)
  expect_true(any(grepl("^ SSP absorbed", out)))
})

test_that("a fit without residual variation says so and forms no log-likelihood", {
  # An exact fit (its residual SS is rounding error, of either sign) and a
  # response of zeros.
  exact <- oneway_data()
  exact$y <- ave(exact$y, exact$g)
  zero <- oneway_data()
  zero$y <- 0
  for (d in list(exact, zero)) {
    warned <- character()
    res <- withCallingHandlers(
      run_fit(fit_args(d, "y", fixed = "g", options = list(fail = "soft"))),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_identical(res$ifault, 2130L)
    expect_identical(res$converge, 0L)
    expect_true(is.na(res$loglik))
    expect_true(is.na(res$sigma2))
    expect_true(any(startsWith(warned, "Residual SS is ")))
    # The fault's number, then the reason the core stored for it.
    expect_true("Iteration failed; ifault: 2130\nNo or Negative residual variation" %in% warned)
    # With fail "hard" the fit stops with an error.
    expect_error(suppressWarnings(run_fit(fit_args(d, "y", fixed = "g"))), "Iteration failed; ifault: 2130")
  }
})

test_that("a dense block of hundreds of weakly coupled equations keeps every update: least squares and its rank", {
  # Two crossed factors of 200 and 400 levels on 2000 records. Eliminating
  # the dense block leaves couplings far below the pivot tolerance between
  # its late rows; they are small but not negligible, and the aliased
  # equation among them reaches a zero pivot only when they are all applied.
  # Either with the larger factor outside the dense block or with both in it.
  set.seed(1313)
  n <- 2000
  d <- data.frame(f = factor(sample(200, n, TRUE)), A = factor(sample(400, n, TRUE)), x = round(rnorm(n), 3))
  d$y <- round(rnorm(200)[d$f] + 0.5 * d$x + rnorm(400, sd = 0.9)[d$A] + rnorm(n), 3)
  d <- reml_data(d)
  fit <- lm(y ~ x + f + A, d)
  X <- cbind(1, d$x, indicator(d$f), indicator(d$A))
  nu <- df.residual(fit)
  for (k in c(3L, 4L)) {
    args <- fit_args(d, "y", fixed = c("x", "f", "A"))
    args[[2]] <- fit_dense_terms(args[[2]], k)
    res <- run_fit(args)
    label <- sprintf("%d terms dense", k)
    expect_identical(res$ifault, 0L, label = label)
    expect_identical(res$nedf, as.integer(nu), label = label)
    expect_identical(res$nsing, 2L, label = label)
    expect_equal(res$sigma2, summary(fit)$sigma^2, tolerance = 1e-10, label = label)
    expect_equal(res$residuals[seq_len(n)], unname(resid(fit)), tolerance = 1e-8, label = label)
    est <- res$coefficients[-1] != 0
    ld <- as.numeric(determinant(crossprod(X[, est]))$modulus)
    expect_equal(res$loglik, -0.5 * (ld + nu * log(res$sigma2) + nu), tolerance = 1e-10, label = label)
  }
})
