# The result list after a fit: coefficient labels and solutions, the
# fixed-effects block of the inverse coefficient matrix and the stored
# inverse elements of a factor, the design, the iteration history, the
# scores, the linear predictors, the incremental Wald F values and the
# marker effects, against the mixed-model equations formed densely in R and
# against lme4.

# The mixed-model equations of y = X b + Z u + e with the random columns
# penalised by 1 / ratio (one ratio per column of Z, or one for all).
mme_dense <- function(y, X, Z, ratio) {
  W <- cbind(X, Z)
  C <- crossprod(W)
  q <- ncol(X) + seq_len(ncol(Z))
  diag(C)[q] <- diag(C)[q] + 1 / rep_len(ratio, ncol(Z))
  list(C = C, rhs = drop(crossprod(W, y)))
}

# The packed lower triangle of a symmetric matrix, row by row.
packed_rows <- function(M) M[upper.tri(M, diag = TRUE)]

# The design triplets of a fit as a dense matrix of its equations (column 1
# the response).
design_dense <- function(res) {
  D <- matrix(0, max(res$design[, "row"]), nrow(res$coefficients))
  D[res$design[, 1:2] + rep(c(0, 1), each = nrow(res$design))] <- res$design[, "value"]
  D
}

# Two fixed factors, a covariate, their interactions, a random factor and a
# random interaction on the 3 x 4 layout, at the starting variance ratios.
layout_fit <- function(options = list()) {
  d <- layout_data()
  args <- fit_args(d, "y", fixed = c("A", "x", "A:B", "x:A"), random = c("g", "h1:h2"),
                   options = c(list(maxit = 1L), options))
  ind <- function(...) indicator(interaction(..., lex.order = TRUE))
  list(d = d, res = suppressWarnings(run_fit(args)),
       X = cbind(1, indicator(d$A), d$x, ind(d$A, d$B), d$x * indicator(d$A)),
       Z = cbind(indicator(d$g), ind(d$h1, d$h2)))
}

test_that("coefficients are labelled by term and level and equal the solutions of the equations", {
  f <- layout_fit()
  res <- f$res
  lv <- function(name, levels) paste0(name, "_", levels)
  cross <- function(a, b) paste(rep(a, each = length(b)), b, sep = ":")
  want <- c("", "(Intercept)",                                     # the response, the intercept
            lv("A", c("a1", "a2")),                                # a fixed factor
            "x",                                                   # a covariate
            cross(lv("A", c("a1", "a2")), lv("B", c("b1", "b2", "b3"))),  # factor by factor
            cross("x", lv("A", c("a1", "a2"))),                    # covariate by factor
            lv("g", paste0("g", 1:4)),                             # a random factor
            cross(lv("h1", c("p", "q", "r")), lv("h2", c("p", "q", "r"))))  # a random interaction
  expect_identical(dimnames(res$coefficients), list(want, "bu"))
  # A factor without level labels leaves its equations unlabelled.
  args <- fit_args(f$d, "y", fixed = "x", random = "g", options = list(maxit = 1L))
  args[[2]]$varLevels$g <- NULL
  expect_identical(rownames(suppressWarnings(run_fit(args))$coefficients), c("", "(Intercept)", "x", rep("", 4)))

  # Equations found singular have solution and variance 0; the others solve
  # the equations without them.
  m <- mme_dense(f$d$y, f$X, f$Z, 0.1)
  keep <- res$vcoeff[-1] != 0
  expect_gt(sum(!keep), 0)
  b <- numeric(length(keep))
  b[keep] <- solve(m$C[keep, keep], m$rhs[keep])
  expect_equal(unname(res$coefficients[-1, "bu"]), b, tolerance = 1e-10)
  expect_true(all(res$coefficients[-1, "bu"][!keep] == 0))
})

test_that("the design holds the design rows in the equations' column order and gives the linear predictors", {
  f <- layout_fit(list(design = 1L))
  res <- f$res
  expect_identical(colnames(res$design), c("row", "column", "value"))
  expect_identical(rownames(res$design), as.character(seq_len(nrow(res$design))))
  expect_identical(design_dense(res), unname(cbind(f$d$y, f$X, f$Z)))
  expect_equal(res$linear.predictors, drop(design_dense(res)[, -1] %*% res$coefficients[-1, "bu"]),
               tolerance = 1e-12)
  expect_identical(dimnames(res$residuals), list(as.character(1:12), "e"))
  expect_null(layout_fit()$res$design)
})

