sortped_call <- function(ped, levels, col4 = -1, fg = NA_real_) {
  .Call("sortped", list(col4 = col4, fg = fg, levels = levels),
        matrix(as.integer(ped), ncol = 3), PACKAGE = "velmor")
}

# Every known parent has a row before its offspring's row.
expect_parents_first <- function(sorted, m) {
  p <- matrix(sorted, ncol = 3)
  expect_equal(nrow(p), m)
  expect_setequal(p[, 1], seq_len(m))
  where <- match(seq_len(m), p[, 1])
  for (col in 2:3) {
    known <- p[, col] > 0
    expect_true(all(where[p[known, col]] < which(known)))
  }
}

test_that("a pedigree in order comes back unchanged, with its fourth column converted", {
  levs <- c("a", "b", "c", "d")
  ped <- cbind(1:4, c(0, 0, 1, 1), c(0, 0, 2, 3))
  out <- NULL
  expect_silent(out <- sortped_call(ped, levs, col4 = c(3, 0.5, 2, NA), fg = 0))
  expect_equal(out[[1]], as.integer(ped))
  # 3 generations on a base row become 0.875, 0.5 stays; rows with both
  # parents known keep their value.
  expect_equal(out[[2]], c(0.875, 0.5, 2, NA))
  # With fg NA nothing is converted; a first value of -1 gives no column.
  expect_equal(sortped_call(ped, levs, col4 = c(3, 0.5, 2, 1))[[2]], c(3, 0.5, 2, 1))
  expect_null(sortped_call(ped, levs, col4 = c(-1, 0, 0, 0))[[2]])
})

test_that("an offspring before its parents is moved behind them, with the lines printed", {
  levs <- c("kid", "sire", "dam")
  ped <- cbind(1:3, c(2, 0, 0), c(3, 0, 0))
  out <- NULL
  expect_output(out <- sortped_call(ped, levs), paste0(
    "Pedigree  order \\(P1\\): Individual \"sire\" moved to record 1\n",
    "Pedigree  order \\(P2\\): Individual \"dam\" moved to record 2"))
  expect_equal(matrix(out[[1]], ncol = 3), cbind(c(2, 3, 1), c(0, 0, 2), c(0, 0, 3)))
})

test_that("a parent without a row is inserted with unknown parents and fg", {
  levs <- c("x", "y", "p")
  ped <- cbind(1:2, c(3, 3), c(0, 1))
  out <- NULL
  expect_output(out <- sortped_call(ped, levs, col4 = c(0.1, 0.2), fg = 0.25),
                "Pedigree insert: Individual \"p\" inserted at record 1")
  expect_equal(matrix(out[[1]], ncol = 3), cbind(c(3, 1, 2), c(0, 3, 3), c(0, 0, 1)))
  expect_equal(out[[2]], c(0.25, 0.1, 0.2))
})

test_that("shuffled pedigrees come out with parents first", {
  set.seed(5)
  n <- 300
  s <- d <- integer(n)
  for (i in 21:n) { p <- sample(1:(i - 1), 2); s[i] <- p[1]; d[i] <- if (i %% 5) p[2] else 0L }
  # Shuffle the rows and recode the identities, and drop some base rows.
  code <- sample(n)
  rows <- sample(n)
  ped <- cbind(code[rows], c(0, code)[s[rows] + 1], c(0, code)[d[rows] + 1])
  ped <- ped[!(ped[, 1] %in% code[1:5]), ]
  levs <- paste0("id", seq_len(n))
  out <- NULL
  capture.output(out <- sortped_call(ped, levs))
  expect_parents_first(out[[1]], n)
  # Each identity keeps its parents.
  p <- matrix(out[[1]], ncol = 3)
  orig <- cbind(code, c(0, code)[s + 1], c(0, code)[d + 1])
  expect_equal(p[order(p[, 1]), ], orig[order(orig[, 1]), ], ignore_attr = TRUE)
})

