# Growth-curve fixtures shared by the tests and the benches: data
# generators, the fit's arguments, and REML references (nlme's lme with its
# limits raised, and a dense REML maximised over Cholesky factors).

# Subjects measured at ages 8 to 16: intercepts at age 0 and slopes drawn
# from G, AR(1) errors of correlation phi and standard deviation sd.
growth_data <- function(seed, nsub, G, sd, phi = 0.98) {
  set.seed(seed)
  ages <- 8:16
  d <- data.frame(subj = factor(rep(sprintf("s%02d", seq_len(nsub)), each = length(ages))),
                  age = rep(ages, nsub))
  b <- MASS::mvrnorm(nsub, c(0, 0), G)
  e <- as.vector(replicate(nsub, arima.sim(list(ar = phi), length(ages), sd = sd * sqrt(1 - phi^2))))
  d$y <- 10 + 0.5 * d$age + b[d$subj, 1] + b[d$subj, 2] * d$age + e
  d
}

# G of the intercept at age 12 (variance v0), the slope (variance vs) and
# their correlation r, moved to the intercept at age 0.
growth_g <- function(v0, vs, r) {
  S <- matrix(c(v0, r * sqrt(v0 * vs), r * sqrt(v0 * vs), vs), 2)
  A <- matrix(c(1, 0, -12, 1), 2)
  A %*% S %*% t(A)
}

# The terms subj and age:subj share the US matrix "gx"; the residual is a
# variance and the AR(1) correlation "R!t.cor" nested within subjects in age
# order. start: the US values (lower triangle by rows) and the correlation.
growth_args <- function(d, options, start = c(1, -0.05, 0.05, 0.5)) {
  n <- nrow(d)
  terms <- c("subj", "age:subj")
  gx <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", start[1:3], 2),
             id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$subj), 0)))
  rs <- list(units = list(variance = fit_entry("idv", c("R!variance" = 1), size = n),
                          t = fit_entry("ar1", c("R!t.cor" = start[4]), con = "U", tgamma = 3L,
                                        struc = fit_rec(n, 1, fields = list("6" = 1)))))
  fit_args(d, "y", fixed = "age", random = terms, str.group = list(gx = terms), gstruc = list(gx = gx),
           rstruc = rs, nest = list(name = "t", by = "subj", sort = "age"),
           options = modifyList(list(workspace = 2e6), options))
}

# The dense REML pieces in the ratio form: V / sigma2 = g11 Z1 Z1' +
# g21 (Z1 Z2' + Z2 Z1') + g22 Z2 Z2' + R(rho), R the AR(1) correlation
# within subjects; th = (g11, g21, g22, rho).
growth_dense <- function(d, th) {
  Z1 <- indicator(d$subj)
  Z2 <- Z1 * d$age
  lag <- abs(outer(1:9, 1:9, "-"))
  blocks <- function(A) kronecker(diag(nlevels(d$subj)), A)
  dV <- list(us11 = tcrossprod(Z1), us21 = tcrossprod(Z1, Z2) + tcrossprod(Z2, Z1), us22 = tcrossprod(Z2),
             cor = blocks(ifelse(lag == 0, 0, lag * th[4]^pmax(lag - 1, 0))))
  V <- th[1] * dV$us11 + th[2] * dV$us21 + th[3] * dV$us22 + blocks(th[4]^lag)
  reml_from_v(d$y, cbind(1, d$age), V, dV, ratio = TRUE)
}

# lme's REML fit with its iteration limits raised.
lme_growth <- function(d) {
  nlme::lme(y ~ age, random = ~ age | subj, data = d, correlation = nlme::corAR1(form = ~ 1 | subj), method = "REML",
            control = nlme::lmeControl(maxIter = 500, msMaxIter = 500, msMaxEval = 5000, niterEM = 100,
                                       tolerance = 1e-10, msTol = 1e-12))
}

us_names <- c("gx!us(1,1)", "gx!us(2,1)", "gx!us(2,2)")

# A growth data set of a shape drawn from its seed: 30 to 40 subjects,
# intercept-slope correlation -0.95 to 0.3, residual sd 0.7 to 1, AR(1)
# correlation 0.95 to 0.985.
growth_case <- function(seed) {
  set.seed(1000 + seed)
  nsub <- sample(30:40, 1)
  r <- runif(1, -0.95, 0.3)
  sd <- runif(1, 0.7, 1)
  phi <- runif(1, 0.95, 0.985)
  v0 <- runif(1, 1.5, 4)
  vs <- runif(1, 0.03, 0.1)
  growth_data(seed, nsub, growth_g(v0, vs, r), sd, phi)
}

