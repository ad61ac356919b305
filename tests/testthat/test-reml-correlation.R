# REML fits of residuals correlated within subjects against nlme::gls fitted
# on the same simulated data: the residual section is subjects (an identity)
# times the times within a subject (the correlation or covariance
# structure), records ordered by subject and then time. Subjects of unequal
# sizes take one correlation structure over all records nested within the
# subjects, against nlme::lme with a random subject effect.

# The average-information steps approach the optimum of these correlation
# models linearly, about a fifth of the distance left per step: two further
# iterations after the stop leave up to 1e-5 on the correlations, three about
# 2e-6.
corr_options <- list(maxit = 20L, extra = 3L)

# Repeated measures: nsub subjects at nt times, a subject effect and noise
# whose spread changes with time.
corr_data <- function(nsub = 250, nt = 4, seed = 23) {
  set.seed(seed)
  d <- data.frame(subj = factor(rep(sprintf("s%03d", seq_len(nsub)), each = nt)),
                  time = factor(rep(paste0("t", seq_len(nt)), nsub)))
  b <- rnorm(nsub, sd = 1.2)
  d$y <- 10 + rep(c(0, 0.5, 1, 0.8), nsub) + b[as.integer(d$subj)] +
    rnorm(nrow(d), sd = rep(c(1, 1.5, 0.8, 2), nsub))
  d
}

# Fixed time means; the residual is subjects x `time`, a structure entry of
# dimension nt. With sigma_form the section's variance is held at 1 and the
# structure carries the whole covariance.
corr_fit <- function(d, time, sigma_form = FALSE) {
  rs <- fit_rstruc(d, list(subj = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$subj))), time = time))
  if (sigma_form) rs$units$variance$con <- "F"
  suppressWarnings(run_fit(fit_args(d, "y", fixed = "time", rstruc = rs, options = corr_options)))
}

gls_control <- function(opt = "optim") nlme::glsControl(tolerance = 1e-14, msTol = 1e-14, maxIter = 500,
                                                          msMaxIter = 500, opt = opt)
gls_peer <- function(d, correlation, weights = NULL, opt = "optim") {
  nlme::gls(y ~ time, data = d, correlation = correlation, weights = weights, method = "REML",
            control = gls_control(opt))
}

# The residual variance of a ratio-form fit.
resid_var <- function(res) res$gammas[["R!variance"]] * res$sigma2

test_that("compound symmetry and time-varying variances within subjects agree with gls", {
  skip_if_not_installed("nlme")
  d <- corr_data()
  nt <- nlevels(d$time)
  res <- corr_fit(d, fit_entry("cor", c("R!time.cor" = 0.1), con = "U", tgamma = 3L, struc = fit_rec(nt, 5)))
  peer <- gls_peer(d, nlme::corCompSymm(form = ~ 1 | subj))
  expect_gls_as(res, peer, c(rho = res$gammas[["R!time.cor"]], s2 = resid_var(res)),
                c(coef(peer$modelStruct$corStruct, unconstrained = FALSE), peer$sigma^2), "uniform")

  # One variance per time (the first held at 1, so that the section's
  # variance is that of time 1): varIdent's squared ratios.
  v <- setNames(rep(1, nt), paste0("R!time_", seq_len(nt)))
  het <- fit_entry("cor", c("R!time.cor" = 0.1, v), con = c("U", "F", rep("P", nt - 1)),
                   tgamma = c(3L, rep(1L, nt)), struc = fit_rec(nt, 5))
  res <- corr_fit(d, het)
  peer <- gls_peer(d, nlme::corCompSymm(form = ~ 1 | subj), nlme::varIdent(form = ~ 1 | time))
  expect_gls_as(res, peer, c(rho = res$gammas[["R!time.cor"]], res$gammas[names(v)[-1]], s2 = resid_var(res)),
                c(coef(peer$modelStruct$corStruct, unconstrained = FALSE),
                  coef(peer$modelStruct$varStruct, unconstrained = FALSE)^2, peer$sigma^2),
                "heterogeneous uniform")
  expect_identical(unname(res$gammas[["R!time_1"]]), 1)
})

