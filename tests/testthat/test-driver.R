# The fit driver against the scripted core (helper-driver.R).

# Passes whose log-likelihood rises by 1 and that update the parameters
# (the parameters of the one-way fit follow two places of its terms).
rising <- function(n) lapply(seq_len(n), function(i) list(loglik = -100 + i, gamma = c(0, 0, 0.1 + i / 10, 1 + i / 10)))

test_that("convergence tests, retries and stops follow the core's behaviour", {
  ok <- list(loglik = -10, s37 = 1000)
  cases <- list(
    list(name = "test A", passes = list(ok, list(loglik = -10.0005, s37 = 1000)),
         npass = 2, converge = 1L),
    list(name = "test B with a restrained parameter",
         passes = list(list(loglik = -10, s25 = 1), list(loglik = -10.0001, s25 = 1)),
         npass = 2, converge = 1L),
    list(name = "test B needs a full step", passes = list(list(loglik = -10, s25 = 1, s37 = 500)),
         npass = 13, converge = 0L, warn = "Log-likelihood not converged"),
    list(name = "residual variance only", passes = list(list(loglik = -10, nwv = 1, s37 = 0)),
         npass = 1, converge = 1L),
    list(name = "residual variance only, extra 2", opts = list(extra = 2L),
         passes = list(list(loglik = -10, nwv = 1, s37 = 0)), npass = 3, converge = 1L),
    list(name = "extra iterations after convergence", opts = list(extra = 2L),
         passes = list(ok, ok), npass = 4, converge = 1L),
    # "converge" tells whether the last tested iterations met the rule.
    list(name = "convergence lost after the stop, up to the limit", opts = list(extra = 20L),
         passes = list(ok, ok, list(loglik = -10, s37 = 500)), npass = 13, converge = 0L,
         warn = "Log-likelihood not converged"),
    list(name = "convergence lost after the stop and met again", opts = list(extra = 2L),
         passes = list(ok, ok, list(loglik = -10, s37 = 500), ok), npass = 5, converge = 1L),
    # The last iteration the limit allows is tested too.
    list(name = "test A met at the iteration limit", opts = list(maxit = 2L),
         passes = list(ok, list(loglik = -10.0005, s37 = 1000)), npass = 2, converge = 1L),
    list(name = "test A met at the limit, extra iterations cut", opts = list(maxit = 2L, extra = 2L),
         passes = list(ok, list(loglik = -10.0005, s37 = 1000)), npass = 2, converge = 1L),
    list(name = "residual variance only, maxit 1", opts = list(maxit = 1L),
         passes = list(list(loglik = -10, nwv = 1, s37 = 0)), npass = 1, converge = 1L),
    list(name = "not met at the iteration limit", opts = list(maxit = 2L), passes = rising(2), npass = 2,
         converge = 0L, warn = c("Log-likelihood not converged", "Some components changed by more than 1% on the last iteration.")),
    list(name = "no convergence", passes = rising(13), npass = 13, converge = 0L,
         warn = c("Log-likelihood not converged", "Some components changed by more than 1% on the last iteration.")),
    list(name = "a small fall is accepted", passes = list(list(loglik = -10), list(loglik = -20.3), ok),
         npass = 4, converge = 1L),
    list(name = "iteration failed", passes = list(list(ifault = 2500)), npass = 1,
         error = "Iteration failed; ifault: 2500"),
    list(name = "iteration failed, soft", opts = list(fail = "soft"), passes = list(list(ifault = 2500)),
         npass = 1, converge = 0L, warn = c("Iteration failed; ifault: 2500", "Log-likelihood not converged")),
    list(name = "workspace", passes = list(list(ifault = 6)), npass = 1,
         error = "Insufficient memory; current workspace is approx 8Mb."),
    list(name = "workspace, soft", opts = list(fail = "soft"), passes = list(list(ifault = 6)), npass = 1,
         error = "Insufficient memory; current workspace is approx 8Mb."),
    list(name = "convergence failed", passes = list(list(ifault = 3)), npass = 1,
         error = "Convergence failed: terminating with nfault 1"),
    list(name = "convergence failed, soft", opts = list(fail = "soft"), passes = list(list(ifault = 3)),
         npass = 1, converge = 0L, warn = c("Convergence failed: terminating with nfault 1",
                                            "Log-likelihood not converged")),
    list(name = "small fault code", passes = list(list(ifault = 5)), npass = 1,
         out = "The estimation was aborted; 0 < ifault <= 9 (5)", error = "Inconsistent correlated factors"),
    list(name = "a fault code ends a hard fit at its first failure", passes = c(rising(1), list(list(ifault = 1001))),
         npass = 2, out = "Likelihood evaluation failed with fault 1001 ; trying with reduced updates",
         error = "Correlation structure is not positive definite"),
    list(name = "too many exceptions, soft", opts = list(fail = "soft"),
         passes = c(rising(1), list(list(ifault = 1001))), npass = 5, converge = 0L,
         warn = c(rep("Correlation structure is not positive definite", 3),
                  "The estimation was aborted; too many exceptions.", "Log-likelihood not converged")),
    list(name = "AI singularities", passes = list(list(loglik = -10, s36 = 2)), npass = 1,
         out = "2 singularities in the Average Information matrix.",
         error = "Singularities in the average information matrix."),
    list(name = "AI singularities allowed", opts = list(ai.sing = 1L),
         passes = list(list(loglik = -10, s36 = 2), list(loglik = -10, s36 = 2, s37 = 1000)), npass = 2,
         converge = 1L, warn = rep("Singularities in the average information matrix.", 2)),
    list(name = "AI singularity of a failed pass", passes = list(list(loglik = -10), list(loglik = -30, ifault = -1)),
         npass = 2, error = "Singularity in the AI matrix."),
    list(name = "negative pivots and modified US matrices",
         passes = list(list(loglik = -10, s49 = 2, s10 = 1), list(loglik = -10, s37 = 1000)), npass = 2,
         converge = 1L, warn = c("2 negative pivots treated as singularities.",
                                 "US updates modified 1 times in iteration 1 to remain positive definite.",
                                 "US variance structures were modified in 1 instances to make them positive definite")))
  for (cs in cases) {
    r <- drive(do.call(oneway_args, cs$opts %||% list()), cs$passes)
    expect_identical(r$passes, as.integer(cs$npass), info = cs$name)
    if (!is.null(cs$error)) {
      expect_identical(trimws(r$error), cs$error, info = cs$name)
    } else {
      expect_null(r$error, info = cs$name)
      expect_identical(r$res$converge, cs$converge, info = cs$name)
      expect_identical(names(r$res)[1:5], c("gammas", "gammas.type", "gammas.con", "score", "loglik"))
    }
    expect_identical(trimws(r$warnings), cs$warn %||% character(), info = cs$name)
    if (!is.null(cs$out)) expect_true(cs$out %in% trimws(r$out), info = cs$name)
  }
})

