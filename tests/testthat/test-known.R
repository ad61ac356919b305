# Known structures: relationship matrices in every form R passes them,
# weights, the GLM weight store, coordinates, OWN places and the
# marker-effect request, read into the stores that go to the core. The
# stores are seen through the test-only probe known.cpp, which runs the
# installed package's reader.

known_data <- function(nlev = 4, reps = 2) {
  n <- nlev * reps
  data.frame(y = round(5 + sin(seq_len(n)) * 2, 2), g = factor(rep(letters[seq_len(nlev)], each = reps)),
             h = factor(rep(LETTERS[seq_len(nlev)], times = reps)), w = seq_len(n) / 4, tot = seq_len(n) + 10)
}

probe_known <- function(args) {
  probe_call("probe_known", args[[1]], args[[2]], args[[3]], args[[4]], file = "known.cpp", link_package = TRUE)
}
known_args <- function(..., data = known_data(), random = "g") fit_args(data, "y", random = random, ...)
stores <- function(...) probe_known(known_args(...))

# Entry e of Locainv, and the values of a dense (packed) entry.
entry <- function(p, e) p$Locainv[5 * (e - 1) + 1:5]
packed_of <- function(p, e) {
  w <- entry(p, e)
  p$ainv[w[3] + seq_len(w[1] * (w[1] + 1) / 2) - 1]
}
# The packed lower triangle (row by row) of a symmetric matrix.
packed <- function(M) M[upper.tri(M, diag = TRUE)]
# Rows of a sparse inverse entry: list of (columns, values) per row.
sparse_rows <- function(p, e) {
  w <- entry(p, e)
  d <- w[1]
  base <- p$llainv[w[4] + seq_len(d) - 1]
  cols <- p$llainv[w[4] + d + seq_len(length(p$llainv) - w[4] - d + 1) - 1]
  # Elements of the last row: up to and including its diagonal.
  last <- base[d] + match(d, cols[-seq_len(base[d])])
  counts <- c(diff(base), last - base[d])
  lapply(seq_len(d), function(r) {
    k <- base[r] + seq_len(counts[r])
    list(cols = cols[k], vals = p$ainv[w[3] + k - 1])
  })
}
dense_from_rows <- function(rows) {
  d <- length(rows)
  M <- matrix(0, d, d)
  for (r in seq_len(d)) M[r, rows[[r]]$cols] <- rows[[r]]$vals
  M[upper.tri(M)] <- t(M)[upper.tri(M)]
  M
}

# Warnings of expr, muffled, with its value.
with_warnings <- function(expr) {
  w <- character()
  value <- withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = w)
}

# A positive definite relationship matrix of order 4 and its forms.
G4 <- local({
  X <- matrix(c(2, 1, 0, 1, 0, 3, 1, 1, 1, 0, 2, 0, 1, 1, 0, 2, 0.5, 1, 1, 0), 5, 4)
  crossprod(X) / 4 + diag(0.5, 4)
})
# solve() of a symmetric matrix, symmetric to the last bit.
inv <- function(M) {
  S <- solve(M)
  (S + t(S)) / 2
}
forms <- function(M) {
  ij <- which(lower.tri(M, diag = TRUE), arr.ind = TRUE)
  ij <- ij[c(7, 2, 10, 1, 5, 9, 3, 8, 4, 6), ]  # R may give the elements in any order
  trip <- cbind(ij[, 1], ij[, 2], M[ij])
  list(df = data.frame(row = trip[, 1], col = trip[, 2], value = trip[, 3]),
       triplet = trip, dense = M, vector = packed(M))
}

test_that("no known structure leaves one empty entry", {
  p <- probe_known(fit_args(known_data(), "y", random = "g"))
  expect_identical(p$Locainv, integer(5))
  expect_identical(p$counts, c(0L, 0L, -1L, 0L))
  expect_identical(p$ainv, 0)
  expect_identical(p$llainv, integer(2))
})

