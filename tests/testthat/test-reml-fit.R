# REML fits from the starting values to convergence against lme4 (and nlme)
# fitted on the same data: variance components, the REML log-likelihood and
# the fixed effects. A fit is converged once every change is below 1% of its
# standard error; two further iterations (option extra) take the estimates to
# the precision of the peers' tightly converged optimum.

# The fit and the peer's variance components (random terms in the order of
# `random`, then the residual), REML log-likelihood and fixed part X beta.
expect_reml_as <- function(res, peer, random, label, tol = 1e-5) {
  expect_identical(res$ifault, 0L, label = label)
  expect_identical(res$converge, 1L, label = label)
  vc <- as.data.frame(lme4::VarCorr(peer))
  want <- c(vc$vcov[match(random, vc$grp)], sigma(peer)^2)
  named <- !is.na(names(res$gammas)) & names(res$gammas) != "<NA>"
  g <- res$gammas[named]
  expect_equal(unname(g * res$sigma2), want, tolerance = tol, label = label)
  nu <- nobs(peer) - length(lme4::fixef(peer))
  expect_equal(res$loglik, as.numeric(logLik(peer, REML = TRUE)) + nu / 2 * log(2 * pi), tolerance = 1e-6,
               label = label)
}

# X b of the fit's fixed equations (the first `nfixed` solutions after the
# response) against the peer's fixed part.
expect_fixed_as <- function(res, peer, Xlib, label) {
  b <- res$coefficients[1 + seq_len(ncol(Xlib))]
  expect_equal(unname(drop(Xlib %*% b)), unname(drop(lme4::getME(peer, "X") %*% lme4::fixef(peer))), tolerance = 1e-6,
               label = label)
}

test_that("one random factor and two crossed factors converge to the peers' REML estimates", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("nlme")
  d <- reml_data(lme4::Dyestuff)
  res <- suppressWarnings(run_fit(fit_args(d, "Yield", random = "Batch", options = reml_options)))
  peer <- quiet_lmer(Yield ~ 1 + (1 | Batch), d)
  expect_reml_as(res, peer, "Batch", "Dyestuff")
  expect_fixed_as(res, peer, matrix(1, nrow(d), 1), "Dyestuff")
  lm2 <- nlme::lme(Yield ~ 1, random = ~ 1 | Batch, data = d, method = "REML")
  expect_equal(res$loglik, as.numeric(logLik(lm2)) + (nrow(d) - 1) / 2 * log(2 * pi), tolerance = 1e-6)

  p <- reml_data(lme4::Penicillin)
  res <- suppressWarnings(run_fit(fit_args(p, "diameter", random = c("plate", "sample"),
                                           options = reml_options)))
  peer <- quiet_lmer(diameter ~ 1 + (1 | plate) + (1 | sample), p)
  expect_reml_as(res, peer, c("plate", "sample"), "Penicillin")
  expect_fixed_as(res, peer, matrix(1, nrow(p), 1), "Penicillin")
})

test_that("the fit does not depend on the size of the workspace", {
  skip_if_not_installed("lme4")
  # A workspace of 1.6 GB is mapped and never touched beyond what the fit
  # uses: every reader of the untouched words sees zeros, and the fit is the
  # same to the last bit as with the usual one.
  p <- reml_data(lme4::Penicillin)
  fit <- function(words) {
    suppressWarnings(run_fit(fit_args(p, "diameter", random = c("plate", "sample"),
                                      options = c(reml_options, list(workspace = words)))))
  }
  small <- fit(1e6)
  peer <- quiet_lmer(diameter ~ 1 + (1 | plate) + (1 | sample), p)
  expect_reml_as(small, peer, c("plate", "sample"), "workspace 1e6")
  for (words in c(3e6, 2e8)) {
    big <- fit(words)
    for (k in c("loglik", "sigma2", "gammas", "score", "coefficients", "vcoeff", "residuals", "ai", "det", "trace"))
      expect_identical(big[[k]], small[[k]], label = sprintf("%s with workspace %g", k, words))
  }
})

