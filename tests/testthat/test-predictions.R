# Predicted values, their standard errors, the variance and SED triangles and
# their summaries after REML fits, against a dense computation from the fit's
# design and the inverse of its coefficient matrix, against emmeans on the
# lme4 fit of the same model, and the back-transformation against the R
# families.

# Predictions L b and their variance matrix L C^- L' sigma2, with C the
# coefficient matrix of the fit's variance parameters (its random terms'
# ratios gamma: a scaled identity of 1/gamma added to their block).
dense_predictions <- function(args, res, L) {
  df <- args[[1]]
  model <- args[[2]]
  W <- eq_design(args, df)
  y <- df[[attr(df, "Response.col")]]
  pen <- numeric(ncol(W))
  re <- model$equations$random
  for (term in rownames(re)) pen[re[term, 1] - 2 + seq_len(re[term, 2])] <- 1 / res$gammas[[paste0(term, "!", term, ".var")]]
  Ci <- MASS::ginv(crossprod(W) + diag(pen, ncol(W)))
  V <- L %*% Ci %*% t(L) * res$sigma2
  list(value = drop(L %*% Ci %*% crossprod(W, y)), se = sqrt(diag(V)), V = V)
}

# The fit of args with its random terms' variance ratios held at their REML
# estimates, so that the pass that evaluates the predictions uses the
# parameters the result reports.
fit_at_estimates <- function(args) {
  first <- run_fit_collect(args)
  for (term in names(args[[5]])) {
    v <- args[[5]][[term]]$variance
    v$initial[] <- first$res$gammas[names(v$initial)]
    v$con[] <- "F"
    args[[5]][[term]]$variance <- v
  }
  list(args = args, r = run_fit_collect(args), reml = first$res)
}

# SEDs of a variance matrix: all pairs i > j.
dense_seds <- function(V) {
  d <- diag(V)
  S <- sqrt(outer(d, d, "+") - 2 * V)
  S[lower.tri(S)]
}

# The rows of prdvals of a result as a matrix.
pv <- function(res) matrix(res$prdvals, ncol = 5)

oats <- function() {
  data("Oats", package = "nlme", envir = environment())
  d <- as.data.frame(Oats)
  data.frame(yield = d$yield, Block = factor(as.character(d$Block)), Variety = factor(as.character(d$Variety)),
             N = factor(d$nitro))
}

test_that("predicted values and standard errors equal the dense computation and emmeans", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("emmeans")
  skip_if_not_installed("MASS")
  skip_if_not_installed("nlme")
  cd <- crossed_data()
  xbar <- mean(cd$x)
  od <- oats()
  cases <- list(
    list(name = "one random factor", data = cd, y = "y", fixed = c("A", "x"), random = "B",
         classify = list(A = levels(cd$A)), grid = expand.grid(A = levels(cd$A), x = xbar),
         terms = c("(Intercept)", "A", "x"), lmer = y ~ A + x + (1 | B), specs = ~A),
    list(name = "crossed, a random term classified", data = cd, y = "y", fixed = "x", random = c("A", "B"),
         classify = list(A = levels(cd$A)), grid = expand.grid(A = levels(cd$A), x = xbar),
         terms = c("(Intercept)", "x", "A")),
    list(name = "crossed, a covariate classified", data = cd, y = "y", fixed = "x", random = c("A", "B"),
         classify = list(x = c(0.5, 2.5)), grid = data.frame(x = c(0.5, 2.5)),
         terms = c("(Intercept)", "x"), lmer = y ~ x + (1 | A) + (1 | B), specs = ~x,
         at = list(x = c(0.5, 2.5))),
    list(name = "split plot", data = od, y = "yield", fixed = c("Variety", "N", "Variety:N"),
         random = c("Block", "Block:Variety"), classify = list(Variety = levels(od$Variety), N = levels(od$N)),
         grid = expand.grid(N = levels(od$N), Variety = levels(od$Variety))[, 2:1],
         terms = c("(Intercept)", "Variety", "N", "Variety:N"),
         lmer = yield ~ Variety * N + (1 | Block) + (1 | Block:Variety), specs = ~ Variety * N))
  for (cs in cases) {
    args <- fit_args(cs$data, cs$y, fixed = cs$fixed, random = cs$random, options = list(maxit = 30L))
    n <- nrow(cs$grid)
    args[[7]] <- prd_request(args, list(list(classify = cs$classify, sed = 3L)), lenPrdvals = n,
                             lenVpvals = n * n)
    fits <- fit_at_estimates(args)
    r <- fits$r
    expect_null(r$error, label = cs$name)
    expect_length(r$warnings, 0)
    p <- pv(r$res)
    L <- eq_design(args, cs$grid, cs$terms)
    ref <- dense_predictions(args, r$res, L)
    expect_equal(p[, 1], ref$value, tolerance = 1e-8, label = cs$name)
    expect_equal(p[, 2], ref$se, tolerance = 1e-8, label = cs$name)
    expect_equal(p[, 3], rep(1, n), label = cs$name)
    # The same values from the fit's own solutions.
    expect_equal(p[, 1], drop(L %*% r$res$coefficients[-1]), tolerance = 1e-8, label = cs$name)
    # vpvmat: the covariance triangle by rows, then the SED triangle.
    low <- lower.tri(ref$V, diag = TRUE)
    tri <- t(ref$V)[t(low)]
    expect_equal(r$res$vpvmat[seq_along(tri)], tri, tolerance = 1e-8, label = cs$name)
    seds <- t(sqrt(outer(diag(ref$V), diag(ref$V), "+") - 2 * ref$V))[t(lower.tri(ref$V))]
    expect_equal(r$res$vpvmat[length(tri) + seq_along(seds)], seds, tolerance = 1e-8, label = cs$name)
    expect_equal(r$res$avsed[2:4], c(min(seds), mean(seds), max(seds)), tolerance = 1e-8, label = cs$name)
    if (!is.null(cs$lmer)) {
      m <- lme4::lmer(cs$lmer, data = cs$data, REML = TRUE,
                      control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-14)))
      em <- as.data.frame(summary(emmeans::emmeans(m, cs$specs, at = cs$at, lmer.df = "asymptotic")))
      em <- em[do.call(order, em[names(cs$classify)]), ]
      expect_equal(p[, 1], em$emmean, tolerance = 1e-5, label = cs$name)
      expect_equal(p[, 2], em$SE, tolerance = 1e-5, label = cs$name)
    }
  }
})

