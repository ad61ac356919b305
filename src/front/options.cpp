// The options list of a fit: reads and checks every option and fills the
// control slots that the options set; the constraint codes of the
// parameters.
// Routines: qelOptions, gcncode_map.
#include "front/options.h"

#include <climits>

#include "front/members.h"

namespace velmor {

namespace {
std::string key_name(const char* key) { return fmt("option '%s'", key); }

// A key whose element is NULL counts as missing too, because the test looks only at the value
// found.
SEXP option(SEXP options, const char* key) {
  SEXP x = elem(options, key);
  if (Rf_isNull(x)) throw Error(fmt("The options list has no element '%s'.", key));
  return x;
}
// An integer option; NA is no setting of any option.
int int_option(SEXP options, const char* key) {
  const int v = as_int(option(options, key), key_name(key));
  if (v == NA_INTEGER) throw Error(fmt("%s is NA.", key_name(key).c_str()));
  return v;
}
// An integer option that counts: from lo to hi.
int count_option(SEXP options, const char* key, int lo = 0, int hi = INT_MAX) {
  // int_option has already turned NA away, so the range test sees only real integers; with the
  // default bounds it rejects negative values.
  return static_cast<int>(in_range(int_option(options, key), lo, hi, key_name(key)));
}
// Unlike int_option this makes no NA test of its own; qelOptions handles a missing step size
// itself.
double real_option(SEXP options, const char* key) { return as_real(option(options, key), key_name(key)); }
}  // namespace

// Values are stored as they are read, so an Error part way through leaves opt partly filled.
void qelOptions(OPTIONS& opt, SEXP options) {
  if (TYPEOF(options) != VECSXP) throw Error("The options must be a named list.");
  opt.maxit = count_option(options, "maxit");
  opt.extra = count_option(options, "extra");
  opt.knots = int_option(options, "knots");
  opt.nsppoints = int_option(options, "nsppoints");
  // These two are fixed here, not read from the list; 70 is also the length given to aiopt and
  // optvec below.
  opt.splflag = 1;
  opt.naiopt = 70;
  opt.aom = int_option(options, "aom");
  if (opt.aom == NA_INTEGER || opt.aom < 0 || opt.aom > 1)
    throw Error("option 'aom' must be 0 or 1.");
  opt.debug = count_option(options, "debug");
  opt.trace = int_option(options, "trace");

  // NaN, NA and 0 select the default 0.316. Other values below 1e-7, negative ones included,
  // become 1e-5: 1e-8 and -0.5 both give 1e-5, while 1e-6 is kept.
  const double step = real_option(options, "step.size");
  if (ISNAN(step) || step == 0.0)
    opt.step_size = 0.316;
  else if (step < 1e-7)
    opt.step_size = 1e-5;
  else
    opt.step_size = step;

  opt.spline_scale = real_option(options, "spline.scale");
  opt.workspace = real_option(options, "workspace");
  opt.pworkspace = real_option(options, "pworkspace");
  opt.design = int_option(options, "design");
  opt.denDF = int_option(options, "denDF");
  opt.ssType = int_option(options, "ssType");
  opt.kenadj = int_option(options, "kenadj");
  opt.aodev = int_option(options, "aodev");

  SEXP ftest = option(options, "Ftest");
  // The type must match exactly because the vector is used in place through INTEGER(), without
  // coercion; the length test makes reading Ftest[0] valid.
  if (TYPEOF(ftest) != INTSXP || XLENGTH(ftest) < 1)
    throw Error("option 'Ftest' must be a non-empty integer vector.");
  if (XLENGTH(ftest) > 2147483647) throw Error("option 'Ftest' is too long.");
  opt.Ftest = INTEGER(ftest);
  opt.nFtest = static_cast<int>(XLENGTH(ftest));
  opt.Ftest1 = opt.Ftest[0];

  opt.ai_loadings = int_option(options, "ai.loadings");
  opt.ai_penalty = int_option(options, "ai.penalty");
  // Clamped before the value is copied into its control slot below, so both places hold the same
  // number.
  if (opt.ai_penalty < 0) opt.ai_penalty = 0;
  opt.ai_sing = int_option(options, "ai.sing");
  opt.Cfixed = int_option(options, "Cfixed");
  opt.fixgammas = int_option(options, "fixgammas");
  // The fit driver counts down twice the passes in a 32-bit integer.
  opt.glmminloop = count_option(options, "glmminloop", INT_MIN + 1, (INT_MAX - 2) / 2);
  opt.oscillate = int_option(options, "oscillate");

  // Clears whatever an earlier use of opt left behind. This has to come before the slot writes
  // below, which it would otherwise erase.
  opt.aiopt.assign(70, 0);
  opt.optvec.assign(70, 0.0);
  opt.splstp.assign(10, 0.0);

  SEXP spl = option(options, "spline.step");
  if (TYPEOF(spl) != VECSXP) throw Error("option 'spline.step' must be a list.");
  opt.splstp[2] = as_real(elem(spl, "spl"), "option 'spline.step' element 'spl'");
  opt.splstp[4] = as_real(elem(spl, "dev"), "option 'spline.step' element 'dev'");
  opt.splstp[6] = as_real(elem(spl, "pol"), "option 'spline.step' element 'pol'");

  // Only the exact text "soft" gives 1; any other text, "Soft" included, gives 2.
  opt.fail = as_text(option(options, "fail"), key_name("fail")) == "soft" ? 1 : 2;

  opt.slot(ctl::order_method) = int_option(options, "eqorder");
  opt.slot(ctl::pxem) = int_option(options, "pxem");
  opt.slot(ctl::ai_loadings) = opt.ai_loadings;
  opt.slot(ctl::ai_penalty) = opt.ai_penalty;
  // Values after the second are checked for NA but not stored.
  const std::vector<int> tol = as_ints(option(options, "tol"), key_name("tol"));
  if (tol.size() < 2) throw Error("option 'tol' must have two values.");
  for (int v : tol)
    if (v == NA_INTEGER) throw Error("option 'tol' holds NA.");
  opt.slot(ctl::tol_first) = tol[0];
  opt.slot(ctl::tol_second) = tol[1];
  // Four matches the 3 * aom + 1 residual columns that solution() lays out; with aom 0 both slots
  // keep the zero set above.
  if (opt.aom > 0) {
    opt.slot(ctl::resid_columns) = 4;
    opt.slot(ctl::outlier_select) = 3;
  }
  opt.slot(ctl::threads) = count_option(options, "threads");
  opt.slot(ctl::ai_scale_param) = int_option(options, "ai.scale");
  opt.slot(ctl::score_request) = int_option(options, "score");
}

// "P" and "?" share code 1, so a code cannot always be turned back into one letter; no letter has
// code 2.
std::map<std::string, int> gcncode_map() {
  return {{"P", 1}, {"?", 1}, {"U", 3}, {"F", 4}, {"C", 5}, {"S", 6}, {"B", 7}};
}

}  // namespace velmor
