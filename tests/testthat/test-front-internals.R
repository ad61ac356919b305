# Front-end internals through the test-only build of tests/testthat/probe.

test_that("options are corrected and set their control slots", {
  opt <- function(...) probe_call("probe_options", fit_options(list(...)))
  steps <- list(list(NA_real_, 0.316), list(0, 0.316), list(5e-8, 1e-5),
                list(-2, 1e-5), list(1e-7, 1e-7), list(0.5, 0.5))
  for (s in steps)
    expect_identical(opt(step.size = s[[1]])$reals[1], s[[2]], info = format(s[[1]]))

  fails <- list(list("soft", 1L), list("Soft", 2L), list("soft ", 2L), list("hard", 2L))
  for (f in fails) expect_identical(opt(fail = f[[1]])$ints[2], f[[2]], info = f[[1]])

  o <- opt(ai.penalty = -3L)
  expect_identical(o$ints[1], 0L)
  expect_identical(o$aiopt[39], 0L)

  o <- opt(eqorder = 2L, pxem = 1L, ai.loadings = 5L, ai.penalty = 4L,
           tol = c(-3L, 7L), threads = 2L, ai.scale = 3L, score = 1L, aom = 1L,
           spline.step = list(spl = 0.1, dev = 0.2, pol = 0.3), Ftest = c(9L, 1L))
  expected <- integer(70)
  expected[c(2, 33, 38, 39, 40, 41, 50, 51, 57, 58, 62)] <- c(2L, 1L, 5L, 4L, -3L, 7L, 4L, 3L, 2L, 3L, 1L)
  expect_identical(o$aiopt, expected)
  expect_identical(o$optvec, numeric(70))
  expect_identical(o$reals[2:4], c(0.1, 0.2, 0.3))
  expect_identical(o$ints[3], 9L)
  # aom 0 leaves slots 50 and 51 at 0.
  expect_identical(opt(aom = 0L)$aiopt[50:51], c(0L, 0L))
})

test_that("constraint letters map to their codes", {
  codes <- c(P = 1L, "?" = 1L, U = 3L, F = 4L, C = 5L, S = 6L, B = 7L, X = 0L)
  for (l in names(codes)) expect_identical(probe_call("probe_gcncode", l), codes[[l]], info = l)
})

test_that("fault codes give their texts at every boundary of their ranges", {
  cases <- c(
    "300001" = "Invalid Poisson data", "300000" = "Invalid binary data",
    "200001" = "Invalid binary data", "200000" = "Out of memory absorbing",
    "100001" = "Out of memory absorbing", "100000" = "Failed forming R scores: Increase memory?",
    "3901" = "Failed forming R scores: Increase memory?",
    "3900" = "Failed forming G scores: Increase memory?",
    "3016" = "Failed forming G scores: Increase memory?",
    "3015" = "XFA structures can only be used cross I for now",
    "3014" = "Failed forming G scores: Increase memory?",
    "3000" = "Failed forming G scores: Increase memory?",
    "2999" = "PROGRAM failed in AIDGGI", "2131" = "PROGRAM failed in AIDGGI",
    "2130" = "No or Negative residual variation", "2001" = "PROGRAM failed in AIDGGI",
    "2000" = "Variance structure is not positive definite",
    "1006" = "Variance structure is not positive definite",
    "1005" = "Correlation structure is not positive definite",
    "1001" = "Correlation structure is not positive definite",
    "1000" = "Velmor failed in ABSorption: Send job to Dravik",
    "500" = "Velmor failed in ABSorption: Send job to Dravik",
    "499" = "Velmor failed in AIABS: Increase memory?", "400" = "Velmor failed in AIABS: Increase memory?",
    "399" = "Velmor failed while processing the Pedigree",
    "334" = "Velmor failed while processing the Pedigree",
    "333" = "Velmor failed to build MME (XXG); try increasing 'workspace'.",
    "315" = "Velmor failed to form XFA factors (XXF)",
    "300" = "Velmor failed while processing the Pedigree",
    "299" = "PROGRAMMING error AIXDWX", "281" = "PROGRAMMING error AIXDWX",
    "280" = "Residual Variance is Zero", "130" = "PROGRAMMING error AIXDWX",
    "129" = "PROGRAMMING error Q7VVRW (aigetr)", "111" = "PROGRAMMING error Q7VVRW (aigetr)",
    "110" = "PROGRAMMING error", "101" = "PROGRAMMING error",
    "100" = "Prediction error", "51" = "Prediction error",
    "50" = "Failed ordering equations. Increase workspace",
    "45" = "Failed ordering equations. Increase workspace",
    "44" = "Variance structure does not match data",
    "43" = "Failed ordering equations. Increase workspace",
    "10" = "Failed ordering equations. Increase workspace",
    "9" = "Increase workspace or restructure the model",
    "8" = "Failed ordering equations. Increase workspace",
    "7" = "Failed ordering equations. Increase workspace",
    "6" = "Insufficient workspace.", "5" = "Inconsistent correlated factors",
    "4" = "Failed to process MYOWNGDG files", "3" = "Negative Sum of Squares",
    "2" = "Pedigree factor has wrong size", "1" = "Unhandled exception",
    "0" = "Unhandled exception", "-7" = "Unhandled exception")
  for (code in names(cases)) {
    # Severity 2 is an R error; any other severity a warning with the same text.
    err <- tryCatch(probe_call("probe_errwarn", 2L, as.integer(code)), error = conditionMessage)
    expect_identical(err, cases[[code]], info = code)
    w <- tryCatch(probe_call("probe_errwarn", 1L, as.integer(code)), warning = conditionMessage)
    expect_identical(w, cases[[code]], info = code)
  }
})

