# Unstructured variance matrices that the Newton step would leave outside the
# positive-definite cone: the update falls back to EM, reports the modified
# matrices, and the fit still reaches the REML optimum (against a fit started
# near it and against nlme's lme with a general positive-definite matrix).
# The EM and PX-EM updates asked for by the option pxem: the local
# log-likelihood of every EM iteration, on the trace, never falls.

# Random coefficients on q groups: an intercept and the covariates of
# `slopes`, the terms g, x:g, ... sharing one US structure of their order.
em_random_coef <- function(seed, q, per, S, slopes) {
  set.seed(seed)
  n <- q * per
  d <- data.frame(g = factor(rep(seq_len(q), each = per)))
  for (v in slopes) d[[v]] <- round(runif(n, -1, 1), 3)
  b <- MASS::mvrnorm(q, rep(0, nrow(S)), S)
  X <- cbind(1, as.matrix(d[slopes]))
  d$y <- drop(5 + X %*% c(0, rep(1, length(slopes))) + rowSums(b[d$g, , drop = FALSE] * X) + rnorm(n, sd = 0.7))
  d
}

em_random_coef_args <- function(d, slopes, start, options = list()) {
  terms <- c("g", paste0(slopes, ":g"))
  gx <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", start, length(terms)),
             id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$g), 0)))
  fit_args(d, "y", fixed = slopes, random = terms, str.group = list(gx = terms), gstruc = list(gx = gx),
           options = modifyList(list(maxit = 30L, extra = 4L), options))
}

em_us_names <- function(n) {
  ij <- which(lower.tri(diag(n), diag = TRUE), arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
  sprintf("gx!us(%d,%d)", ij[, 1], ij[, 2])
}

test_that("US 2x2 and 3x3 matrices that the Newton step leaves not positive definite reach the REML optimum by EM", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("MASS")
  # The bad starts correlate the intercepts and the first slopes strongly
  # and negatively where the data's correlation is positive.
  cases <- list(
    list(seed = 5, q = 12, per = 8, S = matrix(c(1, 0.3, 0.3, 0.5), 2), slopes = "x",
         bad = c(1, -0.99, 1), near = c(0.65, 0.36, 0.21)),
    list(seed = 8, q = 20, per = 10, S = matrix(c(1, 0.4, 0.2, 0.4, 0.8, 0.3, 0.2, 0.3, 0.6), 3),
         slopes = c("x", "z"), bad = c(2, -1.4, 1, 0.5, -0.3, 1), near = c(0.88, 0.49, 1.09, 0.42, 0.55, 0.48)))
  for (cs in cases) {
    label <- paste0("US(", nrow(cs$S), ")")
    d <- em_random_coef(cs$seed, cs$q, cs$per, cs$S, cs$slopes)
    bad <- run_fit_collect(em_random_coef_args(d, cs$slopes, cs$bad))
    near <- run_fit_collect(em_random_coef_args(d, cs$slopes, cs$near))
    # The modified matrix is reported, never silently changed.
    expect_true("US updates modified 1 times in iteration 1 to remain positive definite." %in% bad$warnings,
                label = label)
    expect_false(any(grepl("US updates modified", near$warnings)), label = label)
    for (r in list(bad$res, near$res)) {
      expect_identical(r$ifault, 0L, label = label)
      expect_identical(r$converge, 1L, label = label)
    }
    par <- c(em_us_names(nrow(cs$S)), "R!variance")
    est <- function(r) unname(r$gammas[par] * r$sigma2)
    expect_equal(est(bad$res), est(near$res), tolerance = 1e-5, label = label)
    expect_equal(bad$res$loglik, near$res$loglik, tolerance = 1e-6, label = label)

    form <- reformulate(c("1", cs$slopes))
    peer <- nlme::lme(reformulate(cs$slopes, "y"), random = list(g = nlme::pdSymm(form)), data = d,
                      method = "REML", control = nlme::lmeControl(tolerance = 1e-10, msTol = 1e-12))
    want <- c(mv_lower(unclass(nlme::getVarCov(peer))), peer$sigma^2)
    expect_equal(est(bad$res), want, tolerance = 1e-5, label = label)
    p <- length(cs$slopes) + 1
    expect_equal(bad$res$loglik, as.numeric(logLik(peer)) + (nrow(d) - p) / 2 * log(2 * pi), tolerance = 1e-6,
                 label = label)
  }
})