test_that("a relationship matrix gives the same inverse and log-determinant in every form", {
  Ginv <- inv(G4)
  logdet <- as.numeric(determinant(G4)$modulus)
  for (f in names(forms(G4))) {
    p <- stores(known = list(g = list(matrix = forms(G4)[[f]])))
    # Entry (n', 9, r + 2, r + 1, 0): the log-determinant at place 2.
    expect_identical(entry(p, 1), c(4L, 9L, 3L, 2L, 0L), info = f)
    expect_equal(p$ainv[2], logdet, tolerance = 1e-12, info = f)
    expect_equal(packed_of(p, 1), packed(Ginv), tolerance = 1e-12, info = f)
    expect_identical(p$sources, "g.A")
    expect_identical(p$terms, "g")
    expect_identical(p$counts[1:3], c(1L, 4L, -1L), info = f)
    # One spare place after the values.
    expect_length(p$ainv, 2 + 10 + 1)
  }
})

test_that("an inverse is stored as given: dense packed, or sparse with ascending rows", {
  Ginv <- inv(G4)
  for (f in c("dense", "vector")) {
    p <- stores(known = list(g = list(matrix = forms(Ginv)[[f]], inverse = 1L, logdet = -1.25)))
    expect_identical(entry(p, 1), c(4L, 9L, 3L, 0L, 0L), info = f)
    expect_identical(p$ainv[2], -1.25)
    expect_identical(packed_of(p, 1), packed(Ginv), info = f)
  }
  # Without a log-determinant (NA) the header holds the missing code, so
  # that the core computes it from the stored rows.
  p <- stores(known = list(g = list(matrix = forms(Ginv)$triplet, inverse = 1L, logdet = NA_real_)))
  expect_identical(p$ainv[2], fit_dpmv)
  for (f in c("df", "triplet")) {
    p <- stores(known = list(g = list(matrix = forms(Ginv)[[f]], inverse = 1L, logdet = 2, geneticGroups = 1L)))
    # (d, 7, r + 2, i + 1, genetic groups); row bases then columns in llainv.
    expect_identical(entry(p, 1), c(4L, 7L, 3L, 1L, 1L), info = f)
    expect_identical(p$ainv[2], 2)
    expect_identical(p$llainv[1:4], c(0L, 1L, 3L, 6L), info = f)
    rows <- sparse_rows(p, 1)
    for (r in 1:4) expect_identical(rows[[r]]$cols, seq_len(r), info = paste(f, r))
    expect_identical(dense_from_rows(rows), Ginv, info = f)
    # The design step's size: integer places in use after the entry.
    expect_identical(p$counts[2], 14L)
    expect_length(p$llainv, 14 + 3)
  }
})

test_that("a sparse inverse keeps its zeros out and ends each row with the diagonal", {
  # Rows 1, 2, 2, 3, 3, 3 given in another order.
  trip <- cbind(c(3, 2, 3, 1, 3, 2), c(2, 2, 3, 1, 1, 1), c(-0.5, 2, 3, 1.5, -0.25, -1))
  p <- stores(data = known_data(3), known = list(g = list(matrix = trip, inverse = 1L)))
  expect_identical(entry(p, 1)[1:2], c(3L, 7L))
  expect_identical(p$llainv[1:9], c(0L, 1L, 3L, 1L, 1L, 2L, 1L, 2L, 3L))
  expect_identical(p$ainv[3:8], c(1.5, -1, 2, -0.25, -0.5, 3))
})

test_that("one source used by two terms is stored once under two entries", {
  d <- known_data()
  p <- probe_known(fit_args(d, "y", random = c("g", "h"),
                            known = list(g = list(matrix = G4, source = "A"), h = list(matrix = G4, source = "A"))))
  expect_identical(p$counts[1], 2L)
  expect_identical(entry(p, 2), entry(p, 1))
  expect_identical(p$sources, c("A", "A"))
  expect_identical(p$terms, c("g", "h"))
  expect_length(p$ainv, 2 + 10 + 1)
})

