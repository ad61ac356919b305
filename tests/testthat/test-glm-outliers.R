# Outlier statistics (option aom): the residuals and random effects
# premultiplied by the inverse of their variance matrices, and the diagonals
# of the variance matrices of those products, against their dense
# definitions
#   residuals:  R^-1 e and diag(P), P = R^-1 - R^-1 W C^-1 W' R^-1, which is
#               also the REML projection V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1
#               (so R^-1 e = P y);
#   effects:    G^-1 u and diag(G^-1 - G^-1 Var(u - u_hat) G^-1),
# with the variance parameters of the last pass (the result holds their
# update) and sigma2.

# The last pass's variance parameters.
last_pass <- function(res, name) unname(res$trace[name, ncol(res$trace) - 1])

# The dense statistics of y = X b + Z u + e, u ~ (0, G), e ~ (0, R).
dense_outliers <- function(X, Z, y, G, R) {
  V <- Z %*% G %*% t(Z) + R
  Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(crossprod(X, Vi %*% X), crossprod(X, Vi))
  Ri <- solve(R)
  Gi <- solve(G)
  W <- cbind(X, Z)
  Ci <- solve(crossprod(W, Ri %*% W) + as.matrix(Matrix::bdiag(matrix(0, ncol(X), ncol(X)), Gi)))
  Cuu <- Ci[-seq_len(ncol(X)), -seq_len(ncol(X)), drop = FALSE]
  fit <- W %*% Ci %*% crossprod(W, Ri %*% y)
  u <- (Ci %*% crossprod(W, Ri %*% y))[-seq_len(ncol(X))]
  list(rinv_e = as.vector(Ri %*% (y - fit)), Py = as.vector(P %*% y), P = unname(diag(P)),
       ginv_u = as.vector(Gi %*% u), Gd = diag(Gi - Gi %*% Cuu %*% Gi))
}

# The autoregressive structure in its stationary form: the variance that of
# the innovations.
ar1_matrix <- function(n, rho) rho^abs(outer(seq_len(n), seq_len(n), "-")) / (1 - rho^2)

test_that("outlier statistics of a mixed model equal their dense definitions and flag the planted outliers", {
  skip_if_not_installed("Matrix")
  d <- glmm_data(5, n = 40, q = 6)
  d$y <- round(1 + d$x + 2 * d$u + rnorm(nrow(d), 0, 0.5), 3)
  d$y[11] <- d$y[11] + 4           # one outlying record
  d$y[d$g == "3"] <- d$y[d$g == "3"] + 3  # one outlying group
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), random = "g", options = list(aom = 1L)))
  expect_null(r$error)
  res <- r$res
  s2 <- res$sigma2
  X <- model.matrix(~ A + x, d)
  Z <- model.matrix(~ g - 1, d)
  ref <- dense_outliers(X, Z, d$y, s2 * last_pass(res, "g!g.var") * diag(6), s2 * diag(nrow(d)))
  expect_equal(unname(res$residuals[, 2]), ref$rinv_e, tolerance = 1e-8)
  expect_equal(unname(res$residuals[, 2]), ref$Py, tolerance = 1e-8)
  expect_equal(unname(res$residuals[, 3]), ref$P, tolerance = 1e-8)
  expect_true(all(is.na(res$residuals[, 4])))
  u <- seq(nrow(res$coefficients) - 5, nrow(res$coefficients))
  expect_equal(unname(res$coefficients[u, 2]), ref$ginv_u, tolerance = 1e-8)
  expect_equal(unname(res$coefficients[u, 3]), ref$Gd, tolerance = 1e-8)
  expect_true(all(res$coefficients[-u, 2:3] == 0))
  # The standardized statistics single out the planted record and group.
  expect_identical(unname(which.max(abs(res$residuals[, 2]) / sqrt(res$residuals[, 3]))), 11L)
  expect_identical(which.max(abs(res$coefficients[u, 2]) / sqrt(res$coefficients[u, 3])), c(g_3 = 3L))
})

