# The record pass of a multi-trait section from its trait-pattern sums: the
# working variates' products with the design (the cross-product store) and
# the AI matrix's q'R^-1 q part formed from sums over the units of each
# pattern of present traits, taken once per fit, instead of from the
# records in every iteration. Fits are compared with the record pass forced
# (VELMOR_RECORD_PATH=1) and with the dense REML of the mixed-model
# equations (helper-mme.R).

# Largest difference of x from y relative to the largest magnitude of y
# (NA where y is NA, in both).
wv_rel <- function(x, y) {
  x <- as.numeric(unlist(x))
  y <- as.numeric(unlist(y))
  if (length(x) != length(y) || any(is.na(x) != is.na(y))) return(Inf)
  ok <- !is.na(y)
  if (!any(ok)) return(0)
  max(abs(x[ok] - y[ok])) / max(abs(y[ok]), .Machine$double.xmin)
}

test_that("the grouped record pass gives the fits of the record pass at every size", {
  # Six iterations of each case twice, from the sums and with the records
  # forced; sizes across the record pass's blocks of 1000 design rows (500
  # records of two traits, 333 of three, 250 of four), missing responses
  # in every pattern, random terms with an identity or a US matrix over
  # the traits, fixed covariates by trait. Everything the fit returns must
  # agree to rounding: the log-likelihood and parameters of every
  # iteration, the inverse AI matrix, solutions, their inverse elements,
  # residuals and fitted values.
  cases <- data.frame(
    q = c(2, 2, 2, 2, 3, 3, 3, 4, 4, 2, 3),
    n = c(500, 501, 1000, 1001, 333, 334, 1000, 250, 1001, 5000, 50000),
    order = c("random", "factor", "unit", "trait", "random", "unit", "factor", "trait", "random", "random", "random"),
    random = c("us", "idv", "none", "us", "us", "idv", "us", "us", "idv", "us", "us"),
    intercept = c(FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE),
    missing = c(0.1, 0.2, 0.1, 0, 0.15, 0.1, 0.3, 0.2, 0.1, 0.1, 0.1), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("%d traits, %d records by %s, random %s, missing %.2f", cs$q, cs$n, cs$order, cs$random,
                     cs$missing)
    d <- mt_records(500 + k, cs$n, cs$q, cs$order, nlev = max(5, cs$n %/% 20), missing = cs$missing)
    args <- mt_args(d, cs$q, cs$random, intercept = cs$intercept, extra = 0L)
    args[[6]]$maxit <- 6L
    both <- mt_fit_both(args)
    grouped <- both$free
    records <- both$records
    expect_identical(sum(grepl("Grouped record pass", grouped$trace_lines)), args[[6]]$maxit, label = label)
    expect_false(any(grepl("Grouped record pass", records$trace_lines)), label = label)
    for (what in c("loglik", "trace", "gammas", "ai", "coefficients", "vcoeff", "residuals", "linear.predictors"))
      expect_lt(wv_rel(grouped[[what]], records[[what]]), 1e-10, label = paste(label, what))
  }
})

test_that("one grouped pass has the log-likelihood and AI matrix of the dense REML", {
  # One iteration from given matrices (the residual's the identity, an
  # identity term's variance 0.1): its log-likelihood and the inverse
  # of its AI matrix (the packed inverse the fit returns, the fixed scale's
  # row empty) against helper-mme.R's at the same parameters, by traits,
  # random term and missing patterns.
  cases <- data.frame(q = c(2, 3, 4, 3), n = c(501, 334, 251, 400), random = c("us", "us", "idv", "none"),
                      missing = c(0.1, 0.25, 0.2, 0.3), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    q <- cs$q
    label <- sprintf("%d traits, %d records, random %s", q, cs$n, cs$random)
    d <- mt_records(600 + k, cs$n, q, "random", nlev = 20, missing = cs$missing)
    G0 <- mt_G[[q]] / 2
    args <- mt_args(d, q, cs$random, extra = 0L, G0 = G0)
    args[[6]]$maxit <- 1L
    r <- mt_fit_both(args)$free
    expect_identical(sum(grepl("Grouped record pass", r$trace_lines)), 1L, label = label)
    Y <- as.matrix(d[paste0("y", seq_len(q))])
    rnd <- if (cs$random != "none") list(list(Z = indicator(d$g), type = cs$random))
    pr <- mme_problem(Y, cbind(1, d$x), rnd)
    th <- c(switch(cs$random, us = mv_lower(G0), idv = 0.1, none = numeric()), mv_lower(diag(q)))
    z <- mme_score(pr, th)
    expect_lt(abs(r$loglik - z$ll) / abs(z$ll), 1e-10, label = label)
    nwv <- r$nwv
    A <- matrix(0, nwv, nwv)
    A[upper.tri(A, diag = TRUE)] <- r$ai[seq_len(nwv * (nwv + 1) / 2)]
    A[lower.tri(A)] <- t(A)[lower.tri(A)]
    ng <- length(th) - q * (q + 1) / 2
    keep <- c(seq_len(ng), ng + 1 + seq_len(q * (q + 1) / 2))  # the fixed scale's variate left out
    expect_lt(wv_rel(A[keep, keep], solve(z$ai)), 1e-9, label = label)
  }
})

