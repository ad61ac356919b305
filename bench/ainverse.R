# Times the inverse relationship matrix of large pedigrees with prolific
# sires and of a deep pedigree, beside the assembly of the same triplets by
# Matrix::sparseMatrix.
# Usage: Rscript bench/ainverse.R [sizes...]   (default 1e5 1e6)
# Run from the package source directory (the deep pedigree is the test
# helpers' random_pedigree, as bench/reml.R builds it).
#
# The deep pedigree: 1e5 identities of overlapping generations, parents
# drawn from the last 400, so that every identity descends from most of
# those before it, as in a closed herd over many generations.
#
# The pedigree has `gens` generations of equal size; the first is the base.
# In each later generation every identity has a sire among a few identities
# of the previous generation, each with `progeny` offspring, and a dam drawn
# from the whole previous generation (5% unknown), in random order, so that
# sires meet thousands of mates numbered below and above them and half-sib
# matings build up inbreeding.
#
# No peer builds this matrix with inbreeding in comparable time from R (the
# tabular method is quadratic, a vectorised Henderson's rules needs the
# inbreeding first), so the peer column is the floor of any method: the time
# of Matrix::sparseMatrix assembling the same lower-triangle triplets into a
# symmetric sparse matrix.
library(velmor)
library(Matrix)
source(file.path("tests", "testthat", "helper-pedigree.R"))

make_pedigree <- function(n, progeny = 1e4, gens = 5, seed = 1) {
  set.seed(seed)
  size <- ceiling(n / gens)
  s <- d <- integer(n)
  first <- size + 1
  while (first <= n) {
    last <- min(n, first + size - 1)
    prev <- (first - size):(first - 1)
    k <- last - first + 1
    sires <- sample(prev, max(1, round(k / progeny)))
    s[first:last] <- sample(rep_len(sires, k))
    dam <- sample(prev, k, replace = TRUE)
    dam[dam %in% sires | runif(k) < 0.05] <- 0L
    d[first:last] <- dam
    first <- last + 1
  }
  list(s = s, d = d)
}

ainverse_time <- function(ped) {
  n <- length(ped$s)
  args <- list(nan = as.integer(n), groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L,
               method = 1L, selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, debug = 0L,
               pmat = rbind(ped$s, ped$d), fgsx = numeric(n))
  t <- system.time(res <- .Call("ainverse", args, PACKAGE = "velmor"))[["elapsed"]]
  list(res = res, time = t)
}

report <- function(label, ped) {
  n <- length(ped$s)
  a <- ainverse_time(ped)
  tr <- a$res
  tm <- system.time(M <- sparseMatrix(i = tr[, 1], j = tr[, 2], x = tr[, 3], dims = c(n, n),
                                      symmetric = TRUE, check = FALSE))[["elapsed"]]
  f <- attr(tr, "inbreeding")
  prog <- tabulate(ped$s[ped$s > 0], n)
  cat(sprintf("%-9s %9d %9d %6d %9d %8.4f %7.2fs %7.3fs %9.2fs %8.1f\n", label, as.integer(n), nrow(tr),
              sum(prog > 0), max(prog), max(f), a$time, a$time / n * 1e5, tm, a$time / max(tm, 1e-3)))
}

sizes <- as.numeric(commandArgs(trailingOnly = TRUE))
if (length(sizes) == 0) sizes <- c(1e5, 1e6)
cat(sprintf("%-9s %9s %9s %6s %9s %8s %8s %8s %10s %8s\n", "pedigree", "animals", "triplets", "sires",
            "max prog", "max F", "ainverse", "per 1e5", "sparseMat", "ratio"))
report("deep", random_pedigree(1e5, base = 200, window = 400, seed = 3))
for (n in sizes) report("prolific", make_pedigree(n))
