# Times the absorption against Matrix's sparse Cholesky on the same
# coefficient matrix and the same elimination order, in the same run:
#  - animal models of n animals (simulated pedigree, one record each, the
#    inverse relationship matrix by the rules without inbreeding);
#  - a crossed model of the shape of lme4's InstEval (73,421 records; crossed
#    random factors s and d; dept fixed).
# The order is the AMD order of Matrix::Cholesky(perm = TRUE) on the sparse
# equations; the absorption (bench/absorb_file.cpp, compiled here over the
# core sources) and Matrix::Cholesky(perm = FALSE, super = TRUE / FALSE) then
# factor the same matrix in that order. Printed: times, ratios, and the
# log-determinants of both sides as a check.
# Usage: Rscript bench/absorb.R [animals ...]   (default 1e5 4e5)
# ABSORB_COMPARE="2 128" also runs the absorption under that dense-tail rule
# (density, rows; a density above 1: row by row throughout) and prints it.
# ABSORB_KEEP=dir keeps the matrix files there. ABSORB_VS_LINKED=1 also times
# the absorption on linked rows (the store's own layout) beside contiguous
# rows, whatever the library would choose for the problem's size, and the
# linked rows once more with every update merged as it comes (not deferred).
# Run from the package source directory.
suppressMessages(library(Matrix))

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) >= 1) as.numeric(args) else c(1e5, 4e5)

root <- getwd()
bin <- file.path(tempdir(), "absorb_file")
# The sources of the computing core: every file outside src/front that does
# not include R's headers (those named *_r.cpp).
core <- Sys.glob(file.path(root, "src", c("core/*", "predict", "glmm", "tools"), "*.cpp"))
srcs <- c(file.path(root, "bench", "absorb_file.cpp"), core[!grepl("_r\\.cpp$", core)],
          file.path(root, "tests", "cpp", "bridge_stub.cpp"))
rc <- system2("g++", c("-O2", "-std=c++17", "-ffp-contract=off", "-fno-strict-aliasing",
                       paste0("-I", file.path(root, "src")), paste0("-I", file.path(root, "tests", "cpp")),
                       srcs, "-o", bin))
if (rc != 0) stop("build failed")

# Best of reps calls of Cholesky on fresh copies of M: Matrix keeps a
# factorization it made with the matrix, which a second call would reuse.
chol_time <- function(M, super, reps = 3) {
  min(vapply(seq_len(reps), function(i) {
    Mi <- M
    Mi@factors <- list()
    system.time(Cholesky(Mi, perm = FALSE, super = super))[["elapsed"]]
  }, 0))
}

# Augmented cross-product [y X Z]'[y X Z] plus the random terms' inverse
# structures, equation 1 the response, the nd - 1 fixed equations next.
coefficients <- function(y, X, Z, G) {
  W <- cbind(y, X, Z)
  C <- crossprod(W)
  nd <- 1 + ncol(X)
  C[-seq_len(nd), -seq_len(nd)] <- C[-seq_len(nd), -seq_len(nd)] + G
  list(C = as(forceSymmetric(C, "L"), "CsparseMatrix"), nd = nd)
}

