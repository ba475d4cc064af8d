// The modular reduction of SealBootstrapUtils (EvalMod) with its power and
// polynomial helpers and diagnostics.

#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/utils/TimerSection.h"
#include "math/bootstrap/impl/TraceOutput.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/functions/FunctionEvaluator.h"

#include <cmath>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// Used for the factor q / (4 pi) and, divided by 4, for pi itself.
constexpr double FOUR_PI = 12.566370614359172;

using Complex = std::complex<double>;

std::string fixed6(double v)
{
  std::ostringstream text;
  text << std::fixed << std::setprecision(6) << v;
  return text.str();
}

} // namespace

// ----- EvalMod -----

void SealBootstrapUtils::modInPlaceForBootstrap(CTile& c, double q, bool traces) const
{
  // Passing R explicitly makes modInPlace derive its factors from the q given here. Only the value
  // -1 would select the stored qOver4Pi and r1.
  TimerSection section("modInPlaceForBootstrap");
  modInPlace(c, q, traces, R);
}

// Approximates x mod q by a sine. The slot is scaled to u = 2x / (rq), cos(pi u) and sin(pi u) are
// evaluated as polynomials, and cos + i sin is raised to the power r, which turns the angle into 2
// pi x / q. Twice the imaginary part times q / (4 pi) is then (q / 2 pi) sin(2 pi x / q). For q =
// 1 and x = 3.01 this gives about 0.00999, close to the remainder 0.01.
void SealBootstrapUtils::modInPlace(CTile& c, double q, bool traces, int rGiven) const
{
  TimerSection section("modInPlace");
  const bool own = rGiven == -1;
  const int r = own ? R : rGiven;
  const double r2 = own ? qOver4Pi : q / FOUR_PI;
  const double rr1 = own ? r1 : 2 / (r * q);

  // Stays null unless traces is set, so the lambdas below may be called only under that flag. They
  // decrypt, which the plain evaluation never needs.
  std::unique_ptr<Encoder> encoder;
  // Slot 0 of a tile as decrypted and, for a debug ciphertext, its reference.
  auto slot0 = [&](const CTile& t) { return encoder->decryptDecodeComplex(t).at(0); };
  auto showActual = [&](const std::string& first, const CTile& t) {
    const std::vector<Complex> mock = decryptDecodeComplexMockup(t);
    if (mock.empty()) {
      TraceLine() << first << "C       actual    : " << slot0(t);
    } else {
      TraceLine() << first << "C       mock      : " << mock.at(0);
      TraceLine() << "           actual    : " << slot0(t);
    }
    TraceLine() << "           CI        : " << t.getChainIndex();
  };
  auto showMockActual = [&](const CTile& t) {
    const std::vector<Complex> mock = decryptDecodeComplexMockup(t);
    if (!mock.empty())
      TraceLine() << "           mock      : " << mock.at(0);
    TraceLine() << "           actual    : " << slot0(t);
    TraceLine() << "           CI        : " << t.getChainIndex();
  };

  if (traces) {
    encoder = std::make_unique<Encoder>(he);
    tracePrint(c, "pre mod", VERBOSITY_REGULAR);
    TraceLine() << "Computing " << slot0(c) << " mod " << q;
    TraceLine() << "R=" << r;
    TraceLine() << "q=" << q;
    TraceLine() << "r1=2/qR =" << rr1 << " encFactor=r1*scale =" << encodingFactor;
    TraceLine() << "r2=q/2Pi=" << r2 << "  decFactor=r2/2scale=" << decodingFactor;
    TraceLine() << "verbose slot = " << 0;
    traceWrite(std::string(53, '=') + "\n");
    TraceLine() << "1. input";
    showActual("1. ", c);
  }

  // With scaleInMod off, the input is taken as already multiplied by rr1, and the result is left
  // as twice the sine without the factor r2. The two blocks that test this flag therefore belong
  // together.
  if (config.scaleInMod) {
    const int ci = c.getChainIndex();
    // Depends on the scale and chain index c has before the product, so it must be computed first.
    const double plainScale = getRequiredScaleOfMultipliedPTile(c.getScale(), ci);
    c.multiplyPlain(encode(rr1, ci, plainScale));
    c.rescaleRaw();
    if (traces) {
      TraceLine() << "2. last*r1 (r1=" << rr1 << ")";
      showActual("2. ", c);
    }
  }

  // The range check needs decrypted values and therefore runs only with traces on. The bound 0.5
  // on 2x / (rq) means |x| <= rq / 4, which is 18q for r = 72. Only the real parts are tested.
  if (traces) {
    const std::vector<Complex> values = encoder->decryptDecodeComplex(c);
    for (size_t i = 0; i < values.size(); ++i) {
      const double v = values[i].real();
      if (std::abs(v) > 0.5) {
        TraceLine() << "s[" << i << "] = " << v;
        TraceLine() << "abs(s[" << i << "]) = " << std::abs(v);
        TraceLine() << "q = " << q;
        TraceLine() << "R = " << r;
        TraceLine() << "r1 = 2/qR = " << rr1;
        throw std::runtime_error("mod1 abs(cis input)>0.5: " + fixed6(std::abs(v)));
      }
    }
  }

  const double x0 = traces ? slot0(c).real() : 0;
  CTile cosine(he);
  CTile sine(he);
  {
    TimerSection spt("spt_hx");
    PatersonStockmeyerChHe evaluator(he, *this);
    // One precompute on c serves both evaluations. It is sized from cosCoefs alone, so sinCoefs
    // must fit the same size.
    evaluator.precompute(static_cast<int>(cosCoefs.size()), c);
    cosine = evaluator.eval(cosCoefs);
    sine = evaluator.eval(sinCoefs);
  }
  const double pi = FOUR_PI / 4;
  if (traces) {
    TraceLine() << "3. cos   : expected  : " << std::cos(pi * x0);
    showMockActual(cosine);
    TraceLine() << "   sin   : expected  : " << std::sin(pi * x0);
    showMockActual(sine);
  }

  // Builds cos + i sin in one ciphertext. The constant i is encoded with scale 1.0, so the raw
  // product keeps the scale of the sine and needs no rescale before the cosine is added. The
  // plaintext is moved to the tile's chain index first, as the operands must agree.
  CTile cis = sine;
  PTile unit = getScale1Encoding(Complex(0, 1), -1);
  unit.setChainIndex(cis.getChainIndex());
  cis.multiplyPlainRaw(unit);
  cis.add(cosine);
  const Complex expectedCis(std::cos(pi * x0), std::sin(pi * x0));
  if (traces) {
    TraceLine() << "4. cis   : expected  : " << expectedCis;
    TraceLine() << "           expected' : "
                << Complex(slot0(cosine).real(), slot0(sine).real());
    showMockActual(cis);
  }
  // Taken now because powInPlace overwrites cis; the trace after it compares with the power of
  // this value.
  const Complex cisInput = traces ? slot0(cis) : Complex();

  {
    TimerSection power("powInPlace");
    // By de Moivre's formula (cos t + i sin t)^r = cos rt + i sin rt, so the power multiplies the
    // angle by r. That is why the polynomials only have to cover the small range of the scaled
    // input.
    powInPlace(cis, r);
  }
  const Complex expectedPower = std::pow(expectedCis, r);
  if (traces) {
    tracePrint(cis, "ccis^R", VERBOSITY_REGULAR);
    tracePrint(cosine, "ccos128", VERBOSITY_REGULAR);
    tracePrint(sine, "csin128", VERBOSITY_REGULAR);
    TraceLine() << "5. c4^R(" << r << "):expected: " << expectedPower;
    TraceLine() << "           expected' : " << std::pow(cisInput, r);
    showMockActual(cis);
  }

  // Extracts the imaginary part: (a + bi)(-i) = b - ai, and adding the conjugate b + ai leaves 2b.
  // A slot 0.6 + 0.8i becomes 0.8 - 0.6i and then 1.6. The factor 2 is why r2 is q / (4 pi) and
  // not q / (2 pi).
  PTile minusUnit = getScale1Encoding(Complex(0, -1), -1);
  minusUnit.setChainIndex(cis.getChainIndex());
  const Complex powered = traces ? slot0(cis) : Complex();
  cis.multiplyPlainRaw(minusUnit);
  cis.add(cis.getConjugate());
  if (traces) {
    tracePrint(cis, "img part", VERBOSITY_REGULAR);
    TraceLine() << "6. 2*c5.imag expected : " << 2 * expectedPower.imag();
    TraceLine() << "             expected':  " << 2 * powered.imag();
    showMockActual(cis);
  }
  c = std::move(cis);

  if (config.scaleInMod) {
    // Encoded at the tile's current chain index and scale, since both have changed through the
    // power.
    c.multiplyPlain(encode(r2, c.getChainIndex(), c.getScale()));
    if (traces) {
      TraceLine() << "7. last*r2 (r2=" << r2 << ")";
      showActual("7. ", c);
    }
  }
}

