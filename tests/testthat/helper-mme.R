# An independent REML of multi-trait models on the mixed-model equations,
# with Matrix's sparse Cholesky: no dense V, so it serves where V is too
# large to form (the score takes the dense inverse of the equations, a few
# thousand of them at the most). The records give one row per trait (trait
# fastest), the rows of missing responses left out; the residual is one US
# matrix R0 over the traits within records, so R is block diagonal with R0
# restricted to each record's present traits.
#
#   Y       n x q matrix of the responses (NA: missing)
#   Xr      n x k record design of the fixed terms: every column is fitted
#           once per trait (Trait, Trait:x)
#   random  random terms, each list(Z = n x m record design, type = "us"
#           (G = K (x) G0 with G0 a q x q US matrix) or "idv" (one variance
#           for all m q effects, K = I), Kinv = K^-1 (default identity),
#           logdetK = log|K| (default 0))
# The parameters th: per random term the lower triangle of G0 row by row
# (or its one variance), then that of R0, in the order the fit names them.
mme_problem <- function(Y, Xr, random = list()) {
  suppressPackageStartupMessages(requireNamespace("Matrix"))
  Y <- as.matrix(Y)
  n <- nrow(Y)
  q <- ncol(Y)
  present <- !is.na(Y)
  keep <- as.vector(t(present))
  Iq <- Matrix::Diagonal(q)
  X <- kronecker(Matrix::Matrix(Xr, sparse = TRUE), Iq)[keep, , drop = FALSE]
  terms <- lapply(random, function(t) {
    t$m <- ncol(t$Z)
    t$Zt <- kronecker(Matrix::Matrix(t$Z, sparse = TRUE), Iq)[keep, , drop = FALSE]
    if (is.null(t$Kinv)) t$Kinv <- Matrix::Diagonal(t$m)
    if (is.null(t$logdetK)) t$logdetK <- 0
    t$npar <- if (t$type == "us") q * (q + 1) / 2 else 1
    t
  })
  N <- sum(keep)
  # The row of each present response among the rows kept (0: missing).
  row_of <- t(matrix(cumsum(keep) * keep, q, n))
  # The elements (i, j) of a lower triangle row by row, and dR/dR0[i, j]:
  # the records' rows of traits i and j where both are present.
  ij <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
  dR <- lapply(seq_len(nrow(ij)), function(e) {
    both <- present[, ij[e, 1]] & present[, ij[e, 2]]
    a <- row_of[both, ij[e, 1]]
    b <- row_of[both, ij[e, 2]]
    off <- ij[e, 1] != ij[e, 2]
    Matrix::sparseMatrix(i = c(a, if (off) b), j = c(b, if (off) a), x = 1, dims = c(N, N))
  })
  list(y = as.vector(t(Y))[keep], present = present, pattern = apply(present, 1, paste, collapse = ""),
       row_of = row_of, ij = ij, dR = dR, X = X, W = do.call(cbind, c(list(X), lapply(terms, `[[`, "Zt"))),
       terms = terms, n = n, q = q, p = ncol(X), N = N)
}

# A q x q symmetric matrix from its lower triangle row by row.
lower_matrix <- function(v, q) {
  M <- matrix(0, q, q)
  M[upper.tri(M, diag = TRUE)] <- v
  M[lower.tri(M)] <- t(M)[lower.tri(M)]
  M
}

# The G0 of each random term and R0 at th.
mme_split <- function(pr, th) {
  k <- 0
  G <- lapply(pr$terms, function(t) {
    v <- th[k + seq_len(t$npar)]
    k <<- k + t$npar
    if (t$type == "us") lower_matrix(v, pr$q) else v
  })
  list(G = G, R0 = lower_matrix(th[k + seq_len(nrow(pr$ij))], pr$q))
}

# R^-1 (sparse, block diagonal by record) and log|R| at R0.
mme_rinv <- function(pr, R0) {
  blocks <- list()
  logdet <- 0
  for (p in unique(pr$pattern)) {
    recs <- which(pr$pattern == p)
    S <- which(pr$present[recs[1], ])
    if (length(S) == 0) next
    M <- R0[S, S, drop = FALSE]
    logdet <- logdet + length(recs) * as.numeric(determinant(M)$modulus)
    rows <- pr$row_of[recs, S, drop = FALSE]
    ab <- expand.grid(a = seq_along(S), b = seq_along(S))
    blocks[[length(blocks) + 1]] <- list(i = as.vector(rows[, ab$a]), j = as.vector(rows[, ab$b]),
                                         x = rep(solve(M)[cbind(ab$a, ab$b)], each = length(recs)))
  }
  list(Rinv = Matrix::sparseMatrix(i = unlist(lapply(blocks, `[[`, "i")), j = unlist(lapply(blocks, `[[`, "j")),
                                   x = unlist(lapply(blocks, `[[`, "x")), dims = c(pr$N, pr$N)),
       logdet = logdet)
}

