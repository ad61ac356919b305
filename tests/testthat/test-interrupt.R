# A user interrupt (SIGINT, as Ctrl-C sends it) during a long fit ends the
# fit with the R error "interrupted", promptly and inside the iteration, and
# leaves no scratch file; a later fit in the same session runs normally. The
# fit runs in a child R process that the test interrupts.

test_that("an interrupted fit ends with the error 'interrupted'", {
  skip_on_os("windows")
  rscript <- file.path(R.home("bin"), "Rscript")
  skip_if_not(file.exists(rscript))
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  marker <- file.path(dir, "started")
  result <- file.path(dir, "result.rds")
  script <- file.path(dir, "fit.R")
  lib <- dirname(system.file(package = "velmor"))
  # Two crossed random factors of 2000 levels on 20000 records: one iteration
  # takes many seconds, and maxit asks for 1000 of them.
  writeLines(c(
    sprintf("loadNamespace('velmor', lib.loc = %s)", deparse(lib)),
    sprintf("source(%s)", deparse(normalizePath(testthat::test_path("helper-args.R")))),
    "set.seed(1)",
    "n <- 20000",
    "d <- data.frame(y = rnorm(n), a = factor(sample(1:2000, n, TRUE)), b = factor(sample(1:2000, n, TRUE)))",
    "args <- fit_args(d, 'y', random = c('a', 'b'), options = list(maxit = 1000L, workspace = 2e7))",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(marker)),
    "err <- tryCatch({ run_fit(args); NULL }, error = function(e) conditionMessage(e))",
    "ended <- Sys.time()",
    "scratch <- list.files(tempdir(), pattern = '^TEMPWV')",
    "small <- suppressWarnings(run_fit(fit_args(oneway_data(), 'y', fixed = 'g')))",
    sprintf("saveRDS(list(err = err, ended = ended, scratch = scratch, after = small$ifault), %s)",
            deparse(paste0(result, ".part"))),
    sprintf("file.rename(%s, %s)", deparse(paste0(result, ".part")), deparse(result))), script)
  system2(rscript, c("--vanilla", shQuote(script)), stdout = file.path(dir, "out"), stderr = file.path(dir, "err"),
          wait = FALSE)
  wait_for <- function(path, seconds) {
    limit <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < limit) Sys.sleep(0.1)
    file.exists(path)
  }
  expect_true(wait_for(marker, 120))
  pid <- as.integer(readLines(marker))
  Sys.sleep(1)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  finished <- wait_for(result, 60)
  if (!finished) tools::pskill(pid, tools::SIGKILL)
  expect_true(finished, info = paste(readLines(file.path(dir, "err")), collapse = "\n"))
  skip_if_not(finished)
  r <- readRDS(result)
  expect_identical(r$err, "interrupted")
  # At once: an iteration of this fit takes far longer.
  expect_lt(as.numeric(difftime(r$ended, sent, units = "secs")), 5)
  expect_length(r$scratch, 0)
  expect_identical(r$after, 0L)
})
