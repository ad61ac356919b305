# REML fits with factor-analytic G structures across environments
# (genotype x environment models) against a dense REML maximised here with
# optim over the loadings and specific variances.

# Simulated trial: ne environments, ng genotypes, two replicates of each
# genotype in each environment; the genotype x environment effects have
# covariance L L' + Psi between environments.
fa_trial <- function(L, psi, ng = 30, seed = 7) {
  set.seed(seed)
  ne <- nrow(L)
  d <- expand.grid(rep = 1:2, geno = seq_len(ng), env = seq_len(ne))
  d$env <- factor(paste0("E", d$env))
  d$geno <- factor(paste0("G", d$geno), levels = paste0("G", seq_len(ng)))
  G <- L %*% t(L) + diag(psi, ne)
  u <- t(t(chol(G)) %*% matrix(rnorm(ne * ng), ne))  # ng x ne
  d$y <- round(10 + 2 * as.integer(d$env) + u[cbind(as.integer(d$geno), as.integer(d$env))] + rnorm(nrow(d), sd = 0.5), 4)
  d[, c("env", "geno", "y")]
}

# The G element of env:geno: an FA structure over the environments (model
# code 13 covariance form, 10 correlation form) times the identity over the
# genotypes. Loadings factor after factor, then the specific parameters;
# `fixed` names loadings held at their starting value.
fa_g <- function(ne, ng, k, start, code = 13L, fixed = integer()) {
  nl <- ne * k
  nm <- c(sprintf("eg!fa%d(%d)", rep(seq_len(k), each = ne), rep(seq_len(ne), k)), sprintf("eg!psi(%d)", seq_len(ne)))
  con <- c(rep("U", nl), rep("P", ne))
  con[fixed] <- "F"
  list(variance = fit_entry("str", numeric(0)),
       fa = fit_entry("fa", setNames(start, nm), con = con, tgamma = c(rep(6L, nl), rep(1L, ne)),
                      struc = fit_rec(ne, code, fields = list("6" = k, "8" = 1))),
       id = fit_entry("id", NA_real_, struc = fit_rec(ng, 0)))
}

# L L' + Psi of a fit on the covariance scale (times sigma2), from the
# parameters of either form.
fa_cov <- function(res, ne, k, code = 13L) {
  g <- res$gammas
  L <- matrix(g[grep("^eg!fa", names(g))], ne, k)
  psi <- g[grep("^eg!psi", names(g))]
  G <- if (code == 13L) L %*% t(L) + diag(psi, ne) else {
    C <- L %*% t(L)
    diag(C) <- 1
    sqrt(psi) * t(sqrt(psi) * C)
  }
  unname(G * res$sigma2)
}

# -2 REML log-likelihood of the trial for G between environments and
# residual variance s2, without the constant. Genotypes are independent
# (G times the identity), so V is block diagonal by genotype and each
# block is formed densely.
fa_m2ll <- function(d, G, s2) {
  X <- model.matrix(~ env, d)
  E <- model.matrix(~ env - 1, d)
  ld <- 0
  XVX <- matrix(0, ncol(X), ncol(X))
  XVy <- numeric(ncol(X))
  yVy <- 0
  for (rows in split(seq_len(nrow(d)), d$geno)) {
    Z <- E[rows, , drop = FALSE]
    cV <- chol(Z %*% G %*% t(Z) + diag(s2, length(rows)))
    A <- backsolve(cV, X[rows, , drop = FALSE], transpose = TRUE)
    b <- backsolve(cV, d$y[rows], transpose = TRUE)
    ld <- ld + 2 * sum(log(diag(cV)))
    XVX <- XVX + crossprod(A)
    XVy <- XVy + drop(crossprod(A, b))
    yVy <- yVy + sum(b * b)
  }
  ld + as.numeric(determinant(XVX)$modulus) + yVy - sum(XVy * solve(XVX, XVy))
}

