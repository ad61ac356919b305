# Kenward-Roger df and F scales of the Wald table's fixed terms from the
# derivative blocks (probe/kenward.cpp calls the package's routine on the
# Wald matrix, blocks and inverse information built here from an lme4 fit),
# against pbkrtest::KRmodcomp testing each term in the full model.

# One scaled identity per random term: V = sigma2 (sum_k g_k Z_k Z_k' + I),
# parameters (g_1, ..., g_m, sigma2).
kr_inputs <- function(fit, terms) {
  X <- lme4::getME(fit, "X")
  Zs <- lapply(lme4::getME(fit, "Ztlist"), function(z) t(as.matrix(z)))
  s2 <- sigma(fit)^2
  g <- vapply(lme4::VarCorr(fit), as.numeric, 0) / s2
  n <- nrow(X)
  ZZ <- lapply(Zs, tcrossprod)
  H <- Reduce(`+`, Map(`*`, g, ZZ)) + diag(n)
  Vi <- solve(s2 * H)
  Phi <- solve(crossprod(X, Vi %*% X))
  P <- Vi - Vi %*% X %*% Phi %*% t(X) %*% Vi
  dV <- c(lapply(ZZ, function(z) s2 * z), list(H))
  r <- length(dV)
  I <- matrix(0, r, r)
  for (i in 1:r) for (j in 1:r) I[i, j] <- 0.5 * sum(diag(P %*% dV[[i]] %*% P %*% dV[[j]]))
  pack <- function(m) m[upper.tri(m, diag = TRUE)]  # by columns of the upper = rows of the lower
  with_response <- function(m, a11) rbind(0, cbind(0, m)) + diag(c(a11, rep(0, ncol(m))))
  A <- with_response(Phi, s2)
  A[-1, 1] <- A[1, -1] <- lme4::fixef(fit)
  D <- unlist(lapply(dV[-r], function(v) pack(with_response(crossprod(X, Vi %*% v %*% Vi %*% X), 0))))
  list(A = pack(A), D = D, W = pack(solve(I)), s2 = s2, nlfact = as.integer(terms),
       nures = as.integer(n - ncol(X)))
}

kr_probe <- function(inp, ndf = inp$nlfact, mode = 1L) {
  Tn <- length(inp$nlfact)
  probe_call("probe_kenward", inp$A, inp$D, inp$W, inp$s2, inp$nlfact, as.integer(ndf), inp$nures, mode,
             rep(1L, Tn * Tn), file = "kenward.cpp", link_package = TRUE)
}

# Whole plots wp (block x A) of nsub sub-plots each; with block_sd > 0 the
# blocks get effects of their own, drawn after the rest.
split_plot <- function(drop = integer(), seed = 3, nsub = 2, block_sd = 0) {
  set.seed(seed)
  d <- expand.grid(sub = factor(seq_len(nsub)), A = factor(1:3), block = factor(1:6))
  d$wp <- interaction(d$block, d$A)
  d$y <- as.numeric(d$A) * 0.4 + (d$sub == "2") * 0.7 + rnorm(nlevels(d$wp), sd = 0.8)[d$wp] + rnorm(nrow(d))
  if (block_sd > 0) d$y <- d$y + rnorm(nlevels(d$block), sd = block_sd)[d$block]
  if (length(drop)) d <- d[-drop, ]
  d
}

# Each term's df and F scale against KRmodcomp of the full model against
# the model without the term (as a restriction on the term's coefficients).
expect_kr <- function(fit, cols, what) {
  inp <- kr_inputs(fit, lengths(cols))
  got <- matrix(kr_probe(inp), nrow = 2)
  p <- ncol(lme4::getME(fit, "X"))
  for (t in seq_along(cols)) {
    L <- matrix(0, length(cols[[t]]), p)
    L[cbind(seq_along(cols[[t]]), cols[[t]])] <- 1
    kr <- pbkrtest::KRmodcomp(fit, L)
    expect_equal(got[2, t], kr$test["Ftest", "ddf"], tolerance = 1e-4, info = paste(what, t))
    expect_equal(got[1, t], kr$test["Ftest", "F.scaling"], tolerance = 1e-4, info = paste(what, t))
  }
}

