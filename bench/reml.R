# Times REML fits against lme4 on the same problem in the same run:
#  - a crossed model of the size of a large course-evaluation data set, the
#    lme4 data set InstEval (73,421 records; crossed random factors of 2,972
#    students and 1,128 lecturers; the 14-level department fixed): both
#    times, their ratio and both REML log-likelihoods;
#  - an animal model of n animals (simulated pedigree of overlapping
#    generations, one record each, the inverse relationship matrix from
#    ainverse): its time and the peak memory of the process that fitted it.
# Usage: Rscript bench/reml.R [animals]   (default 2e4; 1e5 is the size of
# interest, which takes long until the ordering and absorption of pedigree
# models are faster)
# Run from the package source directory: the fit arguments are built by the
# test helpers that build them for the tests.
library(velmor)
source(file.path("tests", "testthat", "helper-args.R"))
source(file.path("tests", "testthat", "helper-pedigree.R"))

args <- commandArgs(trailingOnly = TRUE)

source(file.path("bench", "peak_memory.R"))

# The animal model alone, in a process of its own so that its peak memory is
# its own: Rscript bench/reml.R --animal n
if (length(args) >= 2 && args[1] == "--animal") {
  n <- as.numeric(args[2])
  ped <- random_pedigree(n, base = 200, window = 400, seed = 3)
  t0 <- proc.time()[["elapsed"]]
  Ainv <- ainverse_call(ped$s, ped$d)
  t1 <- proc.time()[["elapsed"]]
  # The fit is given the log-determinant that ainverse returns, as a user
  # would; without it the fit computes it from the stored rows.
  d <- pedigree_records(ped, seed = 3)
  a <- fit_args(d, "y", random = "a", known = list(a = list(matrix = unclass(Ainv), inverse = 1L,
                                                             logdet = attr(Ainv, "logdet"))),
                options = list(workspace = 5e7, maxit = 20L))
  res <- suppressWarnings(run_fit(a))
  t2 <- proc.time()[["elapsed"]]
  cat(sprintf("animal model: %d animals  ainverse %.2f s  fit %.2f s  converged %d  ifault %d  loglik %.4f  peak memory %.0f MB\n",
              as.integer(n), t1 - t0, t2 - t1, res$converge, res$ifault, res$loglik, peak_mb()))
  quit(save = "no")
}

animals <- if (length(args) >= 1) as.numeric(args[1]) else 2e4

d <- as.data.frame(lme4::InstEval)[c("y", "s", "d", "dept")]
d$y <- as.numeric(d$y)
a <- fit_args(d, "y", fixed = "dept", random = c("s", "d"), options = list(workspace = 3e7, maxit = 20L))
tv <- system.time(res <- suppressWarnings(run_fit(a)))[["elapsed"]]
tl <- system.time(m <- lme4::lmer(y ~ dept + (1 | s) + (1 | d), d, REML = TRUE))[["elapsed"]]
nu <- nrow(d) - length(lme4::fixef(m))
cat(sprintf("crossed model: %d records  velmor %.2f s (converged %d)  lme4 %.2f s  ratio lme4/velmor %.2f\n",
            nrow(d), tv, res$converge, tl, tl / tv))
cat(sprintf("  REML log-likelihood: velmor %.4f  lme4 %.4f (+ nu/2 log 2 pi)\n", res$loglik,
            as.numeric(logLik(m, REML = TRUE)) + nu / 2 * log(2 * pi)))

out <- system2(file.path(R.home("bin"), "Rscript"), c("bench/reml.R", "--animal", format(animals, scientific = FALSE)),
               stdout = TRUE, stderr = TRUE)
cat(out, sep = "\n")
