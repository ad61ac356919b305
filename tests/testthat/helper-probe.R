# Builds the test-only shared object of tests/testthat/probe from the
# package sources, once per test run. Skips when the sources are not at hand
# (for example under R CMD check, which tests without the source tree).
probe_env <- new.env()

probe_src <- function() {
  src <- normalizePath(testthat::test_path("..", "..", "src"), mustWork = FALSE)
  if (!file.exists(file.path(src, "front", "rguard.h"))) return(NULL)
  src
}

probe_call <- function(name, ...) {
  if (is.null(probe_env$dll)) {
    src <- probe_src()
    if (is.null(src)) testthat::skip("package sources not available")
    dir <- tempfile("probe")
    dir.create(dir)
    file.copy(testthat::test_path("probe", "probe.cpp"), dir)
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)),
               PKG_CXXFLAGS = "-std=gnu++17 -ffp-contract=off -fno-strict-aliasing")
    out <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", "-o", "probe.so", "probe.cpp"),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists("probe.so")) stop("probe build failed:\n", paste(out, collapse = "\n"))
    probe_env$dll <- dyn.load(file.path(dir, "probe.so"))
  }
  .Call(getNativeSymbolInfo(name, probe_env$dll), ...)
}
