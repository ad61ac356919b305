# Bad input from R never reaches memory: every row calls an entry point with
# one element spoiled and names the R error (a regular expression naming the
# element) or warning it must raise; an error of NA means the call must
# return normally.
bad_row <- function(call, error = NULL, warning = NULL) list(call = call, error = error, warning = warning)
expect_bad_input <- function(rows) {
  for (what in names(rows)) {
    r <- rows[[what]]
    if (!is.null(r$warning)) expect_warning(r$call(), r$warning, info = what)
    else expect_error(r$call(), r$error, info = what)
  }
}

# ---------------------------------------------------------------------------
# auxiliary entries
# ---------------------------------------------------------------------------

# The valid call of an entry with the change f made to its arguments.
aux_spoiled <- function(name, f) {
  base <- aux_calls()[[name]]
  function() capture.output(aux_run(base[[1]], f(base[-1])))
}

test_that("the auxiliary entries refuse sizes, counts and rates outside their range", {
  expect_bad_input(list(
    `aimatrix order at the integer limit` = bad_row(
      aux_spoiled("aimatrix", function(a) { a[[3]] <- .Machine$integer.max; a }),
      "AI vector holds 6 values; a packed matrix of order 2147483647 holds 2305843008139952128"),
    `ainverse method at minus the integer limit` = bad_row(
      aux_spoiled("ainverse", function(a) { a[[1]]$method <- -.Machine$integer.max; a }),
      "ainverse: method \\(-2147483647\\) is out of range"),
    `ainverse selfing 2` = bad_row(
      aux_spoiled("ainverse", function(a) { a[[1]]$selfing <- 2; a }), "ainverse: selfing is a selfing rate"),
    `ainverse selfing Inf` = bad_row(
      aux_spoiled("ainverse", function(a) { a[[1]]$selfing <- Inf; a }), "ainverse: selfing is a selfing rate"),
    `ainverse selfing NA` = bad_row(
      aux_spoiled("ainverse", function(a) { a[[1]]$selfing <- NA_real_; a }), "ainverse: selfing is a selfing rate"),
    `ainverse inBreed above 1` = bad_row(
      aux_spoiled("ainverse", function(a) { a[[1]]$inBreed <- 1.5; a }), "ainverse: inBreed is an inbreeding"),
    `ainverse groupOffset Inf` = bad_row(
      aux_spoiled("ainverse groups", function(a) { a[[1]]$groupOffset <- Inf; a }),
      "ainverse: groupOffset must be finite"),
    `us2fa on a 0 x 0 matrix` = bad_row(
      aux_spoiled("us2fa", function(a) { a[[1]] <- matrix(0, 0, 0); a }), "us2fa: the US matrix has no rows"),
    `smisg triplet in row 1e5` = bad_row(
      aux_spoiled("smisg", function(a) { a[[1]] <- list(b = rbind(c(1, 1, 1), c(1e5, 1, 0.5))); a[[2]] <- "pd"; a }),
      "Insufficient memory: smisg: b of order 100000 needs 160 Gb"),
    `qelvgram lattice with nlag at the integer limit` = bad_row(
      aux_spoiled("qelvgram lattice", function(a) {
        a[[1]]$angle <- 0
        a[[1]]$nlag <- .Machine$integer.max
        a
      }),
      "Insufficient memory: qelvgram: a variogram of 2147483647 entries \\(n 6, nlag 2147483647, angles 1\\)"),
    `qelvgram angles with nlag 1e8` = bad_row(
      aux_spoiled("qelvgram", function(a) { a[[1]]$nlag <- 1e8; a }), NA)
  ))
})
