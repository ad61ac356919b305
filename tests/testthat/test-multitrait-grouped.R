# The data part of multi-trait fits from the sums of the units' design rows
# by trait pattern (taken once per fit) instead of the records: whole fits
# equal to those that walk the records in every iteration
# (VELMOR_RECORD_PATH=1), across the sizes of the record pass's blocks and
# the trait patterns, and at the REML maximum of the dense equations and of
# gls. Fixtures in helper-multitrait.R.

grouped_line <- "Data part from pattern sums"
took_sums <- function(fit) any(grepl(grouped_line, fit$trace_lines, fixed = TRUE))

test_that("the data part from the pattern sums gives the fits of the records", {
  # missing: share of the responses missing (then all of the second unit's
  # too), which makes the patterns; fixed: besides Trait and Trait:x, "x2"
  # the covariate again (2x), whose equations are left out as singular, or
  # "f" a factor of 40 levels by trait (40 q fixed equations more), or
  # "shared" a covariate and a random factor common to the traits (one
  # equation in the rows of every trait) in place of the terms by trait.
  # Random "us" starts from a diagonal G and the residual from the
  # identity: the covariances enter the equations at the second pass.
  cases <- data.frame(
    q = c(2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 3, 2),
    n = c(500, 501, 1000, 1001, 5000, 500, 1001, 5000, 500, 501, 1000, 1000, 1001),
    order = c("factor", "random", "unit", "trait", "random", "unit", "factor", "trait", "random", "unit", "factor",
              "random", "trait"),
    random = c("us", "idv", "none", "us", "us", "us", "idv", "us", "none", "us", "idv", "us", "us"),
    missing = c(0.1, 0.3, 0, 0.05, 0.2, 0.3, 0.1, 0.05, 0.2, 0.4, 0, 0.1, 0.2),
    fixed = c(rep("", 10), "shared", "x2", "f"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("%d traits, %d records by %s, random %s, %.0f%% missing, fixed %s", cs$q, cs$n, cs$order,
                     cs$random, 100 * cs$missing, cs$fixed)
    d <- mt_records(600 + k, cs$n, cs$q, cs$order, nlev = max(5, cs$n %/% 20), missing = cs$missing)
    args <- mt_args(d, cs$q, cs$random, extra = 0L)
    if (cs$fixed == "shared") {
      args <- fit_args(d, paste0("y", seq_len(cs$q)), fixed = "x", random = "g",
                       options = list(maxit = 30L, extra = 0L, workspace = 2e6))
    } else if (cs$fixed != "") {
      d$x2 <- 2 * d$x
      d$f <- factor(rep(seq_len(40), length.out = nrow(d)))
      args <- fit_args(d, paste0("y", seq_len(cs$q)), fixed = c("Trait:x", paste0("Trait:", cs$fixed)),
                       random = if (cs$random != "none") "Trait:g", gstruc = args[[5]],
                       options = list(maxit = 30L, extra = 0L, workspace = 2e6))
    }
    args[[6]]$maxit <- 6L
    both <- mt_fit_both(args)
    expect_true(took_sums(both$free), label = label)
    expect_false(took_sums(both$records), label = label)
    if (cs$fixed == "x2") expect_gt(both$free$nsing, 0L, label = label)
    if (cs$fixed == "f") expect_gt(length(both$free$coefficients), 40 * cs$q, label = label)
    diffs <- mt_fit_differences(both$free, both$records)
    expect_lt(max(diffs), 1e-10, label = paste(label, names(which.max(diffs))))
  }
})

test_that("fits of the grouped data part reach the REML maximum of the dense equations and of gls", {
  # Three traits with a US random term against the REML of the mixed-model
  # equations; two traits without one against gls (corSymm and varIdent).
  d <- mt_records(71, 1000, 3, "random", nlev = 50, missing = 0.15)
  both <- mt_fit_both(mt_args(d, 3, "us", extra = 3L))
  res <- both$free
  expect_true(took_sums(res))
  expect_identical(res$converge, 1L)
  got <- unname(res$gammas[mt_parameters(3, "us")] * res$sigma2)
  ref <- mt_mme(d, 3, "us", got)
  expect_lt(max(abs(got - ref$par) / pmax(1, abs(ref$par))), 1e-6)
  expect_lt(abs(res$loglik - ref$ll), 1e-6)
  expect_lt(max(mt_fit_differences(res, both$records)), 1e-10)

  skip_if_not_installed("nlme")
  d <- mt_records(72, 501, 2, "trait", missing = 0.2)
  res <- mt_fit_both(mt_args(d, 2, "none", extra = 10L))$free
  expect_true(took_sums(res))
  expect_identical(res$converge, 1L)
  got <- unname(res$gammas[mt_parameters(2, "none")] * res$sigma2)
  peer <- mt_gls(d, 2)
  expect_lt(max(abs(got - peer$par) / pmax(1, abs(peer$par))), 1e-5)
  expect_lt(abs(res$loglik - peer$ll), 1e-6)
})

test_that("record weights take the records", {
  # Weights scale single records, which sums over a pattern's units cannot
  # carry: the data part and the record pass walk the records, and the fit
  # is the forced one.
  d <- mt_records(81, 500, 2, "factor", nlev = 25, missing = 0.1)
  d$w <- round(runif(nrow(d), 0.5, 2), 2)
  args <- fit_args(d, c("y1", "y2"), fixed = "Trait:x", random = "Trait:g", gstruc = mt_args(d, 2, "us")[[5]],
                   weights = "w", options = list(maxit = 4L, extra = 0L, workspace = 1e6))
  both <- mt_fit_both(args)
  expect_false(took_sums(both$free))
  expect_false(any(grepl("Grouped record pass", both$free$trace_lines)))
  expect_identical(both$free$loglik, both$records$loglik)
  expect_identical(both$free$coefficients, both$records$coefficients)
  expect_identical(both$free$residuals, both$records$residuals)
})

test_that("the perturbed passes of numerical denominator df keep the fit's sums", {
  # Each pass at a perturbed parameter (relative step 1e-4) builds the
  # equations again within the same fit; the df are difference quotients,
  # which carry the rounding of the passes times 1e4.
  d <- mt_records(82, 500, 2, "factor", nlev = 25, missing = 0.1)
  args <- mt_args(d, 2, "us", extra = 0L)
  args[[6]]$maxit <- 4L
  args[[6]]$denDF <- 1L
  both <- mt_fit_both(args)
  expect_true(took_sums(both$free))
  diffs <- mt_fit_differences(both$free, both$records)
  expect_lt(max(diffs[names(diffs) != "aov"]), 1e-10)
  expect_lt(diffs[["aov"]], 1e-8)
  expect_true(all(is.finite(both$free$aov[, "denDF"])))
})
