# Grouped multi-trait fits (the data part and the record pass from the
# trait-pattern sums) on models that users bring beyond the sizes of
# test-multitrait-grouped.R and test-multitrait-grouped-wv.R: other random
# terms and G matrices, aliased fixed levels, other residual trait
# structures, fits after fits, GLMs, predictions and Wald tests. Each is
# compared with the record path forced (VELMOR_RECORD_PATH=1) and, where
# one is at hand, with an independent reference. Fixtures in
# helper-multitrait.R.

grouped_models_line <- "Data part from pattern sums"
grouped_models_sums <- function(fit) any(grepl(grouped_models_line, fit$trace_lines, fixed = TRUE))
grouped_models_passes <- function(fit) sum(grepl("Grouped record pass", fit$trace_lines, fixed = TRUE))

# The G element of a term by trait: US over the q traits from G0 times an
# identity over nlev levels, or times the known matrix of source (its entry
# named by the known term, as the known matrices' table is).
grouped_models_us <- function(term, q, nlev, G0 = diag(q) / 2, source = NULL, known = NULL) {
  g <- list(variance = fit_entry("str", numeric(0)), us = fit_us(term, mv_lower(G0), q),
            id = if (is.null(source)) fit_entry("id", NA_real_, struc = fit_rec(nlev))
                 else fit_entry("vm", NA_real_, struc = fit_rec(nlev, -7L, source)))
  if (!is.null(known)) names(g)[3] <- known
  g
}

