# Multi-trait fits across the sizes at which the record pass takes the
# residual in blocks: 1000 design rows, (1000 / q) q with q traits, so 500
# records of two traits, 333 of three and 250 of four fill a block and one
# record more starts the next. Records in the order of their units, sorted
# by the levels of the random factor, by the first trait's values (missing
# ones last) or shuffled. References: the sample covariance, gls with
# corSymm and varIdent by trait, and the REML of the mixed-model equations
# (helper-mme.R); the fixtures are in helper-multitrait.R.

test_that("the REML of the mixed-model equations equals the dense REML", {
  # The reference of the tests below at one point: three traits with
  # responses missing (all of one record's), a US term over a known
  # relationship matrix and an identity term, against V formed densely.
  d <- mt_records(5, 40, 3, nlev = 8)
  Y <- as.matrix(d[c("y1", "y2", "y3")])
  ped <- random_pedigree(8, base = 3, seed = 2)
  A <- tabular_A(ped$s, ped$d)
  h <- factor(rep(1:5, 8))
  pr <- mme_problem(Y, cbind(1, d$x), list(
    list(Z = indicator(d$g), type = "us", Kinv = Matrix::Matrix(solve(A)), logdetK = as.numeric(determinant(A)$modulus)),
    list(Z = indicator(h), type = "idv")))
  th <- c(mv_lower(mt_G[[3]]), 0.3, mv_lower(mt_R[[3]]))
  z <- mme_score(pr, th)
  keep <- !is.na(as.vector(t(Y)))
  Zg <- kronecker(indicator(d$g), diag(3))[keep, ]
  Zh <- kronecker(indicator(h), diag(3))[keep, ]
  E <- function(i, j) replace(matrix(0, 3, 3), rbind(c(i, j), c(j, i)), 1)
  ij <- rbind(c(1, 1), c(2, 1), c(2, 2), c(3, 1), c(3, 2), c(3, 3))
  dV <- c(lapply(1:6, function(e) Zg %*% kronecker(A, E(ij[e, 1], ij[e, 2])) %*% t(Zg)), list(tcrossprod(Zh)),
          lapply(1:6, function(e) kronecker(diag(40), E(ij[e, 1], ij[e, 2]))[keep, keep]))
  names(dV) <- paste0("p", 1:13)
  V <- Zg %*% kronecker(A, mt_G[[3]]) %*% t(Zg) + 0.3 * tcrossprod(Zh) + kronecker(diag(40), mt_R[[3]])[keep, keep]
  ref <- reml_from_v(as.vector(t(Y))[keep], kronecker(cbind(1, d$x), diag(3))[keep, ], V, dV)
  Py <- drop(ref$P %*% as.vector(t(Y))[keep])
  expect_equal(z$ll, ref$ll, tolerance = 1e-10)
  expect_equal(z$score, unname(vapply(dV, function(D) -0.5 * sum(ref$P * D) + 0.5 * sum(Py * (D %*% Py)), 0)),
               tolerance = 1e-9)
  W <- do.call(cbind, ref$W[names(dV)])
  expect_equal(z$ai, unname(0.5 * crossprod(W, ref$P %*% W)), tolerance = 1e-9)
})

test_that("an intercept per trait fits the sample covariance at every size and record order", {
  cases <- data.frame(
    q = c(2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4),
    n = c(10, 500, 501, 1000, 1001, 50000, 333, 334, 999, 1000, 5000, 250, 251, 1000, 1001, 50000),
    order = c("unit", "trait", "random", "unit", "trait", "random", "trait", "random", "unit", "random", "unit",
              "random", "unit", "trait", "random", "trait"))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("%d traits, %d records by %s", cs$q, cs$n, cs$order)
    d <- mt_records(cs$n + cs$q, cs$n, cs$q, cs$order, missing = 0)
    res <- suppressWarnings(run_fit(mt_args(d, cs$q, intercept = TRUE, extra = 0L)))
    expect_identical(res$converge, 1L, label = label)
    S <- cov(as.matrix(d[paste0("y", seq_len(cs$q))]))
    expect_lt(max(abs(res$gammas[mt_us_names("R!trait", cs$q)] * res$sigma2 - mv_lower(S))), 1e-6, label = label)
  }
})