test_that("the update's trace names the parameters that EM changed, with their old and new values", {
  skip_if_not_installed("MASS")
  d <- em_random_coef(5, 12, 8, matrix(c(1, 0.3, 0.3, 0.5), 2), "x")
  start <- c(1, -0.99, 1)
  r <- run_fit_traced(em_random_coef_args(d, "x", start, options = list(maxit = 3L, extra = 0L)))
  expect_true(any(startsWith(r$trace, "Calling EMU-A")))
  lines <- grep("^ EM update of parameter", r$trace, value = TRUE)
  fields <- do.call(rbind, lapply(strsplit(trimws(sub("^ EM update of parameter", "", lines)), " +"), as.numeric))
  # The first EM update (iteration 1) changes exactly the three US parameters,
  # from their starting values, to a positive-definite matrix.
  first <- fields[1:3, , drop = FALSE]
  expect_identical(as.integer(first[, 1]), match(em_us_names(2), names(r$res$gammas)))
  expect_equal(first[, 2], start, tolerance = 1e-5)
  G <- matrix(first[c(1, 2, 2, 3), 3], 2)
  expect_gt(min(eigen(G, only.values = TRUE)$values), 0)

  # With a full step the check first halves the step and solves again; the
  # halved Newton step is still not positive definite, and EM, which does
  # not depend on the step, gives the same values.
  h <- run_fit_traced(em_random_coef_args(d, "x", start, options = list(maxit = 1L, step.size = 1)))
  steps <- as.numeric(sapply(strsplit(trimws(grep("^XFAIF ", h$trace, value = TRUE)), " +"), `[`, 3))
  expect_equal(steps[1:2], c(1, 0.5))
  expect_identical(sum(startsWith(h$trace[seq_len(match(TRUE, startsWith(h$trace, "Calling EMU-A")))], " Check ")), 2L)
  hl <- grep("^ EM update of parameter", h$trace, value = TRUE)[1:3]
  hf <- do.call(rbind, lapply(strsplit(trimws(sub("^ EM update of parameter", "", hl)), " +"), as.numeric))
  expect_equal(hf[, 3], first[, 3], tolerance = 1e-9)
})

# Two traits with G = US(2) x I and an unstructured residual trait matrix.
em_two_trait_args <- function(d, options) {
  gs <- list("Trait:g" = list(variance = fit_entry("str", numeric(0)), us = fit_us("Trait:g", c(0.5, 0.1, 0.5), 2),
                              id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$g)))))
  fit_args(d, c("y1", "y2"), fixed = "Trait:x", random = "Trait:g", gstruc = gs, rtrait = c(1, 0, 1),
           options = modifyList(list(maxit = 30L, extra = 3L), options))
}

test_that("with pxem the EM and PX-EM iterations raise the log-likelihood at every step and the fit reaches the same optimum", {
  d <- mv_data(3, n = 120, q = 30, missing = list())
  ref <- run_fit_collect(em_two_trait_args(d, list()))$res
  expect_identical(ref$converge, 1L)
  for (px in c(21L, 22L)) {
    label <- paste("pxem", px)
    r <- run_fit_traced(em_two_trait_args(d, list(pxem = px)))
    expect_identical(r$res$ifault, 0L, label = label)
    expect_identical(r$res$converge, 1L, label = label)
    expect_equal(r$res$loglik, ref$loglik, tolerance = 1e-6, label = label)
    expect_equal(r$res$gammas, ref$gammas, tolerance = 1e-5, label = label)
    # EM is forced on iterations 1 and 2: two calls of ten iterations each,
    # the iteration number restarting at 1.
    em <- grep("^ EMLOGL=", r$trace, value = TRUE)
    f <- do.call(rbind, lapply(strsplit(trimws(sub("^ EMLOGL=", "", em)), " +"), as.numeric))
    expect_identical(as.integer(f[, 2]), rep(1:10, 2), label = label)
    for (call in split(f[, 1], cumsum(f[, 2] == 1))) {
      expect_gt(call[2], call[1], label = label)
      expect_true(all(diff(call) >= -1e-5 * abs(call[-1])), label = label)
    }
  }
  # PX-EM gets closer to the local maximum in its first step than EM does.
  step2 <- function(px) {
    tr <- run_fit_traced(em_two_trait_args(d, list(pxem = px, maxit = 1L)))$trace
    as.numeric(strsplit(trimws(sub("^ EMLOGL=", "", grep("^ EMLOGL=", tr, value = TRUE)[2])), " +")[[1]][1])
  }
  expect_gt(step2(22L), step2(21L))
})

test_that("at the REML optimum the EM and PX-EM updates leave the unstructured matrix where it is", {
  skip_if_not_installed("MASS")
  # The REML optimum is a fixed point of EM: from a fit converged by the
  # Newton steps, one iteration with EM forced (one EM or one PX-EM
  # iteration after the single step) returns the same matrix. The residual
  # variance is not 1 here, so the solutions and the inverse elements enter
  # on their own scales.
  d <- em_random_coef(5, 12, 8, matrix(c(1, 0.3, 0.3, 0.5), 2), "x")
  ref <- run_fit_collect(em_random_coef_args(d, "x", c(0.5, 0.1, 0.5), list(extra = 6L)))$res
  expect_gt(abs(ref$sigma2 - 1), 0.1)
  G0 <- unname(ref$gammas[em_us_names(2)])
  for (px in c(17L, 18L)) {
    tr <- run_fit_traced(em_random_coef_args(d, "x", G0, list(pxem = px, maxit = 1L)))$trace
    lines <- grep("^ EM update of parameter", tr, value = TRUE)
    f <- do.call(rbind, lapply(strsplit(trimws(sub("^ EM update of parameter", "", lines)), " +"), as.numeric))
    expect_identical(nrow(f), 3L, label = paste("pxem", px))
    expect_equal(f[, 2], G0, tolerance = 1e-9, label = paste("pxem", px))
    expect_equal(f[, 3], G0, tolerance = 1e-6, label = paste("pxem", px))
  }
  # Away from it the single step moves the matrix: the check has teeth.
  tr <- run_fit_traced(em_random_coef_args(d, "x", 2 * G0, list(pxem = 17L, maxit = 1L)))$trace
  f <- as.numeric(strsplit(trimws(sub("^ EM update of parameter", "", grep("^ EM update of parameter", tr,
                                                                             value = TRUE)[1])), " +")[[1]])
  expect_gt(abs(f[3] - f[2]), 1e-3)
})
