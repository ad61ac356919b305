# The one builder of test fixtures for the fit entry: the seven arguments of
# aidata, in call order, as an unnamed list, built from a data frame.
#
#   data      a data frame
#   response  name of a numeric column, or the names of two or more for a
#             fit of several traits: every record then gives one design row
#             per trait (trait fastest), a missing response (NA) a row whose
#             response is the missing-value code, and the factor "Trait" of
#             as many levels takes the place of the intercept; terms may
#             name it ("Trait:x", "Trait:g")
#   fixed     terms: factor or numeric columns, or interactions "A:B" or "A:B:C" (an
#             intercept, or "Trait", is always fitted)
#   random    terms: factor columns or interactions, each with a G element
#             (by default a scaled identity with one variance parameter);
#             "spl(x)" is the smoothing spline of the covariate x;
#             "dev(a,b)" the deviation term of the distinct (a, b) pairs;
#             "leg(x,k)" the Legendre polynomials of degree k of x (fixed
#             terms too), and "leg(x,k):g" their coefficients per level of g
#   options   entries that override the default options list
# and the further arguments of fit_args below.
#
# Missing-value code of the data records.
fit_dpmv <- -1e-37

# The options list with all of its keys.
fit_options <- function(options = list()) {
  opt <- list(
    maxit = 13L, extra = 0L, knots = 50L, nsppoints = 0L, aom = 0L, debug = 0L,
    trace = 0L, step.size = 0.316, spline.scale = 1, workspace = 1e6,
    pworkspace = 1e5, design = 0L, denDF = -1L, ssType = 0L, kenadj = 0L,
    aodev = 0L, Ftest = 0L, ai.loadings = 0L, ai.penalty = 0L, ai.sing = 0L,
    Cfixed = 0L, fixgammas = 0L, glmminloop = 1L, oscillate = 0L,
    spline.step = list(spl = 0.001, dev = 0.001, pol = 0.001),
    fail = "hard", eqorder = 3L, pxem = 0L, tol = c(0L, 0L), threads = 1L,
    ai.scale = 0L, score = 0L)
  opt[names(options)] <- options
  opt
}

# The data frame with the attributes the fit reads.
fit_data <- function(data, response) {
  cols <- names(data)
  df <- data.frame(lapply(data, function(x) if (is.character(x)) factor(x) else x),
                   check.names = FALSE)
  n <- nrow(df)
  attr(df, "traits") <- list(lhs = response, family = "gaussian",
                             mvar.method = if (length(response) > 1) "ISMV" else "none", thrlevels = 0L)
  attr(df, "Response.col") <- match(response[1], cols)
  attr(df, "Offset.col") <- NA_integer_
  attr(df, "Weights.col") <- NA_integer_
  attr(df, "family") <- list(list(id = 1L, link = 1L, dispersion = NA_real_, phi = 1))
  attr(df, "dpmv") <- fit_dpmv
  attr(df, "keep") <- rep(1L, n)
  attr(df, "rkeep") <- seq_len(n)
  attr(df, "mvUnits") <- 0L
  attr(df, "mbf.env") <- new.env()
  df
}

# A structure record: 16 integers, dimension first and model code third;
# the third name carries the source of a known matrix.
fit_rec <- function(dim, code = 0L, source = "", fields = list()) {
  rec <- c(as.integer(dim), 0L, as.integer(code), rep(0L, 13))
  for (f in names(fields)) rec[as.integer(f)] <- as.integer(fields[[f]])
  names(rec) <- c("dim", "npar", source, paste0("f", 4:16))
  rec
}

# An entry of a structure element: the variance entry (with size in a
# residual section, with struc when it is itself a structure) or a component.
fit_entry <- function(model, initial = NA_real_, con = rep("P", length(initial)),
                      tgamma = rep(1L, length(initial)), struc = NULL, size = NULL) {
  e <- list(model = model, initial = initial, con = con, tgamma = as.integer(tgamma))
  if (!is.null(struc)) e$struc <- struc
  if (!is.null(size)) e$size <- as.integer(size)
  e
}

# Levels of a term: factor levels, 1 for a covariate, the number of traits
# for "Trait", the product for A:B.
fit_parts <- function(term) strsplit(term, ":", fixed = TRUE)[[1]]
fit_ntrt <- function(data) {
  thr <- attr(data, "traits")$thrlevels
  if (!is.null(thr) && thr > 0) thr else length(attr(data, "traits")$lhs)
}
fit_nlev <- function(data, term) {
  if (!is.na(fit_spl_column(term))) return(fit_spl_ncz(data, term))
  if (!is.null(fit_poly_term(term))) return(fit_poly_ncz(data, term))
  if (!is.null(fit_dev_columns(term))) return(fit_dev_levels(data, term))
  prod(vapply(fit_parts(term), function(v) {
    if (v == "Trait" && fit_ntrt(data) > 1) fit_ntrt(data) else if (is.factor(data[[v]])) nlevels(data[[v]]) else 1L
  }, 1L))
}