test_that("fits with responses missing and random terms reach the REML maximum at every size and record order", {
  # Every case against the mixed-model equations, those marked gls also
  # against nlme's gls (whose optimizer stops within about 1e-6 of the
  # maximum: its parameters to 1e-5). extra: iterations past the
  # convergence test; ten where a few records make the likelihood flat and
  # the iterations converge slowly.
  cases <- data.frame(
    q = c(2, 3, 4, 2, 2, 3, 3, 4, 4, 2, 2, 3, 4, 3, 2),
    n = c(10, 10, 10, 500, 501, 333, 334, 250, 251, 1000, 1001, 1000, 1001, 5000, 50000),
    order = c("unit", "random", "trait", "factor", "random", "unit", "factor", "random", "trait", "trait", "factor",
              "random", "unit", "random", "factor"),
    random = c("none", "none", "none", "us", "idv", "us", "idv", "us", "us", "us", "idv", "none", "idv", "us", "none"),
    gls = c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE),
    extra = c(10, 10, 10, rep(3, 12)), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("%d traits, %d records by %s, random %s", cs$q, cs$n, cs$order, cs$random)
    d <- mt_records(100 + k, cs$n, cs$q, cs$order, nlev = min(200, max(5, cs$n %/% 10)))
    res <- suppressWarnings(run_fit(mt_args(d, cs$q, cs$random, extra = as.integer(cs$extra))))
    expect_identical(res$converge, 1L, label = label)
    got <- unname(res$gammas[mt_parameters(cs$q, cs$random)] * res$sigma2)
    ref <- mt_mme(d, cs$q, cs$random, got)
    expect_lt(max(abs(got - ref$par) / pmax(1, abs(ref$par))), 1e-6, label = label)
    expect_lt(abs(res$loglik - ref$ll), 1e-6, label = label)
    if (cs$gls && requireNamespace("nlme", quietly = TRUE)) {
      peer <- mt_gls(d, cs$q)
      expect_lt(max(abs(got - peer$par) / pmax(1, abs(peer$par))), 1e-5, label = paste(label, "(gls)"))
      expect_lt(abs(res$loglik - peer$ll), 1e-6, label = paste(label, "(gls)"))
    }
  }
})

test_that("a two-trait animal model of 2,000 animals reaches the REML maximum under both orders", {
  # US genetic covariance over the traits x the inverse relationship matrix
  # of a simulated pedigree, US residual, a tenth of the second trait
  # missing; from diagonal matrices. The reference: the score and AI
  # matrix of the mixed-model equations (the score through the inverse of
  # their 4,002 equations) at the fit's estimate; one iteration started at
  # the maximum stays there.
  n <- 2000
  ped <- random_pedigree(n, base = 200, window = 400, seed = 3)
  Ainv <- ainverse_call(ped$s, ped$d)
  set.seed(4)
  u <- breeding_values(ped, matrix(c(1, 0.5, 0.5, 2), 2))
  e <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1.5, 0.3, 0.3, 1), 2))
  d <- data.frame(a = factor(seq_len(n), levels = seq_len(n)), y1 = 10 + u[, 1] + e[, 1], y2 = 5 + u[, 2] + e[, 2])
  d$y2[sample(n, n / 10)] <- NA
  known <- list(a = list(matrix = unclass(Ainv), inverse = 1L, source = "ped", logdet = attr(Ainv, "logdet")))
  animal_args <- function(G0, R0, eqorder, maxit, extra = 0L) {
    gs <- list("Trait:a" = list(variance = fit_entry("str", numeric(0)), us = fit_us("Trait:a", G0, 2),
                                a = fit_entry("vm", NA_real_, struc = fit_rec(n, -7L, "ped"))))
    fit_args(d, c("y1", "y2"), random = "Trait:a", gstruc = gs, known = known, rtrait = R0,
             options = list(workspace = 5e6, maxit = maxit, extra = extra, eqorder = eqorder))
  }
  pars <- c(mt_us_names("Trait:a", 2), mt_us_names("R!trait", 2))
  fits <- lapply(c(code3 = 3L, code7 = 7L), function(code)
    suppressWarnings(run_fit(animal_args(c(0.8, 0, 1.5), c(1.2, 0, 1.2), code, 30L, 2L))))
  tr <- unclass(Ainv)
  Kinv <- Matrix::sparseMatrix(i = tr[, 1], j = tr[, 2], x = tr[, 3], dims = c(n, n), symmetric = TRUE)
  pr <- mme_problem(cbind(d$y1, d$y2), matrix(1, n, 1),
                    list(list(Z = Matrix::Diagonal(n), type = "us", Kinv = Kinv, logdetK = attr(Ainv, "logdet"))))
  # One Newton step of the reference from the fit's estimate: where the
  # estimate is the maximum it moves no parameter by 1e-6 and gains nothing.
  th <- unname(fits$code3$gammas[pars])
  z <- mme_score(pr, th)
  step <- solve(z$ai, z$score)
  expect_lt(0.5 * sum(z$score * step), 1e-9)
  ref <- list(par = th + step, ll = z$ll)
  for (label in names(fits)) {
    res <- fits[[label]]
    expect_identical(res$converge, 1L, label = label)
    expect_lt(max(abs(res$gammas[pars] - ref$par) / abs(ref$par)), 1e-6, label = label)
    expect_lt(abs(res$loglik - ref$ll), 1e-6, label = label)
  }
  one <- suppressWarnings(run_fit(animal_args(ref$par[1:3], ref$par[4:6], 7L, 1L)))
  expect_lt(abs(one$loglik - ref$ll), 1e-6)
  expect_lt(max(abs(one$gammas[pars] - ref$par) / abs(ref$par)), 1e-6)
})

