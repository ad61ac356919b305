# "hat": the leverage of every record, against hatvalues() of lm and glm fits
# (with the residual variance estimated, and fixed at a value other than 1)
# and, for a mixed model, against the diagonal of the hat matrix computed
# densely from the design [X Z] and the inverse of the mixed-model
# coefficient matrix.

test_that("hat of fixed-effects models equals hatvalues of lm and glm", {
  d <- glm_data(3)
  d$y <- round(2 + d$x + rnorm(nrow(d)), 3)
  d$y[7] <- NA
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x")))
  expect_null(r$error)
  h <- hatvalues(lm(y ~ A + x, d, na.action = na.exclude))
  h[7] <- NA
  expect_equal(as.vector(r$res$hat), unname(h), tolerance = 1e-10)
  expect_true(is.na(r$res$hat[7]) && is.na(r$res$residuals[7]))
  args <- fit_args(d, "y", fixed = c("A", "x"))
  args[[4]]$units$variance$con <- "F"
  args[[4]]$units$variance$initial[] <- 2
  expect_equal(as.vector(run_fit(args)$hat), unname(h), tolerance = 1e-10)

  d$y <- rpois(nrow(d), exp(0.5 + d$x))
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(poisson()),
                                options = list(maxit = 40L, glmminloop = 4L)))
  g <- glm(y ~ A + x, poisson, d)
  expect_equal(as.vector(r$res$hat), unname(hatvalues(g)), tolerance = 1e-7)
})

test_that("hat of a mixed model is the diagonal of [X Z] C^-1 [X Z]'", {
  d <- glmm_data(8, n = 40, q = 6)
  d$y <- round(1 + d$x + d$u + rnorm(nrow(d)), 3)
  d$y[c(4, 30)] <- NA
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), random = "g"))
  expect_null(r$error)
  ok <- !is.na(d$y)
  X <- model.matrix(~ A + x, d)[ok, ]
  Z <- model.matrix(~ g - 1, d)[ok, ]
  W <- cbind(X, Z)
  # The variance ratio of the last pass, which the result returns, and the
  # coefficient matrix in units of sigma2 (R = I, G = gamma I).
  gam <- r$res$gammas[["g!g.var"]]
  Cm <- crossprod(W) + diag(c(rep(0, ncol(X)), rep(1 / gam, ncol(Z))))
  h <- rowSums((W %*% solve(Cm)) * W)
  expect_equal(as.vector(r$res$hat)[ok], unname(h), tolerance = 1e-8)
  expect_true(all(is.na(r$res$hat[!ok])))
})