test_that("a worse pass is repeated with reduced updates pulled back to the last accepted values", {
  passes <- list(list(loglik = -10, gamma = c(0, 0, 0.2, 1.1)), list(loglik = -30, gamma = c(0, 0, 0.3, 1.2)),
                 list(loglik = -9.9999, s37 = 1000))
  r <- drive(oneway_args(), passes)
  expect_null(r$error)
  # Iteration 2 runs twice; the repeat has step size 0.1 and each parameter
  # 0.9 x its last accepted value + 0.1 x the value of the failed pass.
  expect_identical(r$iters, c(1, 2, 2))
  seen <- r$log$seen
  expect_identical(seen[[3]][2], 0.1)
  expect_equal(seen[[3]][8:9], c(0.9 * 0.1 + 0.1 * 0.2, 0.9 * 1 + 0.1 * 1.1))
  # Mean relative change of the two parameters, printed with the loglik.
  change <- mean(c(0.1 / 0.3, 0.1 / 2.1))
  expect_true(sprintf("Log-likelihood decreased to  -30 ; trying with reduced updates (%g)", change) %in% r$out)
  expect_identical(r$res$converge, 1L)
})

test_that("a fit stopped at the limit after a fall returns the best pass's point, evaluated again", {
  # The last pass the limit allows is never retried; its log-likelihood fell
  # from -11 to -25. The fit returns the point of the pass at -11 (the
  # parameters that pass evaluated, handed to one more pass), not the fall.
  passes <- list(list(loglik = -12, gamma = c(0, 0, 0.2, 1.5)), list(loglik = -11, gamma = c(0, 0, 0.3, 1.7)),
                 list(loglik = -25, gamma = c(0, 0, 0.35, 1.8)), list(loglik = -11, gamma = c(0, 0, 0.9, 9)))
  r <- drive(oneway_args(maxit = 3L), passes)
  expect_null(r$error)
  expect_identical(r$passes, 4L)
  expect_identical(r$log$seen[[4]][-(1:5)], c(0, 0, 0.2, 1.5))
  expect_identical(unname(r$res$gammas), c(0, 0, 0.2, 1.5))
  expect_identical(r$res$loglik, -11)
  expect_identical(r$res$converge, 0L)
  # A converged fit whose last update moved the parameters evaluates it in
  # a final pass, which is no iteration: its log-likelihood and parameters
  # are returned, and the trace keeps its columns.
  ok <- list(loglik = -10, s37 = 1000)
  r <- drive(oneway_args(), list(ok, c(ok, list(gamma = c(0, 0, 0.12, 1.05))), list(loglik = -9.9999999)))
  expect_identical(r$passes, 3L)
  expect_identical(r$log$seen[[3]][-(1:5)], c(0, 0, 0.12, 1.05))
  expect_identical(unname(r$res$gammas), c(0, 0, 0.12, 1.05))
  expect_identical(r$res$loglik, -9.9999999)
  expect_identical(r$res$converge, 1L)
  expect_identical(ncol(r$res$trace), 3L)
})

