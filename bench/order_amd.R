# The other side of bench/order.sh: for every pattern that order_bench wrote
# into the directory, times Matrix's sparse Cholesky with its fill-reducing
# order on a matrix of that pattern and prints it beside the library's
# ordering times, as ratios.
# Usage: Rscript bench/order_amd.R DIRECTORY
#
# Times are processor seconds, as on the library's side. The timed call is
# Matrix::Cholesky(A, perm = TRUE, LDL = TRUE, super = FALSE):
# the AMD ordering, the symbolic analysis AND the simplicial numeric LDL'
# factorization. Matrix gives no way to run the analysis alone, so the peer's
# time is an upper bound of its ordering time, and the ratios understate how
# far the library's ordering is from AMD's. Codes 0 and -1 in the library's
# lines are its own minimum-degree routine and SuiteSparse's AMD alone, -7
# code 7 with its pieces ordered by its own minimum degree.
suppressMessages(library(Matrix))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: Rscript bench/order_amd.R DIRECTORY")
dir <- args[1]

read_pattern <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  n <- readBin(con, "integer", 1L, size = 4L)
  ij <- readBin(con, "integer", file.size(path) %/% 4L, size = 4L)
  ij <- matrix(ij, nrow = 2L)
  list(n = n, i = ij[1L, ], j = ij[2L, ])
}

# A symmetric positive definite matrix of the pattern: -1 off the diagonal,
# the row's degree + 1 on it (diagonally dominant).
pattern_matrix <- function(p) {
  deg <- tabulate(c(p$i, p$j), nbins = p$n)
  sparseMatrix(i = c(p$j, seq_len(p$n)), j = c(p$i, seq_len(p$n)),
               x = c(rep(-1, length(p$i)), deg + 1), dims = c(p$n, p$n), symmetric = TRUE)
}

for (pat in sort(list.files(dir, pattern = "\\.pat$", full.names = TRUE))) {
  name <- sub("\\.pat$", "", basename(pat))
  p <- read_pattern(pat)
  A <- pattern_matrix(p)
  # The fastest of three runs (one for large problems).
  reps <- if (p$n > 200000) 1L else 3L
  secs <- Inf
  for (r in seq_len(reps)) {
    gc()
    t <- system.time(L <- Cholesky(A, perm = TRUE, LDL = TRUE, super = FALSE))
    t <- t[["user.self"]] + t[["sys.self"]]
    secs <- min(secs, t)
  }
  # Fill: entries of the factor that are not in the lower triangle of A.
  fill <- length(L@i) - (length(p$i) + p$n)
  rm(L)
  lib <- read.table(file.path(dir, paste0(name, ".txt")),
                    col.names = c("code", "secs", "fill", "hash", "fault"),
                    colClasses = c("integer", "numeric", "numeric", "character", "integer"))
  cat(sprintf("%-12s n %7d  Matrix::Cholesky(perm=TRUE, LDL, simplicial) %8.3f s  fill %12.0f\n",
              name, p$n, secs, fill))
  for (k in seq_len(nrow(lib)))
    cat(sprintf("%-12s   %-18s  ordering %8.3f s  time ratio %7.2f  fill ratio %5.2f%s\n",
                name,
                if (lib$code[k] == 0) "minimum degree, own"
                else if (lib$code[k] == -1) "minimum degree, AMD"
                else if (lib$code[k] == -7) "ND, own pieces"
                else sprintf("variant %-2s code %2d",
                             if (lib$code[k] >= 11) "C" else if (lib$code[k] >= 7) "ND" else if (lib$code[k] >= 4) "A" else "B",
                             lib$code[k]),
                lib$secs[k], lib$secs[k] / secs, lib$fill[k] / fill,
                if (lib$fault[k] != 0) sprintf("  (fault %d)", lib$fault[k]) else ""))
}