test_that("a residual trait matrix that is not unstructured stops the fit in both passes", {
  # Antedependence (of full order) and factor-analytic trait matrices have
  # as many parameters as an unstructured one but other derivatives: the
  # passes form the working variates of the unstructured elements only, so
  # such a fit stops with the structure's fault, as a diagonal trait matrix
  # does, instead of going downhill from its start (it did, to -1844.40
  # from -1844.38 in 30 iterations, against the unstructured maximum
  # -1406.12), and the grouped pass, which forms the same variates, leaves
  # such a section to the records.
  q <- 3
  d <- mt_records(95, 600, q, "trait", nlev = 30, missing = 0.15)
  el <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  el <- el[order(el[, 1], el[, 2]), ]
  G0 <- diag(q) * 0.9 + 0.1
  traits <- list(
    ante = fit_entry("ante", setNames(G0[el], sprintf("R!trait(%d,%d)", el[, 1], el[, 2])),
                     con = ifelse(el[, 1] == el[, 2], "P", "U"), tgamma = 1L,
                     struc = fit_rec(q, 11L, fields = list("6" = q))),
    fa = fit_entry("fa", setNames(c(0.6, 0.5, 0.7, 0.6, 0.8, 0.5),
                                  c(sprintf("R!trait!fa1(%d)", 1:q), sprintf("R!trait!psi(%d)", 1:q))),
                   con = rep(c("U", "P"), each = q), tgamma = rep(c(6L, 1L), each = q),
                   struc = fit_rec(q, 13L, fields = list("6" = 1, "8" = 1))),
    diag = fit_entry("diag", setNames(rep(1, q), sprintf("R!trait_%d", 1:q)), con = rep("P", q),
                     tgamma = rep(1L, q), struc = fit_rec(q, 8L)))
  old <- Sys.getenv("VELMOR_RECORD_PATH", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMOR_RECORD_PATH") else Sys.setenv(VELMOR_RECORD_PATH = old))
  # The fault of the trait structure, the fourth (after the three of the
  # random term's G and the units).
  for (nm in names(traits)) {
    args <- mt_args(d, q, "us", extra = 0L)
    args[[4]]$units$trait <- traits[[nm]]
    args[[6]]$maxit <- 4L
    for (forced in c("0", "1")) {
      Sys.setenv(VELMOR_RECORD_PATH = forced)
      r <- run_fit_traced(args)
      label <- paste(nm, "forced", forced)
      expect_null(r$res, label = label)
      # The fault's number, then the reason the core gave.
      expect_identical(r$error, paste("Iteration failed; ifault: 2004\nThe residual matrix over the traits of a",
                                      "multi-trait section must be unstructured (us)"), label = label)
      expect_false(any(grepl("Grouped record pass", r$trace, fixed = TRUE)), label = label)
    }
  }
})

test_that("grouped fits of other models give the fits of the records", {
  # Five iterations of each model from the sums and with the records
  # forced: two random terms by trait (US and one variance), G over the
  # traits diagonal or antedependence, a factor common to the traits
  # beside one by trait, a random regression on a
  # Legendre polynomial common to the traits, a fixed factor by trait with
  # levels aliased (a trait missing at every record of a level), a tenth of
  # the units with every trait missing, a residual covariance and a G
  # variance held, the section's scale held at 0.7, and four traits with
  # all 16 patterns over 10,000 records.
  q <- 3
  d <- mt_records(11, 2000, q, "random", nlev = 60, missing = 0.15)
  set.seed(5)
  d$h <- factor(sample(40, nrow(d), TRUE))
  d$f <- factor(rep(1:12, length.out = nrow(d)))
  ys <- paste0("y", seq_len(q))
  opts <- list(maxit = 5L, extra = 0L, workspace = 3e6)
  gs <- list("Trait:g" = grouped_models_us("Trait:g", q, nlevels(d$g)))
  aliased <- d
  aliased$y2[aliased$f == 1] <- NA
  aliased$y3[aliased$f == 2] <- NA
  empty <- d
  empty[seq(3, nrow(empty), by = 10), ys] <- NA
  held <- mt_args(d, q, "us", extra = 0L)
  held[[4]]$units$trait$con[2] <- "F"
  held[[4]]$units$trait$initial[2] <- 0.3
  held[[5]][["Trait:g"]]$us$con[1] <- "F"
  held[[5]][["Trait:g"]]$us$initial[1] <- 0.9
  held[[6]]$maxit <- 5L
  scaled <- mt_args(d, q, "us", extra = 0L)
  scaled[[4]]$units$variance$initial[] <- 0.7
  scaled[[6]]$maxit <- 5L
  # G over the traits diagonal, or antedependence of full order.
  el <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  el <- el[order(el[, 1], el[, 2]), ]
  G0 <- diag(q) * 0.5 + 0.1
  other_g <- function(entry) list("Trait:g" = list(variance = fit_entry("str", numeric(0)), trait = entry,
                                                   id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$g)))))
  diag_g <- other_g(fit_entry("diag", setNames(rep(0.5, q), sprintf("Trait:g!Trait_%d", 1:q)), con = rep("P", q),
                              tgamma = rep(1L, q), struc = fit_rec(q, 8L)))
  ante_g <- other_g(fit_entry("ante", setNames(G0[el], sprintf("Trait:g(%d,%d)", el[, 1], el[, 2])),
                              con = ifelse(el[, 1] == el[, 2], "P", "U"), tgamma = 1L,
                              struc = fit_rec(q, 11L, fields = list("6" = q))))
  d4 <- mt_records(12, 10000, 4, "random", nlev = 200, missing = 0.3)
  four <- mt_args(d4, 4, "us", extra = 0L)
  four[[6]]$maxit <- 5L
  cases <- list(
    "US and one variance" = fit_args(d, ys, fixed = "Trait:x", random = c("Trait:g", "Trait:h"), gstruc = gs,
                                     options = opts),
    "common and by trait" = fit_args(d, ys, fixed = "Trait:x", random = c("g", "Trait:h"), options = opts),
    "Legendre regression" = fit_args(d, ys, fixed = "Trait:x", random = c("Trait:g", "leg(x,1):g"), gstruc = gs,
                                     options = opts),
    "diagonal G" = fit_args(d, ys, fixed = "Trait:x", random = "Trait:g", gstruc = diag_g, options = opts),
    "antedependence G" = fit_args(d, ys, fixed = "Trait:x", random = "Trait:g", gstruc = ante_g, options = opts),
    "aliased levels" = fit_args(aliased, ys, fixed = c("Trait:x", "Trait:f"), random = "Trait:g", gstruc = gs,
                                options = opts),
    "units all missing" = fit_args(empty, ys, fixed = "Trait:x", random = "Trait:g", gstruc = gs, options = opts),
    "held parameters" = held,
    "held scale" = scaled,
    "four traits" = four)
  for (nm in names(cases)) {
    both <- mt_fit_both(cases[[nm]])
    expect_true(grouped_models_sums(both$free), label = nm)
    expect_identical(grouped_models_passes(both$free), 5L, label = nm)
    diffs <- mt_fit_differences(both$free, both$records)
    expect_lt(max(diffs), 1e-10, label = paste(nm, names(which.max(diffs))))
    if (nm == "aliased levels") expect_gt(both$free$nsing, 0L)
    if (nm == "aliased levels") expect_identical(both$free$nsing, both$records$nsing)
  }
})

