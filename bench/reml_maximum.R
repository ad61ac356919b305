# Whether REML fits reach the maximum of the likelihood, against references
# maximised outside the library (tests/testthat/helper-growth.R: nlme's lme
# with its limits raised and a dense REML over Cholesky factors, the better
# of the two, and whether that maximum is interior or on the boundary).
#
#   Rscript bench/reml_maximum.R growth FIRST LAST [rows.csv] [cache dir]
#     growth_case data of seeds FIRST..LAST, age uncentred and centred at
#     12, at maxit 13, 30 and 200: per fit converge, iterations, the gap
#     below the maximum as reported and at the fit's estimate.
#   Rscript bench/reml_maximum.R study FIRST LAST [rows.csv] [cache dir]
#     growth studies (growth_study) of seeds FIRST..LAST, US 2 x 2 and 3 x 3,
#     AR(1) and exponential, at maxit 30: also whether the fit named gx
#     singular in a warning.
#   Rscript bench/reml_maximum.R summary growth|study rows.csv ... [cache=DIR]
#     the summary figures of row files written by the runs above (seed
#     ranges split over processes); with the cache, rows written before
#     the references were checked are judged against the checked ones.
#   Rscript bench/reml_maximum.R us FIRST LAST [cache=DIR] [rows=FILE]
#     runs bench/us_boundary.R on those seeds (its dense maxima kept in the
#     cache directory, its table written to the rows file).
#   Rscript bench/reml_maximum.R pql FIRST LAST [cache=DIR] [rows=FILE]
#     PQL GLMMs of seeds FIRST..LAST (pql_case: Poisson, binomial, gamma;
#     one and two random factors) at the default options: converge,
#     iterations, and the largest relative difference of the variance
#     parameters and the largest difference of the linear predictor from
#     the dense PQL loop iterated to 1e-10 (kept in the cache directory).
#   Rscript bench/reml_maximum.R summary us|pql rows.csv ...
#     the summary lines of row files written by the us and pql runs.
#   Rscript bench/reml_maximum.R baseline
#     a fixed list of seeded fits whose likelihood has no ridge (crossed,
#     nested, animal, multi-trait, spatial, factor-analytic, GLMM) at the
#     default limit: converge, iterations and log-likelihood, one line each,
#     so that two builds can be compared line by line.
# R_LIBS names the library where velmor is installed; run from the
# repository's top directory. The cache directory keeps the references
# (they do not depend on the build), so a second build's run reuses them.
args <- commandArgs(TRUE)
what <- if (length(args)) args[1] else "growth"
here <- "tests/testthat"
for (f in list.files(here, "^helper-.*R$", full.names = TRUE)) source(f)
suppressPackageStartupMessages(library(velmor))

# The function definitions at the top level of a test file, without its
# tests.
definitions_of <- function(file, env = globalenv()) {
  for (e in parse(file)) if (is.call(e) && identical(e[[1]], as.name("<-")) && is.call(e[[3]]) &&
                               identical(e[[3]][[1]], as.name("function"))) eval(e, env)
}

cached <- function(cache, key, make) {
  if (is.null(cache)) return(make())
  f <- file.path(cache, paste0(key, ".rds"))
  if (file.exists(f)) return(readRDS(f))
  v <- make()
  keep(v, f)
  v
}

# Writes the cache file whole (another process may be reading it).
keep <- function(v, f) {
  tmp <- paste0(f, ".", Sys.getpid())
  saveRDS(v, tmp)
  file.rename(tmp, f)
}