test_that("banded and general correlations agree with gls", {
  skip_if_not_installed("nlme")
  d <- corr_data()
  nt <- nlevels(d$time)
  # A correlation per lag: the stationary correlation of an AR(nt - 1)
  # process covers every positive definite Toeplitz matrix of order nt.
  lags <- setNames(rep(0.1, nt - 1), paste0("R!time.lag", seq_len(nt - 1)))
  res <- corr_fit(d, fit_entry("cor", lags, con = "U", tgamma = 3L, struc = fit_rec(nt, 5)))
  # (Searched from the start with nlminb, which alone stops short of the
  # optimum here, then polished with optim, which cannot start at 0.)
  start <- gls_peer(d, nlme::corARMA(form = ~ 1 | subj, p = nt - 1), opt = "nlminb")
  phi <- coef(start$modelStruct$corStruct, unconstrained = FALSE)
  peer <- gls_peer(d, nlme::corARMA(phi, form = ~ 1 | subj, p = nt - 1))
  expect_gls_as(res, peer, c(res$gammas[names(lags)], s2 = resid_var(res)),
                c(nlme::corMatrix(peer$modelStruct$corStruct)[[1]][1, -1], peer$sigma^2), "banded")

  # The general correlation, row by row of the lower triangle; corSymm
  # lists it column by column.
  low <- which(lower.tri(diag(nt)), arr.ind = TRUE)
  low <- low[order(low[, 1], low[, 2]), ]
  cors <- setNames(rep(0.1, nrow(low)), sprintf("R!time.cor(%d,%d)", low[, 1], low[, 2]))
  res <- corr_fit(d, fit_entry("cor", cors, con = "U", tgamma = 3L, struc = fit_rec(nt, 5)))
  peer <- gls_peer(d, nlme::corSymm(form = ~ 1 | subj))
  C <- nlme::corMatrix(peer$modelStruct$corStruct)[[1]]
  expect_gls_as(res, peer, c(res$gammas[names(cors)], s2 = resid_var(res)), c(C[low], peer$sigma^2), "general")
})

test_that("antedependence and GIV covariance matrices agree with an unstructured gls", {
  skip_if_not_installed("nlme")
  d <- corr_data()
  nt <- nlevels(d$time)
  peer <- gls_peer(d, nlme::corSymm(form = ~ 1 | subj), nlme::varIdent(form = ~ 1 | time))
  sd <- peer$sigma * c(1, coef(peer$modelStruct$varStruct, unconstrained = FALSE))
  G <- sd * nlme::corMatrix(peer$modelStruct$corStruct)[[1]] * rep(sd, each = nt)
  # G = L D L' and G^-1 = U' E U, U = L^-1 and E = D^-1.
  R <- chol(G)
  L <- t(R / diag(R))
  D <- diag(R)^2
  U <- solve(L)
  el <- which(lower.tri(G, diag = TRUE), arr.ind = TRUE)
  el <- el[order(el[, 1], el[, 2]), ]
  on_diag <- el[, 1] == el[, 2]
  # Starting values given as G itself (field 8 = 0), no band (field 6 = nt);
  # the section's variance is held, the structure carries the covariance.
  G0 <- diag(nt) * 0.9 + 0.1
  init <- setNames(G0[el], sprintf("R!time.f(%d,%d)", el[, 1], el[, 2]))
  con <- ifelse(on_diag, "P", "U")
  for (model in c(11L, 12L)) {
    res <- corr_fit(d, fit_entry("ante", init, con = con, tgamma = 1L, struc = fit_rec(nt, model, fields = list("6" = nt))),
                    sigma_form = TRUE)
    want <- if (model == 11L) ifelse(on_diag, D[el[, 1]], L[el]) else ifelse(on_diag, 1 / D[el[, 1]], U[el])
    expect_gls_as(res, peer, res$gammas[names(init)], want, paste("model", model))
    expect_identical(unname(res$gammas.type[names(init)]), rep(7L, length(init)))
  }
})

test_that("correlation and covariance structures that are not positive definite stop with the fit's message", {
  d <- corr_data(20)
  nt <- nlevels(d$time)
  fit <- function(time) {
    rs <- fit_rstruc(d, list(subj = fit_entry("id", NA_real_, struc = fit_rec(20)), time = time))
    run_fit_collect(fit_args(d, "y", fixed = "time", rstruc = rs, options = corr_options))
  }
  # 1 + (nt - 1) rho < 0.
  r <- fit(fit_entry("cor", c("R!time.cor" = -0.5), con = "U", tgamma = 3L, struc = fit_rec(nt, 5)))
  expect_identical(r$error, "Correlation structure is not positive definite")
  # A starting G with a negative variance, given as its elements.
  G0 <- diag(c(1, 1, 1, -1))
  el <- which(lower.tri(G0, diag = TRUE), arr.ind = TRUE)
  el <- el[order(el[, 1], el[, 2]), ]
  r <- fit(fit_entry("ante", G0[el], con = "P", tgamma = 1L, struc = fit_rec(nt, 11, fields = list("6" = nt))))
  expect_identical(r$error, "Variance structure is not positive definite")
})

