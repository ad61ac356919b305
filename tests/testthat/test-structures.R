# The model description, the variance structures and their constraints.
# Expected values are written out by hand from the fixtures of
# helper-args.R; matrix results are checked against R's own algebra.

# Lines of the debug dump from the line `from` up to the line before `to`.
dump_section <- function(out, from, to) {
  i <- match(from, out)
  j <- match(to, out[-seq_len(i)]) + i
  out[i:(j - 1)]
}

# The lines print_struc gives for a parameter table and structure records.
struc_lines <- function(tyfact, nfrstg, par, recs, nspat, nrsect, ngmcon, gmcon_next = NULL) {
  w <- max(nchar(par$name))
  fmt <- paste0("%3d %-", w, "s %8.2f %2d %2d %3d %8.2f")
  sw <- max(nchar(names(recs)))
  c("STRUC",
    sprintf("nstruc = %d, lstruc = 16", length(recs)),
    sprintf("nfactp = %d", length(tyfact)),
    paste0("tyfact:", paste0(" ", tyfact, collapse = "")),
    sprintf("nfrstg = %d", nfrstg),
    sprintf("length of gammas vector = %d", nrow(par)),
    "gamma, tgamma, constraint:",
    sprintf(fmt, seq_len(nrow(par)) - 1L, par$name, par$value, par$type, par$con, par$eq, par$gm),
    sprintf("Ngmcon: %d", ngmcon),
    if (!is.null(gmcon_next)) sprintf("Gmcon(ngamma+1): %f", gmcon_next),
    "Struc:",
    paste0(formatC("", width = -sw), paste(sprintf("%3d", 1:16), collapse = "")),
    vapply(names(recs), function(n)
      paste0(formatC(n, width = -sw), paste(sprintf("%3d", recs[[n]]), collapse = "")), "", USE.NAMES = FALSE),
    sprintf("Nspat = %d, Nsect = %d", nspat, length(nrsect) / 3),
    "Nrsect:",
    vapply(1:3, function(k) paste(sprintf("%5d", nrsect[seq(k, length(nrsect), 3)]), collapse = ""), ""))
}

rec16 <- function(...) { r <- c(...); c(r, rep(0L, 16 - length(r))) }

# Runs expr, keeping its warnings' texts in the attribute "warnings".
with_warnings <- function(expr) {
  w <- character()
  value <- withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  attr(value, "warnings") <- w
  value
}

test_that("the dumps show the groups fixture as its steps build it", {
  out <- capture.output(suppressWarnings(run_fit(fixture_groups(list(debug = 2L, fail = "soft")))))
  # Terms (Intercept), A, x, A:B fixed; g simple at position nfrstg = 8;
  # h1 heads the group hh of two structures from structure 1; h2 shares it.
  nas <- rep("<NA>", 7)
  par <- data.frame(
    name = c(nas, "g!g.var", "hh!us(1,1)", "hh!us(2,1)", "hh!us(2,2)", "R!variance"),
    value = c(rep(0, 7), 0.1, 0.1, 0.05, 0.1, 1), type = c(rep(0L, 7), 1L, 1L, 4L, 1L, 1L),
    con = c(rep(0L, 7), 1L, 1L, 3L, 1L, 1L), eq = 0L, gm = 0)
  recs <- list(
    "hh!us" = rec16(2L, 3L, 9L, 9L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 11L),  # own scale: the last
    "hh!id" = rec16(3L),                                                  # no values: 2 and 4 zero
    "units!units" = rec16(12L))
  expected <- struc_lines(c(0L, 0L, 0L, 0L, 8L, 20001L, -1L), 8L, par, recs, 1L,
                          c(12L, 12L, 3L), 0L)
  expect_identical(dump_section(out, "STRUC", "Kappa: "), expected)

  model <- dump_section(out, "INTER++++++++++++++++++++", "Data summary (min, mean, max, nnmiss):")
  expect_identical(model[6:7], c(sprintf("%5s %5s %5s %5s %5s %5s", "lbin", "nfact", "nfactp", "neq", "neqd", "N_yxz"),
                                 sprintf("%5d %5d %5d %5d %5d %5d", 9L, 9L, 7L, 21L, 11L, 12L)))
  # A:B is factor 6 with components A (3) and B (5), 6 levels.
  expect_identical(model[grep("A:B", model, fixed = TRUE)],
                   paste0(sprintf("%3d %35s", 6L, "A:B"), paste(sprintf("%5d", c(3L, 5L, 0L, 0L)), collapse = ""),
                          sprintf(" %5d %5d", 6L, 0L)))
  expect_identical(model[match("Eqhigh:", model) + 1:2], c(" 3 0 0", " 2 0 0"))
})

