# Bad input at the R boundary: each case is a row of a table, with its name,
# a function that makes the call, and the regular expression of the R error
# it must give (or of the warning, for a row with warning = TRUE; NA: the call
# must return normally). A crash or an out-of-bounds access shows under the
# sanitizer build of the package.
bad_row <- function(name, call, pattern, warning = FALSE) {
  list(name = name, call = call, pattern = pattern, warning = warning)
}
expect_rows <- function(rows) {
  for (r in rows) {
    if (r$warning) {
      expect_warning(r$call(), r$pattern, info = r$name)
    } else {
      expect_error(r$call(), r$pattern, info = r$name)
    }
  }
}

# ---- fit entry -------------------------------------------------------------

# A fit of the one-way fixture after edit(a) has changed its arguments.
bad_fit <- function(edit, data = oneway_data()) {
  force(edit)
  function() {
    a <- fit_args(data, "y", random = "g")
    run_fit(edit(a))
  }
}
imax <- .Machine$integer.max
# The one-way data with the integer code of factor g in record 1 replaced.
with_code <- function(code) {
  force(code)
  function(a) {
    g <- a[[1]]$g
    a[[1]]$g <- structure(replace(unclass(g), 1, as.integer(code)), levels = levels(g), class = "factor")
    a
  }
}
# A G element of g made of the given components (a structured term).
g_of <- function(...) function(a) {
  a[[5]]$g <- c(list(variance = fit_entry("str", numeric(0))), list(...))
  a
}
many <- setNames(rep(list(fit_entry("id", NA_real_, struc = fit_rec(4))), 10000), paste0("c", 1:10000))
known4 <- list(g = list(matrix = diag(4)))

