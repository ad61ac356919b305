# Pedigree fixtures: calls of the inverse relationship entry and
# independent references built by the tabular method.

ainverse_call <- function(s, d, groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L,
                          selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, fgsx = NULL,
                          debug = 0L) {
  n <- length(s)
  if (is.null(fgsx)) fgsx <- rep(0, n)
  args <- list(nan = n, groups = as.integer(groups), groupOffset = groupOffset,
               fmode = as.integer(fmode), xlink = as.integer(xlink), method = 1L,
               selfing = selfing, ibl = as.integer(ibl), inBreed = inBreed,
               mgs = as.integer(mgs), debug = as.integer(debug),
               pmat = rbind(as.integer(s), as.integer(d)), fgsx = as.numeric(fgsx))
  .Call("ainverse", args, PACKAGE = "velmor")
}

# Symmetric dense matrix from lower-triangle triplets.
triplets_dense <- function(tr, n) {
  m <- matrix(0, n, n)
  m[tr[, 1:2, drop = FALSE]] <- tr[, 3]
  m[tr[, 2:1, drop = FALSE]] <- tr[, 3]
  m
}

# Layout the fit reads: column <= row, rows ascending, diagonal last in a row.
expect_triplet_layout <- function(tr) {
  expect_true(all(tr[, 2] <= tr[, 1]))
  expect_false(is.unsorted(tr[, 1]))
  last <- c(tr[-1, 1] != tr[-nrow(tr), 1], TRUE)
  expect_true(all(tr[last, 1] == tr[last, 2]))
}

# Tabular relationship matrix: identity i takes shares p1[i], p2[i] of its
# parents' rows, and its diagonal from diag_fun(i, A).
tabular <- function(s, d, p1 = rep(0.5, length(s)), p2 = rep(0.5, length(s)), diag_fun) {
  n <- length(s)
  A <- matrix(0, n, n)
  for (i in seq_len(n)) {
    if (i > 1) {
      j <- seq_len(i - 1)
      v <- numeric(i - 1)
      if (s[i] > 0) v <- v + p1[i] * A[s[i], j]
      if (d[i] > 0) v <- v + p2[i] * A[d[i], j]
      A[i, j] <- v
      A[j, i] <- v
    }
    A[i, i] <- diag_fun(i, A)
  }
  A
}

# The textbook autosomal case: A_ii = 1 + A_sd / 2.
tabular_A <- function(s, d) {
  tabular(s, d, diag_fun = function(i, A) 1 + if (s[i] > 0 && d[i] > 0) A[s[i], d[i]] / 2 else 0)
}

lower_of <- function(M) M[lower.tri(M, diag = TRUE)]

expect_ainverse_equals <- function(res, A, tol = 1e-9) {
  n <- nrow(A)
  expect_triplet_layout(res)
  expect_equal(lower_of(triplets_dense(res, n)), lower_of(solve(A)), tolerance = tol)
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = tol)
}

# A random pedigree of overlapping generations with full-sib families and
# inbreeding: parents are drawn from the last `window` identities. A tenth
# of the families have no known dam, and a share `no_sire` of them no known
# sire (with or without their dam).
random_pedigree <- function(n, base = 20, window = 60, seed = 1, no_sire = 0) {
  set.seed(seed)
  s <- d <- integer(n)
  i <- base + 1
  while (i <= n) {
    lo <- max(1, i - window)
    p <- sample(lo:(i - 1), 2)
    k <- min(n - i + 1, sample(1:3, 1))
    s[i:(i + k - 1)] <- p[1]
    d[i:(i + k - 1)] <- if (runif(1) < 0.1) 0L else p[2]
    if (no_sire > 0 && runif(1) < no_sire) s[i:(i + k - 1)] <- 0L
    i <- i + k
  }
  list(s = s, d = d)
}

