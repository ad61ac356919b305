# Times a fixed-effects fit with one large factor, beside the sparse
# least-squares solve of the Matrix package on the same data in the same run.
# Usage: Rscript bench/fixed_factor.R [levels] [records] [repeats] [workspace]
#   (default 1e5 1e6 5 2e8)
# Run from the package source directory: the fit arguments are built by the
# test helper that builds them for the tests. Each side is run `repeats`
# times; the shortest time of each is compared, elapsed and CPU (user +
# system: steadier on a loaded machine).
library(velmor)
library(Matrix)
source(file.path("tests", "testthat", "helper-args.R"))

args <- commandArgs(trailingOnly = TRUE)
levels <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
records <- if (length(args) >= 2) as.numeric(args[2]) else 1e6
repeats <- if (length(args) >= 3) as.integer(args[3]) else 5L
workspace <- if (length(args) >= 4) as.numeric(args[4]) else 2e8

set.seed(1)
# Every level has a record, so that the normal equations of the peer are
# nonsingular.
f <- factor(sample(c(seq_len(levels), sample.int(levels, records - levels, replace = TRUE))),
            levels = seq_len(levels))
d <- data.frame(y = rnorm(records) + as.integer(f) %% 7, f = f)

# debug 1 prints the time of each stage of the fit; the trace files it opens
# go to a directory of their own.
dir <- tempfile("bench")
dir.create(dir)
old <- setwd(dir)
a <- fit_args(d, "y", fixed = "f", options = list(debug = 1L, workspace = workspace, maxit = 5L))
# The factor's equations are sparse: only the response and the intercept
# are in the dense block.
a[[2]]$neqd <- 2L
a[[2]]$aov$nfactd <- a[[2]]$aov$nfactdsub <- 1L
a[[2]]$aov$factd <- a[[2]]$aov$factdsub <- 1L
# Elapsed and CPU seconds of an expression.
timed <- function(expr) {
  t <- system.time(expr)
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
fit_times <- matrix(0, repeats, 2, dimnames = list(NULL, c("elapsed", "cpu")))
for (r in seq_len(repeats)) {
  gc()
  fit_times[r, ] <- timed(out <- capture.output(res <- suppressWarnings(run_fit(a))))
}
setwd(old)
unlink(dir, recursive = TRUE)

# The peer: the design as a sparse matrix, the normal equations and their
# sparse Cholesky solve.
matrix_times <- fit_times
for (r in seq_len(repeats)) {
  gc()
  matrix_times[r, ] <- timed({
    X <- sparse.model.matrix(~f, d)
    b <- solve(crossprod(X), crossprod(X, d$y))
  })
}
rss <- sum((d$y - as.vector(X %*% b))^2)
matrix_sigma2 <- rss / (records - ncol(X))

stamp <- "[0-9]{2}:[0-9]{2}:[0-9]{2}"
stages <- grep(stamp, out, value = TRUE)
stages <- grep("^>>>>| (SSP|Order|Q7VXXG|WV|Getting|Started)", stages, value = TRUE)
cat(sprintf("levels %d, records %d, equations %d, workspace %.3g words\n", as.integer(levels),
            as.integer(records), length(res$coefficients), workspace))
cat("stages of the last fit (time of day as printed):\n")
cat(paste0("  ", trimws(stages)), sep = "\n")
cat(sprintf("fit: ifault %d, loglik %.6g, sigma2 %.8g, nedf %d; Matrix: sigma2 %.8g\n", res$ifault, res$loglik,
            res$sigma2, res$nedf, matrix_sigma2))
for (k in c("elapsed", "cpu")) {
  cat(sprintf("%-7s velmor fit:          %s s\n", k, paste(sprintf("%.2f", fit_times[, k]), collapse = " ")))
  cat(sprintf("%-7s Matrix sparse solve: %s s\n", k, paste(sprintf("%.2f", matrix_times[, k]), collapse = " ")))
  cat(sprintf("%-7s ratio velmor / Matrix (shortest times): %.2f / %.2f = %.2f\n", k, min(fit_times[, k]),
              min(matrix_times[, k]), min(fit_times[, k]) / min(matrix_times[, k])))
}