test_that("the trait-pattern sums give the fits of the record-wise score pass", {
  # Each case fitted twice: the residual scores from the sums of the
  # records' design products by trait pattern (taken once per fit), and,
  # with VELMOR_RECORD_PATH set, from the records in every iteration. Both
  # must agree to rounding in everything the fit returns; the trace shows
  # which way the scores went. Sizes across the record pass's blocks.
  cases <- data.frame(
    q = c(2, 2, 3, 3, 4, 4, 2, 2, 3),
    n = c(500, 501, 333, 334, 250, 251, 1000, 1001, 5000),
    order = c("factor", "random", "unit", "trait", "random", "factor", "trait", "unit", "random"),
    random = c("us", "idv", "us", "none", "us", "idv", "none", "us", "us"),
    intercept = c(FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE), stringsAsFactors = FALSE)
  old <- Sys.getenv("VELMOR_RECORD_PATH", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMOR_RECORD_PATH") else Sys.setenv(VELMOR_RECORD_PATH = old))
  traced <- function(args, forced) {
    Sys.setenv(VELMOR_RECORD_PATH = forced)
    r <- run_fit_traced(args)
    c(r$res, grouped = any(grepl("Trait-pattern sums", r$trace)))
  }
  # The solutions and residuals relative to their largest magnitude: the
  # data part from the sums adds in another order than the records, and
  # the small elements carry the rounding of the large ones.
  max_rel <- function(a, b, normwise = FALSE) {
    scale <- if (normwise) max(abs(b), na.rm = TRUE) else pmax(abs(b), 1e-8 * max(abs(b)))
    max(c(0, abs(a - b) / scale), na.rm = TRUE)
  }
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("%d traits, %d records by %s, random %s", cs$q, cs$n, cs$order, cs$random)
    d <- mt_records(300 + k, cs$n, cs$q, cs$order, nlev = max(5, cs$n %/% 20), missing = 0.1)
    args <- mt_args(d, cs$q, cs$random, intercept = cs$intercept, extra = 0L)
    args[[6]]$maxit <- 6L
    grouped <- traced(args, "0")
    records <- traced(args, "1")
    expect_true(grouped$grouped, label = label)
    expect_false(records$grouped, label = label)
    expect_lt(abs(grouped$loglik - records$loglik) / abs(records$loglik), 1e-10, label = label)
    for (what in c("gammas", "trace", "ai", "coefficients", "residuals", "vcoeff"))
      expect_lt(max_rel(as.vector(grouped[[what]]), as.vector(records[[what]]),
                        normwise = what %in% c("coefficients", "residuals")), 1e-10, label = paste(label, what))
  }
})