# The dense REML maximum over (loadings, log psi, log residual variance),
# with the rotation given by `zero` (loadings held at 0), minimised by optim
# and polished; returns L L' + Psi and the log-likelihood in the library's
# form (without nu/2 log(2 pi)).
fa_dense_reml <- function(d, k, zero = integer(), start) {
  ne <- nlevels(d$env)
  free <- setdiff(seq_len(ne * k), zero)
  unpack <- function(th) {
    l <- numeric(ne * k)
    l[free] <- th[seq_along(free)]
    L <- matrix(l, ne, k)
    list(G = L %*% t(L) + diag(exp(th[length(free) + seq_len(ne)]), ne), s2 = exp(th[length(th)]))
  }
  # Steps far outside the region (V not positive definite in double
  # precision) are refused with a large value.
  m2ll <- function(th) {
    p <- unpack(th)
    tryCatch(fa_m2ll(d, p$G, p$s2), error = function(e) 1e10)
  }
  opt <- optim(start, m2ll, method = "BFGS", control = list(maxit = 2000, reltol = 1e-14))
  opt <- optim(opt$par, m2ll, method = "Nelder-Mead", control = list(maxit = 4000, reltol = 1e-15))
  opt <- optim(opt$par, m2ll, method = "BFGS", control = list(maxit = 2000, reltol = 1e-16, ndeps = rep(1e-5, length(start))))
  list(G = unpack(opt$par)$G, ll = -0.5 * opt$value)
}

# The dense REML maximum of a fit, or under the sanitizers' R (where the
# maximisation, R code, runs for minutes) the dense REML log-likelihood at
# the fit's own estimate: the plain run checks the maximum, the sanitized
# run the log-likelihood the fit reports for its point.
fa_reference <- function(res, d, ne, k, code = 13L, ...) {
  if (!nzchar(Sys.getenv("VELMOR_ASAN_LIB"))) return(fa_dense_reml(d, k, ...))
  G <- fa_cov(res, ne, k, code)
  list(G = G, ll = -0.5 * fa_m2ll(d, G, res$sigma2))
}

test_that("FA(1) on four environments reaches the dense REML maximum in both forms", {
  L <- matrix(c(0.9, 0.7, 0.8, 0.6), 4)
  d <- fa_trial(L, c(0.5, 0.6, 0.4, 0.5))
  ne <- 4
  ng <- nlevels(d$geno)
  ref <- NULL
  for (code in c(13L, 10L)) {
    start <- if (code == 13L) c(rep(0.8, ne), rep(0.5, ne)) else c(rep(0.5, ne), rep(1.2, ne))
    res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "env:geno",
                                             str.group = list(eg = "env:geno"),
                                             gstruc = list(eg = fa_g(ne, ng, 1, start, code)),
                                             options = list(maxit = 30L, extra = 6L))))
    if (is.null(ref) || nzchar(Sys.getenv("VELMOR_ASAN_LIB")))
      ref <- fa_reference(res, d, ne, 1, code, start = c(rep(0.8, ne), log(rep(0.4, ne)), 0))
    label <- paste("model code", code)
    expect_identical(res$ifault, 0L, label = label)
    expect_identical(res$converge, 1L, label = label)
    expect_equal(fa_cov(res, ne, 1, code), ref$G, tolerance = 1e-5, label = label)
    expect_equal(res$loglik, ref$ll, tolerance = 1e-6, label = label)
  }
})

test_that("FA(2) on five environments with one loading held at zero reaches the dense REML maximum", {
  L <- cbind(c(1.2, 0.9, 1.0, 0.6, 0.8), c(0, 0.7, -0.5, 0.4, -0.6))
  d <- fa_trial(L, c(0.3, 0.2, 0.2, 0.3, 0.25), ng = 40, seed = 3)
  ne <- 5
  ng <- nlevels(d$geno)
  start <- c(rep(0.8, ne), 0, 0.3, -0.3, 0.3, -0.3, rep(0.4, ne))
  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "env:geno",
                                           str.group = list(eg = "env:geno"),
                                           gstruc = list(eg = fa_g(ne, ng, 2, start, fixed = 6L)),
                                           options = list(maxit = 40L, extra = 6L))))
  expect_identical(res$ifault, 0L)
  expect_identical(res$converge, 1L)
  ref <- fa_reference(res, d, ne, 2, zero = 6L, start = c(start[setdiff(seq_len(2 * ne), 6)], log(rep(0.4, ne)), 0))
  expect_equal(fa_cov(res, ne, 2), ref$G, tolerance = 1e-5)
  expect_equal(res$loglik, ref$ll, tolerance = 1e-6)
})