# A growth reference from the cache, checked (growth_reference_check) when
# it was kept before the check existed (and kept again). A reference kept
# by an earlier form of the check, which did not keep its full-rank point,
# may hold a face's point: the full-rank maximum is sought again from
# just inside it.
cached_reference <- function(cache, key, make) {
  ref <- cached(cache, key, make)
  if (is.null(ref$Gs_full)) {
    if (is.null(ref$certified)) {
      at <- growth_ref_point(ref$pr, ref$G, ref$phi)
      ref <- modifyList(ref, list(Gs = at$Gs, c = at$c))
    } else {
      ev <- eigen(ref$Gs, symmetric = TRUE, only.values = TRUE)$values
      if (min(ev) < 1e-12 * max(ev)) {
        full <- growth_cholesky_reml(ref$pr, list(list(Gs = ref$Gs + diag(1e-6 * max(ev), ref$pr$k), c = ref$c)))
        best <- max(ref$ll_lme, ref$ll_dense, na.rm = TRUE)
        ref <- modifyList(ref, list(ll = max(best, full$ll), Gs = full$Gs, c = full$c))
      }
    }
    ref <- growth_reference_check(ref)
    if (!is.null(cache)) keep(ref, file.path(cache, paste0(key, ".rds")))
  }
  ref
}

# The reference's own figures, one row a data set: the better of lme and
# the dense maximum before the check on G's faces (ll_found), whether lme
# and the dense maximum agree to 1e-6, and whether the check certified the
# point as a maximum.
ref_columns <- function(ref)
  list(ref_ll_raised = ref$ll - max(ref$ll_lme, ref$ll_dense, na.rm = TRUE), ref_agree = ref$agree,
       ref_certified = ref$certified, ref_decrement = ref$decrement, ref_outward = ref$outward)

summary_references <- function(tab) {
  s <- tab[!duplicated(tab[intersect(c("seed", "k", "cor"), names(tab))]), ]
  if (is.null(s$ref_agree)) return(invisible())
  cat(sprintf(paste("references: %d; lme and the dense maximum differ by more than 1e-6: %d (interior %d),",
                    "no lme fit: %d; raised by more than 1e-9 on a face of G: %d (largest %s);",
                    "not certified a maximum: %d (interior %d)\n"),
              nrow(s), sum(s$ref_agree %in% FALSE), sum(s$ref_agree %in% FALSE & s$interior), sum(is.na(s$ref_agree)),
              sum(s$ref_ll_raised > 1e-9), fmt(max(s$ref_ll_raised)), sum(!s$ref_certified),
              sum(!s$ref_certified & s$interior)))
}

fmt <- function(x) formatC(x, digits = 3, format = "g")

# The value of option key=value among the arguments, or NULL.
named_arg <- function(key) {
  a <- grep(paste0("^", key, "="), args, value = TRUE)
  if (length(a)) sub("^[^=]*=", "", a[1]) else NULL
}

# pql_case with its dense PQL reference taken from the cache when kept
# there (the reference does not depend on the build).
cached_pql_case <- function(cache, seed, family, factors) {
  if (is.null(cache)) return(pql_case(seed, family, factors))
  make <- pql_multi_reference
  on.exit(assign("pql_multi_reference", make, globalenv()))
  key <- sprintf("pql-%d-%s-%d", seed, family, factors)
  assign("pql_multi_reference", function(...) cached(cache, key, function() make(...)), globalenv())
  pql_case(seed, family, factors)
}

summary_pql <- function(tab) {
  ok <- tab$converge %in% 1L & tab$variances < 1e-6 & tab$eta < 1e-6
  cat(sprintf(paste("\nPQL fixed point: fits %d, converge 1 %d, variances within 1e-6 relative and linear predictor",
                    "within 1e-6 with converge 1: %d; worst variance %s, worst linear predictor %s; errors %d\n"),
              nrow(tab), sum(tab$converge %in% 1L), sum(ok), fmt(max(tab$variances, na.rm = TRUE)),
              fmt(max(tab$eta, na.rm = TRUE)), sum(is.na(tab$converge))))
}

