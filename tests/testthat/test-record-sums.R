# The data part and the record pass of univariate fits from the sums of
# squares and products of the records (formed once per fit) instead of the
# records in every iteration: whole fits equal to those that walk the records
# (VELMOR_RECORD_PATH=1) with missing responses, record weights (some not
# positive), several residual sections and a dense block, and at lme4's REML
# maximum. A GLM, whose working variates and weights change from pass to
# pass, keeps the records.

summed_line <- "Data part from record sums"
took_record_sums <- function(fit) any(grepl(summed_line, fit$trace_lines, fixed = TRUE))

# Crossed records: y ~ x + (1|A) + (1|B) (+ a fixed factor f), a share
# `missing` of the responses missing, record weights w in 0.5..2 of which
# `bad` are set to 0, a negative value and NA.
crossed_records <- function(seed, n, nA, nB, missing = 0, bad = FALSE) {
  set.seed(seed)
  d <- data.frame(A = factor(sample(nA, n, TRUE)), B = factor(sample(nB, n, TRUE)), x = round(rnorm(n), 2),
                  f = factor(sample(25, n, TRUE)), w = round(runif(n, 0.5, 2), 2))
  d$y <- round(1 + 0.5 * d$x + rnorm(nA, sd = 0.8)[d$A] + rnorm(nB, sd = 0.5)[d$B] + rnorm(n) / sqrt(d$w), 3)
  if (missing > 0) d$y[sample(n, round(missing * n))] <- NA
  if (bad) d$w[c(5, 60, 61, n - 3)] <- c(0, -1, NA, 0)
  d
}

# Residual sections of the given sizes over the records in order, each of
# its own variance.
sections_of <- function(sizes) {
  rs <- lapply(seq_along(sizes), function(k)
    list(variance = fit_entry("idv", setNames(1, paste0("R!s", k, ".var")), size = sizes[k]),
         units = fit_entry("id", NA_real_, struc = fit_rec(sizes[k]))))
  names(rs) <- paste0("s", seq_along(sizes))
  rs
}

test_that("univariate fits from the record sums are the fits of the records", {
  d <- crossed_records(58, 1500, 150, 30, missing = 0.04, bad = TRUE)
  cases <- list(
    plain = fit_args(d[!is.na(d$y), ], "y", fixed = "x", random = c("A", "B")),
    missing = fit_args(d, "y", fixed = "x", random = c("A", "B")),
    weights = fit_args(d, "y", fixed = "x", random = c("A", "B"), weights = "w"),
    # Three sections (the middle one small), weights and missing responses.
    sections = fit_args(d, "y", fixed = "x", random = c("A", "B"), weights = "w",
                        rstruc = sections_of(c(700, 37, 763)), options = list(maxit = 30L)),
    # A fixed factor of 25 levels in the dense block beside the sparse terms.
    dense = fit_args(d, "y", fixed = c("x", "f"), random = c("A", "B")))
  for (k in names(cases)) {
    r <- mt_fit_both(cases[[k]])
    expect_true(took_record_sums(r$free), label = k)
    expect_false(took_record_sums(r$records), label = k)
    expect_identical(r$free$converge, r$records$converge, label = k)
    dif <- mt_fit_differences(r$free, r$records)
    expect_true(all(dif < 1e-9), label = paste(k, paste(names(dif)[dif >= 1e-9], collapse = " ")))
  }
})

