# Multi-environment and breeding trials as breeders fit them: a residual
# section per site (a variance, and an AR(1) x AR(1) field of the site's own
# size, rows x an AR(1) over columns, or independent plots), genotype main
# effects and genotype x site effects (diagonal, unstructured or
# factor-analytic over the sites; genotypes independent or related through
# a pedigree), some genotypes absent from some sites, constraints between
# and on the parameters. The references: nlme and lme4 where a special case
# matches, else the REML log-likelihood on the sparse mixed-model equations
# (mme_reml_ll): equal to the fit's at its estimates, with derivatives there
# that vanish in every free direction. (Moving a correlation of these fits
# by 1% changes the log-likelihood at a rate of 10 to 100 per unit.)

# Sites of nr x nc plots, records row by row (columns fastest), in site
# order. Every site holds a share frac of the genotypes first to ng (each at
# least once where the plots allow; those before first have no records). Plot errors are AR(1) x AR(1) of variance
# s2[s] and correlations rr[s], cc[s]; genotypes have main effects of
# variance vg, independent site effects of variances vge and a common factor
# with loadings lam; with a pedigree ped also breeding values, independent
# between sites.
trial_data <- function(seed, dims, ng, frac = 0.8, s2 = c(1, 1.5, 0.7, 2), rr = c(0.5, 0.3, 0.6, 0.4),
                       cc = c(0.3, 0.6, 0.2, 0.5), vg = 0.8, vge = c(0.3, 0.5, 0.4, 0.6), lam = rep(0, 4),
                       ped = NULL, first = 1) {
  set.seed(seed)
  ns <- length(dims)
  ug <- rnorm(ng, sd = sqrt(vg))
  f1 <- rnorm(ng)
  bv <- if (is.null(ped)) matrix(0, ng, ns) else breeding_values(ped, diag(ns))
  sites <- lapply(seq_len(ns), function(s) {
    nr <- dims[[s]][1]
    nc <- dims[[s]][2]
    n <- nr * nc
    avail <- sort(sample(first:ng, round(frac * (ng - first + 1))))
    g <- if (length(avail) >= n) sample(avail, n) else c(avail, sample(avail, n - length(avail), TRUE))[sample(n)]
    e <- sqrt(s2[s]) * as.vector(kronecker(t(chol(rr[s]^abs(outer(1:nr, 1:nr, "-")))),
                                           t(chol(cc[s]^abs(outer(1:nc, 1:nc, "-"))))) %*% rnorm(n))
    uge <- rnorm(ng, sd = sqrt(vge[s]))
    data.frame(site = s, geno = g, y = round(10 + s + ug[g] + uge[g] + lam[s] * f1[g] + bv[g, s] + e, 4))
  })
  d <- do.call(rbind, sites)
  d$site <- factor(paste0("S", d$site))
  d$geno <- factor(d$geno, levels = seq_len(ng))
  d
}

# The residual sections of the sites: "aa" an AR(1) over the rows times one
# over the columns, "ia" the identity over the rows times an AR(1) over the
# columns, "ii" both identities.
trial_sections <- function(dims, types) {
  ar1 <- function(name, n) fit_entry("ar1", setNames(0.3, name), con = "U", tgamma = 3L, struc = fit_rec(n, 1, fields = list("6" = 1L)))
  id <- function(n) fit_entry("id", NA_real_, struc = fit_rec(n, 0))
  sections <- lapply(seq_along(dims), function(s) {
    nr <- dims[[s]][1]
    nc <- dims[[s]][2]
    nm <- paste0("S", s)
    list(variance = fit_entry("idv", setNames(1, paste0(nm, "!variance")), size = nr * nc),
         row = if (types[s] == "aa") ar1(paste0(nm, "!row.cor"), nr) else id(nr),
         col = if (types[s] != "ii") ar1(paste0(nm, "!col.cor"), nc) else id(nc))
  })
  setNames(sections, paste0("S", seq_along(dims)))
}

