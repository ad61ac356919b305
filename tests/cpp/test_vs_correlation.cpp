// Uniform, banded and general correlation structures through the formation
// step: every form served row by row against the dense correlation matrix
// built here (times an own scale, or D^1/2 C D^1/2 with per-level
// variances), derivative forms against central differences; the repairs,
// limits and faults.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/packed.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::Formation;

namespace {

enum class Form { kUniform, kBanded, kGeneral };
enum class Scale { kNone, kOwn, kLevels };

// Correlation matrix of order w from the correlation parameters.
Dense correlation(Form form, int w, const std::vector<double>& r) {
  Dense C(w);
  for (int i = 1; i <= w; ++i)
    for (int j = 1; j <= w; ++j) {
      if (i == j) {
        C(i, j) = 1.0;
      } else if (form == Form::kUniform) {
        C(i, j) = r[0];
      } else if (form == Form::kBanded) {
        C(i, j) = r[static_cast<std::size_t>(std::abs(i - j) - 1)];
      } else {
        const int a = std::max(i, j), b = std::min(i, j);
        C(i, j) = r[static_cast<std::size_t>((a - 1) * (a - 2) / 2 + b - 1)];
      }
    }
  return C;
}

int correlations(Form form, int w) { return form == Form::kUniform ? 1 : form == Form::kBanded ? w - 1 : w * (w - 1) / 2; }

// The dense V of the record's parameters: correlations, then the scale part.
std::function<Dense(const std::vector<double>&)> dense_model(Form form, int w, Scale scale) {
  const int c = correlations(form, w);
  return [=](const std::vector<double>& t) {
    const std::vector<double> r(t.begin(), t.begin() + c);
    Dense C = correlation(form, w, r);
    if (scale == Scale::kOwn) {
      for (double& x : C.v) x *= t[static_cast<std::size_t>(c)];
    } else if (scale == Scale::kLevels) {
      C = fixtures::scaled_by_variances(C, std::vector<double>(t.begin() + c, t.end()));
    }
    return C;
  };
}

// Correlations that give a positive definite matrix: lag l of a stationary
// process (banded), or of a first-order process with a perturbation
// (general), or one value (uniform).
std::vector<double> start_values(Form form, int w, double rho) {
  std::vector<double> r;
  if (form == Form::kUniform) return {rho};
  if (form == Form::kBanded) {
    for (int l = 1; l < w; ++l) r.push_back(std::pow(rho, l) * (1.0 + 0.05 * std::cos(l)));
    return r;
  }
  for (int i = 2; i <= w; ++i)
    for (int j = 1; j < i; ++j) r.push_back(std::pow(rho, i - j) + 0.02 * std::sin(i + 2.0 * j));
  return r;
}

}  // namespace