# The REML log-likelihood of the growth model in the ratio form at th =
# (g11, g21, g22, rho), the scale profiled out; -Inf where V is not positive
# definite.
growth_loglik <- function(d, th) {
  Z1 <- indicator(d$subj)
  Z2 <- Z1 * d$age
  V <- th[1] * tcrossprod(Z1) + th[2] * (tcrossprod(Z1, Z2) + tcrossprod(Z2, Z1)) + th[3] * tcrossprod(Z2) +
    kronecker(diag(nlevels(d$subj)), th[4]^abs(outer(1:9, 1:9, "-")))
  U <- tryCatch(chol(V), error = function(e) NULL)
  if (is.null(U)) return(-Inf)
  X <- cbind(1, d$age)
  Vi <- chol2inv(U)
  XVX <- crossprod(X, Vi %*% X)
  P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
  nu <- nrow(d) - ncol(X)
  -0.5 * (2 * sum(log(diag(U))) + as.numeric(determinant(XVX)$modulus) + nu * log(sum(d$y * (P %*% d$y)) / nu) + nu)
}


# The data with the time covariate moved to an origin `at` (the REML
# maximum is the same; the US matrix is that of the intercept at `at`).
growth_centre <- function(d, at = 12, time = "age") {
  d[[time]] <- d[[time]] - at
  if (!is.null(d[[paste0(time, "2")]])) d[[paste0(time, "2")]] <- d[[time]]^2
  d
}

# A growth study drawn from its seed, shaped like real ones: 20 to 50
# subjects, the study's schedule of 4 to 12 visits over a span in years,
# months or weeks, each subject seen at some of them (at least 4, the first
# always) at times moved off the schedule by up to a quarter of its gap.
# Random intercept and slope (k = 2) or intercept, slope and quadratic
# (k = 3) from one US matrix G over the times from the first visit; the
# residual of variance 1 is an AR(1) over each subject's occasions
# (correlation -0.6 to 0.98) or an exponential correlation phi^|t - t'| on
# the times (correlation 0.1 to 0.97 at the median gap between visits).
# G's correlation form is well conditioned, near singular (smallest
# eigenvalue 1e-3) or singular (rank k - 1), by `shape` (drawn from the
# seed when NULL). Columns subj, time, time2 (= time^2) and y, sorted by
# time within subjects; attribute "design" holds k, cor, the span and the
# median gap.
growth_study <- function(seed, k = 2, cor = c("ar1", "exp"), shape = NULL) {
  cor <- match.arg(cor)
  set.seed(seed)
  shapes <- c("well", "near", "singular")
  shape <- if (is.null(shape)) sample(shapes, 1) else match.arg(shape, shapes)
  nsub <- sample(20:50, 1)
  visits <- sample(4:12, 1)
  span <- switch(sample(3, 1), runif(1, 3, 10), runif(1, 12, 60), runif(1, 8, 52))
  plan <- seq(0, span, length.out = visits)
  gap0 <- plan[2] - plan[1]
  times <- lapply(seq_len(nsub), function(i) {
    keep <- sort(c(1, sample(seq_len(visits)[-1], sample(3:(visits - 1), 1))))
    round(plan[keep] + c(0, runif(length(keep) - 1, -0.25, 0.25) * gap0), 3)
  })
  m <- lengths(times)
  d <- data.frame(subj = factor(rep(sprintf("s%02d", seq_len(nsub)), m)), time = unlist(times))
  d$time2 <- d$time^2
  gap <- median(unlist(lapply(times, diff)))
  # The correlation form of G from k random directions: rank k - 1 for a
  # singular G, with 1e-3 of the identity added for a near singular one.
  B <- matrix(rnorm(k * k), k)
  if (shape != "well") B[, k] <- B[, -k, drop = FALSE] %*% rnorm(k - 1)
  S <- tcrossprod(B)
  S <- cov2cor(S + diag(if (shape == "well") 0.2 else 0, k))
  if (shape == "near") S <- (S + diag(1e-3, k)) / (1 + 1e-3)
  sds <- c(runif(1, 0.5, 2), runif(1, 0.3, 1.5) / span, runif(1, 0.2, 1) / span^2)[seq_len(k)]
  G <- S * tcrossprod(sds)
  b <- matrix(rnorm(nsub * k), nsub) %*% chol(G + diag(1e-14, k), pivot = FALSE)
  if (cor == "ar1") {
    phi <- switch(sample(3, 1), runif(1, -0.6, 0.3), runif(1, 0.3, 0.9), runif(1, 0.9, 0.98))
    C <- lapply(m, function(n) phi^abs(outer(seq_len(n), seq_len(n), "-")))
  } else {
    phi <- runif(1, 0.1, 0.97)^(1 / gap)
    C <- lapply(times, function(t) phi^abs(outer(t, t, "-")))
  }
  e <- unlist(lapply(C, function(Ci) drop(crossprod(chol(Ci), rnorm(nrow(Ci))))))
  Z <- cbind(1, d$time, d$time2)[, seq_len(k), drop = FALSE]
  d$y <- round(10 + 2 * d$time / span - (k == 3) * (d$time / span)^2 + rowSums(Z * b[d$subj, , drop = FALSE]) + e, 4)
  attr(d, "design") <- list(k = k, cor = cor, span = span, gap = gap, shape = shape, phi = phi, G = G)
  d
}

