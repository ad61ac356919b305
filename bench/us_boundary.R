# Multi-trait fits whose REML maximum may lie on the boundary of the
# positive-definite cone: US(k) genetic covariance over a known relationship
# matrix with a US(k) residual, k = 2..5 traits, one record per unit and
# trait, balanced and with a tenth of the responses missing, the genetic
# matrix of rank k - 1 (or of full rank) in the simulation. Each fit is
# compared with a dense REML maximised over Cholesky factors
# (us_cholesky_reml in tests/testthat/helper-multitrait.R): the gap of the
# fit's log-likelihood and of the dense log-likelihood at the fit's
# estimate, converge, iterations, and the dense maximum's smallest G and R
# eigenvalues (relative to the largest of both matrices, so that a matrix
# of 0 at the maximum counts as singular). Also the two-trait case of 40
# groups of 5.
#
#   Rscript bench/us_boundary.R [first seed] [last seed] [groups] [cache=DIR] [rows=FILE]
# (groups: the two-trait case of 40 groups of 5 alone; cache: a directory
# that keeps the dense maxima, which do not depend on the build, so that a
# second build's run reuses them; rows: a csv file for the table)
# with R_LIBS naming the library where velmor is installed.
#   Rscript bench/us_boundary.R summary rows.csv ...
# prints the summary of tables written by such runs (seeds split over
# processes).
#   Rscript bench/us_boundary.R check FIRST LAST cache=DIR
# checks the cached dense maxima of those seeds without fitting anything:
# the first-order conditions of a maximum over positive semi-definite G0
# and R0 (the gradient Gamma = d ll / dG0 negative semi-definite, and
# Gamma G0 = 0: its range in G0's null space; the same for R0), and where
# both matrices are of full rank the Newton decrement s'H^-1 s / 2 in their
# elements (H the Hessian by central differences of the analytic gradient,
# which must be negative definite, else Inf): the log-likelihood a Newton
# step would still gain.
args <- commandArgs(TRUE)
summary_us <- function(tab) {
  cat("\nfits:", nrow(tab), " converge 1:", sum(tab$converge == 1, na.rm = TRUE),
      " within 1e-6 (reported):", sum(tab$gap < 1e-6, na.rm = TRUE),
      " within 1e-6 (at the estimate):", sum(tab$gap_at_estimate < 1e-6, na.rm = TRUE),
      " converge 1 and within 1e-6 (reported / at the estimate):",
      sum(tab$converge == 1 & tab$gap < 1e-6, na.rm = TRUE), "/",
      sum(tab$converge == 1 & tab$gap_at_estimate < 1e-6, na.rm = TRUE),
      " converge 1 and more than 1e-5 short:", sum(tab$converge == 1 & tab$gap > 1e-5, na.rm = TRUE),
      " worst gap:", signif(max(tab$gap, na.rm = TRUE), 3), " errors:", sum(is.na(tab$converge)),
      " fit above the dense maximum by more than 1e-6 (reported / at the estimate):", sum(tab$gap < -1e-6, na.rm = TRUE),
      "/", sum(tab$gap_at_estimate < -1e-6, na.rm = TRUE), "\n")
  # On the boundary: G or R singular at the maximum.
  b <- pmin(tab$ref_min_eig, tab$ref_min_eig_r) < 1e-6
  cat("boundary maxima (G or R singular):", sum(b, na.rm = TRUE), " of them warned singular:", sum(tab$singular_warned[b], na.rm = TRUE),
      "; interior maxima warned:", sum(tab$singular_warned[!b], na.rm = TRUE), "\n")
}
if (length(args) && args[1] == "summary") {
  summary_us(do.call(rbind, lapply(args[-1], read.csv, stringsAsFactors = FALSE)))
  quit(save = "no")
}
# The first-order conditions and the Newton decrement at a dense maximum
# (check mode).
us_reference_check <- function(pr, ref) {
  q <- pr$q
  up <- upper.tri(diag(q), diag = TRUE)
  grad <- function(G0, R0) {
    z <- us_dense_ll(pr, G0, R0, gradient = TRUE)
    if (is.null(z)) return(NULL)
    # The derivative in a packed element: off the diagonal both (a, b) and (b, a) move.
    w <- ifelse(row(diag(q)) == col(diag(q)), 1, 2)[up]
    list(G = z$G, R = z$R, packed = c(z$G[up] * w, z$R[up] * w))
  }
  at <- grad(ref$G0, ref$R0)
  side <- function(Gam, M) {
    Gam <- (Gam + t(Gam)) / 2
    scale <- max(abs(eigen(M, symmetric = TRUE, only.values = TRUE)$values))
    c(up = max(eigen(Gam, symmetric = TRUE, only.values = TRUE)$values) * scale,
      slack = max(abs(Gam %*% M)))
  }
  g <- side(at$G, ref$G0)
  r <- side(at$R, ref$R0)
  eg <- eigen(ref$G0, symmetric = TRUE, only.values = TRUE)$values
  er <- eigen(ref$R0, symmetric = TRUE, only.values = TRUE)$values
  # Eigenvalues relative to the larger matrix: a G (or R) of 0 is singular.
  top <- max(eg, er)
  full <- min(eg) > 1e-6 * top && min(er) > 1e-6 * top
  decrement <- NA_real_
  if (full) {
    th <- c(ref$G0[up], ref$R0[up])
    np <- sum(up)
    at_th <- function(t) grad(lower_matrix(t[seq_len(np)], q), lower_matrix(t[-seq_len(np)], q))$packed
    H <- matrix(0, length(th), length(th))
    for (i in seq_along(th)) {
      h <- 1e-5 * max(abs(th[i]), 1e-2)
      e <- replace(numeric(length(th)), i, h)
      H[, i] <- (at_th(th + e) - at_th(th - e)) / (2 * h)
    }
    H <- (H + t(H)) / 2
    ev <- eigen(H, symmetric = TRUE, only.values = TRUE)$values
    decrement <- if (max(ev) < 0) -sum(at$packed * solve(H, at$packed)) / 2 else Inf
  }
  data.frame(ll = ref$ll, min_eig_g = min(eg) / top, min_eig_r = min(er) / top, g_up = g[["up"]],
             g_slack = g[["slack"]], r_up = r[["up"]], r_slack = r[["slack"]], decrement = decrement)
}
named <- function(key) {
  a <- grep(paste0("^", key, "="), args, value = TRUE)
  if (length(a)) sub("^[^=]*=", "", a[1]) else NULL
}
cache <- named("cache")
rows_file <- named("rows")
args <- grep("=", args, value = TRUE, invert = TRUE)
checking <- length(args) && args[1] == "check"
seeds <- if (checking) integer() else if (length(args) >= 2) seq(as.integer(args[1]), as.integer(args[2])) else 101:110
groups_only <- length(args) >= 3 && args[3] == "groups"
if (!is.null(cache)) dir.create(cache, showWarnings = FALSE, recursive = TRUE)
cached_reml <- function(key, pr) {
  if (is.null(cache)) return(us_cholesky_reml(pr))
  f <- file.path(cache, paste0(key, ".rds"))
  if (file.exists(f)) return(readRDS(f))
  v <- us_cholesky_reml(pr)
  tmp <- paste0(f, ".", Sys.getpid())
  saveRDS(v, tmp)
  file.rename(tmp, f)
  v
}
here <- "tests/testthat"
for (f in list.files(here, "^helper-.*R$", full.names = TRUE)) source(f)
if (checking) {
  if (is.null(cache)) stop("check: cache=DIR")
  rows <- list()
  for (seed in seq(as.integer(args[2]), as.integer(args[3]))) {
    for (k in 2:5) for (miss in c(0, 0.1)) for (rank in c("k-1", "k")) {
      f <- file.path(cache, sprintf("us-%d-%d-%g-%s.rds", seed, k, miss, rank))
      if (!file.exists(f)) next
      d <- us_case(seed, k, n = 40, missing = miss, singular = rank == "k-1")
      rows[[length(rows) + 1]] <- data.frame(seed = seed, k = k, missing = miss, rank = rank,
                                             us_reference_check(us_case_problem(d, k), readRDS(f)))
    }
    f <- file.path(cache, sprintf("us-groups-%d.rds", seed))
    if (file.exists(f)) {
      d <- us_groups_case(seed)
      pr <- us_dense_problem(d[c("y1", "y2")], matrix(1, nrow(d), 1), indicator(d$g), diag(nlevels(d$g)))
      rows[[length(rows) + 1]] <- data.frame(seed = seed, k = 2, missing = 0, rank = "groups",
                                             us_reference_check(pr, readRDS(f)))
    }
  }
  tab <- do.call(rbind, rows)
  print(tab, digits = 3)
  if (any(!is.na(tab$decrement))) {
    cat("\nfull rank:\n")
    print(tab[!is.na(tab$decrement), c("seed", "k", "missing", "rank", "min_eig_g", "min_eig_r", "decrement")], digits = 3)
  }
  worst <- pmax(tab$g_up, tab$g_slack, tab$r_up, tab$r_slack)
  cat("\nreferences:", nrow(tab), " largest first-order residual (G up, G slack, R up, R slack):",
      signif(max(tab$g_up), 3), signif(max(tab$g_slack), 3), signif(max(tab$r_up), 3), signif(max(tab$r_slack), 3),
      " above 1e-4:", sum(worst > 1e-4), "\n full rank:", sum(!is.na(tab$decrement)), " Newton decrement largest:",
      signif(max(tab$decrement, na.rm = TRUE), 3), " above 1e-7:", sum(tab$decrement > 1e-7, na.rm = TRUE), "\n")
  quit(save = "no")
}
suppressPackageStartupMessages(library(velmor))