test_that("a converged fit with predictions asked for runs one more iteration", {
  args <- oneway_args()
  args[[7]]$npred <- 1L
  args[[7]]$lenPrdvals <- 4L
  args[[7]]$pvcol <- 5L
  ok <- list(loglik = -10, s37 = 1000)
  r <- drive(args, list(ok, ok, ok))
  expect_identical(r$passes, 3L)
  expect_identical(r$res$converge, 1L)
  # The last pass is marked as such for the core.
  expect_identical(vapply(r$log$seen, `[`, 0, 4), c(0, 0, 1))
})

test_that("the trace prints the banner, the header and one line per iteration", {
  passes <- list(list(loglik = -250.5, sigma2 = 0.75, nedf = 7, s25 = 2),
                 list(loglik = -250.25, sigma2 = 0.5, nedf = 7, s37 = 1000))
  r <- drive(oneway_args(trace = 1L), passes)
  out <- r$out[grep("^Velmor", r$out):length(r$out)]
  expect_match(out[1], "^Velmor 4\\.1\\.0 [A-Z][a-z]{2} [A-Z][a-z]{2} .*[0-9]{4}$")
  expect_identical(out[2], "          LogLik        Sigma2     DF     wall    cpu")
  time <- "[0-9]{2}:[0-9]{2}:[0-9]{2}"
  expect_match(out[3], paste0("^ 1      -250\\.500      0\\.750000      7 ", time, " +[0-9]+\\.[0-9] \\(2 restrained\\)$"))
  expect_match(out[4], paste0("^ 2      -250\\.250      0\\.500000      7 ", time, " +[0-9]+\\.[0-9]$"))
  # Iteration 3 converges on the unchanged log-likelihood.
  expect_match(out[5], paste0("^ 3      -250\\.250      0\\.500000      7 ", time, " +[0-9]+\\.[0-9]$"))
  expect_length(out, 5)
})

test_that("the iteration history holds one row per iteration and the closing row", {
  passes <- list(list(loglik = -12, sigma2 = 2, nedf = 6, gamma = c(0, 0, 0.2, 1.5)),
                 list(loglik = -12.0001, sigma2 = 2.5, nedf = 6, s37 = 1000, gamma = c(0, 0, 0.25, 1.6)))
  r <- drive(oneway_args(), passes)
  h <- r$log$history
  expect_length(h, 13)
  # Row 1: the first pass with the parameters it evaluated (its step size
  # was set to 1 after it); row 3: the updated parameters after the last.
  expect_identical(h[[1]], c(-12, 2, 6, 0.316, 0.1, 1))
  expect_identical(h[[2]], c(-12.0001, 2.5, 6, 1, 0.2, 1.5))
  expect_identical(h[[3]], c(-12.0001, 2.5, 6, 1, 0.25, 1.6))
  expect_identical(h[[4]], rep(-1e-37, 6))
})

test_that("maxit 0 skips the loop and stops with the fault of the set-up", {
  r <- drive(oneway_args(maxit = 0L))
  expect_identical(r$passes, 0L)
  expect_identical(trimws(r$error), "Estimation aborted (1)")
  r <- drive(oneway_args(maxit = 0L, fail = "soft"))
  expect_null(r$error)
  expect_length(r$res, 34)
  expect_identical(names(r$res)[c(1, 26)], c("gammas", "ifault"))
  expect_identical(r$res$ifault, 1L)
  expect_identical(trimws(r$warnings), c("Estimation aborted (1)", "Log-likelihood not converged"))
  expect_length(r$log$history, 0)
})

test_that("a GLM iteration repeats its pass while the core asks for it", {
  args <- oneway_args(glmminloop = 1L)
  attr(args[[1]], "family") <- list(list(id = 3L, link = 2L, dispersion = NA_real_, phi = 1))
  r <- drive(args, list(list(loglik = -10, s37 = 0)), glm = list())
  # Four passes in the first iteration, two in each later one.
  expect_identical(r$iters, c(1, 1, 1, 1, rep(2:13, each = 2)))
  expect_identical(r$log$glm, length(r$iters))
  r <- drive(args, list(list(loglik = -10)), glm = list(nmsg = 1))
  expect_identical(trimws(r$error), "Errors in GLM.")
})

