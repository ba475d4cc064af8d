// Sign, comparison, absolute value and minimum.

#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/functions/MinMaxEvaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

/// Constants of lead * x * (x^2 + a) * (x^4 + b1 x^2 + b0), an odd
/// polynomial of degree 7 evaluated in depth 3.
struct OddDeg7
{
  // The coefficient of x^7; the remaining constants are those of the monic factors.
  double lead;
  // Half of lead. Together with the added 0.5 it yields (p + 1) / 2 without a further scalar
  // product or level.
  double binaryLead;
  double a;
  double b1;
  double b0;
};

// (4589x - 16577x^3 + 25614x^5 - 12860x^7) / 1024.
constexpr OddDeg7 G3{-12.55859375, -6.279296875, -1.1309851054301223, -0.8607722818171561,
                     0.3155151399266237};
// (35x - 35x^3 + 21x^5 - 5x^7) / 16.
constexpr OddDeg7 F3{-0.3125, -0.15625, -2.525847987286031, -1.6741520127139695,
                     2.7713465082755633};

/// binaryRes maps the result p to (p + 1) / 2.
void evalOddDeg7(CTile& src, const OddDeg7& p, bool binaryRes)
{
  // The square is taken before src is multiplied by the leading constant, since both remaining
  // factors need the plain x^2.
  CTile s(src);
  s.square();
  src.multiplyScalar(binaryRes ? p.binaryLead : p.lead);
  CTile a(s);
  a.addScalar(p.a);
  CTile b(s);
  b.addScalar(p.b1);
  // Forms x^4 + b1 x^2 as (x^2 + b1) x^2 at depth 2. src and a are both at depth 1, so their
  // product also sits at depth 2 and the last product ends at depth 3.
  b.multiply(s);
  b.addScalar(p.b0);
  src.multiply(a);
  src.multiply(b);
  if (binaryRes)
    src.addScalar(0.5);
}

/// x^2 + c.
CTile shiftedSquare(const CTile& x2, double c)
{
  CTile t(x2);
  t.addScalar(c);
  return t;
}

/// x^4 + b1 x^2 + b0.
CTile quartic(const CTile& x2, const CTile& x4, double b1, double b0)
{
  // The scalar product brings x^2 to depth 2, where x^4 already is, so the quartic costs no level
  // beyond that of x^4.
  CTile t(x2);
  t.multiplyScalar(b1);
  t.add(x4);
  t.addScalar(b0);
  return t;
}

/// x^8 + alpha x^4 - beta x^2 (x^4 + gamma) + delta, in depth 3.
CTile octic(const CTile& x2,
            const CTile& x4,
            const CTile& x8,
            double alpha,
            double beta,
            double gamma,
            double delta)
{
  CTile t(x4);
  t.multiplyScalar(alpha);
  t.add(x8);
  // The x^6 and x^2 terms are gathered in one product of two shallow factors. It reaches depth 3,
  // the depth of x^8, so the sum adds no level.
  CTile u(x2);
  u.multiplyScalar(-beta);
  u.multiply(shiftedSquare(x4, gamma));
  t.add(u);
  t.addScalar(delta);
  return t;
}

} // namespace

// Either count may be zero, but not both, since then no step would run.
void FunctionEvaluator::validateSignRepetitions(int gRep, int fRep)
{
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument("FunctionEvaluator::signInPlace - given gRep and fRep are invalid.");
}

// The negated test refuses NaN along with zero, negative and infinite values.
void FunctionEvaluator::validateMaxAbsVal(double maxAbsVal, const char* operation)
{
  if (!(maxAbsVal > 0 && std::isfinite(maxAbsVal)))
    throw std::invalid_argument(std::string(operation) +
                                " - the given maximal absolute value must be positive and "
                                "finite, while it is " +
                                std::to_string(maxAbsVal) + ".");
}

void FunctionEvaluator::validateSignArguments(int gRep,
                                              int fRep,
                                              double maxAbsVal,
                                              const char* operation)
{
  validateSignRepetitions(gRep, fRep);
  validateMaxAbsVal(maxAbsVal, operation);
}

