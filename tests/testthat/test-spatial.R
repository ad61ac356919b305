# Correlation models on coordinates and OWN structures: every form the
# formation step makes, served row by row through the row server, against
# dense matrices R builds from the distances (derivatives against central
# differences, sandwich forms against R's products); REML fits against
# nlme::gls on simulated spatial data; an OWN AR(1) against the built-in one.

# One coordinate record formed alone (probe/spatial.cpp): n points xy (a
# matrix), sub-code, the correlation parameters, optional block starts.
spatial_forms <- function(xy, code, theta, first = integer(), con = rep(1L, length(theta)), words = 2e5) {
  rec <- integer(16)
  rec[c(1, 2, 3, 6, 15)] <- c(nrow(xy), length(theta), 6L, code, 1L)
  probe_call("probe_spatial", rec, as.numeric(theta), as.integer(con), xy, as.integer(code), as.integer(first),
             words, file = "spatial.cpp", link_package = TRUE)
}

# Matern correlation of distance r: t^nu K_nu(t) / (2^(nu-1) Gamma(nu)).
matern_r <- function(r, phi, nu) {
  t <- r / phi
  out <- t^nu * besselK(t, nu) / (2^(nu - 1) * gamma(nu))
  out[r == 0] <- 1
  out
}

# Distances of an anisotropic Matern: rotate by alpha, then
# (delta |u|^lambda + |v|^lambda / delta)^(1 / lambda).
aniso_dist <- function(xy, delta, alpha, lambda = 2) {
  n <- nrow(xy)
  dx <- outer(xy[, 1], xy[, 1], "-")
  dy <- outer(xy[, 2], xy[, 2], "-")
  u <- dx * cos(alpha) + dy * sin(alpha)
  v <- dy * cos(alpha) - dx * sin(alpha)
  (delta * abs(u)^lambda + abs(v)^lambda / delta)^(1 / lambda)
}

# Block-diagonal mask of the block starts (first point of each point's block).
block_mask <- function(first, n) {
  if (!length(first)) return(matrix(TRUE, n, n))
  outer(first, first, "==")
}

# The dense models: sub-code, parameters and the correlation matrix they
# give for points xy.
spatial_models <- list(
  exp_1d = list(code = 1L, d = 1, theta = 0.6, C = function(xy, th) th^abs(outer(xy[, 1], xy[, 1], "-"))),
  exp_euclid = list(code = 3L, d = 2, theta = 0.7, C = function(xy, th) th^as.matrix(dist(xy))),
  exp_city = list(code = 1L, d = 2, theta = 0.8,
                  C = function(xy, th) th^as.matrix(dist(xy, method = "manhattan"))),
  gauss_sep = list(code = 2L, d = 2, theta = c(0.8, 0.6),
                   C = function(xy, th) th[1]^outer(xy[, 1], xy[, 1], "-")^2 * th[2]^outer(xy[, 2], xy[, 2], "-")^2),
  exp_sep = list(code = 1L, d = 2, theta = c(0.7, 0.5),
                 C = function(xy, th) th[1]^abs(outer(xy[, 1], xy[, 1], "-")) * th[2]^abs(outer(xy[, 2], xy[, 2], "-"))),
  powexp_iso = list(code = -150L, d = 2, theta = 0.7, C = function(xy, th) th^(as.matrix(dist(xy))^1.5)),
  powexp_sep = list(code = 150L, d = 2, theta = c(0.7, 0.6),
                    C = function(xy, th) th[1]^abs(outer(xy[, 1], xy[, 1], "-"))^1.5 *
                      th[2]^abs(outer(xy[, 2], xy[, 2], "-"))^1.5),
  spherical = list(code = 4L, d = 2, theta = c(2.5, 0.8), C = function(xy, th) {
    h <- as.matrix(dist(xy))
    x <- pmin(h / th[1], 1)
    C <- th[2] * (1 - 1.5 * x + 0.5 * x^3)
    diag(C) <- 1
    C
  }),
  circular = list(code = 5L, d = 2, theta = 2.5, C = function(xy, th) {
    x <- pmin(as.matrix(dist(xy)) / th, 1)
    # 2 / pi as the structure takes it; zero beyond the range.
    (1 - 0.6366197722844561 * (asin(x) + x * sqrt(1 - x^2))) * (x < 1)
  }),
  linear = list(code = 7L, d = 1, theta = 3.5, C = function(xy, th) pmax(1 - abs(outer(xy[, 1], xy[, 1], "-")) / th, 0)),
  matern_1d = list(code = 9L, d = 1, theta = c(0.4, 1.7), C = function(xy, th)
    matern_r(abs(outer(xy[, 1], xy[, 1], "-")), th[1], th[2])),
  # An integer smoothness takes the derivative's integer-order series.
  matern_int = list(code = 9L, d = 1, theta = c(0.2, 2), C = function(xy, th)
    matern_r(abs(outer(xy[, 1], xy[, 1], "-")), th[1], th[2])),
  matern_aniso = list(code = 9L, d = 2, theta = c(0.6, 1.4, 1.5, 0.4), C = function(xy, th)
    matern_r(aniso_dist(xy, th[3], th[4]), th[1], th[2])))

