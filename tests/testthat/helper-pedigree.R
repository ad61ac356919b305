# Pedigree fixtures: calls of the inverse relationship entry and
# independent references built by the tabular method.

ainverse_call <- function(s, d, groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L,
                          selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, fgsx = NULL,
                          debug = 0L) {
  n <- length(s)
  if (is.null(fgsx)) fgsx <- rep(0, n)
  args <- list(nan = n, groups = as.integer(groups), groupOffset = groupOffset,
               fmode = as.integer(fmode), xlink = as.integer(xlink), method = 1L,
               selfing = selfing, ibl = as.integer(ibl), inBreed = inBreed,
               mgs = as.integer(mgs), debug = as.integer(debug),
               pmat = rbind(as.integer(s), as.integer(d)), fgsx = as.numeric(fgsx))
  .Call("ainverse", args, PACKAGE = "velmor")
}

# Symmetric dense matrix from lower-triangle triplets.
triplets_dense <- function(tr, n) {
  m <- matrix(0, n, n)
  m[tr[, 1:2, drop = FALSE]] <- tr[, 3]
  m[tr[, 2:1, drop = FALSE]] <- tr[, 3]
  m
}

# Layout the fit reads: column <= row, rows ascending, diagonal last in a row.
expect_triplet_layout <- function(tr) {
  expect_true(all(tr[, 2] <= tr[, 1]))
  expect_false(is.unsorted(tr[, 1]))
  last <- c(tr[-1, 1] != tr[-nrow(tr), 1], TRUE)
  expect_true(all(tr[last, 1] == tr[last, 2]))
}

# Tabular relationship matrix: identity i takes shares p1[i], p2[i] of its
# parents' rows, and its diagonal from diag_fun(i, A).
tabular <- function(s, d, p1 = rep(0.5, length(s)), p2 = rep(0.5, length(s)), diag_fun) {
  n <- length(s)
  A <- matrix(0, n, n)
  for (i in seq_len(n)) {
    if (i > 1) {
      j <- seq_len(i - 1)
      v <- numeric(i - 1)
      if (s[i] > 0) v <- v + p1[i] * A[s[i], j]
      if (d[i] > 0) v <- v + p2[i] * A[d[i], j]
      A[i, j] <- v
      A[j, i] <- v
    }
    A[i, i] <- diag_fun(i, A)
  }
  A
}

# The textbook autosomal case: A_ii = 1 + A_sd / 2.
tabular_A <- function(s, d) {
  tabular(s, d, diag_fun = function(i, A) 1 + if (s[i] > 0 && d[i] > 0) A[s[i], d[i]] / 2 else 0)
}

lower_of <- function(M) M[lower.tri(M, diag = TRUE)]

expect_ainverse_equals <- function(res, A, tol = 1e-9) {
  n <- nrow(A)
  expect_triplet_layout(res)
  expect_equal(lower_of(triplets_dense(res, n)), lower_of(solve(A)), tolerance = tol)
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = tol)
}

# A random pedigree of overlapping generations with full-sib families and
# inbreeding: parents are drawn from the last `window` identities.
random_pedigree <- function(n, base = 20, window = 60, seed = 1) {
  set.seed(seed)
  s <- d <- integer(n)
  i <- base + 1
  while (i <= n) {
    lo <- max(1, i - window)
    p <- sample(lo:(i - 1), 2)
    k <- min(n - i + 1, sample(1:3, 1))
    s[i:(i + k - 1)] <- p[1]
    d[i:(i + k - 1)] <- if (runif(1) < 0.1) 0L else p[2]
    i <- i + k
  }
  list(s = s, d = d)
}