test_that("Kenward-Roger df and F scales equal pbkrtest's", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("pbkrtest")
  for (drop in list(integer(), c(2L, 9L, 20L, 31L))) {
    d <- split_plot(drop)
    fit <- lme4::lmer(y ~ A + sub + (1 | wp), data = d, REML = TRUE)
    expect_kr(fit, list(1, 2:3, 4), paste("split plot, dropped", length(drop)))
  }
  # A crossed design: two random factors.
  set.seed(8)
  d <- expand.grid(f1 = factor(1:7), f2 = factor(1:5), rep = 1:2)
  d <- d[-c(3, 17, 40, 52), ]
  d$x <- rnorm(nrow(d))
  d$y <- 0.5 * d$x + rnorm(7, sd = 0.9)[d$f1] + rnorm(5, sd = 0.6)[d$f2] + rnorm(nrow(d))
  fit <- lme4::lmer(y ~ x + (1 | f1) + (1 | f2), data = d, REML = TRUE)
  expect_kr(fit, list(1, 2), "crossed")
})

# Tests of the columns `test` of X in the model of the columns `kept`
# (which hold them): the incremental tests of column groups in fitted
# order, each in the model of the groups up to it.
kr_incremental_tests <- function(groups) {
  lapply(seq_along(groups), function(k) list(kept = unlist(groups[1:k]), test = groups[[k]]))
}

# Each test (kr_incremental_tests) as a hypothesis L b = 0 of the full lme4
# model: the tested rows of (X_a' W X_a)^-1 X_a' W X, X_a the kept columns,
# W the inverse of the fitted covariance; then KRmodcomp. With groups in
# place of tests, the incremental tests of the groups.
kr_incremental <- function(fit, groups, tests = kr_incremental_tests(groups)) {
  X <- lme4::getME(fit, "X")
  Z <- as.matrix(lme4::getME(fit, "Z"))
  L0 <- as.matrix(lme4::getME(fit, "Lambda"))
  W <- solve(sigma(fit)^2 * (Z %*% tcrossprod(L0) %*% t(Z) + diag(nrow(X))))
  t(vapply(tests, function(tst) {
    a <- tst$kept
    Xa <- X[, a, drop = FALSE]
    M <- solve(crossprod(Xa, W %*% Xa), crossprod(Xa, W %*% X))
    kr <- pbkrtest::KRmodcomp(fit, M[match(tst$test, a), , drop = FALSE])$test
    c(ddf = kr["Ftest", "ddf"], scale = kr["Ftest", "F.scaling"])
  }, c(ddf = 0, scale = 0)))
}

# The Kenward-Roger df and F scale of the hypothesis L b = 0 from the
# covariance Phi of the fixed effects, its derivatives dPhi_i with respect
# to the variance parameters (Phi X' V^-1 dV_i V^-1 X Phi up to the sign)
# and the covariance W of the variance parameters (A1, A2, B, g, c1..c3,
# E*, V*, rho of Kenward and Roger, 1997).
kr_dense <- function(L, Phi, dPhi, W) {
  q <- qr(L)$rank
  Theta <- t(L) %*% solve(L %*% Phi %*% t(L), L)
  u <- lapply(dPhi, function(d) Theta %*% d)
  A1 <- A2 <- 0
  for (i in seq_along(dPhi)) for (j in seq_along(dPhi)) {
    A1 <- A1 + W[i, j] * sum(diag(u[[i]])) * sum(diag(u[[j]]))
    A2 <- A2 + W[i, j] * sum(u[[i]] * t(u[[j]]))
  }
  B <- (A1 + 6 * A2) / (2 * q)
  g <- ((q + 1) * A1 - (q + 4) * A2) / ((q + 2) * A2)
  den <- 3 * q + 2 * (1 - g)
  c1 <- g / den
  c2 <- (q - g) / den
  c3 <- (q + 2 - g) / den
  rho <- (1 - A2 / q)^2 * (1 + c1 * B) / (q * (1 - c2 * B)^2 * (1 - c3 * B))
  m <- 4 + (q + 2) / (q * rho - 1)
  c(ddf = m, scale = m * (1 - A2 / q) / (m - 2))
}

