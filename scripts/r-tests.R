# Runs the R tests (tests/testthat) on the installed package and fails when
# any test fails; scripts/test-all, scripts/test-r-asan and
# scripts/test-configure run it.
#   Rscript scripts/r-tests.R                  every file, one after another
#   Rscript scripts/r-tests.R QUEUE [EXTRA...]  one of several workers
# Workers given the same QUEUE directory share the test files (then the EXTRA
# scripts, sourced): each takes the next one that no worker has claimed yet
# (claims are directories made in QUEUE), so that slow files spread over the
# workers. Every file runs to its end, failures or not, and its time is
# printed.
# VELMOR_TEST_FILES: a regular expression; only the test files whose names
# match it run.
# VELMOR_TEST_RESULTS: a file to which every test's outcome is appended, one
# line each: "passed", "failed" or "skipped", a tab, then "FILE: TEST" (an
# EXTRA script, or a file that stops before its tests end, is one test).
args <- commandArgs(TRUE)
queue <- if (length(args)) args[1] else tempfile("queue")
dir.create(queue, showWarnings = FALSE, recursive = TRUE)
# The files that take longest go first; the rest follow by name.
first <- c("test-average-information.R", "test-driver.R", "test-reml-fa.R", "test-structures.R",
           "test-known.R", "test-reml-fit.R", "test-kenward-roger.R")
files <- list.files("tests/testthat", "^test-.*\\.R$")
files <- c(intersect(first, files), setdiff(files, first))
only <- Sys.getenv("VELMOR_TEST_FILES")
if (nzchar(only)) files <- grep(only, files, value = TRUE)
jobs <- c(file.path("tests/testthat", files), args[-1])
results <- Sys.getenv("VELMOR_TEST_RESULTS")

record <- function(status, name) {
  if (nzchar(results))
    cat(paste0(status, "\t", gsub("[[:cntrl:]]+", " ", name), "\n", collapse = ""), file = results, append = TRUE)
}

# The outcome of each test of a file's results.
outcomes <- function(res, file) {
  df <- as.data.frame(res)
  if (!nrow(df)) return(character())
  status <- ifelse(df$failed > 0 | df$error, "failed", ifelse(df$skipped, "skipped", "passed"))
  names(status) <- paste0(file, ": ", df$test)
  status
}

any_failed <- FALSE
for (job in jobs) {
  if (!dir.create(file.path(queue, basename(job)), showWarnings = FALSE)) next
  t0 <- proc.time()[["elapsed"]]
  status <- tryCatch({
    if (dirname(job) == "tests/testthat") {
      res <- testthat::test_file(job, package = "velmor", load_package = "installed",
                                 stop_on_failure = FALSE, reporter = "summary")
      outcomes(res, basename(job))
    } else {
      source(job, local = new.env())
      stats::setNames("passed", basename(job))
    }
  }, error = function(e) {
    message(conditionMessage(e))
    stats::setNames("failed", paste0(basename(job), ": stopped (", conditionMessage(e), ")"))
  })
  ok <- !any(status == "failed")
  record(status, names(status))
  any_failed <- any_failed || !ok
  cat(sprintf("%7.1f s  %s%s\n", proc.time()[["elapsed"]] - t0, basename(job), if (ok) "" else "  FAILED"))
}
if (any_failed) quit(status = 1)