test_that("pd and nd inversion report singular and negative pivots", {
  S <- G4
  S[4, ] <- S[, 4] <- S[3, ] + S[2, ]  # singular: row 4 is rows 2 + 3
  S[4, 4] <- S[3, 3] + S[2, 2] + 2 * S[3, 2]
  r <- with_warnings(expect_error(stores(known = list(g = list(matrix = S, singG = "pd"))),
                                  "1 singularities in g.A; recalculate or use PSD/NSD.", fixed = TRUE))
  expect_identical(r$warnings, "1 singularities, 0 negative pivots in g.A.")

  N <- G4
  N[1, 1] <- -2  # indefinite, not singular
  expect_error(suppressWarnings(stores(known = list(g = list(matrix = N, singG = "pd")))),
               "1 negative pivots in g.A; recalculate or use PSD/NSD/ND", fixed = TRUE)
  r <- with_warnings(stores(known = list(g = list(matrix = N, singG = "nd"))))
  expect_identical(r$warnings, "0 singularities, 1 negative pivots in g.A.")
  expect_equal(packed_of(r$value, 1), packed(inv(N)), tolerance = 1e-10)
  expect_equal(r$value$ainv[2], as.numeric(determinant(N)$modulus), tolerance = 1e-12)
})

test_that("psd and nsd inversion mark empty rows and warn about pivots", {
  # An all-zero row is marked empty and warned; the rest is inverted.
  Z <- G4
  Z[1, ] <- Z[, 1] <- 0
  r <- with_warnings(stores(known = list(g = list(matrix = Z, singG = "psd"))))
  expect_true("g.A: Zero pivot in row 1." %in% r$warnings)
  p <- r$value
  w <- entry(p, 1)
  expect_identical(w[c(2, 4)], c(9L, 2L))
  n <- w[1]
  M <- matrix(0, n, n)
  M[upper.tri(M, diag = TRUE)] <- packed_of(p, 1)
  M[lower.tri(M)] <- t(M)[lower.tri(M)]
  expect_equal(M[2:4, 2:4], inv(G4[2:4, 2:4]), tolerance = 1e-10)
  expect_equal(p$ainv[2], as.numeric(determinant(G4[2:4, 2:4])$modulus), tolerance = 1e-12)

  # A zero diagonal with a non-zero element in its row is only warned.
  Y <- G4
  Y[3, 3] <- 0
  r <- with_warnings(stores(known = list(g = list(matrix = Y, singG = "nsd"))))
  expect_true("g.A: Zero pivot in row 3; non-zero element in column 1" %in% r$warnings)

  # Negative pivots: an error with psd, warnings per row with nsd.
  N <- G4
  N[1, 1] <- -2
  expect_error(suppressWarnings(stores(known = list(g = list(matrix = N, singG = "psd")))),
               "1 negative pivots in g.A.", fixed = TRUE)
  r <- with_warnings(stores(known = list(g = list(matrix = N, singG = "nsd"))))
  expect_true(any(grepl("^g.A: Negative pivot in row 1\\.", r$warnings)))
  expect_equal(packed_of(r$value, 1), packed(inv(N)), tolerance = 1e-10)
})

test_that("bad known matrices are R errors", {
  lt <- forms(G4)$triplet
  above <- lt
  above[1, 1:2] <- c(1, 2)
  out <- lt
  out[1, 1] <- 5
  zero <- lt
  zero[2, 1:2] <- 0
  gap <- cbind(c(1, 2, 4), c(1, 2, 4), c(1, 1, 1))
  twice <- rbind(lt, lt[1, ])
  nodiag <- lt[!(lt[, 1] == 2 & lt[, 2] == 2), ]
  na <- G4
  na[2, 3] <- NA
  cases <- list(
    list(list(matrix = above, inverse = 1L), "above the diagonal"),
    list(list(matrix = above), "above the diagonal"),
    list(list(matrix = zero), "index out of range"),
    list(list(matrix = out, inverse = 1L), "has row 5, beyond the 4 levels of its term"),
    list(list(matrix = gap, inverse = 1L), "do not run from 1"),
    list(list(matrix = twice, inverse = 1L), "more than once"),
    list(list(matrix = nodiag, inverse = 1L), "Row 2 of the known inverse g.A has no diagonal element"),
    list(list(matrix = cbind(G4, 1)), "not square (4 x 5)"),
    list(list(matrix = packed(G4[1:3, 1:3])), "has 3 rows but its term g has 4 levels"),
    list(list(matrix = diag(5)), "has 5 rows but its term g has 4 levels"),
    list(list(matrix = out), "has row 5, beyond the 4 levels of its term"),
    list(list(matrix = 1:9, inverse = 1L), "not the size of a lower triangle"),
    list(list(matrix = letters[1:10]), "Invalid G matrix object"),
    list(list(matrix = list(1, 2)), "Invalid G matrix object"),
    list(list(matrix = na), "missing or infinite value"),
    list(list(matrix = G4, inverse = 2L), "must be 0 or 1"))
  for (case in cases)
    expect_error(suppressWarnings(stores(known = list(g = case[[1]]))), case[[2]], fixed = TRUE,
                 info = case[[2]])

  # A known matrix whose term is not in the model.
  args <- known_args(known = list(g = list(matrix = G4)))
  names(args[[3]]$info) <- "zz"
  expect_error(probe_known(args), "The known matrix g.A is named by no term of the model.", fixed = TRUE)
  args[[3]]$info <- list()
  expect_error(probe_known(args), "named by no term", fixed = TRUE)
  # The fit entry reports them the same way.
  expect_error(run_fit(known_args(known = list(g = list(matrix = cbind(G4, 1))))), "not square", fixed = TRUE)
})

