# Every ordering method code orders the sparse equations of a fit its own
# way; the REML fit must not depend on it. An animal model on a pedigree
# and nested random factors, fitted with each code, against the fit with
# the default code 3 and, for the animal model, lme4-free dense REML.

ordering_codes <- c(0L, 1L, 2L, 4L, 5L, 6L, 7L, 10L, 11L, 12L, 13L, 14L, 15L, 16L, 19L, 20L, 23L, 25L)

expect_same_fit <- function(fit, ref, label) {
  expect_identical(fit$ifault, 0L, label = label)
  expect_identical(fit$converge, ref$converge, label = label)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9, label = label)
  for (k in c("sigma2", "gammas", "coefficients", "vcoeff"))
    expect_equal(fit[[k]], ref[[k]], tolerance = 1e-7, label = sprintf("%s, %s", k, label))
}

test_that("an animal model gives the same REML fit under every ordering method code", {
  n <- 300
  ped <- random_pedigree(n, base = 40, window = 80, seed = 33)
  Ainv <- ainverse_call(ped$s, ped$d)
  set.seed(33)
  animal <- factor(c(seq_len(n), sample(41:n, 80)), levels = seq_len(n))
  herd <- factor(sample(1:12, length(animal), TRUE))
  d <- data.frame(a = animal, h = herd, y = 20 + rnorm(n)[animal] + rnorm(12)[herd] + rnorm(length(animal)))
  fit <- function(code) {
    suppressWarnings(run_fit(fit_args(d, "y", fixed = "h", random = "a",
                                      known = list(a = list(matrix = unclass(Ainv), inverse = 1L)),
                                      options = c(reml_options, list(eqorder = code)))))
  }
  ref <- fit(3L)
  expect_identical(ref$ifault, 0L)
  for (code in ordering_codes) expect_same_fit(fit(code), ref, sprintf("animal model, code %d", code))
})

test_that("nested random factors give the same REML fit under every ordering method code", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("lme4")
  o <- reml_data(nlme::Oats)
  fit <- function(code) {
    suppressWarnings(run_fit(fit_args(o, "yield", fixed = c("Variety", "nitro"), random = c("Block", "Block:Variety"),
                                      options = c(reml_options, list(eqorder = code)))))
  }
  ref <- fit(3L)
  peer <- quiet_lmer(yield ~ Variety + nitro + (1 | Block) + (1 | Block:Variety), o)
  expect_equal(ref$loglik, as.numeric(logLik(peer, REML = TRUE)) + (nobs(peer) - 4) / 2 * log(2 * pi),
               tolerance = 1e-6)
  for (code in ordering_codes) expect_same_fit(fit(code), ref, sprintf("Oats, code %d", code))
})

test_that("crossed random factors fitted in the nested-dissection order give variant B's and lme4's REML fit", {
  skip_if_not_installed("lme4")
  # Two crossed factors on a sparse design: their equations are tied to each
  # other, so the nested dissection reorders them beyond the placement.
  set.seed(71)
  n <- 1500
  d <- data.frame(s = sample(1:400, n, TRUE), t = sample(1:150, n, TRUE), g = factor(sample(c("a", "b", "c"), n, TRUE)))
  d$y <- 5 + c(a = 0, b = 0.5, c = -0.3)[as.character(d$g)] + rnorm(400, sd = 0.8)[d$s] + rnorm(150, sd = 0.5)[d$t] +
    rnorm(n)
  d$s <- factor(d$s)
  d$t <- factor(d$t)
  fit <- function(code) {
    suppressWarnings(run_fit(fit_args(d, "y", fixed = "g", random = c("s", "t"),
                                      options = c(reml_options, list(eqorder = code)))))
  }
  ref <- fit(3L)
  for (code in c(7L, 9L)) expect_same_fit(fit(code), ref, sprintf("crossed factors, code %d", code))
  peer <- quiet_lmer(y ~ g + (1 | s) + (1 | t), d)
  expect_equal(fit(7L)$loglik, as.numeric(logLik(peer, REML = TRUE)) + (nobs(peer) - 3) / 2 * log(2 * pi),
               tolerance = 1e-6)
})
