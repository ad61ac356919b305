# The growth references of helper-growth.R, which the REML-maximum tests and
# bench/reml_maximum.R judge fits by, are maxima over positive
# semi-definite G: checked against lme's fit and by brute force around the
# point they return.

# The log-likelihood at points around ref that keep G positive
# semi-definite: G = (L + t E)(L + t E)' + t s w w' (L a factor of the
# scaled G of its rank, E, w random, s >= 0) and the correlation moved by
# t dc (at a bound, into the space only), for steps t of 1e-2 to 1e-4; the
# largest rise above ref$ll.
growth_rise_around <- function(ref, n = 60) {
  pr <- ref$pr
  k <- pr$k
  e <- eigen(ref$Gs, symmetric = TRUE)
  r <- if (ref$singular) sum(e$values > 1e-6 * e$values[1]) else k
  L <- e$vectors[, seq_len(r), drop = FALSE] %*% diag(sqrt(e$values[seq_len(r)]), r)
  scale <- sqrt(max(e$values))
  set.seed(99)
  rise <- -Inf
  for (i in seq_len(n)) {
    E <- matrix(rnorm(k * r), k, r) * scale
    w <- rnorm(k) * scale
    s <- abs(rnorm(1))
    dc <- rnorm(1) * (1 - abs(ref$c))
    if (ref$cor_bound) dc <- abs(dc) * if (ref$c > 0.5) -1 else 1
    for (t in c(1e-2, 1e-3, 1e-4)) {
      G <- tcrossprod(L + t * E) + t * s * tcrossprod(w)
      rise <- max(rise, growth_reml_ll(pr, G, ref$c + t * dc) - ref$ll)
    }
  }
  rise
}

test_that("a growth reference is the maximum over positive semi-definite G, a singular one on G's face", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # The yardstick alone, all R code, which the sanitizers' R runs for minutes.
  skip_if(nzchar(Sys.getenv("VELMOR_ASAN_LIB")), "the references' R code under the sanitizers")
  # 8022: the BFGS over the full Cholesky factor stops inside the cone
  # (the smallest eigenvalue of G's correlation form 0.012), 1.1e-7 below
  # the maximum on the face of rank 1, and the reference counted it as
  # interior. 7005: interior; 7502 (a growth study): singular.
  cases <- list(list(d = growth_case(8022), time = "age", k = 2, singular = TRUE, stalled = TRUE),
                list(d = growth_case(7005), time = "age", k = 2, singular = FALSE, stalled = FALSE),
                list(d = growth_study(7502, 2, "ar1"), time = "time", k = 2, singular = TRUE, stalled = FALSE))
  for (cs in cases) {
    ref <- growth_reference(cs$d, cs$time, cs$k, "ar1", lme_values = 0.5, fixed_starts = FALSE)
    label <- paste("singular", cs$singular, "stalled", cs$stalled)
    expect_identical(ref$singular, cs$singular, label = label)
    expect_true(ref$certified, label = label)
    expect_gt(ref$ll, ref$ll_lme - 1e-9, label = label)
    if (cs$stalled) expect_gt(min(eigen(cov2cor(ref$Gs_full), only.values = TRUE)$values), 1e-6, label = label)
    expect_lt(growth_rise_around(ref), 1e-7, label = label)
  }
})

test_that("an exponential correlation's maximum at c = 0 is found there", {
  skip_if_not_installed("nlme")
  skip_if(nzchar(Sys.getenv("VELMOR_ASAN_LIB")), "the references' R code under the sanitizers")
  # Study 7052 (US 2 x 2): the likelihood rises as the correlation falls to
  # 0, which the search over logit(c) nears only; at c = 0 the residuals
  # are independent, the model lme fits without a correlation structure.
  d <- growth_study(7052, 2, "exp")
  ref <- growth_reference(d, "time", 2, "exp", fixed_starts = FALSE)
  plain <- nlme::lme(y ~ time, random = ~ time | subj, data = d, method = "REML",
                     control = nlme::lmeControl(maxIter = 500, msMaxIter = 500, msMaxEval = 5000, niterEM = 100,
                                                tolerance = 1e-10, msTol = 1e-12))
  expect_true(ref$cor_bound)
  expect_identical(ref$c, 0)
  expect_true(ref$certified)
  expect_gt(ref$ll, as.numeric(logLik(plain)) + ref$pr$nu / 2 * log(2 * pi) - 1e-9)
  expect_lt(growth_rise_around(ref), 1e-7)
})