test_that("Cfixed and Csparse are blocks of the inverse coefficient matrix and Cfixed is the peer's vcov", {
  skip_if_not_installed("lme4")
  d <- crossed_data()
  r <- run_fit_collect(fit_args(d, "y", fixed = "x", random = c("A", "B"), Cfac = "A",
                                options = c(reml_options, Cfixed = 1L)))
  res <- r$res
  expect_identical(res$converge, 1L)
  expect_false(any(grepl("not available", r$warnings)))
  # The equations of the last iteration, at its variance ratios.
  K <- ncol(res$trace)
  ratio <- res$trace[c("A!A.var", "B!B.var"), K - 1]
  m <- mme_dense(d$y, cbind(1, d$x), cbind(indicator(d$A), indicator(d$B)), rep(ratio, c(6, 4)))
  Ci <- solve(m$C) * res$sigma2
  expect_equal(res$Cfixed, packed_rows(Ci[1:2, 1:2]), tolerance = 1e-8)
  peer <- quiet_lmer(y ~ x + (1 | A) + (1 | B), d)
  expect_equal(res$Cfixed, packed_rows(as.matrix(vcov(peer))), tolerance = 1e-6)

  S <- res$Csparse
  expect_identical(colnames(S), c("row", "column", "Cij"))
  expect_true(all(rownames(S) == "A"))
  expect_true(all(S[, "column"] <= S[, "row"]))
  expect_true(all(1:6 %in% S[S[, "row"] == S[, "column"], "row"]))
  expect_equal(unname(S[, "Cij"]), Ci[2 + S[, c("row", "column")]], tolerance = 1e-8)

  # Without the options neither element is formed.
  plain <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "x", random = c("A", "B"), options = list(maxit = 2L))))
  expect_identical(plain$Cfixed, 0)
  expect_null(plain$Csparse)
})

test_that("the trace holds the history of the iterations and the score is near zero at convergence", {
  skip_if_not_installed("lme4")
  d <- reml_data(lme4::Dyestuff)
  res <- suppressWarnings(run_fit(fit_args(d, "Yield", random = "Batch", options = list(maxit = 10L, score = 1L))))
  expect_identical(res$converge, 1L)
  tr <- res$trace
  K <- ncol(tr)
  expect_identical(dimnames(tr), list(c("LogLik", "Sigma2", "DF", "stepsz", "Batch!Batch.var", "R!variance"),
                                      as.character(seq_len(K))))
  Z <- indicator(d$Batch)
  ref <- function(g) reml_dense(d$Yield, matrix(1, nrow(d), 1), list(list(Z = Z, gamma = g)))
  # Every iteration's log-likelihood and residual variance at its
  # parameters, and the last column's: the returned point, which the last
  # pass evaluated.
  for (j in seq_len(K)) {
    r <- ref(tr["Batch!Batch.var", j])
    expect_equal(tr[c("LogLik", "Sigma2", "DF"), j], c(LogLik = r$ll, Sigma2 = r$sigma2, DF = r$nu),
                 tolerance = 1e-9, label = paste("iteration", j))
  }
  # The last column: the final parameters and the last log-likelihood.
  expect_identical(tr[5:6, K], res$gammas[c("Batch!Batch.var", "R!variance")])
  expect_identical(tr["LogLik", K], res$loglik)
  g <- tr["Batch!Batch.var", K - 0:1]
  expect_equal(res$gammas.pc[["Batch!Batch.var"]], unname(abs(g[1] - g[2]) / g[2] * 100), tolerance = 1e-12)
  expect_identical(res$gammas.pc[["R!variance"]], 0)

  # The scores the last update started from: the derivative of the REML
  # log-likelihood profiled over the residual variance, and the scale
  # parameter's own score folded away.
  expect_identical(names(res$score), c("Batch!Batch.var", "R!variance"))
  want <- numeric_score(function(th) ref(th)$ll, tr["Batch!Batch.var", K])
  expect_lt(abs(res$score[["Batch!Batch.var"]] - want), 1e-6)
  expect_lt(abs(res$score[["Batch!Batch.var"]]), 1e-3)
  expect_identical(res$score[["R!variance"]], 0)
  expect_true(all(is.na(res$ai[-(1:3)])))
  expect_null(suppressWarnings(run_fit(fit_args(d, "Yield", random = "Batch")))$score)
})

