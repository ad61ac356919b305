# GLMMs with one random factor through the fit entry against penalized
# quasi-likelihood written here: REML fits of the working variate with the
# iterative weights and the residual scale fixed at 1, repeated until the
# variance component stands still. Each REML fit maximises the dense REML
# log-likelihood; nlme::lme with its residual scale fixed (lmeControl(sigma =
# 1)) stops short of that maximum, so it is no reference here.

# REML of the working variate z with weights iw: the variance component of
# the factor, the fixed effects and the linear predictor X b + Z u.
dense_reml <- function(X, Z, z, iw) {
  fit <- function(s) {
    V <- s * tcrossprod(Z) + diag(1 / iw)
    Vi <- solve(V)
    XVX <- crossprod(X, Vi %*% X)
    b <- solve(XVX, crossprod(X, Vi %*% z))
    r <- z - X %*% b
    list(ll = -0.5 * (determinant(V)$modulus + determinant(XVX)$modulus + sum(r * (Vi %*% r))),
         b = b, eta = as.vector(X %*% b + s * Z %*% crossprod(Z, Vi %*% r)))
  }
  s <- optimize(function(s) fit(s)$ll, c(1e-4, 10), maximum = TRUE, tol = 1e-12)$maximum
  c(list(sigma2 = s), fit(s))
}

pql_reference <- function(d, family, w = rep(1, nrow(d))) {
  X <- model.matrix(~ A + x, d)
  Z <- model.matrix(~ g - 1, d)
  eta <- family$linkfun(pmin(pmax((d$y * w + 0.5) / (w + 1), 0.01), if (family$family == "binomial") 0.99 else Inf))
  sigma2 <- NA
  for (it in 1:200) {
    mu <- family$linkinv(eta)
    me <- family$mu.eta(eta)
    m <- dense_reml(X, Z, eta + (d$y - mu) / me, w * me^2 / family$variance(mu))
    eta <- m$eta
    if (!is.na(sigma2) && abs(m$sigma2 - sigma2) < 1e-10) break
    sigma2 <- m$sigma2
  }
  list(sigma2 = m$sigma2, fixed = as.vector(m$b), eta = eta)
}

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
