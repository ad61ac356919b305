# The AI matrix of one iteration against 1/2 (dV_i P y)' P (dV_j P y) built
# densely from V and its derivatives, in the iteration's parametrization and
# scaling (run mode 3: formed and scaled, before the scale parameter's fold).

expect_ai <- function(p, ref, order, label) {
  expect_identical(p$ifault, 0L, label = label)
  expect_identical(p$nwv, length(order), label = label)
  expect_equal(p$ai, ai_dense(ref, order), tolerance = 1e-9, label = label)
  expect_equal(p$loglik, ref$ll, tolerance = 1e-10, label = label)
  expect_equal(p$sigma2, ref$sigma2, tolerance = 1e-10, label = label)
}

test_that("the one-way example gives its AI matrix", {
  d <- data.frame(y = c(4.2, 5.1, 3.9, 6.8, 7.4, 6.1, 5.0, 4.4, 5.9, 8.1, 7.2, 7.9), g = factor(rep(1:4, each = 3)))
  g <- list(variance = fit_entry("idv", c("g!g.var" = 0.5), struc = fit_rec(4)))
  p <- ai_pass(fit_args(d, "y", random = "g", gstruc = list(g = g), options = list(maxit = 1L)))
  expect_equal(p$ai, c(5.72, 4.766667, 5.5), tolerance = 1e-6)
  ref <- reml_dense(d$y, matrix(1, 12, 1), list(list(Z = indicator(d$g), gamma = 0.5)))
  expect_ai(p, ref, c("term1", "scale"), "one-way")
})

test_that("crossed and nested random factors give the dense AI matrix", {
  d <- crossed_data()
  X <- cbind(1, d$x)
  p <- ai_pass(fit_args(d, "y", fixed = "x", random = c("A", "B"), options = list(maxit = 1L)))
  ref <- reml_dense(d$y, X, list(list(Z = indicator(d$A), gamma = 0.1), list(Z = indicator(d$B), gamma = 0.1)))
  expect_ai(p, ref, c("term1", "term2", "scale"), "crossed")

  # B within A: the random terms A and A:B.
  d2 <- data.frame(A = factor(rep(1:4, c(7, 8, 6, 9))))
  d2$B <- factor(ave(seq_len(nrow(d2)), d2$A, FUN = function(i) (seq_along(i) - 1) %% 3 + 1))
  d2$y <- round(10 + rnorm(4)[d2$A] + rnorm(12)[interaction(d2$A, d2$B)] + rnorm(nrow(d2)), 3)
  p <- ai_pass(fit_args(d2, "y", random = c("A", "A:B"), options = list(maxit = 1L)))
  ref <- reml_dense(d2$y, matrix(1, nrow(d2), 1),
                    list(list(Z = indicator(d2$A), gamma = 0.1), list(Z = indicator(interaction(d2$A, d2$B)), gamma = 0.1)))
  expect_ai(p, ref, c("term1", "term2", "scale"), "nested")
})

test_that("a pedigree term gives the dense AI matrix and log|G| in the log-likelihood", {
  ped <- random_pedigree(40, base = 10, window = 20, seed = 4)
  Ainv <- ainverse_call(ped$s, ped$d)
  A <- solve(triplets_dense(Ainv, 40))
  set.seed(4)
  animal <- factor(c(1:40, sample(11:40, 15)), levels = 1:40)
  d <- data.frame(a = animal, y = round(5 + drop(t(chol(A)) %*% rnorm(40))[animal] + rnorm(length(animal)), 3))
  args <- fit_args(d, "y", random = "a", known = list(a = list(matrix = unclass(Ainv), inverse = 1L)),
                   options = list(maxit = 1L))
  p <- ai_pass(args)
  ref <- reml_dense(d$y, matrix(1, nrow(d), 1), list(list(Z = indicator(d$a), A = A, gamma = 0.1)))
  expect_ai(p, ref, c("term1", "scale"), "pedigree")
})

test_that("two residual sections give the dense AI matrix in the sigma form", {
  d <- layout_data()
  section <- function(rows, name) list(variance = fit_entry("idv", setNames(1, paste0(name, "!variance")),
                                                            size = length(rows)),
                                       units = fit_entry("id", NA_real_, struc = fit_rec(length(rows), 0)))
  s1 <- 1:5
  s2 <- 6:12
  args <- fit_args(d, "y", random = "g", rstruc = list(s1 = section(s1, "s1"), s2 = section(s2, "s2")),
                   options = list(maxit = 1L))
  p <- ai_pass(args)
  ref <- reml_dense(d$y, matrix(1, 12, 1), list(list(Z = indicator(d$g), gamma = 0.1)),
                    list(list(rows = s1, sigma = 1), list(rows = s2, sigma = 1)))
  expect_ai(p, ref, c("scale", "term1", "section1", "section2"), "two sections")
})

test_that("record weights enter the AI matrix as the inverse residual variances", {
  set.seed(6)
  d <- data.frame(g = factor(rep(letters[1:5], c(3, 4, 2, 5, 4))))
  d$w <- round(runif(nrow(d), 0.5, 2), 2)
  d$y <- round(4 + rnorm(5)[d$g] + rnorm(nrow(d)) / sqrt(d$w), 3)
  args <- fit_args(d, "y", random = "g", options = list(maxit = 1L))
  attr(args[[1]], "Weights.col") <- match("w", names(d))
  p <- ai_pass(args)
  ref <- reml_dense(d$y, matrix(1, nrow(d), 1), list(list(Z = indicator(d$g), gamma = 0.1)),
                    list(list(rows = seq_len(nrow(d)), sigma = 1 / d$w)))
  expect_ai(p, ref, c("term1", "scale"), "weights")
})
