# Builds test-only shared objects from tests/testthat/probe/<file> with the
# package sources, once per test run and file. Skips when the sources are not
# at hand (for example under R CMD check, which tests without the source
# tree).
probe_env <- new.env()

# VELMOR_PROBE_SRC names another built copy of the sources (the sanitized
# build's, in scripts/test-r-asan).
probe_src <- function() {
  src <- Sys.getenv("VELMOR_PROBE_SRC")
  if (!nzchar(src)) src <- testthat::test_path("..", "..", "src")
  src <- normalizePath(src, mustWork = FALSE)
  if (!file.exists(file.path(src, "front", "rguard.h"))) return(NULL)
  src
}

# A probe that calls the package's own compiled code (not a copy of it) links
# against the installed package: link_package = TRUE. With package = TRUE
# the probe is built with all package sources instead (copied to the build
# directory) except those named in drop, which the probe replaces.
probe_dll <- function(file, link_package = FALSE, package = FALSE, drop = character()) {
  if (is.null(probe_env[[file]])) {
    src <- probe_src()
    if (is.null(src)) testthat::skip("package sources not available")
    # Headers the probes share.
    inc <- normalizePath(testthat::test_path("probe"))
    # Probes built with the package sources share one copy of them per set of
    # dropped files and R session, so that its objects are compiled once.
    dir <- if (package) {
      file.path(tempdir(), paste0("probe-package", paste0("-", gsub("[^A-Za-z0-9]", "_", sort(drop)), collapse = "")))
    } else {
      tempfile("probe")
    }
    fresh <- !dir.exists(dir)
    dir.create(dir, showWarnings = FALSE)
    file.copy(testthat::test_path("probe", file), dir, overwrite = TRUE)
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    sources <- character()
    if (package) {
      files <- list.files(src, pattern = "\\.(cpp|h)$", recursive = TRUE)
      if (fresh) {
        for (d in unique(dirname(files))) dir.create(file.path("src", d), recursive = TRUE, showWarnings = FALSE)
        file.copy(file.path(src, files), file.path("src", files), copy.date = TRUE)
        # The package build's objects that are newer than every header come
        # along (make then compiles only what is newer than its object).
        objects <- list.files(src, pattern = "\\.o$", recursive = TRUE)
        headers <- grep("\\.h$", files, value = TRUE)
        newest <- max(file.mtime(file.path(src, headers)))
        objects <- objects[file.mtime(file.path(src, objects)) > newest]
        file.copy(file.path(src, objects), file.path("src", objects), copy.date = TRUE)
      }
      sources <- setdiff(grep("\\.cpp$", files, value = TRUE), drop)
      sources <- file.path("src", sources[dirname(sources) != "."])
      src <- file.path(dir, "src")
    }
    # The package sources order with METIS and AMD, found where configure
    # found them (its src/Makevars).
    libs <- configured(src, "PKG_LIBS")
    Sys.setenv(PKG_CPPFLAGS = paste("-I", shQuote(src), "-I", shQuote(inc),
                                    if (package) sub("^-I\\.( |$)", "", configured(src, "PKG_CPPFLAGS")) else ""),
               PKG_CXXFLAGS = "-std=gnu++17 -ffp-contract=off -fno-strict-aliasing",
               PKG_LIBS = paste(if (link_package) shQuote(velmor_so()) else "",
                                if (package) libs else ""),
               MAKEFLAGS = if (nzchar(Sys.getenv("MAKEFLAGS"))) Sys.getenv("MAKEFLAGS")
                           else paste0("-j", max(1L, parallel::detectCores(), na.rm = TRUE)))
    so <- sub("\\.cpp$", ".so", file)
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, file, sources),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("probe build failed:\n", paste(out, collapse = "\n"))
    probe_env[[file]] <- dyn.load(file.path(dir, so))
  }
  probe_env[[file]]
}

# The value of a variable that configure wrote into the package sources'
# src/Makevars (METIS's and AMD's flags), or its defaults without one.
configured <- function(src, name) {
  defaults <- c(PKG_CPPFLAGS = "-I/usr/include/suitesparse", PKG_LIBS = "-lmetis -lamd")
  mk <- file.path(src, "Makevars")
  line <- if (file.exists(mk)) grep(paste0("^", name, " *="), readLines(mk), value = TRUE) else character()
  if (!length(line)) return(defaults[[name]])
  trimws(sub("^[^=]*=", "", line[1]))
}

# Calls routine name of the probe built from file.
probe_call <- function(name, ..., file = "probe.cpp", link_package = FALSE) {
  .Call(getNativeSymbolInfo(name, probe_dll(file, link_package)), ...)
}

# The shared object of the installed package, loaded by the tests.
velmor_so <- function() {
  so <- getLoadedDLLs()[["velmor"]][["path"]]
  if (is.null(so) || !file.exists(so)) testthat::skip("the package's shared object is not loaded")
  so
}
