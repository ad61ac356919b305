result_names <- c(
  "gammas", "gammas.type", "gammas.con", "score", "loglik", "coefficients",
  "vcoeff", "residuals", "linear.predictors", "hat", "sigma2", "deviance", "nedf",
  "ai", "nwv", "noeff", "nsing", "yssqu", "Cfixed", "Csparse", "appstvar", "aov",
  "prdvals", "vpvmat", "avsed", "ifault", "converge", "trace", "errtxt", "det",
  "gammas.pc", "meff", "aodev", "design")

test_that("a fit returns the 34 named elements with their first contents", {
  args <- fit_args(oneway_data(), "y", random = "g")
  res <- suppressWarnings(run_fit(args))
  expect_type(res, "list")
  expect_identical(names(res), result_names)

  # Scalars of the fit and their types.
  for (el in c("loglik", "sigma2", "deviance", "det")) expect_type(res[[el]], "double")
  for (el in c("nedf", "nwv", "nsing", "ifault", "converge")) expect_type(res[[el]], "integer")
  # Elements that nothing allocates stay NULL; those the fit does not
  # compute are NA.
  for (el in c("score", "Csparse", "prdvals", "vpvmat", "avsed", "errtxt", "meff", "design"))
    expect_null(res[[el]], info = el)
  expect_identical(res$appstvar, NA_real_)
  n <- nrow(oneway_data())
  expect_length(res$residuals, n)
  expect_type(res$linear.predictors, "double")
  expect_length(res$hat, n)
  expect_identical(res$Cfixed, 0)
  expect_identical(res$aodev, 0)
  expect_type(res$noeff, "integer")
  expect_type(res$gammas.con, "integer")
})

test_that("the result elements follow the options that size them", {
  d <- oneway_data()
  res <- suppressWarnings(run_fit(fit_args(d, "y", options = list(aom = 1L))))
  # With outlier statistics the residuals widen to four columns.
  expect_length(res$residuals, 4 * nrow(d))
  expect_error(run_fit(fit_args(d, "y", options = list(aom = 2L))), "'aom' must be 0 or 1")
})

test_that("a prediction request allocates its three result elements", {
  args <- fit_args(oneway_data(), "y")
  args[[7]]$npred <- 1L
  args[[7]]$lenPrdvals <- 4L
  args[[7]]$pvcol <- 5L
  args[[7]]$lenVpvals <- 0L
  w <- character()
  res <- withCallingHandlers(run_fit(args), warning = function(x) {
    w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning")
  })
  expect_length(res$prdvals, 20)
  expect_length(res$vpvmat, 1)
  expect_identical(res$avsed, rep(1e37, 10))
})

test_that("debug 1 prints the progress lines in order and debug 2 none of them", {
  # debug 1 opens the trace channels, files in the working directory.
  old <- setwd(tempdir())
  on.exit(setwd(old))
  args <- fit_args(oneway_data(), "y", options = list(debug = 1L))
  out <- capture.output(suppressWarnings(run_fit(args)))
  lines <- grep("^>>>>", out, value = TRUE)
  # The fit driver's lines come between, one per pass of the core.
  expect_identical(sub(" [A-Z][a-z]{2} [A-Z][a-z]{2} .*$", "", lines),
                   c(">>>>Data initialised", ">>>>Model terms and glm structures",
                     ">>>>Known structures formed", ">>>>Variance structures formed",
                     ">>>>Calling k4dsgn", ">>>>Design matrix formed",
                     rep(">>>>Calling q7vitr", sum(startsWith(lines, ">>>>Calling q7vitr"))),
                     ">>>>Q7VITR finidhed", ">>>>Solution vectors formed",
                     ">>>>AIdata exit"))
  # Each line ends with the date text.
  expect_true(all(grepl("[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}$", lines)))

  args <- fit_args(oneway_data(), "y", options = list(debug = 2L))
  out <- capture.output(suppressWarnings(run_fit(args)))
  expect_identical(unique(sub(" [A-Z][a-z]{2} [A-Z][a-z]{2} .*$", "", grep("^>>>>", out, value = TRUE))),
                   ">>>>Calling q7vitr")
})

test_that("bad input is an R error in the system's words and leaves the session sound", {
  good <- fit_args(oneway_data(), "y", random = "g")
  before <- good
  fresh <- suppressWarnings(run_fit(good))

  bad_data <- function(f) { a <- good; a[[1]] <- f(a[[1]]); a }
  drop_opt <- function(key) { a <- good; a[[6]][[key]] <- NULL; a }
  cases <- list(
    list(replace(good, 1, list(1:3)), "data must be a data frame"),
    list(replace(good, 6, list(1)), "options must be a named list"),
    list(drop_opt("maxit"), "no element 'maxit'"),
    list(drop_opt("fail"), "no element 'fail'"),
    list(local({ a <- good; a[[6]]$maxit <- "ten"; a }), "'maxit' must be numeric"),
    list(local({ a <- good; a[[6]]$Ftest <- 1.5; a }), "'Ftest' must be a non-empty integer"),
    list(local({ a <- good; a[[6]]$tol <- 1L; a }), "'tol' must have two values"),
    list(local({ a <- good; a[[6]] <- unname(a[[6]]); a }), "no element 'maxit'"),
    list(bad_data(function(d) { d$y <- as.character(d$y); d }),
         "Data column 1 \\(y\\) is neither INT nor REAL; coerce to factor?"),
    list(bad_data(function(d) d[0, ]), "no records"),
    list(bad_data(function(d) { attr(d, "rkeep") <- 1:3; d }), "'rkeep'"),
    list(bad_data(function(d) { attr(d, "rkeep") <- rev(attr(d, "rkeep")); d }), "'rkeep'"),
    list(bad_data(function(d) { attr(d, "keep") <- 1L; d }), "'keep'"),
    list(bad_data(function(d) { attr(d, "mvUnits") <- 99L; d }), "'mvUnits'"),
    list(bad_data(function(d) { attr(d, "dpmv") <- NULL; d }), "no attribute 'dpmv'"),
    list(bad_data(function(d) { attr(d, "traits") <- unname(attr(d, "traits")); d }),
         "'lhs' of attribute 'traits' is missing|'mvar.method'"),
    list(bad_data(function(d) { attr(d, "family") <- list(); d }), "'family'"),
    list(local({ a <- good; a[[7]] <- list(npred = 1L); a }), "prediction request"),
    list(local({ a <- good; a[[7]] <- 0; a }), "prediction request must be a named list"))
  for (case in cases) {
    expect_error(run_fit(case[[1]]), case[[2]], info = case[[2]])
  }
  # Also with warnings turned into errors: the warning unwinds cleanly.
  short <- good
  short[[6]]$maxit <- 1L
  old <- options(warn = 2)
  expect_error(run_fit(short), "Log-likelihood not converged")
  options(old)

  again <- suppressWarnings(run_fit(good))
  expect_identical(again, fresh)
  expect_identical(good, before)

  # The same fit in a fresh R session gives the same result.
  f_args <- tempfile(fileext = ".rds"); f_res <- tempfile(fileext = ".rds")
  saveRDS(good, f_args)
  script <- sprintf(
    ".libPaths(%s); library(velmor); a <- readRDS('%s'); r <- suppressWarnings(do.call(.Call, c(list('aidata'), a, list(PACKAGE = 'velmor')))); saveRDS(r, '%s')",
    paste(deparse(.libPaths()), collapse = ""), f_args, f_res)
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)))
  expect_identical(readRDS(f_res), again)
})

