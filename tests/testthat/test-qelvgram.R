vgram_args <- function(x, y, z, type = 0L, angle = 0, angle.tol = 180, xlag = 1, nlag = 5L,
                       lag.tol = xlag / 2) {
  n <- length(x)
  D <- as.matrix(dist(cbind(x, y)))
  list(x = x, y = y, z = z, u = D[lower.tri(D, diag = TRUE)], angle = angle,
       angle.tol = angle.tol, xlag = xlag, n = n, nlag = as.integer(nlag),
       type = as.integer(type), maxdist = 0L, lag.tol = lag.tol)
}
vgram <- function(args) .Call("qelvgram", args, PACKAGE = "velmor")

# Direction in degrees as the variogram defines it.
direction <- function(a, b) {
  if (a == 0) return(if (b > 0) 90 else 270)
  t <- atan(b / a) * 180 / 3.141593
  if (a >= 0 && b < 0) t <- t + 360
  if (a < 0) t <- t + 180
  t
}

brute_sectors <- function(args) {
  out <- list()
  for (a in seq_along(args$angle)) {
    half <- (args$angle.tol[a] + 1e-8) / 2
    hi <- (args$angle[a] + half) %% 360
    lo <- args$angle[a] - half
    if (lo < 0) lo <- lo + 360
    inside <- function(t) if (lo <= hi) t >= lo && t <= hi else t >= lo || t <= hi
    rows <- NULL
    n <- args$n
    D <- as.matrix(dist(cbind(args$x, args$y)))
    for (i in 1:(n - 1)) for (j in (i + 1):n) {
      dx <- args$x[j] - args$x[i]; dy <- args$y[j] - args$y[i]
      if (abs(dx) < 1e-10 && abs(dy) < 1e-10) next
      if (!inside(direction(dx, dy)) && !inside(direction(-dx, -dy))) next
      d <- D[i, j]
      k <- floor(d / args$xlag) + 1
      if (k > args$nlag) next
      if (d < (k - 0.5) * args$xlag - args$lag.tol || d >= (k - 0.5) * args$xlag + args$lag.tol) next
      if (is.na(args$z[i]) || is.na(args$z[j])) next
      rows <- rbind(rows, c(k, d, (args$z[i] - args$z[j])^2))
    }
    if (is.null(rows)) next
    for (k in sort(unique(rows[, 1]))) {
      r <- rows[rows[, 1] == k, , drop = FALSE]
      out[[length(out) + 1]] <- c(args$angle[a], mean(r[, 2]), mean(r[, 3]) / 2, nrow(r))
    }
  }
  m <- do.call(rbind, out)
  list(angle = m[, 1], distance = m[, 2], gamma = m[, 3], np = as.integer(m[, 4]))
}

test_that("the angle mode matches a brute-force pair loop", {
  set.seed(21)
  n <- 25
  x <- c(0, 1.75, runif(n - 2, 0, 5))
  y <- c(0, 0, runif(n - 2, 0, 5))
  z <- rnorm(n); z[7] <- NA
  args <- vgram_args(x, y, z, angle = c(0, 45, 90, 150), angle.tol = c(90, 45, 30, 60),
                     xlag = 1, nlag = 6L, lag.tol = 0.25)
  res <- vgram(args)
  expect_named(res, c("angle", "distance", "gamma", "np"))
  expect_equal(res, brute_sectors(args), tolerance = 1e-12)
  # Windows as wide as the classes.
  args2 <- modifyList(args, list(lag.tol = 0.5, angle = c(0, 90), angle.tol = c(180, 180)))
  expect_equal(vgram(args2), brute_sectors(args2), tolerance = 1e-12)
})

test_that("class edges, wrapped sectors and coincident points", {
  # Points 1 and 2 at distance 1.75: the upper edge of class 2 when the
  # window is 0.25, so the pair is left out; a wider window takes it.
  x <- c(0, 1.75); y <- c(0, 0); z <- c(1, 3)
  expect_length(vgram(vgram_args(x, y, z, lag.tol = 0.25))$np, 0)
  r <- vgram(vgram_args(x, y, z, lag.tol = 0.3))
  expect_equal(r$np, 1L); expect_equal(r$distance, 1.75); expect_equal(r$gamma, 2)
  # A pair at 180 degrees lies in the 0-degree sector of width 90 through its
  # opposite direction; one at 90 degrees does not.
  r <- vgram(vgram_args(c(1, 0), c(0, 0), z, angle = 0, angle.tol = 90))
  expect_equal(r$np, 1L)
  expect_length(vgram(vgram_args(c(0, 0), c(0, 1), z, angle = 0, angle.tol = 90))$np, 0)
  # Coincident points never pair; fewer than two points give empty vectors.
  expect_length(vgram(vgram_args(c(0, 0), c(0, 0), z))$np, 0)
  expect_length(vgram(vgram_args(0, 0, 1))$gamma, 0)
})