# Smoothing-spline terms "spl(x)" of a covariate x: their column, and their
# number of basis columns as splinek gives it under the spline options that
# fit_args left in the data's attribute "spl.options" (default options
# otherwise).
fit_spl_column <- function(term) {
  m <- regmatches(term, regexec("^spl\\((.+)\\)$", term))[[1]]
  if (length(m) == 2) m[2] else NA_character_
}
fit_spl_args <- function(x, opt, inter = c(-3L, 0L, 0L, 0L)) {
  st <- opt$spline.step
  list(x = as.numeric(x), inter = as.integer(inter), splstp = c(0, 0, st$spl, 0, st$dev, 0, st$pol, 0, 0, 0),
       knots = as.integer(opt$knots), nsppoints = as.integer(opt$nsppoints), splinescale = opt$spline.scale,
       N = length(x), ibv = integer(4), jbv = integer(4), points = 0, silent = 1L)
}
fit_spl_ncz <- function(data, term) {
  opt <- attr(data, "spl.options")
  if (is.null(opt)) opt <- fit_options()
  .Call("splinek", fit_spl_args(data[[fit_spl_column(term)]], opt), PACKAGE = "velmor")$ncz
}

# Legendre terms "leg(x,k)": the normalised Legendre polynomials of
# degree 0 to k over the range of a covariate x (k < 0: degrees 1 to -k),
# their kind code, column and degree, and their number of columns. (The
# fit builds no orthogonal polynomial terms, code -7, from the data.)
fit_poly_term <- function(term) {
  m <- regmatches(term, regexec("^leg\\(([^,]+),(-?[0-9]+)\\)$", term))[[1]]
  if (length(m) != 3) return(NULL)
  list(kind = -13L, column = m[2], degree = as.integer(m[3]))
}
fit_poly_ncz <- function(data, term) {
  p <- fit_poly_term(term)
  opt <- attr(data, "spl.options")
  if (is.null(opt)) opt <- fit_options()
  .Call("splinek", fit_spl_args(data[[p$column]], opt, inter = c(p$kind, 0L, 0L, p$degree)), PACKAGE = "velmor")$ncz
}

# Deviation terms "dev(a,b)" over the pairs of two covariates: their two
# columns, and their levels, the distinct pairs of the data and of the
# term's grid (fit_args' grid: the two ranges paired entry by entry when
# they are of equal length, else every entry of a with every entry of b).
fit_dev_columns <- function(term) {
  m <- regmatches(term, regexec("^dev\\(([^,]+),([^,]+)\\)$", term))[[1]]
  if (length(m) == 3) m[2:3] else NULL
}
fit_dev_grid <- function(g) {
  if (is.null(g)) return(NULL)
  if (length(g$a) == length(g$b)) data.frame(a = g$a, b = g$b) else expand.grid(a = g$a, b = g$b)
}
fit_dev_levels <- function(data, term) {
  v <- fit_dev_columns(term)
  pairs <- rbind(data.frame(a = data[[v[1]]], b = data[[v[2]]]), fit_dev_grid(attr(data, "dev.grid")[[term]]))
  nrow(unique(pairs))
}