test_that("US(3) across environments with covariances above the residual variance fits as lmer does", {
  # Genetic covariances near 0.5 to 0.95 against a residual variance near
  # 0.27: as ratios to the residual variance (the parameters of a single
  # residual) they lie well above 1. FA(1) on the same three environments is
  # nested in US(3) and cannot score higher.
  skip_if_not_installed("lme4")
  ne <- 3
  d <- fa_trial(matrix(c(0.9, 0.7, 0.8), ne), c(0.5, 0.6, 0.4))
  ng <- nlevels(d$geno)
  g <- list(variance = fit_entry("str", numeric(0)), us = fit_us("eg", c(0.5, 0.1, 0.5, 0.1, 0.1, 0.5), ne),
            id = fit_entry("id", NA_real_, struc = fit_rec(ng, 0)))
  fit <- function(g) suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "env:geno",
                                                       str.group = list(eg = "env:geno"), gstruc = list(eg = g),
                                                       options = list(maxit = 30L, extra = 4L))))
  us <- fit(g)
  expect_identical(us$ifault, 0L)
  expect_identical(us$converge, 1L)
  el <- grep("^eg!us", names(us$gammas), value = TRUE)
  expect_identical(unname(us$gammas.type[el]), c(1L, 4L, 1L, 4L, 4L, 1L))
  expect_gt(min(us$gammas[c("eg!us(2,1)", "eg!us(3,1)", "eg!us(3,2)")]), 1)
  peer <- quiet_lmer(y ~ env + (0 + env | geno), d)
  G <- unclass(lme4::VarCorr(peer)$geno)
  expect_equal(unname(us$gammas[el] * us$sigma2), G[upper.tri(G, diag = TRUE)], tolerance = 1e-5,
               ignore_attr = TRUE)
  expect_equal(us$sigma2, sigma(peer)^2, tolerance = 1e-5)
  expect_equal(us$loglik, as.numeric(logLik(peer)) + (nrow(d) - ne) / 2 * log(2 * pi), tolerance = 1e-6)
  fa <- fit(fa_g(ne, ng, 1, c(rep(0.8, ne), rep(0.5, ne))))
  expect_identical(fa$ifault, 0L)
  expect_lte(fa$loglik, us$loglik + 1e-6)
})

# The G element of the same term in XFA form: the environments with k
# factor levels added behind them (levels without records), the specific
# variances first, then the loadings vector after vector.
xfa_g <- function(p, ng, k, start) {
  nm <- c(sprintf("eg!psi(%d)", seq_len(p)), sprintf("eg!fa%d(%d)", rep(seq_len(k), each = p), rep(seq_len(p), k)))
  list(variance = fit_entry("str", numeric(0)),
       xfa = fit_entry("xfa", setNames(start, nm), con = c(rep("P", p), rep("U", p * k)),
                       tgamma = c(rep(1L, p), rep(6L, p * k)), struc = fit_rec(p + k, 15L, fields = list("6" = k))),
       id = fit_entry("id", NA_real_, struc = fit_rec(ng, 0)))
}