test_that("a section of more than 1000 records is taken in blocks of whole subjects", {
  skip_if_not_installed("nlme")
  # 301 subjects x 4 times: blocks of 1000 records, then 204.
  d <- corr_data(nsub = 301)
  nt <- nlevels(d$time)
  res <- corr_fit(d, fit_entry("cor", c("R!time.cor" = 0.1), con = "U", tgamma = 3L, struc = fit_rec(nt, 5)))
  expect_identical(res$ifault, 0L)
  peer <- gls_peer(d, nlme::corCompSymm(form = ~ 1 | subj))
  expect_gls_as(res, peer, c(rho = res$gammas[["R!time.cor"]], s2 = resid_var(res)),
                c(coef(peer$modelStruct$corStruct, unconstrained = FALSE), peer$sigma^2), "uniform in blocks")
})

# Subjects of 3 to 9 records at irregular times, a random subject effect and
# AR(1) errors within subjects, records ordered by subject and then time.
nested_data <- function(nsub = 40, seed = 44) {
  set.seed(seed)
  m <- sample(3:9, nsub, replace = TRUE)
  d <- data.frame(subj = factor(rep(sprintf("s%02d", seq_len(nsub)), m)),
                  time = unlist(lapply(m, function(k) round(cumsum(runif(k, 0.2, 2)), 2))),
                  x = round(rnorm(sum(m)), 3))
  e <- unlist(lapply(m, function(k) arima.sim(list(ar = 0.6), k, sd = 0.8)))
  d$y <- 2 + 0.5 * d$x + rnorm(nsub)[d$subj] + e
  d
}

# The exponential correlation approaches its optimum more slowly than the
# others: ten iterations past the stop take it to 1e-7.
nested_options <- list(maxit = 40L, extra = 10L)

test_that("a residual correlated within subjects of unequal sizes fits as lme does", {
  skip_if_not_installed("nlme")
  d <- nested_data()
  n <- nrow(d)
  nsub <- nlevels(d$subj)
  # The subject term as a scaled identity (no structure record), or as a
  # structure of a 1 x 1 diagonal matrix and the identity over subjects
  # whose two records precede the residual's.
  subj <- list(
    identity = list(gstruc = list(), var = "subj!subj.var"),
    diagonal = list(gstruc = list(subj = list(variance = fit_entry("str", numeric(0)),
                                              diag = fit_entry("diag", c("subj!diag(1)" = 0.5), struc = fit_rec(1, 8)),
                                              id = fit_entry("id", NA_real_, struc = fit_rec(nsub, 0)))),
                    var = "subj!diag(1)"))
  # The record-order AR(1) within subjects, and the exponential correlation
  # phi^|t - t'| on time within subjects (coordinates, sub-code 1).
  cors <- list(
    ar1 = list(entry = fit_entry("ar1", c("R!t.cor" = 0.3), con = "U", tgamma = 3L,
                                 struc = fit_rec(n, 1, fields = list("6" = 1))),
               peer = nlme::corAR1(form = ~ 1 | subj)),
    exp = list(entry = fit_entry("exp", c("R!t.cor" = 0.5), con = "U", tgamma = 5L,
                                 struc = fit_rec(n, 6, fields = list("6" = 1))),
               coords = cbind(d$time), peer = nlme::corCAR1(form = ~ time | subj)))
  for (cn in names(cors)) {
    cr <- cors[[cn]]
    peer <- nlme::lme(y ~ x, random = ~ 1 | subj, data = d, correlation = cr$peer, method = "REML",
                      control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 500, msMaxIter = 500))
    theirs <- c(subj = nlme::getVarCov(peer)[1, 1], resid = sigma(peer)^2,
                phi = coef(peer$modelStruct$corStruct, unconstrained = FALSE))
    for (sn in names(subj)) {
      s <- subj[[sn]]
      rs <- list(units = list(variance = fit_entry("idv", c("R!variance" = 1), size = n), t = cr$entry))
      args <- fit_args(d, "y", fixed = "x", random = "subj", gstruc = s$gstruc, rstruc = rs,
                       nest = list(name = "t", by = "subj", sort = "time", coords = cr$coords),
                       options = nested_options)
      res <- suppressWarnings(run_fit(args))
      g <- res$gammas
      ours <- c(subj = g[[s$var]] * res$sigma2, resid = g[["R!variance"]] * res$sigma2, phi = g[["R!t.cor"]])
      expect_gls_as(res, peer, ours, theirs, paste(cn, sn))
    }
  }
})