// Two giant and two baby steps need 12 levels, or 13 with a scaling. The sum is formed in long
// long and capped so that large counts cannot overflow.
int FunctionEvaluator::getSignMulDepth(int gRep, int fRep, double maxAbsVal)
{
  // Each step is an odd polynomial of degree 7 (evalOddDeg7): depth 3.
  const long long depth = 3LL * (static_cast<long long>(gRep) + fRep) + (maxAbsVal != 1 ? 1 : 0);
  return static_cast<int>(std::min<long long>(depth, std::numeric_limits<int>::max()));
}

void FunctionEvaluator::validateSignDepth(const HeContext& he,
                                          int chainIndex,
                                          int gRep,
                                          int fRep,
                                          bool scales,
                                          const std::string& operation,
                                          const std::string& what)
{
  // The 0.5 merely stands for a maximum other than 1, which adds the scaling level. BOOTSTRAPPING
  // is passed because signGiant and signBaby call for a bootstrap ahead of their degree 7 steps,
  // so a bootstrappable context may start at a low index.
  validateDepth(he, chainIndex, getSignMulDepth(gRep, fRep, scales ? 0.5 : 1.0),
                operation + " with gRep " + std::to_string(gRep) + " and fRep " +
                    std::to_string(fRep),
                what, LevelsRegainedBy::BOOTSTRAPPING);
}

namespace {

/// Whether the tile scaling by 1 / maxAbsVal takes a level: a scalar that is
/// an integer takes none.
bool tileScalingTakesALevel(double maxAbsVal)
{
  // A maximum of 0.5 scales by 2 and takes no level; a maximum of 10 scales by 0.1 and takes one.
  return !MathUtils::isInt(1 / maxAbsVal);
}

} // namespace

// Makes room for one step of depth 3 that ends no lower than the least index for bootstrapping. It
// acts under automatic bootstrapping alone. The imaginary part is cleared so that the next
// polynomial works on real values.
void FunctionEvaluator::signBootstrapIfNeeded(CTile& src) const
{
  if (he.getAutomaticBootstrapping() &&
      src.getChainIndex() < he.getMinChainIndexForBootstrapping() + 3) {
    src.bootstrap();
    src.nullifyImaginaryPart();
  }
}

// Scales into [-1, 1], then runs the giant steps, which push small values away from 0, and the
// baby steps, which pull values towards -1 or 1. With one giant and two baby steps 0.1 goes to
// about 0.432, 0.788 and 0.993. Inputs must not exceed maxAbsVal in size. With binaryRes the
// result is near 0 or 1 instead.
void FunctionEvaluator::signInPlace(CTile& src,
                                    int gRep,
                                    int fRep,
                                    double maxAbsVal,
                                    bool binaryRes) const
{
  validateSignArguments(gRep, fRep, maxAbsVal, "FunctionEvaluator::signInPlace");
  validateSignDepth(he, src.getChainIndex(), gRep, fRep, tileScalingTakesALevel(maxAbsVal),
                    "FunctionEvaluator::signInPlace");
  const double scale = 1 / maxAbsVal;
  if (scale != 1)
    src.multiplyScalar(scale);
  for (int i = 0; i < gRep; ++i) {
    signBootstrapIfNeeded(src);
    // Only the very last step may map to [0, 1], because the steps after it expect values around
    // -1 and 1. A giant step is last just when there are no baby steps.
    signGiant(src, 3, binaryRes && fRep == 0 && i == gRep - 1);
  }
  for (int i = 0; i < fRep; ++i) {
    signBootstrapIfNeeded(src);
    signBaby(src, 3, binaryRes && i == fRep - 1);
  }
}

CTile FunctionEvaluator::sign(const CTile& src,
                              int gRep,
                              int fRep,
                              double maxAbsVal,
                              bool binaryRes) const
{
  CTile res(src);
  signInPlace(res, gRep, fRep, maxAbsVal, binaryRes);
  return res;
}

