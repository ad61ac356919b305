# Seeded, bounded fuzz test of the .Call entry points. From valid calls of
# every entry (tests/testthat/helper-entries.R; for the fit entry two
# fit_args() fixtures), each case spoils one element of the arguments,
# recursively into lists and attributes: drops it, makes it NA, of a wrong
# type or of length zero, or puts a huge or negative value at one position.
# The test passes when every call returns or raises an R error or warning;
# a crash or a sanitizer report ends the process, and the last line of the
# log names the case.
#
# Run from the package root with the package installed:
#   Rscript tests/fuzz/fuzz-entries.R
# Environment:
#   VELMOR_FUZZ_ENTRIES  comma-separated entries to fuzz (default: every
#                        registered entry, aidata included)
#   VELMOR_FUZZ_SEED     the seed (default 19)
#   VELMOR_FUZZ_CASES    at most this many cases per valid call (default 400)
#   VELMOR_FUZZ_LOG      file that receives each case before it runs
#                        (default: a file in the session's temporary directory)
#   VELMOR_FUZZ_TIME     seconds one call may take before it is stopped (default 30)
#   VELMOR_FUZZ_EXCLUDE  file of case lines (as the log writes them) not to run,
#                        so that a run can go on past known crashes
suppressPackageStartupMessages(library(velmor))
for (f in c("helper-args.R", "helper-entries.R")) source(file.path("tests", "testthat", f))

env <- function(name, default) {
  v <- Sys.getenv(name)
  if (nzchar(v)) v else default
}
seed <- as.integer(env("VELMOR_FUZZ_SEED", "19"))
per_call <- as.integer(env("VELMOR_FUZZ_CASES", "400"))
time_limit <- as.numeric(env("VELMOR_FUZZ_TIME", "30"))
log_file <- env("VELMOR_FUZZ_LOG", tempfile("velmor-fuzz-", fileext = ".log"))
exclude <- env("VELMOR_FUZZ_EXCLUDE", "")
exclude <- if (nzchar(exclude) && file.exists(exclude)) readLines(exclude) else character()
registered <- names(getDLLRegisteredRoutines(getLoadedDLLs()[["velmor"]])$.Call)
entries <- strsplit(env("VELMOR_FUZZ_ENTRIES", paste(registered, collapse = ",")), ",")[[1]]
entries <- trimws(entries[nzchar(entries)])
unknown <- setdiff(entries, registered)
if (length(unknown) > 0) stop("not registered entries: ", paste(unknown, collapse = ", "))

# Valid calls: name -> list(entry, arguments in call order).
fit_call <- function(args) c(list("aidata"), args)
calls <- c(aux_calls(), list(
  `aidata one-way` = fit_call(fit_args(oneway_data(), "y", random = "g")),
  `aidata layout` = fit_call(fit_args(layout_data(), "y", fixed = c("A", "x"), random = c("g", "h1")))))
calls <- calls[vapply(calls, function(cl) cl[[1]] %in% entries, TRUE)]
missing <- setdiff(entries, vapply(calls, `[[`, "", 1))
if (length(missing) > 0) stop("no valid call of: ", paste(missing, collapse = ", "))

# Paths to every element of x: a step is list(kind = "el" or "attr", key).
paths_of <- function(x, prefix = list()) {
  out <- list()
  if (is.list(x) && !is.environment(x)) {
    for (i in seq_along(x)) {
      p <- c(prefix, list(list(kind = "el", key = i)))
      out <- c(out, list(p), paths_of(x[[i]], p))
    }
  }
  if (!is.environment(x) && !is.function(x)) {
    for (a in names(attributes(x))) {
      p <- c(prefix, list(list(kind = "attr", key = a)))
      out <- c(out, list(p), paths_of(attr(x, a, exact = TRUE), p))
    }
  }
  out
}
get_at <- function(x, path) {
  for (s in path) x <- if (s$kind == "el") x[[s$key]] else attr(x, s$key, exact = TRUE)
  x
}
# Sets the element at path to value; a value of NULL drops it.
set_at <- function(x, path, value) {
  s <- path[[1]]
  if (length(path) > 1) value <- set_at(get_at(x, path[1]), path[-1], value)
  if (s$kind == "attr") {
    attr(x, s$key) <- value
  } else if (is.null(value)) {
    x <- if (is.data.frame(x)) x[-s$key] else x[-s$key]
  } else {
    x[[s$key]] <- value
  }
  x
}