test_that("the fit entry refuses every index, size and count that does not fit what it addresses", {
  rows <- list(
    bad_row("traits lhs NULL", bad_fit(function(a) { attr(a[[1]], "traits")$lhs <- NULL; a }),
            "'lhs' of attribute 'traits' names no response"),
    bad_row("traits lhs empty", bad_fit(function(a) { attr(a[[1]], "traits")$lhs <- character(0); a }),
            "'lhs' of attribute 'traits' names no response"),
    bad_row("section without its component", bad_fit(function(a) { a[[4]]$units$units <- NULL; a }),
            "Residual section units has no component"),
    bad_row("section size above the records", bad_fit(function(a) { a[[4]]$units$variance$size <- 99L; a }),
            "residual sections \\('size'\\) hold 99 design rows, but the data give 8"),
    bad_row("size 8 for 2 records", bad_fit(function(a) { a[[4]]$units$variance$size <- 8L; a },
                                            data = oneway_data()[1:2, ]),
            "residual sections \\('size'\\) hold 8 design rows, but the data give 2"),
    bad_row("empty residual list", bad_fit(function(a) { a[[4]] <- list(); a }),
            "residual-structure list has no section"),
    bad_row("section of size 0", bad_fit(function(a) { a[[4]]$units$variance$size <- 0L; a }),
            "residual section units holds 0 design rows; a residual variance needs at least 2"),
    bad_row("section of size 1", bad_fit(function(a) { a[[4]]$units$variance$size <- 1L; a }),
            "residual section units holds 1 design rows"),
    bad_row("flev above the intercept's", bad_fit(function(a) { a[[2]]$flev[2] <- 99L; a }),
            "'neq' is 6, but the level counts \\('flev'\\) of its terms give 104 equations"),
    bad_row("flev 0 for a term", bad_fit(function(a) { a[[2]]$flev[3] <- 0L; a }),
            "'flev' gives the term g 0 equations"),
    bad_row("flev below the levels", bad_fit(function(a) { a[[2]]$flev[3] <- 2L; a }),
            "'flev' gives the factor g 2 levels, but its data column g has 4"),
    bad_row("flev above the levels", bad_fit(function(a) { a[[2]]$flev[3] <- 9L; a[[2]]$neq <- 11L; a }),
            "'flev' gives the factor g 9 levels, but its data column g has 4"),
    bad_row("neq disagrees with the model", bad_fit(function(a) { a[[2]]$neq <- 7L; a }),
            "'neq' is 7, but the level counts \\('flev'\\) of its terms give 6 equations"),
    bad_row("residual struc field 4", bad_fit(function(a) { a[[4]]$units$units$struc[4] <- 5L; a }),
            "Field 4 \\(first parameter\\) of the structure record 'struc' of units!units is 5; it must be between 0 and 4"),
    bad_row("known-matrix struc field 9", function() {
      a <- fit_args(oneway_data(), "y", random = "g", known = known4)
      a[[5]]$g$g$struc[9] <- -7L
      run_fit(a)
    }, "Field 9 of the structure record 'struc' of g!g is -7, which names known structure 7; the fit has 1"),
    bad_row("structure model code", bad_fit(g_of(g = fit_entry("ar1", c(r = 0.1), struc = fit_rec(4, 99)))),
            "Field 3 \\(model code\\) of the structure record 'struc' of g!g is 99; it must be between 0 and 15"),
    bad_row("inter: response column", bad_fit(function(a) { a[[2]]$inter[3, 1] <- imax; a }),
            "third inter value of factor 1 \\(the response's data column, counted from 0\\) is 2147483647"),
    bad_row("inter: factor reference", bad_fit(function(a) { a[[2]]$inter[3, 3] <- imax; a }),
            "Factor 3 of the model refers to factor 2147483648, which is not in the factor table"),
    bad_row("inter: interaction component", bad_fit(function(a) { a[[2]]$inter[2, 1] <- imax; a }),
            "Factor 1 of the model refers to factor 2147483647, which is not in the factor table"),
    bad_row("inter: NA", bad_fit(function(a) { a[[2]]$inter[3, 3] <- NA_integer_; a }),
            "'inter' of the model description holds NA: value 3 of factor 3 \\(g\\)"),
    # fit_args itself names a term that is no column of the data.
    bad_row("misspelt term", function() fit_args(oneway_data(), "y", random = "gg"),
            "fit_args: the term gg names gg, which is no column of the data"),
    bad_row("misspelt factor of an interaction", function() fit_args(layout_data(), "y", fixed = "A:BB"),
            "fit_args: the term A:BB names BB, which is no column of the data"),
    bad_row("misspelt spline covariate", function() fit_args(layout_data(), "y", random = "spl(z)"),
            "fit_args: the term spl\\(z\\) names z, which is no column of the data"),
    bad_row("glmminloop", bad_fit(function(a) { a[[6]]$glmminloop <- imax; a }),
            "option 'glmminloop' is 2147483647; it must be at most 1073741822"),
    bad_row("G element of 10000 components", bad_fit(do.call(g_of, many)),
            "G structure g has dimension beyond 2147483647 .* but its terms have 4 levels"),
    bad_row("maxit", bad_fit(function(a) { a[[6]]$maxit <- imax; a }),
            "Insufficient memory; option 'maxit' \\(the iteration history\\) asks for approx [0-9.e+]+Mb"),
    bad_row("threads", bad_fit(function(a) { a[[6]]$threads <- imax; a }),
            "Insufficient memory; option 'threads' .* asks for approx [0-9.e+]+Mb"),
    bad_row("G structure dimension", bad_fit(g_of(g = fit_entry("ar1", c(r = 0.1), struc = fit_rec(imax, 1)))),
            "G structure g has dimension 2147483647 .* but its terms have 4 levels"),
    bad_row("residual structure dimension", bad_fit(function(a) { a[[4]]$units$units$struc[1] <- imax; a }),
            "residual section units has dimension 2147483647 .* but its 'size' is 8"),
    bad_row("negative residual starting value", bad_fit(function(a) { a[[4]]$units$variance$initial[] <- -1; a }),
            "initial value -1 of the residual variance R!variance must be positive"),
    bad_row("infinite starting value", bad_fit(function(a) { a[[5]]$g$variance$initial[] <- Inf; a }),
            "initial value of the variance parameter g!g.var is not finite"),
    # A starting value outside its constraint: a variance held positive
    # ("P") that starts at or below zero, in each place a parameter is read
    # (a simple G element, a known matrix's scale, a component of a
    # structured G element, a residual component); a covariance ("U") may
    # start below zero.
    bad_row("negative G starting value", bad_fit(function(a) { a[[5]]$g$variance$initial[] <- -0.73; a }),
            "The initial value -0.73 of the variance parameter g!g.var must be positive"),
    bad_row("zero G starting value", bad_fit(function(a) { a[[5]]$g$variance$initial[] <- 0; a }),
            "The initial value 0 of the variance parameter g!g.var must be positive"),
    bad_row("negative scale of a known matrix", function() {
      a <- fit_args(oneway_data(), "y", random = "g", known = known4)
      a[[5]]$g$variance$initial[] <- -1
      run_fit(a)
    }, "The initial value -1 of the variance parameter g!g.var must be positive"),
    bad_row("negative variance of a structured G element", function() {
      a <- fixture_groups()
      a[[5]]$hh$us$initial[3] <- -0.1
      run_fit(a)
    }, "The initial value -0.1 of the variance parameter hh!us\\(2,2\\) must be positive"),
    bad_row("negative variance of a residual component", function() {
      run_fit(fit_args(mv_data(1), c("y1", "y2"), fixed = "x", random = "g", rtrait = c(1, 0.3, -1.5)))
    }, "The initial value -1.5 of the variance parameter R!trait!us\\(2,2\\) must be positive"),
    bad_row("negative covariance", function() {
      suppressWarnings(run_fit(fit_args(mv_data(1), c("y1", "y2"), fixed = "x", random = "g", rtrait = c(1, -0.3, 1.5))))
    }, NA),
    bad_row("all-missing response", bad_fit(function(a) { a[[1]]$y[] <- NA_real_; a }),
            "The response y \\(data column 1\\) has no non-missing value"),
    bad_row("NaN response", bad_fit(function(a) { a[[1]]$y[2] <- NaN; a }),
            "The response y \\(data column 1\\) is NaN in record 2"),
    bad_row("infinite response", bad_fit(function(a) { a[[1]]$y[3] <- -Inf; a }),
            "The response y \\(data column 1\\) is -Inf in record 3"),
    bad_row("NaN covariate", function() {
      d <- layout_data()
      d$x[2] <- NaN
      run_fit(fit_args(d, "y", fixed = "x", random = "g"))
    }, "Data column 4 \\(x\\), which the factor x reads, is NaN in record 2"),
    bad_row("debug NA", bad_fit(function(a) { a[[6]]$debug <- NA_integer_; a }), "option 'debug' is NA"),
    bad_row("maxit negative", bad_fit(function(a) { a[[6]]$maxit <- -1L; a }),
            "option 'maxit' is -1; it must be at least 0"),
    bad_row("tol NA", bad_fit(function(a) { a[[6]]$tol[2] <- NA_integer_; a }), "option 'tol' holds NA"),
    bad_row("neq huge", bad_fit(function(a) { a[[2]]$neq <- imax; a }),
            "'neq' is 2147483647, but the level counts \\('flev'\\) of its terms give 6 equations"),
    bad_row("flev huge for the intercept", bad_fit(function(a) { a[[2]]$flev[2] <- imax; a }),
            "'neq' is 6, but the level counts \\('flev'\\) of its terms give 2147483652 equations"),
    bad_row("flev huge for a factor", function() {
      a <- fit_args(layout_data(), "y", fixed = c("A", "x"), random = c("g", "h1"))
      a[[2]]$flev[6] <- imax
      run_fit(a)
    }, "'flev' gives the factor h1 2147483647 levels, but its data column h1 has 3"),
    bad_row("workspace", bad_fit(function(a) { a[[6]]$workspace <- 2^40; a }),
            "Insufficient memory; option 'workspace' asks for approx [0-9.e+]+Mb"),
    bad_row("flev of the response factor", bad_fit(function(a) { a[[2]]$flev[1] <- imax; a }),
            "Insufficient memory; the largest level count in 'flev' \\(the record buffer\\)"),
    bad_row("thrlevels", bad_fit(function(a) { attr(a[[1]], "traits")$thrlevels <- imax; a }),
            "Insufficient memory; the result element 'residuals' asks for"),
    bad_row("nfactdsub", bad_fit(function(a) { a[[2]]$aov$nfactdsub <- imax; a }),
            "term counts of element 'aov' of the model description are out of range"),
    bad_row("equation range", bad_fit(function(a) { a[[2]]$equations$random[1, 2] <- 99L; a }),
            "The equations 'random' of the model description hold an invalid range for g"),
    bad_row("CfacNum", bad_fit(function(a) { a[[2]]$CfacNum <- 99L; a }),
            "'CfacNum' of the model description \\(a factor number\\) is 99; it must be between 1 and 3"))
  for (code in c(0, -1, 99, imax)) {
    rows[[length(rows) + 1]] <- bad_row(
      paste("factor code", code), bad_fit(with_code(code)),
      sprintf("Data column 2 \\(g\\) is a factor of 4 levels but holds the code %d in record 1", as.integer(code)))
  }
  expect_rows(rows)

  # None of it leaves a trace: the fixture fits as it did.
  good <- fit_args(oneway_data(), "y", random = "g")
  expect_identical(suppressWarnings(run_fit(good)),
                   suppressWarnings(run_fit(fit_args(oneway_data(), "y", random = "g"))))
})

