# Valid calls of the auxiliary entry points: for each, the entry's name and
# its arguments in call order. The bad-input table and the fuzz test spoil
# one element of them at a time.
aux_calls <- function() {
  V <- tcrossprod(c(0.9, 0.7, -0.5, 0.8)) + diag(c(0.5, 1, 0.8, 0.6))
  S <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3))
  G <- crossprod(matrix(c(2, 1, 0, 0, 1, 3, 1, 0, 0, 1, 4, 1, 0, 0, 1, 2), 4)) + diag(4)
  idx <- which(lower.tri(G, diag = TRUE), arr.ind = TRUE)
  idx <- idx[order(idx[, 1], idx[, 2]), ]
  trip <- cbind(idx, G[idx])
  x <- c(0, 1.5, 3, 0.5, 2.5, 4); y <- c(0, 0.5, 0, 2, 2.5, 1.5)
  D <- as.matrix(dist(cbind(x, y)))
  vgram <- list(x = x, y = y, z = c(1, 3, 2, NA, 5, 4), u = D[lower.tri(D, diag = TRUE)], angle = c(0, 90),
                angle.tol = c(90, 90), xlag = 1, n = 6L, nlag = 5L, type = 0L, maxdist = 0L, lag.tol = 0.5)
  lattice <- modifyList(vgram, list(x = rep(1:3, 2), y = rep(1:2, each = 3), type = 1L, angle = NULL))
  pedigree <- function(s, d, ...) {
    modifyList(list(nan = length(s), groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L, method = 1L,
                    selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, debug = 0L,
                    pmat = rbind(as.integer(s), as.integer(d)), fgsx = rep(0, length(s))), list(...))
  }
  list(
    aimatrix = list("aimatrix", list(vparameters = c(0.4, 2.5, 1.3), vparameters.type = c(2L, 1L, 4L),
                                     sigma2 = 3.2), S[upper.tri(S, diag = TRUE)], 3L),
    ainverse = list("ainverse", pedigree(c(0, 0, 1, 1, 3, 4), c(0, 0, 2, 2, 4, 0), selfing = 0.5)),
    `ainverse groups` = list("ainverse", pedigree(c(0, 0, 1, 1, 3), c(0, 0, 2, 0, 4), groups = 2L,
                                                  groupOffset = 1)),
    `ainverse x-linked` = list("ainverse", pedigree(c(0, 0, 1, 1), c(0, 0, 2, 2), xlink = 1L,
                                                    fgsx = c(1, 2, 1, 2))),
    qelvgram = list("qelvgram", vgram),
    `qelvgram lattice` = list("qelvgram", lattice),
    sortped = list("sortped", list(col4 = c(0.1, 0.2), fg = 0.25, levels = c("x", "y", "p")),
                   matrix(c(1L, 2L, 3L, 3L, 0L, 1L), ncol = 3)),
    us2fa = list("us2fa", V, 1L, 1L),
    smisg = list("smisg", list(trip = trip, dense = G, packed = G[upper.tri(G, diag = TRUE)],
                               frame = data.frame(row = trip[, 1], col = trip[, 2], value = trip[, 3])),
                 c("pd", "pd", "nsd", "pd")),
    foo = list("foo", function(order, kappa) list(diag(order) * kappa[1]), 3L, 0.5),
    spl_knots = list("spl_knots", fit_spl_args(c(1, 2.5, 3, 5, 5.5, 8), fit_options())),
    splinek = list("splinek", fit_spl_args(c(1, 2.5, 3, 5, 5.5, 8), fit_options())))
}

# Calls the entry of such a call with the arguments given.
aux_run <- function(entry, args) do.call(.Call, c(list(entry), unname(args), list(PACKAGE = "velmor")))