test_that("the sum cell gives the overall SED; avsed keeps ten summaries per table", {
  skip_if_not_installed("MASS")
  cd <- crossed_data()
  args <- fit_args(cd, "y", fixed = c("A", "x"), random = "B", options = list(maxit = 30L))
  lv <- levels(cd$A)
  args[[7]] <- prd_request(args, list(list(classify = list(A = lv), sum = TRUE), list(classify = list(A = lv))),
                           lenPrdvals = 13L, lenVpvals = 21L)
  r <- fit_at_estimates(args)$r
  expect_null(r$error)
  p <- pv(r$res)
  L <- eq_design(args, expand.grid(A = lv, x = mean(cd$x)), c("(Intercept)", "A", "x"))
  V <- dense_predictions(args, r$res, L)$V
  seds <- dense_seds(V)
  # Rows 1-6 the first table, row 7 its sum cell (not written), rows 8-13
  # the second table.
  expect_equal(p[c(1:6, 8:13), 2], rep(sqrt(diag(V)), 2), tolerance = 1e-8)
  expect_true(all(is.na(p[7, ])))
  expect_length(r$res$avsed, 20)
  expect_equal(r$res$avsed[1], sqrt(mean(seds^2)), tolerance = 1e-8)
  expect_equal(r$res$avsed[2:10], rep(1e37, 9))
  expect_equal(r$res$avsed[11], 1e37)
  expect_equal(r$res$avsed[12:14], c(min(seds), mean(seds), max(seds)), tolerance = 1e-8)
  # Mode 1 of the second table: its covariance triangle only.
  expect_equal(r$res$vpvmat, t(V)[t(lower.tri(V, diag = TRUE))], tolerance = 1e-8)
  h <- attr(r$res$prdvals, "heading")
  expect_true("- Use 'average' to move ignored factors into the averaging set." %in% h)
})

test_that("a cell without data is aliased: NA with status 3, and the heading says so", {
  d <- crossed_data()
  d <- d[!(d$A == "a" & d$B == "A"), ]
  args <- fit_args(d, "y", fixed = c("A", "B", "A:B"), options = list(maxit = 5L))
  args[[7]] <- prd_request(args, list(list(classify = list(A = c("a", "c"), B = c("A", "B")))), lenPrdvals = 4L,
                           lenVpvals = 10L)
  r <- run_fit_collect(args)
  expect_null(r$error)
  p <- pv(r$res)
  expect_identical(p[, 3], c(3, 1, 1, 1))
  expect_true(is.na(p[1, 1]))
  expect_identical(p[1, 2], 1e37)
  # The estimable cells are the cell means of a fixed two-way model.
  m <- tapply(d$y, list(d$A, d$B), mean)
  expect_equal(p[2:4, 1], c(m["a", "B"], m["c", "A"], m["c", "B"]), tolerance = 1e-8)
  expect_true(all(c("- Aliased cells: 1", "- The average SED includes non-estimable predictions") %in%
                  attr(r$res$prdvals, "heading")))
})