# The fit of a growth study (growth_study): fixed time (and time2), the
# terms subj, time:subj (and time2:subj) sharing the US matrix "gx", the
# residual a variance and the correlation "R!t.cor" within subjects (AR(1)
# in time order, or exponential on time). start: the US values in the
# ratio form (lower triangle by rows) and the correlation; by default the
# identity scaled by the span's powers, 0.3 (AR(1)) or 0.5 at the median
# gap (exponential).
growth_study_args <- function(d, options = list(), start = NULL) {
  des <- attr(d, "design")
  k <- des$k
  n <- nrow(d)
  terms <- c("subj", "time:subj", "time2:subj")[seq_len(k)]
  if (is.null(start))
    start <- c(mv_lower(diag(des$span^-(2 * (seq_len(k) - 1)), k)), if (des$cor == "ar1") 0.3 else 0.5^(1 / des$gap))
  nus <- k * (k + 1) / 2
  gx <- list(variance = fit_entry("str", numeric(0)), us = fit_us("gx", start[seq_len(nus)], k),
             id = fit_entry("id", NA_real_, struc = fit_rec(nlevels(d$subj), 0)))
  cor <- if (des$cor == "ar1") fit_entry("ar1", c("R!t.cor" = start[nus + 1]), con = "U", tgamma = 3L,
                                         struc = fit_rec(n, 1, fields = list("6" = 1)))
         else fit_entry("exp", c("R!t.cor" = start[nus + 1]), con = "U", tgamma = 5L,
                        struc = fit_rec(n, 6, fields = list("6" = 1)))
  rs <- list(units = list(variance = fit_entry("idv", c("R!variance" = 1), size = n), t = cor))
  fit_args(d, "y", fixed = c("time", "time2")[seq_len(k - 1)], random = terms, str.group = list(gx = terms),
           gstruc = list(gx = gx), rstruc = rs,
           nest = list(name = "t", by = "subj", sort = "time", coords = if (des$cor == "exp") cbind(d$time)),
           options = modifyList(list(workspace = 4e6), options))
}

# The US parameter names of a k x k "gx" matrix, lower triangle by rows.
growth_us_names <- function(k) mt_us_names("gx", k)

# The dense REML problem of a growth model, subject by subject (V is block
# diagonal): V / sigma2 = Z G Z' + C(c) per subject, Z = (1, t, t^2) to k
# columns, the fixed terms the same columns (X = Z), C the AR(1)
# over the occasions (c^|i - j|) or the exponential correlation on the
# times. The parameters work on a scaled basis, (1, u, u^2) with u the time
# mapped onto [-1, 1] (G = Bm Gs Bm'), and the exponential one as c, the
# correlation at the median gap g (phi = c^(1/g)), so that the optimiser
# sees parameters of like size whatever the time's unit and origin.
growth_problem <- function(d, time = "time", k = 2, cor = "ar1") {
  t <- d[[time]]
  Z <- outer(t, seq_len(k) - 1, "^")
  mid <- (max(t) + min(t)) / 2
  half <- (max(t) - min(t)) / 2
  Zs <- outer((t - mid) / half, seq_len(k) - 1, "^")
  Bm <- qr.solve(Z, Zs)
  rows <- split(seq_along(t), d$subj)
  gap <- median(unlist(lapply(rows, function(i) diff(t[i]))))
  subjects <- lapply(rows, function(i) {
    D <- if (cor == "ar1") abs(outer(seq_along(i), seq_along(i), "-")) else abs(outer(t[i], t[i], "-")) / gap
    list(Z = Zs[i, , drop = FALSE], X = Z[i, , drop = FALSE], y = d$y[i], D = D)
  })
  list(subjects = subjects, k = k, cor = cor, Bm = Bm, gap = gap, nu = length(t) - k)
}