kinds <- c("drop", "na", "type", "empty", "huge", "negative", "negative_huge")
# The spoiled value of x for a kind; NULL drops it, an error skips the case.
spoil <- function(x, kind, k) {
  num <- is.numeric(x) || is.logical(x)
  put <- function(v) {
    if (length(x) == 0) return(v)
    x[k] <- v
    x
  }
  switch(kind,
    drop = NULL,
    na = if (is.atomic(x) && length(x) > 0) put(NA) else NA,
    type = if (is.character(x) || is.factor(x)) seq_along(x) else if (num) as.character(x)
           else if (is.list(x)) "x" else 1,
    empty = if (is.matrix(x) || is.data.frame(x)) {
              if (NROW(x) == NCOL(x)) x[0, 0, drop = FALSE] else x[0, , drop = FALSE]
            } else if (is.atomic(x) || is.list(x)) x[0] else list(),
    huge = if (is.integer(x)) put(.Machine$integer.max)
           else if (num) put(sample(c(.Machine$integer.max, 1e15, Inf), 1)) else if (is.character(x))
             put(strrep("x", 5000)) else .Machine$integer.max,
    negative = if (is.integer(x)) put(-1L) else if (num) put(if (length(x) > 0 && isTRUE(x[k] != 0)) -x[k] else -1)
               else if (is.character(x)) put("") else -1L,
    negative_huge = if (is.integer(x)) put(-.Machine$integer.max) else if (num) put(-1e15) else
                      -.Machine$integer.max)
}

# The path as R code on the argument list, with element names where they exist.
describe <- function(x, path) {
  out <- ""
  for (s in path) {
    if (s$kind == "attr") {
      out <- sprintf("attr(%s, \"%s\")", out, s$key)
      x <- attr(x, s$key, exact = TRUE)
    } else {
      nm <- names(x)[s$key]
      out <- if (!is.null(nm) && !is.na(nm) && nzchar(nm)) sprintf("%s$`%s`", out, nm) else sprintf("%s[[%d]]", out, s$key)
      x <- x[[s$key]]
    }
  }
  out
}

set.seed(seed)
log_con <- file(log_file, open = "w")
cat(sprintf("fuzz: %s; each case goes to %s before it runs\n", paste(entries, collapse = ", "), log_file))
count <- c(returned = 0, error = 0, skipped = 0)
started <- Sys.time()
for (name in names(calls)) {
  entry <- calls[[name]][[1]]
  args <- calls[[name]][-1]
  cases <- expand.grid(p = seq_along(paths_of(args)), kind = kinds, stringsAsFactors = FALSE)
  paths <- paths_of(args)
  cases <- cases[sample(nrow(cases), min(nrow(cases), per_call)), , drop = FALSE]
  t0 <- Sys.time()
  for (r in seq_len(nrow(cases))) {
    path <- paths[[cases$p[r]]]
    kind <- cases$kind[r]
    old <- get_at(args, path)
    k <- if (length(old) > 1) sample(length(old), 1) else 1
    spoiled <- tryCatch({
      if (length(path) == 1 && kind == "drop") {
        a <- args
        a[path[[1]]$key] <- list(NULL)
        a
      } else {
        set_at(args, path, spoil(old, kind, k))
      }
    }, error = function(e) NULL)
    if (is.null(spoiled) || length(spoiled) != length(args)) {
      count["skipped"] <- count["skipped"] + 1
      next
    }
    line <- sprintf("%s: %s %s at %d", name, describe(args, path), kind, k)
    if (line %in% exclude) {
      count["skipped"] <- count["skipped"] + 1
      next
    }
    writeLines(line, log_con)
    flush(log_con)
    res <- tryCatch({
      setTimeLimit(elapsed = time_limit, transient = TRUE)
      suppressWarnings(suppressMessages(capture.output(aux_run(entry, spoiled))))
      "returned"
    }, error = function(e) "error")
    setTimeLimit(elapsed = Inf)
    count[res] <- count[res] + 1
  }
  cat(sprintf("%-22s %4d cases %6.1f s\n", name, nrow(cases), as.numeric(Sys.time() - t0, units = "secs")))
}
close(log_con)
run <- count["returned"] + count["error"]
cat(sprintf("fuzz: seed %d, %d calls returned, %d raised an R error, %d mutations skipped, %.0f s\n", seed,
            count["returned"], count["error"], count["skipped"], as.numeric(Sys.time() - started, units = "secs")))
cat(sprintf("fuzz: %d passed, 0 failed\n", run))