test_that("the dumps show the sections fixture with its constraints", {
  args <- fixture_sections(list(debug = 2L, fail = "soft"))
  out <- capture.output(res <- with_warnings(run_fit(args)))
  expect_true("Sorting the rows of the vcm matrix to match vparameters." %in% attr(res, "warnings"))
  # g's variance entry is a structure of its own (model idv), then its AR
  # component; the section's own parameter comes before its components. The
  # linear model puts g!var and g!cor at their mean, 0.4.
  par <- data.frame(
    name = c("<NA>", "<NA>", "g!var", "g!cor", "R!variance", "R!row.cor", "R!col.cor"),
    value = c(0, 0, 0.4, 0.4, 1, 0.4, 0.6), type = c(0L, 0L, 1L, 3L, 1L, 3L, 3L),
    con = c(0L, 0L, 1L, 3L, 1L, 3L, 3L), eq = c(0L, 0L, -3L, -3L, 0L, 6L, 6L),
    gm = c(0, 0, 0, 0, 0, 1, 2))
  recs <- list("g!variance" = rec16(1L, 1L, 0L, 3L), "g!g" = rec16(4L, 1L, 1L, 4L),
               "units!row" = rec16(3L, 1L, 1L, 6L), "units!col" = rec16(4L, 1L, 1L, 7L))
  expected <- struc_lines(c(0L, 20001L), 3L, par, recs, 2L, c(12L, 5L, 3L), 2L, 1002)
  expect_identical(dump_section(out, "STRUC", "Kappa: g!var g!cor"), expected)
  expect_identical(out[match("Kappa: g!var g!cor", out) + 0:4],
                   c("Kappa: g!var g!cor", "Theta: theta", "Constraints (M)", "  1.0", "  1.0"))
})

test_that("the result elements have the lengths that the model and structures give", {
  cases <- list(
    # fixture, nfactp, ngamma, neq, nfactdsub, the parameters from nfrstg on
    list(fit_args(oneway_data(), "y", random = "g"), 2L, 4L, 6L, 1L,
         c("g!g.var" = 0.1, "R!variance" = 1)),
    list(fixture_groups(), 7L, 12L, 21L, 4L,
         c("g!g.var" = 0.1, "hh!us(1,1)" = 0.1, "hh!us(2,1)" = 0.05, "hh!us(2,2)" = 0.1, "R!variance" = 1)),
    list(fixture_sections(), 2L, 7L, 6L, 1L,
         c("g!var" = 0.4, "g!cor" = 0.4, "R!variance" = 1, "R!row.cor" = 0.4, "R!col.cor" = 0.6)))
  for (aom in 0:1) for (cs in cases) {
    args <- cs[[1]]
    args[[6]]$aom <- aom
    args[[6]]$fail <- "soft"
    res <- suppressWarnings(run_fit(args))
    n <- nrow(args[[1]])
    np <- cs[[2]]; G <- cs[[3]]; neq <- cs[[4]]
    lens <- c(gammas = G, gammas.type = G, gammas.con = G, gammas.pc = G, noeff = np, yssqu = np,
              coefficients = neq * (2 * aom + 1), vcoeff = neq, ai = G * (G + 3) / 2,
              aov = 7 * cs[[5]], residuals = n * (3 * aom + 1))
    for (el in names(lens)) expect_length(res[[el]], lens[[el]])
    # A fit that ran updates its parameters; one that stopped keeps them.
    expect_identical(names(res$gammas[-seq_len(np)]), names(cs[[6]]))
    if (res$ifault != 0) expect_identical(res$gammas[-seq_len(np)], cs[[6]])
    expect_identical(unname(res$gammas[seq_len(np)]), rep(0, np))
    expect_identical(names(res$gammas.con), names(res$gammas))
  }
})