test_that("nested random factors beside a fixed factor and covariate, unbalanced", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("lme4")
  o <- reml_data(nlme::Oats)
  set.seed(9)
  o <- o[-sample(nrow(o), 7), ]
  o$Block <- factor(as.character(o$Block))
  res <- suppressWarnings(run_fit(fit_args(o, "yield", fixed = c("Variety", "nitro"), random = c("Block", "Block:Variety"),
                                           options = reml_options)))
  peer <- quiet_lmer(yield ~ Variety + nitro + (1 | Block) + (1 | Block:Variety), o)
  expect_reml_as(res, peer, c("Block", "Block:Variety"), "Oats")
  X <- cbind(1, model.matrix(~ Variety - 1, o), o$nitro)
  expect_fixed_as(res, peer, X, "Oats")
})

test_that("a random slope written factor first (g:x) or covariate first (x:g) fits as lmer's uncorrelated slope", {
  skip_if_not_installed("lme4")
  set.seed(71)
  n <- 1200
  d <- data.frame(g = factor(sample(sprintf("g%03d", 1:300), n, TRUE)), x = runif(n, -1, 3))
  d$y <- 1 + 0.5 * d$x + rnorm(300)[d$g] + 0.7 * rnorm(300)[d$g] * d$x + rnorm(n)
  peer <- quiet_lmer(y ~ x + (1 | g) + (0 + x | g), d)
  vc <- as.data.frame(lme4::VarCorr(peer))$vcov
  nu <- n - 2
  for (slope in c("g:x", "x:g")) {
    res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "x", random = c("g", slope), options = reml_options)))
    expect_identical(res$converge, 1L, label = slope)
    expect_equal(unname(res$gammas[c("g!g.var", paste0(slope, "!", slope, ".var"))] * res$sigma2), vc[1:2], tolerance = 1e-5, label = slope)
    expect_equal(res$loglik, as.numeric(logLik(peer, REML = TRUE)) + nu / 2 * log(2 * pi), tolerance = 1e-6,
                 label = slope)
  }
})

test_that("fixed factors outside the dense block fit as inside it, crossed random factors beside them", {
  skip_if_not_installed("lme4")
  # Two fixed factors g (3 levels) and f (12), two crossed random factors,
  # unbalanced. With 1, 2 or 3 terms in the dense block the fixed equations
  # beyond it are sparse and ordered with the random ones; with only the
  # intercept dense a level of g is aliased in the sparse elimination.
  set.seed(5)
  n <- 150
  d <- data.frame(f = factor(sample(paste0("f", 1:12), n, TRUE)), g = factor(sample(paste0("g", 1:3), n, TRUE)),
                  A = factor(sample(paste0("a", 1:15), n, TRUE)), B = factor(sample(paste0("b", 1:8), n, TRUE)))
  d$y <- round(10 + rnorm(12)[d$f] + rnorm(3)[d$g] + 1.2 * rnorm(15)[d$A] + 0.7 * rnorm(8)[d$B] + rnorm(n), 3)
  args <- fit_args(d, "y", fixed = c("g", "f"), random = c("A", "B"), options = reml_options)
  peer <- quiet_lmer(y ~ g + f + (1 | A) + (1 | B), d)
  X <- cbind(1, indicator(d$g), indicator(d$f))
  fits <- lapply(1:3, function(k) {
    a <- args
    a[[2]] <- fit_dense_terms(a[[2]], k)
    suppressWarnings(run_fit(a))
  })
  expect_identical(vapply(fits, function(r) r$nsing, 1L), rep(2L, 3))
  for (k in 1:3) {
    label <- sprintf("%d terms dense", k)
    expect_reml_as(fits[[k]], peer, c("A", "B"), label)
    expect_fixed_as(fits[[k]], peer, X, label)
    expect_identical(fits[[k]]$nedf, as.integer(n - 14), label = label)
    # Against the all-dense fit, to rounding.
    expect_equal(fits[[k]]$loglik, fits[[3]]$loglik, tolerance = 1e-10, label = label)
    expect_equal(fits[[k]]$gammas, fits[[3]]$gammas, tolerance = 1e-8, label = label)
    expect_equal(drop(X %*% fits[[k]]$coefficients[2:17]), drop(X %*% fits[[3]]$coefficients[2:17]),
                 tolerance = 1e-8, label = label)
  }
})

