# The prediction design: the design rows of a request's cells, read out of
# the node pool as an L matrix (cells x coefficients), against rows written
# here from the definition of the averaging and against R's own fit of the
# same fixed model.

model_terms <- function(args) rownames(rbind(args[[2]]$equations$fixed, args[[2]]$equations$random))

# The full-dummy design row of the model of args at one point (a named list
# of values: factor levels by label, covariate values); terms not named in
# `terms` are left out. An interaction's right factor varies fastest.
full_row <- function(args, point, terms = model_terms(args)) {
  df <- args[[1]]
  model <- args[[2]]
  eq <- rbind(model$equations$fixed, model$equations$random)
  row <- numeric(model$neq - 1)
  for (term in rownames(eq)) {
    if (!term %in% terms) next
    first <- eq[term, 1] - 1
    if (term == "(Intercept)") { row[first] <- 1; next }
    parts <- fit_parts(term)
    pos <- 1; span <- 1; val <- 1
    for (v in rev(parts)) {
      x <- df[[v]]
      if (is.factor(x)) {
        pos <- pos + (match(point[[v]], levels(x)) - 1) * span
        span <- span * nlevels(x)
      } else {
        val <- val * point[[v]]
      }
    }
    row[first + pos - 1] <- val
  }
  row
}

# The weighted mean of full rows over a grid of points (a data frame).
grid_rows <- function(args, grid, w = rep(1 / nrow(grid), nrow(grid)), terms = model_terms(args)) {
  colSums(w * t(vapply(seq_len(nrow(grid)), function(i) full_row(args, as.list(grid[i, , drop = FALSE]), terms),
                       numeric(args[[2]]$neq - 1))))
}

# A copy of the request that shares no memory with it, so that a write into
# the caller's vectors would show.
request_copy <- function(x) unserialize(serialize(x, NULL))

# Runs the design of args, expects it to end in error after the warnings
# given, with the request unchanged, and returns design_rows' list.
expect_design_ends <- function(args, error, warnings = character()) {
  before <- request_copy(args[[7]])
  r <- design_rows(args)
  expect_identical(r$warnings, warnings)
  expect_identical(r$error, error)
  expect_identical(args[[7]], before)
  r
}

unbalanced <- function() {
  set.seed(30)
  d <- data.frame(A = factor(sample(c("a1", "a2", "a3"), 30, TRUE)), B = factor(sample(c("b1", "b2"), 30, TRUE)),
                  x = round(runif(30), 2))
  d$y <- 1 + as.integer(d$A) + 0.5 * as.integer(d$B) + d$x + rnorm(30, sd = 0.3)
  d
}

test_that("design rows equal the rows of the averaging definition and R's own fit", {
  d <- unbalanced()
  p <- prop.table(table(d$B))
  xbar <- mean(d$x)
  lv <- levels(d$A)
  cases <- list(
    list(name = "A averaged equally over B, x at its mean", fixed = c("A", "B", "x"),
         table = list(classify = list(A = lv), average = list(B = NULL)),
         grid = function(a) expand.grid(A = a, B = levels(d$B), x = xbar), w = function(g) rep(1 / 2, 2),
         lm = y ~ A + B + x),
    list(name = "A over B with marginal weights", fixed = c("A", "B", "x"),
         table = list(classify = list(A = lv), average = list(B = as.numeric(p))),
         grid = function(a) expand.grid(A = a, B = levels(d$B), x = xbar), w = function(g) as.numeric(p),
         lm = y ~ A + B + x),
    list(name = "two-way table of an interaction model", fixed = c("A", "B", "A:B"),
         table = list(classify = list(A = lv, B = levels(d$B))),
         grid = NULL, lm = y ~ A * B),
    list(name = "covariate at given values", fixed = c("A", "x"),
         table = list(classify = list(x = c(0.2, 0.8)), average = list(A = NULL)),
         grid = function(xv) expand.grid(A = lv, x = xv), w = function(g) rep(1 / 3, 3), over = c(0.2, 0.8),
         lm = y ~ A + x))
  for (cs in cases) {
    args <- fit_args(d, "y", fixed = cs$fixed)
    args[[7]] <- prd_request(args, list(cs$table))
    r <- design_rows(args)
    expect_null(r$error, info = cs$name)
    if (is.null(cs$grid)) {
      g <- expand.grid(B = levels(d$B), A = lv)[, 2:1]
      want <- t(vapply(seq_len(nrow(g)), function(i) full_row(args, as.list(g[i, ])), numeric(ncol(r$L))))
      newdata <- g
      wts <- diag(nrow(g))
    } else {
      over <- if (is.null(cs$over)) lv else cs$over
      want <- t(vapply(over, function(a) grid_rows(args, cs$grid(a), cs$w(a)), numeric(ncol(r$L))))
      newdata <- do.call(rbind, lapply(over, cs$grid))
      k <- nrow(cs$grid(over[1]))
      wts <- kronecker(diag(length(over)), t(cs$w(over[1])))
    }
    expect_equal(unname(r$L), unname(want), tolerance = 1e-12, info = cs$name)
    # The rows are estimable functions: with any solution of the full-dummy
    # normal equations they give R's predictions averaged the same way.
    X <- t(vapply(seq_len(nrow(d)), function(i) full_row(args, as.list(d[i, ])), numeric(ncol(r$L))))
    b <- coef(lm(d$y ~ X - 1))
    b[is.na(b)] <- 0
    expect_equal(as.vector(r$L %*% b), as.vector(wts %*% predict(lm(cs$lm, d), newdata)), tolerance = 1e-10,
                 info = cs$name)
    # The cell table and the counts: one covariance block of n(n+1)/2.
    n <- nrow(want)
    expect_identical(r$log$counts[1:2], c(n, n * (n + 1) / 2), info = cs$name)
    expect_identical(r$log$nptabl[15:16], c(n, 0), info = cs$name)
  }
})

