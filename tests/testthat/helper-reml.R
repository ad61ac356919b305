# The indicator matrix of a factor's levels.
indicator <- function(f) {
  Z <- model.matrix(~ f - 1)
  attr(Z, "assign") <- attr(Z, "contrasts") <- NULL
  Z
}

# The design of the fit of args (fit_args) by equation (columns: equations
# 2 .. neq) at the rows of a data frame (of a multi-trait fit: a row per
# record and trait, the trait a factor "Trait" of the responses' names);
# terms not in `terms` give zero
# columns. A spline term takes its basis at the data's points (spl_knots
# under the fit's options), the values of data matched to those points.
eq_design <- function(args, data, terms = NULL) {
  model <- args[[2]]
  eq <- rbind(model$equations$fixed, model$equations$random)
  if (is.null(terms)) terms <- rownames(eq)
  n <- nrow(data)
  W <- matrix(0, n, model$neq - 1)
  for (term in intersect(rownames(eq), terms)) {
    cols <- eq[term, 1] - 2 + seq_len(eq[term, 2])
    M <- matrix(1, n, 1)
    v <- fit_spl_column(term)
    if (!is.na(v)) {
      capture.output(b <- .Call("spl_knots", fit_spl_args(args[[1]][[v]], args[[6]]), PACKAGE = "velmor"))
      M <- b$zdesign[match(data[[v]], b$designpoints), , drop = FALSE]
    } else if (term != "(Intercept)") {
      for (v in fit_parts(term)) {
        x <- data[[v]]
        # A factor that is no data column (the trait) takes the model's levels.
        lv <- if (is.null(args[[1]][[v]])) model$varLevels[[v]] else levels(args[[1]][[v]])
        B <- if (is.factor(x)) indicator(factor(x, levels = lv)) else matrix(x)
        # The right factor of an interaction varies fastest.
        M <- if (ncol(M) == 1) M[, 1] * B else do.call(rbind, lapply(seq_len(n), function(i) kronecker(M[i, ], B[i, ])))
      }
    }
    W[, cols] <- M
  }
  W
}

# Forty records on two crossed factors of 6 and 4 levels and a covariate.
crossed_data <- function() {
  set.seed(2)
  n <- 40
  d <- data.frame(A = factor(sample(letters[1:6], n, TRUE)), B = factor(sample(LETTERS[1:4], n, TRUE)),
                  x = round(runif(n, 0, 3), 2))
  d$y <- round(3 + d$x + rnorm(6)[d$A] + rnorm(4)[d$B] + rnorm(n), 3)
  d
}

# Dense REML pieces of a linear mixed model, the independent reference for
# the iteration's log-likelihood and AI matrix:
#   V = R + sum_i gamma_i Z_i A_i Z_i',  R = sum_s sigma_s D_s
# with D_s the indicator of the records of residual section s.
#   y        response (records with a response only)
#   X        fixed design of full column rank
#   terms    list of list(Z, A = identity, gamma)
#   sections list of list(rows, sigma) (sigma one value, or one per record:
#            the inverse weights); one section is the
#            library's ratio form (V in units of the residual variance)
# Returns the REML log-likelihood in the library's form (without the
# constant), sigma2, P, and the working variates dV_j P y of every parameter
# as a named list: term<i>, section<s> and, for the scale parameter of the
# equations (the residual of the ratio form, or the placeholder of the
# multi-section form), scale, whose derivative is V itself.
reml_dense <- function(y, X, terms, sections = list(list(rows = seq_along(y), sigma = 1))) {
  n <- length(y)
  rd <- numeric(n)
  for (s in sections) rd[s$rows] <- s$sigma
  V <- diag(rd, n)
  W <- list()
  dV <- list()
  for (i in seq_along(terms)) {
    t <- terms[[i]]
    A <- if (is.null(t$A)) diag(ncol(t$Z)) else t$A
    ZAZ <- t$Z %*% A %*% t(t$Z)
    V <- V + t$gamma * ZAZ
    dV[[paste0("term", i)]] <- ZAZ
  }
  for (s in seq_along(sections)) {
    d <- numeric(n)
    d[sections[[s]]$rows] <- 1
    dV[[paste0("section", s)]] <- diag(d, n)
  }
  reml_from_v(y, X, V, dV, ratio = length(sections) == 1)
}