max_rel <- function(a, b) max(abs(a - b)) / max(1, abs(b))

spatial_points <- function(n, d, seed = 3) {
  set.seed(seed)
  xy <- round(matrix(runif(n * d, 0, 4), n, d), 3)
  xy[order(xy[, 1]), , drop = FALSE]
}

test_that("every coordinate model serves its matrix, inverse and derivatives as R builds them", {
  h <- 1e-5
  for (name in names(spatial_models)) for (blocks in c(FALSE, TRUE)) {
    m <- spatial_models[[name]]
    n <- 14L
    xy <- spatial_points(n, m$d)
    first <- if (blocks) rep(c(1L, 5L, 11L), c(4, 6, 4)) else integer()
    mask <- block_mask(first, n)
    label <- sprintf("%s, %s", name, if (blocks) "three blocks" else "one block")
    r <- spatial_forms(xy, m$code, m$theta, first)
    expect_identical(r$ifault, 0L, label = label)
    expect_identical(r$codes, rep(9L, 2 * (1 + length(m$theta))), label = label)
    dense <- function(th) m$C(xy, th) * mask
    V <- dense(m$theta)
    expect_lt(max_rel(r$V, V), 1e-11, label = paste(label, "V"))
    expect_lt(max_rel(r$Vi, solve(V)), 1e-11, label = paste(label, "V^-1"))
    expect_lt(abs(r$logdet - as.numeric(determinant(V)$modulus)), 1e-11 * max(1, abs(r$logdet)),
              label = paste(label, "log|V|"))
    for (j in seq_along(m$theta)) {
      e <- replace(numeric(length(m$theta)), j, h * max(1, abs(m$theta[j])))
      up <- dense(m$theta + e)
      dn <- dense(m$theta - e)
      dV <- (up - dn) / (2 * e[j])
      # The smoothness derivative of a Matern with t^nu + t^-nu above 5 is a
      # forward difference of step 1e-5 by design.
      tol <- if (m$code == 9L && j == 2 && m$theta[2] %% 1 != 0) 2e-5 else 1e-6
      expect_lt(max_rel(r$dV[[j]], dV), tol, label = paste(label, "dV", j))
      # The sandwich and the trace from the served derivative, by R's algebra.
      Vi <- solve(V)
      expect_lt(max_rel(r$sand[[j]], Vi %*% r$dV[[j]] %*% Vi), 1e-9, label = paste(label, "sandwich", j))
      expect_lt(abs(r$trace[j] - sum(Vi * r$dV[[j]])), 1e-9 * max(1, abs(r$trace[j])),
                label = paste(label, "trace", j))
    }
  }
})

test_that("the Matern correlation has its closed forms", {
  xy <- cbind(c(0, 2, 3.5, 5, 7.5, 9))
  # nu = 0.5: exp(-d / phi).
  r <- spatial_forms(xy, 9L, c(1.7, 0.5))
  expect_lt(max_rel(r$V, exp(-as.matrix(dist(xy)) / 1.7)), 1e-11)
  # nu = 2.5 at d / phi = 2.
  r <- spatial_forms(xy, 9L, c(1, 2.5))
  expect_equal(r$V[2, 1], 0.5864529, tolerance = 1e-7)
  # The type codes of phi and nu.
  expect_identical(r$tgamma, c(9L, 10L))
  # In one dimension only phi and nu count: the anisotropy is held, its
  # derivative forms zero.
  r <- spatial_forms(xy, 9L, c(1.7, 0.5, 1.2, 0.3))
  expect_lt(max_rel(r$V, exp(-as.matrix(dist(xy)) / 1.7)), 1e-11)
  expect_identical(r$rgmstr, c(1L, 1L, 4L, 4L))
  expect_identical(r$tgamma, c(9L, 10L, 11L, 12L))
  expect_identical(c(r$dV[[3]], r$dV[[4]]), numeric(72))
})