# Dense Kenward-Roger df of the incremental tests of a fit's terms (groups:
# columns of X in the table's order), or of the given tests
# (kr_incremental_tests), at the fit's own parameters:
# V = sigma2 (sum_k gamma_k G_k + I), parameters (gamma_1, .., sigma2). A
# test of the columns `test` in the model of the columns `kept` is the
# test of their coefficients with the covariance Phi_a = (X_a' V^-1 X_a)^-1
# of that model. W is the inverse of the average information
# 1/2 y'P dV_i P dV_j P y (what the fit uses) or of the expected
# information 1/2 tr(P dV_i P dV_j) (what pbkrtest uses). With h, the
# derivatives of Phi_a with respect to the gammas are the forward
# differences of a relative step h at fixed sigma2, as the numerical method
# forms them. The gammas of `held` (positions in G) are held at their
# values: they have no derivative and no row in the information. Also
# returns the inverse AI matrix and each test's Wald F.
kr_fit_dense <- function(y, X, G, gamma, sigma2, groups, tests = kr_incremental_tests(groups), h = NULL,
                         held = integer()) {
  free <- setdiff(seq_along(G), held)
  H <- Reduce(`+`, Map(`*`, gamma, G)) + diag(length(y))
  Vi <- solve(sigma2 * H)
  Phi <- solve(crossprod(X, Vi %*% X))
  Pm <- Vi - Vi %*% X %*% Phi %*% t(X) %*% Vi
  dV <- c(lapply(G[free], function(g) sigma2 * g), list(H))
  r <- length(dV)
  EI <- AI <- matrix(0, r, r)
  Py <- Pm %*% y
  for (i in 1:r) for (j in 1:r) {
    EI[i, j] <- 0.5 * sum(diag(Pm %*% dV[[i]] %*% Pm %*% dV[[j]]))
    AI[i, j] <- 0.5 * drop(t(Py) %*% dV[[i]] %*% Pm %*% dV[[j]] %*% Py)
  }
  phi_at <- function(g, a) {
    Xa <- X[, a, drop = FALSE]
    solve(crossprod(Xa, solve(sigma2 * (Reduce(`+`, Map(`*`, g, G)) + diag(length(y))), Xa)))
  }
  res <- lapply(tests, function(tst) {
    a <- tst$kept
    Xa <- X[, a, drop = FALSE]
    Phia <- solve(crossprod(Xa, Vi %*% Xa))
    dPhi <- lapply(dV, function(v) Phia %*% crossprod(Xa, Vi %*% v %*% Vi %*% Xa) %*% Phia)
    if (!is.null(h)) {
      for (i in seq_along(free)) {
        k <- free[i]
        g <- gamma
        g[k] <- g[k] * (1 + h)
        dPhi[[i]] <- (phi_at(g, a) - Phia) / (h * gamma[k])
      }
    }
    L <- diag(length(a))[match(tst$test, a), , drop = FALSE]
    b <- drop(L %*% Phia %*% crossprod(Xa, Vi %*% y))
    F <- drop(t(b) %*% solve(L %*% Phia %*% t(L), b)) / length(b)
    c(kr_dense(L, Phia, dPhi, solve(AI)), F = F, expected = kr_dense(L, Phia, dPhi, solve(EI)))
  })
  tab <- do.call(rbind, res)
  expected <- tab[, c("expected.ddf", "expected.scale"), drop = FALSE]
  colnames(expected) <- c("ddf", "scale")
  list(ai = tab[, c("ddf", "scale"), drop = FALSE], expected = expected, F = unname(tab[, "F"]), AIinv = solve(AI))
}

# A fit with denDF 6 and without df: its table (rows in the fitted order)
# and its F scales, the ratio of the two tables' F.
kr_fit <- function(args) {
  fit <- function(denDF) {
    args[[6]]$denDF <- denDF
    r <- run_fit_collect(args)
    expect_null(r$error)
    expect_false(any(grepl("denominator df", c(r$warnings, r$out))))
    r$res
  }
  res <- fit(6L)
  plain <- fit(-1L)
  rows <- res$aov[, "df"] > 0
  list(res = res, ddf = unname(res$aov[rows, "denDF"]),
       scale = unname(res$aov[rows, "Finc"] / plain$aov[rows, "Finc"]))
}

