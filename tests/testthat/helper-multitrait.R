# Multi-trait fixtures: records of 2..4 traits with missing responses, the
# arguments of their fits, and their references (the REML of the
# mixed-model equations, gls with corSymm and varIdent by trait).

# The matrices of the simulation: G over g's levels, R within records.
mt_G <- list(NULL, matrix(c(1, 0.5, 0.5, 2), 2), matrix(c(1, 0.5, 0.3, 0.5, 2, 0.4, 0.3, 0.4, 1.5), 3),
             matrix(c(1, 0.5, 0.3, 0.2, 0.5, 2, 0.4, 0.3, 0.3, 0.4, 1.5, 0.35, 0.2, 0.3, 0.35, 1.2), 4))
mt_R <- list(NULL, matrix(c(1, 0.4, 0.4, 1.3), 2), matrix(c(1, 0.4, 0.2, 0.4, 1.3, 0.3, 0.2, 0.3, 0.9), 3),
             matrix(c(1, 0.4, 0.2, 0.1, 0.4, 1.3, 0.3, 0.2, 0.2, 0.3, 0.9, 0.25, 0.1, 0.2, 0.25, 1.1), 4))

# n records of q traits y1..yq: trait means 1..q, slopes on x, effects of
# the nlev levels of g drawn from G and residuals from R. A share `missing`
# of the responses is NA, and then all of the second record's. order:
# "unit" (as drawn: g's levels in turn), "factor" (by g's levels), "trait"
# (by y1) or "random". G in place of mt_G: q x q, or 2q x 2q for effects
# and slopes on x by trait (a random regression); R in place of mt_R.
mt_records <- function(seed, n, q, order = "unit", nlev = max(5, n %/% 10), missing = 0.05, G = mt_G[[q]],
                       R = mt_R[[q]]) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(nlev), length.out = n), levels = seq_len(nlev)), x = round(runif(n, 0, 2), 2))
  u <- matrix(rnorm(ncol(G) * nlev), nlev) %*% chol(G)
  e <- matrix(rnorm(q * n), n) %*% chol(R)
  ug <- u[d$g, seq_len(q), drop = FALSE]
  if (ncol(G) > q) ug <- ug + d$x * u[d$g, q + seq_len(q), drop = FALSE]
  Y <- round(sweep(ug + e + outer(d$x, seq(0.5, by = -0.3, length.out = q)), 2, seq_len(q), "+"), 3)
  if (missing > 0) {
    Y[sample(n * q, round(missing * n * q))] <- NA
    Y[2, ] <- NA
  }
  colnames(Y) <- paste0("y", seq_len(q))
  d <- cbind(d, Y)
  o <- switch(order, unit = seq_len(n), factor = order(d$g), trait = order(d$y1), random = sample(n))
  d <- d[o, ]
  rownames(d) <- NULL
  d
}

# The fit of q traits: fixed Trait and, unless intercept, Trait:x; random
# "none", "idv" (Trait:g with one variance) or "us" (US over the traits,
# from G0, x identity over g); the residual US over the traits from the
# identity.
mt_args <- function(d, q, random = "none", intercept = FALSE, extra = 3L, G0 = diag(q) / 2, R0 = NULL) {
  gs <- if (random == "us")
    list("Trait:g" = list(variance = fit_entry("str", numeric(0)), us = fit_us("Trait:g", mv_lower(G0), q),
                          id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$g)))))
  fit_args(d, paste0("y", seq_len(q)), fixed = if (!intercept) "Trait:x", random = if (random != "none") "Trait:g",
           gstruc = if (is.null(gs)) list() else gs, rtrait = if (!is.null(R0)) mv_lower(R0),
           options = list(maxit = 30L, extra = extra, workspace = max(1e6, 30 * nrow(d) * q)))
}

# The names of the parameters of a q x q US matrix, lower triangle by rows.
mt_us_names <- function(prefix, q) {
  ij <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
  sprintf("%s!us(%d,%d)", prefix, ij[, 1], ij[, 2])
}
mt_parameters <- function(q, random) {
  c(switch(random, none = character(), idv = "Trait:g!Trait:g.var", us = mt_us_names("Trait:g", q)),
    mt_us_names("R!trait", q))
}

