// Family and link set-up of a GLM trait.
// Routines: initql.
#include "glmm/families.h"

#include <cmath>

#include "core/base/bridge.h"

namespace glm {

namespace {
// Both buffers stay exactly this long. They are file-wide state that each initql call overwrites,
// so a reference from family_text or variance_text shows the latest set-up.
constexpr size_t kTextLen = 52;
std::string DESC(kTextLen, ' ');
std::string DESV(kTextLen, ' ');

// Blanks the buffer first so that nothing of a longer earlier text remains, then overwrites as
// many blanks as the text has characters. "Normal; Censored" has 16 and leaves 36 blanks; anything
// past 52 is cut.
void set_text(std::string& buf, const char* text) {
  buf.assign(kTextLen, ' ');
  const std::string t(text);
  buf.replace(0, std::min(t.size(), kTextLen), t, 0, kTextLen);
}

std::string trimmed(const std::string& s) {
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Thresholds of the set-up are single-precision constants.
const double k001 = double(0.01f), k01 = double(0.1f), k099 = double(0.99f), k06 = double(0.6f),
             k02 = double(0.2f), k33 = double(3.3f);
// Start of a proportion on the scale of a binomial or multinomial link; a
// link the families do not allow becomes the logit.
double proportion_start(int& link, double m) {
  // The logarithms below need m strictly between 0 and 1. The probit start is the logit over about
  // 3.3, a closed form: m = 0.8 gives 1.386 / 3.3 = 0.42.
  if (link == kIdentity) return m;
  if (link == kProbit) return std::log(m / (1 - m)) / k33;
  if (link == kCloglog) return std::log(-std::log(1 - m));
  link = kLogit;
  return std::log(m / (1 - m));
}
}  // namespace

const std::string& family_text() { return DESC; }
const std::string& variance_text() { return DESV; }

}  // namespace glm

void initql(const int& family, int& link, const double& mean, const double& total, double& xb, const int& print,
            double& overdispersion, double& phi, const int& points, int& counts) {
  using namespace glm;
  // These defaults stand for a family code that no case handles: xb is then the mean itself. The
  // variance line stays blank unless a case fills it.
  set_text(DESC, "Normal; Identity");
  DESV.assign(kTextLen, ' ');
  double m = mean;
  xb = m;
  switch (family) {
    case kNormal:
      // Runs before the link is looked at, so the log and the reciprocal below get a positive
      // mean; an identity start under 0.01 becomes 0.1 as well.
      if (m < k001) m = xb = k01;
      if (phi <= 0) phi = 1.0;
      if (link == kIdentity) {
        xb = m;
        set_text(DESC, "Normal; Identity  Mu=XB, V=S2");
      } else if (link == kInverse) {
        xb = 1.0 / m;
        set_text(DESC, "Normal; Inverse   Mu=1/XB, V=S2");
      } else if (link == kCensored) {
        xb = m;
        set_text(DESC, "Normal; Censored");
      } else {
        link = kLog;
        xb = std::log(m);
        set_text(DESC, "Normal; Log   Mu=exp(XB), V=S2");
      }
      break;
    case kBinomial:
      // A proportion cannot pass 1, so a mean above 0.99 is read as a count and divided by total,
      // which must not be zero. Otherwise counts keeps the caller's value.
      if (m > k099) {
        counts = -1;
        m = m / total;
      }
      // Pulls the proportion away from 0 and 1, where the links are infinite: 0 becomes 0.2 and
      // 0.99 about 0.79. A count mean of 6 with total 10 gives 0.6, then 0.56.
      m = k06 * m + k02;
      set_text(DESV, "                 V=Mu(1-Mu)/N");
      // Must come before the text is chosen, because it may replace link by the logit.
      xb = proportion_start(link, m);
      set_text(DESC, link == kIdentity  ? "Binomial; Identity Mu=P=XB"
                     : link == kProbit  ? "Binomial; Probit Mu=P=Normal Integral(XB)"
                     : link == kCloglog ? "Binomial; Compl Log Log  Mu=P = 1-exp(-exp(XB))"
                                        : "Binomial; Logit  Mu=P=1/(1+exp(-XB))");
      break;
    case kPoisson:
      if (m < k001) m = k01;
      if (link == kIdentity) {
        xb = m;
        set_text(DESC, "Poisson; Identity  Mu=XB  V=Mu");
      } else if (link == kSqrt) {
        xb = std::sqrt(m);
        set_text(DESC, "Poisson; Square root   Mu=(XB)^2   V=Mu");
      } else {
        link = kLog;
        xb = std::log(m);
        set_text(DESC, "Poisson; Log   Mu=exp(XB) V=Mu");
      }
      break;
    case kGamma:
      set_text(DESV, "                 V=Mu^2/PHI/N=PHI/N/Gamma^2");
      if (phi <= 0) phi = 1.0;
      if (m < k001) m = k01;
      if (link == kIdentity) {
        xb = m;
        set_text(DESC, "Gamma; Identity  Mu=XB=PHI/GAMMA");
      } else if (link == kLog) {
        xb = std::log(m);
        set_text(DESC, "Gamma; Log  Mu=exp(XB)=PHI/GAMMA");
      } else {
        link = kInverse;
        xb = 1.0 / m;
        set_text(DESC, "Gamma; Inverse   Mu=1/XB=PHI/GAMMA");
      }
      break;
    case kNegBinomial:
      set_text(DESV, "                 V=Mu(1+Mu/PHI)=PHI(1-P)/P^2");
      if (m < k001) m = k01;
      if (phi <= 0) phi = 1.0;
      if (link == kIdentity) {
        xb = m;
        set_text(DESC, "Negative Binomial; Identity  Mu=XB=PHI(1-P)/P");
      } else if (link == kLog) {
        xb = std::log(m);
        set_text(DESC, "Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P");
      } else if (link == kInverse) {
        xb = 1.0 / m;
        set_text(DESC, "Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P");
      } else if (link == kLNR) {
        // Solves the mean formula of the text for XB: m = 1 gives -log 2 = -0.693, and -1/(1 -
        // exp(0.693)) is 1 again.
        xb = -std::log((m + 1) / m);
        set_text(DESC, "Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P");
      } else {
        link = kINR;
        xb = 1.0 / (m + 1);
        set_text(DESC, "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P");
      }
      break;
    case kMultinomial:
      // Unlike the binomial case this neither divides by total nor sets counts; a mean above 0.99
      // simply starts at one half.
      if (m > k099) m = 0.5;
      xb = proportion_start(link, m);
      set_text(DESC, link == kIdentity  ? "Cum. Multinomial; Identity P=XB"
                     : link == kProbit  ? "Cum. Multinomial; Probit P=Normal Integral(XB)"
                     : link == kCloglog ? "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))"
                                        : "Cum. Multinomial; Logit  P=1/(1+exp(-XB))");
      break;
    default:
      break;
  }
  // Link, xb, phi and counts are final here. The rest, including the floor on overdispersion, runs
  // only with print flag 1.
  if (print != 1) return;
  vprt_("%s", trimmed(DESC).c_str());
  vprt_("; %s\n", trimmed(DESV).c_str());
  if (points > 0) vprt_("Using %d point Quadrature\n", points);
  // The floor compares with the exact 0.1 and stores the widened one.
  if (overdispersion < 0.1) overdispersion = k01;
  // The finite test comes first because lround has no defined result for infinity or NaN. A factor
  // that rounds to 1.000 is not reported: 1.0004 is silent, 1.0006 is printed.
  if (!std::isfinite(overdispersion) || std::lround(overdispersion * 1000) != 1000) vprt_("Using Overdispersion factor of %f\n", overdispersion);
  vprt_("Note: The LogLik value is unsuitable for comparing GLM models\n\n");
}