test_that("every variance parameter lies at or after nfrstg", {
  for (args in list(fixture_groups(), fixture_sections())) {
    r <- suppressWarnings(read_structures(args))
    nfrstg <- r$counts[10]
    expect_identical(nfrstg, r$counts[2] + 1L)
    # Term slots before nfrstg: zero, no type, no structure points at them.
    expect_true(all(r$gammas[seq_len(nfrstg - 1)] == 0))
    expect_true(all(r$tgamma[seq_len(nfrstg - 1)] == 0))
    s <- matrix(r$struc, 16)
    expect_true(all(s[4, s[2, ] > 0] >= nfrstg))
    expect_true(all(r$Nrsect[seq(2, length(r$Nrsect), 3)] >= nfrstg))
    simple <- r$tyfact[r$tyfact > 0 & r$tyfact < 10000]
    expect_true(all(simple >= nfrstg))
  }
})

test_that("the model description is read into the fit's own tables", {
  args <- fixture_groups()
  args[[2]]$equations$dense <- args[[2]]$equations$fixed  # a dense matrix of 4 rows
  args[[1]]$z <- NA_real_
  args[[2]]$inter[1, c(3, 5)] <- -4L
  args[[2]]$equations$hidden <- list(matrix(c(9L, 1L), 1, dimnames = list("A", NULL)))
  before <- args
  r <- read_structures(args)
  expect_identical(args, before)
  expect_identical(r$last, c(3L, 2L, 0L, 0L, 0L, 0L))
  expect_identical(r$sizes, c(1L, 2L, 1L, 6L, 4L, 3L, 3L))
  expect_identical(r$counts[c(1:6, 7)], c(9L, 7L, 21L, 11L, 12L, 5L, 1L))  # mvmeth: the later -4
  # A from "hidden" keeps its range; the others from "fixed" and "random".
  map <- setNames(Map(c, r$eq_first, r$eq_count), r$eq_names)
  expect_identical(map$A, c(8L, 1L))
  expect_identical(map$`A:B`, c(5L, 6L))
  expect_identical(map$h2, c(18L, 3L))
  expect_identical(r$dense, c(4L, 10L))
  # Data summary: y as R computes it; the empty column keeps its start values.
  s <- matrix(r$summary, 4)
  y <- layout_data()$y
  expect_equal(s[, 1], c(min(y), mean(y), max(y), 12))
  expect_identical(s[, 10], c(1e37, fit_dpmv, -1e37, 0))

  args$last <- NULL
  args[[2]]$last <- list()
  args[[2]]$equations$dense <- NULL
  r <- read_structures(args)
  expect_identical(r$last, rep(0L, 6))
  expect_identical(r$dense, c(0L, 0L))
})

test_that("the equation-count line counts fixed, dense and other terms", {
  a <- fixture_groups()
  a[[2]]$equations$dense <- a[[2]]$equations$fixed
  # The line counts as fixed the terms whose sub-model number is not above
  # submod: here the random terms carry sub-model 2.
  a[[2]]$submds[names(a[[2]]$neword) == "random"] <- 2L
  # Sizes 1, 2, 1, 6 fixed (all within the 11 dense equations), 4, 3, 3 random;
  # the dense matrix has 4 rows of 10 equations.
  out <- capture.output(invisible(probe_call("probe_chkneq", a[[1]], a[[2]], a[[4]], file = "structures.cpp")))
  expect_identical(out, "Forming 10 equations (20) with 20 dense (10) (4 fixed terms, 0 hidden, 4 random).")
  # A random term inside the dense block is counted among the others.
  a[[2]]$neqd <- 16L
  out <- capture.output(invisible(probe_call("probe_chkneq", a[[1]], a[[2]], a[[4]], file = "structures.cpp")))
  expect_identical(out, "Forming 10 equations (20) with 20 dense (14) (4 fixed terms, 1 hidden, 4 random).")
})