summary_growth <- function(tab) {
  cat("\ngrowth_case summary (interior: maxima inside the space; reached: converge 1 and within 1e-6 as reported)\n")
  for (cen in unique(tab$centred)) for (m in sort(unique(tab$maxit))) {
    s <- tab[tab$centred == cen & tab$maxit == m, ]
    int <- s$interior
    ok <- s$converge %in% 1L & s$gap < 1e-6
    ok_at <- ok & s$gap_at_estimate < 1e-6
    false <- s$converge %in% 1L & s$gap > 1e-5
    false_at <- s$converge %in% 1L & s$gap_at_estimate > 1e-5
    cat(sprintf(paste("%-10s maxit %3d: fits %d, interior %d, reached %d (%.1f%% of interior; %.1f%% also at the estimate),",
                      "boundary reached %d of %d;",
                      "converge 1 more than 1e-5 short: %d (worst %s; interior %d), at the estimate %d;",
                      "converge 0: %d, errors: %d; iterations mean %.1f, median %g;",
                      "fit above the reference by more than 1e-6 (reported / at the estimate): %d / %d\n"),
                if (cen) "centred" else "uncentred", m, nrow(s), sum(int), sum(ok & int), 100 * mean(ok[int]),
                100 * mean(ok_at[int]),
                sum(ok & !int), sum(!int), sum(false), if (any(false)) fmt(max(s$gap[false])) else "-",
                sum(false & int), sum(false_at), sum(s$converge %in% 0L), sum(is.na(s$converge)),
                mean(s$iter, na.rm = TRUE), median(s$iter, na.rm = TRUE), sum(s$gap < -1e-6, na.rm = TRUE),
                sum(s$gap_at_estimate < -1e-6, na.rm = TRUE)))
  }
}

summary_study <- function(tab) {
  cat("\ngrowth study summary (maxit 30; reached: converge 1 and within 1e-6 as reported)\n")
  groups <- split(tab, paste0("US", tab$k, " ", tab$cor))
  groups$all <- tab
  for (g in names(groups)) {
    s <- groups[[g]]
    ok <- s$converge %in% 1L & s$gap < 1e-6
    ok_at <- ok & s$gap_at_estimate < 1e-6
    false <- s$converge %in% 1L & s$gap > 1e-5
    cat(sprintf(paste("%-9s fits %d (interior %d): reached %d (interior %d, boundary %d; also at the estimate %d);",
                      "converge 1 more than 1e-5 short %d",
                      "(worst %s); converge 0 %d, errors %d; singular maxima %d, named singular %d; interior named",
                      "singular %d; iterations mean %.1f; fit above the reference by more than 1e-6 (reported / at",
                      "the estimate): %d / %d\n"),
                g, nrow(s), sum(s$interior), sum(ok), sum(ok & s$interior), sum(ok & !s$interior), sum(ok_at), sum(false),
                if (any(false)) fmt(max(s$gap[false])) else "-", sum(s$converge %in% 0L), sum(is.na(s$converge)),
                sum(s$singular), sum(s$singular & s$warned_singular %in% TRUE),
                sum(!s$singular & s$warned_singular %in% TRUE), mean(s$iter, na.rm = TRUE), sum(s$gap < -1e-6, na.rm = TRUE),
                sum(s$gap_at_estimate < -1e-6, na.rm = TRUE)))
  }
}

row_of <- function(...) {
  r <- data.frame(..., stringsAsFactors = FALSE)
  print(r, digits = 3, row.names = FALSE)
  r
}