# The REML maximum of the mixed-model equations, reached from th0 (the
# fit's estimate: a wrong one is a long way from it).
mt_mme <- function(d, q, random, th0) {
  Y <- as.matrix(d[paste0("y", seq_len(q))])
  rnd <- if (random != "none") list(list(Z = indicator(d$g), type = random))
  o <- mme_reml(mme_problem(Y, cbind(1, d$x), rnd), th0)
  list(par = o$par, ll = o$ll)
}

# The residual matrix of gls with corSymm and varIdent by trait, and its
# REML log-likelihood in the fit's form.
mt_gls <- function(d, q) {
  ys <- paste0("y", seq_len(q))
  long <- data.frame(unit = factor(rep(seq_len(nrow(d)), each = q)), trait = factor(rep(ys, nrow(d)), levels = ys),
                     x = rep(d$x, each = q), y = as.vector(t(as.matrix(d[ys]))))
  long <- long[!is.na(long$y), ]
  peer <- nlme::gls(y ~ 0 + trait + trait:x, long, method = "REML",
                    correlation = nlme::corSymm(form = ~ as.integer(trait) | unit),
                    weights = nlme::varIdent(form = ~ 1 | trait),
                    control = nlme::glsControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500, opt = "optim"))
  # Standard deviations by trait from the weights, correlations from a
  # unit with every trait.
  sds <- (sigma(peer) / nlme::varWeights(peer$modelStruct$varStruct))[match(ys, long$trait)]
  full <- names(which(table(long$unit) == q))[1]
  C <- nlme::corMatrix(peer$modelStruct$corStruct)[[full]]
  list(par = mv_lower(C * outer(sds, sds)),
       ll = as.numeric(logLik(peer)) + (nrow(long) - 2 * q) / 2 * log(2 * pi))
}

