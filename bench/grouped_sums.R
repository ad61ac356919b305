# One REML iteration of a multi-trait model from sums over the records taken
# once, in R, as a prototype of a grouped record path. The residual is one
# US matrix R0 over the q traits within records and there are no record
# weights, so every quantity of an iteration that walks the records is a
# function of, per pattern p of present traits and per trait pair (s, t):
#   M[p, s, t] = sum_i w_is' w_it  (w_is: design row of trait s of record i
#                                   over all equations, fixed and random)
#   Sxy[p, s, t] = sum_i w_is' y_it,  Syy[p, s, t] = sum_i y_is y_it,  n_p.
# With Rp = R0 restricted to the traits of p, Ri = Rp^-1, b all solutions
# and Ci the inverse of the coefficient matrix:
#   C = sum_p sum_st Ri[s, t] M[p, s, t] + G^-1,  rhs likewise from Sxy;
#   y'R^-1 y and log|R| from Syy and n_p;
#   residual sums E[p, s, t] = Syy - b'Sxy[s, t] - b'Sxy[t, s] + b'M[s, t] b;
#   the trace of an R parameter's score from T[p, s, t] = <Ci, M[p, s, t]>,
#   which reads Ci on the pattern of C's data part only;
#   working variates q_k,i = D_k (y_i - W_i b) + W_i h_k (D_k = dR Ri for an
#   R parameter, h_k = dG G^-1 u for a G one), so q_k'R^-1 q_l and
#   W'R^-1 q_k, hence the AI matrix, follow from M, Sxy and E.
# An iteration then costs O(nonzeros of C) plus the factorization and the
# inverse elements. The script checks loglik, scores and AI against the
# REML of tests/testthat/helper-mme.R on a small problem (dense inverse),
# and times, at m records (default 1e6), the set-up of the sums against the
# per-iteration work without the inverse elements (which Matrix does not
# form) and Matrix's supernodal Cholesky of the same C.
# Usage: Rscript bench/grouped_sums.R [records]   (from the package source)
suppressMessages(library(Matrix))
source(file.path("tests", "testthat", "helper-mme.R"))

args <- commandArgs(trailingOnly = TRUE)
records <- if (length(args) >= 1) as.numeric(args[1]) else 1e6

# The sums of problem pr (helper-mme.R's mme_problem): one entry per pattern,
# its present traits S and the sums over its records for s, t in S.
grouped_sums <- function(pr) {
  rows <- pr$row_of
  gs <- lapply(split(seq_len(pr$n), pr$pattern), function(recs) {
    S <- which(pr$present[recs[1], ])
    if (length(S) == 0) return(NULL)
    Wt <- lapply(S, function(s) pr$W[rows[recs, s], , drop = FALSE])
    yt <- lapply(S, function(s) pr$y[rows[recs, s]])
    k <- seq_along(S)
    list(S = S, n = length(recs),
         M = lapply(k, function(a) lapply(k, function(c) crossprod(Wt[[a]], Wt[[c]]))),
         Sxy = lapply(k, function(a) lapply(k, function(c) as.vector(crossprod(Wt[[a]], yt[[c]])))),
         Syy = outer(k, k, Vectorize(function(a, c) sum(yt[[a]] * yt[[c]]))))
  })
  unname(Filter(Negate(is.null), gs))
}

# Sum over the patterns of sum_st A_p[s, t] X[p, s, t], X a list field.
contract <- function(gs, A, field) {
  out <- 0
  for (p in seq_along(gs)) {
    g <- gs[[p]]
    k <- seq_along(g$S)
    for (a in k) for (c in k) if (A[[p]][a, c] != 0) out <- out + A[[p]][a, c] * g[[field]][[a]][[c]]
  }
  out
}