// Multiplies the input by its approximate sign, so -3 becomes about -3 * -1 = 3. The sign must
// stay in its -1 to 1 form here, hence the false.
CTile FunctionEvaluator::abs(const CTile& src, int gRep, int fRep, double maxAbsVal) const
{
  CTile res(src);
  signInPlace(res, gRep, fRep, maxAbsVal, false);
  res.multiply(src);
  return res;
}

// The result is about 1 where a is greater than b, 0.5 where they are equal and 0 where a is
// smaller.
CTile FunctionEvaluator::compare(const CTile& a,
                                 const Tile& b,
                                 int gRep,
                                 int fRep,
                                 double maxAbsDiff) const
{
  CTile res(a);
  compareInPlace(res, b, gRep, fRep, maxAbsDiff);
  return res;
}

// Takes the binary sign of a - b, so maxAbsDiff must bound the difference and not the operands.
// For a = 5, b = 3 and maxAbsDiff 10, the sign steps start from 0.2 and lead towards 1.
void FunctionEvaluator::compareInPlace(CTile& a,
                                       const Tile& b,
                                       int gRep,
                                       int fRep,
                                       double maxAbsDiff) const
{
  // Checked before a changes; the difference is at the lower chain index.
  validateSignArguments(gRep, fRep, maxAbsDiff, "FunctionEvaluator::compareInPlace");
  // b may be encrypted or not; its chain index enters the check only when it is a CTile.
  const CTile* encrypted = dynamic_cast<const CTile*>(&b);
  const int chainIndex =
      encrypted ? std::min(a.getChainIndex(), encrypted->getChainIndex()) : a.getChainIndex();
  validateSignDepth(he, chainIndex, gRep, fRep, tileScalingTakesALevel(maxAbsDiff),
                    "FunctionEvaluator::compareInPlace");
  a.subTile(b);
  signInPlace(a, gRep, fRep, maxAbsDiff, true);
}

// Index 1 selects a cubic and index 3 the degree 7 polynomial G3. In the binary cubic each
// coefficient is half of the plain one, with 0.5 added as the constant term.
void FunctionEvaluator::signGiant(CTile& src, int index, bool binaryRes) const
{
  if (index == 1) {
    if (binaryRes)
      deg3PolyEvalInPlace(src, {0.5, 1.0380859375, 0, -0.66357421875});
    else
      deg3PolyEvalInPlace(src, {0, 2.076171875, 0, -1.3271484375});
    return;
  }
  if (index != 3)
    throw std::runtime_error("Giant step functions for sign (g1, g2, ...) supported only for "
                             "index 1 or 3 (i.e. g1 or g3)");
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  evalOddDeg7(src, G3, binaryRes);
}

// F3 maps 1 to 1, since (35 - 35 + 21 - 5) / 16 = 1, and being odd it maps -1 to -1, so repeated
// steps settle there.
void FunctionEvaluator::signBaby(CTile& src, int index, bool binaryRes) const
{
  if (index != 3)
    throw std::runtime_error(
        "baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)");
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  evalOddDeg7(src, F3, binaryRes);
}

// ----- Depth-12 sign -----

CTile FunctionEvaluator::compositeRemezDepth12Sign(const CTile& src,
                                                   double maxAbsVal,
                                                   bool binaryRes) const
{
  CTile res(src);
  compositeRemezDepth12SignInPlace(res, maxAbsVal, binaryRes);
  return res;
}

// Composes three odd polynomials of degree 7, 15 and 27, which take 3, 4 and 5 levels. Each is
// preceded by a request for just its own depth, so a bootstrap can fall between them but not
// inside one. A maxAbsVal whose inverse is not an integer takes one level more for the scaling.
void FunctionEvaluator::compositeRemezDepth12SignInPlace(CTile& src,
                                                         double maxAbsVal,
                                                         bool binaryRes) const
{
  TimerSection section("FunctionEvaluator::compositeRemezDepth12SignInPlace");
  validateMaxAbsVal(maxAbsVal, "FunctionEvaluator::compositeRemezDepth12SignInPlace");
  const double scale = 1 / maxAbsVal;
  if (scale != 1)
    src.multiplyScalar(scale);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  compositeRemezDepth12Poly1(src);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  compositeRemezDepth12Poly2(src);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 5);
  compositeRemezDepth12Poly3(src, binaryRes);
}

