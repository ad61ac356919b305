# Smoothing-spline, deviation and polynomial bases through spl_knots and
# splinek, and fits with a smoothing-spline term.

# The cubic smoothing-spline basis written out from its definition: at knots
# k with scaled spacings h = s diff(k), Q (knots x knots-2) has the columns
# (1/h_i, -1/h_i - 1/h_{i+1}, 1/h_{i+1}), G is tridiagonal with diagonal
# (h_i + h_{i+1})/3 and off-diagonal h_{i+1}/6, G = L L', Z = Q (Q'Q)^-1 L;
# K = Q G^-1 Q' is the penalty and F2 = G^-1 Q' maps the values at the knots
# to the second derivatives at the interior knots.
spl_dense <- function(k, s) {
  h <- s * diff(k)
  nk <- length(k)
  m <- nk - 2
  Q <- matrix(0, nk, m)
  G <- matrix(0, m, m)
  for (i in seq_len(m)) {
    Q[i + 0:2, i] <- c(1 / h[i], -1 / h[i] - 1 / h[i + 1], 1 / h[i + 1])
    G[i, i] <- (h[i] + h[i + 1]) / 3
    if (i < m) G[i, i + 1] <- G[i + 1, i] <- h[i + 1] / 6
  }
  list(Z = Q %*% solve(crossprod(Q), t(chol(G))), K = Q %*% solve(G, t(Q)), F2 = solve(G, t(Q)))
}

spl_call <- function(entry, x, ...) {
  a <- modifyList(fit_spl_args(x, fit_options()), list(...))
  a$splinescale <- if (is.null(list(...)$splinescale)) 0 else a$splinescale
  capture.output(r <- .Call(entry, a, PACKAGE = "velmor"))
  r
}

test_that("the knots and Z of a spline term are the cubic smoothing-spline basis of its distinct values", {
  cases <- list(
    equal = seq(0, 5, by = 0.5),
    unequal = c(3, 0.2, 1.7, 2, 9.5, 4.1, 6, 6.3, 7.7),
    repeated = c(2, 1, 1, 3.5, 2, 6, 4.25, 3.5, 5, 6))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    k <- sort(unique(x))
    ref <- spl_dense(k, 9 / diff(range(x)))$Z
    r <- spl_call("spl_knots", x)
    expect_equal(r$knotpoints, k, label = nm)
    expect_equal(r$zknots, ref, tolerance = 1e-10, label = nm)
    # Every distinct value is a knot, so the design rows are the knot rows.
    expect_equal(r$designpoints, k, label = nm)
    expect_equal(r$zdesign, ref, tolerance = 1e-10, label = nm)
    expect_equal(colSums(r$zknots), rep(0, length(k) - 2), tolerance = 1e-10, label = nm)
    # splinek gives the same points and column count; the spline scale only
    # scales the spacings.
    sk <- spl_call("splinek", x)
    expect_identical(sk$knotpoints, r$knotpoints, label = nm)
    expect_identical(sk$ncz, length(k) - 2L, label = nm)
    expect_equal(spl_call("spl_knots", x, splinescale = 2)$zknots, spl_dense(k, 2)$Z, tolerance = 1e-10, label = nm)
  }
})

test_that("with fewer knots than points the design rows are the natural cubic spline through the knot rows", {
  set.seed(4)
  x <- round(runif(60, 0, 10), 2)
  d <- sort(unique(x))
  for (knots in c(5L, 20L)) {
    r <- spl_call("spl_knots", x, knots = knots)
    k <- r$knotpoints
    expect_length(k, knots)
    if (knots <= length(d) / 5) {
      # Few knots: data points chosen by index.
      expect_equal(k, d[c(1, floor(length(d) * seq_len(knots - 1) / (knots - 1) + 0.5))])  # halves up
      s <- 9 / diff(range(x))
    } else {
      # Otherwise equally spaced over the range, one unit apart when scaled.
      expect_equal(k, seq(min(x), max(x), length.out = knots))
      s <- (knots - 1) / diff(range(x))
    }
    expect_equal(r$zknots, spl_dense(k, s)$Z, tolerance = 1e-10)
    expect_equal(r$designpoints, d)
    natural <- sapply(seq_len(knots - 2), function(j) splinefun(k, r$zknots[, j], method = "natural")(d))
    expect_equal(r$zdesign, natural, tolerance = 1e-10)
  }
})