# The REML log-likelihood of growth_problem pr in the ratio form, the scale
# profiled out, -1/2 (log|V| + log|X'V^-1X| + nu log(y'Py / nu) + nu) (the
# fit's form), at Gs (the scaled basis) and the correlation c; -Inf where
# some V is not positive definite. With gradient: also its derivatives in
# Gs (a symmetric matrix, element (a, b) the derivative in that element
# alone) and in c, and sigma2 = y'Py / nu. (Far from the maximum, where V
# is too near singular to be factored in double precision, -Inf.)
growth_reml_ll <- function(pr, Gs, c, gradient = FALSE) {
  k <- pr$k
  H <- matrix(0, k, k)
  b <- numeric(k)
  yVy <- logdet <- 0
  Vis <- vector("list", length(pr$subjects))
  for (s in seq_along(pr$subjects)) {
    u <- pr$subjects[[s]]
    V <- u$Z %*% Gs %*% t(u$Z) + c^u$D
    U <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(U)) return(if (gradient) NULL else -Inf)
    Vi <- chol2inv(U)
    Vis[[s]] <- Vi
    logdet <- logdet + 2 * sum(log(diag(U)))
    ViX <- Vi %*% u$X
    H <- H + crossprod(u$X, ViX)
    b <- b + drop(crossprod(ViX, u$y))
    yVy <- yVy + sum(u$y * (Vi %*% u$y))
  }
  UH <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(UH) || !is.finite(yVy)) return(if (gradient) NULL else -Inf)
  beta <- backsolve(UH, backsolve(UH, b, transpose = TRUE))
  ypy <- yVy - sum(b * beta)
  if (!(ypy > 0)) return(if (gradient) NULL else -Inf)
  nu <- pr$nu
  ll <- -0.5 * (logdet + 2 * sum(log(diag(UH))) + nu * log(ypy / nu) + nu)
  if (!gradient) return(ll)
  Hi <- chol2inv(UH)
  gG <- matrix(0, k, k)
  gc <- 0
  for (s in seq_along(pr$subjects)) {
    u <- pr$subjects[[s]]
    Vi <- Vis[[s]]
    a <- drop(Vi %*% (u$y - u$X %*% beta))
    dC <- ifelse(u$D == 0, 0, u$D * c^(u$D - 1))
    ViZ <- Vi %*% u$Z
    XViZ <- crossprod(u$X, ViZ)
    Za <- crossprod(u$Z, a)
    gG <- gG + crossprod(u$Z, ViZ) - t(XViZ) %*% Hi %*% XViZ - nu / ypy * tcrossprod(Za)
    ViX <- Vi %*% u$X
    gc <- gc + sum(Vi * dC) - sum(Hi * crossprod(ViX, dC %*% ViX)) - nu / ypy * sum(a * (dC %*% a))
  }
  list(ll = ll, G = -0.5 * gG, c = -0.5 * gc, sigma2 = ypy / nu)
}

# The point of growth_problem pr in the fit's parameters: G (the ratio form,
# on the data's own time) and the correlation phi, mapped to the scaled
# basis.
growth_ref_point <- function(pr, G, phi) {
  Bi <- solve(pr$Bm)
  list(Gs = Bi %*% G %*% t(Bi), c = if (pr$cor == "ar1") phi else phi^pr$gap)
}
growth_ll_at <- function(pr, G, phi) {
  p <- growth_ref_point(pr, G, phi)
  if (!is.finite(p$c) || abs(p$c) >= 1 || (pr$cor == "exp" && p$c < 0)) return(-Inf)
  growth_reml_ll(pr, p$Gs, p$c)
}

# The correlation's transform to the real line: tanh for the AR(1), plogis
# for the exponential correlation (f, its inverse, its derivative).
growth_link <- function(cor) {
  if (cor == "ar1") list(f = tanh, inv = atanh, d = function(z) 1 - tanh(z)^2)
  else list(f = plogis, inv = qlogis, d = function(z) plogis(z) * (1 - plogis(z)))
}