test_that("names are cut to their fields in the name block", {
  pack <- function(...) probe_call("probe_pack_facnam", ..., file = "structures.cpp")
  expect_identical(pack(c("a", "bc"), 4L, -1L), "a   bc   ")
  expect_identical(pack(c("a", "bc"), 4L, 1L), "bc   ")
  expect_identical(pack(c("abcdefgh", "b"), 4L, -1L), "abcdb    ")
  expect_identical(pack("abcdefgh", 4L, 0L), "abcd ")
})

test_that("structures find their known matrices and mark their entries", {
  # Entry 1: coordinates of xy in section units; entry 2: a pedigree for g.
  known <- list(sources = c("xy|units", "ped"), terms = c("xy", "g"),
                Locainv = c(12L, 6000L, 1L, 1L, 1L, 4L, 7L, 25L, 13L, 0L), weights = 0L)
  args <- fixture_groups()
  args[[5]]$g <- list(variance = fit_entry("idv", c("g!ped" = 0.2)),
                      g = fit_entry("id", NA_real_, struc = fit_rec(4, -7, source = "ped")))
  args[[4]]$units$units$struc[1] <- 1L  # units (1) x xy (12): the section's 12 records
  args[[4]]$units$xy <- fit_entry("exp", c("R!xy.pow" = 0.5), struc = fit_rec(12, 6))
  r <- read_structures(args, known)
  s <- matrix(r$struc, 16)
  # g is a known one-dimensional term: its structure 1 uses entry 2.
  expect_identical(r$tyfact[5], 10001L)
  expect_identical(s[1:4, 1], c(4L, 1L, -2L, 8L))
  expect_identical(matrix(r$inter, 4)[4, 7], 2L)
  # xy is structure 5 (after g, hh!us, hh!id, units!units).
  expect_identical(r$strucNames[5], "units!xy")
  expect_identical(r$Locainv[2], 6005L)
  expect_identical(r$Locainv[7], 7L)

  # A lone section with one component and weights uses the weights entry.
  args <- fixture_groups()
  r <- read_structures(args, modifyList(known, list(weights = 5L)))
  expect_identical(matrix(r$struc, 16)[3, 3], -1L)
})

test_that("a nested residual component names its nesting entry in field 9", {
  # g's two structures precede the residual's (structure 3); the nesting
  # entry of t is the second known entry, after a pedigree, as knownStruc
  # adds it: source and term t.
  g <- list(variance = fit_entry("str", numeric(0)),
            diag = fit_entry("diag", c("g!diag(1)" = 0.5), struc = fit_rec(1, 8)),
            id = fit_entry("id", NA_real_, struc = fit_rec(4, 0)))
  nested_args <- function(t) {
    fit_args(layout_data(), "y", random = "g", gstruc = list(g = g),
             rstruc = list(units = list(variance = fit_entry("idv", c("R!variance" = 1), size = 12), t = t)),
             nest = list(name = "t", by = "row", sort = "col"))
  }
  read <- function(t, type, names = c("t", "t")) {
    known <- list(sources = c("ped", names[1]), terms = c("g", names[2]),
                  Locainv = c(4L, 7L, 2L, 1L, 0L, 12L, type, 20L, 30L, 0L), weights = -1L)
    read_structures(nested_args(t), known)
  }
  ar1 <- fit_entry("ar1", c("R!t.cor" = 0.3), con = "U", tgamma = 3L, struc = fit_rec(12, 1))
  ex <- fit_entry("exp", c("R!t.cor" = 0.5), con = "U", tgamma = 5L, struc = fit_rec(12, 6, fields = list("6" = 1)))
  # Fields 7 and 9 as R gives them: minus the sort column (col) and minus the
  # nesting column (row).
  expect_identical(unname(nested_args(ar1)[[4]]$units$t$struc[c(7, 9)]), c(-9L, -8L))
  # Runs of a nesting column (type 10) for the AR(1); coordinates (6000, then
  # 6000 + 3 for structure 3) for the exponential.
  for (cs in list(list(t = ar1, type = 10L, after = 10L), list(t = ex, type = 6000L, after = 6003L))) {
    r <- read(cs$t, cs$type)
    expect_identical(r$strucNames[3], "units!t")
    expect_identical(matrix(r$struc, 16)[c(7, 9), 3], c(0L, -2L))
    expect_identical(r$Locainv[7], cs$after)
  }
  # A nesting entry that is missing, or of the other kind.
  expect_error(read(ar1, 10L, c("t|units", "t")), "Internal error: cannot match source t or term t in locainv",
               fixed = TRUE)
  mismatch <- "The nested residual component units!t does not match the nested residual structure"
  expect_error(read(ar1, 6000L), mismatch, fixed = TRUE)
  expect_error(read(ex, 10L), mismatch, fixed = TRUE)
})

