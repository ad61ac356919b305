# The diagonal of the inverse coefficient matrix (vcoeff) and the stored
# inverse elements (Csparse) of equations without records: animals with
# neither record nor offspring, empty cells of a field, unobserved levels of
# crossed and nested factors, spline knots away from the data; under the
# ordering codes 0, 3 and 7, against the inverse of the dense coefficient
# matrix built here. Then prediction standard errors and SEDs of such
# levels against the same dense computation.

inverse_codes <- c(0L, 3L, 7L)

# The coefficient matrix of the fit of args at the variance ratios of its
# last pass: the design of every term by equation, with G^-1 added to the
# block of each random term. ginv: term -> function of the named ratios
# giving that block (default: the identity over the ratio "<term>!<term>.var").
dense_coefficients <- function(args, res, ginv = list()) {
  W <- eq_design(args, args[[1]])
  C <- crossprod(W)
  g <- res$trace[, ncol(res$trace) - 1]
  re <- args[[2]]$equations$random
  for (term in rownames(re)) {
    q <- re[term, 1] - 2 + seq_len(re[term, 2])
    Gi <- if (is.null(ginv[[term]])) diag(1 / g[[paste0(term, "!", term, ".var")]], length(q)) else ginv[[term]](g)
    C[q, q] <- C[q, q] + Gi
  }
  list(C = C, W = W)
}

# The inverse of C on the equations the fit found non-singular (those with
# a nonzero vcoeff; `singular` of them expected), zero elsewhere.
dense_inverse <- function(C, res, singular = 0L) {
  keep <- res$vcoeff[-1] != 0
  expect_identical(sum(!keep), as.integer(singular))
  Ci <- matrix(0, nrow(C), ncol(C))
  Ci[keep, keep] <- chol2inv(chol(C[keep, keep]))
  Ci
}

# Every element against the reference, relative to sqrt(Cii Cjj) (for a
# diagonal element its own size).
expect_elements <- function(got, want, scale, label, tol = 1e-10) {
  err <- abs(got - want) / scale
  worst <- which.max(err)
  expect_true(length(err) > 0 && err[worst] < tol,
              label = sprintf("%s: element %d of %d off by %.3g relative (%.10g, dense %.10g)", label, worst,
                              length(err), err[worst], got[worst], want[worst]))
}

# vcoeff and the Csparse elements of the factors cfac of a fit against the
# dense inverse Ci (by equation 2..neq). Csparse is on the variance scale.
expect_inverse_elements <- function(res, args, Ci, cfac, label) {
  expect_identical(res$ifault, 0L, label = label)
  dg <- diag(Ci)
  expect_elements(res$vcoeff[-1], dg, pmax(abs(dg), 1e-300), paste(label, "vcoeff"))
  S <- res$Csparse
  eq <- rbind(args[[2]]$equations$fixed, args[[2]]$equations$random)
  for (f in cfac) {
    Sf <- S[rownames(S) == f, , drop = FALSE]
    # Every level's diagonal is among the elements returned.
    expect_setequal(Sf[Sf[, "row"] == Sf[, "column"], "row"], seq_len(eq[f, 2]))
    ij <- eq[f, 1] - 2 + Sf[, c("row", "column"), drop = FALSE]
    expect_elements(unname(Sf[, "Cij"]) / res$sigma2, Ci[ij], sqrt(dg[ij[, 1]] * dg[ij[, 2]]),
                    sprintf("%s Csparse %s", label, f))
  }
}

# One pass of a fit (maxit 1) under each ordering code, each checked against
# the one dense inverse. The natural order (code 0) of the largest pedigree
# needs more than the default workspace.
check_codes <- function(make_args, ginv, cfac, label, singular = 0L) {
  ref <- NULL
  for (code in inverse_codes) {
    args <- make_args(list(maxit = 1L, eqorder = code, workspace = 4e6))
    r <- run_fit_collect(args)
    expect_null(r$error, label = label)
    if (is.null(ref)) {
      m <- dense_coefficients(args, r$res, ginv)
      ref <- dense_inverse(m$C, r$res, singular)
    }
    expect_inverse_elements(r$res, args, ref, cfac, sprintf("%s, code %d", label, code))
  }
}