# Minus the REML log-likelihood of growth_problem pr and its gradient over
# th = (the elements of a factor L of G = L L', the correlation's transform),
# unpack(th) giving L, Gs and c; `keep` picks the factor's free elements;
# free_c FALSE: the correlation is held (th holds the factor alone).
# d ll = tr(Gamma dG) with dG = dL L' + L dL': the factor's gradient is 2 Gamma L.
growth_factor_objective <- function(pr, unpack, link, keep = TRUE, free_c = TRUE) {
  list(f = function(th) {
    m <- unpack(th)
    v <- growth_reml_ll(pr, m$Gs, m$c)
    if (is.finite(v)) -v else 1e10
  }, g = function(th) {
    m <- unpack(th)
    z <- growth_reml_ll(pr, m$Gs, m$c, gradient = TRUE)
    if (is.null(z)) return(rep(0, length(th)))
    -c((2 * z$G %*% m$L)[keep], if (free_c) z$c * link$d(th[length(th)]))
  })
}

# The REML maximum of growth_problem pr over G positive semi-definite and
# the correlation inside its bounds, by BFGS over the Cholesky factor of Gs
# (its lower triangle free, so a singular G lies inside the space) and the
# correlation's transform (tanh for the AR(1), plogis for the exponential
# correlation at the median gap), from each start (lists of Gs and c),
# restarted twice from where it stopped. The analytic gradient is checked
# against central differences at the first start. c_fixed: the
# correlation held at that value (a bound the transform reaches only at
# infinity), G alone maximised. Returns the best: ll, G (on the data's
# time), phi, sigma2, Gs, c and the largest gradient mismatch found.
growth_cholesky_reml <- function(pr, starts, c_fixed = NULL) {
  k <- pr$k
  lt <- lower.tri(diag(k), diag = TRUE)
  link <- growth_link(pr$cor)
  free_c <- is.null(c_fixed)
  unpack <- function(th) {
    L <- matrix(0, k, k)
    L[lt] <- th[seq_len(sum(lt))]
    list(L = L, Gs = tcrossprod(L), c = if (free_c) link$f(th[sum(lt) + 1]) else c_fixed)
  }
  obj <- growth_factor_objective(pr, unpack, link, lt, free_c)
  f <- obj$f
  g <- obj$g
  pack <- function(s) {
    L <- tryCatch(t(chol(s$Gs)), error = function(e) t(chol(s$Gs + diag(1e-8 * max(diag(s$Gs), 1e-8), k))))
    c(L[lt], if (free_c) link$inv(min(max(s$c, if (pr$cor == "ar1") -1 + 1e-8 else 1e-8), 1 - 1e-8)))
  }
  best <- NULL
  mismatch <- NA_real_
  for (s in starts) {
    th <- pack(s)
    if (!is.finite(f(th))) next
    if (is.na(mismatch)) {
      # Away from the start (which may be a maximum, where the gradient
      # vanishes), with steps large against the rounding of ll.
      th1 <- th * 1.05 + 0.01
      h <- 1e-5 * pmax(1, abs(th1))
      fd <- vapply(seq_along(th1), function(j) {
        e <- replace(numeric(length(th1)), j, h[j])
        (f(th1 + e) - f(th1 - e)) / (2 * h[j])
      }, 0)
      mismatch <- max(abs(g(th1) - fd)) / (1 + max(abs(fd)))
      if (!is.finite(mismatch) || mismatch > 1e-4) stop("growth_cholesky_reml: the gradient differs from central differences by ", mismatch)
    }
    for (r in 1:3) th <- optim(th, f, g, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))$par
    if (is.null(best) || f(th) < best$value) best <- list(value = f(th), th = th)
  }
  m <- unpack(best$th)
  z <- growth_reml_ll(pr, m$Gs, m$c, gradient = TRUE)
  list(ll = z$ll, G = pr$Bm %*% m$Gs %*% t(pr$Bm), phi = if (pr$cor == "ar1") m$c else m$c^(1 / pr$gap),
       sigma2 = z$sigma2, Gs = m$Gs, c = m$c, mismatch = mismatch)
}

