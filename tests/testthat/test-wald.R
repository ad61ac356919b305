# The Wald table of the fixed terms: incremental and conditional F values,
# their marginality codes, denominator df and probabilities.

# The rows of "aov" for the named terms.
aov_rows <- function(res, terms) res$aov[terms, , drop = FALSE]

# GLS Wald F of the last q columns of X with covariance V: b' C^-1 b / q.
gls_wald <- function(y, X, V, q) {
  Vi <- solve(V)
  C <- solve(crossprod(X, Vi %*% X))
  b <- drop(C %*% crossprod(X, Vi %*% y))
  k <- ncol(X) - q + seq_len(q)
  drop(t(b[k]) %*% solve(C[k, k], b[k])) / q
}

test_that("a fixed-effects model gives the sequential F tests of lm with the residual df", {
  set.seed(4)
  d <- data.frame(A = factor(rep(1:3, 8)), B = factor(rep(1:2, each = 12)), x = round(runif(24), 3))
  d$y <- round(1 + as.integer(d$A) + 0.5 * as.integer(d$B) + d$x + rnorm(24), 3)
  # Fitted order A (all its levels), B, x; the intercept is fitted last and aliased.
  res <- run_fit(fit_args(d, "y", fixed = c("x", "B", "A"), options = list(denDF = 1L)))
  peer <- anova(lm(y ~ 0 + A + B + x, d))
  aov <- aov_rows(res, c("A", "B", "x"))
  expect_equal(unname(aov[, "Finc"]), peer[1:3, "F value"], tolerance = 1e-8)
  expect_equal(unname(aov[, "Fprob"]), peer[1:3, "Pr(>F)"], tolerance = 1e-8)
  expect_identical(unname(aov[, "denDF"]), rep(as.numeric(peer["Residuals", "Df"]), 3))
  expect_identical(unname(aov[, "df"]), c(3, 1, 1))
  # Conditional tests: each term given the others, as drop1 tests them, but
  # for A: B (fitted after it) loses a df to A, so A is tested ignoring B.
  res <- run_fit(fit_args(d, "y", fixed = c("x", "B", "A"), options = list(denDF = 1L, ssType = 1L)))
  full <- lm(y ~ 0 + A + B + x, d)
  s2 <- summary(full)$sigma^2
  want <- c(A = (deviance(lm(y ~ 0 + x, d)) - deviance(lm(y ~ 0 + x + A, d))) / 3 / s2,
            drop1(full, test = "F")[c("B", "x"), "F value"])
  aov <- aov_rows(res, c("A", "B", "x"))
  expect_equal(unname(aov[, "Fcon"]), unname(want), tolerance = 1e-8)
  expect_equal(unname(aov[, "Fprob"]), pf(unname(want), c(3, 1, 1), df.residual(full), lower.tail = FALSE),
               tolerance = 1e-8)
  # A's test dropped an aliased term: its code is lower case (1 + 32).
  expect_identical(unname(aov[, "M"]), c(33, 1, 1))
})

test_that("a mixed model gives the sequential and marginal F tests of nlme", {
  skip_if_not_installed("nlme")
  o <- reml_data(nlme::Oats)
  res <- suppressWarnings(run_fit(fit_args(o, "yield", fixed = c("nitro", "Variety"), random = "Block",
                                           options = c(reml_options, ssType = 1L))))
  peer <- nlme::lme(yield ~ 0 + Variety + nitro, random = ~ 1 | Block, data = o, method = "REML",
                    control = nlme::lmeControl(tolerance = 1e-10))
  aov <- aov_rows(res, c("Variety", "nitro"))
  seq <- nlme::anova.lme(peer, type = "sequential")
  marg <- nlme::anova.lme(peer, type = "marginal")
  expect_equal(unname(aov[, "Finc"]), seq[c("Variety", "nitro"), "F-value"], tolerance = 1e-6)
  expect_equal(unname(aov[, "Fcon"]), marg[c("Variety", "nitro"), "F-value"], tolerance = 1e-6)
  expect_identical(unname(aov[, "M"]), c(1, 1))
})