# Every ordered pair of lattice points, binned by its displacement.
lattice_brute <- function(nr, nc, z, xs, ys, type) {
  pts <- expand.grid(r = 0:(nr - 1), c = 0:(nc - 1))
  n <- nr * nc
  L <- if (type == 2) 2 * n else n
  np <- integer(L); s <- numeric(L); gx <- numeric(L); gy <- numeric(L)
  add <- function(idx, dr, yy, p, q) {
    gx[idx] <<- dr * xs; gy[idx] <<- yy * ys
    if (!is.na(z[p]) && !is.na(z[q])) { np[idx] <<- np[idx] + 1L; s[idx] <<- s[idx] + (z[p] - z[q])^2 }
  }
  for (p in 1:n) for (q in 1:n) {
    dr <- pts$r[q] - pts$r[p]; dc <- pts$c[q] - pts$c[p]
    if (type == 1) {
      if (dc > 0 || (dc == 0 && dr >= 0)) add(nr * dc + abs(dr) + 1, abs(dr), dc, p, q)
    } else if (dr >= 0) {
      if (dc >= 0) add(dc * nr + dr + 1, dr, dc, p, q)
      if (dc <= 0) add(n + (-dc) * nr + dr + 1, dr, dc, p, q)
    }
  }
  list(x = gx, y = gy, gamma = ifelse(np > 0, s / pmax(np, 1) / 2, 0), np = np)
}

test_that("the lattice modes match brute-force displacement loops", {
  set.seed(4)
  nr <- 3; nc <- 4
  x <- rep(c(2, 4, 6), nc); y <- rep(1.5 * (1:nc), each = nr)
  z <- rnorm(nr * nc); z[5] <- NA
  for (type in 1:2) {
    res <- vgram(vgram_args(x, y, z, type = type, angle = NULL))
    expect_named(res, c("x", "y", "gamma", "np"))
    expect_equal(res, lattice_brute(nr, nc, z, 2, 1.5, type), tolerance = 1e-12, info = type)
  }
  # A 2 x 2 lattice: displacement (0, 0) pairs every present point with itself.
  r <- vgram(vgram_args(c(1, 2, 1, 2), c(1, 1, 2, 2), c(1, NA, 3, 4), type = 2L, angle = NULL))
  expect_equal(r$np[1], 3L); expect_equal(r$gamma[1], 0)
  expect_length(r$np, 8)
})

test_that("type 1 results have room for every lattice cell", {
  x <- rep(1:4, 3); y <- rep(1:3, each = 4)
  r <- vgram(vgram_args(x, y, seq_along(x), type = 1L, angle = NULL, nlag = 0L))
  expect_length(r$np, 12)
  expect_equal(r$np[12], 2L)   # displacement (3 rows, 2 columns)
  # An unknown type gives zeros of length na * max(n, nlag).
  r <- vgram(vgram_args(x, y, seq_along(x), type = 5L, angle = c(0, 90)))
  expect_equal(r$np, integer(24))
  expect_named(r, c("x", "y", "gamma", "np"))
})

test_that("a zero lag and missing vectors are R errors", {
  args <- vgram_args(c(0, 1), c(0, 0), c(1, 2))
  expect_error(vgram(modifyList(args, list(xlag = 0))), "must be positive")
  expect_error(vgram(args[names(args) != "z"]), "the element \"z\" is missing", fixed = TRUE)
  expect_error(vgram(modifyList(args, list(u = 1))), "\"u\" holds 1 values, 3 are needed", fixed = TRUE)
  expect_error(vgram(modifyList(args, list(n = 3L))), "\"x\" holds 2 values")
})

test_that("classes far beyond the largest distance cost nothing and change nothing", {
  set.seed(9)
  n <- 12
  args <- vgram_args(runif(n, 0, 4), runif(n, 0, 4), rnorm(n), angle = c(0, 90), angle.tol = c(90, 90),
                     xlag = 0.5, nlag = 1e8, lag.tol = 0.25)
  res <- vgram(args)
  expect_equal(res, brute_sectors(args), tolerance = 1e-12)
  expect_equal(res, vgram(modifyList(args, list(nlag = 12L))))
})