test_that("record weights keep the record-wise score pass", {
  # Weights scale single records, which sums over a pattern's records
  # cannot carry: the fit takes the records and is the same as when they
  # are forced.
  d <- mt_records(41, 500, 2, "factor", nlev = 25, missing = 0.1)
  d$w <- round(runif(nrow(d), 0.5, 2), 2)
  gs <- mt_args(d, 2, "us")[[5]]["Trait:g"]
  args <- fit_args(d, c("y1", "y2"), fixed = "Trait:x", random = "Trait:g", gstruc = gs, weights = "w",
                   options = list(maxit = 30L, extra = 3L, workspace = 1e6))
  old <- Sys.getenv("VELMOR_RECORD_PATH", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMOR_RECORD_PATH") else Sys.setenv(VELMOR_RECORD_PATH = old))
  Sys.setenv(VELMOR_RECORD_PATH = "0")
  free <- run_fit_traced(args)
  Sys.setenv(VELMOR_RECORD_PATH = "1")
  forced <- run_fit_traced(args)
  expect_null(free$error)
  expect_false(any(grepl("Trait-pattern sums", free$trace)))
  expect_identical(free$res$loglik, forced$res$loglik)
  expect_identical(free$res$gammas, forced$res$gammas)
})

test_that("record weights of a multi-trait fit with missing responses: gls's estimates and the dense REML log-likelihood", {
  skip_if_not_installed("nlme")
  # The residual of record i is R / w_i. A missing response's weight used
  # to enter the log-determinant all the same: the log-likelihood stood
  # half the sum of those log weights too high, the estimates right.
  d <- mt_records(77, 520, 2, "random", nlev = 25, missing = 0.1)
  d$w <- round(runif(nrow(d), 0.3, 3), 2)
  res <- run_fit(fit_args(d, c("y1", "y2"), fixed = "Trait:x", weights = "w",
                          options = list(maxit = 30L, extra = 3L, workspace = 2e6)))
  expect_identical(res$converge, 1L)
  est <- unname(res$gammas[mt_us_names("R!trait", 2)] * res$sigma2)
  R <- matrix(est[c(1, 2, 2, 3)], 2)
  Y <- as.matrix(d[c("y1", "y2")])
  keep <- !is.na(as.vector(t(Y)))
  V <- kronecker(diag(1 / d$w), R)[keep, keep]
  X <- kronecker(cbind(1, d$x), diag(2))[keep, ]
  y <- as.vector(t(Y))[keep]
  Vi <- solve(V)
  XVX <- crossprod(X, Vi %*% X)
  P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
  ll <- -0.5 * (as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) + sum(y * (P %*% y)))
  expect_equal(res$loglik, ll, tolerance = 1e-10)
  long <- data.frame(unit = factor(rep(seq_len(nrow(d)), each = 2)), trait = factor(rep(c("y1", "y2"), nrow(d))),
                     x = rep(d$x, each = 2), v = rep(1 / d$w, each = 2), y = as.vector(t(Y)))[keep, ]
  peer <- nlme::gls(y ~ 0 + trait + trait:x, long, method = "REML",
                    correlation = nlme::corSymm(form = ~ as.integer(trait) | unit),
                    weights = nlme::varComb(nlme::varIdent(form = ~ 1 | trait), nlme::varFixed(~ v)),
                    control = nlme::glsControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500, opt = "optim"))
  sds <- sigma(peer) * c(1, coef(peer$modelStruct$varStruct[[1]], unconstrained = FALSE))
  rho <- coef(peer$modelStruct$corStruct, unconstrained = FALSE)
  expect_equal(est, c(sds[1]^2, rho * sds[1] * sds[2], sds[2]^2), tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(res$loglik, as.numeric(logLik(peer)) + (nrow(long) - 4) / 2 * log(2 * pi), tolerance = 1e-7)
})

