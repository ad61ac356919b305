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
    # Family sizes 1..3 filling the generation, parents from the previous one.
    fam <- sample.int(3, last - first + 1, replace = TRUE)
    fam <- fam[cumsum(fam) <= last - first + 1]
    fam <- c(fam, last - first + 1 - sum(fam))
    fam <- fam[fam > 0]
    p1 <- lo - 1L + sample.int(size, length(fam), replace = TRUE)
    p2 <- lo - 1L + sample.int(size, length(fam), replace = TRUE)
    p2 <- ifelse(p2 == p1, ifelse(p1 > lo, p1 - 1L, p1 + 1L), p2)
    s[first:last] <- rep(pmax(p1, p2), fam)
    d[first:last] <- rep(pmin(p1, p2), fam)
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