test_that("outlier statistics with correlated residuals and a correlated random term", {
  skip_if_not_installed("Matrix")
  # A 6 x 8 field (columns fastest): residuals autoregressive along rows and
  # columns, a random factor g over pairs of columns with an autoregressive
  # G; the correlations held at their values.
  set.seed(3)
  nr <- 6
  nc <- 8
  d <- data.frame(row = factor(rep(1:nr, each = nc)), col = factor(rep(1:nc, nr)), x = round(runif(nr * nc), 2))
  d$g <- factor((as.integer(d$col) - 1) %/% 2 + 1)
  u <- as.vector(t(chol(2 * ar1_matrix(4, 0.5))) %*% rnorm(4))
  e <- as.vector(t(chol(kronecker(ar1_matrix(nr, 0.5), ar1_matrix(nc, 0.3)))) %*% rnorm(nr * nc))
  d$y <- round(1 + d$x + u[d$g] + e, 3)
  g <- list(variance = fit_entry("idv", c("g!var" = 0.5), struc = fit_rec(1, 0)),
            g = fit_entry("ar1", c("g!cor" = 0.5), con = "F", tgamma = 3L, struc = fit_rec(4, 1)))
  units <- list(units = list(
    variance = fit_entry("idv", c("R!variance" = 1), size = nr * nc),
    row = fit_entry("ar1", c("R!row.cor" = 0.5), con = "F", tgamma = 3L, struc = fit_rec(nr, 1)),
    col = fit_entry("ar1", c("R!col.cor" = 0.3), con = "F", tgamma = 3L, struc = fit_rec(nc, 1))))
  r <- run_fit_collect(fit_args(d, "y", fixed = "x", random = "g", gstruc = list(g = g), rstruc = units,
                                options = list(aom = 1L, maxit = 30L)))
  expect_null(r$error)
  res <- r$res
  s2 <- res$sigma2
  G <- s2 * last_pass(res, "g!var") * ar1_matrix(4, 0.5)
  R <- s2 * kronecker(ar1_matrix(nr, 0.5), ar1_matrix(nc, 0.3))
  ref <- dense_outliers(model.matrix(~ x, d), model.matrix(~ g - 1, d), d$y, G, R)
  expect_equal(unname(res$residuals[, 2]), ref$rinv_e, tolerance = 1e-8)
  expect_equal(unname(res$residuals[, 3]), ref$P, tolerance = 1e-8)
  u <- seq(nrow(res$coefficients) - 3, nrow(res$coefficients))
  expect_equal(unname(res$coefficients[u, 2]), ref$ginv_u, tolerance = 1e-8)
  expect_equal(unname(res$coefficients[u, 3]), ref$Gd, tolerance = 1e-8)
})

test_that("outlier statistics of a Poisson GLMM carry the iterative weights", {
  skip_if_not_installed("Matrix")
  d <- glmm_data(5, n = 40, q = 6)
  d$y <- rpois(nrow(d), exp(0.3 + d$x + d$u))
  d$y[7] <- d$y[7] + 15
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), random = "g", family = fit_family(poisson()),
                                options = list(aom = 1L, maxit = 60L, glmminloop = 4L)))
  expect_null(r$error)
  res <- r$res
  # Converged: the last pass's weights are those of the final linear
  # predictor, and the residual scale is 1.
  w <- exp(res$linear.predictors)
  X <- model.matrix(~ A + x, d)
  Z <- model.matrix(~ g - 1, d)
  z <- res$linear.predictors + res$residuals[, 1]
  ref <- dense_outliers(X, Z, z, last_pass(res, "g!g.var") * diag(6), diag(1 / w))
  expect_equal(unname(res$residuals[, 2]), ref$rinv_e, tolerance = 1e-7)
  expect_equal(unname(res$residuals[, 3]), ref$P, tolerance = 1e-7)
  u <- seq(nrow(res$coefficients) - 5, nrow(res$coefficients))
  expect_equal(unname(res$coefficients[u, 2]), ref$ginv_u, tolerance = 1e-7)
  expect_equal(unname(res$coefficients[u, 3]), ref$Gd, tolerance = 1e-7)
  expect_identical(unname(which.max(abs(res$residuals[, 2]) / sqrt(res$residuals[, 3]))), 7L)
})