# An unstructured entry of order n: its initial values the lower triangle
# row by row (element (i, j) named "<prefix>!us(i,j)"), diagonal elements
# positive variances (type 1), the others unconstrained covariances (type 4:
# free to change sign, not bounded by 1 as correlations are). fields as for
# fit_rec.
fit_us <- function(prefix, values, n, fields = list()) {
  ij <- which(lower.tri(diag(n), diag = TRUE), arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
  stopifnot(length(values) == nrow(ij))
  diagonal <- ij[, 1] == ij[, 2]
  fit_entry("us", setNames(values, sprintf("%s!us(%d,%d)", prefix, ij[, 1], ij[, 2])),
            con = ifelse(diagonal, "P", "U"), tgamma = ifelse(diagonal, 1L, 4L), struc = fit_rec(n, 9, fields = fields))
}

# Model description. Factor 1 is the response, factor 2 the intercept, then
# one factor per fitted term in term order (the components of an
# interaction A:B join the table before it when they are no term
# themselves). Terms: the intercept, the fixed terms, the random terms.
#   str.group  named list: group name -> random terms that share one G element
#   last       named list: factor name -> level cap
#   impute     TRUE: a last fixed term "mv", the missing-response factor,
#              with one level per missing response (of every trait, with
#              several traits)
#   Cfac       names of factors whose stored inverse elements the fit returns
#              ("Csparse")
fit_model <- function(data, response, fixed, random, str.group = list(), last = list(),
                      impute = FALSE, Cfac = character()) {
  cols <- names(data)
  # The data column (counted from 1) of the variable v of a term (NULL: of
  # the response); a name that is no column stops here, naming the term,
  # rather than reaching the fit as an NA code.
  col <- function(v, term = NULL) {
    k <- match(v, cols)
    what <- if (is.null(term)) "the response" else paste("the term", term)
    if (is.na(k)) stop(sprintf("fit_args: %s names %s, which is no column of the data", what, v), call. = FALSE)
    k
  }
  ntrt <- fit_ntrt(data)
  first <- if (ntrt > 1) "Trait" else "(Intercept)"
  facnam <- c(response, first)
  inter <- c(lapply(response, function(r) c(0L, 0L, col(r) - 1L, 0L)), list(c(-8L, 0L, 0L, 0L)))
  # An ordinal response is one column read once per threshold: its factor
  # has a level per threshold and one data column (nlev 1). Its traits are
  # named by the category each threshold closes.
  flev <- c(rep(if (length(response) == ntrt) 1L else ntrt, length(response)), ntrt)
  nlev <- c(rep(1L, length(response)), 0L)
  trait_levels <- if (length(response) == ntrt) response else paste0(response, "<=", seq_len(ntrt))
  add <- function(name, term = name) {
    if (name %in% facnam) return(match(name, facnam))
    parts <- fit_parts(name)
    if (impute && name == "mv") {
      rec <- c(-4L, 0L, 0L, 0L); fl <- max(1L, sum(is.na(as.matrix(data[response])))); nl <- 0L
    } else if (!is.null(fit_dev_columns(name))) {
      v <- fit_dev_columns(name)
      rec <- c(-5L, 0L, col(v[1], term) - 1L, col(v[2], term)); fl <- fit_dev_levels(data, name); nl <- 1L
    } else if (!is.null(fit_poly_term(name))) {
      p <- fit_poly_term(name)
      rec <- c(p$kind, 0L, col(p$column, term) - 1L, p$degree); fl <- fit_poly_ncz(data, name); nl <- 1L
    } else if (!is.na(fit_spl_column(name))) {
      rec <- c(-3L, 0L, col(fit_spl_column(name), term) - 1L, 0L); fl <- fit_spl_ncz(data, name); nl <- 1L
    } else if (length(parts) >= 2) {
      # A:B:C is the interaction of A:B with C.
      a <- add(paste(parts[-length(parts)], collapse = ":"), term); b <- add(parts[length(parts)], term)
      rec <- c(a, b, 0L, 0L); fl <- flev[a] * flev[b]; nl <- 0L
    } else {
      x <- data[[name]]
      rec <- c(if (is.factor(x)) -2L else 0L, 0L, col(name, term) - 1L, 0L)
      fl <- if (is.factor(x)) nlevels(x) else 1L; nl <- 1L
    }
    facnam <<- c(facnam, name); inter <<- c(inter, list(as.integer(rec)))
    flev <<- c(flev, as.integer(fl)); nlev <<- c(nlev, nl)
    length(facnam)
  }
  fixed <- c(fixed, if (impute) "mv")
  terms <- c(first, fixed, random)
  neword <- vapply(terms, add, 1L)
  names(neword) <- c(rep("fixed", 1 + length(fixed)), rep("random", length(random)))
  nf <- length(facnam)
  nterm <- length(terms)
  sizes <- flev[neword]
  first <- 2L + c(0L, cumsum(sizes)[-nterm])
  eq <- cbind(first, sizes)
  rownames(eq) <- terms
  isfix <- seq_len(1 + length(fixed))
  group <- rep("", nf)
  for (g in names(str.group)) group[match(str.group[[g]], facnam)] <- g
  list(
    facnam = facnam, flev = flev, inter = matrix(unlist(inter), 4, nf), nlev = nlev,
    neword = neword, neword.ne12 = unname(neword), submds = rep(0L, nterm),
    submod = 0L, neq = 1L + sum(sizes), neqd = 1L + sum(sizes[isfix]),
    aov = list(nfactd = length(isfix), nfactdsub = length(isfix), factd = isfix,
               factdsub = isfix, whichTrm = rep(1L, nterm)),
    equations = list(hidden = list(), fixed = eq[isfix, , drop = FALSE],
                     random = eq[-isfix, , drop = FALSE], sparse = NULL,
                     dense = NULL),
    last = last,
    varLevels = setNames(lapply(facnam, function(v) {
      if (v == "Trait" && ntrt > 1) trait_levels else if (is.factor(data[[v]])) levels(data[[v]]) else v
    }), facnam),
    str.group = group, CfacNum = match(Cfac, facnam), faconst = rep(0, nf))
}

# The model element of fit_args with its first n terms (the intercept
# counted) in the dense block: the equations up to the last of them.
fit_dense_terms <- function(model, n) {
  eq <- rbind(model$equations$fixed, model$equations$random)
  model$neqd <- as.integer(eq[n, 1] + eq[n, 2] - 1)
  model$aov$nfactd <- model$aov$nfactdsub <- as.integer(n)
  model$aov$factd <- model$aov$factdsub <- seq_len(n)
  model
}

# G structures: one element per random term, named by the term, or per
# group of str.group. The default element is a scaled identity with the
# one parameter "<term>!<term>.var" = 0.1; entries of gstruc replace the
# elements of those names.
fit_gstruc <- function(data, random, str.group = list(), gstruc = list()) {
  grouped <- unlist(str.group, use.names = FALSE)
  names <- c(setdiff(random, grouped), names(str.group))
  g <- lapply(names, function(v) {
    if (!is.null(gstruc[[v]])) return(gstruc[[v]])
    n <- if (v %in% random) fit_nlev(data, v) else 1L
    list(variance = fit_entry("idv", setNames(0.1, paste0(v, "!", v, ".var")), struc = fit_rec(n)))
  })
  names(g) <- names
  g
}

# R structure: one section "units" over the records with the parameter
# "R!variance" = 1 and the given components (a named list of entries, the
# direct product of their dimensions with the last index fastest); by default
# an identity. With several traits the section holds one design row per
# record and trait, its variance is held at 1 and its components are the
# identity over the records and the unstructured trait matrix "R!trait" with
# the initial values rtrait (its lower triangle; by default the identity).
fit_rstruc <- function(data, components = list(units = fit_entry("id", NA_real_, struc = fit_rec(nrow(data)))),
                       rtrait = NULL) {
  n <- nrow(data)
  ntrt <- fit_ntrt(data)
  if (ntrt < 2) return(list(units = c(list(variance = fit_entry("idv", c("R!variance" = 1), size = n)), components)))
  if (is.null(rtrait)) rtrait <- unlist(lapply(seq_len(ntrt), function(i) as.numeric(seq_len(i) == i)))
  list(units = list(
    variance = fit_entry("idv", c("R!variance" = 1), con = "F", size = n * ntrt),
    units = fit_entry("id", NA_real_, struc = fit_rec(n)),
    trait = fit_us("R!trait", rtrait, ntrt)))
}

# Prediction request: no tables unless elements are given in ...
fit_predict <- function(...) {
  utils::modifyList(list(npred = 0L, nfinmd = 0L, lnpvec = 0L, lpwts = 0L, lenPrdvals = 0L,
                         pvcol = 0L, lenVpvals = 0L, nptabl = integer(16), npfact = integer(8),
                         ivals = integer(1), pvals = numeric(1)),
                    list(...))
}

# A coded prediction request from a readable description, for the model
# args[[2]] and data frame args[[1]] of fit_args. tables: a list of tables,
# each a list of
#   classify  named list: factor or covariate -> the values to predict at
#             (factor levels by label or number, covariate values)
#   average   named list: factor -> its weights, or NULL for equal weights
#   present   factors averaged over the level combinations present in the
#             data (a classify factor named here also counts its cells)
#   include, ignore  terms (as named in the model) explicitly included in or
#             ignored by the prediction
#   simple    TRUE: unweighted factors outside the classify set are averaged
#             in random terms too (slot 13)
#   sum       TRUE: an extra cell holding the sum of the table's cells
#   parallel  TRUE: the value lists are walked in lockstep (slot 4 = -1)
#   codes     named list: PRESENT factor -> its PRESENT code (default -1;
#             the codes order a user weight list, -1 slowest)
#   prwts     user PRESENT weights, one per combination of the PRESENT
#             factors in the order of their codes (slot 8)
#   sed       the SED mode (slot 6; default 1: the covariance triangle; 0:
#             none)
# assoc: list(outer = factors, inner = factors), the inner nested in the
# outer in the order given. Every factor named anywhere gets a descriptor
# record; the rest of the elements (lenPrdvals, pvcol, lenVpvals: 10, 5,
# 10 by default) follow fit_predict.
prd_request <- function(args, tables, assoc = NULL, room = 50L, ...) {
  df <- args[[1]]
  model <- args[[2]]
  cols <- names(df)
  terms <- c(rownames(model$equations$fixed), rownames(model$equations$random))
  fixed_parts <- unlist(lapply(rownames(model$equations$fixed), fit_parts))
  random_parts <- unlist(lapply(rownames(model$equations$random), fit_parts))
  facs <- unique(unlist(lapply(tables, function(t) c(names(t$classify), names(t$average), t$present))))
  facs <- unique(c(facs, assoc$outer, assoc$inner))
  nf <- length(facs)
  rec <- function(x) { r <- integer(8); r[seq_along(x)] <- as.integer(x); r }
  D <- lapply(facs, function(f) {
    g <- match(f, model$facnam)
    # The trait of a multi-trait fit has data column 0.
    col <- if (f == "Trait") 0L else match(f, cols)
    rec(c(g, col, 0L, if (f %in% fixed_parts) g else 0L, if (f %in% random_parts) g else 0L))
  })
  pvals <- numeric()
  ivals <- 0L
  put <- function(x) { p <- length(pvals) + 1L; pvals <<- c(pvals, as.numeric(x)); p }
  code <- function(f, v) if (is.factor(df[[f]]) && !is.numeric(v)) match(v, levels(df[[f]])) else v
  npfact <- unlist(D)
  nptabl <- integer()
  for (t in tables) {
    Tr <- replicate(nf, integer(8), simplify = FALSE)
    for (f in names(t$classify)) {
      k <- match(f, facs)
      v <- code(f, t$classify[[f]])
      Tr[[k]][1:3] <- c(1L, put(v), length(v))
    }
    for (f in names(t$average)) {
      k <- match(f, facs)
      w <- t$average[[f]]
      Tr[[k]][4:5] <- if (is.null(w)) c(put(0), 0L) else c(put(w), length(w))
    }
    for (f in t$present) {
      k <- match(f, facs)
      if (Tr[[k]][1] == 0L) {
        v <- seq_len(nlevels(df[[f]]))
        Tr[[k]][2:3] <- c(put(v), length(v))
      }
      Tr[[k]][4] <- if (is.null(t$codes[[f]])) -1L else as.integer(t$codes[[f]])
    }
    # The walk order: the classify factors as listed (the last fastest),
    # then the PRESENT ones.
    order <- match(unique(c(names(t$classify), t$present, names(t$average))), facs)
    order <- c(order, setdiff(seq_len(nf), order))
    for (m in seq_len(nf)) Tr[[m]][8] <- order[m]
    npfact <- c(npfact, unlist(Tr))
    # Slot 6 is the SED mode; slot 5 = -slot 6 asks for the sum cell (so
    # SED mode 0 without it takes slot 5 = 1).
    sl <- integer(16)
    sl[6] <- if (is.null(t$sed)) 1L else as.integer(t$sed)
    if (isTRUE(t$sum)) sl[5] <- -sl[6] else if (sl[6] == 0L) sl[5] <- 1L
    if (isTRUE(t$simple)) sl[13] <- 1L
    if (isTRUE(t$parallel)) sl[4] <- -1L
    if (!is.null(t$prwts)) sl[8] <- put(c(length(t$prwts), t$prwts)) + 1L
    if (length(t$include) + length(t$ignore) > 0) {
      sl[14] <- length(ivals)
      inc <- integer(length(terms))
      inc[match(t$include, terms)] <- 1L
      inc[match(t$ignore, terms)] <- -1L
      ivals <- c(ivals, inc)
    }
    nptabl <- c(nptabl, sl)
  }
  if (!is.null(assoc)) {
    nptabl[9] <- length(ivals) + 1L
    ivals <- c(ivals, 10L * length(assoc$outer) + length(assoc$inner), match(c(assoc$outer, assoc$inner), facs))
  }
  lpwts <- length(pvals) + 1L
  pvals <- c(pvals, numeric(2 * nf + room))
  sizes <- utils::modifyList(list(lenPrdvals = 10L, pvcol = 5L, lenVpvals = 10L), list(...))
  do.call(fit_predict, c(list(npred = length(tables), nfinmd = nf, lnpvec = length(pvals), lpwts = lpwts,
                              nptabl = nptabl, npfact = as.integer(npfact), ivals = as.integer(ivals),
                              pvals = pvals), sizes))
}

# Known matrices of random terms: a list named by term, each element a list
#   matrix   the matrix in any form R passes it: a data frame or a
#            three-column matrix of (row, column, value) triplets of the lower
#            triangle, a dense matrix, or its packed lower triangle
#   source   its name (default "<term>.A"); two terms may share one source
#   inverse  1 when matrix is already the inverse (default 0: the fit inverts
#            it)
#   singG, logdet, geneticGroups  as the fit reads them (default "pd", NA:
#            not known, 0)
# and mef, the marker-effect list. Returns the known-structure argument.
fit_known_source <- function(term, k) if (is.null(k$source)) paste0(term, ".A") else k$source
fit_known <- function(known = list(), mef = list()) {
  if (length(known) == 0 && length(mef) == 0) return(list())
  obj <- list()
  info <- list()
  for (term in names(known)) {
    k <- known[[term]]
    obj <- c(obj, setNames(list(k$matrix), fit_known_source(term, k)))
    d <- list(inverse = if (is.null(k$inverse)) 0L else as.integer(k$inverse),
              singG = if (is.null(k$singG)) "pd" else k$singG,
              logdet = if (is.null(k$logdet)) NA_real_ else k$logdet,
              geneticGroups = if (is.null(k$geneticGroups)) 0L else as.integer(k$geneticGroups))
    info <- c(info, setNames(list(d), term))
  }
  list(obj = obj, info = info, mef = mef)
}

# G element of a random term with a known matrix: the matrix of source
# scaled by the one parameter "<term>!<term>.var" = 0.1.
fit_known_g <- function(data, term, source) {
  g <- list(fit_entry("idv", setNames(0.1, paste0(term, "!", term, ".var"))),
            fit_entry("vm", NA_real_, struc = fit_rec(fit_nlev(data, term), -7L, source)))
  names(g) <- c("variance", term)
  g
}

# The seven arguments of aidata. Beyond the fixed and random terms:
#   str.group, last  as for fit_model
#   gstruc           G elements replacing the defaults (fit_gstruc)
#   rstruc           the residual-structure list in place of fit_rstruc's
#   vcc, vcm         the constraint attributes of the data frame (a matrix
#                    with named rows; vcm also with named columns)
#   known, mef       known matrices of random terms and the marker-effect
#                    list (fit_known); each such term gets fit_known_g's G
#                    element unless gstruc gives one
#   impute, Cfac     as for fit_model
#   rtrait           with several traits and no rstruc: the initial values of
#                    the residual trait matrix (fit_rstruc)
#   family           a GLM family: list(id, link, phi) in the engine's codes
#                    (fit_family); its residual variance is held at 1. With
#                    several traits an unnamed list of such families, one
#                    per trait (the GLM step fits the first trait's family;
#                    a normal trait is list(id = 1, link = 1)); weights then
#                    names the GLM trait's binomial totals
#   weights, offset  names of the columns of the binomial totals (or prior
#                    weights) and of the offset
#   nest             a residual component nested within the runs of equal
#                    values of a data column (fit_nest)
#   thresholds       T > 0: an ordinal response of T + 1 categories coded
#                    1 .. T + 1 in the one response column, fitted with the
#                    cumulative multinomial family (family list(id = 9,
#                    link)): every record gives one design row per
#                    threshold, "Trait" holds the thresholds, and the
#                    residual section's records take the GLM step's
#                    tridiagonal weights through the multinomial weight entry
fit_args <- function(data, response, fixed = character(), random = character(),
                     options = list(), str.group = list(), gstruc = list(), rstruc = NULL,
                     last = list(), vcc = NULL, vcm = NULL, known = list(), mef = list(),
                     impute = FALSE, rtrait = NULL, Cfac = character(), family = NULL,
                     weights = NULL, offset = NULL, grid = list(), nest = NULL, thresholds = 0L) {
  df <- fit_data(data, response)
  if (thresholds > 0) {
    traits <- attr(df, "traits")
    traits$thrlevels <- as.integer(thresholds)
    traits$mvar.method <- "ASMN"
    attr(df, "traits") <- traits
  }
  if (!is.null(nest)) {
    nested <- fit_nest(df, rstruc, nest)
    df <- nested$df
    rstruc <- nested$rstruc
  }
  if (length(grid) > 0) df <- fit_grid_env(df, grid)
  if (!is.null(family)) {
    fams <- if (is.null(names(family))) family else list(family)
    attr(df, "family") <- lapply(fams, function(fam) {
      f <- utils::modifyList(list(id = 1L, link = 1L, dispersion = NA_real_, phi = 1), fam)
      if (!is.null(weights)) f$total <- weights
      f
    })
    if (is.null(rstruc)) {
      rstruc <- fit_rstruc(df, rtrait = rtrait)
      rstruc$units$variance$con <- "F"
      # The weights alone carry the thresholds' covariance: the trait matrix
      # stays the identity.
      if (thresholds > 1) rstruc$units$trait$con[] <- "F"
    }
  }
  if (!is.null(weights)) attr(df, "Weights.col") <- match(weights, names(data))
  if (!is.null(offset)) attr(df, "Offset.col") <- match(offset, names(data))
  attr(df, "vcc") <- if (is.null(vcc)) matrix(NA_real_, 1, 2) else vcc
  attr(df, "vcm") <- if (is.null(vcm)) matrix(0, 1, 1) else vcm
  attr(df, "spl.options") <- fit_options(options)
  for (t in names(known))
    if (is.null(gstruc[[t]])) gstruc[[t]] <- fit_known_g(df, t, fit_known_source(t, known[[t]]))
  list(df, fit_model(df, response, fixed, random, str.group, last, impute, Cfac), fit_known(known, mef),
       if (is.null(rstruc)) fit_rstruc(df, rtrait = rtrait) else rstruc,
       fit_gstruc(df, random, str.group, gstruc), fit_options(options), fit_predict())
}

# A component of the first residual section nested within the runs of a
# data column. nest: list(name = the component, by = the column whose runs
# of equal values are the blocks, sort = the sort column (by default by),
# coords = for a correlation on coordinates (model code 6) their matrix, a
# row per record). The component's fields 7 and 9 become minus the numbers
# of the sort and the nesting column, and the data frame's attribute
# "model.terms" describes the nested structure as its first residual
# variable.
fit_nest <- function(df, rstruc, nest) {
  cols <- names(df)
  at <- match(c(if (is.null(nest$sort)) nest$by else nest$sort, nest$by), cols)
  stopifnot(!anyNA(at), !is.null(rstruc[[1]][[nest$name]]))
  comp <- rstruc[[1]][[nest$name]]
  comp$struc[c(7, 9)] <- -at
  rstruc[[1]][[nest$name]] <- comp
  inner <- list(Fun = comp$model, FacNam = nest$name, Struc = replace(unname(comp$struc), c(7, 9), 0L))
  if (!is.null(nest$coords)) inner$Coords <- as.matrix(nest$coords)
  outer <- list(Fun = comp$model, FacNam = nest$name, Struc = unname(comp$struc),
                Call = structure(list(), model.terms = list(Vars = list(inner))))
  attr(df, "model.terms") <- list(mixed = list(Vars = list()), residual = list(Vars = list(outer)))
  list(df = df, rstruc = rstruc)
}

# The grids of deviation terms over pairs (grid: term -> list(a = values of
# the first covariate, b = values of the second)) in the data's points
# environment: the values in "points", and per term an IBV row (0, start,
# first column - 1, count) and a JBV row (0, start, second column, count).
fit_grid_env <- function(df, grid) {
  env <- new.env()
  points <- numeric(0)
  ibv <- jbv <- integer(0)
  for (term in names(grid)) {
    v <- match(fit_dev_columns(term), names(df))
    g <- grid[[term]]
    ibv <- c(ibv, 0L, length(points) + 1L, v[1] - 1L, length(g$a))
    jbv <- c(jbv, 0L, length(points) + length(g$a) + 1L, v[2], length(g$b))
    points <- c(points, g$a, g$b)
  }
  assign("points", as.numeric(points), envir = env)
  assign("IBV", as.integer(ibv), envir = env)
  assign("JBV", as.integer(jbv), envir = env)
  attr(df, "points.env") <- env
  attr(df, "dev.grid") <- grid
  df
}

# The engine's family and link codes of an R family object.
fit_family <- function(fam, phi = 1) {
  id <- switch(fam$family, gaussian = 1L, binomial = 2L, poisson = 3L, Gamma = 4L,
               if (grepl("^Negative Binomial", fam$family)) 5L else stop("no code for ", fam$family))
  link <- switch(fam$link, identity = 1L, logit = 2L, probit = 3L, cloglog = 4L, log = 5L, sqrt = 6L,
                 inverse = 7L, stop("no code for ", fam$link))
  list(id = id, link = link, phi = phi)
}

# Runs the fit entry on fit_args-style arguments.
run_fit <- function(args) do.call(.Call, c(list("aidata"), args, list(PACKAGE = "velmor")))

# Runs the fit entry and collects what it raised and printed: the result
# (NULL after an R error), the texts of its warnings and of its error
# (blanks and line ends trimmed), and the printed lines.
run_fit_collect <- function(args) {
  warnings <- character()
  error <- NULL
  res <- NULL
  out <- capture.output(
    res <- tryCatch(
      withCallingHandlers(run_fit(args), warning = function(w) {
        warnings <<- c(warnings, trimws(conditionMessage(w)))
        invokeRestart("muffleWarning")
      }),
      error = function(e) {
        error <<- trimws(conditionMessage(e))
        NULL
      }))
  list(res = res, warnings = warnings, error = error, out = out)
}

# Runs run(args) with the option debug = 1 in a temporary directory and
# returns its list with trace, the lines the core wrote on its trace channel
# (19). By default run is the fit entry (run_fit_collect).
run_fit_traced <- function(args, run = run_fit_collect) {
  dir <- tempfile("trace")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  })
  args[[6]]$debug <- 1L
  r <- run(args)
  f <- file.path(dir, "velmor-channel-19.txt")
  r$trace <- if (file.exists(f)) readLines(f) else character()
  r
}