test_that("the finite-range, exponential and power models keep their parameters in their domains", {
  xy <- cbind(c(0, 1, 3, 4.5, 6, 8), c(0, 0.5, 0.2, 1, 2, 1.5))
  # A range below every distance: three times the smallest, written back.
  r <- spatial_forms(xy, 4L, 0.5)
  dmin <- min(dist(xy))
  expect_identical(r$ifault, 0L)
  expect_equal(r$gamma[1], 3 * dmin, tolerance = 1e-15)
  expect_equal(r$lower[1], dmin * 1.0099999904632568, tolerance = 1e-15)
  expect_identical(r$tgamma, 8L)
  # A power exponential correlation of 0 or below is refused.
  expect_identical(spatial_forms(xy, 150L, 0)$ifault, 1006L)
  expect_identical(spatial_forms(xy, -150L, -0.2)$ifault, 1006L)
  # A repeated point is formed once moved, on a copy: the list keeps it.
  rep_xy <- rbind(c(0, 0), c(1, 0), c(1, 0), c(2, 1), c(3, 1), c(4, 3))
  r <- spatial_forms(rep_xy, 2L, 0.5)
  expect_identical(r$ifault, 0L)
  expect_identical(r$coords, as.vector(t(rep_xy)))
  moved <- rep_xy
  moved[3, ] <- moved[3, ] + 0.009999999776482582
  expect_lt(max_rel(r$V, 0.5^as.matrix(dist(moved))^2), 1e-11)
  # No room for the scratch below the forms: fault 6.
  expect_identical(spatial_forms(xy, 3L, 0.5, words = 2 * 21 * 2 + 8 * 21)$ifault, 6L)
})

# Points on a 2-d field with a covariate, errors of correlation C (times
# sigma2) plus a nugget.
spatial_data <- function(seed, n, C, sigma2 = 1, nugget = 0) {
  set.seed(seed)
  xy <- round(matrix(runif(2 * n, 0, 10), n, 2), 3)
  V <- sigma2 * ((1 - nugget) * C(xy) + nugget * diag(n))
  d <- data.frame(sx = xy[, 1], sy = xy[, 2], x = rnorm(n), u = factor(seq_len(n)))
  d$y <- 1 + 0.5 * d$x + drop(t(chol(V)) %*% rnorm(n))
  list(data = d, xy = xy)
}

# The residual section: a variance and the coordinate component (sub-code,
# initial parameters and their constraint letters).
spatial_rstruc <- function(xy, code, start, con) {
  n <- nrow(xy)
  sp <- c(fit_entry("sp", start, con = con, tgamma = rep(5L, length(start)),
                    struc = fit_rec(n, 6L, fields = list("6" = code))),
          list(coords = xy, facnam = "sp"))
  list(units = list(variance = fit_entry("idv", c("R!variance" = 1), size = n), sp = sp))
}

tight_gls <- function(...) nlme::gls(..., method = "REML", control = nlme::glsControl(tolerance = 1e-10, msTol = 1e-10))