test_that("ignored, included and random terms, PRESENT averaging and a nested factor", {
  d <- unbalanced()
  lv <- levels(d$A)
  # A random factor R: left out of the rows unless the table includes it,
  # then averaged equally; an ignored fixed term is left out.
  d$R <- factor(rep(c("r1", "r2", "r3", "r4", "r5"), 6))
  args <- fit_args(d, "y", fixed = c("A", "x"), random = "R")
  args[[7]] <- prd_request(args, list(list(classify = list(A = lv)),
                                      list(classify = list(A = lv), include = "R", ignore = "x")))
  r <- design_rows(args)
  expect_null(r$error)
  want1 <- t(vapply(lv, function(a) full_row(args, list(A = a, x = mean(d$x)), c("(Intercept)", "A", "x")),
                    numeric(ncol(r$L))))
  want2 <- t(vapply(lv, function(a) grid_rows(args, expand.grid(A = a, R = levels(d$R)), terms = c("(Intercept)", "A", "R")),
                    numeric(ncol(r$L))))
  expect_equal(unname(r$L), unname(rbind(want1, want2)), tolerance = 1e-12)
  # Two tables: the cells of the second follow those of the first.
  expect_identical(r$log$nptabl[c(15, 31)], c(3, 6))

  # PRESENT: A x B cells with combinations missing from the data; each A
  # level averages the rows of the B levels present with it.
  dp <- d[!(d$A == "a1" & d$B == "b2"), ]
  args <- fit_args(dp, "y", fixed = c("A", "B", "A:B"))
  args[[7]] <- prd_request(args, list(list(classify = list(A = lv), present = c("A", "B"))))
  r <- design_rows(args)
  expect_null(r$error)
  present <- unique(dp[, c("A", "B")])
  want <- t(vapply(lv, function(a) {
    g <- present[present$A == a, , drop = FALSE]
    grid_rows(args, g)
  }, numeric(ncol(r$L))))
  expect_equal(unname(r$L), unname(want), tolerance = 1e-12)
  fit <- lm(y ~ A * B, dp)
  X <- t(vapply(seq_len(nrow(dp)), function(i) full_row(args, as.list(dp[i, ])), numeric(ncol(r$L))))
  b <- coef(lm(dp$y ~ X - 1))
  b[is.na(b)] <- 0
  expect_equal(as.vector(r$L %*% b),
               unname(vapply(lv, function(a) mean(suppressWarnings(predict(fit, present[present$A == a, ]))), 0)), tolerance = 1e-10)

  # A nested factor: S has its own levels within each level of A (uneven
  # counts); A's cells average S equally within A.
  dn <- data.frame(A = factor(rep(c("a1", "a2", "a3"), c(6, 9, 6))))
  dn$S <- factor(c(rep(c("s1", "s2"), 3), rep(c("s3", "s4", "s5"), 3), rep(c("s6", "s7"), 3)))
  dn$y <- seq_len(nrow(dn)) / 3 + as.integer(dn$S)
  args <- fit_args(dn, "y", fixed = c("A", "S"))
  args[[7]] <- prd_request(args, list(list(classify = list(A = lv), average = list(S = NULL))),
                           assoc = list(inner = c("A", "S")))
  r <- design_rows(args)
  expect_null(r$error)
  want <- t(vapply(lv, function(a) grid_rows(args, unique(dn[dn$A == a, c("A", "S")])), numeric(ncol(r$L))))
  expect_equal(unname(r$L), unname(want), tolerance = 1e-12)
  X <- t(vapply(seq_len(nrow(dn)), function(i) full_row(args, as.list(dn[i, ])), numeric(ncol(r$L))))
  b <- coef(lm(dn$y ~ X - 1))
  b[is.na(b)] <- 0
  cellmeans <- tapply(dn$y, dn$S, mean)
  expect_equal(as.vector(r$L %*% b),
               unname(vapply(lv, function(a) mean(cellmeans[unique(as.character(dn$S[dn$A == a]))]), 0)),
               tolerance = 1e-10)
})