test_that("several residual sections each lead with their own parameter", {
  section <- function(n, name) list(variance = fit_entry("idv", setNames(1, paste0(name, "!variance")), size = n),
                                    units = fit_entry("id", NA_real_, struc = fit_rec(n, 0)))
  args <- fit_args(layout_data(), "y", random = "g",
                   rstruc = list(s1 = section(5, "s1"), s2 = section(7, "s2")))
  known <- list(sources = c("weights", "weights"), terms = c("s2", "s1"),
                Locainv = c(7L, 8L, 1L, 0L, 0L, 5L, 8L, 8L, 0L, 0L), weights = 3L)
  r <- read_structures(args, known)
  expect_identical(r$counts[c(5, 11, 12)], c(12L, 1L, 2L))  # N_yxz, Nspat, Nsect
  expect_identical(r$vparameters[3:5], c("g!g.var", "s1!variance", "s2!variance"))
  expect_identical(r$Nrsect, c(5L, 4L, 1L, 7L, 5L, 2L))
  # With weights, each section's identity uses the weights entry of its name.
  expect_identical(matrix(r$struc, 16)[3, ], c(-2L, -1L))
  args[[6]]$trace <- 1L
  out <- capture.output(read_structures(args, known))
  expect_true("Multi-section model using the sigma parameterization." %in% out)
})

test_that("NA starting values are kept in G structures and dropped in residual ones", {
  args <- fit_args(layout_data(), "y", random = "g",
                   gstruc = list(g = list(variance = fit_entry("str", numeric(0)),
                                          g = fit_entry("us", c(a = 0.1, b = NA), struc = fit_rec(4, 9)))),
                   rstruc = list(units = list(
                     variance = fit_entry("idv", c("R!variance" = 1), size = 12),
                     units = fit_entry("ar1", c(c = 0.3, d = NA), struc = fit_rec(12, 1, fields = list("4" = 7))),
                     none = fit_entry("ar1", c(e = NA), struc = fit_rec(1, 1, fields = list("4" = 5))))))
  r <- read_structures(args)
  expect_identical(r$vparameters, c("<NA>", "<NA>", "a", "b", "R!variance", "c"))
  expect_identical(r$gammas, c(0, 0, 0.1, NA, 1, 0.3))
  s <- matrix(r$struc, 16)
  expect_identical(s[c(2, 4), ], matrix(c(2L, 3L, 1L, 6L, 0L, 5L), 2))  # no value: field 4 kept
  expect_identical(r$Nrsect, c(12L, 5L, 2L))
})

test_that("a simple component must stay below address 10000", {
  d <- layout_data()
  big <- function(k) {
    fit_args(d, "y", random = c("h1", "g"),
             gstruc = list(h1 = list(variance = fit_entry("str", numeric(0)),
                                     h1 = fit_entry("us", setNames(rep(0.1, k), paste0("p", seq_len(k))),
                                                    struc = fit_rec(3, 9)))))
  }
  # Three term slots, then k parameters of h1: g at k + 4.
  r <- read_structures(big(9995))
  expect_identical(r$tyfact, c(0L, 10001L, 9999L))
  expect_error(run_fit(big(9996)), "A simple component has address > 10000 in gammas", fixed = TRUE)
})