// ----- Power -----

void SealBootstrapUtils::powInPlace(CTile& x, int d) const
{
  // A negative exponent is rejected before x is touched. The exponent 1 leaves x as it is, and 0
  // replaces it with a fresh encryption of 1, whatever its previous chain index.
  if (d < 0)
    throw std::runtime_error("d must be >= 0");
  if (d == 1)
    return;
  if (d == 0) {
    Encoder(he).encodeEncrypt(x, 1.0);
    return;
  }
  // Right-to-left binary exponentiation.
  CTile acc(he);
  // x runs through the repeated squares while acc collects those that belong to set bits of d. For
  // d = 72 the squares give x^8 when d has reached 9, acc takes it, and squaring goes on to x^64;
  // the final product is x^72.
  for (;;) {
    if (d % 2 == 1) {
      if (acc.isEmpty()) {
        acc = x;
      } else {
        // acc stands still while x is squared and loses levels, so it has to come down to the
        // chain index of x before the two can be multiplied.
        if (acc.getChainIndex() != x.getChainIndex())
          acc.setChainIndex(x.getChainIndex());
        acc.multiply(x);
      }
      // Must follow the use of x for acc, which needs the power before this squaring.
      x.square();
      d -= 1;
    } else {
      x.square();
    }
    // At 2, or at 3 reduced to 2 above, the square just taken already belongs to the highest bit,
    // so another round would square once too often. For d = 3, acc holds x, x holds x^2, and the
    // product below completes x^3.
    if (d <= 3)
      break;
    d /= 2;
  }
  // acc is empty exactly when d is a power of two; the repeated squares are then the whole result.
  if (!acc.isEmpty()) {
    if (acc.getChainIndex() != x.getChainIndex())
      acc.setChainIndex(x.getChainIndex());
    x.multiply(acc);
  }
}