test_that("back-transformed predictions equal the family's inverse link and the delta-method SE", {
  d <- glm_data(11)
  eta <- 0.3 + 0.8 * d$x - 0.4 * (d$A == "b")
  set.seed(5)
  cases <- list(
    list(family = binomial("logit"), y = rbinom(60, d$N, plogis(eta)) / d$N, w = "N"),
    list(family = binomial("probit"), y = rbinom(60, d$N, pnorm(eta - 0.6)) / d$N, w = "N"),
    list(family = poisson("log"), y = rpois(60, exp(eta))),
    list(family = poisson("sqrt"), y = rpois(60, (1.5 + eta)^2)),
    list(family = Gamma("inverse"), y = round(rgamma(60, 4, 4 * (0.5 + 0.3 * eta)), 4)))
  for (cs in cases) {
    d$y <- cs$y
    args <- fit_args(d, "y", fixed = c("A", "x"), family = fit_family(cs$family), weights = cs$w,
                     options = list(maxit = 40L, glmminloop = 4L))
    args[[7]] <- prd_request(args, list(list(classify = list(A = levels(d$A)))), lenPrdvals = 3L)
    r <- run_fit_collect(args)
    label <- paste(cs$family$family, cs$family$link)
    expect_null(r$error, label = label)
    p <- pv(r$res)
    expect_equal(p[, 4], cs$family$linkinv(p[, 1]), tolerance = 1e-10, label = label)
    expect_equal(p[, 5], abs(cs$family$mu.eta(p[, 1])) * p[, 2], tolerance = 1e-10, label = label)
  }
})

test_that("a node pool too small for the evaluation ends the fit with the pworkspace error", {
  cd <- crossed_data()
  run <- function(pw) {
    args <- fit_args(cd, "y", fixed = "x", random = c("A", "B"), options = list(pworkspace = pw))
    args[[7]] <- prd_request(args, list(list(classify = list(A = levels(cd$A), B = levels(cd$B)))),
                             lenPrdvals = 24L, lenVpvals = 300L)
    run_fit_collect(args)
  }
  # Between the sizes the design declines and those the evaluation fits
  # in, the evaluation runs out of nodes; the main workspace is never blamed.
  errors <- vapply(seq(2000, 4000, by = 250), function(pw) run(pw)$error %||% "", "")
  expect_true("Insufficient space for prediction; increase pworkspace" %in% errors)
  expect_false(any(grepl("Insufficient memory", errors)))
  big <- run(1e5)
  expect_null(big$error)
  expect_true(all(big$res$prdvals[1:24] > 0))
})

test_that("a table whose design rows outgrow the node pool ends the fit with the pworkspace error", {
  skip_if_not_installed("MASS")
  # 150 levels of a random term, each averaged over the 4 levels of A: the
  # design's rows take 6 nodes a cell, more than a pworkspace of 15000
  # holds; 30000 holds the design and its evaluation.
  set.seed(14)
  d <- data.frame(A = factor(sample(letters[1:4], 600, TRUE)), g = factor(rep(1:150, 4)), x = round(runif(600), 3))
  d$y <- round(as.integer(d$A) + rnorm(150)[d$g] + d$x + rnorm(600), 3)
  run <- function(pw) {
    args <- fit_args(d, "y", fixed = c("A", "x"), random = "g", options = list(pworkspace = pw, maxit = 30L))
    args[[7]] <- prd_request(args, list(list(classify = list(g = levels(d$g)), average = list(A = NULL))),
                             lenPrdvals = 150L, lenVpvals = 150L * 151L / 2)
    args
  }
  expect_identical(run_fit_collect(run(15000))$error, "Insufficient space for prediction; increase pworkspace")
  fits <- fit_at_estimates(run(30000))
  expect_null(fits$r$error)
  args <- fits$args
  grid <- expand.grid(A = levels(d$A), g = levels(d$g), x = mean(d$x))
  L <- eq_design(args, grid)
  L <- unname(rowsum(L, grid$g, reorder = FALSE)) / nlevels(d$A)
  ref <- dense_predictions(args, fits$r$res, L)
  p <- pv(fits$r$res)
  expect_equal(p[, 1], ref$value, tolerance = 1e-8)
  expect_equal(p[, 2], ref$se, tolerance = 1e-8)
})

test_that("a table of as many cells as the cell table holds is predicted as lm does, one more is refused", {
  # The cell table holds max(1000, slot 12 of the first table) + 2 neq
  # cells, one of them spare: two additive factors of k levels (neq
  # 2k + 2) predicted at their k^2 combinations.
  for (cs in list(list(k = 33, asked = 0L, lenpc = NA), list(k = 34, asked = 0L, lenpc = 1140),
                  list(k = 34, asked = 1017L, lenpc = NA), list(k = 34, asked = 1016L, lenpc = 1156))) {
    k <- cs$k
    set.seed(k)
    d <- expand.grid(B = factor(seq_len(k)), A = factor(seq_len(k)))[, 2:1]
    d$y <- rnorm(k)[d$A] + rnorm(k)[d$B] + rnorm(nrow(d))
    args <- fit_args(d, "y", fixed = c("A", "B"), options = list(pworkspace = 1e6))
    args[[7]] <- prd_request(args, list(list(classify = list(A = levels(d$A), B = levels(d$B)), sed = 0L)),
                             lenPrdvals = k * k, lenVpvals = 10L)
    args[[7]]$nptabl[12] <- cs$asked
    r <- run_fit_collect(args)
    label <- paste(k * k, "cells, slot 12", cs$asked)
    if (is.na(cs$lenpc)) {
      expect_null(r$error, label = label)
      p <- pv(r$res)
      lm_pred <- predict(lm(y ~ A + B, d), d, se.fit = TRUE)
      expect_equal(p[, 1], unname(lm_pred$fit), tolerance = 1e-10, label = label)
      expect_equal(p[, 2], unname(lm_pred$se.fit), tolerance = 1e-10, label = label)
    } else {
      expect_identical(r$error, sprintf("lenpc (%d) is too small in q7vprd", cs$lenpc), label = label)
      expect_true("Predict table overflow. PREDICT statement(s) skipped." %in% r$warnings, label = label)
    }
  }
})