test_that("vcc groups equal parameters with their scales", {
  # Parameters a, b, c at positions 3, 5 and 7.
  args <- fit_args(layout_data(), "y", random = "g",
    gstruc = list(g = list(variance = fit_entry("str", numeric(0)),
                           g = fit_entry("us", c(a = 0.1, x = 0.2, b = 0.3), struc = fit_rec(4, 9)))),
    rstruc = list(units = list(variance = fit_entry("idv", c(y = 1), size = 12),
                               units = fit_entry("ar1", c(c = 0.5), struc = fit_rec(12, 1)))),
    vcc = matrix(c(1, 2, 1, 1, 1, 2), 3, 2, dimnames = list(c("a", "b", "c"), NULL)))
  r <- read_structures(args)
  expect_identical(r$vparameters[c(3, 5, 7)], c("a", "b", "c"))
  expect_identical(r$gequal, c(0L, 0L, 3L, 0L, 5L, 0L, 3L))
  expect_identical(r$Gmcon, c(0, 0, 1, 0, 1, 0, 2, 0))
  expect_identical(r$counts[13], 2L)

  attr(args[[1]], "vcc") <- matrix(c(4, 3), 1, 2, dimnames = list("x", NULL))
  r <- read_structures(args)
  expect_identical(r$gequal, c(0L, 0L, 0L, 4L, 0L, 0L, 0L))
  expect_identical(r$Gmcon[4], 3)
  expect_identical(r$counts[13], 1L)
})

test_that("vcm places M, (M'M)^-1 M' and (M'M)^-1 in Gmcon and projects the starting values", {
  args <- fixture_groups()
  M <- cbind(c(1, 1, 1), c(0, 1, 2))
  rows <- c("hh!us(1,1)", "hh!us(2,1)", "hh!us(2,2)")
  attr(args[[1]], "vcm") <- matrix(M, 3, 2, dimnames = list(rows, c("t1", "t2")))
  r <- read_structures(args)
  G <- 12
  Si <- solve(crossprod(M))
  W <- Si %*% t(M)
  kappa <- c(0.1, 0.05, 0.1)
  expect_length(r$Gmcon, G + 1 + 2 * 6 + 5 * 3 + 3)
  expect_identical(r$Gmcon[G + 1], 3 + 2000)
  expect_identical(r$Gmcon[G + 1 + 1:6], as.vector(t(M)))
  expect_equal(r$Gmcon[G + 7 + 1:6], as.vector(W), tolerance = 1e-13)
  expect_equal(r$Gmcon[G + 13 + 1:3], Si[lower.tri(Si, diag = TRUE)][c(1, 2, 3)], tolerance = 1e-13)
  expect_equal(r$gammas[9:11], as.vector(M %*% W %*% kappa), tolerance = 1e-13)
  expect_identical(r$gequal[9:11], rep(-9L, 3))
  expect_identical(r$counts[13], 1L)

  # A 1 x 1 M of 1 keeps the value; a 1 x 1 M of 0 means no model.
  attr(args[[1]], "vcm") <- matrix(1, 1, 1, dimnames = list("hh!us(2,1)", "t"))
  r <- read_structures(args)
  expect_identical(r$gequal[10], -10L)
  expect_identical(r$Gmcon[G + 1], 1001)
  expect_identical(r$gammas[10], 0.05)
  attr(args[[1]], "vcm") <- matrix(0, 1, 1)
  r <- read_structures(args)
  expect_identical(r$Gmcon, rep(0, G + 1))
  expect_identical(r$counts[13], 0L)
})

