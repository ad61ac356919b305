# Multi-trait fits whose REML maximum lies on the boundary of the
# positive-definite cone (a singular genetic matrix) or near it, against a
# dense REML maximised over Cholesky factors in the test (us_cholesky_reml,
# helper-multitrait.R): a Newton step that leaves the cone is constrained
# to it, so the fit approaches the boundary and converges there, and it
# names the matrix that it leaves singular. The larger study is
# bench/us_boundary.R.

us_boundary_singular <- function(r) grepl("is singular at the estimate", r$warnings, fixed = TRUE)

test_that("two traits on 40 groups of 5 with genetic correlation 0.99 reach the dense REML maximum", {
  # Seeds 1, 4, 5 and 6 have their maximum at correlation 1, where every
  # Newton step left the cone and the EM update that replaced it froze the
  # fit 0.0006 to 0.05 short after 101 iterations; 2 and 3 have an interior
  # maximum.
  for (seed in 1:6) {
    d <- us_groups_case(seed)
    r <- run_fit_collect(us_groups_args(d))
    res <- r$res
    label <- paste("seed", seed)
    pr <- us_dense_problem(d[c("y1", "y2")], matrix(1, nrow(d), 1), indicator(d$g), diag(nlevels(d$g)))
    th <- res$gammas[us_case_names(2, "gg")]
    G <- lower_matrix(th[1:3], 2)
    ref <- us_cholesky_reml(pr, start = list(G0 = G, R0 = lower_matrix(th[4:6], 2)))
    expect_identical(res$converge, 1L, label = label)
    expect_lt(ncol(res$trace), 20, label = label)
    expect_lt(ref$ll - us_dense_ll(pr, G, lower_matrix(th[4:6], 2)), 1e-6, label = label)
    expect_lt(abs(ref$ll - res$loglik), 1e-5, label = label)
    ev <- eigen(ref$G0, only.values = TRUE)$values
    on_boundary <- min(ev) / max(ev) < 1e-6
    expect_identical(any(us_boundary_singular(r)), on_boundary, label = label)
    if (on_boundary) expect_true(any(grepl("US matrix gg is singular", r$warnings, fixed = TRUE)), label = label)
    # EM updates replace the steps out of the cone only early, away from
    # the boundary; the last iterations take constrained Newton steps.
    em <- as.integer(sub(".* in iteration ([0-9]+) to remain.*", "\\1",
                         grep("to remain positive definite", r$warnings, value = TRUE, fixed = TRUE)))
    expect_true(all(em < ncol(res$trace) - 3), label = label)
  }
})

test_that("a genetic matrix stepped through its Cholesky factor reaches the dense REML maximum to 1e-6", {
  # Seeds 1, 4, 5, 6: the maximum has correlation 1 (G singular), where
  # steps in G left the cone; 2, 3: interior. Each fit against the dense
  # REML maximised over Cholesky factors on the same data, and the
  # log-likelihood of the returned point against the dense one there.
  cases <- data.frame(seed = 1:6, singular = c(TRUE, FALSE, FALSE, TRUE, TRUE, TRUE))
  for (i in seq_len(nrow(cases))) {
    d <- us_groups_case(cases$seed[i])
    r <- run_fit_collect(us_groups_args(d))
    res <- r$res
    label <- paste("seed", cases$seed[i])
    pr <- us_dense_problem(d[c("y1", "y2")], matrix(1, nrow(d), 1), indicator(d$g), diag(nlevels(d$g)))
    th <- res$gammas[us_case_names(2, "gg")]
    G <- lower_matrix(th[1:3], 2)
    R <- lower_matrix(th[4:6], 2)
    ref <- us_cholesky_reml(pr, start = list(G0 = G, R0 = R))
    expect_identical(res$converge, 1L, label = label)
    expect_lt(abs(ref$ll - res$loglik), 1e-6, label = label)
    expect_lt(abs(us_dense_ll(pr, G, R) - res$loglik), 1e-6, label = label)
    expect_identical(any(grepl("US matrix gg is singular", r$warnings, fixed = TRUE)), cases$singular[i], label = label)
  }
})