# An animal model on a pedigree of n animals: animals without records among
# the later ones (a share `unrec`, the last tenth mostly, selection
# candidates without offspring), a fixed herd factor of nh levels and,
# when np > 0, a random pen factor with np levels of which some are never
# used. Returns the data, A^-1 and the pedigree.
animal_case <- function(n, unrec, nh, np, seed) {
  ped <- random_pedigree(n, base = max(5, n %/% 15), window = max(20, n %/% 10), seed = seed, no_sire = 0.08)
  Ainv <- ainverse_call(ped$s, ped$d)
  d <- pedigree_records(ped, seed = seed)
  set.seed(seed)
  young <- seq(n - n %/% 10 + 1, n)
  gone <- union(sample(setdiff(seq_len(n), young), round(unrec * n)), sample(young, round(0.8 * length(young))))
  d <- d[-gone, ]
  d$h <- factor(sample(seq_len(nh), nrow(d), TRUE), levels = seq_len(nh))
  d$y <- d$y + rnorm(nh)[d$h]
  if (np > 0) {
    used <- sort(sample(np, np - max(1, np %/% 6)))
    d$p <- factor(used[sample(length(used), nrow(d), TRUE)], levels = seq_len(np))
    d$y <- d$y + rnorm(np, sd = 0.5)[d$p]
  }
  kids <- tabulate(c(ped$s, ped$d), n)
  list(d = d, Ainv = Ainv, ped = ped, unrecorded = gone, leaves = sort(gone[kids[gone] == 0]),
       parents = sort(gone[kids[gone] > 0]))
}

animal_args <- function(cs, options, Cfac = c("a", cs$random), gstruc = list()) {
  fit_args(cs$d, "y", fixed = "h", random = c("a", cs$random),
           known = list(a = list(matrix = unclass(cs$Ainv), inverse = 1L)), gstruc = gstruc, Cfac = Cfac,
           options = options)
}

animal_ginv <- function(cs) {
  A <- triplets_dense(cs$Ainv, length(cs$ped$s))
  list(a = function(g) A / g[["a!a.var"]])
}

test_that("animal models: the inverse elements of animals without records equal the dense inverse", {
  cases <- list(
    list(n = 30, unrec = 0.2, nh = 2, np = 0, seed = 1),
    list(n = 60, unrec = 0.3, nh = 3, np = 0, seed = 5),
    list(n = 150, unrec = 0.3, nh = 4, np = 12, seed = 8),
    list(n = 400, unrec = 0.35, nh = 6, np = 25, seed = 13),
    list(n = 2000, unrec = 0.3, nh = 10, np = 40, seed = 21))
  for (k in cases) {
    cs <- animal_case(k$n, k$unrec, k$nh, k$np, k$seed)
    cs$random <- if (k$np > 0) "p" else character()
    ped <- cs$ped
    # The pedigree has all the kinds of animals the case is about.
    expect_true(length(cs$leaves) > 0 && length(cs$parents) > 0)
    expect_true(any(ped$s == 0 & ped$d > 0) && any(ped$s > 0 & ped$d == 0) && any(ped$s == 0 & ped$d == 0))
    label <- sprintf("%d animals (%d without records, %d of them without offspring)", k$n,
                     length(cs$unrecorded), length(cs$leaves))
    # The herd's first level is aliased with the intercept.
    check_codes(function(o) animal_args(cs, o), animal_ginv(cs), c("a", cs$random), label, singular = 1L)
  }
})

ar1_matrix <- function(n, rho) rho^abs(outer(seq_len(n), seq_len(n), "-")) / (1 - rho^2)

test_that("AR1 x AR1 fields: the inverse elements of empty cells equal the dense inverse", {
  cases <- list(
    list(nr = 2, nc = 4, empty = c(1, 2), rho = c(0.5, -0.3)),
    list(nr = 2, nc = 4, empty = c(3, 4), rho = c(0.5, -0.3)),
    list(nr = 2, nc = 4, empty = c(7, 8), rho = c(0.5, -0.3)),
    list(nr = 5, nc = 6, empty = c(1, 8, 9, 17, 30), rho = c(0.5, -0.3)),
    list(nr = 6, nc = 7, empty = c(1:7, 20, 24, 36), rho = c(0.7, 0.4)))
  for (k in cases) {
    cells <- expand.grid(col = seq_len(k$nc), row = seq_len(k$nr))
    set.seed(k$nr * k$nc)
    d <- cells[rep(setdiff(seq_len(nrow(cells)), k$empty), 2), ]
    d <- data.frame(row = factor(d$row, levels = seq_len(k$nr)), col = factor(d$col, levels = seq_len(k$nc)))
    d$y <- round(rnorm(nrow(d)), 3)
    g <- list(variance = fit_entry("idv", c("f!var" = 0.5), struc = fit_rec(1, 0)),
              row = fit_entry("ar1", c("f!row.cor" = k$rho[1]), con = "U", tgamma = 3L, struc = fit_rec(k$nr, 1)),
              col = fit_entry("ar1", c("f!col.cor" = k$rho[2]), con = "U", tgamma = 3L, struc = fit_rec(k$nc, 1)))
    make <- function(o) fit_args(d, "y", random = "row:col", gstruc = list(`row:col` = g), Cfac = "row:col",
                                 options = o)
    ginv <- list(`row:col` = function(th) {
      solve(th[["f!var"]] * kronecker(ar1_matrix(k$nr, th[["f!row.cor"]]), ar1_matrix(k$nc, th[["f!col.cor"]])))
    })
    check_codes(make, ginv, "row:col", sprintf("%d x %d field, empty cells %s", k$nr, k$nc,
                                               paste(k$empty, collapse = " ")))
  }
})