# The REML log-likelihood in the fit's form, -1/2 (log|V| + log|X'V^-1X| +
# y'Py), through log|V| + log|X'V^-1X| = log|R| + log|G| + log|C| with C
# the coefficient matrix; -Inf where a G0 or R0 is not positive definite.
# With pieces, the list of what the score and the AI matrix need.
mme_loglik <- function(pr, th, pieces = FALSE) {
  s <- mme_split(pr, th)
  pd <- function(M) min(eigen(as.matrix(M), symmetric = TRUE, only.values = TRUE)$values) > 0
  if (!pd(s$R0) || !all(vapply(s$G, pd, TRUE))) return(if (pieces) NULL else -Inf)
  r <- mme_rinv(pr, s$R0)
  Ginv <- list()
  logG <- 0
  for (k in seq_along(pr$terms)) {
    t <- pr$terms[[k]]
    if (t$type == "us") {
      Ginv[[k]] <- kronecker(t$Kinv, solve(s$G[[k]]))
      logG <- logG + t$m * as.numeric(determinant(s$G[[k]])$modulus) + pr$q * t$logdetK
    } else {
      Ginv[[k]] <- Matrix::Diagonal(t$m * pr$q) / s$G[[k]]
      logG <- logG + t$m * pr$q * log(s$G[[k]])
    }
  }
  RW <- r$Rinv %*% pr$W
  C <- Matrix::crossprod(pr$W, RW)
  if (length(Ginv) > 0) C <- C + Matrix::bdiag(c(list(Matrix::Matrix(0, pr$p, pr$p)), Ginv))
  C <- Matrix::forceSymmetric(C)
  L <- Matrix::Cholesky(C, perm = TRUE, LDL = FALSE)
  Ry <- as.vector(r$Rinv %*% pr$y)
  rhs <- as.vector(Matrix::crossprod(pr$W, Ry))
  b <- as.vector(Matrix::solve(L, rhs, system = "A"))
  ll <- -0.5 * (r$logdet + logG + as.numeric(Matrix::determinant(C, logarithm = TRUE)$modulus) +
                  sum(pr$y * Ry) - sum(b * rhs))
  if (!pieces) return(ll)
  list(ll = ll, s = s, Rinv = r$Rinv, RW = RW, L = L, b = b, Py = Ry - as.vector(RW %*% b))
}

# sum(M * S) over the entries of the sparse matrix S, M dense.
sparse_dot <- function(M, S) {
  S <- methods::as(methods::as(S, "generalMatrix"), "TsparseMatrix")
  sum(S@x * M[cbind(S@i + 1L, S@j + 1L)])
}