# The fit of args twice, traced (run_fit_traced): as the library chooses
# and with the records forced in every iteration (VELMOR_RECORD_PATH=1).
# Each result carries its trace lines in $trace.
mt_fit_both <- function(args) {
  old <- Sys.getenv("VELMOR_RECORD_PATH", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMOR_RECORD_PATH") else Sys.setenv(VELMOR_RECORD_PATH = old))
  run <- function(forced) {
    Sys.setenv(VELMOR_RECORD_PATH = forced)
    r <- run_fit_traced(args)
    if (!is.null(r$error)) stop("the fit failed: ", r$error)
    c(r$res, list(trace_lines = r$trace))
  }
  list(free = run("0"), records = run("1"))
}

# The largest relative difference of every numeric element that two fits
# return (named; NA elements must be NA in both, and are then equal): of
# each value for the log-likelihood, the parameters and the other
# summaries, and relative to the largest magnitude of the vector for the
# solutions, residuals, linear predictors and the (inverse) AI matrix, whose
# small elements carry the rounding of the large ones.
mt_fit_differences <- function(a, b) {
  what <- c("loglik", "gammas", "trace", "ai", "coefficients", "vcoeff", "residuals", "linear.predictors", "hat",
            "yssqu", "aov", "det", "nedf", "sigma2")
  normwise <- c("coefficients", "residuals", "linear.predictors", "ai")
  vapply(what, function(w) {
    x <- as.numeric(unlist(a[[w]]))
    y <- as.numeric(unlist(b[[w]]))
    if (length(x) != length(y) || any(is.na(x) != is.na(y))) return(Inf)
    ok <- !is.na(x)
    if (!any(ok)) return(0)
    x <- x[ok]
    y <- y[ok]
    scale <- if (w %in% normwise) max(abs(y)) else pmax(abs(y), 1e-8 * max(abs(y)))
    max(abs(x - y) / pmax(scale, .Machine$double.xmin))
  }, 0)
}

# Multi-trait records under a correlated residual, laid out one row per
# record and trait (trait fastest) with a factor "trait" and the response
# "y": the residual section is then the direct product of the units'
# correlation and the US trait matrix over all rows, and the missing
# responses are imputed by the missing-response factor.
#   layout  list(kind = "series", S, T): S subjects of T times, AR(1) over
#           time within subjects; list(kind = "field", nr, nc): an AR(1) x
#           AR(1) field of nr rows by nc columns, records row by row
# The records: trait means 1..q, slopes on x, errors from the correlation
# (rho over time; 0.5 down the rows and 0.7 along the columns) x mt_R, a
# share `missing` of the responses and all of the second record's missing;
# w: record weights.
mt_units <- function(layout) if (layout$kind == "series") layout$S * layout$T else layout$nr * layout$nc
mt_corr_records <- function(seed, layout, q, missing = 0.1, rho = 0.6) {
  set.seed(seed)
  n <- mt_units(layout)
  factor_of <- function(P) t(chol(as.matrix(solve(P))))
  E <- if (layout$kind == "series") {
    L <- factor_of(ar1_precision(layout$T, rho))
    do.call(rbind, lapply(seq_len(layout$S), function(s) L %*% matrix(rnorm(layout$T * q), layout$T)))
  } else {
    Lr <- factor_of(ar1_precision(layout$nr, 0.5))
    Lc <- factor_of(ar1_precision(layout$nc, 0.7))
    vapply(seq_len(q), function(t) as.vector(Lc %*% matrix(rnorm(n), layout$nc) %*% t(Lr)), numeric(n))
  }
  d <- data.frame(unit = seq_len(n), x = round(runif(n, 0, 2), 2))
  Y <- round(sweep(E %*% chol(mt_R[[q]]) + outer(d$x, seq(0.5, by = -0.3, length.out = q)), 2, seq_len(q), "+"), 3)
  Y[sample(n * q, round(missing * n * q))] <- NA
  Y[2, ] <- NA
  colnames(Y) <- paste0("y", seq_len(q))
  d <- cbind(d, Y)
  d$w <- round(runif(n, 0.5, 2), 2)
  d
}
mt_long <- function(d, q) {
  ys <- paste0("y", seq_len(q))
  long <- d[rep(seq_len(nrow(d)), each = q), setdiff(names(d), ys)]
  long$trait <- factor(rep(ys, nrow(d)), levels = ys)
  long$y <- as.vector(t(as.matrix(d[ys])))
  rownames(long) <- NULL
  long
}

# The fit of the long records: fixed trait and trait:x, the missing
# responses imputed; the residual section's variance held at 1, the units'
# structures of the layout and the trait matrix: "us" from the identity,
# "diag" or "fa1" (loadings, then specific variances).
mt_corr_args <- function(long, layout, q, weights = NULL, trait = "us") {
  ar1 <- function(name, n) fit_entry("ar1", setNames(0.3, name), con = "U", tgamma = 3L,
                                     struc = fit_rec(n, 1, fields = list("6" = 1L)))
  units <- if (layout$kind == "series")
    list(subj = fit_entry("id", NA_real_, struc = fit_rec(layout$S)), time = ar1("R!time.cor", layout$T))
  else list(row = ar1("R!row.cor", layout$nr), col = ar1("R!col.cor", layout$nc))
  rs <- list(units = c(list(variance = fit_entry("idv", c("R!variance" = 1), con = "F", size = nrow(long))), units,
                       list(trait = mt_corr_trait(trait, q))))
  fit_args(long, "y", fixed = c("trait", "trait:x"), rstruc = rs, impute = TRUE, weights = weights,
           options = list(maxit = 40L, extra = 3L, workspace = max(4e6, 80 * nrow(long))))
}
mt_corr_trait <- function(trait, q) switch(trait,
  us = fit_us("R!trait", mv_lower(diag(q)), q),
  diag = fit_entry("diag", setNames(rep(1, q), sprintf("R!trait_%d", seq_len(q))), con = rep("P", q),
                   tgamma = rep(1L, q), struc = fit_rec(q, 8L)),
  fa1 = fit_entry("fa", setNames(rep(0.5, 2 * q), c(sprintf("R!trait!fa1(%d)", seq_len(q)), sprintf("R!trait!psi(%d)", seq_len(q)))),
                  con = rep(c("U", "P"), each = q), tgamma = rep(c(6L, 1L), each = q),
                  struc = fit_rec(q, 13L, fields = list("6" = 1, "8" = 1))))
mt_corr_parameters <- function(layout, q, trait = "us")
  c(if (layout$kind == "series") "R!time.cor" else c("R!row.cor", "R!col.cor"), names(mt_corr_trait(trait, q)$initial))
# The lower triangle of R0 from the trait matrix's parameters.
mt_corr_r0 <- function(trait, q, p)
  mv_lower(switch(trait, us = lower_matrix(p, q), diag = diag(p, q), fa1 = tcrossprod(p[seq_len(q)]) + diag(p[q + seq_len(q)], q)))

# The REML log-likelihood (the fit's form) of the records d at th (the
# correlations, then R0's lower triangle), with weights w or none: the
# precision of every row, kron(units' precision, R0^-1) scaled by the
# weights' roots, reduced to the rows present by the Schur complement of
# the missing ones (sparse throughout), in the REML of the mixed-model
# equations without random terms.
mt_corr_ll <- function(d, layout, q, th, w = NULL) {
  Y <- as.matrix(d[paste0("y", seq_len(q))])
  n <- nrow(Y)
  k <- if (layout$kind == "series") 1 else 2
  R0 <- lower_matrix(th[-seq_len(k)], q)
  if (any(abs(th[seq_len(k)]) >= 1) || min(eigen(R0, only.values = TRUE)$values) <= 0) return(-Inf)
  if (layout$kind == "series") {
    U <- kronecker(Matrix::Diagonal(layout$S), ar1_precision(layout$T, th[1]))
    ldU <- layout$S * ar1_logdet(layout$T, th[1])
  } else {
    U <- kronecker(ar1_precision(layout$nr, th[1]), ar1_precision(layout$nc, th[2]))
    ldU <- layout$nc * ar1_logdet(layout$nr, th[1]) + layout$nr * ar1_logdet(layout$nc, th[2])
  }
  Q <- kronecker(U, Matrix::Matrix(solve(R0)))
  logdet <- q * ldU + n * as.numeric(determinant(R0)$modulus)
  if (!is.null(w)) {
    D <- Matrix::Diagonal(x = rep(sqrt(w), each = q))
    Q <- D %*% Q %*% D
    logdet <- logdet - q * sum(log(w))
  }
  keep <- as.vector(t(!is.na(Y)))
  Qmm <- Matrix::forceSymmetric(Q[!keep, !keep])
  Qpm <- Q[keep, !keep]
  Rinv <- Matrix::forceSymmetric(Q[keep, keep] - Qpm %*% Matrix::solve(Matrix::Cholesky(Qmm), Matrix::t(Qpm)))
  X <- kronecker(cbind(1, d$x), diag(q))[keep, ]
  mme_reml_ll(as.vector(t(Y))[keep], X, Matrix::Matrix(0, sum(keep), 0), Matrix::Matrix(0, 0, 0), 0, Rinv,
              logdet + as.numeric(Matrix::determinant(Qmm)$modulus))
}

# A random term by trait beside the US residual of mt_records' records:
# "diag", "fa1" (loadings, then specific variances), "us" or "rr" (effects
# and slopes on x by trait, "Trait:g" and "Trait:x:g" sharing one US matrix
# over the 2q of them) over the identity on g's levels. Its G element (the
# group "rr" for a random regression), terms, and parameter names.
mt_gterm <- function(type, q, nlev) {
  tr <- switch(type,
    diag = fit_entry("diag", setNames(rep(0.5, q), sprintf("Trait:g!trait_%d", seq_len(q))), con = rep("P", q),
                     tgamma = rep(1L, q), struc = fit_rec(q, 8L)),
    fa1 = fit_entry("fa", setNames(rep(0.5, 2 * q), c(sprintf("Trait:g!fa1(%d)", seq_len(q)), sprintf("Trait:g!psi(%d)", seq_len(q)))),
                    con = rep(c("U", "P"), each = q), tgamma = rep(c(6L, 1L), each = q),
                    struc = fit_rec(q, 13L, fields = list("6" = 1, "8" = 1))),
    us = fit_us("Trait:g", mv_lower(diag(q) / 2), q),
    rr = fit_us("rr", mv_lower(diag(2 * q) / 2), 2 * q))
  el <- list(variance = fit_entry("str", numeric(0)), tr = tr, id = fit_entry("id", NA_real_, struc = fit_rec(nlev)))
  rr <- type == "rr"
  list(gstruc = setNames(list(el), if (rr) "rr" else "Trait:g"), random = c("Trait:g", if (rr) "Trait:x:g"),
       str.group = if (rr) list(rr = c("Trait:g", "Trait:x:g")) else list(), names = names(tr$initial))
}

# The REML log-likelihood (the fit's form) of the records d at th (the
# term's parameters as mt_gterm names them, then R0's lower triangle), with
# record weights w or none, through the sparse mixed-model equations.
mt_gterm_ll <- function(d, q, type, th, w = NULL) {
  Y <- as.matrix(d[paste0("y", seq_len(q))])
  n <- nrow(Y)
  nlev <- nlevels(d$g)
  k <- length(th) - q * (q + 1) / 2
  G0 <- switch(type, diag = diag(th[seq_len(q)], q), fa1 = tcrossprod(th[seq_len(q)]) + diag(th[q + seq_len(q)], q),
               us = lower_matrix(th[seq_len(k)], q), rr = lower_matrix(th[seq_len(k)], 2 * q))
  R0 <- lower_matrix(th[-seq_len(k)], q)
  pd <- function(M) min(eigen(M, symmetric = TRUE, only.values = TRUE)$values) > 0
  if (!pd(G0) || !pd(R0)) return(-Inf)
  keep <- as.vector(t(!is.na(Y)))
  rec <- rep(seq_len(n), each = q)
  trait <- rep(seq_len(q), n)
  g <- as.integer(d$g)[rec]
  # Columns trait by trait, g's levels fastest; the slopes' after the effects'.
  Z <- if (type == "rr")
    Matrix::sparseMatrix(i = rep(seq_len(n * q), 2), j = c((trait - 1) * nlev + g, (q + trait - 1) * nlev + g),
                         x = c(rep(1, n * q), d$x[rec]), dims = c(n * q, 2 * q * nlev))
  else Matrix::sparseMatrix(i = seq_len(n * q), j = (trait - 1) * nlev + g, x = 1, dims = c(n * q, q * nlev))
  wr <- if (is.null(w)) rep(1, n) else w
  present <- matrix(keep & wr[rec] > 0, n, q, byrow = TRUE)
  keep <- as.vector(t(present))
  # R^-1 block by block, one inverse per trait pattern; the row of each
  # present response among those kept.
  row_of <- matrix(cumsum(keep) * keep, n, q, byrow = TRUE)
  pattern <- apply(present, 1, paste, collapse = "")
  ld <- -sum(rowSums(present) * log(ifelse(wr > 0, wr, 1)))
  parts <- lapply(unique(pattern[rowSums(present) > 0]), function(p) {
    recs <- which(pattern == p)
    S <- which(present[recs[1], ])
    M <- R0[S, S, drop = FALSE]
    ld <<- ld + length(recs) * as.numeric(determinant(M)$modulus)
    ab <- expand.grid(a = seq_along(S), b = seq_along(S))
    rows <- row_of[recs, S, drop = FALSE]
    list(i = as.vector(rows[, ab$a]), j = as.vector(rows[, ab$b]),
         x = as.vector(outer(wr[recs], solve(M)[cbind(ab$a, ab$b)])))
  })
  Rinv <- Matrix::sparseMatrix(i = unlist(lapply(parts, `[[`, "i")), j = unlist(lapply(parts, `[[`, "j")),
                               x = unlist(lapply(parts, `[[`, "x")), dims = c(sum(keep), sum(keep)))
  X <- kronecker(cbind(1, d$x), diag(q))[keep, ]
  mme_reml_ll(as.vector(t(Y))[keep], X, Z[keep, , drop = FALSE], kronecker(Matrix::Matrix(solve(G0)), Matrix::Diagonal(nlev)),
              nlev * as.numeric(determinant(G0)$modulus), Rinv, ld)
}

# A dense REML of q traits per record with one random term by trait,
# var(u) = K (x) G0 over its levels (Z: the records' incidence of the
# levels), and a US residual R0 within records: V = (Z K Z') (x) G0 +
# I (x) R0 over the responses present (trait fastest), the fixed terms the
# columns of Xr fitted per trait. us_dense_ll gives the log-likelihood in
# the fit's form, -1/2 (log|V| + log|X'V^-1X| + y'Py), and with gradient
# its derivatives in G0 and R0 (symmetric matrices: element (a, b) the
# derivative in the (a, b) element alone).
us_dense_problem <- function(Y, Xr, Z, K) {
  Y <- as.matrix(Y)
  keep <- as.vector(t(!is.na(Y)))
  q <- ncol(Y)
  list(y = as.vector(t(Y))[keep], keep = keep, q = q, n = nrow(Y), M = as.matrix(Z %*% K %*% t(Z)),
       X = kronecker(as.matrix(Xr), diag(q))[keep, , drop = FALSE])
}
us_dense_ll <- function(pr, G0, R0, gradient = FALSE) {
  q <- pr$q
  n <- pr$n
  V <- (kronecker(pr$M, G0) + kronecker(diag(n), R0))[pr$keep, pr$keep]
  L <- tryCatch(chol(V), error = function(e) NULL)
  if (is.null(L)) return(if (gradient) NULL else -Inf)
  Vi <- chol2inv(L)
  ViX <- Vi %*% pr$X
  LX <- chol(crossprod(pr$X, ViX))
  P <- Vi - ViX %*% chol2inv(LX) %*% t(ViX)
  Py <- drop(P %*% pr$y)
  ll <- -(sum(log(diag(L))) + sum(log(diag(LX))) + 0.5 * sum(pr$y * Py))
  if (!gradient) return(ll)
  Pf <- matrix(0, n * q, n * q)
  Pf[pr$keep, pr$keep] <- P
  P4 <- array(Pf, c(q, n, q, n))
  U <- matrix(0, q, n)
  U[pr$keep] <- Py
  TG <- TR <- matrix(0, q, q)
  for (a in seq_len(q)) for (b in seq_len(q)) {
    Pab <- P4[a, , b, ]
    TG[a, b] <- sum(Pab * pr$M)
    TR[a, b] <- sum(diag(Pab))
  }
  list(ll = ll, G = -0.5 * TG + 0.5 * U %*% pr$M %*% t(U), R = -0.5 * TR + 0.5 * tcrossprod(U))
}

# The maximum of us_dense_ll over G0 and R0 positive semi-definite, by
# BFGS over their Cholesky factors (G0 = Lg Lg', R0 = Lr Lr', the lower
# triangles free: a singular G0 is a factor with a zero on its diagonal,
# inside the factors' space), from the diagonal matrices of half the
# responses' variances, restarted once from where it stopped. Returns G0,
# R0 and ll.
us_cholesky_reml <- function(pr, start = NULL) {
  q <- pr$q
  lt <- lower.tri(diag(q), diag = TRUE)
  unpack <- function(th) {
    Lg <- Lr <- matrix(0, q, q)
    Lg[lt] <- th[seq_len(sum(lt))]
    Lr[lt] <- th[-seq_len(sum(lt))]
    list(Lg = Lg, Lr = Lr)
  }
  f <- function(th) {
    m <- unpack(th)
    -us_dense_ll(pr, tcrossprod(m$Lg), tcrossprod(m$Lr))
  }
  g <- function(th) {
    m <- unpack(th)
    z <- us_dense_ll(pr, tcrossprod(m$Lg), tcrossprod(m$Lr), gradient = TRUE)
    if (is.null(z)) return(rep(NA_real_, length(th)))
    # d ll = tr(Gamma dG) with dG = dL L' + L dL': the factor's gradient is 2 Gamma L.
    -c((2 * z$G %*% m$Lg)[lt], (2 * z$R %*% m$Lr)[lt])
  }
  if (is.null(start)) {
    v <- tapply(pr$y, rep(seq_len(q), pr$n)[pr$keep], var) / 2
    start <- list(G0 = diag(v, q), R0 = diag(v, q))
  }
  th <- c(t(chol(start$G0))[lt], t(chol(start$R0))[lt])
  for (r in 1:3) th <- optim(th, f, g, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))$par
  m <- unpack(th)
  list(G0 = tcrossprod(m$Lg), R0 = tcrossprod(m$Lr), ll = -f(th))
}