test_that("a component that goes to the boundary is restrained and says so", {
  skip_if_not_installed("lme4")
  d <- reml_data(lme4::Dyestuff2)
  res <- suppressWarnings(run_fit(fit_args(d, "Yield", random = "Batch", options = reml_options)))
  peer <- quiet_lmer(Yield ~ 1 + (1 | Batch), d)
  expect_identical(res$ifault, 0L)
  expect_identical(res$converge, 1L)
  g <- res$gammas[["Batch!Batch.var"]]
  expect_lt(g * res$sigma2, 1e-4 * res$sigma2)
  expect_equal(res$sigma2, sigma(peer)^2, tolerance = 1e-4)
  expect_identical(unname(res$gammas.con[["Batch!Batch.var"]]), 7L)  # held at its bound
})

test_that("the fits converge within ten iterations from the default starting values", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("nlme")
  fits <- list(
    fit_args(reml_data(lme4::Dyestuff), "Yield", random = "Batch", options = list(maxit = 10L)),
    fit_args(reml_data(lme4::Penicillin), "diameter", random = c("plate", "sample"), options = list(maxit = 10L)),
    fit_args(reml_data(nlme::Oats), "yield", fixed = c("Variety", "nitro"), random = c("Block", "Block:Variety"),
             options = list(maxit = 10L)))
  for (args in fits) expect_identical(suppressWarnings(run_fit(args))$converge, 1L)
})

test_that("an animal model with a pedigree reaches the dense REML maximum", {
  n <- 250
  ped <- random_pedigree(n, base = 40, window = 80, seed = 11)
  Ainv <- ainverse_call(ped$s, ped$d)
  A <- solve(triplets_dense(Ainv, n))
  set.seed(11)
  animal <- factor(c(seq_len(n), sample(41:n, 60)), levels = seq_len(n))
  u <- drop(t(chol(A)) %*% rnorm(n)) * sqrt(2)
  d <- data.frame(a = animal, y = 20 + u[animal] + rnorm(length(animal), sd = 1.5))
  res <- suppressWarnings(run_fit(fit_args(d, "y", random = "a",
                                           known = list(a = list(matrix = unclass(Ainv), inverse = 1L)),
                                           options = reml_options)))
  expect_identical(res$ifault, 0L)
  expect_identical(res$converge, 1L)
  # The exact REML log-likelihood of (genetic, residual) variance, maximised
  # on the log scale.
  Z <- model.matrix(~ a - 1, d)
  ZAZ <- Z %*% A %*% t(Z)
  X <- matrix(1, nrow(d), 1)
  nll <- function(th) {
    V <- exp(th[1]) * ZAZ + diag(exp(th[2]), nrow(d))
    cV <- chol(V)
    Vi <- chol2inv(cV)
    XVX <- crossprod(X, Vi %*% X)
    P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
    2 * sum(log(diag(cV))) + as.numeric(determinant(XVX)$modulus) + drop(crossprod(d$y, P %*% d$y))
  }
  opt <- optim(log(c(1, 1)), nll, method = "L-BFGS-B", lower = c(-6, -6), upper = c(6, 6),
               control = list(factr = 1, pgtol = 0, maxit = 1000))
  est <- unname(res$gammas[c("a!a.var", "R!variance")] * res$sigma2)
  expect_equal(est, exp(opt$par), tolerance = 1e-5)
  expect_equal(res$loglik, -0.5 * opt$value, tolerance = 1e-6)
})