CTile SealBootstrapUtils::pow(const CTile& x, int d) const
{
  CTile result = x;
  powInPlace(result, d);
  return result;
}

// ----- Power-basis polynomials -----

namespace {

// A coefficient of at most one unit of the default scale is lost in the encoding, so its term is
// skipped to save multiplications. The negated comparison also treats NaN as negligible, which is
// why the callers validate the coefficients first.
bool negligible(const HeContext& he, double c)
{
  return !(std::abs(c) > 1 / he.getDefaultScale());
}

} // namespace

CTile SealBootstrapUtils::polyEval(const std::vector<double>& coefs, const CTile& x) const
{
  CTile result = x;
  polyEvalInPlace(coefs, result);
  return result;
}

// Depth first over exponents: node i carries x^i and leads to 2i and 2i + 1.
void SealBootstrapUtils::polyEvalInPlace(const std::vector<double>& coefs, CTile& x) const
{
  FunctionEvaluator::validateFiniteCoefficients(coefs, "SealBootstrapUtils::polyEvalInPlace");
  const int n = static_cast<int>(coefs.size());
  const Encoder encoder(he);
  CTile result(he);
  // Powers live only on the recursion path, so few ciphertexts are held at once. With six
  // coefficients the visiting order is 0, 1, 2, 4, 5, 3. The power is null only for node 0, which
  // comes first while result is still empty, so the branch that copies *power never sees null.
  std::function<void(int, const CTile*)> visit = [&](int i, const CTile* power) {
    const double c = coefs[i];
    if (!negligible(he, c)) {
      if (result.isEmpty()) {
        encoder.encodeEncrypt(result, c);
        if (i != 0)
          result.multiply(*power);
      } else {
        CTile term = *power;
        PTile p(he);
        // The coefficient is encoded at the chain index of this power, since deeper nodes have
        // used more levels than shallow ones.
        encoder.encode(p, c, term.getChainIndex());
        term.multiplyPlain(p);
        result.add(term);
      }
    }
    // Node 0 needs its own step to 1, because doubling 0 would lead back to itself.
    if (i == 0) {
      if (1 < n)
        visit(1, &x);
      return;
    }
    if (2 * i < n) {
      // Works on a copy, as the caller still needs its own power. The odd child reuses the square
      // and costs one more product with the original x, which therefore must stay unchanged until
      // the end.
      CTile square = *power;
      square.square();
      visit(2 * i, &square);
      if (2 * i + 1 < n) {
        CTile odd = square;
        odd.multiply(x);
        visit(2 * i + 1, &odd);
      }
    }
  };
  if (n > 0)
    visit(0, nullptr);
  // Reached for an empty list or when all coefficients are negligible; x still holds its input
  // then.
  if (result.isEmpty())
    throw std::runtime_error("Can't evaluate zero polynomial to Ctxt");
  x = std::move(result);
}