# Two traits per record (y1, y2) of units of a factor g with q levels and a
# covariate x: G = [1, 0.5; 0.5, 2] over g, R = [1, 0.3; 0.3, 1.5] within
# records. missing holds (record, trait) pairs whose response is NA.
mv_data <- function(seed, n = 60, q = 15, missing = list(c(5, 2))) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(q), length.out = n)), x = round(runif(n, 0, 2), 2))
  u <- matrix(rnorm(2 * q), q) %*% chol(matrix(c(1, 0.5, 0.5, 2), 2))
  e <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, 0.3, 0.3, 1.5), 2))
  d$y1 <- round(1 + 0.5 * d$x + u[d$g, 1] + e[, 1], 3)
  d$y2 <- round(2 - 0.3 * d$x + u[d$g, 2] + e[, 2], 3)
  for (m in missing) d[m[1], c("y1", "y2")[m[2]]] <- NA
  d
}

mv_lower <- function(M) M[upper.tri(M, diag = TRUE)]  # lower triangle row by row

# A small one-way data set.
oneway_data <- function() {
  data.frame(y = c(4.1, 5.3, 6.0, 5.2, 7.1, 6.6, 4.8, 5.9),
             g = factor(c("a", "a", "b", "b", "c", "c", "d", "d")))
}