# Records of k traits on n units related by a known matrix K (a genomic
# relationship of 300 simulated markers, with 0.05 added to its diagonal),
# one record per unit: genetic values from K (x) G0, G0 of rank k - 1 when
# singular (else of full rank), residuals from a US R0; a share `missing`
# of the responses NA. The data frame carries K in attribute "K".
us_case <- function(seed, k, n = 40, missing = 0, singular = TRUE) {
  set.seed(seed)
  W <- matrix(rbinom(n * 300, 2, 0.4), n)
  W <- sweep(W, 2, colMeans(W))
  K <- tcrossprod(W) / sum(apply(W, 2, var)) + diag(0.05, n)
  B <- matrix(rnorm(k * (k - singular)), k) * 0.6
  G0 <- tcrossprod(B) + if (singular) 0 else diag(0.1, k)
  C <- matrix(rnorm(k * k), k) * 0.3
  R0 <- tcrossprod(C) + diag(0.6, k)
  U <- t(chol(K)) %*% matrix(rnorm(n * k), n) %*% chol(G0 + diag(1e-12, k))
  Y <- U + matrix(rnorm(n * k), n) %*% chol(R0)
  if (missing > 0) Y[sample(n * k, round(missing * n * k))] <- NA
  colnames(Y) <- paste0("y", seq_len(k))
  d <- data.frame(a = factor(seq_len(n)), round(Y, 4))
  attr(d, "K") <- K
  d
}
# The parameter names of us_case's fits (G element prefix, then R!trait).
us_case_names <- function(k, prefix = "Trait:a") c(mt_us_names(prefix, k), mt_us_names("R!trait", k))
# Its fit: Trait fixed, Trait:a with US over the traits (from the diagonal
# of half the responses' variances, or from G0) x K, the residual trait
# matrix US from the same diagonal (or from R0).
us_case_args <- function(d, k, options = list(), G0 = NULL, R0 = NULL) {
  v0 <- diag(apply(as.matrix(d[paste0("y", seq_len(k))]), 2, var, na.rm = TRUE) / 2, k)
  if (is.null(G0)) G0 <- v0
  if (is.null(R0)) R0 <- v0
  n <- nrow(d)
  gs <- list("Trait:a" = list(variance = fit_entry("str", numeric(0)), us = fit_us("Trait:a", mv_lower(G0), k),
                              a = fit_entry("vm", NA_real_, struc = fit_rec(n, -7L, "K"))))
  fit_args(d, paste0("y", seq_len(k)), random = "Trait:a", gstruc = gs, rtrait = mv_lower(R0),
           known = list(a = list(matrix = attr(d, "K"), source = "K")), options = options)
}
# M with every eigenvalue of its correlation form below f raised to f, the
# eigenvectors and the variances kept: the floor on which the Cholesky
# chart maps a singular matrix back (4.21e-8, sqrt(8) 2^-26).
us_floor <- function(M, f = 4.2146848510894035e-08) {
  sd <- sqrt(diag(M))
  e <- eigen(M / tcrossprod(sd), symmetric = TRUE)
  (e$vectors %*% diag(pmax(e$values, f), nrow(M)) %*% t(e$vectors)) * tcrossprod(sd)
}
us_case_problem <- function(d, k)
  us_dense_problem(d[paste0("y", seq_len(k))], matrix(1, nrow(d), 1), diag(nrow(d)), attr(d, "K"))