test_that("a main effect is tested conditional only on the terms that do not contain it", {
  skip_if_not_installed("nlme")
  o <- reml_data(nlme::Oats)
  o$N <- factor(o$nitro)
  # Fitted order Variety, N, Variety:N with a random Block.
  res <- suppressWarnings(run_fit(fit_args(o, "yield", fixed = c("Variety:N", "N", "Variety"), random = "Block",
                                           options = c(reml_options, ssType = 1L))))
  Z <- model.matrix(~ 0 + Block, o)
  V <- res$sigma2 * (diag(nrow(o)) + res$gammas[["Block!Block.var"]] * tcrossprod(Z))
  y <- o$yield
  # The interaction given both main effects; N given Variety, ignoring the
  # interaction; Variety ignoring the interaction and N, whose df it changes.
  want <- c(gls_wald(y, model.matrix(~ Variety * N, o), V, 6),
            gls_wald(y, model.matrix(~ 0 + Variety + N, o), V, 3),
            gls_wald(y, model.matrix(~ 0 + Variety, o), V, 3))
  aov <- aov_rows(res, c("Variety:N", "N", "Variety"))
  expect_equal(unname(aov[, "Fcon"]), want, tolerance = 1e-8)
  expect_identical(unname(aov[, "df"]), c(6, 3, 3))
  # Codes: the interaction on level 2 ("B"), N on level 1, Variety on level
  # 1 with an aliased term dropped (lower case).
  expect_identical(unname(aov[, "M"]), c(2, 1, 33))
})

test_that("the numerical denominator df re-runs leave the fit's estimates as they were", {
  skip_if_not_installed("nlme")
  o <- reml_data(nlme::Oats)
  fit <- function(denDF) {
    run_fit_collect(fit_args(o, "yield", fixed = c("nitro", "Variety"), random = c("Block", "Block:Variety"),
                             options = c(reml_options, denDF = denDF)))
  }
  plain <- fit(-1L)
  rerun <- fit(1L)
  expect_true("Calculating denominator DF" %in% rerun$out)
  expect_false("Calculating denominator DF" %in% plain$out)
  for (el in c("gammas", "nedf")) expect_identical(rerun$res[[el]], plain$res[[el]], info = el)
  for (el in c("loglik", "sigma2", "ai", "coefficients", "vcoeff", "yssqu"))
    expect_equal(rerun$res[[el]], plain$res[[el]], tolerance = 1e-6, info = el)
  expect_identical(rerun$res$ifault, 0L)
  # The table's F carries the F scale of the df step: as the algebraic one.
  expect_equal(rerun$res$aov[, "Finc"], fit(6L)$res$aov[, "Finc"], tolerance = 1e-3)
})

test_that("an own test model replaces the conditional test of its term", {
  skip_if_not_installed("nlme")
  o <- reml_data(nlme::Oats)
  # Factors: response, intercept, nitro (3), Variety (4). The group tests
  # nitro in a model of nitro alone; Variety keeps its conditional test.
  args <- fit_args(o, "yield", fixed = c("nitro", "Variety"), random = "Block",
                   options = c(reml_options, ssType = 1L, Ftest = list(c(3L, 1L, 3L))))
  res <- suppressWarnings(run_fit(args))
  Z <- model.matrix(~ 0 + Block, o)
  V <- res$sigma2 * (diag(nrow(o)) + res$gammas[["Block!Block.var"]] * tcrossprod(Z))
  aov <- aov_rows(res, c("Variety", "nitro"))
  expect_equal(aov[["nitro", "Fcon"]], gls_wald(o$yield, model.matrix(~ 0 + nitro, o), V, 1), tolerance = 1e-8)
  expect_equal(aov[["Variety", "Fcon"]],
               gls_wald(o$yield, model.matrix(~ 0 + nitro + Variety, o), V, 3), tolerance = 1e-8)
  # The own test's code is 15 ("O").
  expect_identical(unname(aov[, "M"]), c(1, 15))
})