test_that("multi-trait records whose weight is missing or not positive take no part", {
  # Such a record (a missing weight arrives as the missing-value code) kept
  # its trait pattern: its share of the patterns' log-determinants and of
  # the residual traces stayed in the fit, so the estimates missed the
  # maximum (scores of 0.4 to 0.7), the log-likelihood was 4 off and the
  # residual df counted its responses. It now fits as if the record were
  # not there, with or without a random term.
  d0 <- mt_records(77, 520, 2, "random", nlev = 25, missing = 0.1)
  d0$w <- round(runif(nrow(d0), 0.3, 3), 2)
  at <- c(3, 10, 11, 40)
  gs <- mt_args(d0, 2, "us")[[5]]["Trait:g"]
  fit <- function(d, random) {
    args <- if (random) fit_args(d, c("y1", "y2"), fixed = "Trait:x", random = "Trait:g", gstruc = gs, weights = "w",
                                 options = list(maxit = 30L, extra = 3L, workspace = 2e6))
            else fit_args(d, c("y1", "y2"), fixed = "Trait:x", weights = "w", options = list(maxit = 30L, extra = 3L, workspace = 2e6))
    run_fit_collect(args)
  }
  kept <- d0[-at, ]
  for (random in c(FALSE, TRUE)) {
    ref <- fit(kept, random)$res
    for (w in list(0, NA, -1)) {
      label <- sprintf("weight %s, random %s", w, random)
      d <- d0
      d$w[at] <- w
      r <- fit(d, random)
      expect_true("8 negative weights may have been treated as zero" %in% r$warnings, label = label)
      expect_identical(r$res$converge, 1L, label = label)
      expect_identical(r$res$nedf, ref$nedf, label = label)
      expect_equal(r$res$loglik, ref$loglik, tolerance = 1e-9, label = label)
      expect_equal(r$res$gammas, ref$gammas, tolerance = 1e-6, label = label)
    }
    if (random) next
    # The fit of the kept records against the dense REML log-likelihood.
    est <- unname(ref$gammas[mt_us_names("R!trait", 2)] * ref$sigma2)
    Y <- as.matrix(kept[c("y1", "y2")])
    keep <- !is.na(as.vector(t(Y)))
    V <- kronecker(diag(1 / kept$w), matrix(est[c(1, 2, 2, 3)], 2))[keep, keep]
    X <- kronecker(cbind(1, kept$x), diag(2))[keep, ]
    Vi <- solve(V)
    XVX <- crossprod(X, Vi %*% X)
    P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
    y <- as.vector(t(Y))[keep]
    expect_equal(ref$loglik, -0.5 * (as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) +
                                       sum(y * (P %*% y))), tolerance = 1e-10)
    expect_identical(ref$nedf, as.integer(sum(keep) - 4))
  }
})

test_that("imputed responses of a weighted multi-trait fit leave the fit of the records present", {
  # A multi-trait section takes each record's present traits, so the
  # missing-response factor imputes nothing there (its levels are aliased)
  # and the fit is that of the records present. With record weights the
  # log-determinant took the missing responses' weights all the same: the
  # log-likelihood stood half the sum of their logs too high (27.3 on 520
  # records), the estimates right. Against the dense REML log-likelihood at
  # the estimates, which equal those of the fit without the factor; some
  # cases with records of weight 0.
  cases <- data.frame(q = c(2, 2, 3, 3), n = c(501, 520, 334, 120), random = c("none", "us", "us", "idv"),
                      zero = c(FALSE, TRUE, FALSE, TRUE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("%d traits, %d records, random %s, zero weights %s", cs$q, cs$n, cs$random, cs$zero)
    d <- mt_records(600 + k, cs$n, cs$q, "random", nlev = 25, missing = 0.1)
    d$w <- round(runif(nrow(d), 0.3, 3), 2)
    if (cs$zero) d$w[c(4, 9, 30)] <- 0
    ys <- paste0("y", seq_len(cs$q))
    base <- mt_args(d, cs$q, cs$random)
    fits <- lapply(c(without = FALSE, with = TRUE), function(impute)
      suppressWarnings(run_fit(fit_args(d, ys, fixed = "Trait:x", random = if (cs$random != "none") "Trait:g",
                                        gstruc = base[[5]], weights = "w", impute = impute, options = base[[6]]))))
    res <- fits$with
    expect_identical(res$converge, 1L, label = label)
    pars <- mt_parameters(cs$q, cs$random)
    expect_lt(max(abs(res$gammas[pars] - fits$without$gammas[pars])), 1e-8, label = label)
    expect_lt(abs(res$loglik - fits$without$loglik), 1e-8, label = label)
    est <- unname(res$gammas[pars] * res$sigma2)
    R <- lower_matrix(tail(est, cs$q * (cs$q + 1) / 2), cs$q)
    Y <- as.matrix(d[ys])
    keep <- as.vector(t(!is.na(Y) & d$w > 0))
    Vr <- kronecker(diag(1 / pmax(d$w, 1e-300)), R)
    Zg <- kronecker(indicator(d$g), diag(cs$q))
    Vg <- switch(cs$random, none = 0, idv = est[1] * tcrossprod(Zg),
                 us = Zg %*% kronecker(diag(nlevels(d$g)), lower_matrix(est[seq_len(cs$q * (cs$q + 1) / 2)], cs$q)) %*% t(Zg))
    V <- (Vr + Vg)[keep, keep]
    X <- kronecker(cbind(1, d$x), diag(cs$q))[keep, ]
    y <- as.vector(t(Y))[keep]
    Vi <- solve(V)
    XVX <- crossprod(X, Vi %*% X)
    P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
    ll <- -0.5 * (as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) + sum(y * (P %*% y)))
    expect_equal(res$loglik, ll, tolerance = 1e-10, label = label)
  }
})

