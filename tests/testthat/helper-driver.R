# The fit driver against the scripted core of tests/testthat/probe/driver.cpp:
# the package's sources with the driver bound to a core that follows a
# script of passes set from R.

`%||%` <- function(a, b) if (is.null(a)) b else a

driver_call <- function(name, ...) {
  dll <- probe_dll("driver.cpp", package = TRUE, drop = "front/AIwork_core.cpp")
  .Call(getNativeSymbolInfo(name, dll), ...)
}

# Calls f() and collects its result (NULL after an R error), the texts of its
# warnings and of its error as R gives them, and the printed lines.
call_collect <- function(f) {
  warnings <- character()
  err <- NULL
  res <- NULL
  out <- capture.output(
    res <- tryCatch(
      withCallingHandlers(f(), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
      error = function(e) {
        err <<- conditionMessage(e)
        NULL
      }))
  list(res = res, out = out, warnings = warnings, error = err)
}

# Runs aidata of the probe on fit_args-style arguments with a script: a list
# of passes (each a named list: ifault, loglik, sigma2, nedf, nwv, nsing,
# s3, s5, s10, s23, s25, s36, s37, s49, gamma), and the behaviours of the
# design step, the spline routine, the GLM step and the prediction design
# (prd: npv, lenvar, lenhead, codes, nmsg, ifault, status per table,
# lastnode). Returns the result, the printed lines, the warnings, the error
# text, what the core saw and, in prd, what the prediction design was handed
# and the prediction workspace the hand-over left.
drive <- function(args, passes = list(), design = list(), spline = list(), glm = list(), prd = list()) {
  driver_call("probe_script", passes, design, spline, glm)
  driver_call("probe_prd_script", prd)
  r <- call_collect(function() do.call(driver_call, c(list("aidata"), args)))
  log <- driver_call("probe_log")
  list(res = r$res, out = r$out, warnings = r$warnings, error = r$error, log = log,
       prd = driver_call("probe_prd_log"), passes = length(log$seen), iters = vapply(log$seen, `[`, 0, 1))
}

oneway_args <- function(...) fit_args(oneway_data(), "y", random = "g", options = list(...))

# The prediction design of a fit with the library's own core
# (tests/testthat/probe/prediction_design.cpp): runs the fit on args and
# returns the design rows as an L matrix (cells x equations 2 .. neq, the
# columns named by coefficient), the request arrays as the design left
# them, its counts (npv, lenvar, prdcount, ifault, nmsg, lenhead) and the
# fit's result, printed lines, warnings and error.
design_rows <- function(args) {
  dll <- probe_dll("prediction_design.cpp", package = TRUE, drop = "front/AIwork_core.cpp")
  call <- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)
  r <- call_collect(function() do.call(call, c(list("aidata"), args)))
  log <- call("probe_design_log")
  neq <- args[[2]]$neq
  npv <- log$counts[1]
  L <- matrix(0, max(npv, 0), neq)
  tr <- matrix(log$triplets, 3)
  if (ncol(tr) > 0) L[cbind(tr[1, ], tr[2, ])] <- tr[3, ]
  L <- L[, -1, drop = FALSE]
  list(L = L, log = log, res = r$res, out = r$out, warnings = r$warnings, error = r$error)
}