# The names of an unstructured matrix's parameters, its lower triangle row
# by row.
us_par_names <- function(prefix, n) names(fit_us(prefix, numeric(n * (n + 1) / 2), n)$initial)

# The fit of a trial: fixed site means; random genotypes (main: also their
# main effects) and site:geno, whose G element is gxe ("diag", "us" or
# "fa1") over the sites times the identity, or the relationship matrix
# whose inverse (triplets) is Ainv; the residual sections of the sites;
# weighted: the column w holds plot weights.
trial_args <- function(d, dims, types, gxe, main, Ainv = NULL, vcc = NULL, weighted = FALSE, options = list()) {
  ns <- length(dims)
  ng <- nlevels(d$geno)
  over <- switch(gxe,
                 diag = fit_entry("diag", setNames(rep(0.1, ns), sprintf("ge!diag(%d)", 1:ns)), struc = fit_rec(ns, 8)),
                 us = fit_us("ge", (diag(0.3, ns) + 0.1)[upper.tri(diag(ns), diag = TRUE)], ns),
                 fa1 = fit_entry("fa", setNames(c(rep(0.6, ns), rep(0.4, ns)), c(sprintf("ge!fa1(%d)", 1:ns), sprintf("ge!psi(%d)", 1:ns))),
                                 con = rep(c("U", "P"), each = ns), tgamma = rep(c(6L, 1L), each = ns),
                                 struc = fit_rec(ns, 13, fields = list("6" = 1, "8" = 1))))
  genotypes <- if (is.null(Ainv)) fit_entry("id", NA_real_, struc = fit_rec(ng, 0)) else
    fit_entry("vm", NA_real_, struc = fit_rec(ng, -7L, "ped"))
  ge <- setNames(list(fit_entry("str", numeric(0)), over, genotypes), c("variance", over$model, if (is.null(Ainv)) "id" else "geno"))
  known <- if (is.null(Ainv)) list() else list(geno = list(matrix = unclass(Ainv), inverse = 1L, source = "ped"))
  fit_args(d, "y", fixed = "site", random = c(if (main) "geno", "site:geno"), str.group = list(ge = "site:geno"),
           gstruc = list(ge = ge), known = known, rstruc = trial_sections(dims, types), vcc = vcc,
           impute = anyNA(d$y), weights = if (weighted) "w", options = modifyList(list(maxit = 40L, extra = 3L, workspace = 5e7), options))
}