test_that("the workspace is laid out as the design store and the core expect", {
  # 8 records of one trait, two entries per design row.
  r <- drive(oneway_args(design = 1L, debug = 2L), list(list(loglik = -10), list(loglik = -10, s37 = 1000)),
             design = list(entries = 2))
  expect_null(r$error)
  L <- setNames(r$log$layout, c("lenx", "kdbase", "kfbase", "free", "lxbase", "dense", "lyxz", "kyxz",
                                "key", "keyend", "nrows", "blocks", "maxit", "step"))
  # key = 2 (0 + 8); the row starts and ranks take 16 integers, kyxz then
  # is 17; the 16 entries end at 33, whose equation numbers move to 2 x 33.
  expect_equal(unname(L[c("lenx", "kdbase", "key", "keyend", "kyxz", "kfbase", "lyxz", "lxbase", "nrows")]),
               c(1e6, 1e6 - 1, 16, 24, 17, 66, 16, 17 + 24 + 2, 8))
  expect_equal(unname(L["free"]), 1e6 - 43 - 1)
  expect_equal(unname(L["dense"]), 3)  # neqd 2: the response and the intercept
  # Moved equation numbers with the closing 0, then row starts and ranks.
  expect_identical(r$log$moved, c(rep(c(1, 2), 8), 0, seq(0, 14, by = 2), 1:8))
  expect_true("kyxz 17 lyxz 16 kfbase 66 kdbase 999999 lxbase 43" %in% r$out)
  # The design triplets (row, equation from 0, value) and their dump.
  tr <- do.call(rbind, r$log$design)
  expect_identical(tr, cbind(rep(1:8, each = 2), rep(0:1, 8), 10 * rep(1:8, each = 2) + rep(1:2, 8)))
  expect_true("DESIGN YXZ: nrow 8 neq 6" %in% r$out)
  expect_true(sprintf("%4d %4d %14.5g", 8L, 1L, 82) %in% r$out)
})

test_that("the workspace option and a workspace too small are R errors", {
  bad <- list(list(NA_real_, "option 'workspace' must be a non-negative number of 8-byte words."),
              list(-5, "option 'workspace' must be a non-negative number of 8-byte words."),
              list(1e18, "Main workspace allocation failed!"),
              list(1e30, "Main workspace allocation failed!"))
  for (b in bad) expect_identical(drive(oneway_args(workspace = b[[1]]))$error, b[[2]], info = format(b[[1]]))

  # 8 rows of two entries end at 33: 3 x 33 words do not fit 60.
  r <- drive(oneway_args(workspace = 60), design = list(entries = 2))
  expect_identical(r$error, paste0("Insufficient memory; workspace is approx 0.00048Mb, suggest 0.001584Mb\n",
                                   "Insufficient workspace for the design: a workspace of at least 99 words ",
                                   "(approx 0.000792Mb) is needed.\n"))
  # 20 records of a 20-level fixed factor: the dense block of 22 equations
  # needs lxbase 73 + 22 x 23 + 2 x 22 words.
  d <- data.frame(y = seq(1, 20) / 3, f = factor(sprintf("l%02d", 1:20)))
  # Both name the workspace of 624 words the dense block needs.
  short <- paste0("Not enough space: set workspace option\nInsufficient workspace for the dense block: a workspace ",
                  "of at least 624 words (approx 0.004992Mb) is needed.\n")
  r <- drive(fit_args(d, "y", fixed = "f", options = list(workspace = 200)))
  expect_identical(r$error, short)
  r <- drive(fit_args(d, "y", fixed = "f", options = list(workspace = 623, maxit = 1L)))
  expect_identical(r$error, short)
  r <- drive(fit_args(d, "y", fixed = "f", options = list(workspace = 624, maxit = 1L)), list(list(loglik = -1)))
  expect_null(r$error)
})

test_that("a failed design step stops the fit with its message", {
  r <- drive(oneway_args(), list(list(loglik = -1)), design = list(fault = 4, message = "Faulted forming design matrix"))
  expect_identical(r$error, "Faulted forming design matrix\n")
  expect_identical(r$passes, 0L)
  r <- drive(oneway_args(), design = list(fault = 9))
  expect_identical(r$error, "Failed to form the design matrix; ifault: 9\n")
})

test_that("basis-function tables need their environment", {
  args <- oneway_args()
  attr(args[[1]], "mbf.env") <- NULL
  expect_identical(drive(args)$error, "Expecting an environment for mbf tables\n")
})

