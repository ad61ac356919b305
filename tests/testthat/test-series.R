# The time-series correlation models: every form the formation step makes,
# served row by row through the row server, against the dense matrices R
# builds from ARMAacf (derivative forms against central differences of them
# and of their inverses); then REML fits of autoregressive and ARMA(1,1)
# residuals against nlme::gls on simulated data.

# One structure record formed alone (probe/series.cpp), its correlation
# parameters followed by its own scale: the fault, the record and parameters
# after the call, log|G|, the traces, the request codes and the served G,
# G^-1, dG and G^-1 dG G^-1 of each parameter.
series_forms <- function(n, code, theta, scale = 1.5, form = 1L, bound = 0.98) {
  gamma <- c(theta, scale)
  rec <- integer(16)
  rec[c(1, 2, 3, 6, 13, 15)] <- c(n, length(gamma), code, form, length(gamma), 1L)
  probe_call("probe_series", rec, as.numeric(gamma), rep(1L, length(gamma)), bound, 2e5,
             file = "series.cpp", link_package = TRUE)
}

# The models: model code, parameters, and the AR and MA coefficients of
# ARMAacf's convention (x_t = sum ar x_(t-i) + e_t + sum ma e_(t-i)).
series_models <- list(
  ar1 = list(code = 1L, theta = 0.6, arma = function(t) list(ar = t, ma = numeric())),
  ar2 = list(code = 1L, theta = c(0.5, 0.3), arma = function(t) list(ar = t, ma = numeric())),
  ar3 = list(code = 1L, theta = c(0.4, -0.3, 0.2), arma = function(t) list(ar = t, ma = numeric())),
  sar = list(code = 14L, theta = 0.7, arma = function(t) list(ar = c(t, -t^2 / 4), ma = numeric())),
  sar2 = list(code = 14L, theta = c(0.3, 0.5), arma = function(t)
    list(ar = c(t[1] + 2 * t[2], -(2 * t[1] + t[2]) * t[2], t[1] * t[2]^2), ma = numeric())),
  ma1 = list(code = 2L, theta = 0.6, arma = function(t) list(ar = numeric(), ma = -t)),
  ma2 = list(code = 2L, theta = c(0.5, -0.3), arma = function(t) list(ar = numeric(), ma = -t)),
  arma = list(code = 3L, theta = c(0.7, 0.4), arma = function(t) list(ar = t[1], ma = -t[2])))

# The dense matrix of order n: the correlations, or in the stationary form
# the autocovariances of the process with unit innovation variance.
series_dense <- function(model, theta, n, corr) {
  p <- model$arma(theta)
  acf <- ARMAacf(p$ar, p$ma, lag.max = n)[seq_len(n)]
  g0 <- if (corr) 1 else 1 + sum(ARMAtoMA(p$ar, p$ma, 20000)^2)
  toeplitz(g0 * acf)
}

max_rel <- function(a, b) max(abs(a - b)) / max(1, abs(b))

