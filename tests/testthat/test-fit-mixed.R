# A random term at its starting variance ratio (the variance update does not
# run yet): the solutions, the residual scale and the REML log-likelihood of
# the fit against a dense computation.
test_that("a random term enters the equations with its variance ratio", {
  set.seed(1)
  d <- data.frame(g = factor(rep(letters[1:6], each = 5)))
  d$y <- 10 + rnorm(6)[as.integer(d$g)] + rnorm(nrow(d), sd = 0.5)
  d <- d[c("y", "g")]
  res <- suppressWarnings(run_fit(fit_args(d, "y", random = "g", options = list(maxit = 1L))))

  gamma <- 0.1
  X <- matrix(1, nrow(d), 1)
  Z <- model.matrix(~ g - 1, d)
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + diag(6) / gamma))
  b <- solve(C, c(crossprod(X, d$y), crossprod(Z, d$y)))
  nu <- nrow(d) - 1
  H <- diag(nrow(d)) + gamma * tcrossprod(Z)
  Hi <- solve(H)
  P <- Hi - Hi %*% X %*% solve(crossprod(X, Hi %*% X), crossprod(X, Hi))
  s2 <- drop(crossprod(d$y, P %*% d$y)) / nu
  ll <- -0.5 * (determinant(H)$modulus + determinant(crossprod(X, Hi %*% X))$modulus + nu * log(s2) + nu)

  expect_equal(res$coefficients[-1], b, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(res$sigma2, s2, tolerance = 1e-10)
  expect_identical(res$nedf, as.integer(nu))
  expect_equal(res$loglik, as.numeric(ll), tolerance = 1e-10)
})