# The REML log-likelihood of the model of trial_args (gxe "none": no
# site:geno term) as a function of its parameters (a vector named as the
# fit names them), on the plots with a response; weighted: the plot weights
# w scale the residual to W^-1/2 R W^-1/2.
trial_reference <- function(d, dims, types, gxe, main, Ainv = NULL, weighted = FALSE) {
  ns <- length(dims)
  ng <- nlevels(d$geno)
  site <- as.integer(d$site)
  ok <- !is.na(d$y)
  K <- if (is.null(Ainv)) Matrix::Diagonal(ng) else
    Matrix::sparseMatrix(i = Ainv[, 1], j = Ainv[, 2], x = Ainv[, 3], dims = c(ng, ng), symmetric = TRUE)
  logdetKinv <- as.numeric(Matrix::determinant(K)$modulus)
  X <- model.matrix(~ site, d)[ok, , drop = FALSE]
  Zge <- Matrix::sparseMatrix(i = seq_len(nrow(d)), j = (site - 1) * ng + as.integer(d$geno), x = 1, dims = c(nrow(d), ns * ng))
  if (gxe == "none") Zge <- NULL
  Z <- (if (main) cbind(Matrix::sparse.model.matrix(~ geno - 1, d), Zge) else Zge)[ok, , drop = FALSE]
  usn <- us_par_names("ge", ns)
  function(g) {
    Ginv <- NULL
    logdetG <- 0
    if (gxe != "none") {
      G0 <- switch(gxe, diag = diag(g[sprintf("ge!diag(%d)", 1:ns)], ns), us = lower_matrix(g[usn], ns),
                   fa1 = tcrossprod(g[sprintf("ge!fa1(%d)", 1:ns)]) + diag(g[sprintf("ge!psi(%d)", 1:ns)], ns))
      Ginv <- kronecker(Matrix::Matrix(solve(G0)), K)
      logdetG <- ng * as.numeric(determinant(G0)$modulus) - ns * logdetKinv
    }
    if (main) {
      Ginv <- Matrix::bdiag(c(list(K / g[["geno!geno.var"]]), if (!is.null(Ginv)) list(Ginv)))
      logdetG <- logdetG + ng * log(g[["geno!geno.var"]]) - logdetKinv
    }
    Rinv <- list()
    logdetR <- 0
    for (s in seq_len(ns)) {
      nr <- dims[[s]][1]
      nc <- dims[[s]][2]
      nm <- paste0("S", s)
      r <- if (types[s] == "aa") g[[paste0(nm, "!row.cor")]] else 0
      c <- if (types[s] != "ii") g[[paste0(nm, "!col.cor")]] else 0
      v <- g[[paste0(nm, "!variance")]]
      Q <- kronecker(ar1_precision(nr, r), ar1_precision(nc, c)) / v
      logdetR <- logdetR + nr * nc * log(v) + nc * ar1_logdet(nr, r) + nr * ar1_logdet(nc, c)
      if (weighted) {
        w <- d$w[site == s]
        Q <- Matrix::Diagonal(x = sqrt(w)) %*% Q %*% Matrix::Diagonal(x = sqrt(w))
        logdetR <- logdetR - sum(log(w))
      }
      o <- ok[site == s]
      if (all(o)) {
        Rinv[[s]] <- Q
      } else {
        # The inverse of R at the observed plots is the Schur complement of
        # the empty plots' block of R^-1, and |R_oo| = |R| |(R^-1)_mm|.
        Qmm <- as.matrix(Q[!o, !o])
        Rinv[[s]] <- Q[o, o] - Q[o, !o] %*% solve(Qmm, as.matrix(Q[!o, o]))
        logdetR <- logdetR + as.numeric(determinant(Qmm)$modulus)
      }
    }
    mme_reml_ll(d$y[ok], X, Z, Ginv, logdetG, Matrix::bdiag(Rinv), logdetR)
  }
}

# The derivatives of ll at the parameters g (named) along directions: a
# list of named vectors (a free parameter: that parameter by 1; parameters
# held in ratio: each by its scale), central differences of relative step h.
direction_scores <- function(ll, g, directions, h = 1e-5) {
  vapply(directions, function(u) {
    e <- h * max(1, abs(g[names(u)]))
    up <- dn <- g
    up[names(u)] <- up[names(u)] + e * u
    dn[names(u)] <- dn[names(u)] - e * u
    (ll(up) - ll(dn)) / (2 * e)
  }, 0)
}

# One direction per parameter of the fit that is neither held nor at a
# bound (the first of a joined group counts: take it out).
free_directions <- function(res) {
  con <- res$gammas.con
  free <- names(con)[!is.na(names(con)) & names(con) != "<NA>" & con %in% c(1L, 3L)]
  setNames(lapply(free, function(p) setNames(1, p)), free)
}

