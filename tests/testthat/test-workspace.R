# A workspace too short for a fit: whichever place of the fit it runs short
# at (the design, the layout of the work array, the data part, the equation
# order, the absorption, the log-determinant of a known inverse, the
# working variates, the inverse elements, the scores) stops the fit with a
# message naming "workspace", the step and the workspace the step needs,
# never with a fault of another kind. Following the sizes the messages give
# leads to a workspace that fits; bisection finds the least one, which fits
# while one word less names the step that binds there and that very size.

workspace_run <- function(args, words) {
  args[[6]]$workspace <- words
  run_fit_collect(args)
}
workspace_fits <- function(r) is.null(r$error) && identical(r$res$ifault, 0L)

# The step and the words of the message of a fit short of workspace (NULL
# when the error is not that message).
workspace_message <- function(r) {
  m <- regmatches(r$error, regexec(paste0("Insufficient workspace for (.+): a workspace of at least ([0-9]+) words ",
                                          "\\(approx [0-9.e+]+Mb\\) is needed\\.$"), r$error))[[1]]
  if (length(m) == 3) list(step = m[2], words = as.numeric(m[3])) else NULL
}

# From each workspace in from, the fits at the sizes the messages name (a
# step that names itself again with a lower bound of its need, the design,
# is given a quarter more) until one fits: every message named, its size
# above the workspace it had. Returns the steps met and the last workspace
# that was short.
workspace_walk <- function(args, from, label) {
  steps <- character()
  short <- 0
  for (w in from) {
    last <- ""
    repeat {
      r <- workspace_run(args, w)
      if (workspace_fits(r)) break
      s <- workspace_message(r)
      expect_false(is.null(s), label = sprintf("%s at %.0f words: %s", label, w, r$error))
      if (is.null(s)) break
      expect_gt(s$words, w, label = sprintf("%s at %.0f words (%s)", label, w, s$step))
      steps <- c(steps, s$step)
      short <- max(short, w)
      w <- if (s$step == last) max(s$words, ceiling(1.25 * w)) else s$words
      last <- s$step
    }
  }
  list(steps = unique(steps), short = short, fits = w)
}

test_that("a fit short of workspace names the step and the workspace it needs at every place it runs short", {
  set.seed(1)
  crossed <- data.frame(y = rnorm(400), a = factor(sample(60, 400, TRUE)), b = factor(sample(60, 400, TRUE)))
  set.seed(2)
  filled <- data.frame(y = rnorm(3000), a = factor(sample(300, 3000, TRUE)), b = factor(sample(300, 3000, TRUE)))
  ped <- random_pedigree(1500, base = 40, window = 80, seed = 3)
  Ainv <- ainverse_call(ped$s, ped$d)
  animal <- pedigree_records(ped, seed = 3)
  cases <- list(
    list(name = "crossed factors", args = fit_args(crossed, "y", random = c("a", "b"), options = list(maxit = 2L)),
         from = 5000,
         steps = c("the design", "the layout of the work array", "the data part of the equations",
                   "the equation order", "the working variates")),
    # Much fill: ordered by variant B, whose own room is measured; by nested
    # dissection, which leaves the fill to the absorption (it names the room
    # its factor leaves the inverse elements as well).
    list(name = "crossed factors with fill, code 3",
         args = fit_args(filled, "y", random = c("a", "b"), options = list(maxit = 2L)), from = 70000,
         steps = c("the equation order", "the working variates", "the inverse elements", "the scores")),
    list(name = "crossed factors with fill, code 7",
         args = fit_args(filled, "y", random = c("a", "b"), options = list(maxit = 2L, eqorder = 7L)),
         from = c(60000, 90000), steps = c("the absorption and the inverse elements after it", "the scores")),
    # An inverse relationship matrix without its log-determinant: the fit
    # forms it in the workspace (without the room the log-likelihood would be
    # wrong).
    list(name = "animal model",
         args = fit_args(animal, "y", random = "a", known = list(a = list(matrix = unclass(Ainv), inverse = 1L)),
                         options = list(maxit = 2L)),
         from = 5000, steps = c("the design", "the log-determinant of a known inverse matrix")))
  for (cs in cases) {
    walk <- workspace_walk(cs$args, cs$from, cs$name)
    for (s in cs$steps) expect_true(s %in% walk$steps, label = sprintf("%s: %s met", cs$name, s))
    # The least workspace that fits, between the last short one and the one
    # the walk ended with.
    lo <- walk$short
    hi <- walk$fits
    while (hi - lo > 1) {
      mid <- floor((lo + hi) / 2)
      if (workspace_fits(workspace_run(cs$args, mid))) hi <- mid else lo <- mid
    }
    expect_true(workspace_fits(workspace_run(cs$args, hi)), label = cs$name)
    s <- workspace_message(workspace_run(cs$args, hi - 1))
    expect_false(is.null(s), label = cs$name)
    # What the step binding there names is the least workspace, to the few
    # words that the store's nodes of two words and the working variates'
    # nodes of four round it by.
    expect_gte(s$words, hi, label = sprintf("%s (%s)", cs$name, s$step))
    expect_lte(s$words, hi + 4, label = sprintf("%s (%s)", cs$name, s$step))
  }
})
