# A response whose mean lies far from 0: the sums of squares and products
# of the uncentred response hold its square, and the residual sums formed
# from them lost 2e-4 of the log-likelihood at a mean 1,000 residual SDs
# from 0 and 8e-3 at 10^4. The fit centres the response by trait and puts the
# solutions and the fixed terms' sums of squares back in the user's units,
# when the mean lies more than 100 residual SDs from 0. VELMOR_CENTRE=0 fits
# the response as it is, VELMOR_CENTRE=1 centres it whatever its mean.
# centre: TRUE as the fit chooses, FALSE never, "1" always.
fit_centring <- function(args, centre = TRUE) {
  old <- Sys.getenv("VELMOR_CENTRE", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMOR_CENTRE") else Sys.setenv(VELMOR_CENTRE = old))
  if (isTRUE(centre)) Sys.unsetenv("VELMOR_CENTRE")
  else Sys.setenv(VELMOR_CENTRE = if (isFALSE(centre)) "0" else centre)
  # The records of weight 0 are left out, as the fit warns.
  withCallingHandlers(run_fit(args), warning = function(w)
    if (grepl("negative weights may have been treated as zero", conditionMessage(w))) invokeRestart("muffleWarning"))
}

# The records: a covariate x, a three-level factor A, a random factor g of
# 20 levels (variance 1) and a residual SD of 1; the response's mean near 0.
large_mean_data <- function(seed, n = 200) {
  set.seed(seed)
  d <- data.frame(x = round(runif(n, -1, 1), 2), A = factor(sample(c("a", "b", "c"), n, TRUE)),
                  g = factor(sample(20, n, TRUE), levels = 1:20))
  d$y <- round(0.3 * d$x + c(a = 0, b = 0.4, c = -0.2)[as.character(d$A)] + rnorm(20)[d$g] + rnorm(n), 4)
  d$w <- round(runif(n, 0.5, 2), 2)
  d
}

test_that("a response shifted by 10^4 residual SDs gives the fit of the unshifted one, the fixed effects shifted", {
  d <- large_mean_data(11)
  dw <- d
  dw$w[c(3, 50)] <- 0
  dm <- mt_records(12, 150, 2, nlev = 20, missing = 0.05)
  dm$y1 <- dm$y1 - 1.5
  dm$y2 <- dm$y2 - 1.7
  # shift: per response; moved: the coefficients that take the shift (the
  # intercept, the levels of A when the intercept is aliased with them, the
  # trait levels).
  cases <- list(
    list(name = "sparse: intercept and covariate", data = d, shift = c(y = 1e4), moved = "(Intercept)",
         args = function(d) fit_args(d, "y", fixed = "x", random = "g", options = reml_options),
         peer = y ~ x + (1 | g)),
    list(name = "sparse: a full factor", data = d, shift = c(y = -1e4), moved = c("A_a", "A_b", "A_c"),
         args = function(d) fit_args(d, "y", fixed = c("x", "A"), random = "g", options = reml_options),
         peer = y ~ x + A + (1 | g)),
    list(name = "sparse: a full factor, weights with zeros", data = dw, shift = c(y = 1e4),
         moved = c("A_a", "A_b", "A_c"),
         args = function(d) fit_args(d, "y", fixed = c("x", "A"), random = "g", weights = "w", options = reml_options),
         peer = y ~ x + A + (1 | g), weighted = TRUE),
    list(name = "dense block: a full factor", data = d, shift = c(y = 1e4), moved = c("A_a", "A_b", "A_c"),
         args = function(d) {
           a <- fit_args(d, "y", fixed = c("x", "A"), random = "g", options = reml_options)
           a[[2]] <- fit_dense_terms(a[[2]], 4)
           a
         }, peer = y ~ x + A + (1 | g)),
    list(name = "two traits, sparse", data = dm, shift = c(y1 = 1e4, y2 = -2e4), moved = c("Trait_y1", "Trait_y2"),
         args = function(d) mt_args(d, 2, "us")),
    list(name = "two traits, dense block", data = dm, shift = c(y1 = -1e4, y2 = 3e4), moved = c("Trait_y1", "Trait_y2"),
         args = function(d) {
           a <- mt_args(d, 2, "us")
           a[[2]] <- fit_dense_terms(a[[2]], 3)
           a
         }))
  for (cs in cases) {
    shifted <- cs$data
    for (y in names(cs$shift)) shifted[[y]] <- shifted[[y]] + cs$shift[[y]]
    r0 <- fit_centring(cs$args(cs$data), centre = FALSE)
    r1 <- fit_centring(cs$args(shifted))
    expect_identical(r1$converge, 1L, label = cs$name)
    expect_equal(r1$loglik, r0$loglik, tolerance = 1e-9, label = cs$name)
    expect_equal(r1$gammas, r0$gammas, tolerance = 1e-9, label = cs$name)
    expect_equal(r1$sigma2, r0$sigma2, tolerance = 1e-9, label = cs$name)
    expect_equal(r1$residuals[, 1], r0$residuals[, 1], tolerance = 1e-9, label = cs$name)
    b <- r1$coefficients[, 1]
    at <- match(cs$moved, rownames(r1$coefficients))
    expect_false(anyNA(at), label = cs$name)
    # A level of trait t moves by trait t's shift.
    b[at] <- b[at] - if (length(cs$shift) > 1) cs$shift[match(sub("Trait_", "", cs$moved), names(cs$shift))]
                     else cs$shift
    expect_equal(unname(b), unname(r0$coefficients[, 1]), tolerance = 1e-9, label = cs$name)
    # The uncentred fit of the shifted response lost the digits.
    if (cs$name == "sparse: intercept and covariate") {
      lost <- fit_centring(cs$args(shifted), centre = FALSE)
      expect_gt(abs(lost$loglik - r0$loglik), 1e3 * abs(r1$loglik - r0$loglik), label = cs$name)
    }
    if (is.null(cs$peer) || !requireNamespace("lme4", quietly = TRUE)) next
    if (!isTRUE(cs$weighted)) shifted$w <- 1
    take <- shifted$w > 0
    peer <- suppressMessages(lme4::lmer(cs$peer, data = shifted[take, ], weights = w, REML = TRUE,
                                        control = lme4::lmerControl(optimizer = "bobyqa",
                                                                    optCtrl = list(rhoend = 1e-10))))
    nu <- sum(take) - length(lme4::fixef(peer))
    expect_equal(r1$loglik, as.numeric(logLik(peer)) + nu / 2 * log(2 * pi), tolerance = 1e-7, label = cs$name)
    expect_equal(r1$sigma2, sigma(peer)^2, tolerance = 1e-5, label = cs$name)
  }
})

test_that("the centred fit keeps the Wald table and the fixed terms' sums of squares of the uncentred one", {
  # At a mean 3 residual SDs from 0 the uncentred sums keep their digits:
  # the fit centred all the same agrees with them in everything the user
  # reads but the sums of squares of the random terms, which are those of
  # the centred response.
  d <- large_mean_data(13)
  d$y <- d$y + 3
  dm <- mt_records(14, 150, 2, nlev = 20, missing = 0.05)
  dm$y2 <- dm$y2 + 5
  cases <- list(
    list(name = "intercept and covariate", args = fit_args(d, "y", fixed = "x", random = "g", options = reml_options)),
    list(name = "a full factor", args = fit_args(d, "y", fixed = c("x", "A"), random = "g", options = reml_options)),
    list(name = "two traits", args = mt_args(dm, 2, "us")))
  # The same with g's equations in the dense block: its sum of squares is
  # formed as the fixed terms' are.
  dense <- cases[[2]]
  dense$name <- "a full factor, dense block"
  dense$args[[2]] <- fit_dense_terms(dense$args[[2]], 4)
  cases <- c(cases, list(dense))
  for (cs in cases) {
    plain <- fit_centring(cs$args, centre = FALSE)
    centred <- fit_centring(cs$args, centre = "1")
    expect_false(identical(centred$yssqu, plain$yssqu), label = cs$name)
    fixed <- seq_len(cs$args[[2]]$aov$nfactd)
    expect_equal(centred$yssqu[fixed], plain$yssqu[fixed], tolerance = 1e-10, label = cs$name)
    expect_equal(centred$aov, plain$aov, tolerance = 1e-10, label = cs$name)
    expect_equal(centred$coefficients, plain$coefficients, tolerance = 1e-10, label = cs$name)
    expect_equal(centred$vcoeff, plain$vcoeff, tolerance = 1e-10, label = cs$name)
    expect_equal(centred$loglik, plain$loglik, tolerance = 1e-12, label = cs$name)
  }
  # A fixed model alone against lm, at 10^4 residual SDs: its solutions and
  # the REML log-likelihood.
  d$y <- d$y + 1e4
  fit <- lm(y ~ x, d)
  r <- fit_centring(fit_args(d, "y", fixed = "x"))
  expect_equal(unname(r$coefficients[2:3, 1]), unname(coef(fit)), tolerance = 1e-12)
  expect_equal(r$loglik, as.numeric(logLik(fit, REML = TRUE)) + df.residual(fit) / 2 * log(2 * pi), tolerance = 1e-10)
})