test_that("random intercepts and slopes with an unstructured or diagonal matrix shared by two terms", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  # The two terms g and x:g share one structure US(2) x I(12), whose block
  # covers the levels of both.
  set.seed(5)
  q <- 12
  n <- 96
  d <- data.frame(g = factor(rep(seq_len(q), each = 8)), x = round(runif(n, -1, 1), 3))
  b <- MASS::mvrnorm(q, c(0, 0), matrix(c(1, 0.3, 0.3, 0.5), 2))
  d$y <- 5 + d$x + b[d$g, 1] + b[d$g, 2] * d$x + rnorm(n, sd = 0.7)
  gx <- list(variance = fit_entry("str", numeric(0)),
             us = fit_us("gx", c(0.5, 0.1, 0.5), 2),
             id = fit_entry("id", NA_real_, struc = fit_rec(q, 0)))
  # The optimum lies close to the boundary (correlation 0.98): Newton steps
  # that overshoot it are replaced by EM updates, which take more iterations.
  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "x", random = c("g", "x:g"),
                                           str.group = list(gx = c("g", "x:g")), gstruc = list(gx = gx),
                                           options = list(maxit = 30L, extra = 4L))))
  expect_identical(res$ifault, 0L)
  expect_identical(res$converge, 1L)
  peer <- quiet_lmer(y ~ x + (1 + x | g), d)
  vc <- as.data.frame(lme4::VarCorr(peer))
  est <- unname(res$gammas[c("gx!us(1,1)", "gx!us(2,1)", "gx!us(2,2)", "R!variance")] * res$sigma2)
  expect_equal(est, vc$vcov[c(1, 3, 2, 4)], tolerance = 1e-5)
  expect_equal(res$loglik, as.numeric(logLik(peer)) + (n - 2) / 2 * log(2 * pi), tolerance = 1e-6)

  # A diagonal matrix in its place: independent intercepts and slopes.
  dg <- list(variance = fit_entry("str", numeric(0)),
             diag = fit_entry("diag", c("gx!diag(1)" = 0.5, "gx!diag(2)" = 0.5), struc = fit_rec(2, 8)),
             id = fit_entry("id", NA_real_, struc = fit_rec(q, 0)))
  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "x", random = c("g", "x:g"),
                                           str.group = list(gx = c("g", "x:g")), gstruc = list(gx = dg),
                                           options = list(maxit = 20L, extra = 3L))))
  expect_identical(res$ifault, 0L)
  peer <- quiet_lmer(y ~ x + (1 | g) + (0 + x | g), d)
  est <- unname(res$gammas[c("gx!diag(1)", "gx!diag(2)", "R!variance")] * res$sigma2)
  expect_equal(est, as.data.frame(lme4::VarCorr(peer))$vcov, tolerance = 1e-5)
  expect_equal(res$loglik, as.numeric(logLik(peer)) + (n - 2) / 2 * log(2 * pi), tolerance = 1e-6)
})

test_that("random regression on Legendre polynomials of age with an unstructured 3 x 3 matrix fits as lmer on the same columns", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  # The term leg(t,2):subj: per subject the coefficients of the normalised
  # Legendre polynomials of degrees 0 to 2 over the range of the ages.
  set.seed(12)
  nsub <- 300
  d <- data.frame(subj = factor(rep(seq_len(nsub), each = 6)), t = sample(1:20, 6 * nsub, TRUE))
  z <- 2 * (d$t - 1) / 19 - 1
  L <- cbind(1, z, (3 * z^2 - 1) / 2) %*% diag(sqrt(c(0.5, 1.5, 2.5)))
  b <- MASS::mvrnorm(nsub, c(0, 0, 0), matrix(c(1, 0.3, -0.1, 0.3, 0.5, 0.05, -0.1, 0.05, 0.2), 3))
  d$y <- round(2 + 0.3 * z + rowSums(L * b[d$subj, ]) + rnorm(nrow(d)), 3)
  term <- "leg(t,2):subj"
  gs <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", c(0.5, 0, 0.5, 0, 0, 0.5), 3),
             id = fit_entry("id", NA_real_, struc = fit_rec(nsub, 0)))
  args <- fit_args(d, "y", fixed = "t", random = term, gstruc = setNames(list(gs), term),
                   options = list(maxit = 30L, extra = 2L))
  res <- run_fit(args)
  expect_identical(res$converge, 1L)
  d[c("L0", "L1", "L2")] <- L
  peer <- quiet_lmer(y ~ t + (0 + L0 + L1 + L2 | subj), d)
  G <- unclass(lme4::VarCorr(peer)$subj)[1:3, 1:3]
  expect_equal(unname(res$gammas[grep("^gx!", names(res$gammas))] * res$sigma2), mv_lower(G), tolerance = 1e-5)
  expect_equal(res$loglik, as.numeric(logLik(peer)) + (nrow(d) - 2) / 2 * log(2 * pi), tolerance = 1e-8)
  eq <- args[[2]]$equations$random
  u <- matrix(res$coefficients[eq[term, 1] - 1 + seq_len(eq[term, 2])], nsub)
  expect_equal(u, unname(as.matrix(lme4::ranef(peer, condVar = FALSE)$subj)), tolerance = 1e-5)
  expect_equal(res$linear.predictors, unname(fitted(peer)), tolerance = 1e-6)
})