test_that("keepGammas resets oscillating parameters and pulls failed ones back", {
  kg <- function(calls, ev, up, tgamma = c(3L, 3L), rgmstr = c(1L, 1L), oscillate = 1L, step = 0.5)
    driver_call("probe_keepGammas", calls, ev, up, as.integer(tgamma), as.integer(rgmstr),
                as.integer(oscillate), step)
  # Seven accepted passes of a parameter that zig-zags; the log-likelihood
  # turns at the seventh, where the oscillation test runs.
  zig <- c(1, 2, 1, 2, 1, 2, 1)
  ll <- c(-10, -9, -8, -7, -6, -5.5, -6)
  calls <- cbind(1:7, 0, ll)
  ev <- cbind(zig, c(5, 5, 5, 5, 5, 5, 5))
  up <- cbind(zig + 1, c(5, 5, 5, 5, 5, 5, 5.01))
  cases <- list(
    list("zig-zag reset", list(), c((1 + 2) / 2, 5.01, 0.2)),
    list("no resets without oscillate", list(oscillate = 0L), c(2, 5.01, 0.5)),
    list("type 2 is never reset", list(tgamma = c(2L, 3L)), c(2, 5.01, 0.5)),
    list("fixed is never reset", list(rgmstr = c(4L, 1L)), c(2, 5.01, 0.5)))
  for (cs in cases) {
    w <- character()
    out <- withCallingHandlers(do.call(kg, c(list(calls, ev, up), cs[[2]])),
                               warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })
    expect_identical(out[[7]][1:3], cs[[3]], info = cs[[1]])
    expect_identical(length(w), as.integer(cs[[3]][3] != 0.5), info = cs[[1]])
  }
  expect_warning(kg(calls, ev, up), "Oscillating parameter\\(s\\) reset to average value \\(iteration 7\\)")

  # Failed passes (mode -1) after one accepted pass at 1, 2, 4.
  fail <- function(ev2) {
    out <- kg(rbind(c(1, 0, -5), c(2, -1, -9)), rbind(c(1, 2, 4), ev2), rbind(c(1, 2, 4), c(9, 9, 9)),
              tgamma = c(3L, 3L, 3L), rgmstr = c(1L, 1L, 1L))
    out[[2]]
  }
  rel <- function(e, k) abs(e - k) / (abs(k) + abs(e))
  # Relative changes 0.1, 0.2, 0.3 average 0.2; each value moves 90% back.
  e <- c(1 * 11 / 9, 2 * 1.5, 4 * 13 / 7)
  expect_equal(rel(e, c(1, 2, 4)), c(0.1, 0.2, 0.3))
  out <- fail(e)
  expect_equal(out[1:3], 0.9 * c(1, 2, 4) + (1 - 0.9) * e)
  expect_equal(out[5], 0.2)
  # A parameter evaluated at 0 keeps its update and does not count; one
  # parameter alone gives its own change.
  out <- fail(c(0, 0, 4 * 13 / 7))
  expect_identical(out[1:2], c(9, 9))
  expect_equal(out[5], 0.3)
})

test_that("user-defined variance functions fill their blocks", {
  on.exit(suppressWarnings(rm("velmor_test_own", "velmor_test_seen", envir = globalenv())))
  own <- function(f) assign("velmor_test_own", f, envir = globalenv())
  run <- function(G, kappa, room = 100L, fname = "velmor_test_own")
    driver_call("probe_aidown", as.integer(G), as.numeric(kappa), fname, as.integer(room))
  lower <- function(x) x[upper.tri(x, diag = TRUE)]  # the lower triangle by rows
  m <- matrix(c(4, 1, 0, 0, 1, 5, 2, 0, 0, 2, 6, 1, 0, 0, 1, 7), 4)
  before <- c(-7, -7)

  own(function(order, kappa) {
    assign("velmor_test_seen", list(order, kappa), envir = globalenv())
    list(m, 2 * m, 3 * m)
  })
  out <- run(4, c(0.5, 2), room = 30)
  expect_identical(get("velmor_test_seen", envir = globalenv()), list(4L, c(0.5, 2)))
  expect_identical(out[[1]], c(before, lower(m), lower(2 * m), lower(3 * m)))
  expect_identical(out[[2]], c(-7, 9, 0, -7))

  # Inverses: the matrix as it is, each derivative negated; flag -1.
  own(function(order, kappa) structure(list(m, 2 * m, 3 * m), INVERSE = TRUE))
  out <- run(4, c(0.5, 2), room = 30)
  expect_identical(out[[1]], c(before, lower(m), -lower(2 * m), -lower(3 * m)))
  expect_identical(out[[2]], c(-7, 9, -1, -7))

  # A diagonal as G values: form 8, flag 2, or -2 for inverses.
  own(function(order, kappa) list(c(1, 2, 3, 4), c(0, 1, 0, 1)))
  out <- run(4, 0.5, room = 20)
  expect_identical(out[[1]][3:10], c(1, 2, 3, 4, 0, 1, 0, 1))
  expect_identical(out[[2]][2:3], c(8, 2))
  own(function(order, kappa) structure(list(c(1, 2, 3, 4), c(0, 1, 0, 1)), INVERSE = 1L))
  out <- run(4, 0.5, room = 20)
  expect_identical(out[[1]][3:10], c(1, 2, 3, 4, 0, -1, 0, -1))
  expect_identical(out[[2]][2:3], c(8, -2))

  # Triplets on the diagonal leave the rest of their block 0; with no
  # parameters there is one block.
  own(function(order, kappa) list(cbind(1:3, 1:3, c(5, 6, 7))))
  out <- run(3, numeric(0), room = 6)
  expect_identical(out[[1]], c(before, 5, 0, 6, 0, 0, 7))
  expect_identical(out[[2]], c(-7, 9, 1, -7))

  errors <- list(
    list(function(order, kappa) list(m, m), 4, c(0.5, 2), "Function velmor_test_own must return a list of length 3.\n"),
    list(function(order, kappa) m, 4, numeric(0), "Function velmor_test_own must return a list of length 1.\n"),
    list(function(order, kappa) list(diag(5)), 4, numeric(0), "Structure mismatch: 5 4\n"),
    list(function(order, kappa) list(letters[1:4]), 4, numeric(0), "Invalid object returned by velmor_test_own.\n"),
    list(function(order, kappa) list(data.frame(a = 1:4)), 4, numeric(0), "Invalid object returned by velmor_test_own.\n"),
    list(function(order, kappa) list(as.numeric(1:11)), 4, numeric(0),
         "Function velmor_test_own returned more values than the 10 its structure has room for.\n"),
    list(function(order, kappa) list(cbind(1, 2, 5)), 3, numeric(0),
         "Triplet 1 returned by velmor_test_own is not in the lower triangle of order 3.\n"),
    list(function(order, kappa) stop("user failure"), 4, numeric(0), "Function velmor_test_own failed: user failure\n"))
  for (e in errors) {
    own(e[[1]])
    expect_identical(tryCatch(run(e[[2]], e[[3]]), error = conditionMessage), e[[4]], info = e[[4]])
  }
  expect_identical(tryCatch(run(4, numeric(0), fname = "velmor_test_undefined"), error = conditionMessage),
                   "No definition for function velmor_test_undefined.\n")
})