# The long form of multi-trait records: a row per present response, with
# the record's number (unit) and the trait as a factor of the responses'
# names.
mt_long <- function(d, ys) {
  long <- d[rep(seq_len(nrow(d)), each = length(ys)), setdiff(names(d), ys)]
  long$unit <- rep(seq_len(nrow(d)), each = length(ys))
  long$Trait <- factor(rep(ys, nrow(d)), levels = ys)
  long$y <- as.vector(t(as.matrix(d[ys])))
  long[!is.na(long$y), ]
}

# The dense mixed-model equations of a multi-trait fit: R0 over the present
# traits of each record, and per random term by trait its G0 (x) identity
# over the term's levels (levels fastest). Returns C^- and the solution b,
# from which predictions are L b with variance L C^- L'.
mt_dense_equations <- function(args, long, R0, G) {
  W <- eq_design(args, long)
  Ri <- as.matrix(Matrix::bdiag(lapply(split(seq_len(nrow(long)), long$unit),
                                       function(i) solve(R0[long$Trait[i], long$Trait[i], drop = FALSE]))))
  pen <- matrix(0, ncol(W), ncol(W))
  re <- args[[2]]$equations$random
  for (term in names(G)) {
    k <- re[term, 1] - 2 + seq_len(re[term, 2])
    pen[k, k] <- kronecker(solve(G[[term]]), diag(re[term, 2] / nrow(G[[term]])))
  }
  Ci <- MASS::ginv(crossprod(W, Ri %*% W) + pen)
  list(Ci = Ci, b = drop(Ci %*% crossprod(W, Ri %*% long$y)))
}