test_that("weights of a normal model are one entry, and one per weighted section", {
  d <- known_data()
  args <- fit_args(d, "y", random = "g")
  attr(args[[1]], "Weights.col") <- match("w", names(d))
  p <- probe_known(args)
  expect_identical(entry(p, 1), c(8L, 8L, 2L, 0L, 0L))
  expect_identical(p$ainv[2:9], d$w)
  expect_identical(p$counts[3], 1L)
  expect_identical(p$sources, "weights")

  # Two sections whose first has one component: each simple section gets
  # its slice of the weights.
  sec <- function(n, code) list(variance = fit_entry("idv", c("R!variance" = 1), size = n),
                                units = fit_entry("id", NA_real_, struc = fit_rec(n, code)))
  args[[4]] <- list(s1 = sec(3, 0L), s2 = sec(5, 1L))
  p <- probe_known(args)
  expect_identical(p$counts[1], 2L)
  expect_identical(entry(p, 2), c(3L, 8L, 11L, 0L, 0L))
  expect_identical(p$terms, c("weights", "s1"))
  expect_identical(p$ainv[10:13], c(0, d$w[1:3]))
  expect_length(p$ainv, 14)
})

test_that("non-normal traits give the GLM weight store", {
  d <- known_data()
  glm <- function(family, total = "") {
    a <- fit_args(d, "y", random = "g")
    attr(a[[1]], "family") <- list(list(id = family, link = 2L, dispersion = NA_real_, phi = 1, total = total))
    attr(a[[1]], "traits")$thrlevels <- 2L
    # The cumulative multinomial takes a design row per record and threshold.
    if (family == 9L) {
      attr(a[[1]], "traits")$mvar.method <- "ASMN"
      a[[4]]$units$variance$size <- 16L
      a[[4]]$units$units$struc[1] <- 16L
    }
    probe_known(a)
  }
  p <- glm(2L, "tot")
  expect_identical(entry(p, 1), c(8L, 8L, 2L, 0L, 0L))
  expect_identical(p$sources, "glm weights (tot)")
  expect_identical(p$ainv[2:9], d$tot)
  expect_identical(p$counts[3], 1L)

  p <- glm(3L)
  expect_identical(p$terms, "glm weights (NULL)")
  expect_identical(p$ainv[2:9], rep(1, 8))

  # The cumulative multinomial: pairs (0, total) and the threshold count.
  p <- glm(9L, "tot")
  expect_identical(entry(p, 1), c(16L, 3L, 2L, 2L, 2L))
  expect_identical(p$sources, "multinomial weights (tot)")
  expect_identical(p$ainv[2:33], as.vector(rbind(0, rep(d$tot, each = 2))))

  # Two traits, a binomial one beside a normal one: the design rows of each
  # record (trait fastest) take the totals on the binomial trait and 1 on
  # the normal trait, whose residual the totals do not scale.
  d$y2 <- d$y / 10
  p <- probe_known(fit_args(d, c("y", "y2"), random = "g", weights = "tot",
                            family = list(list(id = 2L, link = 2L), list(id = 1L, link = 1L))))
  expect_identical(entry(p, 1), c(16L, 8L, 2L, 0L, 0L))
  expect_identical(p$ainv[2:17], as.vector(rbind(d$tot, 1)))
})