# The fit's inverse AI matrix, unpacked.
unpack_ai <- function(res) {
  r <- res$nwv
  W <- matrix(0, r, r)
  W[upper.tri(W, diag = TRUE)] <- res$ai[seq_len(r * (r + 1) / 2)]
  W + t(W) - diag(diag(W))
}

# The df and F scales of a fit against the dense computation with the
# fit's inverse AI matrix (which must be the inverse of the dense AI).
expect_kr_fit <- function(kf, dense, label, tol = 1e-4) {
  expect_equal(unpack_ai(kf$res), dense$AIinv, tolerance = 1e-6, label = label)
  expect_equal(kf$ddf, unname(dense$ai[, "ddf"]), tolerance = tol, label = label)
  expect_equal(kf$scale, unname(dense$ai[, "scale"]), tolerance = tol, label = label)
}

oats_kr_args <- function(d, fixed = c("N", "Variety")) {
  fit_args(d, "yield", fixed = fixed, random = c("Block", "Block:Variety"),
           options = c(reml_options, maxit = 30L))
}

test_that("the fit's Kenward-Roger df of split-plot designs follow pbkrtest, with the AI matrix for unbalanced data", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("lme4")
  skip_if_not_installed("pbkrtest")
  oats <- reml_data(nlme::Oats)
  oats$N <- factor(oats$nitro)
  # Table order: Variety (all levels; the intercept goes with it), then N.
  groups <- list(1:3, 4:6)
  unbal <- oats[-c(1, 2, 7, 30, 31, 44, 58), ]
  for (case in list(list(d = oats, label = "balanced"), list(d = unbal, label = "unbalanced"))) {
    d <- case$d
    kf <- kr_fit(oats_kr_args(d))
    g <- kf$res$gammas[c("Block!Block.var", "Block:Variety!Block:Variety.var")]
    G <- list(tcrossprod(model.matrix(~ 0 + Block, d)), tcrossprod(model.matrix(~ 0 + Block:Variety, d)))
    dense <- kr_fit_dense(d$yield, model.matrix(~ Variety + N, d), G, g, kf$res$sigma2, groups)
    expect_kr_fit(kf, dense, case$label)
    # With the expected information in place of the AI matrix the same
    # algebra is pbkrtest's.
    m <- quiet_lmer(yield ~ Variety + N + (1 | Block) + (1 | Block:Variety), data = d)
    want <- kr_incremental(m, groups)
    expect_equal(dense$expected, want, tolerance = 1e-4, label = case$label)
    if (case$label == "balanced") {
      expect_equal(kf$ddf, unname(want[, "ddf"]), tolerance = 1e-4)
      expect_equal(kf$scale, unname(want[, "scale"]), tolerance = 1e-4)
    } else {
      # Unbalanced, the two informations differ and so do the df (by 2 to
      # 4 per cent here).
      expect_gt(max(abs(kf$ddf / want[, "ddf"] - 1)), 1e-2)
    }
  }
  # Numerical df: as the algebraic ones, and in the strata of the design:
  # N given Variety in the sub-plots (54 - 3), Variety given N in the
  # whole plots (12 - 2).
  fit <- function(denDF, fixed = c("N", "Variety")) {
    args <- oats_kr_args(oats, fixed)
    args[[6]]$denDF <- denDF
    res <- suppressWarnings(run_fit_collect(args))$res
    res$aov[rev(fixed), "denDF"]
  }
  d6 <- fit(6L)
  d1 <- fit(1L)
  expect_equal(unname(d1), unname(d6), tolerance = 1e-3)
  expect_equal(d1[["N"]], 51, tolerance = 1e-3)
  expect_equal(fit(1L, fixed = c("Variety", "N"))[["Variety"]], 10, tolerance = 1e-3)
})