test_that("FA(1) and XFA(1) fits of the same trial converge to the same REML maximum", {
  # The loadings of the XFA form converge linearly (their average
  # information leaves out what the factor scores carry): many more
  # iterations past the convergence test reach the precision of the FA fit.
  L <- matrix(c(0.9, 0.7, 0.8, 0.6), 4)
  d <- fa_trial(L, c(0.5, 0.6, 0.4, 0.5))
  ne <- 4
  ng <- nlevels(d$geno)
  fa <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "env:geno", str.group = list(eg = "env:geno"),
                                          gstruc = list(eg = fa_g(ne, ng, 1, c(rep(0.8, ne), rep(0.5, ne)))),
                                          options = list(maxit = 30L, extra = 6L))))
  d$envx <- factor(as.character(d$env), levels = c(levels(d$env), "F1"))
  xfa <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "envx:geno", str.group = list(eg = "envx:geno"),
                                           gstruc = list(eg = xfa_g(ne, ng, 1, c(rep(0.5, ne), rep(0.8, ne)))),
                                           options = list(maxit = 90L, extra = 30L))))
  expect_identical(fa$ifault, 0L)
  expect_identical(xfa$ifault, 0L)
  expect_identical(xfa$converge, 1L)
  expect_equal(fa_cov(xfa, ne, 1), fa_cov(fa, ne, 1), tolerance = 1e-5)
  expect_equal(xfa$loglik, fa$loglik, tolerance = 1e-6)
})

test_that("FA(1) and XFA(1) fits with a pedigree relationship matrix between genotypes agree", {
  ng <- 40
  ne <- 4
  ped <- random_pedigree(ng, base = 12, window = 20, seed = 5)
  Ainv <- ainverse_call(ped$s, ped$d)
  A <- solve(triplets_dense(Ainv, ng))
  L <- matrix(c(0.9, 0.7, 0.8, 0.6), 4)
  set.seed(4)
  # Genotype x environment effects with covariance (L L' + Psi) x A.
  U <- t(chol(A)) %*% matrix(rnorm(ng * ne), ng) %*% chol(L %*% t(L) + diag(c(0.5, 0.6, 0.4, 0.5)))
  d <- expand.grid(rep = 1:2, geno = seq_len(ng), env = seq_len(ne))
  d$y <- round(10 + d$env + U[cbind(d$geno, d$env)] + rnorm(nrow(d), sd = 0.5), 4)
  d$env <- factor(paste0("E", d$env))
  d$geno <- factor(d$geno, levels = seq_len(ng))
  d$envx <- factor(as.character(d$env), levels = c(levels(d$env), "F1"))
  # The genotype component: the known matrix in place of the identity.
  with_ped <- function(g) {
    g$id <- NULL
    g$geno <- fit_entry("vm", NA_real_, struc = fit_rec(ng, -7L, "ped"))
    g
  }
  known <- list(geno = list(matrix = unclass(Ainv), inverse = 1L, source = "ped"))
  # Also with psi_1 fixed at 0: the XFA form then solves A^-1 x = b for the
  # folded environment's values, A being known only through its inverse.
  for (zero in c(FALSE, TRUE)) {
    psi0 <- if (zero) c(0, 0.5, 0.5, 0.5) else rep(0.5, ne)
    g <- with_ped(fa_g(ne, ng, 1, c(rep(0.8, ne), psi0)))
    gx <- with_ped(xfa_g(ne, ng, 1, c(psi0, rep(0.8, ne))))
    if (zero) {
      g$fa$con[ne + 1] <- "F"
      gx$xfa$con[1] <- "F"
    }
    fa <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "env:geno", str.group = list(eg = "env:geno"),
                                            known = known, gstruc = list(eg = g), options = list(maxit = 60L, extra = 20L))))
    xfa <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "envx:geno", str.group = list(eg = "envx:geno"),
                                             known = known, gstruc = list(eg = gx), options = list(maxit = 200L, extra = 80L))))
    label <- paste("psi_1 fixed at 0:", zero)
    for (r in list(fa, xfa)) {
      expect_identical(r$ifault, 0L, label = label)
      expect_identical(r$converge, 1L, label = label)
    }
    expect_equal(fa_cov(xfa, ne, 1), fa_cov(fa, ne, 1), tolerance = 1e-5, label = label)
    expect_equal(xfa$loglik, fa$loglik, tolerance = 1e-6, label = label)
  }
})