void SealBootstrapUtils::polyEvalInPlace2(const std::vector<double>& coefs, CTile& x) const
{
  FunctionEvaluator::validateFiniteCoefficients(coefs, "SealBootstrapUtils::polyEvalInPlace2");
  const int n = static_cast<int>(coefs.size());
  const Encoder encoder(he);
  std::vector<std::shared_ptr<CTile>> cache(std::max(n, 2));
  // Returns x^k from the cache or builds it from two nearly equal halves: 7 comes from 3 and 4,
  // and 4 from 2 and 2. The balanced split keeps the multiplicative depth near log2(k), and the
  // cache lets later exponents share the factors.
  std::function<std::shared_ptr<CTile>(int)> recursiveExp = [&](int k) {
    if (cache[k])
      return cache[k];
    std::shared_ptr<CTile> power;
    if (k == 1) {
      power = std::make_shared<CTile>(x);
    } else if (k == 0) {
      power = std::make_shared<CTile>(he);
      encoder.encodeEncrypt(*power, 1.0);
    } else {
      power = std::make_shared<CTile>(*recursiveExp(k / 2));
      power->multiply(*recursiveExp(k - k / 2));
    }
    cache[k] = power;
    return power;
  };
  CTile result(he);
  for (int i = 0; i < n; ++i) {
    if (negligible(he, coefs[i]))
      continue;
    CTile term(he);
    if (i == 0) {
      encoder.encodeEncrypt(term, coefs[0]);
    } else {
      // Copies the cached power before scaling it, because higher exponents may still be built
      // from the cached tile.
      term = *recursiveExp(i);
      term.multiplyScalar(coefs[i]);
    }
    if (result.isEmpty())
      result = std::move(term);
    else
      result.add(term);
  }
  if (result.isEmpty())
    throw std::runtime_error("Can't evaluate zero polynomial to Ctxt");
  x = std::move(result);
}

// Multiplies each coefficient into a lower power before the ciphertext products that complete the
// term, so the full power x^i is not itself multiplied by a plaintext. It keeps all powers in a
// list, unlike polyEvalInPlace.
CTile SealBootstrapUtils::polyEvalCoefFirst(const std::vector<double>& coefs, const CTile& x) const
{
  if (coefs.empty())
    throw std::invalid_argument("polyEvalCoefFirst: no coefficients");
  FunctionEvaluator::validateFiniteCoefficients(coefs, "SealBootstrapUtils::polyEvalCoefFirst");
  const Encoder encoder(he);
  std::vector<PTile> plains;
  for (double c : coefs) {
    plains.emplace_back(he);
    encoder.encode(plains.back(), Complex(c, 0));
  }
  std::vector<CTile> powers(2, CTile(he));
  encoder.encodeEncrypt(powers[0], 0.0);
  powers[1] = x;
  CTile result(he);
  // The constant term is encrypted even when negligible, so result is never empty and a zero
  // polynomial gives a ciphertext here instead of an exception.
  encoder.encrypt(result, plains[0]);
  if (coefs.size() > 1 && !negligible(he, coefs[1])) {
    CTile term = x;
    term.multiplyPlain(plains[1]);
    result.add(term);
  }
  // Starting at 2 makes m at least 1 and smaller than i, so powers[m] is already in the list.
  for (size_t i = 2; i < coefs.size(); ++i) {
    const size_t m = i / 2;
    CTile power = powers[m];
    power.multiply(powers[m]);
    if (i % 2 == 1)
      power.multiply(x);
    // Has to happen before the negligible test: the list is indexed by exponent, and a skipped
    // entry would shift all later ones.
    powers.push_back(std::move(power));
    if (negligible(he, coefs[i]))
      continue;
    // For i = 4 the term is (c x^2) x^2; for i = 5 it is (c x) x^2 x^2.
    CTile term = i % 2 == 0 ? powers[m] : x;
    term.multiplyPlain(plains[i]);
    term.multiply(powers[m]);
    if (i % 2 == 1)
      term.multiply(powers[m]);
    result.add(term);
  }
  return result;
}