test_that("foo calls a function with its order and kappa", {
  f <- function(order, kappa) list(order, kappa)
  expect_identical(.Call("foo", f, 2L, c(0.1, 0.2), PACKAGE = "velmor"), list(2L, c(0.1, 0.2)))
  expect_error(.Call("foo", function(order, kappa) stop("inside"), 1L, 1, PACKAGE = "velmor"), "inside")
})

test_that("the workspace is laid out from the options and the model tables", {
  df <- fit_args(oneway_data(), "y")[[1]]
  attr(df, "Contr") <- list(c(7L, 8L), c(4L, 5L, 6L))
  # Factor 1 the response (data column 1), factor 2 a contrast factor whose
  # table is element 2 of "Contr", three values.
  tables <- list(inter = c(0L, 0L, 0L, 0L, -25L, 2L, 1L, 3L), flev = c(1L, 3L), nlev = c(1L, 1L),
                 plusnn = c(1L, 0L), CfacNum = 0L, ntrt = 1L, ngamma = 4L, nfrstg = 3L)
  lay <- function(kyxz0 = 10L, ...) {
    w <- NULL
    out <- capture.output(w <- driver_call("probe_wrkspace", df, tables, fit_options(list(...)), kyxz0))
    c(w, list(out))
  }
  w <- lay(workspace = 1e6, trace = 1L, maxit = 3L, debug = 2L)
  expect_identical(w[[1]], c(1e6, 13, 19, 19))
  expect_identical(w[[2]][6], 10)             # the table's start replaces the second value
  expect_identical(w[[3]][11:13], c(4, 5, 6))
  expect_identical(w[[4]], 1)                 # kplusn: the response's data column
  expect_identical(w[[5]], 1)                 # kplusf: its factor
  expect_identical(w[[6]], rep(list(rep(-1e-37, 6)), 3))
  expect_identical(w[[7]], c(2 + 3 + 2 * 2 + 1, 4, 24, 2, 3))
  expect_identical(w[[8]], 1L)                # the integer section starts at word lenx / 2
  expect_identical(nchar(w[[9]]), 2L * 48L + 1L)
  expect_identical(w[[10]], character(0))     # no progress message below 5e8 words

  w <- lay(workspace = 1e6, maxit = 0L, debug = 0L)
  expect_length(w[[6]], 0)
  expect_identical(w[[1]][3:4], c(0, 0))
  tables$inter[5:6] <- c(0L, 0L)
  expect_identical(lay(kyxz0 = 0L, workspace = 1e3)[[1]][2], 0)
  # A contrast table shorter than the factor's count is an error.
  tables$inter[5:8] <- c(-25L, 1L, 1L, 3L)
  expect_error(lay(workspace = 1e3), "asks for 3 levels of a table of 2")
})