test_that("a held variance parameter leaves the numerical df of the others as the algebraic ones", {
  skip_if_not_installed("nlme")
  # Unbalanced split plot with the Block variance ratio held at 1.2: its
  # run is skipped and its row of the inverse AI matrix is zero, the rows
  # of Block:Variety and the residual keep their places.
  oats <- reml_data(nlme::Oats)
  oats$N <- factor(oats$nitro)
  d <- oats[-c(1, 2, 7, 30, 31, 44, 58), ]
  held <- list(variance = fit_entry("idv", c("Block!Block.var" = 1.2), con = "F", struc = fit_rec(nlevels(d$Block))))
  G <- list(tcrossprod(model.matrix(~ 0 + Block, d)), tcrossprod(model.matrix(~ 0 + Block:Variety, d)))
  X <- model.matrix(~ Variety + N, d)
  for (denDF in c(6L, 1L)) {
    args <- fit_args(d, "yield", fixed = c("N", "Variety"), random = c("Block", "Block:Variety"),
                     gstruc = list(Block = held), options = c(reml_options, maxit = 30L, denDF = denDF))
    r <- run_fit_collect(args)
    expect_null(r$error)
    res <- r$res
    g <- res$gammas[c("Block!Block.var", "Block:Variety!Block:Variety.var")]
    expect_identical(g[[1]], 1.2)
    h <- if (denDF == 1L) 1.0001 - 1
    dense <- kr_fit_dense(d$yield, X, G, g, res$sigma2, list(1:3, 4:6), h = h, held = 1L)
    label <- paste("denDF", denDF)
    W <- unpack_ai(res)
    expect_true(all(W[1, ] == 0), label = label)
    expect_equal(W[-1, -1], dense$AIinv, tolerance = 1e-6, label = label)
    aov <- res$aov[c("Variety", "N"), ]
    expect_equal(unname(aov[, "denDF"]), unname(dense$ai[, "ddf"]), tolerance = 1e-5, label = label)
    expect_equal(unname(aov[, "Finc"]), dense$F * dense$ai[, "scale"], tolerance = 1e-5, label = label)
  }
})

test_that("the fit's Kenward-Roger df of a random-coefficient model and of a crossed design", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("pbkrtest")
  # Random intercepts and slopes per subject, one unstructured 2 x 2 matrix
  # over the terms Subject and Days:Subject. Table order: Days, then the
  # intercept.
  ss <- reml_data(lme4::sleepstudy)
  terms <- c("Subject", "Days:Subject")
  gx <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", c(1, 0, 0.05), 2),
             id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(ss$Subject), 0)))
  kf <- kr_fit(fit_args(ss, "Reaction", fixed = "Days", random = terms, str.group = list(gx = terms),
                        gstruc = list(gx = gx), options = c(reml_options, maxit = 30L)))
  Z1 <- model.matrix(~ 0 + Subject, ss)
  Z2 <- Z1 * ss$Days
  G <- list(tcrossprod(Z1), tcrossprod(Z1, Z2) + tcrossprod(Z2, Z1), tcrossprod(Z2))
  dense <- kr_fit_dense(ss$Reaction, model.matrix(~ Days, ss), G,
                        kf$res$gammas[c("gx!us(1,1)", "gx!us(2,1)", "gx!us(2,2)")], kf$res$sigma2, list(2, 1))
  expect_kr_fit(kf, dense, "random coefficients")
  # Balanced: 17 df for both, with scale 1, as pbkrtest gives them.
  m <- quiet_lmer(Reaction ~ Days + (Days | Subject), data = ss)
  expect_equal(cbind(ddf = kf$ddf, scale = kf$scale), kr_incremental(m, list(2, 1)), tolerance = 1e-4)

  # Crossed random factors with records dropped. Table order: x, then the
  # intercept.
  set.seed(8)
  d <- expand.grid(f1 = factor(1:7), f2 = factor(1:5), rep = 1:2)
  d$x <- rnorm(nrow(d))
  d$y <- 0.5 * d$x + rnorm(7, sd = 0.9)[d$f1] + rnorm(5, sd = 0.6)[d$f2] + rnorm(nrow(d))
  d <- reml_data(d[-c(3, 17, 40, 52), ])
  kf <- kr_fit(fit_args(d, "y", fixed = "x", random = c("f1", "f2"), options = c(reml_options, maxit = 30L)))
  G <- list(tcrossprod(model.matrix(~ 0 + f1, d)), tcrossprod(model.matrix(~ 0 + f2, d)))
  dense <- kr_fit_dense(d$y, model.matrix(~ x, d), G, kf$res$gammas[c("f1!f1.var", "f2!f2.var")], kf$res$sigma2,
                        list(2, 1))
  expect_kr_fit(kf, dense, "crossed")
  m <- quiet_lmer(y ~ x + (1 | f1) + (1 | f2), data = d)
  expect_equal(dense$expected, kr_incremental(m, list(2, 1)), tolerance = 1e-4)
})