test_that("missing values take no part and the caller's vectors are left alone", {
  x <- c(3, NA, 1, 2.5, 7, NA, 4, 5.5)
  inter <- c(-3L, 0L, 0L, 0L)
  r <- spl_call("spl_knots", x, inter = inter)
  expect_identical(inter, c(-3L, 0L, 0L, 0L))
  expect_identical(x[2], NA_real_)
  expect_identical(r, spl_call("spl_knots", x[!is.na(x)]))
  # Values closer than the merge tolerance become one point, at their mean.
  r <- spl_call("splinek", c(1, 1.003, 2, 3, 5), splstp = c(0, 0, 0.001, rep(0, 7)))
  expect_equal(r$knotpoints, c(1.0015, 2, 3, 5))
})

test_that("polynomial, Legendre and deviation terms give their columns at the distinct points", {
  x <- c(0.5, 2, 1, 3.5, 2, 6)
  p <- sort(unique(x))
  pol <- spl_call("spl_knots", x, inter = c(-7L, 0L, 0L, 3L))
  expect_equal(pol$designpoints, p)
  ref <- cbind(1, poly(p, 3))
  expect_equal(pol$zdesign, sweep(ref, 2, abs(ref[1, ]), "/"), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(spl_call("spl_knots", x, inter = c(-7L, 0L, 0L, -3L))$zdesign, pol$zdesign[, -1], tolerance = 1e-12)
  expect_identical(spl_call("splinek", x, inter = c(-7L, 0L, 0L, 9L))$ncz, length(p))  # capped by the points

  z <- 2 * (p - p[1]) / diff(range(p)) - 1
  leg <- cbind(1, z, (3 * z^2 - 1) / 2) %*% diag(sqrt(c(0.5, 1.5, 2.5)))
  expect_equal(spl_call("spl_knots", x, inter = c(-13L, 0L, 0L, 2L))$zdesign, leg, tolerance = 1e-7)

  dev <- spl_call("splinek", x, inter = c(-5L, 0L, 0L, 0L))
  expect_identical(dev, list(knotpoints = p, ncz = 0L))

  # Their columns over many records: a Legendre term asked for the work
  # area of a spline, quadratic in the records (18 GB for 30,000), and
  # was refused.
  ages <- rep(1:20, 1500)
  for (kind in c(-7L, -13L)) {
    r <- spl_call("splinek", ages, inter = c(kind, 0L, 0L, 2L))
    expect_identical(r$ncz, 3L, label = kind)
  }
})

test_that("degenerate covariates and small work areas are clear outcomes, never unwritten output", {
  # All values equal: one point and no columns; too few knots: no columns.
  expect_identical(spl_call("splinek", rep(2, 5)), list(knotpoints = 0, ncz = 0L))
  expect_identical(spl_call("splinek", c(1, 2, 1, 2))$ncz, 0L)
  expect_identical(spl_call("spl_knots", c(NA, NA))$designpoints, numeric(0))
  expect_error(spl_call("spl_knots", seq(0, 1, length.out = 40), N = 5L),
               "spl_knots: 'N' \\(5\\) is too small for the knots and design points of this term")
  expect_error(spl_call("splinek", seq(0, 1, length.out = 40), N = 3L), "splinek: 'N' \\(3\\) is too small")
  expect_error(spl_call("splinek", 1:5, inter = 1:3), "splinek: 'inter' must hold 4 integers")
  expect_error(spl_call("splinek", 1:5, inter = c(-3L, 2L, 0L, 4L), points = c(1, 2)),
               "splinek: 'inter' asks for points 3 to 6 of 2")
  expect_error(spl_call("splinek", 1:5, inter = c(-4L, 0L, 0L, 0L)), "must be -3, -5, -7 or -13")
})

# A covariate with ties, and the REML log-likelihood of the spline mixed
# model y = b0 + b1 x + Z u + e, u ~ N(0, gamma sigma^2 I), written densely.
spline_data <- function() {
  set.seed(3)
  d <- data.frame(x = round(sort(runif(30, 0, 4)), 2))
  d$x[c(5, 17)] <- d$x[c(4, 16)]
  d$y <- round(sin(d$x) + rnorm(30, sd = 0.3), 3)
  d
}

spline_fit <- function(d, gamma, con) {
  g <- list(`spl(x)` = list(variance = fit_entry("idv", c("spl(x)!spl(x).var" = gamma), con = con,
                                                 struc = fit_rec(fit_nlev(d, "spl(x)")))))
  r <- run_fit_collect(fit_args(d, "y", fixed = "x", random = "spl(x)", gstruc = g,
                                options = list(spline.scale = 0, maxit = 30L, extra = 2L)))
  expect_null(r$error)
  r$res
}

test_that("a spline term at a fixed ratio gives the smoothing spline of the data", {
  d <- spline_data()
  gamma <- 0.05
  res <- spline_fit(d, gamma, "F")
  fitted <- d$y - unname(drop(res$residuals))
  k <- sort(unique(d$x))
  s <- 9 / diff(range(d$x))
  # The penalised least-squares smoother with penalty g'Kg / gamma, K in
  # scaled units; smooth.spline's lambda is on x scaled to [0, 1].
  N <- outer(d$x, k, "==") * 1
  smoother <- function(K) drop(N %*% solve(crossprod(N) + K / gamma, crossprod(N, d$y)))
  exact <- smoother(spl_dense(k, s)$K)
  expect_lt(max(abs(fitted - exact)), 1e-10)
  ss <- predict(smooth.spline(d$x, d$y, lambda = 1 / (gamma * (s * diff(range(d$x)))^3), all.knots = TRUE), d$x)$y
  # smooth.spline is off the exact smoother by a few 1e-6: its penalty
  # integrates the squared second derivative (linear between the knots)
  # with 0.333 in place of 1/3. The smoother with that penalty is
  # smooth.spline to 1e-8, and the fit differs from smooth.spline by no
  # more than smooth.spline differs from the exact smoother.
  f2 <- rbind(0, spl_dense(k, s)$F2, 0)  # second derivatives at the knots per unit of g
  h <- s * diff(k)
  third <- function(c3) {
    P <- 0
    for (j in seq_along(h)) {
      a <- f2[j, ]
      b <- f2[j + 1, ] - a
      P <- P + h[j] * (tcrossprod(a) + (tcrossprod(a, b) + tcrossprod(b, a)) / 2 + c3 * tcrossprod(b))
    }
    P
  }
  expect_lt(max(abs(smoother(third(1 / 3)) - exact)), 1e-9)
  expect_gt(max(abs(ss - exact)), 1e-6)
  expect_lt(max(abs(ss - smoother(third(0.333)))), 1e-8)
  expect_true(all(abs(fitted - ss) <= abs(ss - exact) + 1e-10))
})

test_that("the REML fit of the smoothing ratio is the maximum of the dense REML likelihood", {
  d <- spline_data()
  res <- spline_fit(d, 0.1, "P")
  expect_identical(res$ifault, 0L)
  k <- sort(unique(d$x))
  Z <- (outer(d$x, k, "==") * 1) %*% spl_dense(k, 9 / diff(range(d$x)))$Z
  X <- cbind(1, d$x)
  ll <- function(gamma) reml_dense(d$y, X, list(list(Z = Z, gamma = gamma)))$ll
  best <- optimize(ll, c(1e-4, 100), maximum = TRUE, tol = 1e-10)
  # Converged to the fit's criterion: the ratio to 1e-4, the likelihood to
  # its flat top.
  expect_equal(unname(res$gammas["spl(x)!spl(x).var"]), best$maximum, tolerance = 1e-4)
  expect_equal(res$loglik, best$objective, tolerance = 1e-8)
})

test_that("a spline term's own points must lie in the data's points", {
  d <- spline_data()
  g <- list(`spl(x)` = list(variance = fit_entry("idv", c("spl(x)!spl(x).var" = 0.1),
                                                 struc = fit_rec(fit_nlev(d, "spl(x)")))))
  a <- fit_args(d, "y", fixed = "x", random = "spl(x)", gstruc = g)
  f <- match("spl(x)", a[[2]]$facnam)
  a[[2]]$inter[c(2, 4), f] <- c(5L, 3L)
  expect_error(run_fit(a), "Spline term spl\\(x\\) asks for points 6 to 8; the data have [0-9]+ points")
})

test_that("a deviation term over pairs has one effect per distinct pair; its grid pairs without data add none", {
  skip_if_not_installed("lme4")
  set.seed(11)
  cells <- expand.grid(a = 1:4, b = 1:3)[-c(2, 7), ]
  d <- cells[rep(seq_len(nrow(cells)), times = c(3, 2, 4, 3, 2, 3, 4, 2, 3, 3)), ]
  d$y <- 5 + rnorm(nrow(cells))[match(paste(d$a, d$b), paste(cells$a, cells$b))] + rnorm(nrow(d), sd = 0.6)
  rownames(d) <- NULL
  term <- "dev(a,b)"
  fit <- function(grid) {
    r <- run_fit_collect(fit_args(d, "y", random = term, grid = grid, options = reml_options))
    expect_null(r$error)
    r$res
  }
  plain <- fit(list())
  d$pair <- factor(paste(d$a, d$b))
  peer <- quiet_lmer(y ~ 1 + (1 | pair), d)
  vc <- as.data.frame(lme4::VarCorr(peer))
  named <- c("dev(a,b)!dev(a,b).var", "R!variance")
  expect_equal(unname(plain$gammas[named] * plain$sigma2), c(vc$vcov[1], sigma(peer)^2), tolerance = 1e-5)
  expect_equal(plain$loglik, as.numeric(logLik(peer, REML = TRUE)) + (nrow(d) - 1) / 2 * log(2 * pi),
               tolerance = 1e-6)
  # The points are the pairs ordered by the second value, then the first.
  pts <- cells[order(cells$b, cells$a), ]
  u <- lme4::ranef(peer)$pair[paste(pts$a, pts$b), 1]
  expect_equal(unname(plain$coefficients[2 + seq_len(nrow(pts))]), u, tolerance = 1e-4)

  # With the grid 1..5 x 1..4 (ranges of unequal length: every pair), the
  # term has 20 points; the 10 without data take no part in the likelihood
  # and have no effect.
  gridded <- fit(setNames(list(list(a = 1:5, b = 1:4)), term))
  all <- expand.grid(a = 1:5, b = 1:4)
  expect_length(gridded$coefficients, 2 + nrow(all))
  expect_equal(gridded$loglik, plain$loglik, tolerance = 1e-10)
  expect_equal(gridded$gammas, plain$gammas, tolerance = 1e-8)
  at <- match(paste(pts$a, pts$b), paste(all$a, all$b))
  expect_equal(gridded$coefficients[2 + at], plain$coefficients[2 + seq_len(nrow(pts))], tolerance = 1e-8)
  expect_equal(unname(gridded$coefficients[2 + setdiff(seq_len(nrow(all)), at)]), rep(0, nrow(all) - nrow(pts)))
  expect_equal(gridded$residuals, plain$residuals, tolerance = 1e-8)

  # A grid range beyond the data's points is an R error.
  a <- fit_args(d[c("y", "a", "b")], "y", random = term, grid = setNames(list(list(a = 1:5, b = 1:4)), term))
  env <- attr(a[[1]], "points.env")
  assign("JBV", c(0L, 6L, 3L, 9L), envir = env)
  expect_error(run_fit(a), "Spline term dev\\(a,b\\) asks for points 6 to 14; the data have 9 points")
})
