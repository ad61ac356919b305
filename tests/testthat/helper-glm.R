# Fixtures of the GLM tests.

# Records with a three-level factor A, a covariate x, binomial totals N and
# an offset t.
glm_data <- function(seed, n = 60) {
  set.seed(seed)
  d <- data.frame(x = round(runif(n, 0.2, 1.8), 3), A = factor(rep(c("a", "b", "c"), length.out = n)))
  d$N <- sample(4:12, n, TRUE)
  d$t <- round(log(runif(n, 1, 3)), 3)
  d
}

# Records with a two-level factor A, a covariate x, a random factor g of q
# levels with its effect u (standard deviation 0.7) and binomial totals N.
glmm_data <- function(seed, n = 90, q = 12) {
  set.seed(seed)
  d <- data.frame(x = round(runif(n), 3), A = factor(rep(c("a", "b"), length.out = n)),
                  g = factor(sample(seq_len(q), n, TRUE)))
  d$N <- sample(3:8, n, TRUE)
  d$u <- rnorm(q, 0, 0.7)[d$g]
  d
}

# The engine's solutions as glm's treatment contrasts: the intercept, the
# differences of the levels of A from its first, and the slope of x.
as_glm_coef <- function(b, nA = 3) {
  a <- b[3:(2 + nA)]
  c(b[2] + a[1], a[-1] - a[1], b[3 + nA])
}


# Penalized quasi-likelihood of a GLMM with one random factor g, as a
# reference for the fit entry: REML fits of the working variate with the
# iterative weights and the residual scale fixed at 1, repeated until the
# variance component stands still. Each REML fit maximises the REML
# log-likelihood, computed densely; nlme::lme with its residual scale fixed
# (lmeControl(sigma = 1)) stops short of that maximum, so it is no
# reference here.

# REML of the working variate z = X b + Z u + e with Var(u) = s I and
# Var(e) = diag(1 / iw), or W^-1 when iw is a matrix W: the variance
# component s, the fixed effects and the linear predictor X b + Z u. V^-1
# and log|V| come through the q x q matrix I / s + Z'WZ.
dense_reml <- function(X, Z, z, iw) {
  Wm <- if (is.matrix(iw)) function(B) iw %*% B else function(B) iw * B
  logdetW <- if (is.matrix(iw)) determinant(iw)$modulus else sum(log(iw))
  WZ <- Wm(Z)
  M <- crossprod(Z, WZ)
  q <- ncol(Z)
  fit <- function(s) {
    A <- diag(1 / s, q) + M
    Vi <- function(B) Wm(B) - WZ %*% solve(A, crossprod(WZ, B))
    ViX <- Vi(X)
    XVX <- crossprod(X, ViX)
    b <- solve(XVX, crossprod(ViX, z))
    r <- z - X %*% b
    Vir <- Vi(r)
    logdetV <- -logdetW + determinant(diag(q) + s * M)$modulus
    list(ll = -0.5 * (logdetV + determinant(XVX)$modulus + sum(r * Vir)),
         b = b, eta = as.vector(X %*% b + s * Z %*% crossprod(Z, Vir)))
  }
  s <- optimize(function(s) fit(s)$ll, c(1e-4, 10), maximum = TRUE, tol = 1e-12)$maximum
  c(list(sigma2 = s), fit(s))
}

# The fixed point of the loop for the response y of data d, fixed terms of
# the formula fixed, prior weights (binomial totals) w.
pql_reference <- function(d, family, w = rep(1, nrow(d)), fixed = ~ A + x) {
  X <- model.matrix(fixed, d)
  Z <- model.matrix(~ g - 1, d)
  eta <- family$linkfun(pmin(pmax((d$y * w + 0.5) / (w + 1), 0.01), if (family$family == "binomial") 0.99 else Inf))
  sigma2 <- NA
  for (it in 1:500) {
    mu <- family$linkinv(eta)
    me <- family$mu.eta(eta)
    m <- dense_reml(X, Z, eta + (d$y - mu) / me, w * me^2 / family$variance(mu))
    change <- max(abs(m$eta - eta))
    eta <- m$eta
    if (!is.na(sigma2) && abs(m$sigma2 - sigma2) < 1e-10 && change < 1e-10) break
    sigma2 <- m$sigma2
  }
  list(sigma2 = m$sigma2, fixed = as.vector(m$b), eta = eta)
}

