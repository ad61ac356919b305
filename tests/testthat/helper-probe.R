# Builds test-only shared objects from tests/testthat/probe/<file> with the
# package sources, once per test run and file. Skips when the sources are not
# at hand (for example under R CMD check, which tests without the source
# tree).
probe_env <- new.env()

probe_src <- function() {
  src <- normalizePath(testthat::test_path("..", "..", "src"), mustWork = FALSE)
  if (!file.exists(file.path(src, "front", "rguard.h"))) return(NULL)
  src
}

probe_dll <- function(file) {
  if (is.null(probe_env[[file]])) {
    src <- probe_src()
    if (is.null(src)) testthat::skip("package sources not available")
    dir <- tempfile("probe")
    dir.create(dir)
    file.copy(testthat::test_path("probe", file), dir)
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)),
               PKG_CXXFLAGS = "-std=gnu++17 -ffp-contract=off -fno-strict-aliasing")
    so <- sub("\\.cpp$", ".so", file)
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, file),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("probe build failed:\n", paste(out, collapse = "\n"))
    probe_env[[file]] <- dyn.load(file.path(dir, so))
  }
  probe_env[[file]]
}

# Calls routine name of the probe built from file.
probe_call <- function(name, ..., file = "probe.cpp") {
  .Call(getNativeSymbolInfo(name, probe_dll(file)), ...)
}