test_that("every model and order serves its matrix, inverse and derivatives as R builds them", {
  h <- 1e-5
  sigma <- 1.5
  for (name in names(series_models)) for (form in 0:1) for (n in c(1L, 2L, 3L, 7L, 201L)) {
    m <- series_models[[name]]
    corr <- form == 1L || name %in% c("ar3", "sar2")
    r <- series_forms(n, m$code, m$theta, sigma, form)
    label <- sprintf("%s, form %d, order %d", name, form, n)
    expect_identical(r$ifault, 0L, label = label)
    k <- length(m$theta)
    # Of order 1 an identity times the scale, its only parameter left.
    if (n < 2) {
      expect_identical(r$rec[2:4], c(1L, 0L, k + 1L), label = label)
      expect_identical(r$V, matrix(sigma, 1, 1), label = label)
      expect_equal(r$logdet, log(sigma), tolerance = 1e-15, label = label)
      next
    }
    # Records too small for their model are AR(1) in their last correlation
    # parameter, the scale kept behind it.
    if (r$rec[3] != m$code || r$rec[5] < k) {
      expect_identical(r$rec[2:5], c(2L, 1L, k, 1L), label = label)
      m <- series_models$ar1
      corr <- form == 1L
      k <- 1L
    }
    par <- r$rec[4] - 1L + seq_len(k)
    theta <- r$gamma[par]
    expect_identical(r$tgamma[par], rep(3L, k), label = label)
    V <- sigma * series_dense(m, theta, n, corr)
    expect_lt(max_rel(r$V, V), 1e-12, label = paste(label, "V"))
    expect_lt(max_rel(r$Vi, solve(V)), 1e-12, label = paste(label, "V^-1"))
    expect_lt(abs(r$logdet - as.numeric(determinant(V)$modulus)) / max(1, abs(r$logdet)), 1e-12,
              label = paste(label, "log|V|"))
    for (j in seq_len(k)) {
      e <- replace(numeric(k), j, h)
      up <- sigma * series_dense(m, theta + e, n, corr)
      dn <- sigma * series_dense(m, theta - e, n, corr)
      dV <- (up - dn) / (2 * h)
      expect_lt(max_rel(r$dV[[par[j]]], dV), 1e-7, label = paste(label, "dV", j))
      expect_lt(max_rel(r$sand[[par[j]]], -(solve(up) - solve(dn)) / (2 * h)), 1e-7,
                label = paste(label, "sandwich", j))
      expect_lt(abs(r$trace[par[j]] - sum(solve(V) * dV)) / max(1, abs(r$trace[par[j]])), 1e-7,
                label = paste(label, "trace", j))
    }
  }
})

test_that("the inverse forms are bands of the autoregressive models and packed for the others", {
  want <- list(ar1 = 3L, ar2 = 4L, ar3 = 5L, sar = 4L, sar2 = 5L, ma1 = 9L, ma2 = 9L, arma = 9L)
  for (name in names(series_models)) {
    m <- series_models[[name]]
    r <- series_forms(7L, m$code, m$theta)
    k <- length(m$theta)
    expect_identical(r$codes[seq_len(2 * (1 + k))], rep(c(2L, want[[name]]), 1 + k), label = name)
  }
})

# Subjects of nt time points with a covariate x and errors simulated from
# the process; the residual section: a variance, an identity over subjects
# and the time-series component of model code `code` on the time points.
series_fit_args <- function(seed, ns, nt, process, code, start, form = 1L) {
  set.seed(seed)
  d <- data.frame(subj = factor(rep(sprintf("s%02d", seq_len(ns)), each = nt)), time = rep(seq_len(nt), ns))
  d$x <- rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + as.vector(replicate(ns, arima.sim(process, nt)))
  units <- list(units = list(
    variance = fit_entry("idv", c("R!variance" = 1), size = nrow(d)),
    subj = fit_entry("id", NA_real_, struc = fit_rec(ns, 0)),
    time = fit_entry("ts", start, con = rep("U", length(start)), tgamma = rep(3L, length(start)),
                     struc = fit_rec(nt, code, fields = list("6" = form)))))
  list(data = d, args = fit_args(d, "y", fixed = "x", rstruc = units, options = list(maxit = 30L, extra = 2L)))
}

# The fit against the peer: the variance and the correlation parameters
# (peer values given), and the REML log-likelihood after the constant.
expect_gls_as <- function(res, peer, variance, cor, label) {
  expect_identical(res$ifault, 0L, label = label)
  expect_identical(res$converge, 1L, label = label)
  g <- res$gammas
  expect_equal(unname(g[["R!variance"]] * res$sigma2), variance, tolerance = 1e-5, label = paste(label, "variance"))
  expect_equal(unname(g[names(cor)]), unname(cor), tolerance = 1e-5, label = paste(label, "correlation"))
  nu <- nobs(peer) - length(coef(peer))
  expect_equal(res$loglik, as.numeric(logLik(peer)) + nu / 2 * log(2 * pi), tolerance = 1e-6,
               label = paste(label, "log-likelihood"))
}

tight_gls <- function(...) nlme::gls(..., method = "REML", control = nlme::glsControl(tolerance = 1e-10, msTol = 1e-10))