test_that("a factor value that is NA stays a missing value of the record", {
  old <- setwd(tempdir())  # debug 2 writes the trace channels here
  on.exit(setwd(old))
  a <- fit_args(oneway_data(), "y", random = "g", options = list(debug = 2L))
  a[[1]]$g[1] <- NA
  out <- capture.output(suppressWarnings(run_fit(a)))
  # The design rows as debug 2 prints them (row, equation from 0, value):
  # record 1 keeps its response and intercept and has no entry for g
  # (equations 2 to 5); record 3 has level b of g.
  at <- match("DESIGN YXZ: nrow 8 neq 6", out)
  d <- read.table(text = out[at + 1:22])
  expect_identical(d$V2[d$V1 == 1], 0:1)
  expect_identical(d$V2[d$V1 == 3], c(0L, 1L, 3L))
  expect_identical(nrow(d), 22L)  # 3 entries in each of the other 7 rows
})

test_that("the argument dump of a debug fit with a known matrix shows its entry as stored", {
  old <- setwd(tempdir())  # debug 1 writes the trace channels here
  on.exit(setwd(old))
  unlink("velmor-channel-999.txt")
  a <- fit_args(oneway_data(), "y", random = "g", known = known4, options = list(debug = 1L))
  out <- capture.output(res <- suppressWarnings(run_fit(a)))
  dump <- readLines("velmor-channel-999.txt")
  at <- match(" ainv", dump)
  # Entry 1: the inverse of diag(4), 4 rows, stored dense at place 3 of the
  # real store with its log-determinant (0) at place 2.
  expect_identical(dump[at - 1], paste0(" ", paste(sprintf("%10d", c(4L, 9L, 3L, 2L, 0L)), collapse = "")))
  expect_equal(as.numeric(strsplit(trimws(dump[at + 1]), " +")[[1]][-1]), 0)
  expect_equal(as.numeric(strsplit(trimws(dump[at + 2]), " +")[[1]]), diag(4)[upper.tri(diag(4), diag = TRUE)][1:4])
  # A dense entry has no row starts or column indices in the integer store.
  expect_identical(dump[at + 3:6], c(" llainv           1", " row base addresses",
                                     " lcainv(4,i), lcainv(1,i)+lcainv(4,i)-1           2           5",
                                     " nfact           2"))
  # The fit itself is the one without debug.
  a[[6]]$debug <- 0L
  expect_identical(res, suppressWarnings(run_fit(a)))
})