test_that("PRESENT count tables dense and sorted, either side of their sizes, average the present cells", {
  # The count table of the PRESENT combinations is dense below 2000 cells
  # and a sorted list from there; a group's table is dense up to twice the
  # combinations present. A (40 levels) x B, k B levels present with each A
  # level: 40 x 45 cells (dense), 40 x 60 with 40 levels each (a sorted
  # list, dense groups), 40 x 60 with 10 each (sorted lists throughout).
  for (cs in list(c(nb = 45, k = 10), c(nb = 60, k = 40), c(nb = 60, k = 10))) {
    set.seed(cs[["nb"]] + cs[["k"]])
    # A level a holds the k B levels from (a - 1) k on, cyclically: every B level is present.
    cells <- data.frame(A = rep(1:40, each = cs[["k"]]), B = (seq_len(40 * cs[["k"]]) - 1) %% cs[["nb"]] + 1)
    d <- cells[rep(seq_len(nrow(cells)), sample(1:2, nrow(cells), TRUE)), ]
    d <- data.frame(A = factor(sprintf("a%02d", d$A)), B = factor(sprintf("b%02d", d$B)))
    d$y <- rnorm(nrow(d)) + as.integer(d$A) / 10 + as.integer(d$B) / 20
    lv <- levels(d$A)
    args <- fit_args(d, "y", fixed = c("A", "B"))
    args[[7]] <- prd_request(args, list(list(classify = list(A = lv), present = c("A", "B"))), room = 1000L)
    r <- design_rows(args)
    label <- sprintf("40 x %d cells, %d present with each A level", cs[["nb"]], cs[["k"]])
    expect_null(r$error, label = label)
    present <- unique(d[, c("A", "B")])
    want <- t(vapply(lv, function(a) grid_rows(args, present[present$A == a, , drop = FALSE]), numeric(ncol(r$L))))
    expect_equal(unname(r$L), unname(want), tolerance = 1e-12, label = label)
  }
  # 20 PRESENT factors of two levels, the most the tables hold; with 21 the
  # design ends rather than average over the 21st as if it were not PRESENT.
  set.seed(2)
  d <- as.data.frame(lapply(setNames(1:21, paste0("F", 1:21)), function(k) factor(sample(c("u", "v"), 60, TRUE))))
  d$y <- rnorm(60)
  for (nf in 20:21) {
    fs <- paste0("F", seq_len(nf))
    args <- fit_args(d, "y", fixed = fs)
    args[[7]] <- prd_request(args, list(list(classify = list(F1 = c("u", "v")), present = fs)), room = 1000L)
    if (nf == 21) {
      expect_design_ends(args, "Predict terminated.", "Predict: Error forming present table.")
      next
    }
    r <- design_rows(args)
    expect_null(r$error)
    present <- unique(d[, fs])
    want <- t(vapply(c("u", "v"), function(a) grid_rows(args, present[present$F1 == a, , drop = FALSE]), numeric(ncol(r$L))))
    expect_equal(unname(r$L), unname(want), tolerance = 1e-12)
  }
})