test_that("an AR(1) residual within subjects fits as gls with corAR1 does", {
  skip_if_not_installed("nlme")
  for (form in 0:1) {
    s <- series_fit_args(11, 40, 6, list(ar = 0.5), 1L, c("R!time.cor" = 0.3), form)
    res <- suppressWarnings(run_fit(s$args))
    peer <- tight_gls(y ~ x, s$data, correlation = nlme::corAR1(form = ~ time | subj))
    rho <- coef(peer$modelStruct$corStruct, unconstrained = FALSE)[["Phi"]]
    # The stationary form's variance is that of the innovations.
    expect_gls_as(res, peer, sigma(peer)^2 * if (form == 1L) 1 else 1 - rho^2, c("R!time.cor" = rho),
                  paste("AR(1), form", form))
  }
})

test_that("AR(1) subjects longer than the record pass's blocks reach the closed-form REML maximum", {
  # The record pass takes a section led by an identity over subjects in
  # blocks of whole subjects and about 1000 records: subjects of 600 records
  # are a block each, subjects of 1001 records one block of the whole
  # section. The reference: the REML log-likelihood through the tridiagonal
  # inverse of the AR(1) correlation matrix, sigma2 profiled out and rho
  # found by optimize.
  ar1_reml <- function(y, X, first, last, rho) {
    qmul <- function(v) {
      prev <- c(0, v[-length(v)])
      nxt <- c(v[-1], 0)
      prev[first] <- 0
      nxt[last] <- 0
      (ifelse(first | last, 1, 1 + rho^2) * v - rho * (prev + nxt)) / (1 - rho^2)
    }
    QX <- apply(X, 2, qmul)
    A <- crossprod(X, QX)
    b <- crossprod(QX, y)
    nu <- length(y) - ncol(X)
    s2 <- (sum(y * qmul(y)) - sum(b * solve(A, b))) / nu
    ll <- -0.5 * (nu * log(s2) + (length(y) - sum(first)) * log(1 - rho^2) +
                  as.numeric(determinant(A)$modulus) + nu)
    c(ll = ll, s2 = s2)
  }
  for (cs in list(c(ns = 3, nt = 600), c(ns = 2, nt = 1001))) {
    s <- series_fit_args(11, cs[["ns"]], cs[["nt"]], list(ar = 0.5), 1L, c("R!time.cor" = 0.3))
    s$args[[6]]$workspace <- 4e6
    res <- suppressWarnings(run_fit(s$args))
    label <- sprintf("%d subjects of %d records", cs[["ns"]], cs[["nt"]])
    expect_identical(res$converge, 1L, label = label)
    X <- cbind(1, s$data$x)
    first <- !duplicated(s$data$subj)
    last <- rev(!duplicated(rev(s$data$subj)))
    ll <- function(rho) ar1_reml(s$data$y, X, first, last, rho)
    rho <- optimize(function(r) ll(r)[["ll"]], c(0, 0.95), maximum = TRUE, tol = 1e-12)$maximum
    expect_equal(res$gammas[["R!time.cor"]], rho, tolerance = 1e-6, label = label)
    expect_equal(res$gammas[["R!variance"]] * res$sigma2, ll(rho)[["s2"]], tolerance = 1e-6, label = label)
    expect_equal(res$loglik, ll(rho)[["ll"]], tolerance = 1e-9, label = label)
  }
})

test_that("an ARMA(1,1) residual within subjects fits as gls with corARMA does", {
  skip_if_not_installed("nlme")
  s <- series_fit_args(12, 40, 8, list(ar = 0.6, ma = 0.3), 3L, c("R!time.phi" = 0.3, "R!time.psi" = -0.1))
  res <- suppressWarnings(run_fit(s$args))
  peer <- tight_gls(y ~ x, s$data, correlation = nlme::corARMA(form = ~ time | subj, p = 1, q = 1))
  cf <- coef(peer$modelStruct$corStruct, unconstrained = FALSE)
  # The moving-average coefficient enters with the opposite sign.
  expect_gls_as(res, peer, sigma(peer)^2, c("R!time.phi" = cf[["Phi1"]], "R!time.psi" = -cf[["Theta1"]]), "ARMA(1,1)")
})