test_that("multi-trait predictions by trait, averaged over the traits, of random terms by trait and PRESENT", {
  # Two to four traits with missing responses, a fixed factor A common to
  # the traits and by trait, a factor B with (A, B) cells absent, slopes
  # by trait and a random factor g by trait, the variance matrices held at
  # the simulation's. Each table against the dense mixed-model equations,
  # its rows written here: the trait left out or classified (a row per
  # trait), averaged equally or with weights, the BLUPs of g by trait plus
  # the fixed means, and PRESENT over A and B. With three traits the
  # second is missing at every record of a3: its cells and every average
  # over them are aliased. An averaged trait gave the first trait's row.
  skip_if_not_installed("MASS")
  for (cs in list(list(q = 2, n = 501, nlev = 25, seed = 3), list(q = 3, n = 1001, nlev = 30, seed = 4, alias = TRUE),
                  list(q = 4, n = 500, nlev = 20, seed = 5))) {
    q <- cs$q
    ys <- paste0("y", seq_len(q))
    d <- mt_records(cs$seed, cs$n, q, "random", nlev = cs$nlev, missing = 0.15)
    set.seed(cs$seed)
    d$A <- factor(sample(c("a1", "a2", "a3"), nrow(d), TRUE))
    d$B <- factor(sample(c("b1", "b2", "b3", "b4"), nrow(d), TRUE))
    d <- d[!(d$A == "a1" & d$B == "b2") & !(d$A == "a3" & d$B == "b4"), ]
    if (isTRUE(cs$alias)) d$y2[d$A == "a3"] <- NA
    gs <- list("Trait:g" = list(variance = fit_entry("str", numeric(0)), us = fit_us("Trait:g", mv_lower(mt_G[[q]]), q),
                                id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$g)))))
    gs[["Trait:g"]]$us$con[] <- "F"
    args <- fit_args(d, ys, fixed = c("A", "B", "Trait:A", "Trait:x"), random = "Trait:g", gstruc = gs,
                     rtrait = mv_lower(mt_R[[q]]), options = list(maxit = 2L, workspace = 3e6))
    args[[4]]$units$trait$con[] <- "F"
    lv <- levels(d$A)
    tr <- factor(ys, levels = ys)
    xbar <- mean(d$x)
    fixed <- c("Trait", "A", "B", "Trait:A", "Trait:x")
    # Rows (A, trait), the trait fastest, averaged equally over B; the
    # same over the B levels present with each A level; rows (g, trait)
    # averaged over A and B.
    mean_rows <- function(grid, by, terms = fixed) rowsum(eq_design(args, grid, terms), by, reorder = FALSE) /
      (nrow(grid) / length(unique(by)))
    gA <- expand.grid(Trait = tr, B = levels(d$B), A = lv, x = xbar)
    LA <- mean_rows(gA, paste(gA$A, gA$Trait))
    pres <- unique(d[, c("A", "B")])
    Lp <- do.call(rbind, lapply(lv, function(a) {
      gp <- expand.grid(Trait = tr, B = pres$B[pres$A == a], A = factor(a, levels = lv), x = xbar)
      mean_rows(gp, gp$Trait)
    }))
    gg <- expand.grid(Trait = tr, B = levels(d$B), A = lv, g = levels(d$g), x = xbar)
    Lg <- mean_rows(gg, paste(gg$g, gg$Trait), c(fixed, "Trait:g"))
    over_traits <- function(L, w) t(vapply(seq_len(nrow(L) / q), function(i) colSums(w * L[(i - 1) * q + seq_len(q), ]),
                                           numeric(ncol(L))))
    w <- seq_len(q) / sum(seq_len(q))
    tables <- list(
      "trait left out" = list(t = list(classify = list(A = lv)), L = LA),
      "trait classified" = list(t = list(classify = list(Trait = seq_len(q), A = lv)), L = LA),
      "trait averaged" = list(t = list(classify = list(A = lv), average = list(Trait = NULL)), L = over_traits(LA, 1 / q)),
      "trait weighted" = list(t = list(classify = list(A = lv), average = list(Trait = w)), L = over_traits(LA, w)),
      # Weights of sum 3: the terms without the trait take the sum too.
      "trait weights of sum 3" = list(t = list(classify = list(A = lv), average = list(Trait = c(2, rep(0, q - 2), 1))),
                                      L = over_traits(LA, c(2, rep(0, q - 2), 1))),
      "random by trait" = list(t = list(classify = list(g = levels(d$g))), L = Lg),
      "PRESENT" = list(t = list(classify = list(A = lv), present = c("A", "B")), L = Lp),
      "PRESENT, trait averaged" = list(t = list(classify = list(A = lv), present = c("A", "B"), average = list(Trait = NULL)),
                                       L = over_traits(Lp, 1 / q)))
    long <- mt_long(d, ys)
    fixed_cols <- seq_len(args[[2]]$neqd - 1)
    mme <- mt_dense_equations(args, long, mt_R[[q]], list("Trait:g" = mt_G[[q]]))
    # A cell is estimable when its fixed part is a combination of the rows
    # of the fixed design.
    X <- eq_design(args, long, fixed)
    proj <- MASS::ginv(X) %*% X
    for (nm in names(tables)) {
      L <- unname(as.matrix(tables[[nm]]$L))
      n <- nrow(L)
      args[[7]] <- prd_request(args, list(c(tables[[nm]]$t, list(sed = 3L))), lenPrdvals = n, lenVpvals = n * n,
                               room = 500L)
      r <- run_fit_collect(args)
      label <- sprintf("%d traits, %s", q, nm)
      expect_null(r$error, label = label)
      p <- pv(r$res)
      ref <- list(value = drop(L %*% mme$b), V = L %*% mme$Ci %*% t(L))
      est <- apply(L, 1, function(l) max(abs(l - l %*% proj)[fixed_cols]) < 1e-8)
      expect_identical(p[, 3], ifelse(est, 1, 3), label = label)
      expect_equal(p[est, 1], ref$value[est], tolerance = 1e-10, label = label)
      expect_equal(p[est, 2], sqrt(diag(ref$V))[est], tolerance = 1e-10, label = label)
      low <- lower.tri(ref$V, diag = TRUE)
      both <- outer(est, est, "&")
      tri <- t(ref$V)[t(low)]
      seds <- t(sqrt(outer(diag(ref$V), diag(ref$V), "+") - 2 * ref$V))[t(lower.tri(ref$V))]
      expect_equal(r$res$vpvmat[seq_along(tri)][t(both)[t(low)]], tri[t(both)[t(low)]], tolerance = 1e-10, label = label)
      sed_ok <- t(both)[t(lower.tri(ref$V))]
      expect_equal(r$res$vpvmat[length(tri) + seq_along(seds)][sed_ok], seds[sed_ok], tolerance = 1e-10, label = label)
    }
    # The sum cell of the rows by trait: the overall SED of the cells.
    if (isTRUE(cs$alias)) next
    L <- unname(as.matrix(LA))
    n <- nrow(L)
    args[[7]] <- prd_request(args, list(list(classify = list(A = lv), sum = TRUE)), lenPrdvals = n + 1L, lenVpvals = n + 1L)
    r <- run_fit_collect(args)
    expect_null(r$error)
    p <- pv(r$res)
    expect_equal(p[seq_len(n), 1], drop(L %*% mme$b), tolerance = 1e-10)
    expect_true(all(is.na(p[n + 1, ])))
    expect_equal(r$res$avsed[1], sqrt(mean(dense_seds(L %*% mme$Ci %*% t(L))^2)), tolerance = 1e-10)
  }
})

