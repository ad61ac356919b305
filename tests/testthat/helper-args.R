# The one builder of test fixtures for the fit entry: the seven arguments of
# aidata, in call order, as an unnamed list, built from a data frame.
#
#   data      a data frame
#   response  name of a numeric column
#   fixed     names of factor or numeric columns (an intercept is always fitted)
#   random    names of factor columns, each a term with one scaled-identity
#             variance parameter
#   options   entries that override the default options list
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
                             mvar.method = "none", thrlevels = 0L)
  attr(df, "Response.col") <- match(response, cols)
  attr(df, "Offset.col") <- NA_integer_
  attr(df, "Weights.col") <- NA_integer_
  attr(df, "family") <- list(list(id = 1L, link = 1L, dispersion = NA_real_, phi = 1))
  attr(df, "dpmv") <- fit_dpmv
  attr(df, "keep") <- rep(1L, n)
  attr(df, "rkeep") <- seq_len(n)
  attr(df, "mvUnits") <- 0L
  df
}

# Model description: factor 1 is the response, then the intercept, the fixed
# terms and the random terms, each fitted in that order.
fit_model <- function(data, response, fixed, random) {
  terms <- c("(Intercept)", fixed, random)
  lev <- function(v) if (is.factor(data[[v]])) nlevels(data[[v]]) else 1L
  flev <- c(1L, 1L, vapply(c(fixed, random), lev, 1L))
  names(flev) <- c(response, terms)
  nf <- length(flev)
  inter <- matrix(0L, 4, nf)
  nterm <- length(terms)
  neword <- seq_len(nterm) + 1L
  names(neword) <- terms
  submds <- c(rep(0L, 1 + length(fixed)), rep(1L, length(random)))
  first <- cumsum(c(1L, flev[-1]))[seq_len(nterm)] + 1L
  eq <- cbind(first, flev[-1])
  rownames(eq) <- terms
  isfix <- seq_len(1 + length(fixed))
  nfixed <- length(isfix)
  list(
    facnam = names(flev), flev = flev, inter = inter, nlev = flev,
    neword = neword, neword.ne12 = integer(0), submds = submds, submod = 0L,
    neq = 1L + sum(flev[-1]), neqd = 1L + sum(flev[-1][isfix]),
    aov = list(nfactd = nfixed, nfactdsub = nfixed, factd = isfix,
               factdsub = isfix, whichTrm = rep(1L, nterm)),
    equations = list(hidden = list(), fixed = eq[isfix, , drop = FALSE],
                     random = eq[-isfix, , drop = FALSE], sparse = NULL,
                     dense = eq[isfix, , drop = FALSE]),
    last = list(), varLevels = lapply(c(fixed, random), function(v) levels(data[[v]])),
    str.group = character(0), CfacNum = integer(0), faconst = rep(0, nf))
}

# G structures: one scaled identity per random term; R structure: one
# section with an identity residual.
fit_gstruc <- function(data, random) {
  g <- lapply(random, function(v) {
    list(list(name = v, size = nlevels(data[[v]]), model = 0L, initial = 0.1,
              con = "P", struc = c(nlevels(data[[v]]), rep(0L, 15))))
  })
  names(g) <- random
  g
}
fit_rstruc <- function(data) {
  list(list(variance = list(name = "units", initial = 1, con = "P"),
            units = list(name = "units", size = nrow(data), model = 0L,
                         struc = c(nrow(data), rep(0L, 15)))))
}

# Prediction request with no tables.
fit_predict <- function() {
  list(npred = 0L, nfinmd = 0L, lnpvec = 0L, lpwts = 0L, lenPrdvals = 0L,
       pvcol = 0L, lenVpvals = 0L, nptabl = integer(16), npfact = integer(8),
       ivals = integer(1), pvals = numeric(1))
}

fit_args <- function(data, response, fixed = character(), random = character(),
                     options = list()) {
  df <- fit_data(data, response)
  list(df, fit_model(df, response, fixed, random), list(), fit_rstruc(df),
       fit_gstruc(df, random), fit_options(options), fit_predict())
}

# Runs the fit entry on fit_args-style arguments.
run_fit <- function(args) do.call(.Call, c(list("aidata"), args, list(PACKAGE = "velmor")))

# A small one-way data set.
oneway_data <- function() {
  data.frame(y = c(4.1, 5.3, 6.0, 5.2, 7.1, 6.6, 4.8, 5.9),
             g = factor(c("a", "a", "b", "b", "c", "c", "d", "d")))
}
