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
