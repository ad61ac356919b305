test_that("every entry point is registered", {
  dll <- getLoadedDLLs()[["velmor"]]
  calls <- names(getDLLRegisteredRoutines(dll)$.Call)
  expect_setequal(calls, c("aidata", "foo", "aimatrix", "ainverse", "qelvgram",
                           "sortped", "spl_knots", "splinek", "us2fa", "smisg"))
})
