# Two traits per record with responses missing: the residual is an
# unstructured trait matrix within records (identity over records), the
# random term Trait:g has G = US (x) I over the levels of g. Checked against
# dense computations over the present responses only: V = Z G Z' + R.

mv_matrix <- function(v) matrix(c(v[1], v[2], v[2], v[3]), 2)
mv_elements <- c("11", "21", "22")

# Fixed Trait and Trait:x, random Trait:g; G0 and R0 the starting values.
mv_args <- function(d, G0, R0, options) {
  gs <- list("Trait:g" = list(variance = fit_entry("str", numeric(0)),
                              us = fit_us("Trait:g", mv_lower(G0), 2),
                              id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$g)))))
  fit_args(d, c("y1", "y2"), fixed = "Trait:x", random = "Trait:g", gstruc = gs, rtrait = mv_lower(R0),
           options = options)
}

# The dense REML pieces at G0 and R0 (reml_from_v, sigma form), with the
# working variates of the elements g11, g21, g22 and r11, r21, r22, the
# fixed effects beta and the random effects u = G Z' P y.
mv_dense <- function(d, G0, R0) {
  n <- nrow(d)
  q <- nlevels(d$g)
  y <- as.vector(t(cbind(d$y1, d$y2)))
  unit <- rep(seq_len(n), each = 2)
  trait <- rep(1:2, n)
  X <- cbind(trait == 1, trait == 2, (trait == 1) * d$x[unit], (trait == 2) * d$x[unit]) * 1
  Z <- matrix(0, 2 * n, 2 * q)
  Z[cbind(seq_len(2 * n), (trait - 1) * q + as.integer(d$g)[unit])] <- 1
  keep <- !is.na(y)
  y <- y[keep]
  X <- X[keep, , drop = FALSE]
  Z <- Z[keep, , drop = FALSE]
  E <- function(e) {
    m <- matrix(0, 2, 2)
    i <- as.integer(substr(e, 1, 1))
    j <- as.integer(substr(e, 2, 2))
    m[i, j] <- m[j, i] <- 1
    m
  }
  G <- kronecker(G0, diag(q))
  V <- Z %*% G %*% t(Z) + kronecker(diag(n), R0)[keep, keep]
  dV <- c(setNames(lapply(mv_elements, function(e) Z %*% kronecker(E(e), diag(q)) %*% t(Z)),
                   paste0("g", mv_elements)),
          setNames(lapply(mv_elements, function(e) kronecker(diag(n), E(e))[keep, keep]), paste0("r", mv_elements)))
  ref <- reml_from_v(y, X, V, dV)
  Vi <- solve(V)
  ref$beta <- drop(solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% y)))
  ref$u <- drop(G %*% t(Z) %*% ref$P %*% y)
  ref$y <- y
  # The coefficient matrix of the fixed and random equations.
  W <- cbind(X, Z)
  ref$C <- crossprod(W, solve(kronecker(diag(n), R0)[keep, keep], W)) +
    rbind(matrix(0, ncol(X), ncol(W)), cbind(matrix(0, ncol(Z), ncol(X)), solve(G)))
  ref
}

# The dense REML estimates: the maximum of the log-likelihood over the six
# elements from th0, with its analytic gradient.
mv_optimum <- function(d, th0) {
  pieces <- function(th) mv_dense(d, mv_matrix(th[1:3]), mv_matrix(th[4:6]))
  f <- function(th) {
    ok <- min(eigen(mv_matrix(th[1:3]), only.values = TRUE)$values) > 0 &&
      min(eigen(mv_matrix(th[4:6]), only.values = TRUE)$values) > 0
    if (!ok) return(1e10)
    -pieces(th)$ll
  }
  g <- function(th) {
    ref <- pieces(th)
    Py <- drop(ref$P %*% ref$y)
    vapply(ref$dV[1:6], function(D) 0.5 * (sum(ref$P * D) - sum(Py * (D %*% Py))), 1)
  }
  o <- optim(th0, f, g, method = "BFGS", control = list(reltol = 1e-15, maxit = 500))
  list(par = o$par, ll = -o$value, grad = g(o$par))
}

gammas_of <- function(res, prefix) unname(res$gammas[paste0(prefix, "!us(", c("1,1", "2,1", "2,2"), ")")])

G0 <- matrix(c(0.8, 0.2, 0.2, 1.1), 2)
R0 <- matrix(c(1.2, 0.1, 0.1, 1.4), 2)

test_that("one iteration gives the dense log-likelihood, effects and AI matrix with responses missing", {
  cases <- list(
    list(label = "second trait missing once", missing = list(c(5, 2))),
    list(label = "each trait missing once", missing = list(c(5, 2), c(17, 1))))
  for (cs in cases) {
    d <- mv_data(11, missing = cs$missing)
    ref <- mv_dense(d, G0, R0)
    args <- mv_args(d, G0, R0, list(maxit = 1L))
    res <- suppressWarnings(run_fit(args))
    expect_identical(res$ifault, 0L, label = cs$label)
    expect_equal(res$loglik, ref$ll, tolerance = 1e-10, label = cs$label)
    expect_equal(res$coefficients[2:5], ref$beta, tolerance = 1e-10, label = cs$label)
    expect_equal(res$coefficients[-(1:5)], ref$u, tolerance = 1e-10, label = cs$label)
    p <- ai_pass(args)
    expect_identical(p$ifault, 0L, label = cs$label)
    expect_identical(p$nwv, 7L, label = cs$label)
    expect_equal(p$loglik, ref$ll, tolerance = 1e-10, label = cs$label)
    expect_equal(p$ai, ai_dense(ref, c("g11", "g21", "g22", "scale", "r11", "r21", "r22")), tolerance = 1e-9,
                 label = cs$label)
  }
})