test_that("an AR(1) matrix over 999 and 1000 levels of a random term reaches the dense REML maximum", {
  # The smallest work length holds the packed square of the largest
  # structure with parameters below order 1000, and only its order from
  # 1000 on (999 levels need a workspace of 1.5e7 words, 1000 levels run
  # in the default 1e6). One record per level, in level order: V / sigma2 =
  # I + gamma C, C the stationary AR(1) matrix of the levels.
  reml_chol <- function(y, X, V) {
    R <- chol(V)
    Ry <- backsolve(R, y, transpose = TRUE)
    RX <- backsolve(R, X, transpose = TRUE)
    XVX <- crossprod(RX)
    ypy <- sum(Ry^2) - sum(crossprod(RX, Ry) * solve(XVX, crossprod(RX, Ry)))
    nu <- length(y) - ncol(X)
    -0.5 * (2 * sum(log(diag(R))) + as.numeric(determinant(XVX)$modulus) + nu * log(ypy / nu) + nu)
  }
  for (L in c(999, 1000)) {
    set.seed(L)
    d <- data.frame(t = factor(seq_len(L)))
    d$y <- 1 + as.numeric(arima.sim(list(ar = 0.7), L)) + rnorm(L, sd = 0.7)
    g <- list(variance = fit_entry("idv", c("t!var" = 0.5), struc = fit_rec(1, 0)),
              t = fit_entry("ar1", c("t!cor" = 0.3), con = "U", tgamma = 3L, struc = fit_rec(L, 1)))
    res <- suppressWarnings(run_fit(fit_args(d, "y", random = "t", gstruc = list(t = g),
                                             options = list(maxit = 30L, extra = 5L, workspace = 1.5e7))))
    expect_identical(res$converge, 1L, label = L)
    lag <- abs(outer(seq_len(L), seq_len(L), "-"))
    ll <- function(th) reml_chol(d$y, matrix(1, L, 1), diag(L) + th[1] * th[2]^lag / (1 - th[2]^2))
    th <- c(res$gammas[["t!var"]], res$gammas[["t!cor"]])
    expect_equal(res$loglik, ll(th), tolerance = 1e-10, label = L)
    expect_lt(max(abs(numeric_score(ll, th))), 1e-3)
  }
})