test_that("multi-trait records under AR(1) and AR(1) x AR(1) residuals x trait matrices reach the REML maximum", {
  # Records laid out one row per trait, the residual the direct product of
  # the units' correlation and the trait matrix (US, diagonal or
  # factor-analytic), responses missing and imputed, some fits weighted:
  # series taken in blocks of whole subjects of about 1,000 rows, fields as
  # one block, past 1,000 and 5,000 records. Against the sparse REML of the
  # rows present: the log-likelihood at the fit's estimates, and its
  # central-difference score there.
  cases <- list(
    list(layout = list(kind = "series", S = 84, T = 6), q = 2, weighted = FALSE, trait = "us"),
    list(layout = list(kind = "series", S = 167, T = 6), q = 3, weighted = TRUE, trait = "us"),
    list(layout = list(kind = "series", S = 260, T = 4), q = 4, weighted = FALSE, trait = "us"),
    list(layout = list(kind = "series", S = 1001, T = 5), q = 2, weighted = TRUE, trait = "us"),
    list(layout = list(kind = "field", nr = 30, nc = 34), q = 2, weighted = TRUE, trait = "us"),
    list(layout = list(kind = "field", nr = 20, nc = 26), q = 3, weighted = FALSE, trait = "us"),
    list(layout = list(kind = "field", nr = 80, nc = 65), q = 2, weighted = FALSE, trait = "us"),
    list(layout = list(kind = "series", S = 167, T = 6), q = 3, weighted = TRUE, trait = "diag"),
    list(layout = list(kind = "field", nr = 30, nc = 34), q = 2, weighted = TRUE, trait = "fa1"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    label <- sprintf("%s of %d records, %d traits, %s, weighted %s", cs$layout$kind, mt_units(cs$layout), cs$q,
                     cs$trait, cs$weighted)
    d <- mt_corr_records(700 + k, cs$layout, cs$q)
    long <- mt_long(d, cs$q)
    res <- run_fit(mt_corr_args(long, cs$layout, cs$q, weights = if (cs$weighted) "w", trait = cs$trait))
    expect_identical(res$converge, 1L, label = label)
    expect_identical(res$sigma2, 1)
    est <- unname(res$gammas[mt_corr_parameters(cs$layout, cs$q, cs$trait)])
    w <- if (cs$weighted) d$w
    nc <- if (cs$layout$kind == "series") 1 else 2
    ll <- function(th) mt_corr_ll(d, cs$layout, cs$q, c(th[seq_len(nc)], mt_corr_r0(cs$trait, cs$q, th[-seq_len(nc)])), w)
    expect_lt(abs(res$loglik - ll(est)), 1e-7, label = label)
    expect_lt(max(abs(numeric_score(ll, est))), 1e-3, label = label)
  }
})

test_that("random terms by trait of diagonal, factor-analytic, unstructured and random-regression form beside a US residual reach the REML maximum", {
  # Beside weighted records (some of weight 0), which the record pass takes
  # record by record, and without weights; 2 to 4 traits across the blocks
  # of 1,000 rows. Against the sparse REML of the mixed-model equations:
  # the log-likelihood at the fit's estimates and its central-difference
  # score there.
  fa <- c(1, 0.8, 0.6)
  rr <- diag(c(1, 2, 0.3, 0.4))
  rr[1, 2] <- rr[2, 1] <- 0.5
  rr[1, 3] <- rr[3, 1] <- 0.2
  cases <- list(
    list(type = "diag", q = 3, n = 1001, nlev = 80, weighted = TRUE, G = mt_G[[3]]),
    list(type = "fa1", q = 3, n = 600, nlev = 60, weighted = TRUE, G = tcrossprod(fa) + diag(c(0.5, 0.6, 0.4))),
    list(type = "us", q = 4, n = 400, nlev = 50, weighted = TRUE, G = mt_G[[4]]),
    list(type = "rr", q = 2, n = 1001, nlev = 100, weighted = TRUE, G = rr),
    list(type = "rr", q = 2, n = 700, nlev = 50, weighted = FALSE, G = rr))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    label <- sprintf("%s over %d traits, %d records, weighted %s", cs$type, cs$q, cs$n, cs$weighted)
    d <- mt_records(800 + k, cs$n, cs$q, "random", nlev = cs$nlev, missing = 0.1, G = cs$G)
    w <- if (cs$weighted) replace(round(runif(cs$n, 0.5, 2), 2), c(3, 50, 51), 0)
    d$w <- if (cs$weighted) w else 1
    gt <- mt_gterm(cs$type, cs$q, cs$nlev)
    res <- suppressWarnings(run_fit(fit_args(d, paste0("y", seq_len(cs$q)), fixed = "Trait:x", random = gt$random,
                                             str.group = gt$str.group, gstruc = gt$gstruc,
                                             weights = if (cs$weighted) "w",
                                             options = list(maxit = 40L, extra = 3L, workspace = 4e6))))
    expect_identical(res$converge, 1L, label = label)
    est <- unname(res$gammas[c(gt$names, mt_us_names("R!trait", cs$q))] * res$sigma2)
    ll <- function(th) mt_gterm_ll(d, cs$q, cs$type, th, w)
    expect_lt(abs(res$loglik - ll(est)), 1e-7, label = label)
    expect_lt(max(abs(numeric_score(ll, est))), 1e-3, label = label)
  }
})