test_that("trials of sites with fields of their own sizes reach the REML maximum of the mixed-model equations", {
  skip_if_not_installed("Matrix")
  peds <- lapply(c(300, 450), function(n) random_pedigree(n, base = 40, window = 120, seed = 3))
  fields <- list(c(15, 20), c(20, 25), c(25, 30), c(30, 40))
  eq_cor <- matrix(c(rep(1:2, each = 4), rep(1, 8)), 8, 2,
                   dimnames = list(c(paste0("S", 1:4, "!row.cor"), paste0("S", 1:4, "!col.cor")), NULL))
  # The site of 40 x 30 plots rows x AR(1) is taken in two blocks of 990
  # records; its empty plots lie on both sides of the block border.
  cases <- list(
    "diagonal, 300 genotypes, one site's variance at its bound" = list(dims = fields, types = rep("aa", 4), gxe = "diag", main = TRUE,
                                                                       ng = 300, seed = 5, vge = c(0.3, 0, 0.4, 0.6),
                                                                       bound = "ge!diag(2)"),
    "diagonal, correlations equal over the sites" = list(dims = fields, types = rep("aa", 4), gxe = "diag", main = TRUE,
                                                         ng = 300, seed = 3, vcc = eq_cor),
    "mixed sections with empty plots" = list(dims = list(c(40, 30), c(15, 20), c(20, 25)), types = c("ia", "ii", "aa"),
                                             gxe = "diag", main = TRUE, ng = 250, seed = 2,
                                             empty = c(5, 700, 990, 991, 1200, 1201, 1390, 1800, 2000)),
    "mixed sections with empty plots and plot weights" = list(dims = list(c(40, 30), c(15, 20), c(20, 25)),
                                                              types = c("ia", "aa", "aa"), gxe = "diag", main = TRUE, ng = 250,
                                                              seed = 2, empty = c(5, 700, 990, 991, 1200, 1201, 1390, 1800, 2000),
                                                              weighted = TRUE),
    "FA(1) x pedigree, 150 ancestors without records" = list(dims = fields, types = rep("aa", 4), gxe = "fa1", main = FALSE,
                                                             ng = 450, first = 151, seed = 3, lam = c(0.8, 0.5, 0.9, 0.6),
                                                             ped = TRUE),
    "US x pedigree, a covariance held at 0" = list(dims = fields, types = c("aa", "ia", "aa", "aa"), gxe = "us", main = FALSE,
                                                   ng = 300, seed = 4, lam = c(0.8, 0.5, 0.9, 0.6), ped = TRUE,
                                                   held = "ge!us(4,1)"))
  for (label in names(cases)) {
    cs <- cases[[label]]
    ped <- if (isTRUE(cs$ped)) peds[[match(cs$ng, c(300, 450))]]
    A <- if (isTRUE(cs$ped)) ainverse_call(ped$s, ped$d)
    d <- trial_data(cs$seed, cs$dims, cs$ng, vge = if (is.null(cs$vge)) c(0.3, 0.5, 0.4, 0.6) else cs$vge,
                    lam = if (is.null(cs$lam)) rep(0, 4) else cs$lam, ped = ped, first = if (is.null(cs$first)) 1 else cs$first)
    d$y[cs$empty] <- NA
    weighted <- isTRUE(cs$weighted)
    if (weighted) d$w <- round(stats::runif(nrow(d), 0.4, 2.5), 2)
    args <- trial_args(d, cs$dims, cs$types, cs$gxe, cs$main, A, cs$vcc, weighted)
    over <- args[[5]]$ge[[2]]
    over$initial[cs$held] <- 0
    over$con[names(over$initial) %in% cs$held] <- "F"
    args[[5]]$ge[[2]] <- over
    r <- run_fit_collect(args)
    expect_null(r$error, label = label)
    res <- r$res
    expect_identical(res$converge, 1L, label = label)
    expect_identical(res$sigma2, 1, label = label)
    ll <- trial_reference(d, cs$dims, cs$types, cs$gxe, cs$main, A, weighted)
    g <- res$gammas
    expect_equal(res$loglik, ll(g), tolerance = 1e-9, label = label)
    directions <- free_directions(res)
    if (!is.null(cs$vcc)) {
      # The joined correlations move together.
      expect_equal(unname(g[rownames(cs$vcc)]), rep(unname(g[rownames(cs$vcc)[c(1, 5)]]), each = 4), label = label)
      directions <- c(directions[setdiff(names(directions), rownames(cs$vcc))], list(row = setNames(rep(1, 4), rownames(cs$vcc)[1:4]),
                                       col = setNames(rep(1, 4), rownames(cs$vcc)[5:8])))
    }
    for (p in cs$held) expect_identical(g[[p]], 0, label = label)
    for (p in cs$bound) {
      # The maximum lies on the bound: moving off it lowers the log-likelihood.
      expect_identical(unname(res$gammas.con[[p]]), 7L, label = label)
      up <- g
      up[p] <- g[p] + 1e-4
      expect_lt(ll(up) - ll(g), 0, label = label)
    }
    scores <- direction_scores(ll, g, directions)
    expect_lt(max(abs(scores)), 1e-2, label = paste(label, names(which.max(abs(scores)))))
  }
})