# G^-1 and log|G| of the random terms at the split parameters s.
g_inverse <- function(pr, s) {
  Ginv <- list()
  logG <- 0
  for (k in seq_along(pr$terms)) {
    t <- pr$terms[[k]]
    Ginv[[k]] <- kronecker(t$Kinv, solve(s$G[[k]]))
    logG <- logG + t$m * as.numeric(determinant(s$G[[k]])$modulus) + pr$q * t$logdetK
  }
  list(Ginv = Ginv, logG = logG)
}

# The coefficient matrix, right-hand side, solutions and log-likelihood at
# th from the sums alone.
grouped_equations <- function(pr, gs, th) {
  s <- mme_split(pr, th)
  Ri <- lapply(gs, function(g) solve(s$R0[g$S, g$S, drop = FALSE]))
  gi <- g_inverse(pr, s)
  Cd <- contract(gs, Ri, "M")  # the data part
  C <- Cd
  if (length(gi$Ginv) > 0) C <- C + bdiag(c(list(Matrix(0, pr$p, pr$p)), gi$Ginv))
  C <- forceSymmetric(as(C, "CsparseMatrix"))
  rhs <- contract(gs, Ri, "Sxy")
  yRy <- sum(mapply(function(g, A) sum(A * g$Syy), gs, Ri))
  logR <- sum(mapply(function(g, A) -g$n * as.numeric(determinant(A)$modulus), gs, Ri))
  L <- Cholesky(C, perm = TRUE, super = TRUE)
  b <- as.vector(solve(L, rhs, system = "A"))
  ll <- -0.5 * (logR + gi$logG + 2 * as.numeric(determinant(L, sqrt = TRUE)$modulus) + yRy - sum(b * rhs))
  list(s = s, Ri = Ri, C = C, Cd = Cd, L = L, b = b, ll = ll)
}

# Residual sums E[p] (|S| x |S|) at the solutions b.
residual_sums <- function(gs, b) {
  lapply(gs, function(g) {
    k <- seq_along(g$S)
    outer(k, k, Vectorize(function(a, c)
      g$Syy[a, c] - sum(b * g$Sxy[[a]][[c]]) - sum(b * g$Sxy[[c]][[a]]) + sum(b * (g$M[[a]][[c]] %*% b))))
  })
}