test_that("the missing-response factor of a multi-trait fit leaves the fit of the records present, scores from sums or records", {
  # A multi-trait section takes each record's present traits, so imputed
  # responses are no part of its residual. The residual scores took them
  # as present all the same: the fit missed the maximum (by 0.05 on 5,000
  # records of 3 traits, 2,253 responses missing, never converging; the
  # estimates by up to 0.8% in the cases below). Each case with the
  # library's choice of the residual scores and the records forced,
  # against the REML of the mixed-model equations.
  cases <- data.frame(q = c(2, 3, 4), n = c(501, 1001, 300), nlev = c(25, 50, 30), random = c("us", "idv", "us"),
                      order = c("factor", "random", "unit"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- mt_records(900 + k, cs$n, cs$q, cs$order, nlev = cs$nlev, missing = 0.15)
    base <- mt_args(d, cs$q, cs$random, extra = 2L)
    args <- fit_args(d, paste0("y", seq_len(cs$q)), fixed = "Trait:x", random = "Trait:g", gstruc = base[[5]],
                     impute = TRUE, options = utils::modifyList(base[[6]], list(workspace = 4e6)))
    fits <- mt_fit_both(args)
    pars <- mt_parameters(cs$q, cs$random)
    ref <- mt_mme(d, cs$q, cs$random, unname(fits$free$gammas[pars] * fits$free$sigma2))
    for (way in names(fits)) {
      res <- fits[[way]]
      label <- sprintf("%d traits, %d records, random %s, %s", cs$q, cs$n, cs$random, way)
      expect_identical(res$converge, 1L, label = label)
      got <- unname(res$gammas[pars] * res$sigma2)
      expect_lt(max(abs(got - ref$par) / pmax(1, abs(ref$par))), 1e-6, label = label)
      expect_lt(abs(res$loglik - ref$ll), 1e-6, label = label)
    }
  }
})
