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

split_plot <- function(drop = integer()) {
  set.seed(3)
  d <- expand.grid(sub = factor(1:2), A = factor(1:3), block = factor(1:6))
  d$wp <- interaction(d$block, d$A)
  d$y <- as.numeric(d$A) * 0.4 + (d$sub == "2") * 0.7 + rnorm(nlevels(d$wp), sd = 0.8)[d$wp] + rnorm(nrow(d))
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

# The incremental test of each term of a fit (terms in fitted order, the
# first carrying the intercept) as a hypothesis L b = 0 of the full lme4
# model: term k's rows of (X_a' W X_a)^-1 X_a' W X, X_a the columns of
# terms 1..k, W the inverse of the fitted covariance; then KRmodcomp.
kr_incremental <- function(fit, groups) {
  X <- lme4::getME(fit, "X")
  Z <- as.matrix(lme4::getME(fit, "Z"))
  L0 <- as.matrix(lme4::getME(fit, "Lambda"))
  W <- solve(sigma(fit)^2 * (Z %*% tcrossprod(L0) %*% t(Z) + diag(nrow(X))))
  t(vapply(seq_along(groups), function(k) {
    a <- unlist(groups[1:k])
    Xa <- X[, a, drop = FALSE]
    M <- solve(crossprod(Xa, W %*% Xa), crossprod(Xa, W %*% X))
    kr <- pbkrtest::KRmodcomp(fit, M[match(groups[[k]], a), , drop = FALSE])$test
    c(ddf = kr["Ftest", "ddf"], scale = kr["Ftest", "F.scaling"])
  }, c(ddf = 0, scale = 0)))
}

test_that("the fit's algebraic and numerical denominator df of split-plot designs follow pbkrtest", {
  skip_if_not_installed("pbkrtest")
  oats <- reml_data(nlme::Oats)
  oats$N <- factor(oats$nitro)
  fit <- function(d, denDF, fixed = c("N", "Variety")) {
    args <- fit_args(d, "yield", fixed = fixed, random = c("Block", "Block:Variety"),
                     options = c(reml_options, maxit = 30L, denDF = denDF))
    res <- suppressWarnings(run_fit_collect(args))$res
    res$aov[rev(fixed), , drop = FALSE]
  }
  # Columns of the lme4 model: intercept and Variety (2), then N (3).
  groups <- list(1:3, 4:6)
  # Unbalanced: sub-plots dropped in several whole plots. The fit uses the
  # inverse average information, which equals the expected information
  # pbkrtest uses only in balanced designs: there the df agree to a few
  # per cent.
  unbal <- oats[-c(1, 2, 7, 30, 31, 44, 58), ]
  for (case in list(list(d = oats, tol = 1e-4, label = "balanced"),
                    list(d = unbal, tol = 3e-2, label = "unbalanced"))) {
    got <- fit(case$d, 6L)
    plain <- fit(case$d, -1L)
    m <- quiet_lmer(yield ~ Variety + N + (1 | Block) + (1 | Block:Variety), data = case$d)
    want <- kr_incremental(m, groups)
    expect_equal(unname(got[, "denDF"]), unname(want[, "ddf"]), tolerance = case$tol, info = case$label)
    # The table's F is the unscaled statistic times the F scale.
    expect_equal(unname(got[, "Finc"] / plain[, "Finc"]), unname(want[, "scale"]), tolerance = case$tol,
                 info = case$label)
  }
  # Numerical df: as the algebraic ones, and in the strata of the design:
  # N given Variety in the sub-plots (54 - 3), Variety given N in the
  # whole plots (12 - 2).
  d6 <- fit(oats, 6L)[, "denDF"]
  d1 <- fit(oats, 1L)[, "denDF"]
  expect_equal(unname(d1), unname(d6), tolerance = 1e-3)
  expect_equal(d1[["N"]], 51, tolerance = 1e-3)
  expect_equal(fit(oats, 1L, fixed = c("Variety", "N"))[["Variety", "denDF"]], 10, tolerance = 1e-3)
})