test_that("FA(1) and XFA(1) fits with one specific variance fixed at zero reach the same REML maximum", {
  # With psi_1 = 0 the XFA form folds environment 1's effects into the
  # factor (u_1 = lambda_1 f): its equations leave the mixed-model
  # equations, and the working variates, the AI matrix and the scores of
  # the loadings go through the folded factor equations.
  L <- matrix(c(0.9, 0.7, 0.8, 0.6), 4)
  d <- fa_trial(L, c(0.5, 0.6, 0.4, 0.5))
  ne <- 4
  ng <- nlevels(d$geno)
  g <- fa_g(ne, ng, 1, c(0.8, 0.7, 0.9, 0.6, 0, rep(0.5, ne - 1)))
  g$fa$con[ne + 1] <- "F"
  fa <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "env:geno", str.group = list(eg = "env:geno"),
                                          gstruc = list(eg = g), options = list(maxit = 30L, extra = 6L))))
  d$envx <- factor(as.character(d$env), levels = c(levels(d$env), "F1"))
  gx <- xfa_g(ne, ng, 1, c(0, rep(0.5, ne - 1), 0.8, 0.7, 0.9, 0.6))
  gx$xfa$con[1] <- "F"
  xfa <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "envx:geno", str.group = list(eg = "envx:geno"),
                                           gstruc = list(eg = gx), options = list(maxit = 90L, extra = 30L))))
  for (r in list(fa, xfa)) {
    expect_identical(r$ifault, 0L)
    expect_identical(r$converge, 1L)
  }
  expect_equal(unname(xfa$gammas["eg!psi(1)"]), 0)
  expect_equal(fa_cov(xfa, ne, 1), fa_cov(fa, ne, 1), tolerance = 1e-5)
  expect_equal(xfa$loglik, fa$loglik, tolerance = 1e-6)
  # The variance of the first environment's effects is lambda_1^2 alone.
  G <- fa_cov(fa, ne, 1)
  lam <- fa$gammas[grep("^eg!fa", names(fa$gammas))] * sqrt(fa$sigma2)
  expect_equal(G[1, 1], unname(lam[1]^2), tolerance = 1e-10)
})

test_that("an XFA term in the dense block fits as outside it, and is refused with a zero specific variance", {
  # With every specific variance free the dense and the sparse forms are
  # one fit. A folded equation cannot be dropped from the dense block (it
  # has no row header to mark, and the dense elimination keeps every
  # equation): the fit stops on its first iteration and says why.
  L <- matrix(c(0.9, 0.7, 0.8, 0.6), 4)
  d <- fa_trial(L, c(0.5, 0.6, 0.4, 0.5))
  d$envx <- factor(as.character(d$env), levels = c(levels(d$env), "F1"))
  ne <- 4
  xfa_args <- function(psi) {
    gx <- xfa_g(ne, nlevels(d$geno), 1, c(psi, 0.8, 0.7, 0.9, 0.6))
    gx$xfa$con[which(psi == 0)] <- "F"
    fit_args(d, "y", fixed = "env", random = "envx:geno", str.group = list(eg = "envx:geno"),
             gstruc = list(eg = gx), options = list(maxit = 10L))
  }
  sparse <- xfa_args(rep(0.5, ne))
  dense <- sparse
  dense[[2]] <- fit_dense_terms(dense[[2]], 3)
  expect_identical(dense[[2]]$neqd, dense[[2]]$neq)
  rs <- suppressWarnings(run_fit(sparse))
  rd <- suppressWarnings(run_fit(dense))
  for (r in list(rs, rd)) expect_identical(r$ifault, 0L)
  expect_equal(rd$loglik, rs$loglik, tolerance = 1e-10)
  expect_equal(rd$gammas, rs$gammas, tolerance = 1e-8)
  zero <- xfa_args(c(0, rep(0.5, ne - 1)))
  zero[[2]] <- fit_dense_terms(zero[[2]], 3)
  r <- run_fit_collect(zero)
  expect_null(r$res)
  expect_identical(r$error, "Velmor failed to form XFA factors (XXF)")
  expect_identical(r$warnings, "XFA structures with zero specific variances need their equations outside the dense block")
})