# lme's REML fit of a growth model (time column `time`, k random
# coefficients, the fixed terms the same polynomial) with its iteration
# limits raised, from the correlation starts `values` (by default three)
# with each optimiser of `opts`; the best fit, or NULL when none ran (a fit
# that reached its limits counts: the better of it and the dense maximum is
# taken). The correlation: corAR1 over the occasions, or corCAR1 on the
# times.
growth_lme <- function(d, time = "time", k = 2, cor = "ar1", values = NULL, opts = "nlminb") {
  cols <- c(time, paste0(time, "2"))[seq_len(k - 1)]
  if (k == 3 && is.null(d[[cols[2]]])) d[[cols[2]]] <- d[[time]]^2
  fixed <- reformulate(cols, "y")
  random <- as.formula(paste("~", paste(cols, collapse = " + "), "| subj"))
  make_cor <- function(v) if (cor == "ar1") nlme::corAR1(v, form = ~ 1 | subj)
                          else nlme::corCAR1(v, form = as.formula(paste("~", time, "| subj")))
  if (is.null(values)) values <- if (cor == "ar1") c(0, 0.9, -0.4) else c(0.2, 0.8, 0.95)
  best <- NULL
  for (i in seq_along(values)) for (opt in opts) {
    ctl <- nlme::lmeControl(maxIter = 500, msMaxIter = 500, msMaxEval = 5000, niterEM = 100, tolerance = 1e-10,
                            msTol = 1e-12, opt = opt, returnObject = TRUE)
    fit <- tryCatch(suppressWarnings(nlme::lme(fixed, random = random, data = d, correlation = make_cor(values[i]),
                                               method = "REML", control = ctl)), error = function(e) NULL)
    if (!is.null(fit) && (is.null(best) || logLik(fit) > logLik(best))) best <- fit
  }
  best
}

# The REML maximum of a growth model on d, the better of lme's (growth_lme)
# and the dense maximum over Cholesky factors (growth_cholesky_reml, started
# at lme's estimate and at three fixed starts, one of a high correlation:
# the likelihood may have a second maximum there), then checked on G's
# faces and at its point (growth_reference_check), in the fit's form.
# Returns ll, ll_lme (lme's log-likelihood, NA when no lme fit ran),
# ll_dense, the maximum's G (ratio form, on the data's time) and phi, pr
# (the problem, for growth_ll_at), whether the maximum lies on the
# boundary: singular (G of lower rank: see growth_reference_check),
# cor_bound (the correlation within 1e-6 of a bound); interior when
# neither; and the check's figures. lme_values and lme_opts: growth_lme's
# starts and optimisers; fixed_starts FALSE starts the dense maximum at
# lme's estimate alone when lme ran (quicker references for the tests).
growth_reference <- function(d, time = "time", k = 2, cor = "ar1", lme_values = NULL, lme_opts = "nlminb",
                             fixed_starts = TRUE) {
  pr <- growth_problem(d, time, k, cor)
  peer <- growth_lme(d, time, k, cor, lme_values, lme_opts)
  starts <- if (fixed_starts || is.null(peer))
    list(list(Gs = diag(c(1, 0.5, 0.3)[seq_len(k)], k), c = 0.3),
         list(Gs = diag(0.3, k), c = if (cor == "ar1") -0.3 else 0.8),
         list(Gs = diag(0.3, k), c = if (cor == "ar1") 0.9 else 0.95))
  ll_lme <- NA_real_
  if (!is.null(peer)) {
    G <- unclass(nlme::getVarCov(peer)) / sigma(peer)^2
    phi <- coef(peer$modelStruct$corStruct, unconstrained = FALSE)[[1]]
    ll_lme <- as.numeric(logLik(peer)) + pr$nu / 2 * log(2 * pi)
    starts <- c(list(growth_ref_point(pr, G, phi)), starts)
  }
  dense <- growth_cholesky_reml(pr, starts)
  if (cor == "exp") {
    # c = 0 (independent residuals) belongs to the space, but the search
    # over logit(c) only nears it: G is maximised there too, and the
    # better point kept.
    at0 <- growth_cholesky_reml(pr, list(list(Gs = dense$Gs, c = 0), starts[[length(starts)]]), c_fixed = 0)
    if (at0$ll > dense$ll) dense <- modifyList(at0, list(mismatch = dense$mismatch))
  }
  lme_better <- !is.na(ll_lme) && ll_lme > dense$ll + 1e-9
  if (lme_better) {
    at <- growth_ref_point(pr, G, phi)
    dense_at <- list(G = G, phi = phi, Gs = at$Gs, c = at$c)
  } else dense_at <- dense
  ref <- list(ll = max(ll_lme, dense$ll, na.rm = TRUE), ll_lme = ll_lme, ll_dense = dense$ll, G = dense_at$G,
              phi = dense_at$phi, Gs = dense_at$Gs, c = dense_at$c, mismatch = dense$mismatch, pr = pr)
  growth_reference_check(ref)
}