test_that("a converged fit reaches the dense REML maximum", {
  d <- mv_data(11)
  res <- suppressWarnings(run_fit(mv_args(d, G0, R0, list(maxit = 30L, extra = 2L))))
  expect_identical(res$ifault, 0L)
  expect_identical(res$converge, 1L)
  opt <- mv_optimum(d, c(mv_lower(G0), mv_lower(R0)))
  expect_lt(max(abs(opt$grad)), 1e-6)
  expect_equal(c(gammas_of(res, "Trait:g"), gammas_of(res, "R!trait")), opt$par, tolerance = 1e-5)
  expect_equal(res$loglik, opt$ll, tolerance = 1e-6)
  ref <- mv_dense(d, mv_matrix(opt$par[1:3]), mv_matrix(opt$par[4:6]))
  expect_equal(res$coefficients[2:5], ref$beta, tolerance = 1e-5)
})

test_that("a two-trait residual whose covariance exceeds 1 fits as gls with corSymm and varIdent by trait", {
  # The responses in units four times larger: the residual covariance is
  # near 8, the variances near 29 and 49.
  skip_if_not_installed("nlme")
  d <- mv_data(11)
  d$y1 <- 4 * d$y1
  d$y2 <- 4 * d$y2
  res <- suppressWarnings(run_fit(fit_args(d, c("y1", "y2"), fixed = "Trait:x", rtrait = c(10, 1, 20),
                                           options = list(maxit = 30L, extra = 4L))))
  expect_identical(res$ifault, 0L)
  expect_identical(res$converge, 1L)
  expect_identical(unname(res$gammas.type[paste0("R!trait!us(", c("1,1", "2,1", "2,2"), ")")]), c(1L, 4L, 1L))
  long <- data.frame(unit = factor(rep(seq_len(nrow(d)), each = 2)), trait = factor(rep(c("y1", "y2"), nrow(d))),
                     x = rep(d$x, each = 2), y = as.vector(t(cbind(d$y1, d$y2))))
  long <- long[!is.na(long$y), ]
  peer <- nlme::gls(y ~ 0 + trait + trait:x, long, method = "REML",
                    correlation = nlme::corSymm(form = ~ as.integer(trait) | unit),
                    weights = nlme::varIdent(form = ~ 1 | trait),
                    control = nlme::glsControl(tolerance = 1e-10, msTol = 1e-10))
  s <- sigma(peer)
  ratio <- coef(peer$modelStruct$varStruct, unconstrained = FALSE)[["y2"]]
  rho <- coef(peer$modelStruct$corStruct, unconstrained = FALSE)[[1]]
  R <- c(s^2, rho * s^2 * ratio, (s * ratio)^2)
  expect_gt(R[2], 1)
  expect_equal(gammas_of(res, "R!trait") * res$sigma2, R, tolerance = 1e-5)
  expect_equal(res$loglik, as.numeric(logLik(peer)) + (nrow(long) - 4) / 2 * log(2 * pi), tolerance = 1e-6)
})

test_that("a fit started from diagonal matrices orders its equations again when the covariances enter the store", {
  # Covariances of exactly zero leave the cross-trait entries out of the
  # store at the first pass, and out of the order made there; the second
  # pass stores them and takes the order a fit started with covariances
  # makes at once. Its pass equals the dense computation, inverse included.
  d <- mv_data(11)
  diagonal <- function(M) diag(diag(M))
  traced <- function(G, R, maxit) run_fit_traced(mv_args(d, G, R, list(maxit = maxit)))
  orders <- function(r) grep("^EQPOS", r$trace)
  # The order a pass makes: its EQPOS line and the one that continues it.
  order_lines <- function(r, k) r$trace[orders(r)[k] + 0:1]
  full <- traced(G0, R0, 1L)
  r2 <- traced(diagonal(G0), diagonal(R0), 2L)
  expect_length(orders(full), 1L)
  expect_length(orders(r2), 2L)
  expect_identical(order_lines(r2, 2), order_lines(full, 1))
  expect_identical(r2$res$ifault, 0L)
  # The second pass at the parameters of the first update, which the fit
  # stopped at its limit returns (the point its last pass evaluated).
  ref <- mv_dense(d, mv_matrix(gammas_of(r2$res, "Trait:g")), mv_matrix(gammas_of(r2$res, "R!trait")))
  expect_gt(abs(gammas_of(r2$res, "R!trait")[2]), 1e-3)
  pars <- rownames(r2$res$trace)[-(1:4)]
  expect_identical(unname(r2$res$gammas[pars]), unname(r2$res$trace[pars, 2]))
  expect_equal(r2$res$loglik, ref$ll, tolerance = 1e-10)
  expect_equal(r2$res$coefficients[2:5], ref$beta, tolerance = 1e-10)
  expect_equal(r2$res$coefficients[-(1:5)], ref$u, tolerance = 1e-10)
  expect_equal(r2$res$vcoeff[-1], diag(solve(ref$C)), tolerance = 1e-10)
})
