# Times the inverse relationship matrix of large pedigrees.
# Usage: Rscript bench/ainverse.R [sizes...]   (default 1e5 1e6)
# The pedigree has `gens` discrete generations of equal size; each mating
# draws a sire and a dam from the previous generation and has one to three
# full-sib offspring, so inbreeding builds up over the generations.
library(velmor)

make_pedigree <- function(n, gens = 6, seed = 1) {
  set.seed(seed)
  size <- ceiling(n / gens)
  s <- d <- integer(n)
  first <- size + 1
  while (first <= n) {
    last <- min(n, first + size - 1)
    lo <- first - size
    i <- first
    while (i <= last) {
      k <- min(last - i + 1, sample.int(3, 1))
      p <- sample(lo:(first - 1), 2)
      s[i:(i + k - 1)] <- max(p)
      d[i:(i + k - 1)] <- min(p)
      i <- i + k
    }
    first <- last + 1
  }
  list(s = s, d = d)
}

sizes <- as.numeric(commandArgs(trailingOnly = TRUE))
if (length(sizes) == 0) sizes <- c(1e5, 1e6)
for (n in sizes) {
  ped <- make_pedigree(n)
  args <- list(nan = as.integer(n), groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L,
               method = 1L, selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, debug = 0L,
               pmat = rbind(ped$s, ped$d), fgsx = numeric(n))
  t <- system.time(res <- .Call("ainverse", args, PACKAGE = "velmor"))[["elapsed"]]
  f <- attr(res, "inbreeding")
  cat(sprintf("identities %9d  triplets %9d  mean F %.5f  max F %.4f  logdet %.2f  time %.2f s\n",
              as.integer(n), nrow(res), mean(f), max(f), attr(res, "logdet"), t))
}