test_that("BLUPs and means over a random factor of 1500 levels equal the dense equations and lmer", {
  # 4000 records on a random factor g of 1500 levels (a few without data),
  # a fixed factor A and a covariate, at the REML estimates. One request of
  # seven tables: g's BLUPs plus the fixed means, A averaged equally over
  # g (named in the average set or included), A with x ignored, A with g
  # ignored, g's BLUPs alone, and A over the (A, g) cells present (4500
  # cells: the sorted count table). The tables of 1500 cells carry the sum
  # cell, their variance store the variances and the overall SED.
  skip_if_not_installed("MASS")
  skip_if_not_installed("lme4")
  set.seed(41)
  m <- 1500
  gl <- sprintf("g%04d", seq_len(m))
  d <- data.frame(g = factor(sprintf("g%04d", sample(m, 4000, TRUE)), levels = gl),
                  A = factor(sample(c("a1", "a2", "a3"), 4000, TRUE)), x = round(runif(4000, 0, 2), 2))
  d$y <- round(1 + as.integer(d$A) * 0.5 + 0.7 * d$x + rnorm(m, sd = 0.8)[d$g] + rnorm(4000), 3)
  args <- fit_args(d, "y", fixed = c("A", "x"), random = "g", options = list(maxit = 30L, pworkspace = 2e6, workspace = 4e6))
  lv <- levels(d$A)
  xbar <- mean(d$x)
  means <- function(grid, by) unname(rowsum(eq_design(args, grid), by, reorder = FALSE)) / (nrow(grid) / length(unique(by)))
  gAg <- expand.grid(A = lv, g = gl, x = xbar)
  gA <- expand.grid(g = gl, A = lv, x = xbar)
  at_A <- data.frame(A = factor(lv), x = xbar)
  pres <- unique(d[c("A", "g")])
  tables <- list(
    list(t = list(classify = list(g = gl), sum = TRUE), L = means(gAg, gAg$g)),
    list(t = list(classify = list(A = lv), average = list(g = NULL)), L = means(gA, gA$A)),
    list(t = list(classify = list(A = lv), include = "g"), L = means(gA, gA$A)),
    list(t = list(classify = list(A = lv), ignore = "x"), L = eq_design(args, at_A, c("(Intercept)", "A"))),
    list(t = list(classify = list(A = lv)), L = eq_design(args, at_A, c("(Intercept)", "A", "x"))),
    list(t = list(classify = list(g = gl), ignore = c("(Intercept)", "A", "x"), sum = TRUE),
         L = eq_design(args, data.frame(g = factor(gl, levels = gl)), "g")),
    list(t = list(classify = list(A = lv), present = c("A", "g")),
         L = unname(t(vapply(lv, function(a) colMeans(eq_design(args, cbind(pres[pres$A == a, ], x = xbar))),
                             numeric(args[[2]]$neq - 1))))))
  L <- do.call(rbind, lapply(tables, `[[`, "L"))
  # The rows of prdvals: each table's cells, then its sum cell (not written).
  rows <- unlist(lapply(tables, function(tb) c(rep(TRUE, nrow(tb$L)), if (isTRUE(tb$t$sum)) FALSE)))
  args[[7]] <- prd_request(args, lapply(tables, function(tb) c(tb$t, list(sed = 0L))), lenPrdvals = length(rows),
                           room = 5000L)
  fits <- fit_at_estimates(args)
  r <- fits$r
  expect_null(r$error)
  p <- pv(r$res)
  expect_true(all(is.na(p[!rows, ])))
  p <- p[rows, ]
  # The dense equations without the aliased fixed columns (a generalized
  # inverse for the estimable rows); the variances from the sparse rows.
  W <- eq_design(args, d)
  fixed_cols <- seq_len(args[[2]]$neqd - 1)
  qx <- qr(W[, fixed_cols])
  keep <- c(sort(qx$pivot[seq_len(qx$rank)]), (args[[2]]$neqd):ncol(W))
  gamma <- r$res$gammas[["g!g.var"]]
  Ci <- chol2inv(chol(crossprod(W[, keep]) + diag(c(rep(0, qx$rank), rep(1 / gamma, m)))))
  Ls <- Matrix::Matrix(L[, keep], sparse = TRUE)
  LC <- as.matrix(Ls %*% Ci)
  expect_identical(p[, 3], rep(1, nrow(L)))
  expect_equal(p[, 1], drop(LC %*% crossprod(W[, keep], d$y)), tolerance = 1e-10)
  expect_equal(p[, 2], sqrt(rowSums(LC * as.matrix(Ls)) * r$res$sigma2), tolerance = 1e-10)
  # The overall SED of a table of n cells: the mean of the squared SEDs is
  # 2 (n tr(V) - 1'V1) / (n (n - 1)).
  first <- cumsum(c(1, vapply(tables, function(tb) nrow(tb$L), 1)))
  for (k in c(1, 6)) {
    cells <- first[k] - 1 + seq_len(m)
    l1 <- Matrix::colSums(Ls[cells, ])
    msq <- 2 * (m * sum(p[cells, 2]^2) - sum(l1 * (Ci %*% l1)) * r$res$sigma2) / (m * (m - 1))
    expect_equal(r$res$avsed[10 * (k - 1) + 1], sqrt(msq), tolerance = 1e-10)
  }
  # The BLUPs alone are lmer's conditional modes; a level without data has 0.
  mm <- quiet_lmer(y ~ A + x + (1 | g), data = d)
  blup <- p[first[6] - 1 + seq_len(m), 1]
  u <- lme4::ranef(mm)$g
  seen <- gl %in% rownames(u)
  expect_true(any(!seen))
  expect_equal(blup[seen], u[gl[seen], 1], tolerance = 1e-5)
  expect_identical(blup[!seen], rep(0, sum(!seen)))
})

