us2fa_call <- function(us, k, r = 1L) .Call("us2fa", us, k, r, PACKAGE = "velmor")

test_that("one factor of equal correlations gives loadings sqrt(rho), capped at 0.99", {
  for (rho in c(0.25, 0.64, 0.999)) {
    R <- matrix(rho, 3, 3); diag(R) <- 1
    out <- us2fa_call(R, 1L, 0L)
    expect_equal(out, c(1, 1, 1, rep(min(0.99, sqrt(rho)), 3)), info = rho)
  }
})

test_that("a one-factor covariance matrix is recovered exactly", {
  set.seed(2)
  for (n in c(3, 5, 8)) {
    lam <- runif(n, 0.3, 0.9) * sample(c(-1, 1), n, TRUE) * sqrt(runif(n, 1, 4))
    psi <- runif(n, 0.5, 2)
    V <- tcrossprod(lam) + diag(psi)
    # Only the lower triangle is read.
    Vu <- V; Vu[upper.tri(Vu)] <- 99
    out <- us2fa_call(Vu, 1L, 1L)
    expect_length(out, 2 * n)
    expect_equal(out[1:n], psi, tolerance = 1e-10)
    l <- out[n + 1:n]
    expect_equal(tcrossprod(l) + diag(out[1:n]), V, tolerance = 1e-10)
    # Correlation form: the variances, then loadings on the correlation scale.
    outc <- us2fa_call(V, 1L, 0L)
    expect_equal(outc[1:n], diag(V))
    expect_equal(abs(outc[n + 1:n]), abs(lam) / sqrt(diag(V)), tolerance = 1e-10)
  }
})

test_that("two factors keep the variances and give loadings of the right sign", {
  set.seed(4)
  n <- 7
  L <- cbind(runif(n, 0.5, 1), c(1, -1, 1, -1, 1, -1, 1) * runif(n, 0.2, 0.5))
  V <- tcrossprod(L) + diag(runif(n, 0.3, 1))
  out <- us2fa_call(V, 2L, 1L)
  Lh <- matrix(out[-(1:n)], n)
  expect_equal(rowSums(Lh^2) + out[1:n], diag(V), tolerance = 1e-12)
  expect_true(all(sign(Lh[, 1]) == sign(Lh[1, 1])))
})

test_that("zero and negative correlations follow the logarithm rule", {
  R <- matrix(c(1, 0, 0.5, 0, 1, 0.5, 0.5, 0.5, 1), 3)
  out <- us2fa_call(R, 1L, 0L)
  expect_equal(out[4:6], c(sqrt(0.001), sqrt(0.001), 0.99))
  # Variable 3 has the largest trial loading; its negative correlation with
  # variable 1 makes loading 1 negative.
  R[1, 3] <- R[3, 1] <- -0.5
  expect_equal(us2fa_call(R, 1L, 0L)[4:6], c(-sqrt(0.001), sqrt(0.001), 0.99))
})

test_that("too many factors give NULL, no factors give zeros", {
  R <- diag(3)
  expect_null(us2fa_call(R, 2L))
  expect_equal(us2fa_call(-diag(4), 0L), rep(0, 4))
})

test_that("bad input is an R error", {
  expect_error(us2fa_call(diag(c(1, 0, 1)), 1L), "Diagonal elements must be positive.", fixed = TRUE)
  expect_error(us2fa_call(diag(c(1, NA, 1)), 1L), "Diagonal elements must be positive.", fixed = TRUE)
  # Infinite variances and missing or infinite covariances of the lower
  # triangle; the upper triangle is not read.
  V <- matrix(0.5, 3, 3) + diag(3)
  for (at in list(c(1, 1), c(2, 1), c(3, 2))) for (v in c(NA, NaN, Inf, -Inf)) {
    B <- V
    B[at[1], at[2]] <- v
    if (at[1] == at[2] && (is.na(v) || v < 0)) next
    expect_error(us2fa_call(B, 1L), "us2fa: the US matrix holds a missing or infinite value.", fixed = TRUE,
                 info = paste(at, v))
  }
  U <- V
  U[1, 3] <- NA
  expect_length(us2fa_call(U, 1L), 6)
  expect_error(us2fa_call(matrix(1, 3, 4), 1L), "must be square")
  expect_error(us2fa_call(c(1, 2, 3), 1L), "two dimensions")
  expect_error(us2fa_call(diag(3), -1L), "number of factors must be 0 or more")
  expect_error(us2fa_call(diag(3), NA_integer_), "number of factors")
})