test_that("the Wald table holds the incremental F values of the fixed terms as lme4 gives them", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("lme4")
  # The dense equations are eliminated from the last to the first, so that
  # the last fixed term is fitted first and the table's rows run from it to
  # the first term: Variety with all its levels, then nitro; the intercept,
  # aliased with Variety, is not tested.
  o <- reml_data(nlme::Oats)
  res <- suppressWarnings(run_fit(fit_args(o, "yield", fixed = c("nitro", "Variety"),
                                           random = c("Block", "Block:Variety"), options = reml_options)))
  peer <- quiet_lmer(yield ~ 0 + Variety + nitro + (1 | Block) + (1 | Block:Variety), o)
  aov <- res$aov
  expect_identical(colnames(aov), c("id", "df", "denDF", "Finc", "Fcon", "M", "Fprob"))
  expect_identical(rownames(aov), c("Variety", "nitro", "<NA>"))
  expect_equal(aov[c("Variety", "nitro"), "Finc"], anova(peer)[c("Variety", "nitro"), "F value"],
               tolerance = 1e-6, ignore_attr = TRUE)
  expect_identical(unname(aov[1:2, "df"]), c(3, 1))
  expect_identical(unname(aov[1:2, "id"]), c(4, 3))  # factor numbers: response, intercept, nitro, Variety
  expect_true(all(is.na(aov[1:2, "denDF"])))
  expect_true(all(is.na(aov[, "Fprob"])))  # no df, no probability; nor in the row of no term
  expect_true(all(aov[1:2, c("Fcon", "M")] == 0))
  expect_identical(names(res$yssqu), c("(Intercept)", "nitro", "Variety", "Block", "Block:Variety"))
  expect_identical(names(res$noeff), names(res$yssqu))
})

test_that("marker effects and their standard errors equal the BLUP of the marker model", {
  set.seed(21)
  L <- 8
  m <- 12
  M <- matrix(as.numeric(sample(0:2, L * m, TRUE)), L, m, dimnames = list(NULL, paste0("snp", 1:m)))
  d <- data.frame(a = factor(rep(1:L, each = 3)))
  d$y <- round(10 + drop(M %*% rnorm(m, sd = 0.3))[d$a] + rnorm(nrow(d)), 3)
  for (h in c(1, 0.5)) {
    G <- h * tcrossprod(M)
    Mh <- M
    if (h != 1) attr(Mh, "scale") <- h
    ga <- list(a = list(variance = fit_entry("idv", c("a!a.var" = 0.4), con = "F"),
                        a = fit_entry("vm", NA_real_, struc = fit_rec(L, -7L, "a.A"))))
    r <- run_fit_collect(fit_args(d, "y", random = "a", gstruc = ga, known = list(a = list(matrix = G)),
                                  mef = list(effects = "a", se = 1L, a.A = Mh), options = list(maxit = 2L)))
    res <- r$res
    expect_identical(res$ifault, 0L)
    expect_false(any(grepl("not available", r$warnings)))
    me <- res$meff$a
    expect_identical(names(res$meff), "a")
    expect_identical(dimnames(me), list(colnames(M), c("effect", "se")))
    # The marker model y = 1 mu + Z M beta + e, beta with variance h sigma_a^2.
    Z <- indicator(d$a)
    u <- res$coefficients[2 + 1:L]
    expect_equal(me[, "effect"], drop(t(M) %*% solve(tcrossprod(M), u)), tolerance = 1e-8, ignore_attr = TRUE)
    mm <- mme_dense(d$y, matrix(1, nrow(d), 1), Z %*% M, 0.4 * h)
    Cm <- solve(mm$C) * res$sigma2
    expect_equal(me[, "effect"], solve(mm$C, mm$rhs)[-1], tolerance = 1e-8, ignore_attr = TRUE, label = paste("h", h))
    expect_equal(me[, "se"]^2, diag(Cm)[-1], tolerance = 1e-8, ignore_attr = TRUE, label = paste("h", h))
  }

  # A marker matrix whose rows are not the factor's levels.
  args <- fit_args(d, "y", random = "a", known = list(a = list(matrix = tcrossprod(M))),
                   mef = list(effects = "a", a.A = M[1:5, ]), options = list(maxit = 1L))
  expect_identical(run_fit_collect(args)$error, "Meff: factor has 8 levels but marker matrix has 5 rows")
})