if (what %in% c("growth", "study")) {
  seeds <- seq(as.integer(args[2]), as.integer(args[3]))
  out <- if (length(args) >= 4) args[4] else NULL
  cache <- if (length(args) >= 5) args[5] else NULL
  if (!is.null(cache)) dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  rows <- list()
  for (seed in seeds) {
    if (what == "growth") {
      d <- growth_case(seed)
      ref <- cached_reference(cache, paste0("growth-", seed), function() growth_reference(d, "age", 2, "ar1"))
      for (centred in c(FALSE, TRUE)) {
        dd <- if (centred) growth_centre(d, 12) else d
        pr <- if (centred) growth_problem(dd, "age", 2, "ar1") else ref$pr
        for (maxit in c(13L, 30L, 200L)) {
          g <- growth_gap(run_fit_collect(growth_args(dd, list(maxit = maxit))), ref, 2, pr)
          rows[[length(rows) + 1]] <- row_of(seed = seed, centred = centred, maxit = maxit, interior = ref$interior,
                                             singular = ref$singular, cor_bound = ref$cor_bound, g,
                                             ref_columns(ref))
        }
      }
    } else {
      for (k in 2:3) for (cor in c("ar1", "exp")) {
        d <- growth_study(seed, k, cor)
        ref <- cached_reference(cache, sprintf("study-%d-%d-%s", seed, k, cor), function() growth_reference(d, "time", k, cor))
        g <- growth_gap(run_fit_collect(growth_study_args(d, list(maxit = 30L))), ref, k)
        rows[[length(rows) + 1]] <- row_of(seed = seed, k = k, cor = cor, shape = attr(d, "design")$shape,
                                           n = nrow(d), interior = ref$interior, singular = ref$singular,
                                           cor_bound = ref$cor_bound, ref_min_eig = ref$min_eig, g,
                                           ref_columns(ref))
      }
    }
  }
  tab <- do.call(rbind, rows)
  if (!is.null(out)) write.csv(tab, out, row.names = FALSE)
  if (what == "growth") summary_growth(tab) else summary_study(tab)
  summary_references(tab)
} else if (what == "summary" && args[2] == "us") {
  system2(file.path(R.home("bin"), "Rscript"), c("bench/us_boundary.R", "summary", args[-(1:2)]))
} else if (what == "summary" && args[2] == "pql") {
  summary_pql(do.call(rbind, lapply(args[-(1:2)], read.csv, stringsAsFactors = FALSE)))
} else if (what == "summary") {
  files <- args[-(1:2)]
  cache <- sub("^cache=", "", grep("^cache=", files, value = TRUE))
  tab <- do.call(rbind, lapply(grep("^cache=", files, value = TRUE, invert = TRUE), function(f) {
    t <- read.csv(f, stringsAsFactors = FALSE)
    # Rows written before the references were checked are judged again
    # against the checked references of the cache: the fits are the same,
    # the maximum may be higher and its boundary flags other.
    if (is.null(t$ref_agree) && length(cache)) {
      keys <- if (args[2] == "growth") paste0("growth-", t$seed) else sprintf("study-%d-%d-%s", t$seed, t$k, t$cor)
      refs <- lapply(unique(keys), function(key) cached_reference(cache, key, function() stop("no reference ", key)))
      names(refs) <- unique(keys)
      cols <- do.call(rbind, lapply(keys, function(key) {
        ref <- refs[[key]]
        data.frame(interior = ref$interior, singular = ref$singular, cor_bound = ref$cor_bound, ref_columns(ref))
      }))
      t$gap <- t$gap + cols$ref_ll_raised
      t$gap_at_estimate <- t$gap_at_estimate + cols$ref_ll_raised
      t[names(cols)] <- cols
    }
    t
  }))
  if (args[2] == "growth") summary_growth(tab) else summary_study(tab)
  summary_references(tab)
} else if (what == "us") {
  system2(file.path(R.home("bin"), "Rscript"), c("bench/us_boundary.R", args[-1]))
} else if (what == "pql") {
  cache <- named_arg("cache")
  if (!is.null(cache)) dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  rows <- list()
  for (seed in seq(as.integer(args[2]), as.integer(args[3]))) for (factors in 1:2)
    for (family in c("poisson", "binomial", "gamma")) {
      cs <- cached_pql_case(cache, seed, family, factors)
      r <- run_fit_collect(cs$args)
      dist <- pql_distance(r, cs)
      rows[[length(rows) + 1]] <- row_of(seed = seed, family = family, factors = factors,
                                         converge = if (is.null(r$res)) NA else r$res$converge,
                                         iter = if (is.null(r$res)) NA else ncol(r$res$trace),
                                         variances = dist$variances, eta = dist$eta,
                                         error = if (is.null(r$error)) "" else r$error)
    }
  tab <- do.call(rbind, rows)
  if (!is.null(named_arg("rows"))) write.csv(tab, named_arg("rows"), row.names = FALSE)
  summary_pql(tab)
} else if (what == "baseline") {
  definitions_of(file.path(here, "test-reml-fa.R"))
  definitions_of(file.path(here, "test-spatial.R"))
  at_default <- function(a) {
    a[[6]]$maxit <- 13L
    a[[6]]$extra <- 0L
    a
  }
  fits <- list()
  add <- function(name, a) fits[[name]] <<- a
  add("crossed Penicillin", fit_args(reml_data(lme4::Penicillin), "diameter", random = c("plate", "sample")))
  add("one factor Dyestuff", fit_args(reml_data(lme4::Dyestuff), "Yield", random = "Batch"))
  add("nested Oats", fit_args(reml_data(nlme::Oats), "yield", fixed = c("Variety", "nitro"),
                               random = c("Block", "Block:Variety")))
  add("crossed 6 x 4", fit_args(crossed_data(), "y", fixed = "x", random = c("A", "B")))
  for (seed in 1:2) add(sprintf("crossed A x B seed %d", seed), local({
    set.seed(seed)
    n <- 2000
    d <- data.frame(A = factor(sample(200, n, TRUE)), B = factor(sample(30, n, TRUE)), x = runif(n))
    d$y <- 1 + d$x + rnorm(200, sd = 0.8)[d$A] + rnorm(30, sd = 0.5)[d$B] + rnorm(n)
    fit_args(d, "y", fixed = "x", random = c("A", "B"), options = list(workspace = 2e7))
  }))
  for (seed in c(11, 12)) add(sprintf("animal pedigree seed %d", seed), local({
    n <- 250
    ped <- random_pedigree(n, base = 40, window = 80, seed = seed)
    Ainv <- ainverse_call(ped$s, ped$d)
    A <- solve(triplets_dense(Ainv, n))
    set.seed(seed)
    animal <- factor(c(seq_len(n), sample(41:n, 60)), levels = seq_len(n))
    u <- drop(t(chol(A)) %*% rnorm(n)) * sqrt(2)
    d <- data.frame(a = animal, y = 20 + u[animal] + rnorm(length(animal), sd = 1.5))
    fit_args(d, "y", random = "a", known = list(a = list(matrix = unclass(Ainv), inverse = 1L)))
  }))
  for (q in 2:3) add(sprintf("multi-trait US(%d) x g", q), mt_args(mt_records(q, 240, q), q, random = "us"))
  add("multi-trait 2, residual only", mt_args(mt_records(7, 200, 2), 2))
  add("spatial AR1 x AR1 8 x 6", field_fit_args(8, 6, c(6, 20, 44), list())$args)
  add("spatial AR1 x AR1 20 x 15", field_fit_args(20, 15, c(3, 77, 150), list())$args)
  add("FA(1) four environments", local({
    d <- fa_trial(matrix(c(0.9, 0.7, 0.8, 0.6), 4), c(0.5, 0.6, 0.4, 0.5))
    fit_args(d, "y", fixed = "env", random = "env:geno", str.group = list(eg = "env:geno"),
             gstruc = list(eg = fa_g(4, nlevels(d$geno), 1, c(rep(0.8, 4), rep(0.5, 4)))))
  }))
  add("FA(2) five environments", local({
    L <- cbind(c(1.2, 0.9, 1.0, 0.6, 0.8), c(0, 0.7, -0.5, 0.4, -0.6))
    d <- fa_trial(L, c(0.3, 0.2, 0.2, 0.3, 0.25), ng = 40, seed = 3)
    fit_args(d, "y", fixed = "env", random = "env:geno", str.group = list(eg = "env:geno"),
             gstruc = list(eg = fa_g(5, nlevels(d$geno), 2, c(rep(0.8, 5), 0, 0.3, -0.3, 0.3, -0.3, rep(0.4, 5)),
                                     fixed = 6L)))
  }))
  add("random regression leg(t,2) US(3)", local({
    set.seed(12)
    nsub <- 150
    d <- data.frame(subj = factor(rep(seq_len(nsub), each = 6)), t = sample(1:20, 6 * nsub, TRUE))
    z <- 2 * (d$t - 1) / 19 - 1
    L <- cbind(1, z, (3 * z^2 - 1) / 2) %*% diag(sqrt(c(0.5, 1.5, 2.5)))
    b <- MASS::mvrnorm(nsub, c(0, 0, 0), matrix(c(1, 0.3, -0.1, 0.3, 0.5, 0.05, -0.1, 0.05, 0.2), 3))
    d$y <- round(2 + 0.3 * z + rowSums(L * b[d$subj, ]) + rnorm(nrow(d)), 3)
    gs <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", c(0.5, 0, 0.5, 0, 0, 0.5), 3),
               id = fit_entry("id", NA_real_, struc = fit_rec(nsub, 0)))
    fit_args(d, "y", fixed = "t", random = "leg(t,2):subj", gstruc = list("leg(t,2):subj" = gs))
  }))
  add("AR(1) random term 300 levels", local({
    set.seed(300)
    d <- data.frame(t = factor(seq_len(300)))
    d$y <- 1 + as.numeric(arima.sim(list(ar = 0.7), 300)) + rnorm(300, sd = 0.7)
    g <- list(variance = fit_entry("idv", c("t!var" = 0.5), struc = fit_rec(1, 0)),
              t = fit_entry("ar1", c("t!cor" = 0.3), con = "U", tgamma = 3L, struc = fit_rec(300, 1)))
    fit_args(d, "y", random = "t", gstruc = list(t = g))
  }))
  glmm <- list(list(family = poisson(), q = 100, s2 = 1.4, n = 300, seed = 41),
               list(family = binomial(), q = 40, s2 = 0.3, n = 200, seed = 46),
               list(family = poisson(), q = 60, s2 = 0.6, n = 240, seed = 43),
               list(family = binomial(), q = 120, s2 = 1.5, n = 360, seed = 44))
  for (cs in glmm) add(sprintf("GLMM %s %d groups", cs$family$family, cs$q), local({
    d <- glmm_data(cs$seed, n = cs$n, q = cs$q)
    u <- rnorm(cs$q, 0, sqrt(cs$s2))[d$g]
    binom <- cs$family$family == "binomial"
    d$y <- if (binom) rbinom(nrow(d), d$N, plogis(-0.2 + d$x + u)) / d$N else rpois(nrow(d), exp(0.3 + 0.5 * d$x + u))
    fit_args(d, "y", fixed = c("A", "x"), random = "g", family = fit_family(cs$family), weights = if (binom) "N")
  }))
  # gap: the log-likelihood of the same fit at maxit 60 with 5 extra
  # iterations less this one's (how far short of its own maximum it stops).
  cat(sprintf("%-32s %8s %5s %20s %10s %s\n", "fit", "converge", "iter", "loglik", "gap", "warnings"))
  for (name in names(fits)) {
    r <- run_fit_collect(at_default(fits[[name]]))
    if (is.null(r$res)) {
      cat(sprintf("%-32s error: %s\n", name, r$error))
      next
    }
    long <- fits[[name]]
    long[[6]]$maxit <- 60L
    long[[6]]$extra <- 5L
    l <- run_fit_collect(long)$res
    cat(sprintf("%-32s %8d %5d %20.10f %10.2e %d\n", name, r$res$converge, ncol(r$res$trace), r$res$loglik,
                if (is.null(l)) NA else l$loglik - r$res$loglik, length(r$warnings)))
  }
} else stop("what: growth, study, summary, us, pql or baseline")