# The maximum of growth_problem pr over G of rank `rank` (G = Bm L L' Bm',
# L a k x rank matrix, all free) and the correlation, by BFGS from the
# scaled G Gs0 truncated to its largest `rank` eigenvalues and the
# correlation c0 (held there with hold_c), restarted twice: ll, Gs and c.
growth_face_reml <- function(pr, Gs0, c0, rank, hold_c = FALSE) {
  k <- pr$k
  link <- growth_link(pr$cor)
  nl <- k * rank
  unpack <- function(th) {
    L <- matrix(th[seq_len(nl)], k, rank)
    list(L = L, Gs = tcrossprod(L), c = if (hold_c) c0 else link$f(th[nl + 1]))
  }
  obj <- growth_factor_objective(pr, unpack, link, free_c = !hold_c)
  f <- obj$f
  g <- obj$g
  e <- eigen((Gs0 + t(Gs0)) / 2, symmetric = TRUE)
  L <- e$vectors[, seq_len(rank), drop = FALSE] %*% diag(sqrt(pmax(e$values[seq_len(rank)], 1e-8)), rank)
  th <- c(L, if (!hold_c) link$inv(min(max(c0, if (pr$cor == "ar1") -1 + 1e-8 else 1e-8), 1 - 1e-8)))
  if (!is.finite(f(th))) return(list(ll = -Inf, Gs = Gs0, c = c0))
  for (r in 1:3) th <- optim(th, f, g, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))$par
  m <- unpack(th)
  list(ll = -f(th), Gs = m$Gs, c = m$c)
}