test_that("vcm rows are sorted in the library's copy, never in the caller's attribute", {
  args <- fixture_groups()
  vcm <- matrix(c(1, 0, 0, 1), 2, 2, dimnames = list(c("R!variance", "g!g.var"), c("t1", "t2")))
  attr(args[[1]], "vcm") <- vcm
  expect_warning(r <- read_structures(args), "Sorting the rows of the vcm matrix to match vparameters.",
                 fixed = TRUE)
  expect_identical(r$vcmRows, c("g!g.var", "R!variance"))
  expect_identical(r$vcm, c(0, 1, 1, 0))
  expect_identical(r$gequal[c(8, 12)], c(-8L, -8L))
  expect_identical(attr(args[[1]], "vcm"), vcm)
})

test_that("every error of the readers is an R error in the system's words", {
  good <- fixture_groups()
  with_model <- function(f) { a <- good; a[[2]] <- f(a[[2]]); a }
  with_g <- function(el) { a <- good; a[[5]]$g <- el; a }
  with_vcc <- function(m) { a <- good; attr(a[[1]], "vcc") <- m; a }
  with_vcm <- function(m) { a <- good; attr(a[[1]], "vcm") <- m; a }
  dup <- good
  names(dup[[5]]$hh$us$initial) <- c("dup", "dup", "hh!us(2,2)")
  cases <- list(
    list(with_model(function(m) { m$last <- list(Z = 1L); m }),
         "Component Z of last not found in factor names."),
    list(with_model(function(m) { m$last <- list(A = 1L, B = 1L, g = 1L, x = 1L); m }),
         "The list last may name at most 3 factors."),
    list(with_model(function(m) { m$inter[1, 6] <- 6L; m }),
         "Factor 6 of the model is part of a cyclic interaction."),
    list(with_model(function(m) { m$inter[2, 6] <- 99L; m }),
         "Factor 6 of the model refers to factor 99, which is not in the factor table."),
    list(with_model(function(m) { m$neword[2] <- 99L; m }),
         "Term 2 of the model refers to factor 99, which is not in the factor table."),
    list(with_model(function(m) { m$inter <- m$inter[-1, ]; m }),
         "The model table 'inter' must hold four values per factor."),
    list(local({ a <- good; a[[5]]$g <- NULL; a }), "Internal error: g not in G.param\n"),
    list(with_g(list(variance = fit_entry("idv", c(g = 0.1)),
                     g = fit_entry("id", NA_real_, struc = fit_rec(4, -3)))),
         "Internal error: known 1-D\n"),
    list(with_g(list(variance = fit_entry("idv", c(g = NA_real_)))), "Internal error: no initial values\n"),
    list(with_g(list(variance = fit_entry("idv", c(g = 0.1)),
                     g = fit_entry("id", NA_real_, struc = fit_rec(4, -7, source = "ped")))),
         "Internal error: cannot match source ped or term g in locainv"),
    list(with_g(list(variance = fit_entry("str", numeric(0)),
                     g = fit_entry("us", 0.1, struc = 1:3))),
         "The record 'struc' of g!g must hold 16 integers."),
    list(local({ a <- good; a[[5]]$hh <- list(variance = fit_entry("str", numeric(0))); a }),
         "The G structure hh has no component."),
    list(with_vcc(matrix(c(1, 1), 1, 2, dimnames = list("nope", NULL))),
         "VCM: nope not found in vparameters.\n"),
    list(with_vcm(matrix(1, 1, 1, dimnames = list("nope", "t"))),
         "VCM: row name nope of M not in vparameters.\n"),
    list(local({ a <- dup; attr(a[[1]], "vcm") <- matrix(1, 1, 1, dimnames = list("dup", "t")); a }),
         "VCM: at least one rowname of M matches more than one vparameter."),
    list(with_vcm(matrix(1, 2, 1, dimnames = list(c("g!g.var", "g!g.var"), "t"))),
         "VCM: not all rownames of M are in vparameters."),
    list(with_vcm(matrix(c(1, 1, 1, 1), 2, 2, dimnames = list(c("g!g.var", "R!variance"), c("a", "b")))),
         "VCM matrix not positive definite.\n"))
  for (cs in cases) {
    expect_error(run_fit(cs[[1]]), cs[[2]], fixed = TRUE, info = cs[[2]])
  }
  # A known matrix for a name that is no factor.
  a <- good
  a[[5]]$g <- list(variance = fit_entry("idv", c(g = 0.1)),
                   zz = fit_entry("id", NA_real_, struc = fit_rec(4, -7, source = "ped")))
  expect_error(read_structures(a, list(sources = "ped", terms = "zz", Locainv = c(4L, 7L, 1L, 1L, 0L),
                                       weights = 0L)),
               "Internal error (varStruc): cannot match term in factor names", fixed = TRUE)
  # The parameterization notice of trace, and its warning.
  a <- good
  a[[6]]$trace <- 1L
  a[[6]]$fail <- "soft"
  out <- capture.output(suppressWarnings(run_fit(a)))
  expect_true("Model fitted using the gamma parameterization." %in% out)
  a[[4]]$units$variance$con <- "C"
  capture.output(res <- with_warnings(run_fit(a)))
  expect_true("Internal error: Parameterization indeterminant." %in% attr(res, "warnings"))
})