# A pedigree with prolific sires: `sires` identities among the first 30 sire
# most offspring, dams are drawn from all earlier identities (so mates lie
# below and above their sire), some parents are unknown and some identities
# are selfed (both parents the same).
prolific_pedigree <- function(n, sires = 4, seed = 1) {
  set.seed(seed)
  s <- d <- integer(n)
  for (i in 31:n) {
    s[i] <- if (runif(1) < 0.8) sample(sires, 1) else sample(i - 1, 1)
    d[i] <- if (runif(1) < 0.1) 0L else sample(i - 1, 1)
    if (runif(1) < 0.5) { t <- s[i]; s[i] <- d[i]; d[i] <- t }
    if (runif(1) < 0.02) d[i] <- s[i]
  }
  list(s = s, d = d)
}

# Henderson's rules for the autosomal inverse, given the inbreeding of every
# identity: each identity's contributions are added in pedigree order, and
# the entries come out by row, then column (the diagonal last in its row).
henderson_triplets <- function(s, d, F) {
  n <- length(s)
  Fp <- c(-1, F)  # F of an unknown parent is -1
  rows <- cols <- integer(0)
  vals <- numeric(0)
  for (i in seq_len(n)) {
    delta <- 1 / max(0.5 - 0.25 * (Fp[s[i] + 1] + Fp[d[i] + 1]), 5e-6)
    r <- i; cc <- i; v <- delta
    if (s[i] > 0 && d[i] > 0 && s[i] != d[i]) {
      r <- c(r, s[i], max(s[i], d[i]), d[i], i, i)
      cc <- c(cc, s[i], min(s[i], d[i]), d[i], s[i], d[i])
      v <- c(v, 0.25 * delta, 0.25 * delta, 0.25 * delta, -0.5 * delta, -0.5 * delta)
    } else if (s[i] > 0 && s[i] == d[i]) {
      r <- c(r, s[i], i); cc <- c(cc, s[i], s[i]); v <- c(v, delta, -delta)
    } else if (s[i] > 0 || d[i] > 0) {
      p <- max(s[i], d[i])
      r <- c(r, p, i); cc <- c(cc, p, p); v <- c(v, 0.25 * delta, -0.5 * delta)
    }
    rows <- c(rows, r); cols <- c(cols, cc); vals <- c(vals, v)
  }
  key <- rows * (n + 1) + cols
  slot <- match(key, unique(key))
  sums <- numeric(max(slot))
  for (k in seq_along(vals)) sums[slot[k]] <- sums[slot[k]] + vals[k]
  u <- !duplicated(key)
  out <- cbind(rows[u], cols[u], sums)
  out[order(out[, 1], out[, 2]), , drop = FALSE]
}

# The pedigree ordering by passes: each pass moves every identity with a
# child listed before it (or without a row of its own) to the front, in code
# order, until a pass moves nothing. Returns the final rows, the fourth
# column, the number of passes and, per identity, how its last move was
# reported ("insert", "P1", "P2" or "").
sortped_by_passes <- function(ped, m, col4 = NULL, fg = NA_real_) {
  cur <- matrix(as.integer(ped), ncol = 3)
  v4 <- col4
  how <- character(m)
  inserted <- NULL
  passes <- 0
  repeat {
    passes <- passes + 1
    E <- match(seq_len(m), cur[, 1])
    Fr <- match(seq_len(m), cur[, 2])
    Gr <- match(seq_len(m), cur[, 3])
    ins <- is.na(E) & (!is.na(Fr) | !is.na(Gr))
    p1 <- !ins & !is.na(Fr) & !is.na(E) & Fr < E
    p2 <- !ins & !p1 & !is.na(Gr) & !is.na(E) & Gr < E
    placed <- which(ins | p1 | p2)
    how[placed] <- ifelse(p1, "P1", "P2")[placed]
    if (is.null(inserted)) inserted <- which(ins)
    rest <- cur[!(cur[, 1] %in% placed), 1]
    ord <- c(placed, rest[!duplicated(rest)])
    stopifnot(length(ord) == m)
    nxt <- matrix(0L, m, 3)
    nv <- numeric(m)
    for (h in seq_len(m)) {
      k <- ord[h]
      if (ins[k]) {
        nxt[h, ] <- c(k, 0L, 0L)
        nv[h] <- fg
      } else {
        nxt[h, ] <- cur[E[k], ]
        if (!is.null(v4)) {
          unknown <- cur[E[k], 2] == 0 || cur[E[k], 3] == 0
          v <- v4[E[k]]
          if (is.na(v) && unknown) v <- fg
          if (!is.na(fg) && unknown && v >= 1) v <- 1 - 2^(-v)
          nv[h] <- v
        }
      }
    }
    cur <- nxt
    if (!is.null(v4)) v4 <- nv
    if (length(placed) == 0) break
  }
  how[inserted] <- "insert"
  list(ped = as.integer(cur), col4 = v4, passes = passes, how = how)
}