# The likelihood of a nugget is flat along a ridge here: twenty iterations
# past the stop (changes below 1% of their standard errors) take the
# estimates to 1e-5. The spherical likelihood has local optima (its second derivative
# jumps at every distance): both start from the same range on a data set
# where they reach the same one.
test_that("exponential, Gaussian and spherical residuals fit as gls does, with and without a nugget", {
  skip_if_not_installed("nlme")
  cases <- list(
    list(name = "exponential", code = 3L, start = c("R!sp.rho" = 0.6), con = "U", nugget = FALSE,
         C = function(xy) exp(-as.matrix(dist(xy)) / 2), cor = nlme::corExp,
         ours = function(g) c(range = -1 / log(g[["R!sp.rho"]]))),
    list(name = "Gaussian", code = 2L, start = c("R!sp.rho" = 0.8), con = "U", nugget = FALSE,
         C = function(xy) exp(-(as.matrix(dist(xy)) / 2)^2), cor = nlme::corGaus,
         ours = function(g) c(range = sqrt(-1 / log(g[["R!sp.rho"]])))),
    list(name = "spherical", code = 4L, start = c("R!sp.range" = 4), con = "P", nugget = FALSE, seed = 42,
         value = 4,
         C = function(xy) { x <- pmin(as.matrix(dist(xy)) / 4, 1); 1 - 1.5 * x + 0.5 * x^3 },
         cor = nlme::corSpher, ours = function(g) c(range = g[["R!sp.range"]])),
    list(name = "spherical with a nugget", code = 4L, start = c("R!sp.range" = 4, "R!sp.s" = 0.7),
         con = c("P", "U"), nugget = TRUE, seed = 42, value = c(4, 0.3),
         C = function(xy) { x <- pmin(as.matrix(dist(xy)) / 4, 1); 1 - 1.5 * x + 0.5 * x^3 },
         cor = nlme::corSpher,
         ours = function(g) c(range = g[["R!sp.range"]], nugget = 1 - g[["R!sp.s"]])),
    list(name = "exponential with a nugget", code = 3L, start = c("R!sp.rho" = 0.6), con = "U", nugget = TRUE,
         random = TRUE, C = function(xy) exp(-as.matrix(dist(xy)) / 2), cor = nlme::corExp,
         ours = function(g) c(range = -1 / log(g[["R!sp.rho"]]), nugget = g[["u!u.var"]] / (g[["R!variance"]] + g[["u!u.var"]]))),
    list(name = "Gaussian with a nugget", code = 2L, start = c("R!sp.rho" = 0.8), con = "U", nugget = TRUE,
         random = TRUE, C = function(xy) exp(-(as.matrix(dist(xy)) / 2)^2), cor = nlme::corGaus,
         ours = function(g) c(range = sqrt(-1 / log(g[["R!sp.rho"]])), nugget = g[["u!u.var"]] / (g[["R!variance"]] + g[["u!u.var"]]))))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    s <- spatial_data(if (is.null(cs$seed)) 20 + k else cs$seed, 90, cs$C, sigma2 = 2,
                      nugget = if (cs$nugget) 0.3 else 0)
    random <- if (isTRUE(cs$random)) "u" else character()
    args <- fit_args(s$data, "y", fixed = "x", random = random,
                     rstruc = spatial_rstruc(s$xy, cs$code, cs$start, cs$con),
                     options = list(maxit = 60L, extra = 20L))
    res <- suppressWarnings(run_fit(args))
    cor <- if (is.null(cs$value)) cs$cor(form = ~ sx + sy, nugget = cs$nugget)
           else cs$cor(cs$value, form = ~ sx + sy, nugget = cs$nugget)
    peer <- tight_gls(y ~ x, s$data, correlation = cor)
    theirs <- coef(peer$modelStruct$corStruct, unconstrained = FALSE)
    ours <- cs$ours(res$gammas)
    label <- cs$name
    expect_identical(res$ifault, 0L, label = label)
    expect_identical(res$converge, 1L, label = label)
    expect_equal(unname(ours), unname(theirs[names(ours)]), tolerance = 1e-5, label = label)
    # The total variance: gls's sigma^2 against R!variance (plus the nugget
    # term's variance when there is one).
    g <- res$gammas
    tot <- res$sigma2 * (g[["R!variance"]] + if (isTRUE(cs$random)) g[["u!u.var"]] else 0)
    expect_equal(tot, sigma(peer)^2, tolerance = 1e-5, label = paste(label, "variance"))
    nu <- nobs(peer) - length(coef(peer))
    expect_equal(res$loglik, as.numeric(logLik(peer)) + nu / 2 * log(2 * pi), tolerance = 1e-6,
                 label = paste(label, "log-likelihood"))
  }
})