test_that("the scores of unstructured matrices on the chart's floor agree with the dense gradient", {
  # G (and R) singular, raised to the floor on which the Cholesky chart maps
  # them back (least eigenvalue of the correlation form 4.2e-8), and one
  # point inside. The scores in G's and R's elements against the gradient of
  # the dense REML (us_dense_ll, formed from V without G^-1 or R^-1), read
  # through the factor L of each matrix as the chart steps on them: 2 Gamma L.
  # Formed as G^-1 S G^-1 - N G^-1, the scores' rounding was of the order of
  # epsilon cond(G)^2 times S, up to 0.19 of 15 in the columns of L that span
  # G's range and 7 times too large along G's null vector v. The columns
  # spanning the range hold to the precision of the sums S (a few epsilon
  # over the least eigenvalue, below 1e-7 of the largest score; all columns
  # inside);
  # v'Gamma v, the curvature the chart takes along the null column, holds
  # to what the inverse's elements give in that direction (within a tenth
  # where the least eigenvalue is 1.5e-9, and closer above).
  cases <- data.frame(seed = c(1100, 1100, 1103, 1107, 1101), k = c(2, 4, 3, 5, 3),
                      missing = c(0.1, 0, 0.1, 0.1, 0.1), singular = c(TRUE, TRUE, TRUE, TRUE, FALSE),
                      r_singular = c(FALSE, TRUE, TRUE, TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    k <- cs$k
    d <- us_case(cs$seed, k, missing = cs$missing, singular = TRUE)
    set.seed(cs$seed + 1)
    B <- matrix(rnorm(k * (k - 1)), k) * 0.6
    G <- if (cs$singular) us_floor(tcrossprod(B)) else tcrossprod(B) + diag(0.2, k)
    R <- if (cs$r_singular) us_floor(tcrossprod(matrix(rnorm(k * (k - 1)), k) * 0.7)) else diag(0.5, k) + 0.1
    p <- ai_pass(us_case_args(d, k, list(maxit = 1L, score = 1L), G, R), mode = 0L)
    expect_identical(p$ifault, 0L)
    z <- us_dense_ll(us_case_problem(d, k), G, R, gradient = TRUE)
    np <- k * (k + 1) / 2
    up <- upper.tri(diag(k), diag = TRUE)
    # The score of a packed element off the diagonal moves both (a, b) and (b, a).
    gamma_of <- function(s) {
      M <- matrix(0, k, k)
      M[up] <- s / ifelse(row(M) == col(M), 1, 2)[up]
      M[lower.tri(M)] <- t(M)[lower.tri(M)]
      M
    }
    # The score room holds G's elements, the scale parameter, R's elements.
    lib <- list(G = gamma_of(p$score[seq_len(np)]), R = gamma_of(p$score[np + 1 + seq_len(np)]))
    for (m in c("G", "R")) {
      label <- sprintf("seed %d, k %d, %s", cs$seed, k, m)
      M <- if (m == "G") G else R
      L <- t(chol(M))
      dense <- (z[[m]] + t(z[[m]])) / 2
      err <- abs(2 * (lib[[m]] - dense) %*% L)
      top <- max(abs(2 * dense %*% L))
      v <- eigen(M, symmetric = TRUE)$vectors[, k]
      on_floor <- if (m == "G") cs$singular else cs$r_singular
      expect_lt(max(err[, if (on_floor) -k else seq_len(k)]), 1e-7 * top, label = label)
      if (on_floor) {
        dv <- drop(t(v) %*% dense %*% v)
        expect_lt(abs(drop(t(v) %*% lib[[m]] %*% v) - dv), 0.15 * abs(dv), label = label)
      }
    }
  }
})

test_that("US(k) over a known matrix with a US(k) residual reaches a singular dense REML maximum at the default limit", {
  # Each maximum has G singular (rank k - 1: the genetic correlation at 1);
  # 1300 has R singular too. Steps in G left the cone at every iteration
  # and the EM updates and pull-backs that replaced them stopped these fits
  # 0.05 to 1.4 below the maximum at the default limit; stepped through
  # their Cholesky factor they converge on the boundary. Against the dense
  # REML maximised over Cholesky factors (us_cholesky_reml), as reported and
  # at the returned point.
  cases <- data.frame(seed = c(1300, 1302, 1307, 1303), k = c(2, 2, 2, 3), missing = c(0.1, 0, 0.1, 0.1))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    k <- cs$k
    d <- us_case(cs$seed, k, missing = cs$missing, singular = TRUE)
    r <- run_fit_collect(us_case_args(d, k))
    res <- r$res
    label <- sprintf("seed %d, k %d, missing %g", cs$seed, k, cs$missing)
    pr <- us_case_problem(d, k)
    ref <- us_cholesky_reml(pr)
    np <- k * (k + 1) / 2
    th <- res$gammas[us_case_names(k)]
    ev <- eigen(ref$G0, only.values = TRUE)$values
    expect_lt(min(ev) / max(ev), 1e-6, label = label)
    expect_identical(res$converge, 1L, label = label)
    expect_lt(abs(ref$ll - res$loglik), 1e-6, label = label)
    expect_lt(ref$ll - us_dense_ll(pr, lower_matrix(th[seq_len(np)], k), lower_matrix(th[-seq_len(np)], k)), 1e-6,
              label = label)
    expect_true(any(grepl("US matrix Trait:a is singular", r$warnings, fixed = TRUE)), label = label)
  }
})