test_that("a crossed fit from the record sums is at lme4's REML maximum, weighted or not", {
  skip_if_not_installed("lme4")
  d <- crossed_records(59, 1200, 120, 25, missing = 0.05)
  kept <- d[!is.na(d$y), ]
  for (weighted in c(FALSE, TRUE)) {
    label <- if (weighted) "weighted" else "unweighted"
    a <- fit_args(d, "y", fixed = "x", random = c("A", "B"), weights = if (weighted) "w",
                  options = list(maxit = 30L))
    r <- run_fit_traced(a)
    expect_null(r$error, label = label)
    expect_true(took_record_sums(list(trace_lines = r$trace)), label = label)
    res <- r$res
    peer <- if (weighted) {
      lme4::lmer(y ~ x + (1 | A) + (1 | B), kept, REML = TRUE, weights = w,
                 control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-12, xtol_abs = 1e-10)))
    } else {
      lme4::lmer(y ~ x + (1 | A) + (1 | B), kept, REML = TRUE,
                 control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-12, xtol_abs = 1e-10)))
    }
    vc <- as.data.frame(lme4::VarCorr(peer))
    nu <- nrow(kept) - 2
    expect_equal(res$loglik, as.numeric(logLik(peer, REML = TRUE)) + nu / 2 * log(2 * pi), tolerance = 1e-8,
                 label = label)
    expect_equal(unname(res$gammas[c("A!A.var", "B!B.var")] * res$sigma2), vc$vcov[match(c("A", "B"), vc$grp)],
                 tolerance = 1e-4, label = label)
    expect_equal(unname(res$sigma2), vc$vcov[vc$grp == "Residual"], tolerance = 1e-4, label = label)
  }
})

test_that("a GLM keeps the records in every pass", {
  set.seed(60)
  n <- 600
  d <- data.frame(A = factor(sample(40, n, TRUE)), B = factor(sample(12, n, TRUE)), x = round(rnorm(n), 2))
  d$y <- rpois(n, exp(0.3 + 0.4 * d$x + rnorm(40, sd = 0.4)[d$A]))
  r <- run_fit_traced(fit_args(d, "y", fixed = "x", random = c("A", "B"), family = list(id = 3L, link = 5L)))
  expect_null(r$error)
  expect_false(took_record_sums(list(trace_lines = r$trace)))
})

# A fit that builds its equations from the records in several passes (a GLM,
# whose working variates and weights change; one imputing missing responses)
# builds the rows' layout once and adds each later pass's numbers into it,
# and sums the record pass's products with the design in a dense table:
# every result equal, bit for bit, to the fit that walks the rows and the
# product lists record by record in every pass (VELMOR_RECORD_PATH=1). The
# analysis of deviance refits submodels, whose equations left out change the
# layout between builds.
test_that("fits that build from the records in every pass add into a kept layout bit for bit", {
  kept_line <- "Data part from kept layout"
  set.seed(61)
  n <- 900
  d <- data.frame(A = factor(sample(70, n, TRUE)), B = factor(sample(15, n, TRUE)), x = round(rnorm(n), 2),
                  N = sample(c(0, 2:6), n, TRUE, prob = c(0.02, rep(0.98 / 5, 5))))
  eta <- 0.2 + 0.4 * d$x + rnorm(70, sd = 0.5)[d$A] + rnorm(15, sd = 0.4)[d$B]
  d$count <- rpois(n, exp(eta))
  d$prop <- ifelse(d$N > 0, rbinom(n, pmax(d$N, 1), plogis(eta)) / pmax(d$N, 1), 0)
  d$prop[c(7, 300, 301)] <- NA
  d$y <- round(eta + rnorm(n), 3)
  d$y[sample(n, 40)] <- NA
  cases <- list(
    poisson = fit_args(d, "count", fixed = "x", random = c("A", "B"), family = fit_family(poisson())),
    binomial = fit_args(d, "prop", fixed = "x", random = c("B", "A"), family = fit_family(binomial()),
                        weights = "N"),
    aodev = fit_args(d, "count", fixed = "x", random = c("A", "B"), family = fit_family(poisson()),
                     options = list(aodev = 1L)),
    imputed = fit_args(d, "y", fixed = "x", random = c("A", "B"), impute = TRUE))
  for (k in names(cases)) {
    r <- mt_fit_both(cases[[k]])
    expect_true(any(grepl(kept_line, r$free$trace_lines, fixed = TRUE)), label = k)
    expect_false(any(grepl(kept_line, r$records$trace_lines, fixed = TRUE)), label = k)
    expect_identical(r$free$converge, r$records$converge, label = k)
    expect_identical(r$free$aodev, r$records$aodev, label = k)
    dif <- mt_fit_differences(r$free, r$records)
    expect_true(all(dif == 0), label = paste(k, paste(names(dif)[dif != 0], collapse = " ")))
  }
})
