aimatrix_call <- function(g, type, sigma2, ai, n = length(g)) {
  fit <- list(vparameters = g, vparameters.type = type, sigma2 = sigma2)
  .Call("aimatrix", fit, ai, n, PACKAGE = "velmor")
}
packed <- function(S) S[upper.tri(S, diag = TRUE)]   # lower triangle row by row
unpacked <- function(x, n) { S <- matrix(0, n, n); S[upper.tri(S, diag = TRUE)] <- x; S + t(S) - diag(diag(S)) }

test_that("the rescaled matrix is J S J' for ratio-scale parameters", {
  set.seed(8)
  n <- 5
  X <- matrix(rnorm(n * n), n)
  S <- crossprod(X)
  g <- c(0.4, 2.5, 0.7, 1.3, 1)
  type <- c(2L, 1L, 4L, 3L, 1L)   # odd types (2 and 4, and sigma2) stay as they are
  a <- 3.2
  J <- diag(n)
  for (i in which(type %% 2 == 0)) { J[i, i] <- a; J[i, n] <- g[i] }
  out <- aimatrix_call(g, type, a, packed(S))
  expect_equal(unpacked(out, n), J %*% S %*% t(J), tolerance = 1e-12)
  # All odd types: unchanged.
  expect_identical(aimatrix_call(g, rep(1L, n), a, packed(S)), packed(S))
  # The sigma2 diagonal follows the diagonal rule with its own type and value.
  type2 <- type; type2[n] <- 0L
  out2 <- aimatrix_call(g, type2, a, packed(S))
  expect_equal(out2[length(out2)], (a + g[n])^2 * S[n, n])
})

test_that("with sigma2 1 and zero even-type parameters the matrix is unchanged", {
  S <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3))
  expect_equal(aimatrix_call(c(0, 0, 1), c(0L, 0L, 1L), 1, packed(S)), packed(S))
})

test_that("lengths that do not match the parameters are R errors", {
  S <- diag(3)
  expect_error(aimatrix_call(c(1, 1, 1), c(0L, 0L, 1L), 1, packed(S)[-1]), "AI vector holds 5 values")
  expect_error(aimatrix_call(c(1, 1), c(0L, 1L), 1, packed(S), n = 3L), "2 variance parameters")
  expect_error(aimatrix_call(c(1, 1, 1), c(0L, 1L), 1, packed(S)), "shorter")
  expect_error(.Call("aimatrix", list(sigma2 = 1), packed(S), 3L, PACKAGE = "velmor"), "vparameters")
})
