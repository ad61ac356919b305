test_that("base identities give a unit diagonal", {
  res <- ainverse_call(c(0, 0, 0), c(0, 0, 0))
  expect_equal(unclass(res)[, 1:3, drop = FALSE], cbind(1:3, 1:3, 1), ignore_attr = TRUE)
  expect_equal(attr(res, "inbreeding"), c(0, 0, 0))
  expect_equal(attr(res, "logdet"), 0)
})

test_that("two parents and one offspring give the known entries", {
  res <- ainverse_call(c(0, 0, 1), c(0, 0, 2))
  expect_equal(unclass(res)[, 1:3], rbind(c(1, 1, 1.5), c(2, 1, 0.5), c(2, 2, 1.5),
                                          c(3, 1, -1), c(3, 2, -1), c(3, 3, 2)),
               ignore_attr = TRUE)
})

test_that("families, inbred offspring and unknown parents match solve(A)", {
  # 4, 5 full sibs; 6 half sib of 4; 7 from half sibs; 8 from parent x
  # offspring; 9, 10 inbred full sibs; 11, 12 with one unknown parent.
  s <- c(0, 0, 0, 1, 1, 1, 4, 1, 7, 7, 9, 0)
  d <- c(0, 0, 0, 2, 2, 3, 6, 4, 8, 8, 0, 10)
  res <- ainverse_call(s, d)
  A <- tabular_A(s, d)
  expect_ainverse_equals(res, A)
  expect_equal(attr(res, "inbreeding"), diag(A) - 1)
  expect_gt(attr(res, "inbreeding")[9], 0)
  # The second parent may hold the smaller number.
  res2 <- ainverse_call(d[c(1:3, 4)], s[c(1:3, 4)])
  expect_ainverse_equals(res2, tabular_A(d[1:4], s[1:4]))
})