test_that("basis-function rows are found within 1e-7 of the table's values", {
  df <- fit_args(data.frame(y = 1:5, x = c(2.0, 3.00000005, 2.5, NA, 1.0)), "y")[[1]]
  # Rows come back from the last record to the first, then the miss count
  # (a missing value is no miss).
  expect_identical(driver_call("probe_zed", df, 2L, c(1, 2, 3), 0L), c(1, 0, 0, 3, 2, 1))
  # The nearest row instead: 2.5 less 1e-7 lies below the midpoint.
  expect_identical(driver_call("probe_zed", df, 2L, c(1, 2, 3), 1L), c(1, 0, 2, 3, 2, 1))
})

# One-way data with a covariate x on three values, fitted as a random term
# of two columns of the given kind (first inter value and table number).
covariate_args <- function(kind, table) {
  d <- data.frame(y = c(4.1, 5.3, 6.0, 5.2, 7.1, 6.6, 4.8, 5.9), x = c(1, 2, 3, 1, 2, 3, 1, 2),
                  g = factor(c("a", "a", "b", "b", "c", "c", "d", "d")))
  args <- fit_args(d, "y", random = c("x", "g"))
  m <- args[[2]]
  fx <- match("x", m$facnam)
  m$inter[, fx] <- c(kind, table, 1L, if (kind == -24L) 2L else 0L)
  m$flev[fx] <- 2L
  m$neq <- m$neq + 1L
  m$equations$random["x", 2] <- 2L
  m$equations$random["g", 1] <- m$equations$random["g", 1] + 1L
  args[[2]] <- m
  args[[5]]$x$variance$struc[1] <- 2L
  args
}

test_that("basis-function and spline tables are placed behind the record tables", {
  # A basis-function table of 3 values and 2 columns, registered at 0: the
  # record tables from key 2 (9 + 8) = 34 end at 50, so the table rows of
  # the records start at integer 2 x 26 and kyxz moves on to (52 + 9) / 2.
  args <- covariate_args(-24L, 1L)
  env <- new.env()
  env$mbfAttr <- list(list(nux = 3L, ncz = 2L))
  env$mbFrames <- list(c(1, 2, 3, 0.1, 0.2, 0.3, 1, 2, 3))
  attr(args[[1]], "mbf.env") <- env
  r <- drive(args, list(list(loglik = -1)))
  expect_null(r$error)
  b <- r$log$blocks
  expect_identical(b[[1]], c(0, 3, 52, 1, 2, 3, 1, 2, 3, 1, 2))
  expect_identical(r$log$layout[c(8, 9, 12)], c(30, 34, 1))
  expect_identical(b[[2]][3], 2)                 # flev: the columns
  expect_identical(b[[3]][9:12], c(-24, 1, 1, 3))  # the fourth value: the table's rows
  # Later interactions of the term take its new size: the product of the
  # sizes (g, x) becomes (4, 2); a positive first size times 2; a negative
  # one with the count equal to the second size: count and second size 2.
  m <- args[[2]]
  m$facnam <- c(m$facnam, "g:x", "g.x2", "g.x3")
  m$inter <- cbind(m$inter, c(4L, 3L, 4L, 1L), c(4L, 3L, 3L, 5L), c(4L, 3L, -1L, 9L))
  m$flev <- c(m$flev, 4L, 9L, 9L)
  m$nlev <- c(m$nlev, 0L, 0L, 0L)
  m$faconst <- c(m$faconst, 0, 0, 0)
  m$varLevels <- c(m$varLevels, list("g:x" = "g:x", g.x2 = "g.x2", g.x3 = "g.x3"))
  args2 <- replace(args, 2, list(m))
  b <- drive(args2, list(list(loglik = -1)))$log$blocks
  expect_identical(b[[2]][5:7], c(8, 6, 2))
  expect_identical(matrix(b[[3]], 4)[3:4, 5:7], matrix(c(4, 2, 3, 2, -1, 2), 2))

  args[[2]]$inter[2, 3] <- 2L
  expect_identical(drive(args)$error, "Factor 2 must be predefined with mbf\n")

  # A spline of 2 columns at 3 points: the block (17, 17 + 3, 2 (20 + 3 x 2)).
  args <- covariate_args(-3L, 0L)
  r <- drive(args, list(list(loglik = -1)), spline = list(ncz = 2, npoints = 3))
  expect_null(r$error)
  b <- r$log$blocks
  expect_identical(b[[1]], c(17, 20, 52, rep(c(2, 1), 4)))
  expect_identical(b[[3]][9:12], c(-3, 1, 1, 3))
  expect_identical(r$log$layout[8], 30)
  expect_identical(drive(args, spline = list(ncz = 0, npoints = 3))$error, "Insufficient points for spline: x\n")
})