test_that("a correlation whose estimate lies past 0.999 comes back at the bound with its warning and likelihood", {
  # Errors of a random walk along a line: the REML likelihood of the
  # exponential correlation rises towards rho = 1, and the update's steps
  # take rho past 0.999. The fit returns rho = 0.999, held (constraint code
  # 7), and the log-likelihood at that value and the returned scale: the
  # dense REML log-likelihood of V = sigma2 R!variance C(0.999).
  set.seed(8)
  n <- 40
  sx <- sort(round(runif(n, 0, 10), 3))
  d <- data.frame(sx = sx, sy = 0, x = rnorm(n))
  d$y <- 1 + 0.5 * d$x + cumsum(c(0, rnorm(n - 1, sd = sqrt(diff(sx)))))
  xy <- cbind(d$sx, d$sy)
  X <- cbind(1, d$x)
  D <- as.matrix(dist(xy))
  dense_ll <- function(rho, scale) reml_from_v(d$y, X, scale * rho^D, list())$ll
  r <- run_fit_collect(fit_args(d, "y", fixed = "x", rstruc = spatial_rstruc(xy, 3L, c("R!sp.rho" = 0.9), "U"),
                                options = list(maxit = 30L, extra = 5L)))
  expect_identical(r$res$ifault, 0L)
  expect_identical(r$res$converge, 1L)
  g <- r$res$gammas
  expect_identical(g[["R!sp.rho"]], 0.999)
  expect_identical(r$res$gammas.con[["R!sp.rho"]], 7L)
  expect_true("Spatial correlation outside [1e-7, 0.999] held at its bound" %in% r$warnings)
  scale <- r$res$sigma2 * g[["R!variance"]]
  expect_equal(r$res$loglik, dense_ll(0.999, scale), tolerance = 1e-7)
  # The likelihood (the scale profiled out) still rises past the bound.
  profiled <- function(rho) reml_from_v(d$y, X, rho^D, list(), ratio = TRUE)$ll
  expect_gt(profiled(0.9999) - profiled(0.999), 1e-4)
})

# AR(1) correlation of order `order` and its derivative, as an OWN
# structure's function returns them.
own_ar1 <- function(order, kappa) {
  lag <- abs(outer(seq_len(order), seq_len(order), "-"))
  list(kappa^lag, ifelse(lag == 0, 0, lag * kappa^pmax(lag - 1, 0)))
}

# Subjects of nt time points with AR(1) errors; the residual section's time
# component the built-in AR(1) (own = FALSE) or the OWN structure of
# function fun.
own_fit_args <- function(own, fun = "own_ar1", maxit = 30L, nt = 6L) {
  set.seed(31)
  ns <- 30
  d <- data.frame(subj = factor(rep(sprintf("s%02d", seq_len(ns)), each = nt)), time = rep(seq_len(nt), ns))
  d$x <- rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + as.vector(replicate(ns, arima.sim(list(ar = 0.5), nt)))
  time <- if (own) fit_entry("own", c("R!time.cor" = 0.3), con = "U", tgamma = 3L, struc = fit_rec(nt, 7L, fun))
          else fit_entry("ar1", c("R!time.cor" = 0.3), con = "U", tgamma = 3L,
                         struc = fit_rec(nt, 1L, fields = list("6" = 1L)))
  units <- list(units = list(
    variance = fit_entry("idv", c("R!variance" = 1), size = nrow(d)),
    subj = fit_entry("id", NA_real_, struc = fit_rec(ns, 0)),
    time = time))
  args <- fit_args(d, "y", fixed = "x", rstruc = units, options = list(maxit = maxit, extra = 2L))
  if (own) {
    attr(args[[1]], "model.terms")$residual$Vars <- list(
      list(Fun = "own", FacNam = "time", Struc = replace(time$struc, 2, 1L),
           Call = structure(quote(own(time)), OWN = fun)))
  }
  args
}

test_that("an OWN structure returning AR(1) fits as the built-in AR(1), iteration by iteration", {
  assign("own_ar1", own_ar1, envir = globalenv())
  on.exit(rm("own_ar1", envir = globalenv()))
  for (it in c(1L, 2L, 3L, 30L)) {
    ours <- suppressWarnings(run_fit(own_fit_args(TRUE, maxit = it)))
    builtin <- suppressWarnings(run_fit(own_fit_args(FALSE, maxit = it)))
    label <- sprintf("%d iterations", it)
    expect_identical(ours$ifault, 0L, label = label)
    expect_equal(ours$gammas, builtin$gammas, tolerance = 1e-10, label = label)
    expect_equal(ours$loglik, builtin$loglik, tolerance = 1e-12, label = label)
  }
  expect_identical(ours$converge, 1L)
})

