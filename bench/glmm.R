# Times GLMMs fitted by penalized quasi-likelihood against peers on the same
# data in the same run, the library's time beside the peer's as a ratio
# (peer / library). Every fit runs in an R process of its own, which builds
# the data (the same seed for all) and times the fit alone. The times are
# CPU seconds (user and system) of each fit, which a busy machine disturbs
# less than elapsed times (printed beside them); the peers run on one thread
# as the library does. Run it on one core (the fits' processes inherit the
# core), for example
#   taskset -c 3 Rscript bench/glmm.R crossed
# Parts (the first argument; default all):
#   crossed  y ~ x + (1|A) + (1|B), Poisson and binomial (0/1), A 2,000 x
#            B 300 levels at 1e5 and 3e5 records and A 4,000 x B 300 at
#            2e4, fitted with the terms listed A, B and B, A against
#            lme4::glmer(nAGQ = 0); the residual scale is held at 1, as
#            glmer holds it. The two orders' estimates are compared
#            (largest relative difference of the variance components and
#            of the fixed effects; goal 1e-6); glmer's variance components
#            (a Laplace fit) are printed beside them, not compared.
#   single   binomial (totals 1 to 6) and Poisson y ~ A + x + (1|g), n / 4
#            clusters, at 5e4 and 2e5 records, against MASS::glmmPQL. Both
#            estimate the residual scale; glmmPQL fits each working variate
#            by ML, the library by REML, so their variance components
#            differ by the REML correction, which shrinks with n.
# Further arguments select the record counts, e.g. "crossed 1e5".
# Run from the package source directory: the fit arguments are built by the
# test helpers that build them for the tests.
args <- commandArgs(trailingOnly = TRUE)

cpu <- function(t) t[["user.self"]] + t[["sys.self"]]

crossed_data <- function(n, qa, qb, family) {
  set.seed(11)
  d <- data.frame(x = runif(n), A = factor(sample(qa, n, TRUE), levels = seq_len(qa)),
                  B = factor(sample(qb, n, TRUE), levels = seq_len(qb)))
  eta <- -0.3 + 0.5 * d$x + rnorm(qa, 0, 0.5)[d$A] + rnorm(qb, 0, 0.4)[d$B]
  d$y <- if (family == "poisson") rpois(n, exp(eta)) else rbinom(n, 1, plogis(eta))
  d
}

single_data <- function(n, family) {
  q <- max(2, round(n / 4))
  set.seed(7)
  d <- data.frame(x = runif(n), A = factor(sample(c("a", "b"), n, TRUE)), g = factor(sample(q, n, TRUE), levels = seq_len(q)))
  u <- rnorm(q, 0, 0.8)[d$g]
  if (family == "binomial") {
    d$N <- sample(1:6, n, TRUE)
    d$y <- rbinom(n, d$N, plogis(-0.5 + d$x + u)) / d$N
  } else {
    d$y <- rpois(n, exp(-0.2 + 0.5 * d$x + u))
  }
  d
}

# One fit in this process, its result saved to the file named last:
#   --fit crossed n qa qb family terms(AB|BA|glmer) file
#   --fit single n family (velmor|glmmPQL) file
if (length(args) >= 1 && args[1] == "--fit") {
  a <- args[-1]
  out <- a[length(a)]
  fam <- function(name) if (name == "poisson") poisson() else binomial()
  if (a[1] == "crossed") {
    n <- as.numeric(a[2])
    qa <- as.integer(a[3])
    qb <- as.integer(a[4])
    family <- fam(a[5])
    d <- crossed_data(n, qa, qb, a[5])
    if (a[6] == "glmer") {
      m <- NULL
      t <- system.time(m <- lme4::glmer(y ~ x + (1 | A) + (1 | B), data = d, family = family, nAGQ = 0))
      vc <- as.data.frame(lme4::VarCorr(m))
      saveRDS(list(cpu = cpu(t), elapsed = t[["elapsed"]], var = vc$vcov[match(c("A", "B"), vc$grp)]), out)
    } else {
      suppressMessages(library(velmor))
      source(file.path("tests", "testthat", "helper-args.R"))
      source(file.path("tests", "testthat", "helper-glm.R"))
      terms <- if (a[6] == "AB") c("A", "B") else c("B", "A")
      fa <- fit_args(d, "y", fixed = "x", random = terms, family = fit_family(family),
                     options = list(workspace = 4e8, maxit = 40L, threads = 1L))
      res <- NULL
      # The fit prints its family and deviance lines, kept out of the report.
      t <- system.time(capture.output(res <- suppressWarnings(run_fit(fa))))
      co <- as.matrix(res$coefficients)
      fixed <- setNames(co[, 1], rownames(co))[c("(Intercept)", "x")]
      saveRDS(list(cpu = cpu(t), elapsed = t[["elapsed"]], var = unname(res$gammas[c("A!A.var", "B!B.var")]),
                   fixed = unname(fixed), iterations = ncol(res$trace) - 1L, converge = res$converge),
              out)
    }
  } else {
    n <- as.numeric(a[2])
    family <- fam(a[3])
    binom <- a[3] == "binomial"
    d <- single_data(n, a[3])
    if (a[4] == "glmmPQL") {
      m <- NULL
      t <- system.time(m <- if (binom) {
        MASS::glmmPQL(y ~ A + x, random = ~ 1 | g, family = family, data = d, weights = N, verbose = FALSE)
      } else {
        MASS::glmmPQL(y ~ A + x, random = ~ 1 | g, family = family, data = d, verbose = FALSE)
      })
      saveRDS(list(cpu = cpu(t), elapsed = t[["elapsed"]], var = as.numeric(nlme::VarCorr(m)[, 1])), out)
    } else {
      suppressMessages(library(velmor))
      source(file.path("tests", "testthat", "helper-args.R"))
      source(file.path("tests", "testthat", "helper-glm.R"))
      rst <- fit_rstruc(fit_data(d, "y"))
      fa <- fit_args(d, "y", fixed = c("A", "x"), random = "g", family = fit_family(family),
                     weights = if (binom) "N", rstruc = rst, options = list(workspace = 1e8, maxit = 40L))
      res <- NULL
      t <- system.time(capture.output(res <- suppressWarnings(run_fit(fa))))
      saveRDS(list(cpu = cpu(t), elapsed = t[["elapsed"]], var = res$gammas[["g!g.var"]] * res$sigma2,
                   sigma2 = res$sigma2, iterations = ncol(res$trace) - 1L, converge = res$converge), out)
    }
  }
  quit(save = "no")
}