test_that("the ranks of a nested factor and a collinear covariate are those qr() gives", {
  set.seed(2)
  d <- data.frame(A = factor(rep(1:3, 8)))
  d$B <- factor(as.integer(d$A) * 2 - rep(0:1, each = 3, length.out = 24))  # two levels in each level of A
  d$x <- 0.5 + 1.5 * (as.integer(d$A) - 1)                                  # a function of A
  d$z <- round(sin(1 + 1:24), 3)
  d$y <- round(cos(0.3 * 1:24) + as.integer(d$A) + rnorm(24), 3)
  res <- run_fit(fit_args(d, "y", fixed = c("z", "x", "B", "A"), options = list(denDF = 1L, ssType = 1L)))
  # Columns of the terms in the fitted order; the intercept is fitted last.
  X <- list(A = model.matrix(~ 0 + A, d), B = model.matrix(~ 0 + B, d), x = cbind(d$x), z = cbind(d$z),
            "(Intercept)" = matrix(1, 24))
  cols <- function(terms) do.call(cbind, X[terms])
  rank <- function(terms) if (length(terms)) qr(cols(terms))$rank else 0L
  rss <- function(terms) if (length(terms)) sum(lm.fit(cols(terms), d$y)$residuals^2) else sum(d$y^2)
  fitted <- names(X)
  inc <- vapply(seq_along(fitted), function(k) rank(fitted[1:k]) - rank(fitted[seq_len(k - 1)]), 0L)
  aov <- res$aov[res$aov[, "df"] > 0, , drop = FALSE]
  # Terms without rank after those fitted before them get no row.
  expect_identical(rownames(aov), fitted[inc > 0])
  expect_identical(unname(aov[, "df"]), as.numeric(inc[inc > 0]))
  expect_identical(unname(aov[, "denDF"]), rep(24 - as.numeric(rank(fitted)), 3))
  # Conditional tests with the rank of each term given those it is tested
  # with: B and x lose rank to A, so A is tested given z alone.
  s2 <- rss(fitted) / (24 - rank(fitted))
  fcon <- function(term, given) (rss(given) - rss(c(given, term))) / (rank(c(given, term)) - rank(given)) / s2
  expect_equal(unname(aov[, "Fcon"]), c(fcon("A", "z"), fcon("B", c("A", "x", "z")), fcon("z", c("A", "B", "x"))),
               tolerance = 1e-8)
})

test_that("sequential and conditional F of four terms past 1,000 unbalanced records with crossed random factors are the GLS Wald tests", {
  # Fitted order A, B, x, A:B; two crossed random factors. The sequential F
  # of a term is the Wald test of it in the model of the terms up to it, the
  # conditional F of B (contained in A:B) that given A and x alone, and x's
  # that given all the others, all under V of the fit. (lmerTest's type I
  # and II hypotheses are formed from X'X, so they differ from these on
  # unbalanced data.)
  set.seed(505)
  n <- 1503
  d <- data.frame(A = factor(sample(paste0("a", 1:4), n, TRUE, prob = c(0.4, 0.3, 0.2, 0.1))),
                  B = factor(sample(paste0("b", 1:3), n, TRUE)), x = round(runif(n), 3),
                  g = factor(sample(120, n, TRUE)), h = factor(sample(60, n, TRUE)))
  d$y <- round(1 + 0.3 * as.integer(d$A) + 0.2 * (d$B == "b2") + 0.5 * d$x + 0.4 * (d$A == "a2") * (d$B == "b3") +
                 rnorm(120, 0, 0.6)[d$g] + rnorm(60, 0, 0.4)[d$h] + rnorm(n), 3)
  res <- run_fit(fit_args(d, "y", fixed = c("A:B", "x", "B", "A"), random = c("g", "h"),
                          options = list(maxit = 20L, extra = 2L, ssType = 1L)))
  g <- res$trace[, ncol(res$trace) - 1]
  Zg <- model.matrix(~ 0 + g, d)
  Zh <- model.matrix(~ 0 + h, d)
  V <- res$sigma2 * (diag(n) + g[["g!g.var"]] * tcrossprod(Zg) + g[["h!h.var"]] * tcrossprod(Zh))
  # The Wald test of the last q columns of X, on the data whitened once by
  # the Cholesky factor of V.
  U <- chol(V)
  yw <- backsolve(U, d$y, transpose = TRUE)
  wald <- function(X, q) {
    Xw <- backsolve(U, X, transpose = TRUE)
    C <- solve(crossprod(Xw))
    b <- drop(C %*% crossprod(Xw, yw))
    k <- ncol(X) - q + seq_len(q)
    drop(t(b[k]) %*% solve(C[k, k], b[k])) / q
  }
  full_rank <- function(f) {
    X <- model.matrix(f, d)
    q <- qr(X)
    X[, q$pivot[seq_len(q$rank)], drop = FALSE]
  }
  inc <- c(wald(full_rank(~ 0 + A), 4), wald(full_rank(~ 0 + A + B), 2), wald(full_rank(~ 0 + A + B + x), 1),
           wald(full_rank(~ 0 + A + B + x + A:B), 6))
  aov <- aov_rows(res, c("A", "B", "x", "A:B"))
  expect_identical(unname(aov[, "df"]), c(4, 2, 1, 6))
  expect_equal(unname(aov[, "Finc"]), inc, tolerance = 1e-7)
  con <- c(wald(full_rank(~ 0 + A + x + B), 2), wald(cbind(full_rank(~ 0 + A:B), d$x), 1))
  expect_equal(unname(aov[c("B", "x"), "Fcon"]), con, tolerance = 1e-7)
  expect_equal(unname(aov["A:B", "Fcon"]), inc[4], tolerance = 1e-7)
})
