# What the core stores in its message store during a fit reaches the user
# after the fit: its warnings and errors as R warnings, each distinct text
# once, whether the fit succeeds or ends in an R error; its notes and
# notices on the console only when the option trace or debug asks for them.

# Two random factors on 400 records, for workspaces too small for the
# equations.
crossed_data <- function() {
  set.seed(1)
  data.frame(y = rnorm(400), a = factor(sample(1:60, 400, TRUE)), b = factor(sample(1:60, 400, TRUE)))
}

# A random term g whose given inverse matrix is m, on six records of levels a
# and b of the four levels a to d.
given_inverse_args <- function(m, options = list()) {
  d <- data.frame(y = c(4.1, 5.3, 6.0, 5.2, 7.1, 6.6),
                  g = factor(c("a", "a", "b", "b", "a", "b"), levels = c("a", "b", "c", "d")))
  fit_args(d, "y", random = "g", known = list(g = list(matrix = m, inverse = 1L)),
           options = c(list(maxit = 1L), options))
}

test_that("stored warnings and errors reach R as warnings, each text once", {
  # Levels c and d have no records and only a covariance in the inverse.
  lagrange <- diag(c(1, 1, 0, 0))
  lagrange[3, 4] <- lagrange[4, 3] <- 1
  # A factor-analytic component, a model the formation does not offer.
  cases <- list(
    # The second tolerance raises the pivot tolerance from iteration 2 on, so
    # that pivots accepted in iteration 1 become singular.
    list(text = "Unexpected new singularity in model",
         args = fit_args(layout_data(), "y", fixed = c("A", "x"), random = c("g", "h1"),
                         options = list(maxit = 2L, tol = c(0L, 10L)))),
    list(text = "Lagrangian/Group equation error absorbing SSP", args = given_inverse_args(lagrange)),
    list(text = "GIV matrix not positive definite: Negative pivots",
         args = given_inverse_args(diag(c(1, 1, 1, -1)))),
    # Fits that end with an R error.
    list(text = "Out of Memory forming SSP",
         args = fit_args(crossed_data(), "y", random = c("a", "b"), options = list(workspace = 26000, maxit = 1L)),
         error = paste("Insufficient memory; current workspace is approx 0.208Mb.\nInsufficient workspace for the",
                       "data part of the equations: a workspace of at least 28205 words (approx 0.22564Mb) is needed.")),
    list(text = "MME too large for workspace allocated",
         args = fit_args(crossed_data(), "y", random = c("a", "b"), options = list(workspace = 30000, maxit = 1L)),
         error = paste("Insufficient memory; current workspace is approx 0.24Mb.\nInsufficient workspace for the",
                       "equation order: a workspace of at least 56100 words (approx 0.4488Mb) is needed.")),
    list(text = "No residual degrees of freedom: the residual variance cannot be estimated",
         args = fit_args(data.frame(y = c(1, 2, 4), g = factor(c("a", "b", "c"))), "y", fixed = "g")))
  for (cs in cases) {
    r <- run_fit_collect(cs$args)
    expect_identical(r$warnings[r$warnings == cs$text], cs$text, info = cs$text)
    if (!is.null(cs$error)) {
      expect_identical(r$error, cs$error, info = cs$text)
    } else if (is.null(r$error)) {
      # The result list keeps "errtxt" NULL.
      expect_true("errtxt" %in% names(r$res), info = cs$text)
      expect_null(r$res$errtxt, info = cs$text)
    }
    # Nothing of it is printed.
    expect_false(any(grepl(cs$text, r$out, fixed = TRUE)), info = cs$text)
  }
})

test_that("a fit starts with an empty message store", {
  lagrange <- diag(c(1, 1, 0, 0))
  lagrange[3, 4] <- lagrange[4, 3] <- 1
  expect_true("Lagrangian/Group equation error absorbing SSP" %in% run_fit_collect(given_inverse_args(lagrange))$warnings)
  r <- run_fit_collect(given_inverse_args(diag(4), options = list(trace = 1L)))
  expect_null(r$error)
  expect_identical(r$warnings, c("Log-likelihood not converged",
                                 "Some components changed by more than 1% on the last iteration."))
  expect_false(any(grepl("Lagrangian", r$out)))
})

test_that("notes and notices are printed only when trace or debug asks for them", {
  d <- oneway_data()
  exact <- d
  exact$y <- ave(exact$y, exact$g)
  zero <- d
  zero$y <- 0
  cases <- list(
    list(line = "Note: There is no Residual variance: Job may fail.",
         args = function(o) fit_args(exact, "y", fixed = "g", options = o)),
    list(line = "Note: There is no Variance: Job may fail.",
         args = function(o) fit_args(zero, "y", fixed = "g", options = o)),
    list(line = "Notice: GIV matrix not positive definite: Singular pivots",
         args = function(o) given_inverse_args(diag(c(1, 1, 1, 0)), options = o)))
  old <- setwd(tempdir())  # debug writes its trace channel files here
  on.exit(setwd(old))
  for (cs in cases) {
    for (o in list(list(), list(trace = 1L), list(debug = 1L))) {
      shown <- length(o) > 0
      r <- run_fit_collect(cs$args(o))
      info <- paste(cs$line, names(o))
      expect_identical(sum(trimws(r$out) == cs$line), as.integer(shown), info = info)
      text <- sub("^[A-Za-z]+: ", "", cs$line)
      expect_false(any(grepl(text, r$warnings, fixed = TRUE)), info = info)
    }
  }
})

test_that("under options(warn = 2) a failed fit keeps its own error and prints the stored ones", {
  args <- fit_args(crossed_data(), "y", random = c("a", "b"), options = list(workspace = 30000, maxit = 1L))
  old <- options(warn = 2)
  on.exit(options(old))
  err <- NULL
  printed <- capture.output(tryCatch(run_fit(args), error = function(e) err <<- conditionMessage(e)), type = "message")
  expect_identical(trimws(err), paste("Insufficient memory; current workspace is approx 0.24Mb.\nInsufficient workspace",
                                      "for the equation order: a workspace of at least 56100 words (approx 0.4488Mb) is needed."))
  expect_identical(printed, "Warning: MME too large for workspace allocated")
})