# A fixed-effects GLM of more records than one block of the record pass
# (1,000 records of one trait), with a missing response in the second block:
# with R = diag(1 / w), the residual statistics are w e and w (1 - h), so
# that their standardized ratio is glm's Pearson residual over sqrt(1 - h).
test_that("outlier statistics and hat of a binomial GLM over several blocks of records equal glm's", {
  d <- glm_data(61, n = 2345)
  d$y <- rbinom(nrow(d), d$N, plogis(0.2 + d$x - 0.5 * (d$A == "c"))) / d$N
  d$y[1500] <- NA
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), family = fit_family(binomial()), weights = "N",
                                options = list(aom = 1L, maxit = 40L, glmminloop = 4L)))
  expect_null(r$error)
  g <- glm(y ~ A + x, binomial, d, weights = N, control = glm.control(epsilon = 1e-14, maxit = 100))
  ok <- !is.na(d$y)
  h <- hatvalues(g)
  res <- r$res$residuals
  expect_equal(unname(r$res$hat[ok]), unname(h), tolerance = 1e-10)
  expect_equal(unname(res[ok, 3]), unname(weights(g, "working") * (1 - h)), tolerance = 1e-10)
  expect_equal(unname(res[ok, 2] / sqrt(res[ok, 3])), unname(residuals(g, "pearson") / sqrt(1 - h)), tolerance = 1e-10)
  expect_true(all(is.na(res[1500, 1:3])) && is.na(r$res$hat[1500]))
})

# Past the record pass's blocks of about 1,000 records: subjects x an AR(1)
# over their four times, a random g with an AR(1) G (structure records), and
# missing responses, which a correlated residual carries through the
# missing-response factor. Each missing record's factor level fits it
# exactly, so the statistics of the other records are those of the records
# present, with R their block of R; the missing records show the missing
# code. (The residual statistics once took an imputed record's residual as 0
# and left out its design row, so the standardized residuals of its
# neighbours were off by up to a third.)
test_that("outlier statistics beside imputed records of a correlated residual are those of the records present", {
  skip_if_not_installed("Matrix")
  set.seed(303)
  ns <- 1100
  nt <- 4
  n <- ns * nt
  qg <- 220
  ar1 <- function(m, rho) rho^abs(outer(seq_len(m), seq_len(m), "-"))
  d <- data.frame(subj = factor(rep(seq_len(ns), each = nt)), time = factor(rep(seq_len(nt), ns)),
                  x = round(runif(n), 3))
  d$g <- factor(sample(qg, ns, TRUE)[d$subj], levels = seq_len(qg))
  e <- as.vector(t(chol(ar1(nt, 0.5))) %*% matrix(rnorm(n), nt))
  d$y <- round(1 + d$x + 0.2 * as.integer(d$time) + as.vector(t(chol(ar1(qg, 0.6))) %*% rnorm(qg))[d$g] + e, 3)
  miss <- c(999, 1001, 4097)
  d$y[miss] <- NA
  rs <- fit_rstruc(d, list(subj = fit_entry("id", NA_real_, struc = fit_rec(ns)),
                           time = fit_entry("ar1", c("R!time.cor" = 0.5), con = "F", tgamma = 3L,
                                            struc = fit_rec(nt, 1, fields = list("6" = 1)))))
  gs <- list(g = list(variance = fit_entry("idv", c("g!var" = 0.5), struc = fit_rec(1, 0)),
                      g = fit_entry("ar1", c("g!cor" = 0.6), con = "F", tgamma = 3L,
                                    struc = fit_rec(qg, 1, fields = list("6" = 1)))))
  r <- run_fit_collect(fit_args(d, "y", fixed = c("time", "x"), random = "g", rstruc = rs, gstruc = gs,
                                impute = TRUE, options = list(aom = 1L, workspace = 2e7, maxit = 30L)))
  expect_null(r$error)
  res <- r$res
  s2 <- res$sigma2
  ok <- !is.na(d$y)
  R <- s2 * last_pass(res, "R!variance") * kronecker(Matrix::Diagonal(ns), Matrix::Matrix(ar1(nt, 0.5)))
  Ri <- Matrix::solve(R[ok, ok])
  Gi <- solve(s2 * last_pass(res, "g!var") * ar1(qg, 0.6))
  X <- model.matrix(~ time + x, d[ok, ])
  Z <- Matrix::sparse.model.matrix(~ g - 1, d[ok, ])
  W <- cbind(X, Z)
  p <- ncol(X)
  C <- as.matrix(Matrix::crossprod(W, Ri %*% W))
  C[-seq_len(p), -seq_len(p)] <- C[-seq_len(p), -seq_len(p)] + Gi
  Ci <- solve(C)
  sol <- Ci %*% as.matrix(Matrix::crossprod(W, Ri %*% d$y[ok]))
  e <- d$y[ok] - as.vector(W %*% sol)
  RW <- as.matrix(Ri %*% W)
  out <- res$residuals
  expect_equal(unname(out[ok, 1]), e, tolerance = 1e-9)
  expect_equal(unname(out[ok, 2]), as.vector(Ri %*% e), tolerance = 1e-9)
  expect_equal(unname(out[ok, 3]), Matrix::diag(Ri) - rowSums((RW %*% Ci) * RW), tolerance = 1e-9)
  expect_true(all(is.na(out[miss, ])))
  u <- seq(nrow(res$coefficients) - qg + 1, nrow(res$coefficients))
  Cuu <- Ci[-seq_len(p), -seq_len(p)]
  expect_equal(unname(res$coefficients[u, 2]), as.vector(Gi %*% sol[-seq_len(p)]), tolerance = 1e-9)
  expect_equal(unname(res$coefficients[u, 3]), diag(Gi - Gi %*% Cuu %*% Gi), tolerance = 1e-9)
})