compare <- function(name, C, nd) {
  neq <- nrow(C)
  sp <- C[-seq_len(nd), -seq_len(nd)]
  amd <- Cholesky(sp, perm = TRUE, super = FALSE, LDL = FALSE)@perm + 1L
  # Positions: the first equation AMD eliminates goes to the highest position.
  p <- c(seq_len(nd), nd + rev(amd))
  Cp <- C[p, p]
  tr <- summary(tril(as(Cp, "generalMatrix")))
  tr <- tr[order(tr$i, tr$j), ]
  # Matrix factors the equations 2..neq, first column first: the reverse of
  # the positions.
  M <- Cp[rev(seq_len(neq))[-neq], rev(seq_len(neq))[-neq]]
  ts <- chol_time(M, TRUE)
  tn <- chol_time(M, FALSE)
  Lf <- Cholesky(M, perm = FALSE, super = FALSE)
  ldM <- 2 * as.numeric(determinant(Lf, sqrt = TRUE, logarithm = TRUE)$modulus)
  nnzL <- length(as(Lf, "sparseMatrix")@x)
  file <- tempfile(fileext = ".bin")
  con <- file(file, "wb")
  writeBin(c(as.integer(neq), as.integer(nd), nrow(tr)), con)
  writeBin(as.integer(c(2 * nnzL + 4 * neq + 1e6, 0)), con)  # 64-bit count, little-endian
  writeBin(as.integer(tr$i), con)
  writeBin(as.integer(tr$j), con)
  writeBin(as.double(tr$x), con)
  close(con)
  run <- function(extra = character(), env = character()) {
    out <- system2(bin, c(file, extra), stdout = TRUE, env = env)
    as.numeric(strsplit(trimws(out), " +")[[1]])
  }
  r <- lapply(1:3, function(i) run())
  ta <- min(vapply(r, `[`, 0, 1))
  r <- r[[1]]
  cat(sprintf("%-22s neq %7d  L nnz %9.0f  absorb %6.3f s  Cholesky super %6.3f s  simplicial %6.3f s  absorb/super %5.2f  absorb/simpl %5.2f\n",
              name, neq, nnzL, ta, ts, tn, ta / ts, ta / tn))
  cat(sprintf("%-22s logdet absorb %.10g  Matrix %.10g  ifail %g\n", "", r[2], ldM, r[4]))
  if (nzchar(Sys.getenv("ABSORB_VS_LINKED"))) {
    # The same absorption on linked and on contiguous rows, runs alternating.
    t2 <- replicate(3, c(run(env = "ABSORB_CONTIGUOUS=1")[1], run(env = "ABSORB_LINKED=1")[1],
                         run(env = c("ABSORB_LINKED=1", "ABSORB_IMMEDIATE=1"))[1]))
    tc <- min(t2[1, ]); tl <- min(t2[2, ]); ti <- min(t2[3, ])
    cat(sprintf("%-22s contiguous %6.3f s  linked %6.3f s  linked, immediate %6.3f s  linked/contiguous %5.2f  contiguous/super %5.2f  linked/super %5.2f  immediate/super %5.2f\n",
                "", tc, tl, ti, tl / tc, tc / ts, tl / ts, ti / ts))
  }
  if (nzchar(Sys.getenv("ABSORB_COMPARE"))) {
    s <- run(strsplit(Sys.getenv("ABSORB_COMPARE"), " ")[[1]])
    cat(sprintf("%-22s rule %s: absorb %6.3f s  logdet %.10g  y'Py %.10g (default y'Py %.10g)\n", "",
                Sys.getenv("ABSORB_COMPARE"), s[1], s[2], s[3], r[3]))
  }
  if (nzchar(Sys.getenv("ABSORB_KEEP"))) file.copy(file, file.path(Sys.getenv("ABSORB_KEEP"), paste0(gsub(" ", "_", name), ".bin")), overwrite = TRUE)
  unlink(file)
}

animal <- function(n, seed = 3) {
  set.seed(seed)
  base <- 200
  window <- 400
  s <- d <- integer(n)
  i <- seq.int(base + 1, n)
  lo <- pmax(1L, i - window)
  s[i] <- as.integer(lo + floor(runif(length(i)) * (i - lo)))
  d[i] <- as.integer(lo + floor(runif(length(i)) * (i - lo)))
  s[runif(n) < 0.1] <- 0L
  d[runif(n) < 0.2] <- 0L
  s[s >= seq_len(n)] <- 0L
  d[d >= seq_len(n)] <- 0L
  known <- (s > 0) + (d > 0)
  alpha <- 4 / (4 - known)  # 1, 4/3, 2
  id <- seq_len(n)
  ii <- c(id, s, d, s, d, s)
  jj <- c(id, id, id, s, d, d)
  xx <- c(alpha, -alpha / 2, -alpha / 2, alpha / 4, alpha / 4, alpha / 4)
  keep <- ii > 0 & jj > 0
  ii <- ii[keep]; jj <- jj[keep]; xx <- xx[keep]
  up <- ii > jj
  t <- ii[up]; ii[up] <- jj[up]; jj[up] <- t
  Ainv <- sparseMatrix(i = ii, j = jj, x = xx, dims = c(n, n), symmetric = TRUE)
  y <- 10 + rnorm(n)
  X <- matrix(1, n, 1)
  Z <- sparseMatrix(i = id, j = id, x = 1, dims = c(n, n))
  coefficients(y, X, Z, Ainv * 1.5)
}

for (n in sizes) {
  m <- animal(n)
  compare(sprintf("animal %g", n), m$C, m$nd)
}

d <- as.data.frame(lme4::InstEval)
y <- as.numeric(d$y)
X <- sparse.model.matrix(~ 0 + dept, d)
Z <- cbind(sparse.model.matrix(~ 0 + s, d), sparse.model.matrix(~ 0 + factor(d), d))
ns <- nlevels(d$s)
nd_ <- nlevels(d$d)
G <- Diagonal(x = c(rep(1.2 / 0.1, ns), rep(1.2 / 0.3, nd_)))
m <- coefficients(y, as.matrix(X), Z, G)
compare("InstEval-shaped", m$C, m$nd)
