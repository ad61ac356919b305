# The prediction request, its workspace and the hand-over after the
# prediction design, against the scripted design of helper-driver.R.

# A one-way fit with a request of two tables; the elements of ... replace
# those of the request, pworkspace is the option.
request_args <- function(pworkspace = 1e5, ...) {
  args <- oneway_args(pworkspace = pworkspace)
  args[[7]] <- fit_predict(npred = 2L, lenPrdvals = 4L, pvcol = 5L, lenVpvals = 3L,
                           nptabl = integer(32), npfact = integer(8), pvals = c(1.5, 2.5), lnpvec = 2L)
  args[[7]] <- utils::modifyList(args[[7]], list(...))
  args
}
ok <- list(loglik = -10, s37 = 1000)
# Names of the workspace record of probe_prd_log.
left_names <- c("pworkspace", "mxlenpd", "lennode", "offcell", "lenpc", "offwork", "lpreswk", "offvalue",
                "headvalue", "pool_sentinel", "value_sentinel", "slot21", "slot22", "slot24", "npv")
left_of <- function(r) setNames(r$prd$left, left_names)

test_that("the workspace regions follow from pworkspace, slot 12 and the equations", {
  cases <- list(
    list(words = 16, slot12 = 0L, prd = list()),
    list(words = 1e5, slot12 = 10L, prd = list(npv = 7, lenvar = 20)),
    list(words = 1e5, slot12 = 1500L, prd = list(npv = 3, lenvar = 6, lenhead = 33)),
    list(words = 40017, slot12 = 0L, prd = list(npv = 1, lenvar = 1, lenhead = 2)))
  for (cs in cases) {
    tabl <- integer(32)
    tabl[12] <- cs$slot12
    r <- drive(request_args(cs$words, nptabl = tabl), list(ok, ok), prd = cs$prd)
    expect_null(r$error)
    seen <- setNames(r$prd$seen, c("lenpc", "mxlenpd", "lpreswk", "neq", "last", "npred", "slot12"))
    l <- left_of(r)
    g <- cs$words %/% 16
    neq <- seen[["neq"]]
    lenpc <- max(1000, cs$slot12) + 2 * neq
    npv <- cs$prd$npv %||% 0
    lenvar <- cs$prd$lenvar %||% 0
    h <- (cs$prd$lenhead %||% 1) %/% 2
    info <- paste("pworkspace", cs$words, "slot 12", cs$slot12)
    expect_equal(unname(seen[c("lenpc", "mxlenpd", "lpreswk", "npred", "slot12")]),
                 c(lenpc, g, cs$words - (lenpc + 2 * g + 1), 2, cs$slot12), info = info)
    # The sentinel is in the last node before the design runs.
    expect_identical(seen[["last"]], -123.987, info = info)
    expect_equal(unname(l[c("mxlenpd", "offcell", "lenpc", "offwork")]), c(g, 2 * g + 1, lenpc, lenpc + 2 * g + 1),
                 info = info)
    expect_equal(unname(l[c("offvalue", "headvalue", "lennode")]),
                 c(2 * g + 1 + npv, 2 * g + 1 + npv + h + 1, 2 * g + 1 + h + lenvar + 2 * npv + 1), info = info)
    expect_identical(unname(l[c("pool_sentinel", "value_sentinel")]), c(-123.987, -1.23e23), info = info)
    expect_equal(unname(l[c("slot21", "slot22", "slot24", "npv")]), c(neq, g, lenvar, npv), info = info)
  }
})

test_that("the design's message codes become warnings and end the fit", {
  r <- drive(request_args(), list(ok), prd = list(codes = c(8, 13)))
  # R drops the line end of a warning.
  expect_identical(r$warnings, c("Predict: Failed to determine factor weight.",
                                 "Predict: Error forming present table."))
  expect_identical(r$error, "Predict terminated.")
  expect_identical(r$passes, 0L)
  # Empty texts give empty lines; codes outside the table give none; codes
  # past the 100 stored are counted.
  r <- drive(request_args(), list(ok), prd = list(codes = c(2, 14, 5)))
  expect_identical(r$warnings, c("", "Predict: Parallel lists not all the same length."))
  r <- drive(request_args(), list(ok), prd = list(codes = rep(1, 100), nmsg = 130))
  expect_identical(r$warnings, c(rep("Predict: Nesting error or failure to set up association.", 100),
                                 "Predict: 30 further messages."))
  expect_identical(r$error, "Predict terminated.")
})