# Four sites of independent plots (120 to 600 records) and 200 genotypes:
# the fit of site variances and a genotype variance, optionally joined by
# vcc, or with the parameter `held` held at its starting value.
site_variance_fit <- function(d, vcc = NULL, held = NULL, start = c()) {
  dims <- list(c(10, 12), c(12, 20), c(15, 20), c(20, 30))
  rs <- trial_sections(dims, rep("ii", 4))
  gs <- list(geno = list(variance = fit_entry("idv", c("geno!geno.var" = 0.1), struc = fit_rec(nlevels(d$geno)))))
  for (p in names(start)) {
    if (p == "geno!geno.var") gs$geno$variance$initial[] <- start[[p]] else rs[[sub("!.*", "", p)]]$variance$initial[] <- start[[p]]
  }
  if (!is.null(held)) {
    if (held == "geno!geno.var") gs$geno$variance$con <- "F" else rs[[sub("!.*", "", held)]]$variance$con <- "F"
  }
  run_fit_collect(fit_args(d, "y", fixed = "site", random = "geno", gstruc = gs, rstruc = rs, vcc = vcc,
                           options = list(maxit = 30L, extra = 2L, workspace = 2e7)))
}

test_that("site variances free, equal, in held ratios or held fit as lme with varIdent and the REML of the equations", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("Matrix")
  dims <- list(c(10, 12), c(12, 20), c(15, 20), c(20, 30))
  d <- trial_data(2, dims, 200, rr = rep(0, 4), cc = rep(0, 4), vge = rep(0, 4))
  lme_site <- function(form) nlme::lme(y ~ site, random = ~ 1 | geno, data = d, method = "REML",
                                       weights = nlme::varIdent(form = form),
                                       control = nlme::lmeControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14))
  # lme's variances by site and the genotype variance.
  lme_vars <- function(p, by) {
    w <- coef(p$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
    c(p$sigma^2 * w[as.character(by)]^2, as.numeric(nlme::VarCorr(p)[1, 1]))
  }
  site_par <- paste0("S", 1:4, "!variance")
  d$site23 <- factor(ifelse(d$site %in% c("S2", "S3"), "S23", as.character(d$site)))
  peers <- list(free = list(vcc = NULL, by = paste0("S", 1:4), form = ~ 1 | site),
                "S2 = S3" = list(vcc = matrix(1, 2, 2, dimnames = list(site_par[2:3], NULL)), by = c("S1", "S23", "S23", "S4"),
                                 form = ~ 1 | site23))
  for (label in names(peers)) {
    pc <- peers[[label]]
    r <- site_variance_fit(d, pc$vcc)
    p <- lme_site(pc$form)
    # lme stops up to 2e-5 (relative) short of the maximum, where its
    # scores are still 1e-3.
    expect_gls_as(r$res, p, r$res$gammas[c(site_par, "geno!geno.var")] * r$res$sigma2, lme_vars(p, pc$by), label, tol = 1e-4)
  }
  ll0 <- trial_reference(d, dims, rep("ii", 4), "none", TRUE)
  scaled <- matrix(c(1, 1, 1, 1, 0.5, 3), 3, 2, dimnames = list(site_par[2:4], NULL))
  cases <- list(
    "S3 = S2 / 2, S4 = 3 S2" = list(vcc = scaled, ratio = setNames(c(1, 0.5, 3), site_par[2:4])),
    "S1 held at 1.3" = list(held = site_par[1], start = setNames(1.3, site_par[1])),
    "genotype variance held at 0.5" = list(held = "geno!geno.var", start = c("geno!geno.var" = 0.5)))
  for (label in names(cases)) {
    cs <- cases[[label]]
    r <- site_variance_fit(d, cs$vcc, cs$held, cs$start)
    res <- r$res
    expect_null(r$error, label = label)
    expect_identical(res$converge, 1L, label = label)
    g <- res$gammas[!is.na(names(res$gammas)) & names(res$gammas) != "<NA>"]
    expect_equal(res$loglik, ll0(g), tolerance = 1e-10, label = label)
    free <- setdiff(c(site_par, "geno!geno.var"), c(names(cs$ratio), cs$held))
    directions <- c(setNames(lapply(free, function(p) setNames(1, p)), free), if (!is.null(cs$ratio)) list(ratio = cs$ratio))
    if (!is.null(cs$ratio)) expect_equal(unname(g[names(cs$ratio)] / g[[names(cs$ratio)[1]]]), unname(cs$ratio), label = label)
    if (!is.null(cs$held)) expect_identical(g[[cs$held]], cs$start[[1]], label = label)
    scores <- direction_scores(ll0, g, directions)
    expect_lt(max(abs(scores)), 1e-3, label = paste(label, names(which.max(abs(scores)))))
  }
})

