smisg_call <- function(gl, modes = rep("pd", length(gl))) .Call("smisg", gl, modes, PACKAGE = "velmor")

as_triplets <- function(G) {
  idx <- which(lower.tri(G, diag = TRUE), arr.ind = TRUE)
  idx <- idx[order(idx[, 1], idx[, 2]), , drop = FALSE]
  cbind(idx, G[idx])
}

test_that("a positive definite matrix in each form gives its order and no message", {
  set.seed(3)
  G <- crossprod(matrix(rnorm(25), 5)) + diag(5)
  tr <- as_triplets(G)
  forms <- list(frame = data.frame(row = tr[, 1], col = tr[, 2], value = tr[, 3]),
                trip = tr, dense = G, packed = G[upper.tri(G, diag = TRUE)])
  expect_silent(out <- smisg_call(forms))
  expect_identical(out, rep(5L, 4))
  # Zero entries may be left out of the triplets.
  B <- diag(4) * 2; B[2, 1] <- B[1, 2] <- 1
  expect_identical(smisg_call(list(b = as_triplets(B)[as_triplets(B)[, 3] != 0, ])), 4L)
  # Six values are a 3 x 3 packed triangle; a 3 x 3 matrix counts as triplets.
  expect_identical(smisg_call(list(v = c(2, 1, 2, 0, 1, 2))), 3L)
  expect_identical(smisg_call(list(t = rbind(c(1, 1, 2), c(2, 1, 1), c(2, 2, 2)))), 2L)
})

test_that("negative pivots warn in mode nsd and fail otherwise", {
  G <- matrix(c(1, 0, 0, -1), 2)
  expect_warning(out <- smisg_call(list(ok = diag(4), bad = G), c("pd", "nsd")),
                 "smisg: 1 negative pivots in bad.", fixed = TRUE)
  expect_identical(out, c(4L, 2L))
  expect_error(smisg_call(list(bad = G), "psd"), "smisg: 1 negative pivots in bad.", fixed = TRUE)
  # A singular matrix keeps a bordering row: order 3.
  expect_identical(smisg_call(list(s = c(1, 1, 1))), 3L)
  expect_identical(smisg_call(list(s = matrix(1, 2, 2), one = matrix(2, 1, 1))), c(3L, 1L))
})

test_that("bad matrices and lists are R errors", {
  expect_error(smisg_call(list(diag(4))), "named list")
  expect_error(smisg_call(list(a = "x")), "smisg: Invalid G matrix object.", fixed = TRUE)
  expect_error(smisg_call(list(a = list(1, 2))), "smisg: Invalid G matrix object.", fixed = TRUE)
  expect_error(smisg_call(list(a = matrix(1, 5, 4))), "not square")
  expect_error(smisg_call(list(a = 1:4)), "not that of a packed triangle")
  unsorted <- rbind(c(1, 1, 1), c(3, 3, 1), c(2, 2, 1))
  expect_error(smisg_call(list(u = unsorted)), "not sorted by row: row 3 comes before the last row 2")
  expect_error(smisg_call(list(u = rbind(c(1, 2, 1), c(2, 2, 1)))), "triplet (1, 2) of u is not in the lower triangle",
               fixed = TRUE)
  expect_error(smisg_call(list(u = rbind(c(NA, 1, 1), c(2, 2, 1)))), "missing or out-of-range index")
  expect_error(smisg_call(list(a = diag(4), b = diag(4)), "pd"), "1 modes are given for 2 matrices")
  # Missing and infinite elements, which the fit refuses, in every form.
  G <- diag(4) * 2
  G[3, 2] <- G[2, 3] <- NA
  tr <- as_triplets(G)
  bad <- list(dense = G, trip = tr, frame = data.frame(r = tr[, 1], c = tr[, 2], v = tr[, 3]),
              packed = c(1, 0.5, Inf, 0, 0, 1), small = matrix(c(1, NaN, NaN, 1), 2))
  for (f in names(bad))
    expect_error(smisg_call(bad[f]), sprintf("smisg: %s holds a missing or infinite value.", f), fixed = TRUE, info = f)
})