# Ordinal records: a covariate x, a three-level factor A and, with q > 0, a
# random factor g of q levels (standard deviation 0.8); the response y is the
# category 1 .. K of a latent logistic (or, with probit, normal) variable.
ordinal_data <- function(seed, n, K, probit = FALSE, q = 0) {
  set.seed(seed)
  d <- data.frame(x = round(rnorm(n), 3), A = factor(sample(c("a", "b", "c"), n, TRUE)))
  eta <- 0.8 * d$x - 0.5 * (d$A == "b") + 0.3 * (d$A == "c")
  if (q > 0) {
    d$g <- factor(sample(seq_len(q), n, TRUE))
    eta <- eta + rnorm(q, 0, 0.8)[d$g]
  }
  lat <- eta + if (probit) rnorm(n) else rlogis(n)
  d$y <- as.numeric(findInterval(lat, qlogis(seq_len(K - 1) / K) * if (probit) 0.6 else 1) + 1)
  d
}

# The cumulative-link fit as the library forms it: T = K - 1 design rows per
# record (threshold fastest), P(y <= k) = F(eta_k). Of linear predictors eta
# (one per row) the cumulative probabilities Mu, their derivatives D and the
# records' tridiagonal weight blocks (the multinomial information of the
# thresholds) as one dense matrix.
ordinal_weights <- function(eta, T, link) {
  E <- matrix(eta, T)
  Mu <- link$linkinv(E)
  D <- link$mu.eta(E)
  P <- rbind(Mu, 1) - rbind(0, Mu)
  W <- matrix(0, length(eta), length(eta))
  for (i in seq_len(ncol(E))) {
    p <- P[, i]
    g <- D[, i]
    B <- diag(g^2 * (p[-(T + 1)] + p[-1]) / (p[-(T + 1)] * p[-1]), T)
    for (j in seq_len(T - 1)) B[j, j + 1] <- B[j + 1, j] <- -g[j] * g[j + 1] / p[j + 1]
    W[(i - 1) * T + seq_len(T), (i - 1) * T + seq_len(T)] <- B
  }
  list(Mu = as.vector(Mu), D = as.vector(D), W = W)
}

# Penalized quasi-likelihood of an ordinal GLMM with one random factor g
# (the cumulative link of make.link(link)): dense_reml of the working variate
# with the records' weight blocks, repeated until the variance component and
# the linear predictor stand still. X holds a column per threshold and the
# columns of fixed.
ordinal_pql_reference <- function(d, T, link = "logit", fixed = ~ x) {
  link <- make.link(link)
  n <- nrow(d)
  rows <- rep(seq_len(n), each = T)
  X <- cbind(kronecker(rep(1, n), diag(T)), model.matrix(fixed, d)[rows, -1, drop = FALSE])
  Z <- model.matrix(~ g - 1, d)[rows, , drop = FALSE]
  ycum <- as.vector(t(outer(d$y, seq_len(T), "<=")))
  eta <- rep(link$linkfun(seq_len(T) / (T + 1)), n)
  sigma2 <- NA
  for (it in 1:500) {
    w <- ordinal_weights(eta, T, link)
    m <- dense_reml(X, Z, eta + (ycum - w$Mu) / w$D, w$W)
    change <- max(abs(m$eta - eta))
    eta <- m$eta
    if (!is.na(sigma2) && abs(m$sigma2 - sigma2) < 1e-10 && change < 1e-10) break
    sigma2 <- m$sigma2
  }
  list(sigma2 = m$sigma2, fixed = as.vector(m$b), eta = eta)
}

# Records of ns subjects at times 1..m, the subjects nested in q groups g:
# a covariate x, a three-level factor A, binomial totals N, an offset t,
# prior weights w and the linear predictor eta with a group effect
# (standard deviation 0.5) and AR(1) noise within subjects (correlation
# 0.5, variance 0.3).
ar1_glmm_data <- function(seed, ns = 60, m = 5, q = 20) {
  set.seed(seed)
  d <- data.frame(s = factor(rep(seq_len(ns), each = m)), time = rep(seq_len(m), ns))
  n <- nrow(d)
  d$g <- factor(sample(q, ns, TRUE)[d$s], levels = seq_len(q))
  d$x <- round(runif(n), 3)
  d$A <- factor(sample(c("a", "b", "c"), n, TRUE))
  d$N <- sample(1:8, n, TRUE)
  d$t <- round(log(runif(n, 0.5, 3)), 3)
  d$w <- round(runif(n, 0.3, 3), 2)
  e <- as.vector(replicate(ns, arima.sim(list(ar = 0.5), m, sd = sqrt(0.3 * 0.75))))
  d$eta <- -0.2 + 0.7 * d$x + 0.3 * (d$A == "b") + rnorm(q, 0, 0.5)[d$g] + e
  d
}