# A fixed-effects model past 4,096 records (two missing responses, one in
# the second block of records): R = s2 I, so the residual statistics are
# e / s2 and (1 - h) / s2, and lm's influence measures follow from them and
# the leverages.
test_that("outlier statistics of a fixed-effects model give lm's standardized and studentized residuals and Cook's distances", {
  set.seed(101)
  n <- 5003
  d <- data.frame(A = factor(sample(letters[1:6], n, TRUE)), x = round(runif(n), 3), z = round(rnorm(n), 2))
  d$y <- round(1 + as.integer(d$A) * 0.3 + d$x + 0.2 * d$z + rnorm(n), 3)
  d$y[c(1200, 4500)] <- NA
  d$y[17] <- d$y[17] + 6
  res <- run_fit(fit_args(d, "y", fixed = c("z", "x", "A"), options = list(aom = 1L)))
  m <- lm(y ~ A + x + z, d)
  ok <- !is.na(d$y)
  out <- res$residuals[ok, ]
  h <- res$hat[ok]
  p <- m$rank
  r <- out[, 2] / sqrt(out[, 3])
  nu <- df.residual(m)
  expect_equal(unname(h), unname(hatvalues(m)), tolerance = 1e-10)
  expect_equal(unname(out[, 3]), unname((1 - hatvalues(m)) / res$sigma2), tolerance = 1e-10)
  expect_equal(unname(r), unname(rstandard(m)), tolerance = 1e-10)
  expect_equal(unname(r * sqrt((nu - 1) / (nu - r^2))), unname(rstudent(m)), tolerance = 1e-10)
  expect_equal(unname(r^2 * h / (p * (1 - h))), unname(cooks.distance(m)), tolerance = 1e-10)
  expect_true(all(is.na(res$residuals[!ok, 1:3])))
  expect_identical(unname(which.max(abs(r))), 17L)
})