test_that("iteration-line number formats choose their decimals", {
  cases <- list(c(-250, 3), c(50, 4), c(5, 5), c(0.5, 6), c(0.005, 8), c(200000, 1),
                c(500, 3), c(1.000004, 1))
  for (cs in cases)
    expect_identical(probe_call("probe_xfmt", cs[1]), sprintf("%%13.%df", cs[2]), info = cs[1])
  for (x in c(0, 2e6, 0.001, -1e7, NaN))
    expect_identical(probe_call("probe_xfmt", x), "%13.6g", info = x)
  expect_identical(probe_call("probe_format", -250, 0.75),
                   "%2d %13.3f %13.6f %6d %s %6.1f")
  expect_match(probe_call("probe_xtime"), "^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]$")
  expect_identical(probe_call("probe_etime", 1L), 0)
  x <- 0; for (i in 1:2e6) x <- x + i
  t <- probe_call("probe_etime", 0L)
  expect_gt(t, 0)
})

test_that("the data object reads NA as the missing code and restores missing records", {
  d <- data.frame(a = c(1L, NA, 3L, 4L, 5L), b = c(1.5, NA, NaN, 2, 3), f = factor(c("x", "y", "x", NA, "y")))
  d <- fit_data(d, "b")
  attr(d, "keep") <- c(1L, 0L, 1L, 1L, 0L, 1L, 1L, 0L)
  attr(d, "rkeep") <- c(1L, 3L, 4L, 6L, 7L)
  vals <- c(10, 20, 30, 40, 50, rep(0, 3))
  r <- probe_call("probe_data", d, vals, 1L)
  recs <- matrix(r$records, nrow = 3)
  expect_identical(recs[, 1], c(1, 1.5, 1))
  expect_identical(recs[1:2, 2], c(fit_dpmv, fit_dpmv))
  expect_true(is.nan(recs[2, 3]))
  expect_identical(recs[3, 4], fit_dpmv)
  expect_identical(r$restored, c(10, NA, 20, 30, NA, 40, 50, NA))
  expect_identical(r$facts, c(5L, 3L, 1L, 1L, 1L))

  # mvUnits stores NA at its (1-based) full-data records in every column.
  attr(d, "mvUnits") <- c(2L, 5L)
  attr(d, "keep") <- rep(1L, 5); attr(d, "rkeep") <- 1:5
  r <- probe_call("probe_data", d, c(1:5, 11:15) + 0, 2L)
  expect_identical(r$restored, c(1, NA, 3, 4, NA, 11, NA, 13, 14, NA))
})

test_that("R objects are read by name and their matrix form is told", {
  l <- list(a = 1, b = 2, a = 3)
  expect_identical(probe_call("probe_elem", l, "a"), 1)
  expect_null(probe_call("probe_elem", l, "A"))
  expect_null(probe_call("probe_elem", unname(l), "a"))
  forms <- list(
    list(matrix(0, 5, 3), c(FALSE, TRUE, FALSE, FALSE)),
    list(matrix(0, 5, 5), c(FALSE, FALSE, TRUE, FALSE)),
    list(matrix(0, 5, 2), c(FALSE, FALSE, FALSE, TRUE)),
    list(1:3, c(FALSE, FALSE, FALSE, TRUE)),
    list(structure(list(), class = c("other", "data.frame")), c(TRUE, FALSE, FALSE, FALSE)),
    list(array(0, c(2, 2, 2)), c(FALSE, FALSE, FALSE, TRUE)))
  for (f in forms) expect_identical(probe_call("probe_classes", f[[1]]), f[[2]])
  expect_identical(probe_call("probe_rclass", 1:3), "unknown")
  expect_identical(probe_call("probe_rclass", c(1, 2)), "numeric")
  expect_identical(probe_call("probe_rclass", array(0, c(2, 2, 2))), "array")
  expect_identical(probe_call("probe_rclass", sum), "function")
  expect_identical(probe_call("probe_rclass", quote(x)), "name")
})