# The dense REML maximum of a working variate z with weights w under
# V = s Z Z' + W^-1/2 C(rho) W^-1/2, C the AR(1) correlation within the
# subjects of d (records in time order within subjects), Z the indicators
# of g; ratio = TRUE for a normal fit, whose scale is estimated (V then in
# its units). The group variance (ratio) s, rho and the linear predictor
# X b + s Z Z' P z and the REML log-likelihood at the maximum.
ar1_dense_reml <- function(d, X, z, w, ratio) {
  Z <- indicator(d$g)
  ZZ <- tcrossprod(Z)
  S <- diag(1 / sqrt(w))
  lag <- abs(outer(d$time, d$time, "-"))
  same <- outer(d$s, d$s, "==")
  V <- function(th) exp(th[1]) * ZZ + S %*% (same * tanh(th[2])^lag) %*% S
  o <- nlminb(c(log(0.2), 0.3), function(th) -reml_from_v(z, X, V(th), list(), ratio = ratio)$ll,
              control = list(rel.tol = 1e-14, x.tol = 1e-12))
  Vm <- V(o$par)
  Vi <- solve(Vm)
  b <- solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% z))
  list(s = exp(o$par[1]), rho = tanh(o$par[2]), eta = unname(drop(X %*% b + exp(o$par[1]) * ZZ %*% Vi %*% (z - X %*% b))),
       ll = -o$objective)
}

# The dense REML maximum of a working variate z with weights w (residual
# scale 1) under V = Z1 G11 Z1' + G21 (Z1 Z2' + Z2 Z1') + Z2 G22 Z2' + W^-1,
# Z1 the indicators of g and Z2 = Z1 x, the random intercept and slope of g
# with the unstructured G: G's lower triangle by rows, the linear predictor
# X b + Z u at the maximum and the log-likelihood there.
us_dense_reml <- function(d, X, z, w) {
  Z1 <- indicator(d$g)
  Z2 <- Z1 * d$x
  Z <- cbind(Z1, Z2)
  q <- ncol(Z1)
  G <- function(p) {
    L <- matrix(c(exp(p[1]), p[2], 0, exp(p[3])), 2)
    L %*% t(L)
  }
  V <- function(G) Z %*% kronecker(G, diag(q)) %*% t(Z) + diag(1 / w)
  o <- nlminb(c(log(0.5), 0, log(0.3)), function(p) -reml_from_v(z, X, V(G(p)), list())$ll,
              control = list(rel.tol = 1e-14, x.tol = 1e-12))
  Gm <- G(o$par)
  Vi <- solve(V(Gm))
  b <- solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% z))
  u <- kronecker(Gm, diag(q)) %*% t(Z) %*% Vi %*% (z - X %*% b)
  list(G = Gm[c(1, 2, 4)], eta = unname(drop(X %*% b + Z %*% u)), ll = -o$objective)
}

# Two traits per record: y1 of a GLM family (Poisson counts, or binomial
# proportions of the totals N), y2 normal, with effects of the q levels of g
# drawn from G = [0.4, 0.2; 0.2, 1] and a record effect shared by the two
# traits (their residuals correlate).
mt_glm_data <- function(seed, family, n = 150, q = 20) {
  set.seed(seed)
  d <- data.frame(g = factor(sample(q, n, TRUE), levels = seq_len(q)), x = round(runif(n, 0, 2), 2))
  u <- matrix(rnorm(2 * q), q) %*% chol(matrix(c(0.4, 0.2, 0.2, 1), 2))
  shared <- rnorm(n)
  d$N <- sample(3:8, n, TRUE)
  eta <- 0.3 * shared + u[d$g, 1] + if (family$family == "binomial") -0.3 + 0.5 * d$x else 0.3 + 0.4 * d$x
  d$y1 <- if (family$family == "binomial") rbinom(n, d$N, plogis(eta)) / d$N else rpois(n, exp(eta))
  d$y2 <- round(1 + 0.5 * d$x + u[d$g, 2] + 0.5 * shared + rnorm(n, 0, 0.8), 3)
  d
}