test_that("a section of subjects times AR(1) before a general AR(1) section: both at the dense REML maximum", {
  # Section a: 12 subjects x an AR(1) over 5 times, taken subject by subject
  # in the scores; section b: one AR(1) over its 40 records, taken by the
  # general rows, in the accumulators the first section used: a value left
  # there makes the second variance's score wrong and ends the fit away
  # from the maximum.
  set.seed(5)
  ns <- 12
  nt <- 5
  n2 <- 40
  d <- data.frame(sec = factor(rep(c("a", "b"), c(ns * nt, n2))))
  d$y <- 3 + c(1.2 * as.vector(replicate(ns, arima.sim(list(ar = 0.5), nt))), 0.8 * as.numeric(arima.sim(list(ar = 0.7), n2)))
  ar1 <- function(name, n) fit_entry("ar1", setNames(0.3, name), con = "U", tgamma = 3L,
                                     struc = fit_rec(n, 1, fields = list("6" = 1)))
  section <- function(name, units, n) list(variance = fit_entry("idv", setNames(1, paste0(name, "!variance")), size = units * n),
                                           units = fit_entry("id", NA_real_, struc = fit_rec(units, 0)),
                                           t = ar1(paste0(name, "!t.cor"), n))
  args <- fit_args(d, "y", rstruc = list(a = section("a", ns, nt), b = section("b", 1, n2)),
                   options = list(maxit = 40L, extra = 10L))
  res <- suppressWarnings(run_fit(args))
  expect_identical(res$converge, 1L)
  reml_ll <- function(th) {
    V <- as.matrix(Matrix::bdiag(th[1] * kronecker(diag(ns), th[2]^abs(outer(1:nt, 1:nt, "-"))),
                                 th[3] * th[4]^abs(outer(1:n2, 1:n2, "-"))))
    R <- chol(V)
    Ry <- backsolve(R, d$y, transpose = TRUE)
    RX <- backsolve(R, rep(1, nrow(d)), transpose = TRUE)
    -0.5 * (2 * sum(log(diag(R))) + log(sum(RX^2)) + sum(Ry^2) - sum(RX * Ry)^2 / sum(RX^2))
  }
  g <- res$gammas
  th <- unname(c(g[["a!variance"]] * res$sigma2, g[["a!t.cor"]], g[["b!variance"]] * res$sigma2, g[["b!t.cor"]]))
  expect_equal(res$loglik, reml_ll(th), tolerance = 1e-10)
  expect_lt(max(abs(numeric_score(reml_ll, th))), 1e-5)
})

