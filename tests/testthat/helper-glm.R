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
# Var(e) = diag(1 / iw): the variance component s, the fixed effects and
# the linear predictor X b + Z u. V^-1 and log|V| come through the q x q
# matrix I / s + Z'WZ.
dense_reml <- function(X, Z, z, iw) {
  WZ <- Z * iw
  M <- crossprod(Z, WZ)
  q <- ncol(Z)
  fit <- function(s) {
    A <- diag(1 / s, q) + M
    Vi <- function(B) iw * B - WZ %*% solve(A, crossprod(WZ, B))
    ViX <- Vi(X)
    XVX <- crossprod(X, ViX)
    b <- solve(XVX, crossprod(ViX, z))
    r <- z - X %*% b
    Vir <- Vi(r)
    logdetV <- -sum(log(iw)) + determinant(diag(q) + s * M)$modulus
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