test_that("the marker-effect request is read when there is a known matrix", {
  M <- matrix(c(0, 1, 2, 1, 2, 0, 1, 1, 0, 2, 2, 1), 4, 3, dimnames = list(NULL, c("m1", "m2", "m3")))
  attr(M, "scale") <- 0.5
  M2 <- M * 2
  mef <- list(effects = "g", se = 1L, g.A = M, g.A = M2, other = unname(M2)[, 1:2, drop = FALSE])
  dimnames(mef$other) <- list(NULL, c("x", "y"))
  p <- stores(known = list(g = list(matrix = G4)), mef = mef)
  expect_identical(p$mef_names, "g")
  expect_identical(p$counts[4], 1L)
  expect_identical(names(p$markers), c("g.A", "other"))
  expect_identical(p$markers$g.A$dims, c(4L, 3L))
  expect_identical(p$markers$g.A$colnames, c("m1", "m2", "m3"))
  expect_identical(p$markers$g.A$first, 0)  # the first matrix of that name
  expect_identical(p$markers$g.A$scale, 0.5)
  expect_null(p$markers$other$scale)

  # Only effects and se: no marker matrix; without a known matrix the list
  # is not read at all.
  p <- stores(known = list(g = list(matrix = G4)), mef = list(effects = "g", se = 0L))
  expect_length(p$markers, 0)
  p <- stores(mef = list(effects = "g", g.A = M))
  expect_length(p$markers, 0)
  expect_length(p$mef_names, 0)

  bare <- unname(M)
  expect_error(stores(known = list(g = list(matrix = G4)), mef = list(g.A = bare)),
               "The marker matrix g.A has no column names (dimnames).", fixed = TRUE)
  expect_error(stores(known = list(g = list(matrix = G4)), mef = list(g.A = c(1, 2))),
               "must be a real matrix", fixed = TRUE)
})

