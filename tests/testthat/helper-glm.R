# Fixtures of the GLM tests.

# Records with a three-level factor A, a covariate x, binomial totals N and
# an offset t.
glm_data <- function(seed, n = 60) {
  set.seed(seed)
  d <- data.frame(x = round(runif(n, 0.2, 1.8), 3), A = factor(rep(c("a", "b", "c"), length.out = n)))
  d$N <- sample(4:12, n, TRUE)
  d$t <- round(log(runif(n, 1, 3)), 3)
  d
}

# Records with a two-level factor A, a covariate x, a random factor g of q
# levels with its effect u (standard deviation 0.7) and binomial totals N.
glmm_data <- function(seed, n = 90, q = 12) {
  set.seed(seed)
  d <- data.frame(x = round(runif(n), 3), A = factor(rep(c("a", "b"), length.out = n)),
                  g = factor(sample(seq_len(q), n, TRUE)))
  d$N <- sample(3:8, n, TRUE)
  d$u <- rnorm(q, 0, 0.7)[d$g]
  d
}

# The engine's solutions as glm's treatment contrasts: the intercept, the
# differences of the levels of A from its first, and the slope of x.
as_glm_coef <- function(b, nA = 3) {
  a <- b[3:(2 + nA)]
  c(b[2] + a[1], a[-1] - a[1], b[3 + nA])
}