test_that("direct and maternal genetic effects sharing one US matrix over a pedigree reach the REML maximum", {
  skip_if_not_installed("Matrix")
  # Records of the 540 animals with a known dam: the animal's direct and its
  # dam's maternal effect, of covariance G0 x A; the terms a and m share
  # one G element over the 600 animals of the pedigree.
  n <- 600
  ped <- random_pedigree(n, base = 60, window = 150, seed = 7)
  Ainv <- ainverse_call(ped$s, ped$d)
  set.seed(7)
  u <- breeding_values(ped, matrix(c(1, -0.3, -0.3, 0.5), 2))
  rec <- which(ped$d > 0)
  d <- data.frame(a = factor(rec, levels = 1:n), m = factor(ped$d[rec], levels = 1:n))
  d$y <- round(10 + u[rec, 1] + u[ped$d[rec], 2] + rnorm(length(rec), sd = 1.2), 4)
  am <- list(variance = fit_entry("str", numeric(0)), us = fit_us("am", c(0.5, 0, 0.5), 2),
             a = fit_entry("vm", NA_real_, struc = fit_rec(n, -7L, "ped")))
  r <- run_fit_collect(fit_args(d, "y", random = c("a", "m"), str.group = list(am = c("a", "m")), gstruc = list(am = am),
                                known = list(a = list(matrix = unclass(Ainv), inverse = 1L, source = "ped")),
                                options = list(maxit = 30L, extra = 2L)))
  expect_null(r$error)
  res <- r$res
  expect_identical(res$converge, 1L)
  K <- Matrix::sparseMatrix(i = Ainv[, 1], j = Ainv[, 2], x = Ainv[, 3], dims = c(n, n), symmetric = TRUE)
  logdetKinv <- as.numeric(Matrix::determinant(K)$modulus)
  Z <- cbind(Matrix::sparse.model.matrix(~ a - 1, d), Matrix::sparse.model.matrix(~ m - 1, d))
  N <- nrow(d)
  # th: G0's lower triangle by rows and the residual variance.
  ll <- function(th) {
    G0 <- lower_matrix(th[1:3], 2)
    mme_reml_ll(d$y, matrix(1, N, 1), Z, kronecker(Matrix::Matrix(solve(G0)), K),
                n * as.numeric(determinant(G0)$modulus) - 2 * logdetKinv, Matrix::Diagonal(N) / th[4], N * log(th[4]))
  }
  th <- unname(res$gammas[c("am!us(1,1)", "am!us(2,1)", "am!us(2,2)", "R!variance")] * res$sigma2)
  # The ratio form's log-likelihood is the full one at sigma2's maximum.
  expect_equal(res$loglik, ll(th), tolerance = 1e-10)
  expect_lt(max(abs(numeric_score(ll, th))), 1e-3)
  expect_lt(th[2], 0)
})