test_that("a nesting error and a missing factor end the fit in their messages, the request unchanged", {
  dn <- data.frame(A = factor(rep(c("a1", "a2"), each = 4)), S = factor(c("s1", "s2", "s1", "s2", "s3", "s1", "s3", "s3")))
  dn$y <- seq_len(8)
  args <- fit_args(dn, "y", fixed = c("A", "S"))
  args[[7]] <- prd_request(args, list(list(classify = list(A = levels(dn$A)), average = list(S = NULL))),
                           assoc = list(inner = c("A", "S")))
  nesting <- "Predict: Nesting error or failure to set up association."
  # Record 6 puts s1 under a2: one nesting error, no table built.
  r <- expect_design_ends(args, "Predict terminated.", nesting)
  expect_identical(r$log$counts[c(1, 5)], c(0, 1))
  # An associated factor that is no main effect of the model.
  args <- fit_args(dn, "y", fixed = "A")
  args[[7]] <- prd_request(args, list(list(classify = list(A = levels(dn$A)), average = list(S = NULL))),
                           assoc = list(inner = c("A", "S")))
  expect_design_ends(args, "Predict terminated.", nesting)
  # A node pool too small for the rows of a table that averages a random
  # factor of 1500 levels: the table fails before the iterations, with the
  # message that names the option giving it room.
  set.seed(31)
  dr <- data.frame(y = rnorm(3000), R = factor(sprintf("r%04d", rep(seq_len(1500), 2))),
                   A = factor(rep(c("a1", "a2"), 1500)))
  args <- fit_args(dr, "y", fixed = "A", random = "R", options = list(pworkspace = 4e4))
  args[[7]] <- prd_request(args, list(list(classify = list(A = c("a1", "a2")), include = "R")))
  r <- expect_design_ends(args, "Insufficient space for prediction; increase pworkspace\n")
  expect_identical(r$log$nptabl[16], -3)
  # With room the same request builds both rows over all 1500 levels.
  args[[6]]$pworkspace <- 4e5
  r <- design_rows(args)
  expect_null(r$error)
  expect_equal(unname(r$L[, -(1:3)]), matrix(1 / 1500, 2, 1500), tolerance = 1e-14)
})

test_that("PRESENT tables with lockstep lists and with user weights", {
  d <- unbalanced()
  dp <- d[!(d$A == "a1" & d$B == "b2"), ]
  args <- fit_args(dp, "y", fixed = c("A", "B", "A:B"))
  cellrow <- function(a, b) full_row(args, list(A = a, B = b))
  # Lockstep lists (a1, b1), (a2, b2), (a1, b2): one cell per pair, the pair
  # absent from the data an empty cell.
  args[[7]] <- prd_request(args, list(list(classify = list(A = c("a1", "a2", "a1"), B = c("b1", "b2", "b2")),
                                           present = c("A", "B"), parallel = TRUE)))
  r <- design_rows(args)
  expect_null(r$error)
  expect_equal(unname(r$L), unname(rbind(cellrow("a1", "b1"), cellrow("a2", "b2"), 0)), tolerance = 1e-12)
  expect_identical(r$log$nptabl[15], 3)

  # User weights w(a, b) over the A x B cells: cell a is the sum over b of
  # w(a, b) times the row of (a, b). The weights of the empty cell (a1, b2)
  # are 0, or are zeroed with a notice on the console.
  w <- matrix(c(0.5, 0.2, 0.3, 0, 0.8, 0.7), 3, 2, dimnames = list(levels(d$A), levels(d$B)))
  want <- t(vapply(levels(d$A), function(a) w[a, "b1"] * cellrow(a, "b1") + w[a, "b2"] * cellrow(a, "b2"),
                   numeric(ncol(r$L))))
  bad <- w
  bad["a1", "b2"] <- 0.25
  cases <- list(
    list(name = "in the dimensions' order (B fastest)", prwts = as.vector(t(w))),
    list(name = "in the order of the codes (A fastest)", prwts = as.vector(w), codes = list(A = -2L, B = -1L)),
    list(name = "short: the non-empty cells only", prwts = as.vector(t(w))[-2]),
    list(name = "a weight on the empty cell", prwts = as.vector(t(bad)),
         out = "Possible error in PRWTS list order [predict 1] Weight 0.250000 for empty cell 2 is treated as ZERO"))
  for (cs in cases) {
    args[[7]] <- prd_request(args, list(list(classify = list(A = levels(d$A)), present = c("A", "B"),
                                             prwts = cs$prwts, codes = cs$codes)))
    before <- request_copy(args[[7]])
    r <- design_rows(args)
    expect_null(r$error, info = cs$name)
    expect_equal(unname(r$L), unname(want), tolerance = 1e-12, info = cs$name)
    expect_identical(r$out, if (is.null(cs$out)) character() else cs$out, info = cs$name)
    expect_identical(args[[7]], before, info = cs$name)
  }
  # A short list cannot be put in the dimensions' order.
  args[[7]] <- prd_request(args, list(list(classify = list(A = levels(d$A)), present = c("A", "B"),
                                           prwts = as.vector(w)[-4], codes = list(A = -2L, B = -1L))))
  expect_design_ends(args, "Predict terminated.", "Predict: Q7VPRD failure 799.")
})

