# The fit driver against the scripted core of tests/testthat/probe/driver.cpp:
# the package's sources with the driver bound to a core that follows a
# script of passes set from R.

`%||%` <- function(a, b) if (is.null(a)) b else a

driver_call <- function(name, ...) {
  dll <- probe_dll("driver.cpp", package = TRUE, drop = "front/AIwork_core.cpp")
  .Call(getNativeSymbolInfo(name, dll), ...)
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
  warnings <- character()
  err <- NULL
  res <- NULL
  out <- capture.output(
    res <- tryCatch(
      withCallingHandlers(
        do.call(driver_call, c(list("aidata"), args)),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        }),
      error = function(e) {
        err <<- conditionMessage(e)
        NULL
      }))
  log <- driver_call("probe_log")
  list(res = res, out = out, warnings = warnings, error = err, log = log, prd = driver_call("probe_prd_log"),
       passes = length(log$seen), iters = vapply(log$seen, `[`, 0, 1))
}

oneway_args <- function(...) fit_args(oneway_data(), "y", random = "g", options = list(...))