test_that("predictions under an AR(1) residual, AR(1) x AR(1) and weights equal the dense GLS", {
  # 301 subjects x an AR(1) over four times (1204 records: blocks of 1000
  # records and the rest), and an AR(1) x AR(1) field of 40 x 30 plots with
  # the cell (a1, b2) of A x B absent, each with and without record
  # weights, the correlations held. The predictions and their covariance
  # triangles against GLS with V = W^-1/2 C W^-1/2 and the scale of V's
  # ratio form (the field's correlations are in the stationary-process
  # form, whose scale is the innovation variance, not sigma2).
  skip_if_not_installed("MASS")
  ar1m <- function(rho, n) rho^abs(outer(seq_len(n), seq_len(n), "-"))
  gls_predictions <- function(args, V, L) {
    df <- args[[1]]
    X <- eq_design(args, df)
    y <- df[[attr(df, "Response.col")]]
    Vi <- solve(V)
    Ci <- MASS::ginv(crossprod(X, Vi %*% X))
    b <- Ci %*% crossprod(X, Vi %*% y)
    e <- y - X %*% b
    list(value = drop(L %*% b), V = L %*% Ci %*% t(L) * sum(e * (Vi %*% e)) / (length(y) - qr(X)$rank))
  }
  set.seed(5)
  nsub <- 301
  nt <- 4
  d <- data.frame(subj = factor(rep(sprintf("s%03d", seq_len(nsub)), each = nt)), time = factor(rep(paste0("t", 1:nt), nsub)),
                  x = round(rnorm(nsub * nt), 2), w = round(runif(nsub * nt, 0.5, 2), 2))
  e <- as.vector(t(matrix(rnorm(nsub * nt), nsub) %*% chol(ar1m(0.5, nt))))
  d$y <- round(10 + rep(c(0, 0.5, 1, 0.8), nsub) + 0.3 * d$x + e / sqrt(d$w), 3)
  lt <- levels(d$time)
  nr <- 40
  nc <- 30
  f <- expand.grid(col = 1:nc, row = 1:nr)[, 2:1]
  f$A <- factor(sample(c("a1", "a2", "a3"), nr * nc, TRUE))
  f$B <- factor(ifelse(f$A == "a1", sample(c("b1", "b3"), nr * nc, TRUE), sample(c("b1", "b2", "b3"), nr * nc, TRUE)))
  f$w <- round(runif(nr * nc, 0.5, 2), 2)
  e <- as.vector(t(t(chol(ar1m(0.6, nr))) %*% matrix(rnorm(nr * nc), nr) %*% chol(ar1m(0.4, nc))))
  f$y <- round(5 + as.integer(f$A) + 0.5 * as.integer(f$B) + e, 3)
  la <- levels(f$A)
  lb <- levels(f$B)
  g <- expand.grid(B = factor(lb), A = factor(la))[, 2:1]
  pres <- unique(f[c("A", "B")])
  for (weighted in c(FALSE, TRUE)) {
    rs <- fit_rstruc(d, list(subj = fit_entry("id", NA_real_, struc = fit_rec(nsub)),
                             time = fit_entry("ar1", c("R!time.cor" = 0.45), con = "F", tgamma = 3L,
                                              struc = fit_rec(nt, 1, fields = list("6" = 1)))))
    subj <- fit_args(d, "y", fixed = c("time", "x"), rstruc = rs, weights = if (weighted) "w",
                     options = list(maxit = 3L, workspace = 4e6))
    rs <- list(units = list(variance = fit_entry("idv", c("R!variance" = 1), size = nr * nc),
                            row = fit_entry("ar1", c("R!row.cor" = 0.55), con = "F", tgamma = 3L, struc = fit_rec(nr, 1)),
                            col = fit_entry("ar1", c("R!col.cor" = 0.35), con = "F", tgamma = 3L, struc = fit_rec(nc, 1))))
    field <- fit_args(f, "y", fixed = c("A", "B", "A:B"), rstruc = rs, weights = if (weighted) "w",
                      options = list(maxit = 3L, workspace = 1e7))
    scale <- function(V, w) if (weighted) V / sqrt(outer(w, w)) else V
    Vs <- scale(kronecker(diag(nsub), ar1m(0.45, nt)), d$w)
    Vf <- scale(kronecker(ar1m(0.55, nr), ar1m(0.35, nc)), f$w)
    Lf <- eq_design(field, g)
    cases <- list(
      list(name = "times", args = subj, V = Vs, t = list(classify = list(time = lt)),
           L = eq_design(subj, data.frame(time = factor(lt), x = mean(d$x)))),
      list(name = "times at given x", args = subj, V = Vs, t = list(classify = list(time = lt, x = c(-1, 1))),
           L = eq_design(subj, expand.grid(x = c(-1, 1), time = factor(lt))[, 2:1])),
      list(name = "field cells", args = field, V = Vf, t = list(classify = list(A = la, B = lb)), L = Lf,
           est = !(g$A == "a1" & g$B == "b2")),
      list(name = "field A over B", args = field, V = Vf, t = list(classify = list(A = la), average = list(B = NULL)),
           L = unname(rowsum(Lf, g$A, reorder = FALSE)) / 3, est = c(FALSE, TRUE, TRUE)),
      list(name = "field A over B present", args = field, V = Vf, t = list(classify = list(A = la), present = c("A", "B")),
           L = unname(t(vapply(la, function(a) colMeans(eq_design(field, pres[pres$A == a, ])), numeric(ncol(Lf)))))))
    for (cs in cases) {
      label <- paste(cs$name, if (weighted) "weighted")
      n <- nrow(cs$L)
      est <- if (is.null(cs$est)) rep(TRUE, n) else cs$est
      args <- cs$args
      args[[7]] <- prd_request(args, list(c(cs$t, list(sed = 1L))), lenPrdvals = n, lenVpvals = n * (n + 1) / 2)
      r <- run_fit_collect(args)
      expect_null(r$error, label = label)
      p <- pv(r$res)
      ref <- gls_predictions(args, cs$V, cs$L)
      expect_identical(p[, 3], ifelse(est, 1, 3), label = label)
      expect_equal(p[est, 1], ref$value[est], tolerance = 1e-10, label = label)
      expect_equal(p[est, 2], sqrt(diag(ref$V))[est], tolerance = 1e-10, label = label)
      low <- lower.tri(ref$V, diag = TRUE)
      keep <- t(outer(est, est, "&"))[t(low)]
      expect_equal(r$res$vpvmat[keep], t(ref$V)[t(low)][keep], tolerance = 1e-10, label = label)
    }
  }
})