test_that("a grouped fit with a pedigree term by trait reaches the REML maximum of the dense equations", {
  # US over two traits for a factor and for animals with a known inverse
  # relationship matrix, against helper-mme.R's REML with K = A.
  ped <- random_pedigree(300, base = 40, window = 80, seed = 4)
  Ainv <- ainverse_call(ped$s, ped$d)
  Kd <- triplets_dense(Ainv, 300)
  Kinv <- Matrix::Matrix(Kd, sparse = TRUE)
  q <- 2
  d <- mt_records(21, 900, q, "random", nlev = 30, missing = 0.15)
  set.seed(3)
  d$a <- factor(sample(300, nrow(d), TRUE), levels = 1:300)
  u <- t(chol(solve(Kd))) %*% matrix(rnorm(300 * q), 300) %*% chol(matrix(c(1, 0.4, 0.4, 1.5), 2))
  for (k in 1:q) d[[paste0("y", k)]] <- round(d[[paste0("y", k)]] + u[d$a, k], 3)
  gs <- list("Trait:g" = grouped_models_us("Trait:g", q, 30), "Trait:a" = grouped_models_us("Trait:a", q, 300, source = "a.A",
                                                                                            known = "a"))
  args <- fit_args(d, paste0("y", 1:q), fixed = "Trait:x", random = c("Trait:g", "Trait:a"), gstruc = gs,
                   known = list(a = list(matrix = unclass(Ainv), inverse = 1L)),
                   options = list(maxit = 40L, extra = 2L, workspace = 3e6))
  both <- mt_fit_both(args)
  res <- both$free
  expect_true(grouped_models_sums(res))
  expect_gt(grouped_models_passes(res), 0L)
  expect_lt(max(mt_fit_differences(res, both$records)), 1e-9)
  nm <- c(mt_us_names("Trait:g", q), mt_us_names("Trait:a", q), mt_us_names("R!trait", q))
  got <- unname(res$gammas[nm] * res$sigma2)
  Y <- as.matrix(d[paste0("y", 1:q)])
  logdetA <- -as.numeric(determinant(Kd, logarithm = TRUE)$modulus)
  pr <- mme_problem(Y, cbind(1, d$x), list(list(Z = indicator(d$g), type = "us"),
                                            list(Z = indicator(d$a), type = "us", Kinv = Kinv, logdetK = logdetA)))
  ref <- mme_reml(pr, got)
  expect_lt(max(abs(got - ref$par) / pmax(1, abs(ref$par))), 1e-5)
  expect_lt(abs(res$loglik - ref$ll), 1e-6)
})

test_that("a fit after a fit of other data in the session gives its own fit; a GLM takes the records", {
  # The second data set has the first one's shape, patterns and missing
  # responses and differs in three units' responses only (none of them
  # among the records the sums check): its fit after the first's and after
  # a failed one is the fit it gives alone and the record path's.
  q <- 3
  d1 <- mt_records(31, 1500, q, "random", nlev = 50, missing = 0.2)
  d2 <- d1
  for (y in paste0("y", 1:q)) d2[[y]][3:5] <- d2[[y]][3:5] + 1
  run <- function(d, forced = "0") {
    old <- Sys.getenv("VELMOR_RECORD_PATH", unset = NA)
    on.exit(if (is.na(old)) Sys.unsetenv("VELMOR_RECORD_PATH") else Sys.setenv(VELMOR_RECORD_PATH = old))
    Sys.setenv(VELMOR_RECORD_PATH = forced)
    args <- mt_args(d, q, "us", extra = 0L)
    args[[6]]$maxit <- 5L
    suppressWarnings(run_fit(args))
  }
  alone <- run(d2)
  first <- run(d1)
  # A fit that stops at its first record pass (a diagonal residual trait
  # matrix) in between.
  bad <- mt_args(d1, q, "us", extra = 0L)
  bad[[4]]$units$trait <- fit_entry("diag", setNames(rep(1, q), sprintf("R!trait_%d", 1:q)), con = rep("P", q),
                                    tgamma = rep(1L, q), struc = fit_rec(q, 8L))
  expect_identical(run_fit_collect(bad)$error, paste("Iteration failed; ifault: 2004\nThe residual matrix over the",
                                                     "traits of a multi-trait section must be unstructured (us)"))
  after <- run(d2)
  records <- run(d2, "1")
  expect_gt(abs(first$loglik - alone$loglik), 1e-3)
  for (w in c("loglik", "gammas", "ai", "coefficients", "residuals", "linear.predictors"))
    expect_identical(after[[w]], alone[[w]], label = w)
  expect_lt(max(mt_fit_differences(after, records)), 1e-10)

  dp <- mt_records(23, 600, 2, "random", nlev = 30, missing = 0.1)
  set.seed(23)
  dp$y1 <- ifelse(is.na(dp$y1), NA, rpois(nrow(dp), exp(0.3 + 0.1 * dp$x)))
  dp$y2 <- ifelse(is.na(dp$y2), NA, rpois(nrow(dp), exp(0.5)))
  args <- fit_args(dp, c("y1", "y2"), fixed = "Trait:x", random = "Trait:g",
                   gstruc = list("Trait:g" = grouped_models_us("Trait:g", 2, 30)),
                   family = list(id = 3L, link = 5L), options = list(maxit = 6L, extra = 0L, workspace = 1e6))
  both <- mt_fit_both(args)
  expect_false(grouped_models_sums(both$free))
  expect_identical(grouped_models_passes(both$free), 0L)
  expect_identical(both$free$loglik, both$records$loglik)
  expect_identical(both$free$coefficients, both$records$coefficients)
})