# Twelve records on a 3 x 4 layout with two fixed factors, a covariate and
# four random factors.
layout_data <- function() {
  data.frame(y = c(5.1, 4.8, 6.2, 5.9, 5.5, 6.8, 4.9, 5.2, 6.1, 5.7, 6.4, 5.0),
             A = factor(rep(c("a1", "a2"), 6)), B = factor(rep(c("b1", "b2", "b3"), each = 4)),
             x = c(1.5, 2, 2.5, 3, 1, 0.5, 2, 3.5, 4, 1, 2, 3),
             g = factor(rep(c("g1", "g2", "g3", "g4"), 3)),
             h1 = factor(rep(c("p", "q", "r"), 4)), h2 = factor(rep(c("p", "q", "r"), each = 4)),
             row = factor(rep(1:3, each = 4)), col = factor(rep(1:4, 3)))
}

# Fixed A, x and A:B; a simple random term g; h1 and h2 sharing one
# unstructured 2 x 2 G element "hh"; the residual a lone identity section;
# the levels of A eliminated last.
fixture_groups <- function(options = list()) {
  hh <- list(variance = fit_entry("str", numeric(0)),
             us = fit_us("hh", c(0.1, 0.05, 0.1), 2, fields = list("13" = 1)),
             id = fit_entry("id", NA_real_, struc = fit_rec(3, 0)))
  units <- list(units = list(
    variance = fit_entry("idv", c("R!variance" = 1), size = 12),
    units = fit_entry("id", NA_real_, struc = fit_rec(12, 0))))
  fit_args(layout_data(), "y", fixed = c("A", "x", "A:B"), random = c("g", "h1", "h2"),
           str.group = list(hh = c("h1", "h2")), gstruc = list(hh = hh), rstruc = units,
           last = list(A = 2L), options = options)
}

