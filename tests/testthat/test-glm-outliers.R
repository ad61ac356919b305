# The outlier columns that option aom adds to "residuals" and
# "coefficients" hold NA where no outlier statistic was computed.

test_that("the widened residual and coefficient columns are NA, not memory", {
  d <- glmm_data(21, n = 24, q = 4)
  d$y <- round(1 + d$x + d$u + rnorm(nrow(d), 0, 0.5), 3)
  r <- run_fit_collect(fit_args(d, "y", fixed = c("A", "x"), random = "g", options = list(aom = 1L)))
  expect_null(r$error)
  expect_identical(dim(r$res$residuals), c(24L, 4L))
  expect_identical(dim(r$res$coefficients), c(9L, 3L))
  expect_true(all(is.finite(r$res$residuals[, 1])) && all(is.na(r$res$residuals[, 2:4])))
  expect_true(all(is.finite(r$res$coefficients[, 1])) && all(is.na(r$res$coefficients[, 2:3])))
})