test_that("the full-sib shortcut agrees with a full walk", {
  ped <- random_pedigree(400, window = 30, seed = 3)
  A <- tabular_A(ped$s, ped$d)
  short <- ainverse_call(ped$s, ped$d)
  walk <- ainverse_call(ped$s, ped$d, xlink = -1L)
  expect_equal(attr(short, "inbreeding"), attr(walk, "inbreeding"))
  expect_equal(attr(short, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
  expect_ainverse_equals(short, A)
})

test_that("a pedigree of a few thousand identities has the tabular inbreeding", {
  ped <- random_pedigree(2500, window = 80, seed = 7)
  A <- tabular_A(ped$s, ped$d)
  res <- ainverse_call(ped$s, ped$d)
  expect_gt(max(attr(res, "inbreeding")), 0.1)
  expect_equal(attr(res, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-9)
  expect_lte(nrow(res), 4 * 2500)
})

test_that("4,096 and 4,097 identities live at once as parents give the inverse and inbreeding of solve(A)", {
  # Founders a_k, b_k of 2,047 families all come first, then the full sibs
  # c_k, d_k and the inbred e_k = (c_k, d_k): 4,096 identities are still to
  # be parents at the peak, the most that the inbreeding table takes. A
  # founder first whose offspring comes last (from e_1 x c_1, a
  # parent-offspring mating) makes it 4,097. A is block diagonal by family.
  skip_if_not_installed("Matrix")
  n <- 2047
  k <- seq_len(n)
  for (extra in c(FALSE, TRUE)) {
    o <- as.integer(extra)
    a <- o + 2 * k - 1; b <- a + 1; c1 <- o + 2 * n + 2 * k - 1; c2 <- c1 + 1; e <- o + 4 * n + k
    s <- d <- integer(o + 5 * n)
    s[c(c1, c2, e)] <- c(a, a, c1)
    d[c(c1, c2, e)] <- c(b, b, c2)
    fams <- cbind(a, b, c1, c2, e)
    special <- if (extra) c(1, fams[1, ], length(s) + 1:2) else NULL
    if (extra) {
      s <- c(s, e[1], length(s) + 1)
      d <- c(d, c1[1], 1)
      fams <- fams[-1, , drop = FALSE]
    }
    N <- length(s)
    res <- ainverse_call(s, d)
    # The reference: each block's tabular A, its inverse and inbreeding.
    block <- function(ids) {
      local <- function(v) ifelse(v > 0, match(v, ids), 0L)
      A <- tabular_A(local(s[ids]), local(d[ids]))
      list(A = A, Ai = solve(A))
    }
    B <- block(fams[1, ])
    F <- numeric(N)
    F[fams] <- rep(diag(B$A) - 1, each = nrow(fams))
    logdet <- nrow(fams) * as.numeric(determinant(B$A)$modulus)
    ij <- which(lower.tri(B$Ai, diag = TRUE), arr.ind = TRUE)
    ri <- as.vector(fams[, ij[, 1]]); rj <- as.vector(fams[, ij[, 2]]); rv <- rep(B$Ai[ij], each = nrow(fams))
    if (extra) {
      S <- block(special)
      F[special] <- diag(S$A) - 1
      logdet <- logdet + as.numeric(determinant(S$A)$modulus)
      ij <- which(lower.tri(S$Ai, diag = TRUE), arr.ind = TRUE)
      ri <- c(ri, special[ij[, 1]]); rj <- c(rj, special[ij[, 2]]); rv <- c(rv, S$Ai[ij])
    }
    ref <- Matrix::sparseMatrix(pmax(ri, rj), pmin(ri, rj), x = rv, dims = c(N, N))
    got <- Matrix::sparseMatrix(res[, 1], res[, 2], x = res[, 3], dims = c(N, N))
    expect_triplet_layout(res)
    expect_lt(max(abs(got - ref)), 1e-12)
    expect_equal(attr(res, "inbreeding"), F, tolerance = 1e-14, label = N)
    expect_equal(attr(res, "logdet"), logdet, tolerance = 1e-12, label = N)
  }
})

test_that("genetic groups give the inverse of the group-augmented relationship matrix", {
  # Groups 1 and 2; identities 3..7 with groups as phantom parents.
  s <- c(0, 0, 1, 1, 3, 3, 5)
  d <- c(0, 0, 2, 0, 4, 2, 6)
  groups <- 2
  a <- 3:7
  # Animals alone, a group parent counted as unknown.
  sa <- ifelse(s[a] > groups, s[a] - groups, 0)
  da <- ifelse(d[a] > groups, d[a] - groups, 0)
  A <- tabular_A(sa, da)
  # Q: the fractions of genes from each group, traced down the pedigree.
  Q <- matrix(0, length(a), groups)
  for (k in seq_along(a)) {
    for (p in c(s[a[k]], d[a[k]])) {
      if (p > groups) Q[k, ] <- Q[k, ] + Q[p - groups, ] / 2
      else if (p > 0) Q[k, p] <- Q[k, p] + 1 / 2
    }
  }
  Ai <- solve(A)
  expected <- rbind(cbind(t(Q) %*% Ai %*% Q, -t(Q) %*% Ai), cbind(-Ai %*% Q, Ai))
  res0 <- ainverse_call(s, d, groups = groups, groupOffset = 0)
  expect_triplet_layout(res0)
  expect_equal(lower_of(triplets_dense(res0, 7)), lower_of(expected), tolerance = 1e-9)
  expect_equal(attr(res0, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-9)
  expect_equal(attr(res0, "inbreeding"), c(-1, -1, diag(A) - 1))
  # An offset is added to the group diagonals.
  off <- 2
  res <- ainverse_call(s, d, groups = groups, groupOffset = off)
  expect_equal(lower_of(triplets_dense(res, 7)), lower_of(expected + diag(c(off, off, rep(0, 5)))),
               tolerance = 1e-9)
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus) - groups * log(off), tolerance = 1e-9)
})

test_that("an empty third group becomes a constraint row", {
  s <- c(0, 0, 0, 1, 2, 4)
  d <- c(0, 0, 0, 2, 1, 5)
  res <- unclass(ainverse_call(s, d, groups = 3, groupOffset = 0))
  row3 <- res[res[, 1] == 3, , drop = FALSE]
  expect_equal(row3[, 2:3], rbind(c(1, 1), c(2, 1), c(3, 0)), ignore_attr = TRUE)
  # Empty first groups are only dropped.
  res1 <- unclass(ainverse_call(c(0, 0, 2), c(0, 0, 0), groups = 2, groupOffset = 0))
  expect_equal(res1[res1[, 1] == 1, 2:3], c(1, 0))
  # A negative offset leaves the group rows as they are.
  resn <- unclass(ainverse_call(s, d, groups = 3, groupOffset = -1))
  expect_equal(resn[resn[, 1] == 3, 2:3], c(3, 0))
})

test_that("selfing, partial selfing and generations of selfing follow their models", {
  # 3 is selfed from 1 (both parents 1); 4 from 3 x 2; 5 from 4 by one
  # parent with selfing rate 0.5.
  s <- c(0, 0, 1, 3, 4)
  d <- c(0, 0, 1, 2, 0)
  sr <- 0.5
  p1 <- c(0.5, 0.5, 0.5, 0.5, (1 + sr) / 2)
  A <- tabular(s, d, p1 = p1, diag_fun = function(i, A) {
    if (s[i] == 0) return(1)
    if (d[i] == 0) return(1 + sr * A[s[i], s[i]] / 2)
    1 + A[s[i], d[i]] / 2
  })
  res <- ainverse_call(s, d, selfing = sr)
  expect_ainverse_equals(res, A)
  expect_equal(attr(res, "inbreeding"), diag(A) - 1)
  expect_equal(attr(res, "inbreeding")[3], 0.5)

  # Selfing rate 1: F = (1 + F(s))/2 and D = (1 - F(s))/2.
  r1 <- ainverse_call(c(0, 0, 1, 3), c(0, 0, 1, 0), selfing = 1)
  expect_equal(attr(r1, "inbreeding")[4], 0.75)
  expect_equal(unclass(r1)[nrow(r1), 3], 1 / 0.25)

  # Generations of selfing: a base identity after 3 generations, one above
  # 10, and a cross followed by 2 generations.
  fg <- c(3, 12, 0, 2)
  rg <- ainverse_call(c(0, 0, 0, 1), c(0, 0, 0, 3), fmode = 1L, fgsx = fg)
  expect_equal(attr(rg, "inbreeding"), c(0.875, 1 - 2^-10, 0, 0.75))
  Ag <- tabular(c(0, 0, 0, 1), c(0, 0, 0, 3), diag_fun = function(i, A)
    c(1.875, 2 - 2^-10, 1, 1.75)[i])
  expect_ainverse_equals(rg, Ag)
  expect_equal(unclass(ainverse_call(0, 0, fmode = 1L, fgsx = 3))[1, 3], 1 / 1.875)
})

test_that("an X-linked pedigree matches its tabular matrix", {
  # Sex 1 male, 2 female: shares (0, 1/2) for males, (1, 1/2) for females.
  # 10 (female) and 12 (male) have only a sire; both are ancestors of 13.
  sex <- c(1, 2, 2, 1, 2, 1, 2, 2, 1, 2, 2, 1, 2)
  s   <- c(0, 0, 1, 1, 0, 4, 4, 6, 0, 9, 9, 9, 12)
  d   <- c(0, 0, 2, 3, 3, 5, 5, 7, 8, 0, 10, 0, 11)
  p1 <- ifelse(sex == 1, 0, 1)
  p2 <- rep(0.5, 13)
  A <- tabular(s, d, p1 = p1, p2 = p2, diag_fun = function(i, A) {
    if (sex[i] == 1) return(0.5)
    if (s[i] > 0 && d[i] > 0) return(1 + A[s[i], d[i]])
    1
  })
  res <- ainverse_call(s, d, xlink = 1L, fgsx = sex)
  expect_ainverse_equals(res, A)
  Fx <- diag(A) - ifelse(sex == 1, 0.5, 1)
  expect_equal(attr(res, "inbreeding"), Fx)
  expect_gt(Fx[8], 0)
})

test_that("inbred lines and sire-maternal-grandsire pedigrees match their tabular matrices", {
  s <- c(0, 0, 0, 1, 4, 4, 5)
  d <- c(0, 0, 0, 2, 3, 0, 6)
  res <- ainverse_call(s, d, ibl = 1L, inBreed = 1)
  A <- tabular(s, d, diag_fun = function(i, A) 2)
  expect_ainverse_equals(res, A)

  # Second parent column holds the maternal grandsire.
  sm <- c(0, 0, 0, 1, 2, 4, 4)
  dm <- c(0, 0, 0, 2, 1, 3, 5)
  A2 <- tabular(sm, dm, p2 = rep(0.25, 7), diag_fun = function(i, A)
    1 + if (sm[i] > 0 && dm[i] > 0) A[sm[i], dm[i]] / 4 else 0)
  res2 <- ainverse_call(sm, dm, mgs = 1L)
  expect_ainverse_equals(res2, A2)
  expect_equal(attr(res2, "inbreeding"), diag(A2) - 1)
})

test_that("a very inbred identity is capped", {
  # Eight generations of selfing from one base identity.
  s <- c(0, 1:8)
  res <- ainverse_call(s, s, selfing = 0)
  Fv <- attr(res, "inbreeding")
  expect_equal(Fv[9], 1 - 2^-8)
  r2 <- ainverse_call(c(0, 1), c(0, 1), fmode = 1L, fgsx = c(20, 40))
  expect_equal(attr(r2, "inbreeding"), c(1 - 2^-10, 0.99999))
})

test_that("bad pedigrees are R errors in the system's words", {
  expect_error(ainverse_call(c(0, 3, 0), c(0, 0, 0)), "identity 2 has parent 3, which is not listed before it")
  expect_error(ainverse_call(c(0, 9), c(0, 0)), "parent code 9 of identity 2 is out of range 0..2")
  expect_error(ainverse_call(c(0, -1), c(0, 0)), "out of range")
  expect_error(ainverse_call(c(0, NA), c(0, 0)), "parent code NA")
  args <- list(nan = 2L, pmat = c(0L, 0L, 0L))
  expect_error(.Call("ainverse", args, PACKAGE = "velmor"), "Parameter (groups) missing", fixed = TRUE)
  bad <- list(nan = 2L, groups = 0L, groupOffset = "a")
  expect_error(.Call("ainverse", bad, PACKAGE = "velmor"),
               "The type of parameter (groupOffset) is incorrect", fixed = TRUE)
  # Groups present: a first parent of 0 stops at that identity.
  expect_error(ainverse_call(c(0, 0, 1, 0), c(0, 0, 2, 1), groups = 2, groupOffset = 1),
               "Error forming A-inverse; code = 4", fixed = TRUE)
  # X-linked: a male as second parent, or a sex code 0.
  expect_error(ainverse_call(c(0, 0, 1), c(0, 0, 2), xlink = 1L, fgsx = c(1, 1, 2)),
               "code = 3", fixed = TRUE)
  expect_error(ainverse_call(c(0, 0), c(0, 0), xlink = 1L, fgsx = c(1, 0)), "code = 2", fixed = TRUE)
  expect_error(ainverse_call(c(0, 0), c(0, 0), xlink = 2L), "code = 1", fixed = TRUE)
  # Inbred lines: both parents the same line.
  expect_error(ainverse_call(c(0, 1), c(0, 1), ibl = 1L), "code = 2", fixed = TRUE)
  expect_error(ainverse_call(c(0, 0), c(0, 0), xlink = 1L, fgsx = 1), "one per identity")
})

test_that("prolific sires give Henderson's rules summed in pedigree order, and solve(A)", {
  # Sires with hundreds of mates on both sides of their number, unknown
  # parents, selfed identities; the entries must be the same numbers, in the
  # same order, as the contributions summed identity by identity.
  for (seed in 1:3) {
    ped <- prolific_pedigree(1200, seed = seed)
    res <- ainverse_call(ped$s, ped$d)
    A <- tabular_A(ped$s, ped$d)
    expect_equal(attr(res, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
    expect_identical(unclass(res)[, 1:3], henderson_triplets(ped$s, ped$d, attr(res, "inbreeding")),
                     ignore_attr = TRUE)
    expect_ainverse_equals(res, A)
  }
  # Shallow random pedigrees with inbreeding and full-sib families.
  ped <- random_pedigree(1500, window = 40, seed = 11)
  res <- ainverse_call(ped$s, ped$d)
  expect_identical(unclass(res)[, 1:3], henderson_triplets(ped$s, ped$d, attr(res, "inbreeding")),
                   ignore_attr = TRUE)
})

test_that("deep shuffled pedigrees have the tabular inbreeding and inverse, with and without the ancestor walk", {
  # Every identity descends from most of those before it; selfed identities,
  # parent-offspring matings and unknown first or second parents; numbered
  # in a random order. The full walk (xlink = -1) reaches the same numbers.
  for (seed in 1:2) {
    ped <- deep_shuffled_pedigree(500, seed = seed)
    A <- tabular_A(ped$s, ped$d)
    res <- ainverse_call(ped$s, ped$d)
    walk <- ainverse_call(ped$s, ped$d, xlink = -1L)
    expect_gt(max(attr(res, "inbreeding")), 0.5)
    expect_equal(attr(res, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
    expect_equal(attr(walk, "inbreeding"), attr(res, "inbreeding"), tolerance = 1e-12)
    expect_equal(unclass(walk)[, 3], unclass(res)[, 3], tolerance = 1e-12)
    expect_identical(unclass(res)[, 1:2], unclass(walk)[, 1:2])
    expect_ainverse_equals(res, A)
  }
  # Partial selfing: an identity with one known first parent takes
  # (1 + rate) / 2 of its genes, and inbreeding rate (1 + F) / 2 from it.
  sr <- 0.3
  ped <- deep_shuffled_pedigree(300, seed = 5)
  one <- ped$s > 0 & ped$d == 0
  A <- tabular(ped$s, ped$d, p1 = ifelse(one, (1 + sr) / 2, 0.5), diag_fun = function(i, A) {
    if (ped$s[i] > 0 && ped$d[i] > 0) return(1 + A[ped$s[i], ped$d[i]] / 2)
    if (ped$s[i] > 0) return(1 + sr * A[ped$s[i], ped$s[i]] / 2)
    1
  })
  res <- ainverse_call(ped$s, ped$d, selfing = sr)
  expect_equal(attr(res, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
  expect_ainverse_equals(res, A)
})