test_that("predictions and Wald tests of a grouped multi-trait fit", {
  # Trait means at x = 0.5 and 1.5 (the table of a covariate is by trait in
  # a multi-trait fit, a row per trait at each value) are the fit's own
  # solutions combined, whether the trait is classified or left out of the
  # request; their standard errors and the F values are the record path's;
  # the conditional F of Trait:x and of Trait without a random term are the
  # GLS Wald statistics at the fit's residual matrix. The table used to
  # have a row per value only: the rows held both traits at 0.5 and lost
  # the predictions at 1.5.
  q <- 2
  d <- mt_records(51, 1001, q, "random", nlev = 40, missing = 0.15)
  args <- mt_args(d, q, "us", extra = 0L)
  args[[7]] <- prd_request(args, list(list(classify = list(x = c(0.5, 1.5)), sed = 3L)), lenPrdvals = 4L,
                           lenVpvals = 20L)
  both <- mt_fit_both(args)
  res <- both$free
  expect_true(grouped_models_sums(res))
  expect_lt(max(mt_fit_differences(res, both$records)), 1e-10)
  p <- matrix(res$prdvals, ncol = 5)
  b <- res$coefficients
  expect_equal(p[, 1], c(b[2:3] + 0.5 * b[4:5], b[2:3] + 1.5 * b[4:5]), tolerance = 1e-10)
  expect_lt(max(abs(p[, 1:2] / matrix(both$records$prdvals, ncol = 5)[, 1:2] - 1)), 1e-10)
  expect_lt(max(abs(res$vpvmat / both$records$vpvmat - 1), na.rm = TRUE), 1e-10)
  args[[7]] <- prd_request(args, list(list(classify = list(Trait = 1:2, x = c(0.5, 1.5)), sed = 3L)),
                           lenPrdvals = 4L, lenVpvals = 20L)
  classified <- run_fit_collect(args)
  expect_null(classified$error)
  expect_identical(classified$warnings, character())
  expect_equal(classified$res$prdvals, res$prdvals, tolerance = 1e-12)
  expect_equal(classified$res$vpvmat, res$vpvmat, tolerance = 1e-12)

  d <- mt_records(41, 800, q, "random", nlev = 40, missing = 0.15)
  args <- mt_args(d, q, "none", extra = 3L)
  args[[6]]$ssType <- 1L
  both <- mt_fit_both(args)
  res <- both$free
  expect_true(grouped_models_sums(res))
  expect_lt(max(mt_fit_differences(res, both$records)), 1e-10)
  R <- lower_matrix(unname(res$gammas[mt_parameters(q, "none")] * res$sigma2), q)
  yv <- as.vector(t(as.matrix(d[paste0("y", 1:q)])))
  keep <- !is.na(yv)
  X <- cbind(kronecker(rep(1, nrow(d)), diag(q)), kronecker(d$x, diag(q)))[keep, ]
  Vi <- kronecker(diag(nrow(d)), R)[keep, keep]
  Vi <- solve(Vi)
  C <- solve(crossprod(X, Vi %*% X))
  beta <- drop(C %*% crossprod(X, Vi %*% yv[keep]))
  wald <- function(k) drop(t(beta[k]) %*% solve(C[k, k], beta[k])) / length(k)
  expect_equal(unname(res$aov[c("Trait:x", "Trait"), "Fcon"]), c(wald(3:4), wald(1:2)), tolerance = 1e-8)
})