test_that("crossed and nested random factors: unobserved levels have the dense inverse elements", {
  set.seed(17)
  n <- 90
  # A has 12 levels of which 3 unused, B 8 of which 2 unused; A:B is the
  # nested term (most of its cells empty); C a fixed covariate.
  d <- data.frame(A = factor(sample(c(1:5, 7:10, 12), n, TRUE), levels = 1:12),
                  B = factor(sample(c(1:3, 5:8), n, TRUE), levels = 1:8), x = round(runif(n), 2))
  d$y <- round(1 + d$x + rnorm(12)[d$A] + rnorm(8)[d$B] + rnorm(n), 3)
  check_codes(function(o) fit_args(d, "y", fixed = "x", random = c("A", "B"), Cfac = c("A", "B"), options = o),
              list(), c("A", "B"), "crossed A and B")
  check_codes(function(o) fit_args(d, "y", fixed = "x", random = c("A", "A:B"), Cfac = c("A", "A:B"), options = o),
              list(), c("A", "A:B"), "A and A:B nested")
})

test_that("a spline term with knots away from the data has the dense inverse elements", {
  set.seed(23)
  # The data in two clusters; twelve knots equally spaced over the range,
  # most of them between the clusters.
  d <- data.frame(x = round(c(runif(25, 0, 1), runif(20, 4, 5)), 2))
  d$y <- round(sin(d$x) + rnorm(nrow(d), sd = 0.3), 3)
  make <- function(o) fit_args(d, "y", fixed = "x", random = "spl(x)", Cfac = "spl(x)", options = c(o, knots = 12L))
  check_codes(make, list(), "spl(x)", "spline with 12 knots")
})

test_that("predictions of animals and pen levels without records and their SEDs equal the dense computation", {
  cs <- animal_case(300, 0.35, 4, 15, seed = 31)
  cs$random <- "p"
  # The variance ratios held, so that every pass has the same equations.
  g <- list(a = fit_known_g(cs$d, "a", "a.A"),
            p = list(variance = fit_entry("idv", c("p!p.var" = 0.4), con = "F", struc = fit_rec(15))))
  g$a$variance$con <- "F"
  unused_pens <- setdiff(seq_len(15), as.integer(as.character(cs$d$p)))
  expect_gte(length(unused_pens), 2)
  animals <- c(head(cs$leaves, 3), head(cs$parents, 2))
  tables <- list(list(classify = list(a = as.character(animals))),
                 list(classify = list(p = as.character(c(unused_pens, 1)))))
  sizes <- vapply(tables, function(t) length(t$classify[[1]]), 1L)
  for (code in inverse_codes) {
    args <- animal_args(cs, list(maxit = 1L, eqorder = code), Cfac = character(), gstruc = g)
    for (j in seq_along(tables)) {
      tab <- tables[[j]]
      tab$sed <- 3L
      nt <- sizes[j]
      args[[7]] <- prd_request(args, list(tab), lenPrdvals = nt, lenVpvals = nt * nt)
      r <- run_fit_collect(args)
      label <- sprintf("%s, code %d", names(tab$classify), code)
      expect_null(r$error, label = label)
      res <- r$res
      m <- dense_coefficients(args, res, animal_ginv(cs))
      Ci <- dense_inverse(m$C, res, singular = 1L)
      # The intercept, the herd effects averaged, the classified term's level.
      grid <- cs$d[rep(1, nt), ]
      f <- names(tab$classify)
      grid[[f]] <- factor(tab$classify[[f]], levels = levels(cs$d[[f]]))
      L <- eq_design(args, grid, c("(Intercept)", f))
      nh <- nlevels(cs$d$h)
      L[, args[[2]]$equations$fixed["h", 1] - 2 + seq_len(nh)] <- 1 / nh
      V <- L %*% Ci %*% t(L) * res$sigma2
      p <- matrix(res$prdvals, ncol = 5)
      expect_equal(p[, 1], drop(L %*% Ci %*% crossprod(m$W, cs$d$y)), tolerance = 1e-10, label = label)
      expect_elements(p[, 2], sqrt(diag(V)), sqrt(diag(V)), paste(label, "standard errors"))
      seds <- t(sqrt(outer(diag(V), diag(V), "+") - 2 * V))[t(lower.tri(V))]
      ntri <- nt * (nt + 1) / 2
      expect_elements(res$vpvmat[ntri + seq_along(seds)], seds, seds, paste(label, "SEDs"))
    }
  }
})