test_that("failures of the design end the fit at the hand-over, before the iterations", {
  cases <- list(
    list(prd = list(ifault = 1), error = "Error forming prediction design.\n"),
    list(prd = list(status = c(-5, 0), npv = 2), error = sprintf("lenpc (%d) is too small in q7vprd\n", 1000L)),
    # A table whose rows outgrew the node pool names pworkspace.
    list(prd = list(status = c(0, -3), npv = 2), error = "Insufficient space for prediction; increase pworkspace\n"),
    list(prd = list(status = c(-1, 0)), error = "Prediction aborted\n"),
    # The value region and the variance store would end past pworkspace.
    list(prd = list(npv = 10, lenvar = 1e5), error = "Insufficient space for prediction; increase pworkspace\n"))
  for (cs in cases) {
    r <- drive(request_args(), list(ok), prd = cs$prd)
    lenpc <- r$prd$seen[1]
    expect_identical(r$error, sub("1000", lenpc, cs$error, fixed = TRUE), info = cs$error)
    expect_identical(r$passes, 0L, info = cs$error)
  }
  # The largest variance store that fits.
  base <- drive(request_args(), list(ok), prd = list(npv = 10))
  room <- 1e5 + 1 - left_of(base)[["lennode"]]
  r <- drive(request_args(), list(ok), prd = list(npv = 10, lenvar = room))
  expect_null(r$error)
  expect_identical(left_of(r)[["lennode"]], 1e5 + 1)
  r <- drive(request_args(), list(ok), prd = list(npv = 10, lenvar = room + 1))
  expect_identical(r$error, "Insufficient space for prediction; increase pworkspace\n")
})

space <- "Insufficient space for prediction; increase pworkspace"
test_that("a design that takes the pool's last node ends in the space warning after the fit", {
  r <- drive(request_args(), list(ok, ok, ok), prd = list(npv = 4, lastnode = 1))
  expect_null(r$error)
  expect_identical(r$passes, 3L)
  expect_identical(r$warnings, space)
  expect_true(all(is.na(r$res$prdvals)))
  expect_identical(r$res$avsed, rep(1e37, 20))
  # Without predicted values nothing is checked.
  r <- drive(request_args(), list(ok, ok), prd = list(npv = 0, lastnode = 1))
  expect_false(space %in% r$warnings)
})

test_that("the result elements start as NA and the caller's request is never written", {
  args <- request_args(lenVpvals = 0L)
  for (run in 1:2) {
    r <- drive(args, list(ok, ok), prd = list(npv = 2, lenvar = 3))
    expect_null(r$error)
    expect_identical(length(r$res$prdvals), 20L)
    expect_true(all(is.na(r$res$prdvals)))
    expect_identical(r$res$vpvmat, NA_real_)
    expect_identical(r$res$avsed, rep(1e37, 20))
    # The design wrote its copies; the request arrays are as built.
    expect_identical(args[[7]]$nptabl, integer(32))
    expect_identical(args[[7]]$npfact, integer(8))
    expect_identical(args[[7]]$pvals, c(1.5, 2.5))
  }
})

test_that("a prediction request leaves the fit itself unchanged", {
  args <- fit_args(oneway_data(), "y", random = "g")
  plain <- run_fit(args)
  args[[7]] <- fit_predict(npred = 1L, lenPrdvals = 3L, pvcol = 5L, lenVpvals = 6L)
  asked <- suppressWarnings(run_fit(args))
  # A converged fit with predictions runs one pass more, which moves the
  # estimates within the convergence tolerance only.
  expect_identical(asked$converge, plain$converge)
  for (name in c("loglik", "gammas", "coefficients", "vcoeff", "residuals", "sigma2"))
    expect_equal(asked[[name]], plain[[name]], tolerance = 1e-3, info = name)
  # The one cell of a table without factors is the intercept.
  expect_equal(asked$prdvals[1], asked$coefficients[2], tolerance = 1e-12)
  expect_identical(args[[7]]$nptabl, integer(16))
})

test_that("the design declines a work area below 1000 words with its console line", {
  line <- "****Insufficient space for setting up predict table"
  for (words in c(16, 1e5)) {
    args <- fit_args(oneway_data(), "y", random = "g", options = list(pworkspace = words))
    args[[7]] <- fit_predict(npred = 1L, lenPrdvals = 2L, pvcol = 5L)
    r <- run_fit_collect(args)
    expect_null(r$error)
    expect_identical(line %in% r$out, words == 16, info = words)
    expect_identical(all(is.na(r$res$prdvals)), words == 16, info = words)
  }
})