# The score and the AI matrix at th: for every parameter the working
# variate w = dV P y, the score -1/2 tr(P dV) + 1/2 y'P dV P y, the traces
# through the inverse coefficient matrix Ci (dense):
#   R0[i, j]: tr(R^-1 dR) - tr(Ci W'R^-1 dR R^-1 W)
#   G0[i, j]: m tr(G0^-1 E) - tr(Ci_ZZ (K^-1 (x) G0^-1 E G0^-1))
# and AI = 1/2 w'P w.
mme_score <- function(pr, th) {
  z <- mme_loglik(pr, th, pieces = TRUE)
  Ci <- as.matrix(Matrix::solve(z$L, Matrix::Diagonal(ncol(pr$W)), system = "A"))
  q <- pr$q
  E <- function(e) {
    M <- matrix(0, q, q)
    M[pr$ij[e, 1], pr$ij[e, 2]] <- M[pr$ij[e, 2], pr$ij[e, 1]] <- 1
    M
  }
  tr <- wv <- list()
  at <- pr$p
  for (k in seq_along(pr$terms)) {
    t <- pr$terms[[k]]
    idx <- at + seq_len(t$m * q)
    at <- at + t$m * q
    u <- z$b[idx]
    CZ <- Ci[idx, idx]
    if (t$type == "us") {
      G0i <- solve(z$s$G[[k]])
      U <- matrix(u, t$m, q, byrow = TRUE)
      for (e in seq_len(nrow(pr$ij))) {
        # dG G^-1 u = (I (x) E G0^-1) u: no K needed.
        wv[[length(wv) + 1]] <- as.vector(t$Zt %*% as.vector(t(U %*% t(E(e) %*% G0i))))
        tr[[length(tr) + 1]] <- t$m * sum(diag(G0i %*% E(e))) - sparse_dot(CZ, kronecker(t$Kinv, G0i %*% E(e) %*% G0i))
      }
    } else {
      s2 <- z$s$G[[k]]
      wv[[length(wv) + 1]] <- as.vector(t$Zt %*% u) / s2
      tr[[length(tr) + 1]] <- t$m * q / s2 - sum(diag(CZ)) / s2^2
    }
  }
  for (D in pr$dR) {
    wv[[length(wv) + 1]] <- as.vector(D %*% z$Py)
    tr[[length(tr) + 1]] <- sum(z$Rinv * D) - sparse_dot(Ci, Matrix::crossprod(z$RW, D %*% z$RW))
  }
  Q <- do.call(cbind, wv)
  PQ <- as.matrix(z$Rinv %*% Q - z$RW %*% Matrix::solve(z$L, Matrix::crossprod(z$RW, Q), system = "A"))
  list(ll = z$ll, score = -0.5 * unlist(tr) + 0.5 * drop(crossprod(Q, z$Py)), ai = 0.5 * crossprod(Q, PQ))
}

# The REML estimates by average-information Newton steps from th0, each
# step halved until the log-likelihood does not fall. Stops when a step
# changes no parameter by more than tol relative. Returns par, ll, the
# score there and the number of steps.
mme_reml <- function(pr, th0, tol = 1e-9, maxit = 50) {
  th <- th0
  for (it in seq_len(maxit)) {
    z <- mme_score(pr, th)
    step <- solve(z$ai, z$score)
    a <- 1
    while (mme_loglik(pr, th + a * step) < z$ll - 1e-12 * abs(z$ll)) {
      a <- a / 2
      if (a < 1e-4) stop("mme_reml: no step from ", paste(signif(th, 6), collapse = " "), " raises the log-likelihood")
    }
    th <- th + a * step
    if (max(abs(a * step) / pmax(1, abs(th))) < tol) break
  }
  z <- mme_score(pr, th)
  list(par = th, ll = z$ll, score = z$score, steps = it)
}

# The precision matrix (sparse, tridiagonal) of an AR(1) correlation of
# order n and correlation r, and the log-determinant of the correlation.
ar1_precision <- function(n, r) {
  if (n == 1) return(Matrix::Diagonal(1))
  Matrix::bandSparse(n, k = c(0, 1), symmetric = TRUE,
                     diagonals = list(c(1, rep(1 + r^2, n - 2), 1) / (1 - r^2), rep(-r / (1 - r^2), n - 1)))
}
ar1_logdet <- function(n, r) (n - 1) * log(1 - r^2)

# The REML log-likelihood in the fit's sigma form, -1/2 (log|V| +
# log|X'V^-1X| + y'Py), of y = X b + Z u + e with var(u) = G and var(e) = R,
# through log|V| + log|X'V^-1X| = log|R| + log|G| + log|C|, C the
# coefficient matrix of the mixed-model equations; G and R enter through
# their (sparse) inverses and log-determinants.
mme_reml_ll <- function(y, X, Z, Ginv, logdetG, Rinv, logdetR) {
  W <- cbind(Matrix::Matrix(X, sparse = TRUE), Z)
  RW <- Rinv %*% W
  C <- Matrix::crossprod(W, RW) + Matrix::bdiag(Matrix::Matrix(0, ncol(X), ncol(X)), Ginv)
  C <- Matrix::forceSymmetric(C)
  Ry <- as.vector(Rinv %*% y)
  rhs <- as.vector(Matrix::crossprod(W, Ry))
  b <- as.vector(Matrix::solve(Matrix::Cholesky(C, perm = TRUE, LDL = FALSE), rhs, system = "A"))
  -0.5 * (logdetR + logdetG + as.numeric(Matrix::determinant(C, logarithm = TRUE)$modulus) + sum(y * Ry) - sum(b * rhs))
}