// Uses one ciphertext product per step, so the depth equals the degree, against roughly its
// logarithm in the other variants. In return it holds just the running result and one constant.
CTile SealBootstrapUtils::polyEvalHorner(const std::vector<double>& coefs, const CTile& x) const
{
  if (coefs.empty())
    throw std::invalid_argument("polyEvalHorner: no coefficients");
  FunctionEvaluator::validateFiniteCoefficients(coefs, "SealBootstrapUtils::polyEvalHorner");
  const Encoder encoder(he);
  CTile result(he);
  encoder.encodeEncrypt(result, coefs.back());
  for (int i = static_cast<int>(coefs.size()) - 2; i >= 0; --i) {
    result.multiply(x);
    CTile constant(he);
    encoder.encodeEncrypt(constant, coefs[i]);
    result.add(constant);
  }
  return result;
}

// Plain counterpart of polyEvalHorner, with coefficients in ascending order. For {1, 2, 3} and x =
// 2 the result runs 3, 8, 17. An empty list gives 0 here, while the encrypted version throws.
double SealBootstrapUtils::polyEvalPlainHorner(std::vector<double> coefs, double x)
{
  if (coefs.empty())
    return 0;
  double result = coefs.back();
  for (int i = static_cast<int>(coefs.size()) - 2; i >= 0; --i)
    result = result * x + coefs[i];
  return result;
}

// ----- Angle multiplication -----

void SealBootstrapUtils::multiplyAngleInPlace(CTile& cosA, CTile& sinA, int n) const
{
  if (n < 1)
    throw std::runtime_error("n must be >= 1");
  if (n == 1)
    return;
  const bool traces = verbose();
  if (traces) {
    TraceLine() << "Computing cos/sin of angle times " << n;
    tracePrint(cosA, "input cos", config.verbose);
    tracePrint(sinA, "input sin", config.verbose);
  }
  // Each round doubles the angle with sin 2A = 2 sin A cos A and cos 2A = 2 cos^2 A - 1. For n = 8
  // there are three rounds, with n going 8, 4, 2.
  for (int k = 2;; k *= 2) {
    // Both new values are formed in local tiles first, because each formula needs the old cosine.
    CTile s = sinA;
    s.multiply(cosA);
    s.add(s);
    CTile c = cosA;
    c.multiply(cosA);
    c.add(c);
    // The constant 1 is encoded at the chain index and scale c has after the product, so that it
    // can be subtracted directly.
    c.subPlain(encode(1, c.getChainIndex(), c.getScale()));
    sinA = std::move(s);
    cosA = std::move(c);
    if (traces) {
      tracePrint(sinA, "sin(" + std::to_string(k) + "A)", config.verbose);
      tracePrint(cosA, "cos(" + std::to_string(k) + "A)", config.verbose);
    }
    // A wrong n shows up only when halving reaches an odd value. For n = 6 that is 3, in the
    // second round, and the tiles then already hold the angle 4A.
    if (n % 2 == 1)
      throw std::runtime_error("n must be power of 2");
    const int before = n;
    n /= 2;
    if (before <= 3)
      break;
  }
  if (traces) {
    TraceLine() << "Computed cos/sin of angle times " << n;
    tracePrint(cosA, "output cosA", config.verbose);
    tracePrint(sinA, "output sinA", config.verbose);
  }
}