test_that("the stratum table of a balanced split plot is the classical multi-stratum analysis of variance", {
  skip_if_not_installed("nlme")
  oats <- reml_data(nlme::Oats)
  oats$N <- factor(oats$nitro)
  r <- run_fit_collect(fit_args(oats, "yield", fixed = c("Variety:N", "N", "Variety"),
                                random = c("Block", "Block:Variety"),
                                options = c(reml_options, maxit = 30L, denDF = 6L)))
  expect_null(r$error)
  st <- r$res$appstvar
  comps <- c("Block!Block.var", "Block:Variety!Block:Variety.var", "R!variance")
  expect_identical(rownames(st), comps)
  expect_identical(colnames(st), c("Term", "df", "Variance", comps))
  strata <- summary(aov(yield ~ N * Variety + Error(Block / Variety), data = oats))
  resid <- t(vapply(strata, function(s) unlist(s[[1]]["Residuals", c("Df", "Mean Sq")]), c(0, 0)))
  expect_equal(unname(st[, "df"]), unname(resid[, 1]), tolerance = 1e-6)
  # Each stratum is a combination of the components with a coefficient 1
  # on its own: the whole plots of Block, 12 records, hold
  # s2_B + s2_BV / 3 + s2 / 12, so the variance times 12 is the stratum's
  # mean square.
  ems <- rbind(c(12, 4, 1), c(0, 4, 1), c(0, 0, 1))
  expect_equal(unname(st[, comps]), ems / diag(ems), tolerance = 1e-6)
  expect_equal(unname(st[, "Variance"] * diag(ems)), unname(resid[, 2]), tolerance = 1e-6)
})

