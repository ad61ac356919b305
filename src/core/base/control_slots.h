// Named slots of the two control vectors that the fit driver and the core
// share: the integer vector aiopt (the core keeps its own copy, AIOPT) and
// the real vector optvec, 70 slots each. Slot N is element N counted from
// one, as in the debug output ("Amap (opt45)"), so these names are one-based
// positions: read slot s of a vector v as v[s - 1], or through the vector's
// own one-based accessor (OPTIONS::slot in the front, S() in the iteration).
#pragma once

namespace ctl {

// aiopt / AIOPT
enum Aiopt : int {
  debug_level = 1,        // 0 none; 1 progress and trace every call; other: trace, progress on iteration 1
  order_method = 2,       // equation ordering method; negative keeps the order of an earlier fit
  extended_out = 3,       // >0: position in ainv of the dense-block output; <0 after a call: one more pass needed
  diagnostics = 4,        // 1: extra diagnostics on the trace channel and the saved order file
  run_mode = 5,           // GLM phase; 1/2/3 stop after absorption/record pass/AI matrix; >=4 iterative solve
  score_area = 6,         // position in ainv of the first score work area
  score_area2 = 7,        // position in ainv of the second score work area
  weights_pos = 8,        // position in ainv of the per-record weights of multivariate data
  df_adjust = 9,          // added to the residual df; negative selects the weighted df
  us_modified = 10,       // unstructured matrices modified to stay positive definite in this pass
  quad_block_pos = 11,    // position in ainv of a packed block copied into the dense block
  slow = 12,              // damping of the guard and of the update
  impute_first = 13,      // first element of IMPUTE (the sampling range of the absorption)
  missing_imputed = 14,   // 1: a fixed missing-response factor carries the records whose response is missing
  dense_copy_pos = 15,    // position in ainv where the absorbed dense block is copied
  spare_nodes = 16,       // out: NOFF, the node count the callees leave
  node_start = 17,        // out: ISSP, the first word of the node-pair half of the store
  nonpos_weights = 18,    // out: number of non-positive per-record weights
  trace_channel = 19,     // trace channel number
  npred_values = 20,      // number of predicted values
  pred_size1 = 21,        // prediction size handed to the prediction step
  pred_size2 = 22,        // second prediction size handed to the prediction step
  update_status = 23,     // out: update status; convergence needs at most 1
  npred_scaled = 24,      // number of prediction variances scaled by sigma2
  restrained = 25,        // out: number of restrained parameters
  update_flag = 26,       // handed to the update
  order_offset = 27,      // distance of the stored equation order from the end of the work array
  nest_first = 28,        // ordering: equations before the nested block (options from here on)
  nest_rows = 29,         // ordering: rows of the nested block
  nest_cols = 30,         // ordering: columns of the nested block, or its term
  struct_base2 = 31,      // out: base of the second per-structure region
  file_channel = 32,      // channel of the saved order file; its negative is the scratch file's
  pxem = 33,              // parameter-expanded EM updates
  impute_second = 35,     // second element of IMPUTE
  ai_singular = 36,       // singularities of the AI matrix (update slots 36..39 from here)
  step_thousandths = 37,  // step of the update: 1000 for a full step
  ai_loadings = 38,       // XFA loading release
  ai_penalty = 39,        // loading inflation
  tol_first = 40,         // first tolerance of the absorption (its slots run from here)
  tol_second = 41,        // second tolerance of the absorption
  ddf_flag = 42,          // in-iteration denominator-df work: kenadd, 0 off, negated on failure
  ddf_aux = 43,           // handed to the df steps
  ddf_adjust = 44,        // kenadj, handed to the df steps
  amap_pos = 45,          // position in llainv of the Amap area
  eqhigh_count = 46,      // length of the list of equations eliminated last
  eqhigh_start = 47,      // start in llainv of that list
  ai_removed = 48,        // out: row of the AI matrix that the update took out, or 0
  neg_pivots = 49,        // negative pivots treated as singularities
  resid_columns = 50,     // outlier statistics: residual columns per record
  outlier_select = 51,    // outlier statistics: above 1 selects the outlier routines
  outliers_on = 52,       // outlier statistics switched on (the last pass)
  struct_flag = 55,       // handed to the structure step
  threads = 57,           // threads handed to the absorption
  ai_scale_param = 58,    // parameter whose AI row and column are scaled by optvec ai_scale
  score_request = 62,     // positive asks for the score space
};

// optvec
enum Optvec : int {
  struct_bound = 7,       // bound handed to the structure step, at most 0.999
  ypy_add = 8,            // added to the first word of the dense block
  df_weight = 9,          // enters the weighted degrees of freedom
  shrink_at_entry = 10,   // shrink count at the start of the call
  shrink_count = 11,      // repeated passes of the fit
  last_loglik = 12,       // log-likelihood of the last accepted pass; NaN: none on this working variate
  loglik_det = 13,        // log-determinant term of the absorption
  loglik_data = 14,       // part of the log-likelihood gathered before the absorption
  loglik_gterms = 15,     // part added by the random-term structures
  ypy = 16,               // y'Py
  loglik_repeat = 17,     // previous log-likelihood at the last repeated pass
  loglik_change = 18,     // change of the log-likelihood against last_loglik (NaN: not comparable)
  ai_scale = 19,          // scale factor of AI row and column ai_scale_param
  estimated_count = 20,   // parameters estimated, less those the structure step counts
  predicted_gain = 21,    // gain of the update on the AI model of the log-likelihood
};

}  // namespace ctl