test_that("tabulated leaves: a spline basis at given and averaged points, a power of a covariate", {
  # The spline term's rows at its points are Z = Q (Q'Q)^-1 L (spl_dense of
  # test-spline.R); between two points the row is interpolated linearly.
  set.seed(3)
  d <- data.frame(x = round(sort(runif(30, 0, 4)), 2), A = factor(rep(c("a1", "a2"), 15)))
  d$y <- round(sin(d$x) + rnorm(30, sd = 0.3), 3)
  k <- sort(unique(d$x))
  h <- 9 / diff(range(d$x)) * diff(k)
  m <- length(k) - 2
  Q <- matrix(0, length(k), m)
  G <- matrix(0, m, m)
  for (i in seq_len(m)) {
    Q[i + 0:2, i] <- c(1 / h[i], -1 / h[i] - 1 / h[i + 1], 1 / h[i + 1])
    G[i, i] <- (h[i] + h[i + 1]) / 3
    if (i < m) G[i, i + 1] <- G[i + 1, i] <- h[i + 1] / 6
  }
  Z <- Q %*% solve(crossprod(Q), t(chol(G)))
  zrow <- function(x) {
    i <- max(which(k <= x))
    if (i == length(k)) return(Z[i, ])
    a <- (k[i + 1] - x) / (k[i + 1] - k[i])
    a * Z[i, ] + (1 - a) * Z[i + 1, ]
  }
  args <- fit_args(d, "y", fixed = c("A", "x"), random = "spl(x)", options = list(spline.scale = 0))
  xs <- c(k[4], (k[7] + k[8]) / 2, 10)
  args[[7]] <- prd_request(args, list(list(classify = list(x = xs), include = "spl(x)"),
                                      list(classify = list(A = levels(d$A)), include = "spl(x)")))
  r <- design_rows(args)
  expect_null(r$error)
  # Intercept, A averaged, x, then the spline's columns; x beyond the last
  # point takes the last point's row.
  want <- rbind(t(vapply(xs, function(x) c(1, 0.5, 0.5, x, zrow(min(x, max(k)))), numeric(ncol(r$L)))),
                t(vapply(1:2, function(a) c(1, a == 1, a == 2, mean(d$x), zrow(mean(d$x))), numeric(ncol(r$L)))))
  expect_equal(unname(r$L), unname(want), tolerance = 1e-10)

  # A covariate term coded as the power (x + c)^2 (code -30, p4 = 2000).
  args <- fit_args(d, "y", fixed = "x")
  j <- match("x", args[[2]]$facnam)
  args[[2]]$inter[c(1, 4), j] <- c(-30L, 2000L)
  args[[7]] <- prd_request(args, list(list(classify = list(x = c(0.5, 3)))))
  r <- design_rows(args)
  expect_null(r$error)
  expect_equal(unname(r$L), cbind(1, c(0.25, 9)), tolerance = 1e-14)
  X <- cbind(1, d$x^2)
  expect_equal(drop(r$L %*% qr.coef(qr(X), d$y)), unname(predict(lm(y ~ I(x^2), d), data.frame(x = c(0.5, 3)))),
               tolerance = 1e-10)
})