# A deep pedigree of overlapping generations, renumbered in a random order
# that keeps parents before offspring: parents come from the last `window`
# identities (so every identity descends from most of those before it), and
# some identities are selfed, mated to a parent or have an unknown parent
# (first or second).
deep_shuffled_pedigree <- function(n, window = 25, seed = 1) {
  set.seed(seed)
  s <- d <- integer(n)
  for (i in 6:n) {
    p <- sample(max(1, i - window):(i - 1), 2)
    u <- runif(1)
    if (u < 0.05) p[2] <- p[1]
    else if (u < 0.1 && s[p[1]] > 0) p[2] <- s[p[1]]
    else if (u < 0.2) p[2] <- 0L
    if (runif(1) < 0.5) p <- rev(p)
    s[i] <- p[1]
    d[i] <- p[2]
  }
  # Random numbering: draw each next identity among those whose parents are
  # numbered.
  code <- integer(n)
  kids <- split(c(seq_len(n), seq_len(n)), factor(c(s, d), levels = seq_len(n)))
  waiting <- (s > 0) + (d > 0 & d != s)
  ready <- which(waiting == 0)
  for (k in seq_len(n)) {
    j <- if (length(ready) == 1) ready else sample(ready, 1)
    ready <- ready[ready != j]
    code[j] <- k
    for (c in unique(kids[[j]])) {
      waiting[c] <- waiting[c] - 1
      if (waiting[c] == 0) ready <- c(ready, c)
    }
  }
  relabel <- function(p) ifelse(p > 0, code[pmax(p, 1)], 0L)
  o <- order(code)
  list(s = relabel(s)[o], d = relabel(d)[o])
}

# Breeding values of q traits down a pedigree (s, d), drawn from the RNG as
# it stands: an animal's row is its parents' mean plus a Mendelian sampling
# term of covariance (1 - known parents / 4) G.
breeding_values <- function(ped, G) {
  n <- length(ped$s)
  L <- chol(as.matrix(G))
  u <- matrix(0, n, ncol(L))
  for (i in seq_len(n)) {
    p <- c(ped$s[i], ped$d[i])
    p <- p[p > 0]
    u[i, ] <- colSums(u[p, , drop = FALSE]) / 2 + sqrt(1 - length(p) / 4) * drop(rnorm(ncol(L)) %*% L)
  }
  u
}

# One record per animal of a pedigree (s, d): y = 10 + breeding value +
# residual, the breeding values drawn down the pedigree as the parents' mean
# plus a Mendelian sampling term (genetic variance 1, residual variance 1.5).
# The animals are the factor a of n levels.
pedigree_records <- function(ped, seed = 3) {
  n <- length(ped$s)
  set.seed(seed)
  u <- numeric(n)
  for (i in seq_len(n)) {
    ps <- c(ped$s[i], ped$d[i])
    known_parents <- ps[ps > 0]
    u[i] <- sum(u[known_parents]) / 2 + rnorm(1, sd = sqrt(1 - length(known_parents) / 4))
  }
  d <- data.frame(a = factor(seq_len(n), levels = seq_len(n)))
  d$y <- 10 + u + rnorm(n, sd = sqrt(1.5))
  d
}
