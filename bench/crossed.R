# Times crossed REML fits against lme4 on the same problems in one run, each
# fit in a process of its own pinned to one core (taskset), R's BLAS as it is
# linked:
#  - y ~ x + (1|A) + (1|B) at n = 1e5, 3e5 and 1e6 records, A of n/10
#    levels and B of 2,000 (simulated, seed 58): both times, their ratio
#    (goal >= 5) and both REML log-likelihoods (goal: equal to 1e-6);
#  - lme4's InstEval, y ~ dept + (1|s) + (1|d): the same (goal >= 10);
#  - at the largest size, the time of one iteration (a fit of two iterations
#    less a fit of one) against one supernodal Cholesky factorization of
#    the same coefficient matrix [X Z]'[X Z] + G (Matrix::Cholesky, super =
#    TRUE, its own fill-reducing order) in the same process (goal <= 3).
# Elapsed and CPU (user + system) times: on a loaded machine the CPU times
# are the steadier.
# Usage: Rscript bench/crossed.R [core] [what...]   (from the package source
# directory; default core 2 and 1e5 3e5 1e6 insteval iteration:1e6; a size
# n is the crossed model of n records, iteration:n the iteration's timing;
# what@code, as insteval@7, fits with the ordering method code instead of
# the default 3, so that the orders can be compared on the same problem)
args <- commandArgs(trailingOnly = TRUE)
cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
iterations <- function(res) if (is.matrix(res$trace)) ncol(res$trace) else NA_integer_

crossed_data <- function(n) {
  set.seed(58)
  nA <- n / 10
  nB <- 2000
  d <- data.frame(A = factor(sample(nA, n, TRUE), levels = seq_len(nA)),
                  B = factor(sample(nB, n, TRUE), levels = seq_len(nB)), x = rnorm(n))
  d$y <- 1 + 0.5 * d$x + rnorm(nA, sd = 0.8)[d$A] + rnorm(nB, sd = 0.5)[d$B] + rnorm(n)
  d <- droplevels(d)
  d
}
instEval <- function() {
  d <- as.data.frame(lme4::InstEval)[c("y", "s", "d", "dept")]
  d$y <- as.numeric(d$y)
  d
}
problem <- function(what) {
  if (what == "insteval") {
    list(d = instEval(), fixed = "dept", random = c("s", "d"), f = y ~ dept + (1 | s) + (1 | d))
  } else {
    list(d = crossed_data(as.numeric(what)), fixed = "x", random = c("A", "B"), f = y ~ x + (1 | A) + (1 | B))
  }
}