# A random term g whose scaled-identity variance is itself a structure (of
# dimension 1: the product of the dimensions is g's 4 levels), with an
# autoregressive component; a residual section of two
# autoregressive components on row and col; an equality constraint between
# the two residual correlations (scale 2 on the second) and a linear model
# with one underlying parameter for the two parameters of g, given in
# reverse parameter order.
fixture_sections <- function(options = list()) {
  g <- list(variance = fit_entry("idv", c("g!var" = 0.5), struc = fit_rec(1, 0)),
            g = fit_entry("ar1", c("g!cor" = 0.3), con = "U", tgamma = 3L, struc = fit_rec(4, 1)))
  units <- list(units = list(
    variance = fit_entry("idv", c("R!variance" = 1), size = 12),
    row = fit_entry("ar1", c("R!row.cor" = 0.4), con = "U", tgamma = 3L, struc = fit_rec(3, 1)),
    col = fit_entry("ar1", c("R!col.cor" = 0.6), con = "U", tgamma = 3L, struc = fit_rec(4, 1))))
  vcc <- matrix(c(1, 1, 1, 2), 2, 2, dimnames = list(c("R!row.cor", "R!col.cor"), NULL))
  vcm <- matrix(c(1, 1), 2, 1, dimnames = list(c("g!cor", "g!var"), "theta"))
  fit_args(layout_data(), "y", random = "g", gstruc = list(g = g), rstruc = units,
           vcc = vcc, vcm = vcm, options = options)
}

# The objects the model and structure readers fill, from fit_args-style
# arguments (known: the known-structure table, see probe/structures.cpp).
read_structures <- function(args, known = NULL) {
  probe_call("probe_structures", args[[1]], args[[2]], args[[4]], args[[5]], args[[6]], known,
             file = "structures.cpp")
}