test_that("an OWN function that fails or returns the wrong thing is an R error naming it", {
  # The function and, for what only its value shows, the structure.
  bad <- list(
    own_error = list(function(order, kappa) stop("no such model"),
                     "Function own_error of the structure time failed: no such model"),
    own_short = list(function(order, kappa) list(diag(order)), "Function own_short must return a list of length 2."),
    own_text = list(function(order, kappa) list(matrix("a", order, order), matrix("b", order, order)),
                    "Function own_text of the structure time returned an element that is not numeric."),
    own_na = list(function(order, kappa) list(diag(order), matrix(NA_real_, order, order)),
                  "Function own_na of the structure time returned a missing or infinite value."),
    own_length = list(function(order, kappa) list(rep(1, order + 1), rep(0, order + 1)),
                      "Function own_length of the structure time returned 7 values where its order 6 needs 6 or 21."))
  for (f in names(bad)) assign(f, bad[[f]][[1]], envir = globalenv())
  on.exit(rm(list = names(bad), envir = globalenv()))
  for (f in names(bad)) {
    r <- run_fit_collect(own_fit_args(TRUE, fun = f, maxit = 3L))
    expect_null(r$res, label = f)
    expect_identical(r$error, bad[[f]][[2]], label = f)
  }
})

# Profiled REML of y = X b + e, Var(e) = sigma2 ((1 - p) exp(-D / range) + p I)
# over the range and the nugget fraction p, maximised by optim: the range,
# the nugget and the log-likelihood without its 2 pi term.
dense_exp_nugget <- function(X, y, D) {
  n <- nrow(X)
  k <- ncol(X)
  ll <- function(th) {
    U <- chol((1 - plogis(th[2])) * exp(-D / exp(th[1])) + plogis(th[2]) * diag(n))
    Xs <- backsolve(U, X, transpose = TRUE)
    ys <- backsolve(U, y, transpose = TRUE)
    XX <- crossprod(Xs)
    r <- ys - Xs %*% solve(XX, crossprod(Xs, ys))
    s2 <- sum(r^2) / (n - k)
    -0.5 * ((n - k) * log(s2) + 2 * sum(log(diag(U))) + as.numeric(determinant(XX)$modulus) + n - k)
  }
  o <- optim(c(0, 0), ll, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
  o <- optim(o$par, ll, control = list(fnscale = -1, reltol = 1e-16, maxit = 4000))
  c(range = exp(o$par[1]), nugget = plogis(o$par[2]), loglik = o$value)
}

# On this field the AI matrix understates the curvature of the range: full
# steps overshoot by more than twice and, undamped, alternate with a
# growing amplitude while the likelihood falls. The fit damps a step along
# which the likelihood falls, and reports convergence only when its last
# iterations meet the convergence rule; twenty iterations past the first
# stop take it to the maximum.
test_that("an exponential correlation with a nugget reaches the REML maximum from a start 50% off", {
  s <- spatial_data(4, 100, function(xy) exp(-as.matrix(dist(xy)) / 1.5), sigma2 = 2, nugget = 0.3)
  s$data$y <- s$data$y + 0.3 * s$data$sx - 0.2 * s$data$sy
  ref <- dense_exp_nugget(cbind(1, s$data$x, s$data$sx, s$data$sy), s$data$y, as.matrix(dist(s$xy)))
  ratio <- ref[["nugget"]] / (1 - ref[["nugget"]])
  fit <- function(range, ratio, maxit) {
    g <- list(u = list(variance = fit_entry("idv", c("u!u.var" = ratio), struc = fit_rec(100))))
    args <- fit_args(s$data, "y", fixed = c("x", "sx", "sy"), random = "u",
                     rstruc = spatial_rstruc(s$xy, 3L, c("R!sp.rho" = exp(-1 / range)), "U"), gstruc = g,
                     options = list(maxit = maxit, extra = 20L))
    r <- run_fit_collect(args)
    g <- r$res$gammas
    c(r, est = list(c(range = -1 / log(g[["R!sp.rho"]]), nugget = g[["u!u.var"]] / (g[["R!variance"]] + g[["u!u.var"]]))))
  }
  for (start in list(c(1.5, 0.5), c(0.5, 1.5))) {
    label <- sprintf("range x %g, nugget ratio x %g", start[1], start[2])
    r <- fit(ref[["range"]] * start[1], ratio * start[2], 60L)
    expect_null(r$error, label = label)
    expect_identical(r$res$converge, 1L, label = label)
    expect_equal(r$est, ref[c("range", "nugget")], tolerance = 1e-4, label = label)
    expect_equal(r$res$loglik, ref[["loglik"]], tolerance = 1e-9, label = label)
  }
  # Stopped at the limit before the rule is met.
  r <- fit(ref[["range"]] * 1.5, ratio * 0.5, 4L)
  expect_identical(r$res$converge, 0L)
  expect_true("Log-likelihood not converged" %in% r$warnings)
})

# AR(1) correlation matrix of order n (the correlation form).
ar1_cor <- function(n, rho) rho^abs(outer(seq_len(n), seq_len(n), "-"))

# A field of nr x nc plots (columns fastest) with AR(1) x AR(1) residuals,
# the empty plots' responses missing and imputed through the
# missing-response factor; the correlations start at (0.5, 0.25). With
# weights, record weights w in (0.3, 3) (column "w"): R = W^-1/2 C W^-1/2.
field_fit_args <- function(nr, nc, empty, options, weights = FALSE) {
  set.seed(nr * nc)
  n <- nr * nc
  d <- data.frame(x = round(rnorm(n), 2))
  if (weights) d$w <- round(runif(n, 0.3, 3), 2)
  e <- as.vector(kronecker(t(chol(ar1_cor(nr, 0.6))), t(chol(ar1_cor(nc, 0.4)))) %*% rnorm(n))
  d$y <- round(10 + 0.5 * d$x + e, 4)
  d$y[empty] <- NA
  units <- list(units = list(
    variance = fit_entry("idv", c("R!variance" = 1), size = n),
    row = fit_entry("ar1", c("R!row.cor" = 0.5), con = "U", tgamma = 3L, struc = fit_rec(nr, 1, fields = list("6" = 1L))),
    col = fit_entry("ar1", c("R!col.cor" = 0.25), con = "U", tgamma = 3L, struc = fit_rec(nc, 1, fields = list("6" = 1L)))))
  list(data = d, args = fit_args(d, "y", fixed = "x", rstruc = units, impute = TRUE, weights = if (weights) "w",
                                 options = c(list(workspace = 2e7), options)))
}

# The working variates of a correlated residual take an empty plot's
# residual against the equations (R^-1 e vanishes there), not 0. The field
# of 26 x 40 plots is taken in blocks of 1000 records, with empty plots in
# both blocks. The reference: the dense REML log-likelihood of the observed
# plots, V = sigma2 R!variance (C_row x C_col) at them, and with record
# weights W^-1/2 (C_row x C_col) W^-1/2, whose working variates take the
# weighted residuals block by block.
test_that("AR(1) x AR(1) fields with empty plots: scores and the fit as the dense REML of the observed plots", {
  cases <- list(list(nr = 8, nc = 6, empty = c(6, 20, 44), fit = TRUE),
                list(nr = 26, nc = 40, empty = c(3, 517, 999, 1001, 1040), fit = FALSE),
                list(nr = 26, nc = 40, empty = c(3, 999, 1001), fit = FALSE, weights = TRUE))
  for (cs in cases) {
    weights <- isTRUE(cs$weights)
    label <- sprintf("%d x %d field%s", cs$nr, cs$nc, if (weights) ", record weights" else "")
    s <- field_fit_args(cs$nr, cs$nc, cs$empty, list(maxit = 1L, score = 1L), weights)
    ok <- !is.na(s$data$y)
    X <- cbind(1, s$data$x)[ok, ]
    Si <- if (weights) 1 / sqrt(s$data$w[ok]) else rep(1, sum(ok))
    Vof <- function(th) th[1] * outer(Si, Si) * kronecker(ar1_cor(cs$nr, th[2]), ar1_cor(cs$nc, th[3]))[ok, ok]
    r <- run_fit_collect(s$args)
    expect_null(r$error, label = label)
    s2 <- r$res$sigma2
    full <- function(p) reml_from_v(s$data$y[ok], X, s2 * Vof(c(1, p)), list())$ll
    expect_equal(unname(r$res$score[2:3]), numeric_score(full, c(0.5, 0.25)), tolerance = 1e-6, label = label)
    if (!cs$fit) next
    s <- field_fit_args(cs$nr, cs$nc, cs$empty, list(maxit = 30L, extra = 2L))
    r <- run_fit_collect(s$args)
    expect_identical(r$res$converge, 1L, label = label)
    profiled <- function(p) reml_from_v(s$data$y[ok], X, Vof(c(1, p)), list(), ratio = TRUE)$ll
    best <- optim(c(0.5, 0.25), profiled, method = "L-BFGS-B", lower = c(-0.9, -0.9), upper = c(0.9, 0.9),
                  control = list(fnscale = -1, factr = 1, pgtol = 0))
    g <- r$res$gammas
    expect_equal(c(g[["R!row.cor"]], g[["R!col.cor"]]), best$par, tolerance = 1e-4, label = label)
    expect_equal(r$res$loglik, best$value, tolerance = 1e-9, label = label)
    expect_true(all(is.na(r$res$residuals[cs$empty, 1])), label = label)
  }
})

test_that("a correlated residual takes record weights only where they are positive", {
  # An empty plot may have no weight: its equation of the missing-response
  # factor takes it whatever its weight (a weight of 0 or none emptied that
  # equation). A present plot of weight 0 or none used to be fitted with its
  # rows of R^-1 zero, which conditions the other plots on it (neither the
  # fit without it nor the weighted one), and with the residual df still
  # counting it: the fit now stops and says how to leave the plot out.
  s <- field_fit_args(8, 6, c(6, 20), list(maxit = 1L), TRUE)
  s$args[[1]]$w[c(6, 20)] <- c(NA, 0)
  r <- run_fit_collect(s$args)
  expect_null(r$error)
  ok <- !is.na(s$data$y)
  Si <- 1 / sqrt(s$data$w[ok])
  V <- outer(Si, Si) * kronecker(ar1_cor(8, 0.5), ar1_cor(6, 0.25))[ok, ok]
  expect_equal(r$res$loglik, reml_from_v(s$data$y[ok], cbind(1, s$data$x)[ok, ], V, list(), ratio = TRUE)$ll,
               tolerance = 1e-10)
  for (w in list(0, NA, -1)) {
    s <- field_fit_args(8, 6, c(6, 20), list(maxit = 1L), TRUE)
    s$args[[1]]$w[5] <- w
    r <- run_fit_collect(s$args)
    expect_match(r$error, "2001", label = format(w))
    expect_true("A correlated residual needs positive weights: set the response missing to leave a record out" %in%
                  c(r$warnings, r$out), label = format(w))
  }
})

test_that("an exponential correlation on coordinates with missing responses reaches the dense REML of the observed points", {
  s <- spatial_data(9, 80, function(xy) exp(-as.matrix(dist(xy)) / 2), sigma2 = 2)
  s$data$y[c(5, 33, 60)] <- NA
  ok <- !is.na(s$data$y)
  D <- as.matrix(dist(s$xy))[ok, ok]
  X <- cbind(1, s$data$x)[ok, ]
  fit <- function(options) run_fit_collect(fit_args(s$data, "y", fixed = "x", impute = TRUE, options = options,
                                                    rstruc = spatial_rstruc(s$xy, 3L, c("R!sp.rho" = 0.6), "U")))
  r <- fit(list(maxit = 1L, score = 1L))
  full <- function(rho) reml_from_v(s$data$y[ok], X, r$res$sigma2 * rho^D, list())$ll
  expect_equal(r$res$score[[2]], numeric_score(full, 0.6), tolerance = 1e-6)
  r <- fit(list(maxit = 40L, extra = 5L))
  expect_identical(r$res$converge, 1L)
  best <- optimize(function(rho) reml_from_v(s$data$y[ok], X, rho^D, list(), ratio = TRUE)$ll, c(0.05, 0.99),
                   maximum = TRUE, tol = 1e-10)
  expect_equal(r$res$gammas[["R!sp.rho"]], best$maximum, tolerance = 1e-4)
  expect_equal(r$res$loglik, best$objective, tolerance = 1e-9)
})