// Multiplies a linear, a quadratic and a quartic factor, the shallowest first: src passes depths
// 1, 2 and 3. The powers are taken before src is scaled, as the factors need the plain x.
void FunctionEvaluator::compositeRemezDepth12Poly1(CTile& src)
{
  CTile x2(src);
  x2.square();
  CTile x4(x2);
  x4.square();
  src.multiplyScalar(-69.0142908232934);
  src.multiply(shiftedSquare(x2, -1.001733934208482));
  src.multiply(quartic(x2, x4, -0.81359646924872, 0.1671002894451792));
}

void FunctionEvaluator::compositeRemezDepth12Poly2(CTile& src)
{
  CTile x2(src);
  x2.square();
  CTile x4(x2);
  x4.square();
  // The two quartics are multiplied apart from src, giving a degree 8 factor at depth 3. src also
  // reaches depth 3 after its first two factors, so the final product ends at depth 4; multiplying
  // the quartics into src one by one would end at 5.
  CTile bracket = quartic(x2, x4, -6.4381750271689, 10.406028342626783);
  bracket.multiply(quartic(x2, x4, -3.47207737258835, 3.091802281317467));
  src.multiplyScalar(-0.445613365723361);
  src.multiply(shiftedSquare(x2, -3.8532403201229966));
  src.multiply(quartic(x2, x4, -0.76712865592315, 0.174711594942524));
  src.multiply(bracket);
}

void FunctionEvaluator::compositeRemezDepth12Poly3(CTile& src, bool binaryRes)
{
  CTile x2(src);
  x2.square();
  CTile x4(x2);
  x4.square();
  CTile x8(x4);
  x8.square();
  // The same balancing with degree 8 factors: this product of two octics sits at depth 4, src
  // reaches depth 4 after t2, and the last product ends at depth 5.
  CTile bracket = octic(x2, x4, x8, 36.4861437325013, 9.796892953070389, 6.258944948035531,
                        39.35615139861883);
  bracket.multiply(octic(x2, x4, x8, 11.22399988819429, 5.19814652056648, 2.230094843225788,
                         5.24849575098608));
  const CTile t2 = octic(x2, x4, x8, 0.677433236415669, 0.865259918121674,
                         0.12732207930330736, 0.0480959247884507);
  // The binary constant is half the plain one, so adding 0.5 at the end gives (p + 1) / 2.
  src.multiplyScalar(binaryRes ? -0.0940509182789395 : -0.188101836557879);
  src.multiply(shiftedSquare(x2, -2.8141339555685962));
  src.multiply(t2);
  src.multiply(bracket);
  if (binaryRes)
    src.addScalar(0.5);
}

// ----- Minimum -----

void FunctionEvaluator::min(CTile& res,
                            CTile& ind,
                            const CTile& a,
                            const CTile& b,
                            int gRep,
                            int fRep,
                            double maxAbsVal,
                            bool skipHalving) const
{
  // A temporary MinMaxEvaluator does the work, using this evaluator for its polynomials and
  // printing nothing; it lives for this call alone.
  MinMaxEvaluator(he, *this, VERBOSITY_NONE)
      .min(res, ind, a, b, gRep, fRep, maxAbsVal, skipHalving);
}

void FunctionEvaluator::min(CTile& res,
                            std::vector<CTile>& indicators,
                            const std::vector<CTile>& cs,
                            int gRep,
                            int fRep,
                            double maxAbsVal) const
{
  // The same delegation for a list of tiles, with a vector of indicators in place of the single
  // one.
  MinMaxEvaluator(he, *this, VERBOSITY_NONE).min(res, indicators, cs, gRep, fRep, maxAbsVal);
}

} // namespace vostrine