void SealBootstrapUtils::modInPlaceViaPolyEstimate(CTile&, double) const
{
  throw std::runtime_error("modInPlaceViaPolyEstimate not implemented");
}

// ----- Diagnostics -----

std::vector<Complex> SealBootstrapUtils::decryptDecodeComplexMockup(const CTile& c) const
{
  // The pointer cast gives null for any other ciphertext type, so callers such as modInPlace test
  // for an empty vector and need no exception handling.
  const auto* debug = dynamic_cast<const DebugCiphertext*>(&c.getAbstractCiphertext());
  if (!debug)
    return {};
  const auto& context = dynamic_cast<const DebugContext&>(debug->getHeContext());
  return context.getH2().getEncoder()->decryptDecodeComplex(*debug->getC2());
}

double SealBootstrapUtils::searchMods(double q,
                                      double Z,
                                      int M,
                                      int rGiven,
                                      int b,
                                      const std::string& fileName) const
{
  // At least two points are needed because the step divides by b - 1. With Z = 1 and b = 5 the
  // step is 0.25.
  if (b < 2)
    throw std::invalid_argument("searchMods: b must be at least 2, got " + std::to_string(b));
  std::ofstream out = FileUtils::openOfstream(fileName);
  out << "x, m, logq, y, diff, mean, std" << std::endl;
  const Encoder encoder(he);
  double maxDiff = -1;
  double maxQ = 0;
  double maxM = 0;
  double maxY = 0;
  double sum = 0;
  double sumSquares = 0;
  long long count = 0;
  const double step = Z / (b - 1);
  // A negative M or Z skips the scan, and the result stays at the initial -1.
  for (int m = 0; M >= 0 && Z >= 0 && m <= M; ++m) {
    for (double y = 0; y <= Z; y += step) {
      const double x = m * q + y;
      // Composed before the evaluation so that maxDiffBefore shows the maximum without this try.
      std::ostringstream tryLine;
      tryLine.precision(16);
      tryLine << "x=" << x << " m=" << m << " q=" << q << " y=" << y
              << " maxDiffBefore=" << maxDiff;
      out << x << ", " << m << ", " << q << ", " << y << ", ";
      CTile tile(he);
      encoder.encodeEncrypt(tile, x);
      // Passes rGiven on, so -1 selects the stored factors, which do not follow the q of this
      // scan. The expected result is y, as m * q should vanish.
      modInPlace(tile, q, false, rGiven);
      const std::vector<double> values = encoder.decryptDecodeDouble(tile);
      double tryMax = 0;
      for (double v : values) {
        const double diff = std::abs(v - y);
        // The negated comparison is also true for a NaN difference, which a plain greater-than
        // test would pass over.
        if (!(diff <= tryMax))
          tryMax = diff;
        if (!(diff <= maxDiff)) {
          maxDiff = diff;
          maxQ = q;
          maxM = m;
          maxY = y;
        }
        sum += diff;
        sumSquares += diff * diff;
        ++count;
      }
      TraceLine() << tryLine.str() << " maxDiffOfTry=" << tryMax;
      encoder.printErrorStats(tile, std::vector<double>(he.slotCount(), y), out, true);
      out << std::endl;
      // With Z = 0 the step is 0 and y would never grow, so one point per m is enough.
      if (step == 0)
        break;
    }
  }
  try {
    out.close();
  } catch (const std::exception&) {
    // The stream keeps its failure state; the summary is still printed.
  }
  TraceLine() << "For q=" << q << " Z=" << Z << " M=" << M << " R=" << rGiven;
  TraceLine() << "maximum diff is at q=" << maxQ << " m=" << maxM << " y=" << maxY;
  // The value printed as std is the root mean square of the differences, without subtracting the
  // mean: differences 3 and 4 give mean 3.5 and about 3.54. Without samples both figures are 0.
  TraceLine() << "diff max=" << maxDiff << " mean=" << (count ? sum / count : 0)
              << " std=" << (count ? std::sqrt(sumSquares / count) : 0);
  return maxDiff;
}

} // namespace vostrine