test_that("a fixed factor of 500 levels, inside or outside the dense block, beside a random factor fits as lmer", {
  skip_if_not_installed("lme4")
  # Levels 7, 250 and 499 have no records: they and the intercept are
  # aliased. The cell means (intercept + level) are estimable; with the
  # intercept aliased their variances are the levels' inverse elements.
  set.seed(404)
  nF <- 500
  n <- 2500
  present <- setdiff(seq_len(nF), c(7, 250, 499))
  d <- data.frame(F = factor(sample(c(present, sample(present, n - length(present), TRUE))), levels = seq_len(nF)),
                  x = round(runif(n), 3), g = factor(sample(200, n, TRUE)))
  d$y <- round(2 + d$x + rnorm(nF)[d$F] + rnorm(200, 0, 0.7)[d$g] + rnorm(n), 3)
  args <- fit_args(d, "y", fixed = c("x", "F"), random = "g", options = c(reml_options, workspace = 2e7))
  d$F <- droplevels(d$F)
  peer <- quiet_lmer(y ~ x + F + (1 | g), d)
  fe <- lme4::fixef(peer)
  V <- as.matrix(vcov(peer))
  lev <- levels(d$F)
  L <- cbind(1, 0, rbind(0, diag(length(lev) - 1)))
  for (k in c(3, 2)) {
    label <- sprintf("%d terms dense", k)
    a <- args
    a[[2]] <- fit_dense_terms(a[[2]], k)
    res <- suppressWarnings(run_fit(a))
    expect_reml_as(res, peer, "g", label)
    b <- res$coefficients[, 1]
    expect_identical(names(b)[res$vcoeff == 0], c("", "(Intercept)", "F_7", "F_250", "F_499"), label = label)
    iF <- match(paste0("F_", lev), names(b))
    expect_equal(unname(b[iF]), unname(drop(L %*% fe)), tolerance = 1e-6, label = label)
    expect_equal(unname(res$vcoeff[iF] * res$sigma2), rowSums((L %*% V) * L), tolerance = 1e-6, label = label)
    expect_equal(unname(c(b[["x"]], res$vcoeff[match("x", names(b))] * res$sigma2)), c(fe[["x"]], V["x", "x"]), tolerance = 1e-6,
                 label = label)
  }
})

# Past 10,000 levels of a random factor crossed with another: the BLUPs are
# lmer's, and the prediction error variances (inverse elements times
# sigma2) are lmer's conditional variances, which hold the fixed effects
# known, plus the fixed effects' share: with D = Z'Z / s2 + G^-1 and
# M = D^-1 Z'X / s2, the diagonal of M S^-1 M' where S = X'X / s2 - X'Z M / s2.
test_that("BLUPs and prediction error variances of crossed factors of 10,100 and 200 levels are lmer's", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("Matrix")
  set.seed(606)
  n <- 21000
  d <- data.frame(A = factor(sample(3, n, TRUE)), x = round(runif(n), 3), g = factor(sample(10100, n, TRUE)),
                  h = factor(sample(200, n, TRUE)))
  d$y <- round(1 + 0.2 * as.integer(d$A) + d$x + rnorm(10100, 0, 0.5)[d$g] + rnorm(200, 0, 0.3)[d$h] + rnorm(n), 3)
  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = c("x", "A"), random = c("g", "h"),
                                           options = c(reml_options, workspace = 5e7))))
  peer <- quiet_lmer(y ~ A + x + (1 | g) + (1 | h), d)
  expect_reml_as(res, peer, c("g", "h"), "crossed")
  s2 <- sigma(peer)^2
  X <- lme4::getME(peer, "X")
  Z <- lme4::getME(peer, "Z")
  vc <- as.data.frame(lme4::VarCorr(peer))
  terms <- names(lme4::getME(peer, "cnms"))
  nl <- vapply(terms, function(t) nlevels(lme4::getME(peer, "flist")[[t]]), 1L)
  D <- Matrix::crossprod(Z) / s2 + Matrix::Diagonal(x = 1 / rep(vc$vcov[match(terms, vc$grp)], nl))
  M <- as.matrix(Matrix::solve(Matrix::Cholesky(D), Matrix::crossprod(Z, X) / s2))
  S <- crossprod(X) / s2 - as.matrix(Matrix::crossprod(X, Z %*% M)) / s2
  share <- unname(rowSums((M %*% solve(S)) * M))
  re <- lme4::ranef(peer, condVar = TRUE)
  at <- cumsum(c(0, nl))
  b <- res$coefficients[, 1]
  for (k in seq_along(terms)) {
    t <- terms[k]
    i <- match(paste0(t, "_", rownames(re[[t]])), names(b))
    expect_equal(unname(b[i]), re[[t]][, 1], tolerance = 1e-5, label = t)
    expect_equal(unname(res$vcoeff[i] * res$sigma2), attr(re[[t]], "postVar")[1, 1, ] + share[at[k] + seq_len(nl[k])],
                 tolerance = 1e-6, label = t)
  }
})