# The same pieces for a given V and a named list dV of its derivatives (the
# scale's derivative V is added), in the ratio form (V in units of the
# residual variance) or the sigma form.
reml_from_v <- function(y, X, V, dV, ratio = FALSE) {
  n <- length(y)
  dV$scale <- V
  Vi <- solve(V)
  XVX <- crossprod(X, Vi %*% X)
  P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
  Py <- drop(P %*% y)
  ypy <- sum(y * Py)
  logdet <- as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus)
  nu <- n - ncol(X)
  s2 <- if (ratio) ypy / nu else 1
  ll <- if (ratio) -0.5 * (logdet + nu * log(s2) + nu) else -0.5 * (logdet + ypy)
  list(ll = ll, sigma2 = s2, P = P, V = V, nu = nu, dV = dV,
       W = lapply(dV, function(D) drop(D %*% Py)))
}

# The AI matrix of the iteration as it stands once formed and scaled (before
# the scale parameter's row is folded into the scores): 1/2 W'PW / sigma2 over
# the working variates named in `order`, packed by rows of the lower triangle.
ai_dense <- function(ref, order) {
  W <- do.call(cbind, ref$W[order])
  A <- crossprod(W, ref$P %*% W) * 0.5 / ref$sigma2
  A[upper.tri(A, diag = TRUE)]
}

# The fit entry of a package build whose iteration stops in run mode 3 (the
# AI matrix formed and scaled), or runs whole passes with mode 0; returns
# the result and what the first call of the iteration left: ai (packed),
# nwv, ifault, loglik, sigma2 and, when the fit asks for the score room
# (option score), the scores the update starts from (by working variate).
ai_pass <- function(args, mode = 3L) {
  dll <- probe_dll("ai_pass.cpp", package = TRUE, drop = "front/AIwork_core.cpp")
  .Call(getNativeSymbolInfo("probe_ai_mode", dll), as.integer(mode))
  res <- suppressWarnings(do.call(.Call, c(list(getNativeSymbolInfo("aidata", dll)), args)))
  c(list(res = res), .Call(getNativeSymbolInfo("probe_ai_first", dll)))
}

# A fit against an nlme::gls or nlme::lme peer fitted by REML on the same
# data: the fit's values `ours` against the peer's `theirs` (each to tol
# relative), and the REML log-likelihood after the nu/2 log(2 pi) the library
# leaves out (nu: records less fixed effects, a column each of coef(peer)).
expect_gls_as <- function(res, peer, ours, theirs, label, tol = 1e-5) {
  expect_identical(res$ifault, 0L, label = label)
  expect_identical(res$converge, 1L, label = label)
  expect_identical(length(ours), length(theirs), label = label)
  for (i in seq_along(ours))
    expect_equal(unname(ours[i]), unname(theirs[i]), tolerance = tol, label = paste(label, names(ours)[i]))
  nu <- nobs(peer) - length(coef(peer))
  expect_equal(res$loglik, as.numeric(logLik(peer)) + nu / 2 * log(2 * pi), tolerance = 1e-6, label = label)
}

# Central differences of ll at th, one relative step per parameter.
numeric_score <- function(ll, th, h = 1e-5) {
  vapply(seq_along(th), function(k) {
    e <- numeric(length(th))
    e[k] <- h * max(1, abs(th[k]))
    (ll(th + e) - ll(th - e)) / (2 * e[k])
  }, 0)
}

# Options of a REML fit to convergence with two further iterations.
reml_options <- list(maxit = 10L, extra = 2L)

# A data frame of a peer package with its factors' levels in the order of
# their first appearance.
reml_data <- function(d) {
  d <- as.data.frame(d)
  for (v in names(d)) if (is.factor(d[[v]])) d[[v]] <- factor(as.character(d[[v]]), levels = unique(as.character(d[[v]])))
  d
}

# An lme4 REML fit converged tightly.
quiet_lmer <- function(...) suppressMessages(lme4::lmer(..., REML = TRUE,
                                                         control = lme4::lmerControl(optimizer = "bobyqa",
                                                                                     optCtrl = list(rhoend = 1e-10))))
