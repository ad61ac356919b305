# The score vector of one iteration (the trace parts and the quadratic part
# folded from the scale parameter's row) against central differences of the
# dense REML log-likelihood, at parameters away from the optimum: in the
# ratio form the log-likelihood profiled over the residual variance, whose
# own score is then 0; in the multi-section form the variances themselves.

test_that("scores equal central differences of the dense REML log-likelihood", {
  d <- crossed_data()
  ped <- random_pedigree(40, base = 10, window = 20, seed = 4)
  Ainv <- ainverse_call(ped$s, ped$d)
  Aped <- solve(triplets_dense(Ainv, 40))
  set.seed(4)
  animal <- factor(c(1:40, sample(11:40, 15)), levels = 1:40)
  dp <- data.frame(a = animal, y = round(5 + drop(t(chol(Aped)) %*% rnorm(40))[animal] + rnorm(length(animal)), 3))
  lay <- layout_data()
  section <- function(rows, name) list(variance = fit_entry("idv", setNames(1, paste0(name, "!variance")),
                                                            size = length(rows)),
                                       units = fit_entry("id", NA_real_, struc = fit_rec(length(rows), 0)))
  gs <- function(term, v) setNames(list(list(variance = fit_entry("idv", setNames(v, paste0(term, "!", term, ".var")),
                                                                  struc = fit_rec(fit_nlev(d, term))))), term)
  cases <- list(
    crossed = list(
      args = fit_args(d, "y", fixed = "x", random = c("A", "B"), gstruc = c(gs("A", 0.4), gs("B", 2.5)),
                      options = list(maxit = 1L, score = 1L)),
      th = c(0.4, 2.5),
      ll = function(th) reml_dense(d$y, cbind(1, d$x), list(list(Z = indicator(d$A), gamma = th[1]),
                                                            list(Z = indicator(d$B), gamma = th[2])))$ll,
      scores = 1:2, scale = 3),
    pedigree = list(
      args = fit_args(dp, "y", random = "a", known = list(a = list(matrix = unclass(Ainv), inverse = 1L)),
                      options = list(maxit = 1L, score = 1L)),
      th = 0.1,
      ll = function(th) reml_dense(dp$y, matrix(1, nrow(dp), 1), list(list(Z = indicator(dp$a), A = Aped,
                                                                          gamma = th[1])))$ll,
      scores = 1, scale = 2),
    sections = list(
      args = fit_args(lay, "y", random = "g", rstruc = list(s1 = section(1:5, "s1"), s2 = section(6:12, "s2")),
                      options = list(maxit = 1L, score = 1L)),
      th = c(0.1, 1, 1),
      ll = function(th) reml_dense(lay$y, matrix(1, 12, 1), list(list(Z = indicator(lay$g), gamma = th[1])),
                                   list(list(rows = 1:5, sigma = th[2]), list(rows = 6:12, sigma = th[3])))$ll,
      scores = 2:4, scale = 1))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    p <- ai_pass(cs$args, mode = 0L)
    expect_identical(p$ifault, 0L, label = nm)
    want <- numeric_score(cs$ll, cs$th)
    expect_equal(p$score[cs$scores], want, tolerance = 1e-6, label = nm)
    # The scale parameter's own score is folded away.
    expect_identical(p$score[cs$scale], 0, label = nm)
  }
})