TEST(VsCorrelation, FormsAgainstDenseMatrices) {
  struct Case {
    std::string name;
    Form form;
    int w;
    Scale scale;
    double rho;
    bool subset;  // derivatives checked for a sample of the parameters
  };
  const std::vector<Case> cases = {
      {"uniform, order 1", Form::kUniform, 1, Scale::kNone, 0.3, false},
      {"uniform, order 1, one variance", Form::kUniform, 1, Scale::kLevels, 0.3, false},
      {"uniform, order 2, variances", Form::kUniform, 2, Scale::kLevels, -0.6, false},
      {"uniform, order 3", Form::kUniform, 3, Scale::kNone, 0.5, false},
      {"uniform, order 3, own scale", Form::kUniform, 3, Scale::kOwn, -0.3, false},
      {"uniform, order 7, variances", Form::kUniform, 7, Scale::kLevels, 0.45, false},
      {"uniform, order 200, variances", Form::kUniform, 200, Scale::kLevels, 0.35, true},
      {"uniform, order 200, negative", Form::kUniform, 200, Scale::kOwn, -0.003, true},
      {"banded, order 3", Form::kBanded, 3, Scale::kNone, 0.7, false},
      {"banded, order 3, own scale", Form::kBanded, 3, Scale::kOwn, -0.5, false},
      {"banded, order 7, variances", Form::kBanded, 7, Scale::kLevels, 0.6, false},
      {"banded, order 101", Form::kBanded, 101, Scale::kNone, 0.8, true},
      {"general, order 3", Form::kGeneral, 3, Scale::kNone, 0.6, false},
      {"general, order 3, own scale", Form::kGeneral, 3, Scale::kOwn, -0.4, false},
      {"general, order 7, variances", Form::kGeneral, 7, Scale::kLevels, 0.5, false},
      {"general, order 88", Form::kGeneral, 88, Scale::kNone, 0.5, true},
  };
  for (const Case& cs : cases) {
    std::vector<double> params = start_values(cs.form, cs.w, cs.rho);
    const int c = static_cast<int>(params.size());
    if (cs.scale == Scale::kOwn) params.push_back(2.5);
    if (cs.scale == Scale::kLevels)
      for (int l = 1; l <= cs.w; ++l) params.push_back(0.5 + 0.37 * (l % 5));
    Formation F(static_cast<std::size_t>(8 * cs.w * cs.w + 4000));
    const int s = F.add(cs.w, 5, params, cs.scale == Scale::kOwn);
    F.run();
    ASSERT_EQ(F.ifault, 0) << cs.name;
    ASSERT_EQ(F.field(s, 5), c) << cs.name;
    for (int a = 1; a <= c; ++a) EXPECT_EQ(F.tgamma[static_cast<std::size_t>(a - 1)], 3) << cs.name;
    std::vector<int> which;
    if (cs.subset) {
      const int p = static_cast<int>(params.size());
      for (int a : {0, 1, c / 2, c - 1, c, p / 2, p - 1})
        if (a >= 0 && a < p && (which.empty() || which.back() < a)) which.push_back(a);
    }
    fixtures::expect_formed_as(F, s, dense_model(cs.form, cs.w, cs.scale), which, 1e-12, 1e-7, cs.name);
  }
}

TEST(VsCorrelation, UniformClosedFormsAndLimits) {
  // rho = 0.5, order 3: log|R| = log 0.5, first row of R^-1 (1.5, -0.5, -0.5).
  {
    Formation F;
    const int s = F.add(3, 5, {0.5});
    F.run();
    ASSERT_EQ(F.ifault, 0);
    EXPECT_NEAR(F.strucld[0], std::log(0.5), 1e-15);
    const std::int64_t a = F.smap(s, 2)[2];
    EXPECT_DOUBLE_EQ(F.word(a), 1.5);
    EXPECT_DOUBLE_EQ(F.word(a + 1), -0.5);
    EXPECT_DOUBLE_EQ(F.word(a + 2), -0.5);
  }
  // Within 1e-4 of +-1 the forms are those of +-0.999; gamma keeps its value.
  for (double rho : {0.99995, -0.99995}) {
    Formation F;
    const int s = F.add(2, 5, {rho});
    F.run();
    ASSERT_EQ(F.ifault, 0) << rho;
    EXPECT_EQ(F.gamma[0], rho);
    EXPECT_EQ(F.word(F.smap(s, 1)[2] + 1), std::copysign(0.999, rho));
    const double r = std::copysign(0.999, rho);
    EXPECT_NEAR(F.strucld[0], std::log(1.0 - r * r), 1e-12);
  }
  // Not positive definite: 1 + (w - 1) rho <= 0, or rho beyond 1; the fault
  // leaves no NaN in the log-determinant.
  for (const auto& [w, rho] : std::vector<std::pair<int, double>>{{4, -0.4}, {4, -1.0 / 3.0}, {3, 1.5}, {2, -1.2}}) {
    Formation F;
    F.add(w, 5, {rho});
    F.run();
    EXPECT_EQ(F.ifault, 1005) << w << " " << rho;
    EXPECT_FALSE(std::isnan(F.strucld[0]));
  }
}