test_that("a genotype x site variance at its bound fits as lmer's singular fit, and a held variance ratio as the profiled REML", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("Matrix")
  dims <- list(c(10, 12), c(12, 20), c(15, 20), c(20, 30))
  d <- reml_data(trial_data(7, dims, 200, s2 = rep(1, 4), rr = rep(0, 4), cc = rep(0, 4), vge = rep(0, 4)))
  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "site", random = c("geno", "site:geno"), options = reml_options)))
  peer <- quiet_lmer(y ~ site + (1 | geno) + (1 | site:geno), d)
  expect_true(lme4::isSingular(peer))
  expect_identical(unname(res$gammas.con[["site:geno!site:geno.var"]]), 7L)
  expect_lt(res$gammas[["site:geno!site:geno.var"]], 1e-5)
  vc <- as.data.frame(lme4::VarCorr(peer))
  expect_equal(unname(res$gammas[c("geno!geno.var", "R!variance")] * res$sigma2), vc$vcov[match(c("geno", "Residual"), vc$grp)],
               tolerance = 1e-5)
  nu <- nobs(peer) - 4
  expect_equal(res$loglik, as.numeric(logLik(peer)) + nu / 2 * log(2 * pi), tolerance = 1e-7)

  # The genotype variance held at 0.6 times the residual variance: sigma2
  # is y'Py / nu of V = I + 0.6 ZZ'.
  gs <- list(geno = list(variance = fit_entry("idv", c("geno!geno.var" = 0.6), con = "F", struc = fit_rec(200))))
  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "site", random = "geno", gstruc = gs, options = reml_options)))
  expect_identical(res$converge, 1L)
  expect_identical(res$gammas[["geno!geno.var"]], 0.6)
  ref <- reml_dense(d$y, model.matrix(~ site, d), list(list(Z = indicator(d$geno), gamma = 0.6)))
  expect_equal(res$sigma2, ref$sigma2, tolerance = 1e-10)
  expect_equal(res$loglik, ref$ll, tolerance = 1e-10)
})

test_that("reaction norms of genotypes on a site index sharing one US matrix, a variance per site, with and without weights, fit as lme", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # Six sites of 80 to 200 plots with an environmental index x; a
  # genotype's intercept and slope on x (terms geno and x:geno) share the US
  # matrix "gx"; plot weights w scale the site's variance by 1 / w.
  set.seed(21)
  ns <- 6
  ng <- 120
  xs <- round(sort(rnorm(ns)), 2)
  u <- MASS::mvrnorm(ng, c(0, 0), matrix(c(1, 0.3, 0.3, 0.4), 2))
  sizes <- sample(80:200, ns)
  d <- do.call(rbind, lapply(1:ns, function(s) {
    g <- sample(ng, sizes[s], replace = TRUE)
    data.frame(site = paste0("S", s), x = xs[s], geno = g,
               y = round(10 + 2 * xs[s] + u[g, 1] + u[g, 2] * xs[s] + rnorm(sizes[s], sd = sqrt(0.5 * s)), 4))
  }))
  d$site <- factor(d$site)
  d$geno <- factor(d$geno, levels = 1:ng)
  d <- reml_data(d)
  d$w <- round(runif(nrow(d), 0.5, 2), 2)
  terms <- c("geno", "x:geno")
  gx <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", c(0.5, 0, 0.5), 2),
             id = fit_entry("id", NA_real_, struc = fit_rec(ng, 0)))
  rs <- setNames(lapply(1:ns, function(s) list(variance = fit_entry("idv", setNames(1, paste0("S", s, "!variance")), size = sizes[s]),
                                               units = fit_entry("id", NA_real_, struc = fit_rec(sizes[s], 0)))), paste0("S", 1:ns))
  site_par <- paste0("S", 1:ns, "!variance")
  for (weighted in c(FALSE, TRUE)) {
    label <- if (weighted) "weights" else "no weights"
    r <- run_fit_collect(fit_args(d, "y", fixed = "site", random = terms, str.group = list(gx = terms), gstruc = list(gx = gx),
                                  rstruc = rs, weights = if (weighted) "w", options = list(maxit = 30L, extra = 2L)))
    expect_null(r$error, label = label)
    by_site <- nlme::varIdent(form = ~ 1 | site)
    p <- suppressWarnings(nlme::lme(y ~ site, random = ~ x | geno, data = d, method = "REML",
                                    weights = if (weighted) nlme::varComb(by_site, nlme::varFixed(~ I(1 / w))) else by_site,
                                    control = nlme::lmeControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14,
                                                               opt = "optim")))
    vs <- if (weighted) p$modelStruct$varStruct[[1]] else p$modelStruct$varStruct
    ratio <- coef(vs, unconstrained = FALSE, allCoef = TRUE)[paste0("S", 1:ns)]
    G <- nlme::getVarCov(p)
    theirs <- c(G[1, 1], G[2, 1], G[2, 2], p$sigma^2 * ratio^2)
    ours <- r$res$gammas[c(us_par_names("gx", 2), site_par)] * r$res$sigma2
    expect_identical(r$res$converge, 1L, label = label)
    expect_equal(unname(ours), unname(theirs), tolerance = 1e-4, label = label)
    nu <- nobs(p) - length(nlme::fixef(p))
    expect_equal(r$res$loglik, as.numeric(logLik(p)) + nu / 2 * log(2 * pi), tolerance = 1e-7, label = label)
  }
})

