# Times a fixed-effects fit with one large factor.
# Usage: Rscript bench/fixed_factor.R [levels] [records]   (default 1e5 1e6)
# Run from the package source directory: the fit arguments are built by the
# test helper that builds them for the tests.
library(velmor)
source(file.path("tests", "testthat", "helper-args.R"))

args <- commandArgs(trailingOnly = TRUE)
levels <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
records <- if (length(args) >= 2) as.numeric(args[2]) else 1e6

set.seed(1)
f <- factor(sample.int(levels, records, replace = TRUE), levels = seq_len(levels))
d <- data.frame(y = rnorm(records) + as.integer(f) %% 7, f = f)

# debug 1 prints the time of each stage of the fit; the trace files it opens
# go to a directory of their own.
dir <- tempfile("bench")
dir.create(dir)
old <- setwd(dir)
a <- fit_args(d, "y", fixed = "f", options = list(debug = 1L, workspace = 2e8, maxit = 5L))
# The factor's equations are sparse: only the response and the intercept
# are in the dense block.
a[[2]]$neqd <- 2L
a[[2]]$aov$nfactd <- a[[2]]$aov$nfactdsub <- 1L
a[[2]]$aov$factd <- a[[2]]$aov$factdsub <- 1L
elapsed <- system.time(out <- capture.output(res <- suppressWarnings(run_fit(a))))[["elapsed"]]
setwd(old)
unlink(dir, recursive = TRUE)

stamp <- "[0-9]{2}:[0-9]{2}:[0-9]{2}"
stages <- grep(stamp, out, value = TRUE)
stages <- grep("^>>>>| (SSP|Order|Q7VXXG|WV|Getting|Started)", stages, value = TRUE)
cat(sprintf("levels %d, records %d, equations %d\n", as.integer(levels), as.integer(records),
            length(res$coefficients)))
cat("stages (time of day as printed):\n")
cat(paste0("  ", trimws(stages)), sep = "\n")
cat(sprintf("fit: %.2f s elapsed; ifault %d, loglik %.6g, sigma2 %.6g, nedf %d\n", elapsed, res$ifault,
            res$loglik, res$sigma2, res$nedf))