# Units of four records (one genotype, one replicate, the four environments)
# for the scores of XFA(1) forms at given parameters: the residual variance
# held at s2 (or, with rho, a residual correlated within units), so that
# each score is the derivative of the REML log-likelihood itself.
xfa_units <- function(ng = 12, seed = 11) {
  set.seed(seed)
  d <- expand.grid(env = 1:4, rep = 1:2, geno = seq_len(ng))
  d$y <- round(10 + d$env + rnorm(ng)[d$geno] + rnorm(nrow(d)), 3)
  d$env <- factor(paste0("E", d$env))
  d$geno <- factor(d$geno)
  d$envx <- factor(as.character(d$env), levels = c(levels(d$env), "F1"))
  d
}
xfa_units_args <- function(d, psi, lam, s2 = 1.3, rho = NULL) {
  ne <- length(psi)
  gx <- xfa_g(ne, nlevels(d$geno), 1, c(psi, lam))
  gx$xfa$con[which(psi == 0)] <- "F"
  rs <- fit_rstruc(d)
  rs$units$variance$initial[] <- s2
  if (!is.null(rho)) {
    R <- matrix(rho, ne, ne)
    diag(R) <- s2
    rs$units$units <- fit_entry("id", NA_real_, struc = fit_rec(nrow(d) / ne))
    rs$units$env <- fit_us("R!env", R[upper.tri(R, diag = TRUE)], ne)
    rs$units$variance$initial[] <- 1
  }
  rs$units$variance$con <- "F"
  fit_args(d, "y", fixed = "env", random = "envx:geno", str.group = list(eg = "envx:geno"), rstruc = rs,
           gstruc = list(eg = gx), options = list(maxit = 1L, score = 1L))
}
# The dense V of the same model: (L L' + Psi) x I over env:geno, R within units.
xfa_units_v <- function(d, psi, lam, R) {
  ne <- length(psi)
  ng <- nlevels(d$geno)
  Z <- matrix(0, nrow(d), ne * ng)
  Z[cbind(seq_len(nrow(d)), (as.integer(d$env) - 1) * ng + as.integer(d$geno))] <- 1
  list(Z = Z, V = Z %*% kronecker(lam %*% t(lam) + diag(psi), diag(ng)) %*% t(Z) + kronecker(diag(nrow(d) / ne), R))
}

test_that("scores of XFA(1) with zero specific variances equal the derivatives of the dense REML log-likelihood", {
  d <- xfa_units()
  X <- model.matrix(~ env, d)
  lam <- c(0.8, 0.7, 0.9, 0.6)
  for (psi in list(c(0.3, 0.5, 0.5, 0.4), c(0, 0.5, 0.5, 0.4), c(0, 0, 0.5, 0.4))) {
    res <- suppressWarnings(run_fit(xfa_units_args(d, psi, lam)))
    label <- paste("psi", paste(psi, collapse = " "))
    expect_identical(res$ifault, 0L, label = label)
    free <- which(psi != 0)
    ll <- function(th) {
      ps <- psi
      ps[free] <- th[seq_along(free)]
      reml_from_v(d$y, X, xfa_units_v(d, ps, th[length(free) + 1:4], diag(1.3, 4))$V, list())$ll
    }
    want <- numeric_score(ll, c(psi[free], lam))
    expect_equal(unname(res$score[c(sprintf("eg!psi(%d)", free), sprintf("eg!fa1(%d)", 1:4))]), want,
                 tolerance = 1e-6, label = label)
  }
})