# Loglik, scores and AI at th from the sums, with Ci the dense inverse of
# the equations (a small problem) or NULL (times only; scores' traces 0).
grouped_score <- function(pr, gs, th, Ci_of = function(z) as.matrix(solve(z$L, Diagonal(ncol(z$C)), system = "A"))) {
  z <- grouped_equations(pr, gs, th)
  Ci <- if (is.null(Ci_of)) NULL else Ci_of(z)
  E <- residual_sums(gs, z$b)
  q <- pr$q
  unit <- function(i, j) {
    M <- matrix(0, q, q)
    M[i, j] <- M[j, i] <- 1
    M
  }
  nx <- length(z$b)
  # Each working variate as (D_p per pattern, h over the equations).
  wv <- list()
  tr <- numeric()
  at <- pr$p
  for (k in seq_along(pr$terms)) {
    t <- pr$terms[[k]]
    idx <- at + seq_len(t$m * q)
    at <- at + t$m * q
    U <- matrix(z$b[idx], t$m, q, byrow = TRUE)
    G0i <- solve(z$s$G[[k]])
    for (e in seq_len(nrow(pr$ij))) {
      Ee <- unit(pr$ij[e, 1], pr$ij[e, 2])
      h <- numeric(nx)
      h[idx] <- as.vector(t(U %*% t(Ee %*% G0i)))
      wv[[length(wv) + 1]] <- list(D = lapply(gs, function(g) matrix(0, length(g$S), length(g$S))), h = h)
      trG <- if (is.null(Ci)) 0 else sparse_dot(Ci[idx, idx], kronecker(t$Kinv, G0i %*% Ee %*% G0i))
      tr <- c(tr, t$m * sum(diag(G0i %*% Ee)) - trG)
    }
  }
  Tst <- if (is.null(Ci)) NULL else lapply(gs, function(g) {
    k <- seq_along(g$S)
    outer(k, k, Vectorize(function(a, c) sparse_dot(Ci, g$M[[a]][[c]])))
  })
  for (e in seq_len(nrow(pr$ij))) {
    dR <- lapply(gs, function(g) unit(pr$ij[e, 1], pr$ij[e, 2])[g$S, g$S, drop = FALSE])
    D <- mapply(function(d, A) d %*% A, dR, z$Ri, SIMPLIFY = FALSE)
    wv[[length(wv) + 1]] <- list(D = D, h = numeric(nx))
    trR <- sum(mapply(function(g, d, A) g$n * sum(diag(A %*% d)), gs, dR, z$Ri))
    trC <- if (is.null(Ci)) 0 else sum(mapply(function(Tp, d, A) sum((A %*% d %*% A) * Tp), Tst, dR, z$Ri))
    tr <- c(tr, trR - trC)
  }
  # e'R^-1 q_k = sum_p tr(D_k' Ri E) + sum_st Ri[s, t] (Sxy[t, s] - M[s, t] b)'h_k:
  # the quadratic term of the score (y'P q_k).
  Mb <- lapply(gs, function(g) lapply(seq_along(g$S), function(a) lapply(seq_along(g$S), function(c)
    as.vector(g$M[[a]][[c]] %*% z$b))))
  # F[p][[s]][[t]] = Sxy[s, t] - M[s, t] b = sum_i w_is' e_it.
  F <- lapply(seq_along(gs), function(p) lapply(seq_along(gs[[p]]$S), function(a)
    lapply(seq_along(gs[[p]]$S), function(c) gs[[p]]$Sxy[[a]][[c]] - Mb[[p]][[a]][[c]])))
  eRq <- function(w) sum(mapply(function(d, A, Ep) sum((A %*% d) * Ep), w$D, z$Ri, E)) +
    sum(vapply(seq_along(gs), function(p) {
      A <- z$Ri[[p]]
      k <- seq_along(gs[[p]]$S)
      s <- 0
      for (a in k) for (c in k) s <- s + A[a, c] * sum(F[[p]][[a]][[c]] * w$h)
      s
    }, 0))
  score <- -0.5 * tr + 0.5 * vapply(wv, eRq, 0)
  # W'R^-1 q_k and q_k'R^-1 q_l from the sums.
  WRq <- function(w) {
    out <- as.vector(z$Cd %*% w$h)
    for (p in seq_along(gs)) {
      B <- z$Ri[[p]] %*% w$D[[p]]
      k <- seq_along(gs[[p]]$S)
      for (a in k) for (c in k) if (B[a, c] != 0) out <- out + B[a, c] * F[[p]][[a]][[c]]
    }
    out
  }
  qRq <- function(w1, w2) {
    s <- 0
    for (p in seq_along(gs)) {
      g <- gs[[p]]
      A <- z$Ri[[p]]
      k <- seq_along(g$S)
      s <- s + sum((t(w1$D[[p]]) %*% A %*% w2$D[[p]]) * E[[p]])
      B12 <- t(w1$D[[p]]) %*% A  # e' D1' Ri (W h2)
      B21 <- t(w2$D[[p]]) %*% A
      for (a in k) for (c in k) {
        s <- s + B12[a, c] * sum(F[[p]][[c]][[a]] * w2$h) + B21[a, c] * sum(F[[p]][[c]][[a]] * w1$h) +
          A[a, c] * sum(w1$h * (g$M[[a]][[c]] %*% w2$h))
      }
    }
    s
  }
  V <- vapply(wv, WRq, numeric(nx))
  CiV <- as.matrix(solve(z$L, V, system = "A"))
  n <- length(wv)
  ai <- matrix(0, n, n)
  for (k in seq_len(n)) for (l in seq_len(k)) ai[k, l] <- ai[l, k] <- 0.5 * (qRq(wv[[k]], wv[[l]]) - sum(V[, k] * CiV[, l]))
  list(ll = z$ll, score = score, ai = ai, z = z)
}

