# A random term at its starting variance ratio (the variance update does not
# run yet): the solutions, the residual scale and the REML log-likelihood of
# the fit against a dense computation on the records whose response is
# there.

mixed_data <- function() {
  set.seed(1)
  d <- data.frame(g = factor(rep(letters[1:6], each = 5)))
  d$y <- 10 + rnorm(6)[as.integer(d$g)] + rnorm(nrow(d), sd = 0.5)
  d[c("y", "g")]
}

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

test_that("a random term enters the equations with its variance ratio", {
  d <- mixed_data()
  res <- suppressWarnings(run_fit(fit_args(d, "y", random = "g", options = list(maxit = 1L))))
  ref <- mixed_dense(d, 0.1)
  expect_equal(res$coefficients[-1], ref$b, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(res$sigma2, ref$s2, tolerance = 1e-10)
  expect_identical(res$nedf, as.integer(ref$nu))
  expect_equal(res$loglik, ref$ll, tolerance = 1e-10)
})

test_that("records with a missing response take no part in a fit with a random term", {
  d <- mixed_data()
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