test_that("duplicates, cycles and bad codes are R errors", {
  levs <- c("a", "b", "c")
  expect_error(capture.output(sortped_call(cbind(c(1, 1, 2), c(0, 0, 0), c(0, 0, 0)), levs[1:2])),
               "nrow(pedigree)+insertions != number of individuals", fixed = TRUE)
  # A duplicate balanced by a name that occurs nowhere.
  expect_error(capture.output(sortped_call(cbind(c(1, 1, 2), c(0, 0, 1), c(0, 0, 0)), levs)),
               "individual \"a\" has more than one pedigree record", fixed = TRUE)
  expect_error(sortped_call(cbind(1:3, c(3, 1, 2), c(0, 0, 0)), levs),
               "is among its own ancestors", fixed = TRUE)
  expect_error(sortped_call(cbind(1:2, c(2, 2), c(0, 0)), levs[1:2]), "\"b\" is among its own ancestors")
  expect_error(sortped_call(cbind(1:3, c(0, 0, 4), c(0, 0, 0)), levs),
               "first parent code 4 in pedigree row 3 is out of range 0..3", fixed = TRUE)
  expect_error(sortped_call(cbind(c(1, NA, 3), 0, 0), levs), "identity code NA")
})

# Random pedigrees for the ordering: parents from a window of earlier
# identities, codes falling, rising or shuffled, rows reversed or shuffled,
# some parents without a row.
random_sortped_case <- function(n, window, seed) {
  set.seed(seed)
  s <- d <- integer(n)
  for (i in 2:n) {
    lo <- max(1, i - window)
    if (runif(1) < 0.9) s[i] <- sample(lo:(i - 1), 1)
    if (runif(1) < 0.7) d[i] <- sample(lo:(i - 1), 1)
    if (runif(1) < 0.05) d[i] <- s[i]
  }
  code <- switch(sample(3, 1), rev(seq_len(n)), seq_len(n), sample(n))
  rows <- if (runif(1) < 0.4) rev(seq_len(n)) else sample(n)
  ped <- cbind(code[rows], c(0, code)[s[rows] + 1], c(0, code)[d[rows] + 1])
  drop <- ped[, 1] %in% c(ped[, 2], ped[, 3]) & runif(n) < 0.1
  # A dropped identity must stay a parent of a row that is kept.
  kept <- ped[!drop, , drop = FALSE]
  drop <- drop & ped[, 1] %in% c(kept[, 2], kept[, 3])
  ped[!drop, , drop = FALSE]
}

test_that("the order, the fourth column and the reports are those of the passes", {
  cases <- lapply(1:40, function(k) random_sortped_case(sample(c(8, 40, 150), 1), sample(c(1, 2, 5, 30), 1), k))
  # A chain coded against its order (one pass per generation), alone and
  # with a family below it; then under identity 1, which is placed every
  # other pass, under a chain coded along its order.
  cases[[41]] <- cbind(1:60, c(2:60, 0), 0)
  set.seed(3)
  family <- cbind(61:80, 0, 0)
  for (j in 1:20) family[j, 2] <- sample(c(1, 60 + seq_len(j - 1)), 1)
  cases[[42]] <- rbind(family[20:1, ], cases[[41]])
  par <- integer(70)
  par[2:60] <- 3:61
  par[61] <- 1
  par[1] <- 62
  par[62:69] <- 63:70
  ids <- c(2:61, 1, 62:70)
  cases[[43]] <- cbind(ids, par[ids], 0)
  for (k in seq_along(cases)) {
    ped <- cases[[k]]
    m <- max(ped)
    set.seed(k)
    col4 <- sample(c(NA, 0, 0.3, 1, 3, 60, Inf), nrow(ped), TRUE)
    fg <- c(NA, 0.25, 2, 100)[k %% 4 + 1]
    ref <- sortped_by_passes(ped, m, col4, fg)
    levs <- paste0("id", seq_len(m))
    lines <- capture.output(out <- sortped_call(ped, levs, col4, fg))
    expect_identical(out[[1]], ref$ped)
    expect_identical(out[[2]], ref$col4)
    # One report per moved identity, at its final record, for its last move.
    p <- matrix(ref$ped, ncol = 3)
    moved <- which(ref$how[p[, 1]] != "")
    expect_identical(moved, seq_along(moved))
    how <- ref$how[p[moved, 1]]
    expected <- ifelse(how == "insert",
                       sprintf("Pedigree insert: Individual \"%s\" inserted at record %d", levs[p[moved, 1]], moved),
                       sprintf("Pedigree  order (%s): Individual \"%s\" moved to record %d", how, levs[p[moved, 1]],
                               moved))
    expect_identical(lines, expected)
  }
})
