# Times an XFA(2) fit of a multi-environment trial beside the FA(2) fit of
# the same data: ne environments x ng genotypes, two records per genotype
# and environment in two replicates, genotype x environment effects with covariance
# L L' + Psi between environments. Prints the size, both times, both REML
# log-likelihoods and iteration results.
# Usage: Rscript bench/xfa.R [environments] [genotypes] [extra]   (default 100 50 0)
# extra: iterations past the convergence test (the loadings converge
# linearly, so the two forms agree to 1e-6 only after some).
# Run from the package source directory: the fit arguments are built by the
# test helpers that build them for the tests.
library(velmor)
source(file.path("tests", "testthat", "helper-args.R"))

args <- as.integer(commandArgs(trailingOnly = TRUE))
ne <- if (length(args) >= 1) args[1] else 100L
ng <- if (length(args) >= 2) args[2] else 50L
extra <- if (length(args) >= 3) args[3] else 0L
k <- 2L

set.seed(1)
L <- cbind(runif(ne, 0.5, 1), runif(ne, -0.5, 0.5))
psi <- runif(ne, 0.2, 0.5)
d <- expand.grid(rep = 1:2, geno = seq_len(ng), env = seq_len(ne))
u <- matrix(rnorm(ng * k), ng) %*% t(L) + matrix(rnorm(ng * ne), ng) %*% diag(sqrt(psi))
d$y <- 10 + d$env / ne + u[cbind(d$geno, d$env)] + rnorm(nrow(d), sd = 0.5)
d$env <- factor(paste0("E", d$env), levels = paste0("E", seq_len(ne)))
d$geno <- factor(paste0("G", d$geno), levels = paste0("G", seq_len(ng)))
d$envx <- factor(as.character(d$env), levels = c(levels(d$env), paste0("F", seq_len(k))))

lam_start <- c(rep(0.7, ne), 0, rep(c(0.2, -0.2), length.out = ne - 1))
lam_names <- sprintf("eg!fa%d(%d)", rep(seq_len(k), each = ne), rep(seq_len(ne), k))
psi_names <- sprintf("eg!psi(%d)", seq_len(ne))
id <- fit_entry("id", NA_real_, struc = fit_rec(ng, 0))
# FA(2) with the second loading of environment 1 held at 0, the other
# loadings free: in covariance form (loadings, then the specific variances)
# while its ne (ne + 1) / 2 elements have request codes (at most 4000, so
# up to 88 environments); beyond, in correlation form (loadings of the
# correlation matrix, then the variances) from the same starting G.
L0 <- matrix(lam_start, ne)
g0 <- rowSums(L0^2) + 0.5
covariance <- ne * (ne + 1) / 2 <= 4000
fa_start <- if (covariance) c(lam_start, rep(0.5, ne)) else c(L0 / sqrt(g0), g0)
fa <- list(variance = fit_entry("str", numeric(0)),
           fa = fit_entry("fa", setNames(fa_start, c(lam_names, psi_names)),
                          con = replace(c(rep("U", ne * k), rep("P", ne)), ne + 1, "F"),
                          tgamma = c(rep(6L, ne * k), rep(1L, ne)),
                          struc = fit_rec(ne, if (covariance) 13L else 10L, fields = list("6" = k, "8" = 1))),
           id = id)
xfa <- list(variance = fit_entry("str", numeric(0)),
            xfa = fit_entry("xfa", setNames(c(rep(0.5, ne), lam_start), c(psi_names, lam_names)),
                            con = replace(c(rep("P", ne), rep("U", ne * k)), 2 * ne + 1, "F"),
                            tgamma = c(rep(1L, ne), rep(6L, ne * k)),
                            struc = fit_rec(ne + k, 15L, fields = list("6" = k))),
            id = id)
opt <- list(workspace = 5e7, maxit = 30L + extra, extra = extra)
tf <- system.time(rf <- (run_fit_collect(fit_args(d, "y", fixed = "env", random = "env:geno",
                                                          str.group = list(eg = "env:geno"), gstruc = list(eg = fa),
                                                          options = opt))))[["elapsed"]]
tx <- system.time(rx <- (run_fit_collect(fit_args(d, "y", fixed = "env", random = "envx:geno",
                                                          str.group = list(eg = "envx:geno"), gstruc = list(eg = xfa),
                                                          options = opt))))[["elapsed"]]
cat(sprintf("%d environments x %d genotypes, %d records, k = %d, FA(2) in %s form\n", ne, ng, nrow(d), k,
            if (covariance) "covariance" else "correlation"))
report <- function(label, t, r) {
  if (is.null(r$res)) cat(sprintf("%s %.2f s  failed: %s\n", label, t, r$error))
  else cat(sprintf("%s %.2f s  converged %d  ifault %d  loglik %.4f\n", label, t, r$res$converge, r$res$ifault, r$res$loglik))
}
report("XFA(2):", tx, rx)
report("FA(2): ", tf, rf)