test_that("a term at one trait is averaged over the traits with the trait's weight", {
  # Two traits, Trait:A, a slope common to the traits and a conditional
  # term at(Trait, 2):x, the slope of the second trait beyond it. The
  # predictions over the traits, equally or with weights (of sum 1 or 3),
  # are the weighted sums of the rows by trait, their variances w' V w
  # with V the covariance of the rows by trait. The term at trait 2 was
  # left out of averages over the traits.
  q <- 2
  ys <- paste0("y", seq_len(q))
  d <- mt_records(8, 400, q, "random", nlev = 20, missing = 0.2)
  set.seed(8)
  d$A <- factor(sample(c("a1", "a2", "a3"), nrow(d), TRUE))
  args <- fit_args(d, ys, fixed = c("Trait:A", "x"), options = list(maxit = 3L, workspace = 3e6))
  m <- args[[2]]
  term <- "at(Trait,2):x"
  m$facnam <- c(m$facnam, term)
  m$inter <- cbind(m$inter, c(match("Trait", m$facnam), match("x", m$facnam), -2L, 0L))
  m$flev <- c(m$flev, 1L)
  m$nlev <- c(m$nlev, 0L)
  m$neword <- c(m$neword, c(fixed = length(m$facnam)))
  m$neword.ne12 <- unname(m$neword)
  m$submds <- c(m$submds, 0L)
  m$equations$fixed <- rbind(m$equations$fixed, matrix(c(m$neq + 1, 1), 1, dimnames = list(term, NULL)))
  m$neq <- m$neq + 1L
  m$neqd <- m$neqd + 1L
  k <- nrow(m$equations$fixed)
  m$aov$nfactd <- m$aov$nfactdsub <- k
  m$aov$factd <- m$aov$factdsub <- seq_len(k)
  m$aov$whichTrm <- rep(1L, k)
  m$varLevels[[term]] <- term
  m$str.group <- c(m$str.group, "")
  m$faconst <- c(m$faconst, 0)
  args[[2]] <- m
  lv <- levels(d$A)
  args[[7]] <- prd_request(args, list(list(classify = list(A = lv))), lenPrdvals = 6L, lenVpvals = 21L)
  r <- run_fit_collect(args)
  expect_null(r$error)
  p <- pv(r$res)
  # The rows by trait are the fit's solutions combined.
  b <- r$res$coefficients[-1]
  xbar <- mean(d$x)
  expect_equal(p[, 1], as.vector(rbind(b[3:5] + xbar * b[9], b[6:8] + xbar * (b[9] + b[10]))), tolerance = 1e-10)
  V <- matrix(0, 6, 6)
  V[upper.tri(V, diag = TRUE)] <- r$res$vpvmat
  V[lower.tri(V)] <- t(V)[lower.tri(V)]
  for (w in list(NULL, c(0.25, 0.75), c(2, 1))) {
    args[[7]] <- prd_request(args, list(list(classify = list(A = lv), average = list(Trait = w))), lenPrdvals = 3L,
                             lenVpvals = 6L)
    a <- run_fit_collect(args)
    label <- paste("weights", paste(w, collapse = " "))
    expect_null(a$error, label = label)
    M <- kronecker(diag(3), t(if (is.null(w)) rep(0.5, 2) else w))
    expect_equal(pv(a$res)[, 1], drop(M %*% p[, 1]), tolerance = 1e-10, label = label)
    expect_equal(pv(a$res)[, 2], sqrt(diag(M %*% V %*% t(M))), tolerance = 1e-10, label = label)
  }
})