test_that("the incremental and the conditional tests of a split plot carry their own Kenward-Roger df and F scales", {
  skip_if_not_installed("pbkrtest")
  # Whole plots of A in blocks; in the sub-plots a dose (1, 2, 3) and a
  # covariate x; three sub-plots missing.
  d <- split_plot(c(4L, 23L, 41L), seed = 7, nsub = 3, block_sd = 0.8)
  d$dose <- as.numeric(d$sub)
  d$x <- round(rnorm(nrow(d)), 2)
  d$y <- d$y + 0.3 * d$x
  d <- reml_data(d)
  # Fitted order A (all its levels), dose, x: columns 1:3, 4 and 5 of X.
  # The incremental tests: A alone, dose given A, x given both; the
  # conditional ones each term given the other two.
  X <- model.matrix(~ 0 + A + dose + x, d)
  terms <- c("A", "dose", "x")
  inc <- kr_incremental_tests(list(1:3, 4, 5))
  con <- lapply(list(1:3, 4, 5), function(k) list(kept = 1:5, test = k))
  G <- list(tcrossprod(model.matrix(~ 0 + block, d)), tcrossprod(model.matrix(~ 0 + wp, d)))
  fit <- function(denDF, ssType) {
    r <- run_fit_collect(fit_args(d, "y", fixed = rev(terms), random = c("block", "wp"),
                                  options = c(reml_options, maxit = 30L, denDF = denDF, ssType = ssType)))
    expect_null(r$error)
    expect_false(any(grepl("denominator df|DenDF", c(r$warnings, r$out))))
    r$res
  }
  m <- quiet_lmer(y ~ 0 + A + dose + x + (1 | block) + (1 | wp), data = d)
  peer <- list(inc = kr_incremental(m, tests = inc), con = kr_incremental(m, tests = con))
  for (denDF in c(6L, 1L)) {
    res <- fit(denDF, 1L)
    aov <- res$aov[terms, ]
    g <- res$gammas[c("block!block.var", "wp!wp.var")]
    # The numerical df take forward differences of relative step 1e-4.
    h <- if (denDF == 1L) 1.0001 - 1
    dense <- lapply(list(inc = inc, con = con), function(tests)
      kr_fit_dense(d$y, X, G, g, res$sigma2, tests = tests, h = h))
    if (is.null(h)) exact <- dense
    label <- paste("denDF", denDF)
    expect_equal(unpack_ai(res), dense$inc$AIinv, tolerance = 1e-6, label = label)
    # Each F is the Wald F of its test times that test's own F scale; the
    # table's df and probability are those of the conditional tests.
    expect_equal(unname(aov[, "Finc"]), dense$inc$F * dense$inc$ai[, "scale"], tolerance = 1e-6, label = label)
    expect_equal(unname(aov[, "Fcon"]), dense$con$F * dense$con$ai[, "scale"], tolerance = 1e-6, label = label)
    expect_equal(unname(aov[, "denDF"]), unname(dense$con$ai[, "ddf"]), tolerance = 1e-6, label = label)
    expect_equal(unname(aov[, "Fprob"]), pf(aov[, "Fcon"], aov[, "df"], aov[, "denDF"], lower.tail = FALSE),
                 tolerance = 1e-8, ignore_attr = TRUE, label = label)
    # Without conditional tests the table shows the incremental df.
    alone <- fit(denDF, 0L)$aov[terms, ]
    expect_equal(unname(alone[, "denDF"]), unname(dense$inc$ai[, "ddf"]), tolerance = 1e-6, label = label)
    expect_equal(unname(alone[, "Finc"]), unname(aov[, "Finc"]), tolerance = 1e-6, label = label)
    # The fit's df and F scales follow pbkrtest for the same hypotheses.
    ours <- list(inc = cbind(ddf = unname(alone[, "denDF"]), scale = unname(aov[, "Finc"]) / dense$inc$F),
                 con = cbind(ddf = unname(aov[, "denDF"]), scale = unname(aov[, "Fcon"]) / dense$con$F))
    for (k in c("inc", "con")) expect_equal(ours[[k]], peer[[k]], tolerance = 1e-2, label = paste(label, k))
  }
  # With the expected information in place of the AI matrix the dense
  # algebra is pbkrtest's. The conditional tests of A and dose are not
  # their incremental ones (a test of one df has F scale 1).
  for (k in c("inc", "con")) expect_equal(exact[[k]]$expected, peer[[k]], tolerance = 1e-4, label = k)
  expect_true(all(abs(peer$con[1:2, "ddf"] / peer$inc[1:2, "ddf"] - 1) > 5e-3))
  expect_gt(abs(peer$con[1, "scale"] / peer$inc[1, "scale"] - 1), 1e-2)
  # Without df nothing is tested: no probability, as in the rows of terms
  # without a test.
  res <- fit(-1L, 1L)
  expect_true(all(is.na(res$aov[terms, c("denDF", "Fprob")])))
  expect_true(all(is.na(res$aov[!rownames(res$aov) %in% terms, "Fprob"])))
})

test_that("the default denominator df are the algebraic ones up to nine non-zero variance parameters, then numerical", {
  # x and up to nine crossed random factors of ten levels: eight factors and
  # the residual variance are nine parameters, nine factors ten. Against the
  # dense df at the fit's parameters, exact and by the numerical method's
  # forward differences; the two differ in x's df by some 5e-6.
  set.seed(12)
  d <- data.frame(x = rnorm(300))
  for (k in 1:9) d[[paste0("f", k)]] <- factor(sample(10, 300, TRUE))
  d$y <- 0.5 * d$x + rowSums(sapply(1:9, function(k) rnorm(10)[d[[paste0("f", k)]]])) + rnorm(300)
  d <- reml_data(d)
  X <- model.matrix(~ x, d)
  for (m in 8:9) {
    terms <- paste0("f", seq_len(m))
    r <- run_fit_collect(fit_args(d, "y", fixed = "x", random = terms, options = c(reml_options, maxit = 30L, denDF = 0L)))
    expect_null(r$error)
    g <- r$res$gammas[paste0(terms, "!", terms, ".var")]
    G <- lapply(terms, function(t) tcrossprod(model.matrix(reformulate(c("0", t)), d)))
    h <- if (m == 9) 1.0001 - 1
    dense <- kr_fit_dense(d$y, X, G, g, r$res$sigma2, list(2, 1), h = h)
    expect_equal(unname(r$res$aov[c("x", "(Intercept)"), "denDF"]), unname(dense$ai[, "ddf"]), tolerance = 1e-6,
                 label = paste(m + 1, "parameters"))
  }
})