test_that("denDF defaults follow the size of the model and its structures", {
  df <- fit_args(oneway_data(), "y")[[1]]
  fa0 <- rec16(4L, 2L, 15L, 1L)
  neg <- rec16(4L, 1L, -2L, 2L)
  cases <- list(
    # denDF, maxit, kenadj, neq, neqd, ntrt, nfrstg; gammas; records; result; warning
    list(c(0, 10, 0, 20, 10, 1, 1), c(1, 2, 3), integer(0), c(6L, 0L), NA),
    list(c(0, 1, 0, 20, 10, 1, 1), c(1, 2, 3), integer(0), c(1L, 0L), NA),
    list(c(6, 1, 0, 20, 10, 1, 1), c(1, 2, 3), integer(0), c(1L, 0L), "Algebraic derivatives"),
    list(c(0, 10, 0, 10000, 10, 1, 1), c(1, 2, 3), integer(0), c(1L, 0L), NA),
    list(c(0, 10, 0, 20, 500, 1, 1), c(1, 2, 3), integer(0), c(1L, 0L), NA),
    list(c(0, 10, 0, 20, 10, 1, 3), c(0, 0, 1:9), integer(0), c(6L, 0L), NA),     # 9 from nfrstg
    list(c(0, 10, 0, 20, 10, 1, 1), c(1:10), integer(0), c(1L, 0L), NA),          # 10 non-zero
    list(c(0, 10, 0, 20, 10, 1, 1000), c(1:10), integer(0), c(1L, 0L), NA),       # nfrstg mod 1000 is 0
    list(c(6, 10, 0, 20, 10, 2, 1), c(1, 2, 3), integer(0), c(1L, 0L), "Algebraic derivatives"),
    list(c(6, 10, 0, 20, 10, 1, 1), c(1, 2, 3), neg, c(1L, 0L), "Algebraic derivatives"),
    list(c(0, 10, 0, 20, 10, 1, 1), c(0, 2, 3), fa0, c(0L, 0L), "Kenward adjustments not done for FA with zero psi."),
    list(c(6, 10, 0, 20000, 10, 1, 1), c(1, 2, 3), integer(0), c(1L, 0L), NA),
    list(c(-1, 10, 3, 20, 10, 2, 1), c(1, 2, 3), fa0, c(-1L, 3L), NA),
    list(c(0, 10, 3, 20, 10, 1, 1), c(1, 2, 3), integer(0), c(6L, 1L), NA),
    list(c(0, 1, 3, 20, 10, 1, 1), c(1, 2, 3), integer(0), c(1L, 2L), NA))
  for (cs in cases) {
    run <- function() probe_call("probe_kenwrd", df, as.integer(cs[[1]]), cs[[2]], as.integer(cs[[3]]),
                                 file = "structures.cpp")
    info <- paste(cs[[1]], collapse = " ")
    if (is.na(cs[[5]])) {
      expect_silent(res <- run())
    } else {
      expect_warning(res <- run(), cs[[5]], fixed = TRUE, info = info)
    }
    expect_identical(res, cs[[4]], info = info)
  }
})