# Penalized quasi-likelihood of the two-trait fit: fixed Trait and Trait:x,
# random Trait:g with G = G0 (x) I, residual R = W^-1/2 (I (x) R0) W^-1/2
# within records (trait fastest), W the iterative weights of the first
# trait (family, totals N) and 1 on the normal second trait. Each working
# variate's REML maximum over the elements of G0 and R0 comes by dense
# average-information steps from the last one's; the loop runs until the
# linear predictor and the parameters stand still. The elements of G0 and
# R0 (lower triangles by rows), the fixed effects, the linear predictor
# (trait fastest) and the REML log-likelihood of the last working variate.
# A missing response (NA) leaves its row out, and its linear predictor is
# NA.
mt_pql_reference <- function(d, family, N = rep(1, nrow(d))) {
  n <- nrow(d)
  q <- nlevels(d$g)
  unit <- rep(seq_len(n), each = 2)
  first <- rep(c(TRUE, FALSE), n)
  second <- !first
  X <- cbind(first, second, first * d$x[unit], second * d$x[unit]) * 1
  Z <- cbind(indicator(d$g)[unit, ] * first, indicator(d$g)[unit, ] * second)
  E <- list(c(1, 1), c(2, 1), c(2, 2))
  unitE <- lapply(E, function(e) { m <- matrix(0, 2, 2); m[e[1], e[2]] <- m[e[2], e[1]] <- 1; m })
  dG <- lapply(unitE, function(m) Z %*% kronecker(m, diag(q)) %*% t(Z))
  same <- kronecker(diag(n), matrix(1, 2, 2))
  y <- as.vector(t(cbind(d$y1, d$y2)))
  keep <- !is.na(y)
  reml <- function(z, w, th) {
    S <- outer(1 / sqrt(w), 1 / sqrt(w)) * same
    dV <- lapply(c(dG, lapply(unitE, function(m) S * kronecker(diag(n), m))), function(D) D[keep, keep])
    V <- Reduce(`+`, Map(`*`, dV, th))
    z <- z[keep]
    ref <- reml_from_v(z, X[keep, ], V, list())
    Pz <- drop(ref$P %*% z)
    PdV <- lapply(dV, function(D) D %*% Pz)
    ref$score <- vapply(seq_along(dV), function(i) -0.5 * (sum(ref$P * dV[[i]]) - sum(Pz * PdV[[i]])), 1)
    W <- do.call(cbind, PdV)
    ref$ai <- 0.5 * crossprod(W, ref$P %*% W)
    ref$V <- V
    ref
  }
  eta <- rep(c(family$linkfun(mean(d$y1, na.rm = TRUE)), mean(d$y2, na.rm = TRUE)), n)
  th <- c(0.3, 0, 0.3, 1, 0, 1)
  for (it in 1:200) {
    mu <- family$linkinv(eta[first])
    me <- family$mu.eta(eta[first])
    z <- y
    z[first] <- eta[first] + (d$y1 - mu) / me
    w <- rep(1, 2 * n)
    w[first] <- N * me^2 / family$variance(mu)
    w[!keep] <- 1
    th0 <- th
    for (k in 1:100) {
      ref <- reml(z, w, th)
      step <- solve(ref$ai, ref$score)
      th <- th + step
      if (max(abs(step)) < 1e-11) break
    }
    ref <- reml(z, w, th)
    Vi <- solve(ref$V)
    Xk <- X[keep, ]
    b <- solve(crossprod(Xk, Vi %*% Xk), crossprod(Xk, Vi %*% z[keep]))
    u <- kronecker(matrix(th[c(1, 2, 2, 3)], 2), diag(q)) %*% crossprod(Z[keep, ], Vi %*% (z[keep] - Xk %*% b))
    new <- drop(X %*% b + Z %*% u)
    change <- max(abs(new - eta), abs(th - th0))
    eta <- new
    if (change < 1e-10) break
  }
  eta[!keep] <- NA
  list(G = th[1:3], R = th[4:6], fixed = unname(drop(b)), eta = unname(eta), ll = ref$ll)
}

