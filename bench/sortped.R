# Times the pedigree ordering on a reversed chain and on a large shuffled
# pedigree, beside R's order() on the generation numbers of the same
# identities.
# Usage: Rscript bench/sortped.R [chain length] [pedigree size]   (default 1e5 1e6)
#
# Chain: identity k + 1 is the offspring of k, the codes fall down the chain
# and the rows come offspring first, the order that needs a pass per
# generation when parents are moved in front pass by pass. Pedigree: five
# generations of equal size, parents from the previous generation, with
# shuffled codes and rows and a tenth of the base parents without a row.
#
# order() sorts the identities by generation numbers known here by
# construction: it is the floor of any ordering that sorts, not the same
# work (the generations must first be found), so the ratio is an upper
# bound on the cost of the ordering itself.
library(velmor)

sortped_time <- function(ped, m) {
  args <- list(col4 = -1, fg = NA_real_, levels = paste0("id", seq_len(m)))
  pm <- matrix(as.integer(ped), ncol = 3)
  # The reports go to a file (capture.output is itself quadratic in lines).
  f <- tempfile()
  sink(f)
  t <- tryCatch(system.time(res <- .Call("sortped", args, pm, PACKAGE = "velmor")), finally = sink())
  lines <- length(readLines(f))
  unlink(f)
  list(res = matrix(res[[1]], ncol = 3), time = t[["elapsed"]], lines = lines)
}

chain <- function(n) {
  code <- n:1  # founder n, its offspring n - 1, ...
  ped <- cbind(code, c(0L, code[-n]), 0L)
  list(ped = ped[n:1, ], m = n, gen = seq_len(n)[order(code)])
}

generations <- function(n, gens = 5, seed = 1) {
  set.seed(seed)
  size <- ceiling(n / gens)
  g <- pmin(gens, (seq_len(n) - 1) %/% size + 1)
  s <- d <- integer(n)
  for (k in 2:gens) {
    at <- which(g == k)
    prev <- which(g == k - 1)
    s[at] <- prev[sample.int(length(prev), length(at), replace = TRUE)]
    d[at] <- prev[sample.int(length(prev), length(at), replace = TRUE)]
  }
  code <- sample(n)
  rows <- sample(n)
  parent <- tabulate(c(s, d), n) > 0
  rows <- rows[!(g[rows] == 1 & parent[rows] & runif(n) < 0.1)]
  ped <- cbind(code[rows], c(0L, code)[s[rows] + 1], c(0L, code)[d[rows] + 1])
  gen <- integer(n)
  gen[code] <- g
  list(ped = ped, m = n, gen = gen)
}

args <- as.numeric(commandArgs(trailingOnly = TRUE))
nc <- if (length(args) >= 1) args[1] else 1e5
np <- if (length(args) >= 2) args[2] else 1e6
cat(sprintf("%-28s %9s %9s %9s %10s %8s\n", "problem", "rows", "lines", "sortped", "order()", "ratio"))
for (p in list(list(name = sprintf("reversed chain %g", nc), x = chain(nc)),
               list(name = sprintf("shuffled pedigree %g", np), x = generations(np)))) {
  a <- sortped_time(p$x$ped, p$x$m)
  to <- system.time(o <- order(p$x$gen))[["elapsed"]]
  # Parents first, as a check of the result.
  where <- match(seq_len(p$x$m), a$res[, 1])
  ok <- all(a$res[, 2] == 0 | where[pmax(a$res[, 2], 1)] < seq_len(p$x$m)) &&
    all(a$res[, 3] == 0 | where[pmax(a$res[, 3], 1)] < seq_len(p$x$m))
  cat(sprintf("%-28s %9d %9d %8.3fs %9.3fs %8.1f%s\n", p$name, nrow(p$x$ped), a$lines, a$time, to,
              a$time / max(to, 1e-3), if (ok) "" else "  PARENTS NOT FIRST"))
}