test_that("missing responses under an AR(1) residual, imputed by the missing-response factor, fit as lme on the records present", {
  skip_if_not_installed("nlme")
  # The missing records keep their places in the AR(1) matrix of their
  # subject; the factor's levels absorb them, so the REML fit is that of
  # the records present with the AR(1) correlations of their times. Their
  # residuals (the missing code less the fitted value) are not 0 under a
  # correlated residual and enter the residual's working variates.
  set.seed(909)
  ns <- 40
  nt <- 6
  d <- data.frame(subj = factor(rep(sprintf("s%02d", seq_len(ns)), each = nt)), time = rep(seq_len(nt), ns),
                  x = round(rnorm(ns * nt), 3))
  d$y <- 2 + 0.3 * d$x + rnorm(ns)[d$subj] + as.vector(replicate(ns, arima.sim(list(ar = 0.6), nt)))
  d$y[sample(nrow(d), 12)] <- NA
  rs <- list(units = list(variance = fit_entry("idv", c("R!variance" = 1), size = nrow(d)),
                          subj = fit_entry("id", NA_real_, struc = fit_rec(ns, 0)),
                          time = fit_entry("ar1", c("R!time.cor" = 0.3), con = "U", tgamma = 3L,
                                           struc = fit_rec(nt, 1, fields = list("6" = 1)))))
  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "x", random = "subj", rstruc = rs, impute = TRUE,
                                           options = list(maxit = 30L, extra = 3L))))
  peer <- nlme::lme(y ~ x, random = ~ 1 | subj, data = d[!is.na(d$y), ], correlation = nlme::corAR1(form = ~ time | subj),
                    method = "REML", control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 500,
                                                                 msMaxIter = 500, niterEM = 100))
  g <- res$gammas
  expect_gls_as(res, peer, c(subj = g[["subj!subj.var"]] * res$sigma2, resid = g[["R!variance"]] * res$sigma2,
                             phi = g[["R!time.cor"]]),
                c(nlme::getVarCov(peer)[1, 1], sigma(peer)^2, coef(peer$modelStruct$corStruct, unconstrained = FALSE)),
                "AR(1) with imputed responses")
  expect_equal(res$coefficients[3], nlme::fixef(peer)[["x"]], tolerance = 1e-6, ignore_attr = TRUE)
  expect_true(all(is.na(res$residuals[is.na(d$y)])))
})

test_that("record weights beside a residual correlated within subjects fit as nlme with varFixed", {
  skip_if_not_installed("nlme")
  # The residual is W^-1/2 C W^-1/2. Its correlation's working variate was
  # formed as if there were no weights (dC C^-1 e in place of
  # W^-1/2 dC C^-1 W^1/2 e), so the fits ended away from the maximum with
  # converge 0; and under one correlation nested within subjects the
  # weights' log-determinant was left out (the log-likelihood half the sum
  # of the log weights, 87 here, too low).
  d <- nested_data(nsub = 120, seed = 46)
  d$w <- round(runif(nrow(d), 0.5, 2), 2)
  d$y <- 2 + 0.5 * d$x + (d$y - 2 - 0.5 * d$x) / sqrt(d$w)
  d$v <- 1 / d$w
  n <- nrow(d)
  rs <- list(units = list(variance = fit_entry("idv", c("R!variance" = 1), size = n),
                          t = fit_entry("ar1", c("R!t.cor" = 0.3), con = "U", tgamma = 3L,
                                        struc = fit_rec(n, 1, fields = list("6" = 1)))))
  res <- run_fit(fit_args(d, "y", fixed = "x", random = "subj", rstruc = rs, weights = "w",
                          nest = list(name = "t", by = "subj", sort = "time"),
                          options = c(nested_options, list(workspace = 2e7))))
  peer <- nlme::lme(y ~ x, random = ~ 1 | subj, data = d, correlation = nlme::corAR1(form = ~ 1 | subj),
                    weights = nlme::varFixed(~ v), method = "REML",
                    control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 500, msMaxIter = 500))
  expect_gls_as(res, peer, c(res$gammas[["subj!subj.var"]] * res$sigma2, res$sigma2, res$gammas[["R!t.cor"]]),
                c(nlme::getVarCov(peer)[1, 1], sigma(peer)^2, coef(peer$modelStruct$corStruct, unconstrained = FALSE)),
                "nested AR(1)", tol = 1e-4)

  # Subjects x an AR(1) over the times: a residual of two structures.
  d <- corr_data(nsub = 150)
  d$w <- round(runif(nrow(d), 0.5, 2), 2)
  d$v <- 1 / d$w
  rs <- fit_rstruc(d, list(subj = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$subj))),
                           time = fit_entry("ar1", c("R!time.cor" = 0.3), con = "U", tgamma = 3L,
                                            struc = fit_rec(nlevels(d$time), 1, fields = list("6" = 1)))))
  res <- run_fit(fit_args(d, "y", fixed = "time", rstruc = rs, weights = "w",
                          options = c(corr_options, list(workspace = 4e6))))
  peer <- gls_peer(d, nlme::corAR1(form = ~ 1 | subj), weights = nlme::varFixed(~ v))
  expect_gls_as(res, peer, c(res$gammas[["R!variance"]] * res$sigma2, res$gammas[["R!time.cor"]]),
                c(sigma(peer)^2, coef(peer$modelStruct$corStruct, unconstrained = FALSE)), "subjects x AR(1)")
})