TEST(VsCorrelation, BandedAndGeneralRepairsAndFaults) {
  // A general 3 x 3 matrix that is not positive definite is shrunk by the
  // single-precision 0.99 until it is; the shrunk values are in gamma, the
  // messages stored once.
  {
    Formation F;
    const int s = F.add(3, 5, {0.9, 0.9, 0.55});
    const auto stored = fixtures::messages_of([&] { F.run(); });
    ASSERT_EQ(F.ifault, 0);
    std::vector<double> r = {0.9, 0.9, 0.55};
    int passes = 0;
    while (std::isnan(fixtures::cholesky_logdet(correlation(Form::kGeneral, 3, r)))) {
      for (double& x : r) x *= double(0.99f);
      ++passes;
    }
    EXPECT_GT(passes, 1);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(F.gamma[static_cast<std::size_t>(a)], r[static_cast<std::size_t>(a)]);
    EXPECT_TRUE(fixtures::holds(stored, 3, "Negative Definite CORG structure modified"));
    EXPECT_TRUE(fixtures::holds(stored, 2, "Model may not converge to best solution"));
    EXPECT_EQ(stored.size(), 2u);
    fixtures::expect_formed_as(F, s, dense_model(Form::kGeneral, 3, Scale::kNone), {}, 1e-12, 1e-7, "shrunk");
  }
  // Correlations 0.99, 0.99 and -0.99 stay indefinite through the ten
  // passes: fault, with the tenth shrink in gamma.
  {
    Formation F;
    F.add(3, 5, {0.99, 0.99, -0.99});
    const auto stored = fixtures::messages_of([&] { F.run(); });
    EXPECT_EQ(F.ifault, 1005);
    double x = 0.99;
    for (int pass = 0; pass < 10; ++pass) x *= double(0.99f);
    EXPECT_EQ(F.gamma, (std::vector<double>{x, x, -x}));
    EXPECT_TRUE(fixtures::holds(stored, 3, "Negative Definite CORG structure modified"));
    EXPECT_TRUE(fixtures::holds(stored, 3, " Non positive definite CORrelation structure matrix."));
  }
  // A banded lag held at zero on the first iteration is set to 0 and fixed.
  {
    Formation F;
    const int s = F.add(4, 5, {0.5, 0.3, 0.2});
    F.rgmstr[1] = 2;
    F.run();
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.gamma[1], 0.0);
    EXPECT_EQ(F.rgmstr[1], 4);
    fixtures::expect_formed_as(F, s, dense_model(Form::kBanded, 4, Scale::kNone), {}, 1e-12, 1e-7, "held lag");
  }
  struct Case {
    std::string name;
    int w;
    std::vector<double> params;
    int fault;
    bool message;  // " Non positive definite CORrelation structure matrix."
    int field15 = 1;
    std::int64_t top = 0;
  };
  const std::vector<double> nan = {std::nan("")};
  const std::vector<Case> cases = {
      {"banded, not positive definite", 3, {0.9, -0.9}, 1005, true},
      {"general, a correlation beyond 1", 3, {1.5, 0.2, 0.1}, 1005, false},
      {"general, not finite", 3, {0.2, nan[0], 0.1}, 1005, false},
      {"uniform, not finite", 3, nan, 1005, false},
      {"banded of order 102: lags beyond the code range", 102, std::vector<double>(101, 0.01), 1005, false},
      {"general of order 89: positions beyond the code range", 89, std::vector<double>(89 * 88 / 2, 0.0), 1005, false},
      {"read in doubled form", 6, {0.3}, 1005, false, 2},
      {"no room on the stack", 3, {0.2, 0.1}, 6, false, 1, 12},
      {"no room for the factor's scratch", 30, std::vector<double>(29, 0.0), 6, false, 1, 30 + 2 * 465 + 40},
  };
  for (const Case& cs : cases) {
    Formation F(static_cast<std::size_t>(8 * cs.w * cs.w + 4000));
    const int s = F.add(cs.w * cs.field15, 5, cs.params, false, cs.field15);
    F.top = cs.top;
    const auto stored = fixtures::messages_of([&] { F.run(); });
    EXPECT_EQ(F.ifault, cs.fault) << cs.name;
    EXPECT_EQ(fixtures::holds(stored, 3, " Non positive definite CORrelation structure matrix."), cs.message)
        << cs.name;
    EXPECT_EQ(F.field(s, 3), 5) << cs.name;
  }
}