# Two traits on 40 groups of 5 units, genetic correlation 0.99 over the
# groups, residual correlation 0.3, and its fit (G over the groups'
# identity, from the diagonal of half the responses' variances).
us_groups_case <- function(seed) {
  set.seed(seed)
  G0 <- 0.5 * matrix(c(1, .99, .99, 1), 2)
  R0 <- matrix(c(1, .3, .3, 1), 2)
  u <- matrix(rnorm(80), 40) %*% chol(G0 + diag(1e-9, 2))
  e <- matrix(rnorm(400), 200) %*% chol(R0)
  d <- data.frame(g = factor(rep(1:40, each = 5)))
  Y <- u[d$g, ] + e
  d$y1 <- Y[, 1]
  d$y2 <- Y[, 2]
  d
}
us_groups_args <- function(d, options = list()) {
  v0 <- diag(apply(as.matrix(d[c("y1", "y2")]), 2, var) / 2)
  gs <- list(gg = list(variance = fit_entry("str", numeric(0)), us = fit_us("gg", mv_lower(v0), 2),
                       id = fit_entry("id", NA_real_, struc = fit_rec(40, 0))))
  fit_args(d, c("y1", "y2"), random = "Trait:g", str.group = list(gg = "Trait:g"), gstruc = gs, rtrait = mv_lower(v0),
           options = utils::modifyList(list(maxit = 100L), options))
}
