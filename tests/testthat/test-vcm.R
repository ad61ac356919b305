# Linear models of variance parameters: parameters modelled as M theta (the
# attribute vcm) give the fit of the model written directly with that
# constraint: an equality constraint with a scale (attribute vcc) for one
# underlying parameter, the unconstrained fit for an invertible two-column M.

test_that("two variances modelled as M theta fit as the directly constrained model", {
  d <- crossed_data()
  pn <- c("A!A.var", "B!B.var")
  fit <- function(...) {
    run_fit_collect(fit_args(d, "y", fixed = "x", random = c("A", "B"), options = list(maxit = 30L, extra = 4L),
                             ...))
  }
  cases <- list(
    list(label = "M = (1, 2)'", vcm = matrix(c(1, 2), 2, 1, dimnames = list(pn, "theta")),
         direct = list(vcc = matrix(c(1, 1, 1, 2), 2, 2, dimnames = list(pn, NULL)))),
    list(label = "M = (1, 1)'", vcm = matrix(c(1, 1), 2, 1, dimnames = list(pn, "theta")),
         direct = list(vcc = matrix(c(1, 1, 1, 1), 2, 2, dimnames = list(pn, NULL)))),
    list(label = "M two columns", vcm = matrix(c(1, 1, 1, -1), 2, 2, dimnames = list(pn, c("t1", "t2"))),
         direct = list()))
  for (cs in cases) {
    modelled <- fit(vcm = cs$vcm)
    direct <- do.call(fit, cs$direct)
    for (r in list(modelled, direct)) {
      expect_null(r$error, label = cs$label)
      expect_identical(r$res$ifault, 0L, label = cs$label)
      expect_identical(r$res$converge, 1L, label = cs$label)
    }
    est <- function(r) unname(r$res$gammas[c(pn, "R!variance")] * r$res$sigma2)
    expect_equal(modelled$res$loglik, direct$res$loglik, tolerance = 1e-6, label = cs$label)
    expect_equal(est(modelled), est(direct), tolerance = 1e-6, label = cs$label)
    # The values satisfy the model exactly: sigma = M (M'M)^-1 M' sigma.
    M <- cs$vcm
    g <- modelled$res$gammas[pn]
    expect_equal(unname(drop(M %*% solve(crossprod(M), crossprod(M, g)))), unname(g), tolerance = 1e-12,
                 label = cs$label)
    # A one-column model leaves its second parameter derived, as the
    # equality constraint does.
    expect_identical(unname(modelled$res$gammas.con[pn]), unname(direct$res$gammas.con[pn]), label = cs$label)
  }

  # The one-column model against the dense REML maximum over theta.
  Z <- list(indicator(d$A), indicator(d$B))
  X <- cbind(1, d$x)
  nll <- function(th) {
    V <- exp(th[1]) * (Z[[1]] %*% t(Z[[1]]) + 2 * Z[[2]] %*% t(Z[[2]])) + diag(exp(th[2]), nrow(d))
    cV <- chol(V)
    Vi <- chol2inv(cV)
    XVX <- crossprod(X, Vi %*% X)
    P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
    2 * sum(log(diag(cV))) + as.numeric(determinant(XVX)$modulus) + drop(crossprod(d$y, P %*% d$y))
  }
  opt <- optim(log(c(0.3, 1)), nll, method = "L-BFGS-B", control = list(factr = 1, pgtol = 0, maxit = 1000))
  r <- fit(vcm = cases[[1]]$vcm)$res
  expect_equal(unname(r$gammas[pn] * r$sigma2), exp(opt$par[1]) * c(1, 2), tolerance = 1e-5)
  expect_equal(r$loglik, -0.5 * opt$value, tolerance = 1e-6)
})