rows <- list()
add <- function(...) {
  rows[[length(rows) + 1]] <<- data.frame(...)
  print(rows[[length(rows)]], digits = 3, row.names = FALSE)
}
for (seed in seeds) {
  for (k in if (groups_only) integer() else 2:5) for (miss in c(0, 0.1)) for (rank in c("k-1", "k")) {
    d <- us_case(seed, k, n = 40, missing = miss, singular = rank == "k-1")
    t0 <- proc.time()[[3]]
    r <- suppressWarnings(run_fit_collect(us_case_args(d, k)))
    tf <- proc.time()[[3]] - t0
    ref <- cached_reml(sprintf("us-%d-%d-%g-%s", seed, k, miss, rank), us_case_problem(d, k))
    fit <- r$res
    if (is.null(fit)) {
      add(seed = seed, k = k, missing = miss, rank = rank, converge = NA, iter = NA, gap = NA, gap_at_estimate = NA,
          ref_min_eig = NA, ref_min_eig_r = NA, singular_warned = NA, error = r$error)
      next
    }
    th <- fit$gammas[us_case_names(k)]
    at <- us_dense_ll(us_case_problem(d, k), lower_matrix(th[seq_len(k * (k + 1) / 2)], k),
                      lower_matrix(th[-seq_len(k * (k + 1) / 2)], k))
    ev <- eigen(ref$G0, only.values = TRUE)$values
    er <- eigen(ref$R0, only.values = TRUE)$values
    add(seed = seed, k = k, missing = miss, rank = rank, converge = fit$converge, iter = ncol(fit$trace),
        gap = ref$ll - fit$loglik, gap_at_estimate = ref$ll - at, ref_min_eig = min(ev) / max(ev, er),
        ref_min_eig_r = min(er) / max(ev, er), singular_warned = any(grepl("singular", r$warnings)), error = "")
  }
  # The two-trait case of 40 groups of 5 (genetic correlation 0.99).
  d <- us_groups_case(seed)
  r <- suppressWarnings(run_fit_collect(us_groups_args(d)))
  pr <- us_dense_problem(d[c("y1", "y2")], matrix(1, nrow(d), 1), indicator(d$g), diag(nlevels(d$g)))
  ref <- cached_reml(sprintf("us-groups-%d", seed), pr)
  fit <- r$res
  if (is.null(fit)) {
    add(seed = seed, k = 2, missing = 0, rank = "groups", converge = NA, iter = NA, gap = NA, gap_at_estimate = NA,
        ref_min_eig = NA, ref_min_eig_r = NA, singular_warned = NA, error = r$error)
    next
  }
  th <- fit$gammas[us_case_names(2, "gg")]
  at <- us_dense_ll(pr, lower_matrix(th[1:3], 2), lower_matrix(th[4:6], 2))
  ev <- eigen(ref$G0, only.values = TRUE)$values
  er <- eigen(ref$R0, only.values = TRUE)$values
  add(seed = seed, k = 2, missing = 0, rank = "groups", converge = fit$converge, iter = ncol(fit$trace),
      gap = ref$ll - fit$loglik, gap_at_estimate = ref$ll - at, ref_min_eig = min(ev) / max(ev, er),
      ref_min_eig_r = min(er) / max(ev, er), singular_warned = any(grepl("singular", r$warnings)), error = "")
}
tab <- do.call(rbind, rows)
print(tab, digits = 3)
if (!is.null(rows_file)) write.csv(tab, rows_file, row.names = FALSE)
summary_us(tab)