# ---- auxiliary entries -----------------------------------------------------

# The valid call of an entry with the change f made to its arguments.
aux_spoiled <- function(name, f) {
  base <- aux_calls()[[name]]
  function() capture.output(aux_run(base[[1]], f(base[-1])))
}

test_that("the auxiliary entries refuse sizes, counts and rates outside their range", {
  expect_rows(list(
    bad_row("aimatrix order at the integer limit",
      aux_spoiled("aimatrix", function(a) { a[[3]] <- .Machine$integer.max; a }),
      "AI vector holds 6 values; a packed matrix of order 2147483647 holds 2305843008139952128"),
    bad_row("ainverse method at minus the integer limit",
      aux_spoiled("ainverse", function(a) { a[[1]]$method <- -.Machine$integer.max; a }),
      "ainverse: method \\(-2147483647\\) is out of range"),
    bad_row("ainverse selfing 2",
      aux_spoiled("ainverse", function(a) { a[[1]]$selfing <- 2; a }), "ainverse: selfing is a selfing rate"),
    bad_row("ainverse selfing Inf",
      aux_spoiled("ainverse", function(a) { a[[1]]$selfing <- Inf; a }), "ainverse: selfing is a selfing rate"),
    bad_row("ainverse selfing NA",
      aux_spoiled("ainverse", function(a) { a[[1]]$selfing <- NA_real_; a }), "ainverse: selfing is a selfing rate"),
    bad_row("ainverse inBreed above 1",
      aux_spoiled("ainverse", function(a) { a[[1]]$inBreed <- 1.5; a }), "ainverse: inBreed is an inbreeding"),
    bad_row("ainverse groupOffset Inf",
      aux_spoiled("ainverse groups", function(a) { a[[1]]$groupOffset <- Inf; a }),
      "ainverse: groupOffset must be finite"),
    bad_row("us2fa on a 0 x 0 matrix",
      aux_spoiled("us2fa", function(a) { a[[1]] <- matrix(0, 0, 0); a }), "us2fa: the US matrix has no rows"),
    bad_row("smisg triplet in row 1e5",
      aux_spoiled("smisg", function(a) { a[[1]] <- list(b = rbind(c(1, 1, 1), c(1e5, 1, 0.5))); a[[2]] <- "pd"; a }),
      "Insufficient memory; smisg: b of order 100000 asks for approx [0-9.e+]+Mb"),
    bad_row("qelvgram lattice with nlag at the integer limit",
      aux_spoiled("qelvgram lattice", function(a) {
        a[[1]]$angle <- 0
        a[[1]]$nlag <- .Machine$integer.max
        a
      }),
      "Insufficient memory; qelvgram: a variogram of 2147483647 entries \\(n 6, nlag 2147483647, angles 1\\)"),
    bad_row("qelvgram angles with nlag 1e8",
      aux_spoiled("qelvgram", function(a) { a[[1]]$nlag <- 1e8; a }), NA)
  ))
})