test_that("the library's design step gives the columns of model.matrix", {
  # Factors A (3 levels) and B (2), a covariate x with a zero, and the
  # interaction A:B: the triplets (row, equation from 0, value) are the
  # response followed by the non-zero columns of model.matrix with full
  # indicator coding, the interaction's levels ordered with A varying
  # slowest. A second fit of the same arguments gives the same triplets.
  d <- data.frame(y = c(5.1, 4.8, 6.2, 5.9, 5.5, 6.8, 0, 7.25),
                  A = factor(c("a", "b", "c", "a", "b", "c", "c", "a")),
                  x = c(1.5, 0, 2.5, 3, 1, 0.25, -2, 4),
                  B = factor(c("p", "q", "p", "q", "q", "p", "q", "p")))
  args <- fit_args(d, "y", fixed = c("A", "x", "A:B"), options = list(design = 1L, maxit = 1L))
  full <- lapply(d[c("A", "B")], contrasts, contrasts = FALSE)
  X <- model.matrix(~ A + x + A:B, d, contrasts.arg = full)
  ab <- as.vector(outer(levels(d$A), levels(d$B), function(a, b) paste0("A", a, ":B", b)))
  ab <- as.vector(t(matrix(ab, nlevels(d$A))))
  X <- cbind(y = d$y, X[, c("(Intercept)", paste0("A", levels(d$A)), "x", ab)])
  want <- do.call(rbind, lapply(seq_len(nrow(X)), function(i) {
    j <- c(1, which(X[i, -1] != 0) + 1)
    cbind(i, j - 1, X[i, j])
  }))
  dimnames(want) <- NULL
  for (run in 1:2) {
    r <- drive(args, list(list(loglik = -10, s37 = 1000)), design = list(real = 1))
    expect_null(r$error)
    expect_identical(do.call(rbind, r$log$design), want)
  }
})

test_that("each fit starts the parameter history afresh", {
  g <- list(g = list(variance = fit_entry("idv", c("g!g.var" = 0.1), tgamma = 3L, struc = fit_rec(4))))
  args <- fit_args(oneway_data(), "y", random = "g", gstruc = g, options = list(oscillate = 1L, maxit = 8L))
  # The parameter zig-zags between 0.2 and 0.3; the log-likelihood turns at
  # the seventh pass, the first at which the history is tested.
  ll <- c(-20, -19, -18, -17, -16, -15, -15.5, -14)
  upd <- rep(c(0.2, 0.3), 4)
  passes <- lapply(1:8, function(i) list(loglik = ll[i], gamma = c(0, 0, upd[i], 1)))
  for (fit in 1:2) {
    r <- drive(args, passes)
    expect_identical(trimws(r$warnings), c("Oscillating parameter(s) reset to average value (iteration 7).",
                                           "Log-likelihood not converged",
                                           "Some components changed by more than 1% on the last iteration."),
                     info = fit)
    # The reset value (0.3 + 0.2) / 2 reaches pass 8.
    expect_equal(r$log$seen[[8]][8], 0.25, info = fit)
  }
})

test_that("debug prints the workspace and the arguments of the design step", {
  old <- setwd(tempdir())  # debug 1 writes the trace channels here
  on.exit(setwd(old))
  r <- drive(oneway_args(debug = 1L), list(list(loglik = -10), list(loglik = -10, s37 = 1000)))
  expect_null(r$error)
  w <- match("WORK+++++++++++++++", r$out)
  expect_identical(r$out[w + 1:2], c("kplusn:    1", "kplusf:    1"))
  k <- match("Call to k4dsgn", r$out)
  expect_identical(r$out[k + c(1, 3:9)],
                   c("debug 1 dvmdlu 19", "key 16 lyxz 17 kyxz 17 kdbase 999999 lenx 1000000",
                     "kwt 0 kwtcol 1 ncol 0 ncol2 0 actrow 0 mkr 0 dpmv -1e-37", "nfact 3 nfactp 2 submod 0",
                     "kplusn:  1", "kuni:  0  0  0", "kplusf:  1",
                     "kzbkey:         0         0         0"))
  expect_match(r$out[k + 2], "^nrow 8 lbin 2 mvmeth -?[0-9]+ mvinclude 0 nycol [0-9]+ nan 0 ntrt 1$")
})

test_that("Cfixed and Csparse are NA with a warning when the last pass left no inverse", {
  args <- fit_args(oneway_data(), "y", random = "g", Cfac = "g", options = list(Cfixed = 1L))
  r <- drive(args, list(list(loglik = -10, s37 = 1000)))
  expect_null(r$error)
  expect_identical(r$res$Cfixed, NA_real_)
  expect_identical(r$res$Csparse, NA_real_)
  na <- sprintf("The inverse of the mixed-model equations is not available after the last iteration; \"%s\" is NA.",
                c("Cfixed", "Csparse"))
  expect_identical(intersect(trimws(r$warnings), na), na)
})