# Penalized quasi-likelihood of a GLMM with the random factors named in
# random (independent, one variance each), as the reference of the PQL
# fixed point: each working variate z with iterative weights iw gets the
# REML maximum of V = sum_k s_k Z_k Z_k' + phi W^-1 (W = diag(iw)), phi
# held at 1 or, with scale = TRUE, estimated (the s_k then as ratios to
# it), by dense average-information steps from the last maximum until they
# move by less than 1e-13 relative; the loop runs until the linear
# predictor and the s_k change by less than 1e-10. The s_k (named by the
# factors), phi, the fixed effects and the linear predictor.
pql_multi_reference <- function(d, family, random, w = rep(1, nrow(d)), fixed = ~ A + x, scale = FALSE) {
  X <- model.matrix(fixed, d)
  ZZ <- lapply(random, function(f) tcrossprod(indicator(d[[f]])))
  lo <- if (family$family == "binomial") 0.99 else Inf
  eta <- family$linkfun(pmin(pmax((d$y * w + 0.5) / (w + 1), 0.01), lo))
  th <- c(rep(0.3, length(random)), 1)
  k <- length(random)
  for (it in 1:300) {
    mu <- family$linkinv(eta)
    me <- family$mu.eta(eta)
    z <- eta + (d$y - mu) / me
    iw <- w * me^2 / family$variance(mu)
    dV <- c(ZZ, list(diag(1 / iw)))
    free <- if (scale) seq_along(dV) else seq_len(k)
    th0 <- th
    for (step in 1:200) {
      ref <- reml_from_v(z, X, Reduce(`+`, Map(`*`, dV, th)), list())
      Pz <- drop(ref$P %*% z)
      PdV <- lapply(dV[free], function(D) drop(D %*% Pz))
      score <- vapply(seq_along(free), function(i) -0.5 * (sum(ref$P * dV[[free[i]]]) - sum(Pz * PdV[[i]])), 1)
      W <- do.call(cbind, PdV)
      delta <- solve(0.5 * crossprod(W, ref$P %*% W), score)
      while (any(th[free] + delta <= 0)) delta <- delta / 2
      th[free] <- th[free] + delta
      if (max(abs(delta) / th[free]) < 1e-13) break
    }
    ref <- reml_from_v(z, X, Reduce(`+`, Map(`*`, dV, th)), list())
    new <- drop(z - th[k + 1] * (ref$P %*% z) / iw)
    change <- max(abs(new - eta), abs(th - th0) / th)
    eta <- new
    if (change < 1e-10) break
  }
  Vi <- solve(ref$V)
  b <- solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% z))
  list(s = setNames(th[seq_len(k)] / th[k + 1], random), phi = th[k + 1], fixed = as.vector(b), eta = eta,
       iterations = it)
}

# A GLMM drawn from its seed for the PQL fixed point: 160 records, fixed A
# (two levels) and x, random g (16 levels) and, with factors 2, a crossed h
# (6 levels), standard deviations drawn from the seed; family "poisson",
# "binomial" (totals N of 3 to 8) or "gamma" (log link, scale estimated).
# Returns the data, the family, the random factors, the fit's arguments and
# (unless reference is FALSE) the dense PQL reference (pql_multi_reference).
pql_case <- function(seed, family = c("poisson", "binomial", "gamma"), factors = 1, reference = TRUE) {
  family <- match.arg(family)
  set.seed(seed)
  n <- 160
  d <- data.frame(x = round(runif(n), 3), A = factor(rep(c("a", "b"), length.out = n)),
                  g = factor(sample(16, n, TRUE), levels = 1:16), h = factor(sample(6, n, TRUE), levels = 1:6))
  d$N <- sample(3:8, n, TRUE)
  eta <- 0.2 + 0.6 * d$x + rnorm(16, 0, runif(1, 0.4, 1))[d$g] +
    if (factors == 2) rnorm(6, 0, runif(1, 0.3, 0.8))[d$h] else 0
  fam <- switch(family, poisson = poisson(), binomial = binomial(), gamma = Gamma("log"))
  d$y <- switch(family, poisson = rpois(n, exp(eta)), binomial = rbinom(n, d$N, plogis(eta - 0.2)) / d$N,
                gamma = round(rgamma(n, 4, 4 / exp(eta)), 5))
  binom <- family == "binomial"
  scale <- family == "gamma"
  random <- c("g", "h")[seq_len(factors)]
  args <- fit_args(d, "y", fixed = c("A", "x"), random = random, family = fit_family(fam),
                   weights = if (binom) "N", rstruc = if (scale) fit_rstruc(fit_data(d, "y")))
  list(d = d, family = fam, random = random, scale = scale, args = args,
       ref = if (reference) pql_multi_reference(d, fam, random, if (binom) d$N else rep(1, n), scale = scale))
}

# How far a fit (a run_fit_collect list) of pql_case cs stops from the PQL
# fixed point: the largest relative difference of its variance ratios (and
# of the scale, when estimated) and the largest difference of its linear
# predictor.
pql_distance <- function(r, cs) {
  if (is.null(r$res)) return(list(variances = NA_real_, eta = NA_real_))
  est <- unname(r$res$gammas[paste0(cs$random, "!", cs$random, ".var")])
  v <- abs(est / cs$ref$s - 1)
  if (cs$scale) v <- c(v, abs(r$res$sigma2 / cs$ref$phi - 1))
  list(variances = max(v), eta = max(abs(as.vector(r$res$linear.predictors) - cs$ref$eta)))
}