# Checks a growth reference ref (growth_reference's list before the check)
# and sets its boundary flags. The BFGS over full Cholesky factors nears a
# maximum of singular G only as fast as the factor's last pivot shrinks,
# and lme stays inside the cone, so the maximum is also sought on each
# face of lower rank (growth_face_reml, from the best point found): where
# a face reaches within 1e-9 of the best full-rank point with a score in
# G that points out of the cone there (its largest eigenvalue below 1e-4),
# or the full-rank point's correlation form of G has an eigenvalue below
# 1e-6, the maximum is singular; the best point of all is the reference.
# At that point: the score (the gradient in the scaled G's elements and
# the correlation), the gain a Newton step on the finite-difference
# curvature of the score would still make in the parameters free there
# (`decrement`: G's elements at an interior maximum, the factor of G's rank
# on a face, and the correlation unless at its bound; Inf where that
# curvature is not negative definite), and at a singular maximum the
# largest eigenvalue of the score in G (`outward`: at a maximum over
# positive semi-definite matrices at most 0, the score pointing out of
# the cone). `agree`: lme and the dense maximum within 1e-6 (NA without
# lme); `certified`: a maximum to these checks, decrement below 1e-7 and
# outward below 1e-4. ll_full, Gs_full and c_full keep the full-rank point
# given.
growth_reference_check <- function(ref) {
  pr <- ref$pr
  k <- pr$k
  full <- list(ll = ref$ll, Gs = ref$Gs, c = ref$c)
  face <- list(ll = -Inf)
  # A point at the exponential correlation's bound c = 0 keeps it there on
  # the faces (the transform does not reach it).
  hold_c <- pr$cor == "exp" && full$c == 0
  for (rank in rev(seq_len(k - 1))) {
    fc <- growth_face_reml(pr, full$Gs, full$c, rank, hold_c)
    if (fc$ll > face$ll) face <- fc
  }
  face_ll <- face$ll
  # The face's best point is the maximum where it is as high as the best
  # full-rank point and the score there points out of the cone.
  on_face <- FALSE
  if (is.finite(face$ll) && face$ll >= full$ll - 1e-9) {
    zf <- growth_reml_ll(pr, face$Gs, face$c, gradient = TRUE)
    on_face <- !is.null(zf) && max(eigen(zf$G, symmetric = TRUE, only.values = TRUE)$values) < 1e-4
  }
  ev_full <- if (all(diag(full$Gs) > 1e-12)) eigen(cov2cor(full$Gs), only.values = TRUE)$values else 0
  singular <- min(ev_full) < 1e-6 || on_face
  best <- if (face$ll > full$ll) face else full
  ev <- if (all(diag(best$Gs) > 1e-12)) eigen(cov2cor(best$Gs), only.values = TRUE)$values else 0
  cor_bound <- if (pr$cor == "ar1") abs(best$c) > 1 - 1e-6 else best$c < 1e-6 || best$c > 1 - 1e-6
  z <- growth_reml_ll(pr, best$Gs, best$c, gradient = TRUE)
  # The gain a Newton step would make from theta on the curvature of the
  # score by central differences (Inf where it is not negative definite);
  # score(theta) is NULL where the likelihood cannot be evaluated.
  decrement_at <- function(theta, score) {
    p <- length(theta)
    g0 <- score(theta)
    H <- matrix(NA_real_, p, p)
    h <- 1e-5 * pmax(1, abs(theta))
    for (j in seq_len(p)) {
      e <- replace(numeric(p), j, h[j])
      s1 <- score(theta + e)
      s2 <- score(theta - e)
      if (is.null(s1) || is.null(s2)) return(Inf)
      H[, j] <- (s1 - s2) / (2 * h[j])
    }
    U <- tryCatch(chol(-(H + t(H)) / 2), error = function(e) NULL)
    if (is.null(U)) Inf else sum(backsolve(U, g0, transpose = TRUE)^2) / 2
  }
  free_c <- !cor_bound
  decrement <- outward <- NA_real_
  if (!singular) {
    # Inside the cone: the elements of the scaled G (lower triangle) and
    # the correlation.
    lt <- lower.tri(diag(k), diag = TRUE)
    decrement <- decrement_at(c(best$Gs[lt], if (free_c) best$c), function(th) {
      G <- matrix(0, k, k)
      G[lt] <- th[seq_len(sum(lt))]
      G <- G + t(G) - diag(diag(G), k)
      zz <- growth_reml_ll(pr, G, if (free_c) th[length(th)] else best$c, gradient = TRUE)
      # The derivative in an off-diagonal element moves both of its places.
      if (is.null(zz)) NULL else c((zz$G * (2 - diag(k)))[lt], if (free_c) zz$c)
    })
  } else {
    # On the face of G's rank r: G = L L', L the first r columns of its
    # Cholesky factor (lower trapezoidal), and the correlation; off the
    # face, the score in G must point out of the cone.
    e <- eigen(best$Gs, symmetric = TRUE)
    r <- sum(e$values > 1e-6 * e$values[1])
    tz <- lower.tri(matrix(0, k, r), diag = TRUE)
    L <- if (r > 0) best$Gs[, seq_len(r), drop = FALSE] %*% solve(chol(best$Gs[seq_len(r), seq_len(r), drop = FALSE]))
         else matrix(0, k, 0)
    if (r > 0) decrement <- decrement_at(c(L[tz], if (free_c) best$c), function(th) {
      Lt <- matrix(0, k, r)
      Lt[tz] <- th[seq_len(sum(tz))]
      zz <- growth_reml_ll(pr, tcrossprod(Lt), if (free_c) th[length(th)] else best$c, gradient = TRUE)
      if (is.null(zz)) NULL else c((2 * zz$G %*% Lt)[tz], if (free_c) zz$c)
    })
    outward <- max(eigen(z$G, symmetric = TRUE, only.values = TRUE)$values)
  }
  certified <- (is.na(decrement) || decrement < 1e-7) && (is.na(outward) || outward < 1e-4)
  sc <- c(z$G[lower.tri(z$G, diag = TRUE)], z$c)
  modifyList(ref, list(ll = best$ll, G = pr$Bm %*% best$Gs %*% t(pr$Bm),
                       phi = if (pr$cor == "ar1") best$c else best$c^(1 / pr$gap), Gs = best$Gs, c = best$c,
                       ll_face = face_ll, min_eig = min(ev), singular = singular, cor_bound = cor_bound,
                       interior = !singular && !cor_bound,
                       agree = if (is.na(ref$ll_lme)) NA else abs(ref$ll_lme - ref$ll_dense) <= 1e-6,
                       score = sc, decrement = decrement, outward = outward, certified = certified,
                       ll_full = full$ll, Gs_full = full$Gs, c_full = full$c))
}

# The gap of a growth fit (the library's result res) to the reference ref:
# below the maximum as reported, and at the fit's estimate (the dense
# log-likelihood at its G and correlation), with the fit's converge, its
# iterations (the columns of its trace) and whether it named gx singular in a warning (r: a
# run_fit_collect list). pr: the problem of the data the fit was given
# (growth_problem; the reference's own by default), whose time may have
# another origin than the reference's: the maximum is the same.
growth_gap <- function(r, ref, k, pr = ref$pr) {
  res <- r$res
  if (is.null(res))
    return(list(converge = NA_integer_, iter = NA_integer_, gap = NA_real_, gap_at_estimate = NA_real_,
                warned_singular = NA, error = r$error))
  g <- res$gammas
  G <- lower_matrix(unname(g[growth_us_names(k)]), k)
  list(converge = res$converge, iter = ncol(res$trace), gap = ref$ll - res$loglik,
       gap_at_estimate = ref$ll - growth_ll_at(pr, G, g[["R!t.cor"]]),
       warned_singular = any(grepl("US matrix gx is singular", r$warnings, fixed = TRUE)), error = "")
}