# Runs one fit in a process of its own and reads its result.
run <- function(...) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  log <- system2(file.path(R.home("bin"), "Rscript"), c("bench/glmm.R", "--fit", ..., out), stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) {
    cat(log, sep = "\n")
    stop("the fit ", paste(..., collapse = " "), " failed")
  }
  readRDS(out)
}

part <- if (length(args) >= 1) args[1] else "all"
sizes <- if (length(args) >= 2) as.numeric(args[-1]) else NULL
rel <- function(a, b) max(abs(a - b) / abs(b))

crossed <- function(n, qa, qb, family) {
  spec <- c("crossed", format(n, scientific = FALSE), qa, qb, family)
  fits <- list(run(spec, "AB"), run(spec, "BA"))
  p <- run(spec, "glmer")
  for (k in 1:2)
    cat(sprintf("crossed %-8s n %7d  A %5d x B %4d  terms %s: velmor %6.2f s CPU (%6.2f elapsed, %d it., converged %d)  glmer(nAGQ=0) %6.2f s (%6.2f)  ratio %6.2f\n",
                family, as.integer(n), qa, qb, c("A,B", "B,A")[k], fits[[k]]$cpu, fits[[k]]$elapsed,
                fits[[k]]$iterations, fits[[k]]$converge, p$cpu, p$elapsed, p$cpu / fits[[k]]$cpu))
  cat(sprintf("  variances A, B: velmor %.6f %.6f  glmer %.6f %.6f;  the orders differ by %.1e (variances), %.1e (fixed effects) relative\n",
              fits[[1]]$var[1], fits[[1]]$var[2], p$var[1], p$var[2], rel(fits[[1]]$var, fits[[2]]$var),
              rel(fits[[1]]$fixed, fits[[2]]$fixed)))
}

single <- function(n, family) {
  spec <- c("single", format(n, scientific = FALSE), family)
  f <- run(spec, "velmor")
  p <- run(spec, "glmmPQL")
  cat(sprintf("single  %-8s n %7d  %6d clusters: velmor %6.2f s CPU (%6.2f elapsed, %d it., converged %d)  glmmPQL %6.2f s (%6.2f)  ratio %6.2f\n",
              family, as.integer(n), as.integer(max(2, round(n / 4))), f$cpu, f$elapsed, f$iterations, f$converge,
              p$cpu, p$elapsed, p$cpu / f$cpu))
  cat(sprintf("  cluster variance: velmor (REML) %.5f  glmmPQL (ML) %.5f;  scale: velmor %.5f  glmmPQL %.5f\n",
              f$var, p$var[1], f$sigma2, p$var[2]))
}

cat(sprintf("cores allowed: %s; BLAS %s\n",
            tryCatch(paste(system2("taskset", c("-cp", Sys.getpid()), stdout = TRUE), collapse = " "),
                     error = function(e) "unknown"),
            sessionInfo()$BLAS))
if (part %in% c("all", "crossed")) {
  shapes <- list(c(2e4, 4000, 300), c(1e5, 2000, 300), c(3e5, 2000, 300))
  if (!is.null(sizes)) shapes <- Filter(function(s) s[1] %in% sizes, shapes)
  for (fam in c("poisson", "binomial"))
    for (s in shapes) crossed(s[1], s[2], s[3], fam)
}
if (part %in% c("all", "single")) {
  for (fam in c("binomial", "poisson"))
    for (n in if (is.null(sizes)) c(5e4, 2e5) else sizes) single(n, fam)
}