# Two traits per record, random Trait:g of nlev levels (US x I), US
# residual, a tenth of y2 missing.
simulate <- function(m, nlev, seed = 6) {
  set.seed(seed)
  g <- sample(nlev, m, replace = TRUE)
  u <- matrix(rnorm(2 * nlev), nlev) %*% chol(matrix(c(1, 0.5, 0.5, 2), 2))
  x <- round(runif(m, 0, 2), 2)
  e <- matrix(rnorm(2 * m), m) %*% chol(matrix(c(1.5, 0.3, 0.3, 1), 2))
  Y <- cbind(10 + u[g, 1] + 0.5 * x + e[, 1], 5 + u[g, 2] - 0.3 * x + e[, 2])
  Y[sample(m, m %/% 10), 2] <- NA
  Z <- sparseMatrix(i = seq_len(m), j = g, x = 1, dims = c(m, nlev))
  mme_problem(Y, cbind(1, x), list(list(Z = Z, type = "us")))
}

th <- c(0.9, 0.4, 1.8, 1.4, 0.25, 1.1)  # G0 lower triangle, then R0's

# The checks on small problems against helper-mme.R's score and AI: two
# traits (two patterns), and three traits with a sixth of the responses
# missing at random (up to seven patterns).
rel <- function(a, b) max(abs(a - b)) / max(abs(b))
check <- function(label, pr, th) {
  ref <- mme_score(pr, th)
  got <- grouped_score(pr, grouped_sums(pr), th)
  cat(sprintf("%s: relative difference to the record-wise REML: loglik %.1e  scores %.1e  AI %.1e\n",
              label, abs(got$ll - ref$ll) / abs(ref$ll), rel(got$score, ref$score), rel(got$ai, ref$ai)))
}
check("two traits, 600 records, 40 levels", simulate(600, 40), th)
set.seed(8)
n3 <- 450
g3 <- sample(30, n3, replace = TRUE)
x3 <- runif(n3)
Y3 <- matrix(rnorm(3 * n3), n3) + outer(x3, 1:3) + matrix(rnorm(90), 30)[g3, ]
Y3[sample(3 * n3, n3 / 2)] <- NA
Y3[rowSums(is.na(Y3)) == 3, 1] <- 0.5
pr3 <- mme_problem(Y3, cbind(1, x3), list(list(Z = sparseMatrix(i = seq_len(n3), j = g3, x = 1, dims = c(n3, 30)), type = "us")))
check(sprintf("three traits, %d records, %d patterns", n3, length(unique(pr3$pattern))), pr3,
      c(1, 0.3, 1.2, 0.2, 0.1, 0.9, 1.1, 0.2, 1.3, 0.1, 0.3, 1))

# Times at the size of the bench.
pr <- simulate(records, 1e4)
t_set <- system.time(gs <- grouped_sums(pr))[["elapsed"]]
t_it <- system.time(it <- grouped_score(pr, gs, th, Ci_of = NULL))[["elapsed"]]
C <- it$z$C
t_chol <- min(replicate(3, system.time({
  Ci <- C
  Ci@factors <- list()
  Cholesky(Ci, perm = TRUE, super = TRUE)
})[["elapsed"]]))
nnzM <- sum(vapply(gs, function(g) sum(vapply(unlist(g$M, recursive = FALSE), function(M) length(M@x), 0)), 0))
cat(sprintf("%d records, 1e4 levels: sums once %.2f s (nonzeros of all M %d, of C %d); one iteration from the sums without the inverse elements %.3f s; Cholesky %.3f s\n",
            as.integer(records), t_set, as.integer(nnzM), length(C@x), t_it, t_chol))
