# A sample REML fit of a one-way random-effects model on a small data set
# with two missing responses, built with the test fixture builder, printing
# the variance components and the main elements of the result.
library(velmor)
source(file.path("tests", "testthat", "helper-args.R"))

set.seed(1)
d <- data.frame(g = factor(rep(letters[1:6], each = 5)))
d$y <- 10 + rnorm(6)[as.integer(d$g)] + rnorm(nrow(d), sd = 0.5)
d <- d[c("y", "g")]
d$y[c(4, 17)] <- NA  # these records take no part; their residuals are NA

args <- fit_args(d, "y", random = "g", options = list(trace = 1L))
res <- withCallingHandlers(
  run_fit(args),
  warning = function(w) {
    message("warning: ", conditionMessage(w))
    invokeRestart("muffleWarning")
  })

cat("Result elements:", length(res), "\n")
for (el in c("gammas", "loglik", "sigma2", "nedf", "converge", "ifault")) {
  cat(sprintf("%-10s", el), format(res[[el]]), "\n")
}
vc <- res$gammas[c("g!g.var", "R!variance")] * res$sigma2
cat("variance components (g, residual):", format(vc, digits = 6), "\n")
cat("coefficients:", format(res$coefficients, digits = 6), "\n")
cat("missing responses:", sum(is.na(d$y)), "of", nrow(d), "records\n")
cat("residuals (records 1-6):", format(res$residuals[1:6], digits = 4), "\n")
cat("linear.predictors (records 1-6):", format(res$linear.predictors[1:6], digits = 4), "\n")
