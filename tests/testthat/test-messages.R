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

# Fits that used to stop with a fault number or a message that blamed
# something else (a correlation or variance structure, "Errors in GLM.",
# "Error forming prediction design." alone) now stop with the reason, in the
# names the fit was given. A table of cases: the arguments and the whole
# error text.
test_that("fits that stop say why, naming the response, terms and structures given", {
  set.seed(3)
  d <- data.frame(y = 0, x = round(runif(40), 2), n = 5)
  # Two traits of 40 records in one row per record, with a correlation over
  # the records (AR(1)) times the trait matrix; the same model laid out one
  # row per trait fits (test-multitrait-sizes).
  wide <- mt_corr_records(3, list(kind = "series", S = 1, T = 40), 2, missing = 0)
  ar1 <- fit_entry("ar1", c("R!time.cor" = 0.3), con = "U", tgamma = 3L,
                   struc = fit_rec(40, 1, fields = list("6" = 1L)))
  wide_rs <- list(units = list(variance = fit_entry("idv", c("R!variance" = 1), con = "F", size = 80), time = ar1,
                               trait = fit_us("R!trait", mv_lower(diag(2)), 2)))
  wide_text <- paste("Residual section units takes the records of a multi-trait fit with one row per record as",
                     "independent, but its component time (ar1) correlates them: lay the data out one row per trait,",
                     "with the trait as a factor, to fit records correlated over time.")
  zero_w <- wide
  zero_w$w[c(4, 9)] <- c(0, NA)
  # The same records one row per trait: a present row of weight 0.
  long <- mt_long(wide, 2)
  long$w[9] <- 0
  present <- fit_args(layout_data(), "y", fixed = c("A", "A:B"), random = "g")
  present[[7]] <- prd_request(present, list(list(classify = list(A = c("a1", "a2")), present = c("A", "B"))))
  cases <- list(
    list(name = "binomial response 0 everywhere",
         args = fit_args(d, "y", fixed = "x", family = list(id = 2L, link = 2L), weights = "n"),
         error = "The binomial response y is 0 in every record: the model has no finite estimates."),
    list(name = "Poisson response 0 everywhere",
         args = fit_args(d, "y", fixed = "x", family = list(id = 3L, link = 5L)),
         error = "The Poisson response y is 0 in every record: the model has no finite estimates."),
    list(name = "correlated records of a multi-trait fit, one row per record",
         args = fit_args(wide, c("y1", "y2"), fixed = "Trait:x", rstruc = wide_rs), error = wide_text),
    list(name = "the same with weights 0 and none",
         args = fit_args(zero_w, c("y1", "y2"), fixed = "Trait:x", rstruc = wide_rs, weights = "w"), error = wide_text),
    list(name = "a weight of 0 in correlated records one row per trait",
         args = mt_corr_args(long, list(kind = "series", S = 1, T = 40), 2, weights = "w"),
         error = paste("Iteration failed; ifault: 2001\nA correlated residual needs positive weights: set the",
                       "response missing to leave a record out")),
    list(name = "a PRESENT average over a factor fitted only in an interaction", args = present,
         error = paste("Error forming prediction design.\nAveraging over the levels of B present in the data needs",
                       "B as a main effect of the model, but the model fits B only inside interactions (A:B): add B",
                       "as a term, or average over it with weights of your own.")))
  for (cs in cases) {
    r <- run_fit_collect(cs$args)
    expect_null(r$res, label = cs$name)
    expect_identical(r$error, cs$error, label = cs$name)
  }
})