test_that("at a near singular residual matrix both passes have the AI matrix of the dense REML", {
  # Records drawn with a residual trait matrix whose smallest eigenvalue is
  # 1e-5 or 3e-5 of its largest, one iteration from the matrices of the
  # simulation: the residual parameters' AI elements weigh the residuals'
  # sums by 1 / lambda_min^3, where sums of the design's products lose their
  # digits to cancellation. The inverse AI matrix the fit returns, and the AI
  # matrix from it, against helper-mme.R's, on both passes (the AI's
  # condition, some 1e10, bounds the second).
  cases <- data.frame(q = c(2, 3, 4), ratio = c(1e-5, 1e-5, 3e-5), missing = c(0, 0.15, 0.1),
                      random = c("us", "us", "idv"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    q <- cs$q
    label <- sprintf("%d traits, lambda ratio %g, missing %.2f, random %s", q, cs$ratio, cs$missing, cs$random)
    ev <- eigen(mt_R[[q]], symmetric = TRUE)
    R0 <- ev$vectors %*% diag(c(ev$values[-q], cs$ratio * ev$values[1])) %*% t(ev$vectors)
    R0 <- (R0 + t(R0)) / 2
    d <- mt_records(640 + k, 300, q, "random", nlev = 20, missing = cs$missing, R = R0)
    args <- mt_args(d, q, cs$random, extra = 0L, G0 = mt_G[[q]], R0 = R0)
    args[[6]]$maxit <- 1L
    both <- mt_fit_both(args)
    expect_identical(sum(grepl("Grouped record pass", both$free$trace_lines)), 1L, label = label)
    Y <- as.matrix(d[paste0("y", seq_len(q))])
    rnd <- if (cs$random != "none") list(list(Z = indicator(d$g), type = cs$random))
    pr <- mme_problem(Y, cbind(1, d$x), rnd)
    th <- c(switch(cs$random, us = mv_lower(mt_G[[q]]), idv = 0.1), mv_lower(R0))
    z <- mme_score(pr, th)
    ng <- length(th) - q * (q + 1) / 2
    keep <- c(seq_len(ng), ng + 1 + seq_len(q * (q + 1) / 2))  # the fixed scale's variate left out
    for (path in c("free", "records")) {
      r <- both[[path]]
      nwv <- r$nwv
      A <- matrix(0, nwv, nwv)
      A[upper.tri(A, diag = TRUE)] <- r$ai[seq_len(nwv * (nwv + 1) / 2)]
      A[lower.tri(A)] <- t(A)[lower.tri(A)]
      expect_lt(abs(r$loglik - z$ll) / abs(z$ll), 1e-8, label = paste(label, path))
      expect_lt(wv_rel(A[keep, keep], solve(z$ai)), 1e-7, label = paste(label, path))
      expect_lt(wv_rel(solve(A[keep, keep]), z$ai), 1e-6, label = paste(label, path))
    }
  }
})

test_that("a grouped fit started at the REML maximum stays there", {
  # The score of a pass from the sums is 0 at the maximum of the dense
  # REML: one iteration from it moves no parameter.
  q <- 3
  d <- mt_records(77, 1001, q, "factor", nlev = 40, missing = 0.15)
  Y <- as.matrix(d[paste0("y", seq_len(q))])
  pr <- mme_problem(Y, cbind(1, d$x), list(list(Z = indicator(d$g), type = "us")))
  ref <- mme_reml(pr, c(mv_lower(mt_G[[q]]), mv_lower(mt_R[[q]])))
  gs <- mt_args(d, q, "us", G0 = lower_matrix(ref$par[1:6], q))[[5]]["Trait:g"]
  args <- fit_args(d, paste0("y", seq_len(q)), fixed = "Trait:x", random = "Trait:g", gstruc = gs,
                   rtrait = ref$par[7:12], options = list(maxit = 1L, workspace = 1e6))
  r <- mt_fit_both(args)$free
  expect_identical(sum(grepl("Grouped record pass", r$trace_lines)), 1L)
  expect_lt(abs(r$loglik - ref$ll), 1e-8 * abs(ref$ll))
  got <- unname(r$gammas[mt_parameters(q, "us")] * r$sigma2)
  expect_lt(max(abs(got - ref$par) / abs(ref$par)), 1e-6)
})

test_that("the residuals of a grouped fit are formed when it ends", {
  # The grouped passes leave the residuals of the records to the end of the
  # fit: there they are those of the record pass, whether the fit stops at
  # convergence or at its iteration limit, with NA for missing responses.
  d <- mt_records(91, 1001, 2, "random", nlev = 50, missing = 0.1)
  for (maxit in c(30L, 2L)) {
    args <- mt_args(d, 2, "us", extra = 0L)
    args[[6]]$maxit <- maxit
    both <- mt_fit_both(args)
    label <- sprintf("maxit %d", maxit)
    expect_identical(both$free$converge, if (maxit == 30L) 1L else 0L, label = label)
    expect_identical(ncol(both$free$trace), ncol(both$records$trace), label = label)
    e <- as.vector(both$free$residuals)
    expect_identical(is.na(e), is.na(as.vector(t(as.matrix(d[c("y1", "y2")])))), label = label)
    expect_lt(wv_rel(e, both$records$residuals), 1e-10, label = label)
    expect_lt(wv_rel(both$free$linear.predictors, both$records$linear.predictors), 1e-10, label = label)
  }
})

test_that("the outlier statistics of the last pass come from the records", {
  # aom asks for residual columns 2 to 4 in the last pass, which the record
  # pass forms row by row: that pass walks the records, the ones before it
  # take the sums, and the fit is the forced one.
  d <- mt_records(12, 600, 2, "random", nlev = 30, missing = 0.1)
  args <- mt_args(d, 2, "us", extra = 0L)
  args[[6]]$maxit <- 5L
  args[[6]]$aom <- 1L
  both <- mt_fit_both(args)
  expect_identical(sum(grepl("Grouped record pass", both$free$trace_lines)), 4L)
  expect_identical(dim(both$free$residuals), c(1200L, 4L))
  for (what in c("loglik", "gammas", "ai", "coefficients", "residuals", "hat"))
    expect_lt(wv_rel(both$free[[what]], both$records[[what]]), 1e-10, label = what)
})