test_that("XFA zero specific variances with a residual correlated within units are refused after their trace parts", {
  # Two folded environments whose records share units: the trace parts of
  # the loadings' scores (each pair of folded equations coupled through R
  # enters both variables) equal -1/2 tr(P dV); the scores of that case are
  # not formed, and the fit says so.
  d <- xfa_units()
  X <- model.matrix(~ env, d)
  psi <- c(0, 0, 0.5, 0.4)
  lam <- c(0.8, 0.7, 0.9, 0.6)
  r <- run_fit_traced(xfa_units_args(d, psi, lam, s2 = 1, rho = 0.3))
  expect_true("XFA structures with zero specific variances need a residual without correlations" %in% r$warnings)
  expect_identical(r$error, "Estimation aborted (3902)")
  R <- matrix(0.3, 4, 4)
  diag(R) <- 1
  m <- xfa_units_v(d, psi, lam, R)
  P <- reml_from_v(d$y, X, m$V, list())$P
  want <- vapply(1:4, function(i) {
    dG <- outer(seq_len(4) == i, lam) + outer(lam, seq_len(4) == i)
    -0.5 * sum(P * (m$Z %*% kronecker(dG, diag(nlevels(d$geno))) %*% t(m$Z)))
  }, 0)
  # The trace lines of the eight parameters (gamma position, score
  # position, the sandwich S, the copies N, half the derivative trace): the
  # trace part of each loading is S - N y / 2.
  lines <- read.table(text = sub("^ SCORE", "", grep("^ SCORE ", r$trace, value = TRUE)))
  expect_identical(nrow(lines), 8L)
  got <- with(lines[order(lines$V1)[5:8], ], V3 - V4 * V5)
  expect_equal(got, want, tolerance = 1e-5)
})

test_that("FA(2) and XFA(2) fits reach the same REML maximum, with the loadings rotated and held", {
  # The XFA(2) form with the second loading of environment 1 held at 0 (as
  # the FA(2) form), with every loading free (the loadings rotated to
  # orthogonal columns at every iteration), and with the lower loadings
  # first held and later released (ai.loadings). All converge linearly in
  # the loadings: many iterations past the convergence test.
  L <- cbind(c(1.1, 0.9, 1.0, 0.6, 0.8, 0.7), c(0, 0.6, -0.5, 0.4, -0.6, 0.3))
  d <- fa_trial(L, c(0.3, 0.2, 0.25, 0.3, 0.25, 0.2), ng = 40, seed = 9)
  ne <- 6
  ng <- nlevels(d$geno)
  lam0 <- c(rep(0.8, ne), 0, rep(c(0.2, -0.2), length.out = ne - 1))
  long <- list(maxit = 200L, extra = 40L)
  fa <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "env:geno", str.group = list(eg = "env:geno"),
                                          gstruc = list(eg = fa_g(ne, ng, 2, c(lam0, rep(0.4, ne)), fixed = ne + 1L)),
                                          options = long)))
  expect_identical(fa$ifault, 0L)
  expect_identical(fa$converge, 1L)
  d$envx <- factor(as.character(d$env), levels = c(levels(d$env), "F1", "F2"))
  held_l12 <- xfa_g(ne, ng, 2, c(rep(0.4, ne), lam0))
  held_l12$xfa$con[2 * ne + 1] <- "F"
  rotated <- xfa_g(ne, ng, 2, c(rep(0.4, ne), replace(lam0, ne + 1, 0.1)))
  cases <- list(list(label = "second loading of environment 1 held at 0", g = held_l12, options = long),
                list(label = "rotated", g = rotated, options = long),
                list(label = "rotated, lower loadings held first", g = rotated, options = c(long, ai.loadings = 12L)))
  for (cs in cases) {
    xfa <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "env", random = "envx:geno", str.group = list(eg = "envx:geno"),
                                             gstruc = list(eg = cs$g), options = cs$options)))
    expect_identical(xfa$ifault, 0L, label = cs$label)
    expect_identical(xfa$converge, 1L, label = cs$label)
    expect_equal(xfa$loglik, fa$loglik, tolerance = 1e-6, label = cs$label)
    expect_equal(fa_cov(xfa, ne, 2), fa_cov(fa, ne, 2), tolerance = 1e-5, label = cs$label)
  }
})