# One fit in this process: prints "RESULT <seconds> <loglik> <iterations>".
if (length(args) >= 2 && args[1] %in% c("--velmor", "--lmer", "--iteration")) {
  what <- strsplit(args[2], "@", fixed = TRUE)[[1]]
  eqorder <- if (length(what) > 1) as.integer(what[2]) else 3L
  p <- problem(what[1])
  if (args[1] == "--lmer") {
    t <- system.time(m <- lme4::lmer(p$f, p$d, REML = TRUE))
    nu <- nrow(p$d) - length(lme4::fixef(m))
    ll <- as.numeric(logLik(m, REML = TRUE)) + nu / 2 * log(2 * pi)
    cat(sprintf("RESULT %.3f %.8f %d %.3f\n", t[["elapsed"]], ll, m@optinfo$feval, cpu(t)))
    quit(save = "no")
  }
  suppressMessages(library(velmor))
  source(file.path("tests", "testthat", "helper-args.R"))
  fit <- function(maxit) {
    a <- fit_args(p$d, "y", fixed = p$fixed, random = p$random,
                  options = list(workspace = 2e8, maxit = maxit, eqorder = eqorder))
    res <- NULL
    t <- system.time(res <- suppressWarnings(run_fit(a)))
    list(t = t[["elapsed"]], cpu = cpu(t), res = res)
  }
  if (args[1] == "--velmor") {
    f <- fit(30L)
    cat(sprintf("RESULT %.3f %.8f %d %.3f\n", f$t, f$res$loglik, iterations(f$res), f$cpu))
    quit(save = "no")
  }
  # One iteration against the supernodal Cholesky of the same matrix: fits
  # of one and two iterations (best of two each) and the Cholesky (best of
  # three on fresh copies).
  f1 <- list(fit(1L), fit(1L))
  f2 <- list(fit(2L), fit(2L))
  t1 <- min(f1[[1]]$t, f1[[2]]$t)
  t2 <- min(f2[[1]]$t, f2[[2]]$t)
  c1 <- min(f1[[1]]$cpu, f1[[2]]$cpu)
  c2 <- min(f2[[1]]$cpu, f2[[2]]$cpu)
  f2 <- f2[[1]]
  suppressMessages(library(Matrix))
  X <- sparse.model.matrix(reformulate(p$fixed), p$d)
  Z <- do.call(cbind, lapply(p$random, function(f) sparse.model.matrix(reformulate(c("0", f)), p$d)))
  W <- cbind(X, Z)
  g <- f2$res$gammas
  pen <- vapply(p$random, function(f) 1 / g[[grep(paste0("^", f, "!"), names(g))[1]]], 0)
  G <- Diagonal(x = c(rep(0, ncol(X)), unlist(lapply(p$random, function(f) rep(pen[[f]], nlevels(p$d[[f]]))))))
  C <- forceSymmetric(crossprod(W) + G, "L")
  tc <- apply(vapply(1:3, function(i) {
    Ci <- C
    Ci@factors <- list()
    t <- system.time(Cholesky(Ci, perm = TRUE, super = TRUE))
    c(t[["elapsed"]], cpu(t))
  }, numeric(2)), 1, min)
  cat(sprintf("RESULT %.3f %.3f %.3f %.3f %.3f\n", t2 - t1, tc[1], t1, c2 - c1, tc[2]))
  quit(save = "no")
}

core <- if (length(args) >= 1) args[1] else "2"
whats <- if (length(args) >= 2) args[-1] else c("1e5", "3e5", "1e6", "insteval", "iteration:1e6")
run <- function(mode, what) {
  out <- system2("taskset", c("-c", core, file.path(R.home("bin"), "Rscript"), "bench/crossed.R", mode, what),
                 stdout = TRUE, stderr = TRUE)
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) == 0) {
    cat(out, sep = "\n")
    return(rep(NA_real_, 5))
  }
  as.numeric(strsplit(line[length(line)], " ")[[1]][-1])
}
cat(sprintf("one core (taskset -c %s), BLAS %s\n", core, sessionInfo()$BLAS))
for (what in whats) {
  if (startsWith(what, "iteration:")) {
    big <- sub("iteration:", "", what, fixed = TRUE)
    it <- run("--iteration", big)
    cat(sprintf("%s: one iteration %.2f s (CPU %.2f s; fit of one iteration %.2f s)  supernodal Cholesky %.2f s (CPU %.2f s)  ratio %.2f, CPU %.2f (goal <= 3)\n",
                big, it[1], it[4], it[3], it[2], it[5], it[1] / it[2], it[4] / it[5]))
    next
  }
  v <- run("--velmor", what)
  l <- run("--lmer", what)
  goal <- if (startsWith(what, "insteval")) 10 else 5
  cat(sprintf("%-9s velmor %8.2f s (CPU %8.2f s, %d iterations)  lmer %8.2f s (CPU %8.2f s, %d evaluations)  ratio %6.2f, CPU %6.2f (goal >= %d)  loglik velmor %.6f lmer %.6f diff %.2e\n",
              what, v[1], v[4], as.integer(v[3]), l[1], l[4], as.integer(l[3]), l[1] / v[1], l[4] / v[4], goal,
              v[2], l[2], v[2] - l[2]))
}