test_that("design rows are the estimable functions emmeans gives for the same fixed-effects model", {
  skip_if_not_installed("emmeans")
  d <- unbalanced()
  lv <- levels(d$A)
  dn <- data.frame(A = factor(rep(c("a1", "a2", "a3"), c(6, 9, 6))))
  dn$S <- factor(c(rep(c("s1", "s2"), 3), rep(c("s3", "s4", "s5"), 3), rep(c("s6", "s7"), 3)))
  dn$y <- seq_len(nrow(dn)) / 3 + as.integer(dn$S)
  cases <- list(
    list(name = "equal weights", data = d, fixed = c("A", "B", "x"), lm = y ~ A + B + x,
         table = list(classify = list(A = lv), average = list(B = NULL)), em = list(specs = ~A)),
    list(name = "marginal weights", data = d, fixed = c("A", "B", "x"), lm = y ~ A + B + x,
         table = list(classify = list(A = lv), average = list(B = as.numeric(prop.table(table(d$B))))),
         em = list(specs = ~A, weights = "proportional")),
    list(name = "two-way table", data = d, fixed = c("A", "B", "A:B"), lm = y ~ A * B,
         table = list(classify = list(A = lv, B = levels(d$B))), em = list(specs = ~B * A)),
    list(name = "covariate at given values", data = d, fixed = c("A", "x"), lm = y ~ A + x,
         table = list(classify = list(x = c(0.2, 0.8)), average = list(A = NULL)),
         em = list(specs = ~x, at = list(x = c(0.2, 0.8)))),
    list(name = "nested factor", data = dn, fixed = c("A", "S"), lm = y ~ A + S, assoc = list(inner = c("A", "S")),
         table = list(classify = list(A = lv), average = list(S = NULL)), em = list(specs = ~A, nesting = "S %in% A")))
  for (cs in cases) {
    args <- fit_args(cs$data, "y", fixed = cs$fixed)
    args[[7]] <- prd_request(args, list(cs$table), assoc = cs$assoc)
    r <- design_rows(args)
    expect_null(r$error, info = cs$name)
    fit <- lm(cs$lm, cs$data)
    # The treatment-coded columns are columns of the full-dummy design: L
    # in those coordinates is L E with X_full E = X.
    X <- model.matrix(fit)
    Xf <- t(vapply(seq_len(nrow(cs$data)), function(i) full_row(args, as.list(cs$data[i, ])), numeric(ncol(r$L))))
    E <- matrix(0, ncol(Xf), ncol(X))
    for (j in seq_len(ncol(X))) E[which(colSums(abs(Xf - X[, j])) == 0)[1], j] <- 1
    expect_equal(Xf %*% E, unname(X), ignore_attr = TRUE, info = cs$name)
    em <- suppressMessages(do.call(emmeans::emmeans, c(list(fit), cs$em)))
    expect_equal(unname(r$L %*% E), unname(em@linfct), tolerance = 1e-12, info = cs$name)
  }
})

test_that("a PRESENT factor without a term, or a factor without a data column, ends the design, the request unchanged", {
  d <- unbalanced()
  args <- fit_args(d, "y", fixed = c("A", "A:B"))
  args[[7]] <- prd_request(args, list(list(classify = list(A = levels(d$A)), present = "B")))
  # The reason follows the message.
  expect_design_ends(args, paste("Error forming prediction design.\nAveraging over the levels of B present in the",
                                 "data needs B as a main effect of the model, but the model fits B only inside",
                                 "interactions (A:B): add B as a term, or average over it with weights of your own.\n"))
  # The classify factor's descriptor names data column 99 (of 4).
  args[[7]] <- prd_request(args, list(list(classify = list(A = levels(d$A)))))
  args[[7]]$npfact[2] <- 99L
  expect_design_ends(args, "Predict terminated.", "Predict: Q7VPRD failure 799.")
})

test_that("with the option debug the design prints the rows of the first cells on the trace channel", {
  d <- unbalanced()
  args <- fit_args(d, "y", fixed = c("A", "B", "A:B"))
  args[[7]] <- prd_request(args, list(list(classify = list(A = levels(d$A), B = levels(d$B)))))
  r <- run_fit_traced(args, design_rows)
  expect_null(r$error)
  trace <- r$trace
  expect_true(any(startsWith(trace, "PRD 400 PCODE")))
  at <- which(trace == "Predict design matrix for first      6 predicted values")
  expect_length(at, 1)
  # Each cell's line: its number, then (equation, value) pairs.
  cells <- lapply(trace[at + 1:6], function(l) scan(text = sub("^ Cell", "", l), quiet = TRUE))
  P <- matrix(0, 6, ncol(r$L) + 1)
  for (c in seq_along(cells)) {
    v <- cells[[c]]
    expect_identical(v[1], as.numeric(c))
    pr <- matrix(v[-1], 2)
    P[c, pr[1, ]] <- pr[2, ]
  }
  expect_equal(P[, -1], unname(r$L), tolerance = 1e-6)
})
