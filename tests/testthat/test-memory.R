# Memory beyond the workspace: the large optional scratch of the inverse
# step and of ainverse, refused through the test limit of the package's
# scratch budget, takes the smaller path with the normal path's answer; the
# memory a fit holds for its passes is given back when it ends.

memory_probe <- function(name, ...) probe_call(name, ..., file = "memory.cpp", link_package = TRUE)

# The value of expr under a scratch limit of bytes (0: none) and the number
# of requests it refused.
with_scratch_limit <- function(bytes, expr) {
  before <- memory_probe("probe_scratch_limit", bytes)
  on.exit(memory_probe("probe_scratch_limit", before))
  refusals <- memory_probe("probe_scratch_refusals")
  value <- expr
  list(value = value, refused = memory_probe("probe_scratch_refusals") - refusals)
}

# The fit of args with no limit and with every large request refused: the
# first is refused nothing, the second something, and it succeeds.
refused_fits <- function(args) {
  fit <- function(limit) with_scratch_limit(limit, suppressWarnings(run_fit(args)))
  ref <- fit(0)
  got <- fit(1)
  expect_identical(ref$refused, 0)
  expect_gt(got$refused, 0)
  expect_identical(got$value$ifault, 0L)
  list(ref = ref$value, got = got$value)
}

test_that("a fit whose large scratch is refused gives the same fit", {
  # An animal model ordered by nested dissection, with a herd factor of 70
  # levels: the dense block takes its full square in the inverse step, the
  # last sparse rows a dense tail in the absorption and the first ones in
  # the inverse step, and rows that nest the squares of their blocks.
  ped <- random_pedigree(900, base = 60, window = 90, seed = 5)
  Ainv <- ainverse_call(ped$s, ped$d)
  d <- pedigree_records(ped, seed = 5)
  set.seed(5)
  d$h <- factor(sample(70, nrow(d), TRUE))
  d$y <- d$y + rnorm(70)[d$h]
  args <- fit_args(d, "y", fixed = "h", random = "a", known = list(a = list(matrix = unclass(Ainv), inverse = 1L)),
                   options = list(maxit = 4L, eqorder = 7L))
  r <- refused_fits(args)
  for (k in c("loglik", "gammas", "coefficients", "vcoeff"))
    expect_equal(r$got[[k]], r$ref[[k]], tolerance = 1e-12, info = k)
})

test_that("a multi-trait fit refused the memory of its pattern sums walks the records", {
  # Three traits with missing responses and a US random term: the sums of
  # the units' design rows are asked of the budget; refused, the data part
  # and the record pass walk the records, with the fit unchanged.
  d <- mt_records(12, 1001, 3, order = "random", missing = 0.1)
  args <- mt_args(d, 3, "us", extra = 0L)
  args[[6]]$maxit <- 4L
  r <- refused_fits(args)
  expect_lt(max(mt_fit_differences(r$got, r$ref)), 1e-10)
})

test_that("ainverse refused its inbreeding table takes the ancestor walk", {
  ped <- random_pedigree(2000, base = 30, window = 50, seed = 9)
  ref <- with_scratch_limit(0, ainverse_call(ped$s, ped$d))
  got <- with_scratch_limit(1, ainverse_call(ped$s, ped$d))
  expect_identical(ref$refused, 0)
  expect_identical(got$refused, 1)
  expect_gt(max(attr(ref$value, "inbreeding")), 0.1)
  expect_equal(got$value, ref$value, tolerance = 1e-12)
})

test_that("a fit on a large known matrix gives back the memory of its passes", {
  # Resident sizes mean nothing under the sanitizers' allocator.
  skip_if(nzchar(Sys.getenv("VELMOR_ASAN_LIB")), "resident size under the sanitizers")
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  # What the process holds, after R's collection and with the C library's
  # free heap given back to the system (memory it keeps for later is no
  # memory the fit holds).
  resident_mb <- function() {
    gc()
    gc()
    if (!memory_probe("probe_release_heap")) skip("the C library's free heap cannot be given back")
    s <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", s, value = TRUE))) / 1024
  }
  # A banded inverse matrix of 2e5 levels, 8 entries below the diagonal in
  # each row: the passes over its rows list its columns in some 30 MB.
  n <- 2e5
  band <- 8L
  rows <- c(rep(seq_len(n), each = band), seq_len(n))
  cols <- c(rep(seq_len(n), each = band) - rep(band:1, n), seq_len(n))
  tr <- cbind(rows, cols, c(rep(-0.1, n * band), rep(1 + 0.2 * band, n)))[cols >= 1, ]
  tr <- tr[order(tr[, 1], tr[, 2]), ]
  set.seed(3)
  d <- data.frame(g = factor(sample.int(n, 2000, TRUE), levels = seq_len(n)), y = rnorm(2000))
  args <- fit_args(d, "y", random = "g", known = list(g = list(matrix = tr, inverse = 1L)),
                   options = list(maxit = 0L, workspace = 20 * n * band + 1e6))
  rm(tr, d)
  # A fit without iterations reads the known matrix as the fit does, so that
  # R's heap and the allocator's are at their size before the measure.
  try(suppressWarnings(run_fit(args)), silent = TRUE)
  args[[6]]$maxit <- 1L
  before <- resident_mb()
  res <- suppressWarnings(run_fit(args))
  expect_identical(res$ifault, 0L)
  rm(res)
  expect_lt(resident_mb() - before, 10)
})