test_that("parameters joined with scales start on their constraint whatever their own starting values", {
  skip_if_not_installed("Matrix")
  # The members of a group given starting values of their own, as users
  # give them (every variance 1, every correlation 0.3): the first
  # iteration's log-likelihood is the constrained model's at the first
  # member's start, and a correlation joined with scale -2 reaches the
  # constrained maximum. The first iteration used to take the members' own
  # starts, and the jump of the first update onto the constraint (0.3 to
  # -0.6) dropped the log-likelihood by 100 and more, three times, and the
  # fit stopped with "The estimation was aborted; too many exceptions.".
  dims <- list(c(10, 12), c(12, 20), c(15, 20), c(20, 30))
  d <- trial_data(2, dims, 200, rr = rep(0, 4), cc = rep(0, 4), vge = rep(0, 4))
  site_par <- paste0("S", 1:4, "!variance")
  scaled <- matrix(c(1, 1, 1, 1, 0.5, 3), 3, 2, dimnames = list(site_par[2:4], NULL))
  ll0 <- trial_reference(d, dims, rep("ii", 4), "none", TRUE)
  args <- fit_args(d, "y", fixed = "site", random = "geno", rstruc = trial_sections(dims, rep("ii", 4)), vcc = scaled,
                   options = list(maxit = 1L, workspace = 2e7))
  res <- suppressWarnings(run_fit(args))
  start <- c(setNames(c(1, 1, 0.5, 3), site_par), "geno!geno.var" = 0.1)
  expect_equal(res$loglik, ll0(start), tolerance = 1e-10)

  fields <- list(c(15, 20), c(20, 25), c(25, 30), c(30, 40))
  d <- trial_data(1, fields, 300, rr = rep(0.6, 4))
  vcc <- matrix(c(1, 1, 1, -2), 2, 2, dimnames = list(c("S1!row.cor", "S2!row.cor"), NULL))
  r <- run_fit_collect(trial_args(d, fields, rep("aa", 4), "diag", TRUE, vcc = vcc))
  expect_null(r$error)
  if (is.null(r$res)) return()
  res <- r$res
  expect_identical(res$converge, 1L)
  g <- res$gammas
  expect_equal(g[["S2!row.cor"]], -2 * g[["S1!row.cor"]])
  ll <- trial_reference(d, fields, rep("aa", 4), "diag", TRUE)
  expect_equal(res$loglik, ll(g), tolerance = 1e-9)
  directions <- free_directions(res)
  directions <- c(directions[setdiff(names(directions), rownames(vcc))], list(row = setNames(c(1, -2), rownames(vcc))))
  expect_lt(max(abs(direction_scores(ll, g, directions))), 1e-2)
})
