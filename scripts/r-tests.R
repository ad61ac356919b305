# Runs the R tests (tests/testthat) on the installed package and fails on any
# failure; scripts/test-all and scripts/test-r-asan run it.
#   Rscript scripts/r-tests.R                  every file, one after another
#   Rscript scripts/r-tests.R QUEUE [EXTRA...]  one of several workers
# Workers given the same QUEUE directory share the test files (then the EXTRA
# scripts, sourced): each takes the next one that no worker has claimed yet
# (claims are directories made in QUEUE), so that slow files spread over the
# workers. A worker prints each file's time and stops at the first failure.
args <- commandArgs(TRUE)
if (!length(args)) {
  res <- testthat::test_dir("tests/testthat", package = "velmor", load_package = "installed",
                            stop_on_failure = TRUE, reporter = "summary")
} else {
  queue <- args[1]
  dir.create(queue, showWarnings = FALSE, recursive = TRUE)
  # The files that take longest go first; the rest follow by name.
  first <- c("test-average-information.R", "test-driver.R", "test-reml-fa.R", "test-structures.R",
             "test-known.R", "test-reml-fit.R", "test-kenward-roger.R")
  files <- list.files("tests/testthat", "^test-.*\\.R$")
  files <- c(intersect(first, files), setdiff(files, first))
  jobs <- c(file.path("tests/testthat", files), args[-1])
  for (job in jobs) {
    if (!dir.create(file.path(queue, basename(job)), showWarnings = FALSE)) next
    if (file.exists(file.path(queue, "failed"))) break
    t0 <- proc.time()[["elapsed"]]
    ok <- tryCatch({
      if (dirname(job) == "tests/testthat") {
        testthat::test_file(job, package = "velmor", load_package = "installed",
                            stop_on_failure = TRUE, reporter = "summary")
      } else {
        source(job, local = new.env())
      }
      TRUE
    }, error = function(e) {
      message(conditionMessage(e))
      FALSE
    })
    cat(sprintf("%7.1f s  %s%s\n", proc.time()[["elapsed"]] - t0, basename(job), if (ok) "" else "  FAILED"))
    if (!ok) {
      dir.create(file.path(queue, "failed"), showWarnings = FALSE)
      quit(status = 1)
    }
  }
}