test_that("marker effects and their standard errors are those of the dense BLUP of the markers", {
  # A genomic matrix G = h M M' + 0.05 I from 60 markers of 30 genotypes,
  # inverted by the fit. The marker effects are h M' G^-1 u, u the BLUP of
  # the genotype effects, and their standard errors the square roots of
  # Var(a) - Var(a-hat) with Var(a) = h sigma_g^2; both formed here from the
  # dense V at the fit's parameters. In e:g the effects come per level of e
  # (no standard errors).
  set.seed(72)
  ng <- 30
  nm <- 60
  M <- sapply(runif(nm, 0.1, 0.5), function(p) rbinom(ng, 2, p)) - 1
  colnames(M) <- paste0("m", seq_len(nm))
  h <- 1 / nm
  G <- h * tcrossprod(M) + diag(0.05, ng)
  Ms <- M
  attr(Ms, "scale") <- h
  d <- expand.grid(rep = 1:2, g = seq_len(ng), e = 1:2)
  d$g <- factor(d$g, levels = seq_len(ng))
  d$e <- factor(d$e)
  d <- d[-sample(nrow(d), 20), ]
  d$y <- round(3 + as.integer(d$e) + (M %*% rnorm(nm, sd = 0.1))[d$g] + rnorm(nrow(d)), 3)
  # Converged well past the test, so that the solutions belong to the
  # parameters the fit returns.
  opts <- list(maxit = 40L, extra = 8L)

  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "e", random = "g", known = list(g = list(matrix = G)),
                                           mef = list(effects = "g", se = 1L, g.A = Ms), options = opts)))
  expect_identical(res$converge, 1L)
  gam <- unname(res$gammas["g!g.var"])
  Z <- indicator(d$g)
  P <- reml_dense(d$y, model.matrix(~ e, d), list(list(Z = Z, A = G, gamma = gam)))$P
  u <- gam * G %*% crossprod(Z, P %*% d$y)
  Gi <- solve(G)
  C <- res$sigma2 * (gam * G - gam^2 * G %*% crossprod(Z, P %*% Z) %*% G)
  pev <- h * gam * res$sigma2 - h^2 * gam * res$sigma2 * colSums(M * (Gi %*% M)) + h^2 * diag(t(M) %*% Gi %*% C %*% Gi %*% M)
  me <- res$meff[[1]]
  expect_identical(dimnames(me), list(colnames(M), c("effect", "se")))
  expect_equal(unname(me[, "effect"]), unname(drop(h * t(M) %*% Gi %*% u)), tolerance = 1e-8)
  expect_equal(unname(me[, "se"]), unname(sqrt(pev)), tolerance = 1e-8)

  gs <- list("e:g" = list(variance = fit_entry("idv", c("e:g!e:g.var" = 0.1), struc = fit_rec(1)),
                          e = fit_entry("id", NA_real_, struc = fit_rec(2)),
                          g = fit_entry("vm", NA_real_, struc = fit_rec(ng, -7L, "g.A"))))
  res <- suppressWarnings(run_fit(fit_args(d, "y", fixed = "e", random = "e:g", known = list(g = list(matrix = G)),
                                           gstruc = gs, mef = list(effects = "e:g", se = 1L, g.A = Ms), options = opts)))
  expect_identical(res$converge, 1L)
  gam <- unname(res$gammas["e:g!e:g.var"])
  Z <- indicator(interaction(d$e, d$g, lex.order = TRUE))
  P <- reml_dense(d$y, model.matrix(~ e, d), list(list(Z = Z, A = kronecker(diag(2), G), gamma = gam)))$P
  u <- matrix(gam * kronecker(diag(2), G) %*% crossprod(Z, P %*% d$y), ng)
  me <- res$meff[[1]]
  expect_identical(rownames(me), c(paste0("e_1:", colnames(M)), paste0("e_2:", colnames(M))))
  # The one variance of e:g converges more slowly: the effects share its
  # last relative step of 1e-8.
  expect_equal(unname(me[, "effect"]), as.vector(h * t(M) %*% Gi %*% u), tolerance = 1e-6)
  expect_true(all(is.na(me[, "se"])))
})

# model.terms attribute of the data frame with G and residual variables.
model_terms <- function(mixed = list(), residual = list()) {
  list(mixed = list(Vars = mixed), residual = list(Vars = residual))
}
struc16 <- function(...) {
  s <- integer(16)
  f <- list(...)
  for (k in names(f)) s[as.integer(sub("f", "", k))] <- as.integer(f[[k]])
  s
}

test_that("coordinates are written as the spatial structures read them", {
  xy <- cbind(x = c(0, 1, 3, 4), y = c(0, 0, 1, 2))
  args <- known_args()
  attr(args[[1]], "model.terms") <- model_terms(mixed = list(
    list(Fun = "exp", FacNam = "xy", Struc = struc16(f1 = 4, f3 = 6, f6 = 2), Coords = xy)))
  p <- probe_known(args)
  # (points, 6000, r + 1, i + 1, block table)
  expect_identical(entry(p, 1), c(4L, 6000L, 2L, 1L, 13L))
  expect_identical(p$ainv[2:9], c(0, 0, 1, 0, 3, 1, 4, 2))  # point after point
  # Sub-code, d, a positive packed size, one block, (block, first point) per
  # point, then (size, offset) of the block.
  expect_identical(p$llainv[1:14], c(2L, 2L, 10L, 1L, rep(1L, 8), 4L, 0L))
  expect_identical(p$sources, "xy")

  # A residual component on coordinates: source facnam|section.
  args <- known_args()
  args[[4]]$units$sp <- list(model = "exp", struc = struc16(f1 = 4, f3 = 6, f6 = 3), coords = xy[, 1, drop = FALSE],
                             facnam = "x")
  p <- probe_known(args)
  expect_identical(entry(p, 1), c(4L, 6000L, 2L, 1L, 13L))
  expect_identical(p$sources, "x|units")
  expect_identical(p$terms, "x")
  expect_identical(p$llainv[1:4], c(3L, 1L, 10L, 1L))
})

