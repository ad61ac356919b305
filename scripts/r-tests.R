# Runs the R tests (tests/testthat) on the installed package and fails on any
# failure; scripts/test-all and scripts/test-r-asan run it.
res <- testthat::test_dir("tests/testthat", package = "velmor", load_package = "installed",
                          stop_on_failure = TRUE, reporter = "summary")
