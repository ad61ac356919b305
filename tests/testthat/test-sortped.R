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