test_that("a nested residual structure gets blocks from runs of its nesting column", {
  d <- known_data(3)  # 6 records; g runs a a b b c c
  inner <- structure(list(), model.terms = list(Vars = list(
    list(Fun = "exp", FacNam = "xy", Struc = struc16(f3 = 6, f6 = 1), Coords = cbind(1:6, 6:1)))))
  rv <- list(Fun = "dsum", FacNam = "site", Struc = struc16(f7 = -1, f9 = -2), Call = inner)
  args <- fit_args(d, "y")
  attr(args[[1]], "model.terms") <- model_terms(residual = list(rv))
  p <- probe_known(args)
  w <- entry(p, 1)
  expect_identical(w[1:4], c(6L, 6000L, 2L, 1L))
  # Header: sub-code, d, positive size, three blocks; (block, first point).
  expect_identical(p$llainv[1:4], c(1L, 2L, 9L, 3L))
  expect_identical(p$llainv[5:16], c(1L, 1L, 1L, 1L, 2L, 3L, 2L, 3L, 3L, 5L, 3L, 5L))
  expect_identical(w[5], 17L)
  expect_identical(p$llainv[17:22], c(2L, 0L, 2L, 3L, 2L, 6L))

  # Without coordinates: type 10 with the sort column and the runs.
  inner <- structure(list(), model.terms = list(Vars = list(list(Fun = "id", FacNam = "site", Struc = struc16()))))
  rv$Call <- inner
  attr(args[[1]], "model.terms") <- model_terms(residual = list(rv))
  p <- probe_known(args)
  expect_identical(entry(p, 1), c(6L, 10L, 2L, 1L, 0L))
  expect_identical(p$ainv[2:7], d$y)
  expect_identical(p$llainv[1:12], c(1L, 1L, 1L, 1L, 2L, 3L, 2L, 3L, 3L, 5L, 3L, 5L))
})

test_that("OWN structures get room for the matrix and its derivatives", {
  own <- structure(list(), OWN = "myfun")
  args <- known_args()
  attr(args[[1]], "model.terms") <- model_terms(mixed = list(
    list(Fun = "own", FacNam = "g", Struc = struc16(f1 = 4, f2 = 2), Call = own)))
  p <- probe_known(args)
  expect_identical(entry(p, 1), c(4L, 7000L, 2L, 1L, 0L))
  expect_identical(p$sources, "myfun")
  expect_length(p$ainv, 1 + 10 * 3 + 1)
  expect_identical(p$llainv, integer(5))

  attr(args[[1]], "model.terms")$mixed$Vars[[1]]$Call <- list()
  expect_error(probe_known(args), "Nested 'own' not allowed; missing call attribute 'OWN'", fixed = TRUE)
})

test_that("the debug dumps print the stores", {
  Ginv <- inv(G4)
  args <- known_args(known = list(g = list(matrix = forms(Ginv)$triplet, inverse = 1L, logdet = 1.5)),
                     options = list(debug = 2L))
  out <- capture.output(suppressWarnings(run_fit(args)))
  at <- match("AINV", out)
  expect_identical(out[at + 1:3], c("Nainv = 1", "Locainv", " 1:     4     7     3     1     0 Source: g.A Term: g"))
  expect_identical(out[at + 4:6], c("Ainv structure 0: type code 7 (sparse Ainverse)", "  Row base addresses",
                                    sprintf("%6d%6d%6d%6d", 0L, 1L, 3L, 6L)))
  expect_identical(out[at + 8:9], c("  Column indices", paste(sprintf("%6d", c(1, 1, 2, 1, 2, 3, 1, 2, 3, 4)), collapse = "")))
  expect_identical(out[at + 10:11], c(sprintf("  Log determinant %12.4g", 1.5), "  Ainverse elements (10)"))
  expect_identical(out[at + 12], paste(sprintf("%9.2g", packed(Ginv)), collapse = ""))

  at <- match("LLAINV", out)
  expect_identical(out[at + 1:5], c("Amap (opt45) 18", "Kenadd (opt42) 0", "Eqhigh length (opt46) 0",
                                    "Eqhigh address (opt47) 21", "llainv[opt45...end]"))
  expect_identical(out[at + 6], paste(sprintf("%7d", 9:21), collapse = ""))
  expect_identical(out[at + 7], paste(sprintf("%7d", c(2L, 3L, 1L, 2L, 3L, 4L, 0L, 0L, 0L, -113L, 1L, -9L, 0L)),
                                      collapse = ""))

  # Dense entries print their first rows; no entry prints the count only.
  args <- known_args(known = list(g = list(matrix = G4)), options = list(debug = 2L))
  out <- capture.output(suppressWarnings(run_fit(args)))
  at <- match("AINV", out)
  expect_identical(out[at + 4], "Ainv structure 0: type code 9 (Dense matrix)")
  expect_identical(out[at + 5:8], vapply(1:4, function(r) paste(sprintf("%9.2g", Ginv[r, 1:r]), collapse = ""), ""))
  out <- capture.output(suppressWarnings(run_fit(known_args(options = list(debug = 2L)))))
  at <- match("AINV", out)
  expect_identical(out[at + 1:2], c("Nainv = 0", "STRUC"))
})

# A sparse inverse given without "logdet" has its log-determinant formed
# by the fit (the rows eliminated in a fill-reducing order): the fit's
# log-likelihood is that of the same fit given the log-determinant, from
# ainverse or from determinant() of the dense matrix.
logdet_fit <- function(d, tr, logdet = NULL, maxit = 3L) {
  k <- list(matrix = tr, inverse = 1L)
  if (!is.null(logdet)) k$logdet <- logdet
  suppressWarnings(run_fit(fit_args(d, "y", random = "a", known = list(a = k),
                                    options = list(maxit = maxit, workspace = 2e7))))
}

test_that("a pedigree's inverse without its log-determinant fits as with the one ainverse returns", {
  # 3,000 animals of overlapping generations: the rows are ordered as a
  # whole graph (above 2,048 of them); 150 animals: against the dense matrix.
  for (n in c(150, 3000)) {
    ped <- random_pedigree(n, base = 40, window = if (n > 1000) 400 else 80, seed = 5)
    Ainv <- ainverse_call(ped$s, ped$d)
    d <- pedigree_records(ped, seed = 5)
    tr <- unclass(Ainv)
    attributes(tr) <- list(dim = dim(Ainv))
    given <- logdet_fit(d, tr, attr(Ainv, "logdet"))
    formed <- logdet_fit(d, tr)
    expect_identical(formed$ifault, 0L, label = n)
    expect_equal(formed$loglik, given$loglik, tolerance = 1e-10, label = n)
    expect_equal(formed$gammas, given$gammas, tolerance = 1e-10, label = n)
    if (n < 1000) {
      ld <- as.numeric(determinant(solve(triplets_dense(tr, n)))$modulus)
      expect_equal(attr(Ainv, "logdet"), ld, tolerance = 1e-10)
      # A log-determinant off by 1 moves the log-likelihood by a half: the
      # comparison above sees a wrong one.
      off <- logdet_fit(d, tr, ld + 1)
      expect_equal(off$loglik - given$loglik, -0.5, tolerance = 1e-8)
    }
  }
})

test_that("a sparse inverse that is not a pedigree's has its log-determinant formed", {
  # A banded matrix with far links, given as triplets: its log|det| against
  # determinant().
  n <- 120
  set.seed(7)
  M <- diag(4 + runif(n))
  for (i in 2:n) M[i, i - 1] <- M[i - 1, i] <- -1
  far <- cbind(sample(n, 30, replace = TRUE), sample(n, 30, replace = TRUE))
  far <- far[far[, 1] != far[, 2], ]
  M[far] <- 0.4
  M[far[, 2:1]] <- 0.4
  d <- data.frame(a = factor(rep(seq_len(n), 2), levels = seq_len(n)), y = rnorm(2 * n))
  ij <- which(lower.tri(M, diag = TRUE) & M != 0, arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), ]
  tr <- cbind(ij, M[ij])
  ld <- as.numeric(determinant(M)$modulus)
  expect_equal(logdet_fit(d, tr)$loglik, logdet_fit(d, tr, -ld)$loglik, tolerance = 1e-10)
})
