/*
 * Checks the homomorphic modular reduction from its parts up to the whole. A cosine and a sine
 * series in the Chebyshev basis are evaluated on a ciphertext, a power multiplies the angle, and a
 * sine that repeats with the modulus remains. Tests check decrypted values against the standard
 * math functions and also count the chain indexes used, since later steps depend on what is left.
 * All tests share one context and one utilities object, but encrypt their own tiles.
 */
#include "BootstrapTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/impl/Chebyshev.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

namespace vostrine {
namespace {

using bstest::configWith;
using testing::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Coefs = PatersonStockmeyerChHe::Coefs;

constexpr double PI = std::numbers::pi;

// One 16-slot mockup context with its bootstrap utilities for the suite.
class BootstrapModTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // utils is built from *he, so the context comes first; TearDownTestSuite releases the objects
    // in the opposite order.
    workDir = std::make_unique<bstest::ScopedWorkDir>();
    he = bstest::bootstrapContext();
    utils = std::make_unique<SealBootstrapUtils>(*he, configWith(true, true));
  }
  static void TearDownTestSuite()
  {
    utils.reset();
    he.reset();
    workDir.reset();
  }

  // A tile holding values (zeros after them) at chain index ci.
  static CTile encrypt(const std::vector<double>& values, int ci = bstest::DEPTH)
  {
    CTile tile(*he);
    Encoder(*he).encodeEncrypt(tile, values, ci);
    return tile;
  }
  static std::vector<double> decrypt(const CTile& tile)
  {
    return Encoder(*he).decryptDecodeDouble(tile);
  }

  static std::unique_ptr<bstest::ScopedWorkDir> workDir;
  static std::shared_ptr<MockupContext> he;
  static std::unique_ptr<SealBootstrapUtils> utils;
};

// Static members that are not inline need these definitions outside the class; they stay null
// until SetUpTestSuite runs.
std::unique_ptr<bstest::ScopedWorkDir> BootstrapModTest::workDir;
std::shared_ptr<MockupContext> BootstrapModTest::he;
std::unique_ptr<SealBootstrapUtils> BootstrapModTest::utils;

// ----- Chebyshev-basis evaluation -----

TEST_F(BootstrapModTest, ChebyshevSeriesOfCosineAndSine)
{
  // entry is the number of coefficients. 13 of them reach degree 12, where the last odd term is
  // 11; 14 reach degree 13, hence the tighter tolerance. Longer series leave a lower chain index.
  struct Case
  {
    int entry;
    int endChainIndex;
    double tolerance;
  };
  const std::vector<double> xs{0.3, -0.7, 0.05, 0.999};
  const Chebyshev chebyshev(13, 50);
  // Entry 13 interpolates the odd sine by degree 11 only.
  for (const Case& c : {Case{13, 16, 2e-7}, Case{14, 16, 2e-8}, Case{20, 15, 2e-8},
                        Case{30, 14, 2e-8}, Case{50, 13, 2e-8}}) {
    SCOPED_TRACE(c.entry);
    const CTile x = encrypt(xs);
    PatersonStockmeyerChHe evaluator(*he, *utils);
    // The powers built here serve both series below, as they depend on x and the coefficient count
    // alone. Both results must end at the same chain index.
    evaluator.precompute(c.entry, x);
    const CTile cosine = evaluator.eval(chebyshev.getCcos(c.entry));
    const CTile sine = evaluator.eval(chebyshev.getCsin(c.entry));
    EXPECT_EQ(cosine.getChainIndex(), c.endChainIndex);
    EXPECT_EQ(sine.getChainIndex(), c.endChainIndex);
    const std::vector<double> cosValues = decrypt(cosine);
    const std::vector<double> sinValues = decrypt(sine);
    for (size_t j = 0; j < xs.size(); ++j) {
      EXPECT_NEAR(cosValues[j], std::cos(PI * xs[j]), c.tolerance) << xs[j];
      EXPECT_NEAR(sinValues[j], std::sin(PI * xs[j]), c.tolerance) << xs[j];
    }
  }
}

TEST_F(BootstrapModTest, BabyAndGiantStepsOfDegree13)
{
  const double x0 = 0.3;
  const CTile x = encrypt({x0});
  PatersonStockmeyerChHe evaluator(*he, *utils);
  // With k = 2 and the returned 3, the giant steps are 2 times 1, 2, 4 and 8. The correction terms
  // are their running sums 2, 2 + 4 = 6 and 6 + 8 = 14, the last being above the degree 13.
  EXPECT_EQ(evaluator.precompute(14, x), 3);
  EXPECT_EQ(evaluator.getK(), 2);
  // Identifies a tile by its value, using T_j(x) = cos(j acos x) for |x| <= 1. A tile that matches
  // no degree up to 16 yields -1 and fails the comparison.
  auto degrees = [&](const std::vector<CTile>& tiles) {
    std::vector<int> result;
    for (const CTile& t : tiles) {
      const double v = decrypt(t)[0];
      // The degree j whose T_j(x0) matches.
      int found = -1;
      for (int j = 0; j <= 16; ++j)
        if (std::abs(std::cos(j * std::acos(x0)) - v) < 1e-12)
          found = j;
      result.push_back(found);
    }
    return result;
  };
  EXPECT_THAT(degrees(evaluator.getBabySteps()), ElementsAre(0, 1, 2));
  EXPECT_THAT(degrees(evaluator.getGiantSteps()), ElementsAre(2, 4, 8, 16));
  EXPECT_THAT(degrees(evaluator.getCorrectionTerms()), ElementsAre(0, 2, 6, 14));

  // A general series of the declared length.
  Coefs series(14);
  // Mixes odd and even terms, unlike the sine and cosine series: j = 3 gives -0.15 and j = 4 gives
  // 0.1 - 0.2 = -0.1.
  for (int j = 0; j < 14; ++j)
    series[j] = 0.1L * (j % 3) - 0.05L * j;
  double expected = 0;
  for (int j = 0; j < 14; ++j)
    expected += static_cast<double>(series[j]) * std::cos(j * std::acos(x0));
  EXPECT_NEAR(decrypt(evaluator.eval(series))[0], expected, 1e-12);

  EXPECT_EQ(messageOf<std::runtime_error>([&] { evaluator.eval(Coefs(13, 1)); }),
            "number of coefficients is different from the value declared in precompute method.");
  // One coefficient means degree 0 and belongs to sp1_deg0; two mean degree 1 and belong to sp1.
  // Each refuses the other's input.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { evaluator.sp1(Coefs{1}, 1); }),
            "unexpected call to sp1 with a constant polynomial. Need to call sp1_deg0 instead in "
            "this case.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { evaluator.sp1_deg0(Coefs{1, 2}, 20, 1.0); }),
            "sp1_deg0 can only be called with a polynomial of degree 0, and got degree = 1");
}

TEST_F(BootstrapModTest, ChebyshevDivision)
{
  // Coefficients are in the Chebyshev basis, lowest degree first. T_4 = 2 T_2 T_2 - T_0, so T_4
  // divided by T_2 is 2 T_2 with remainder -1. The remainder keeps one entry per degree below the
  // divisor's, zeros included.
  const auto [q, r] = PatersonStockmeyerChHe::t_div({0, 0, 0, 0, 1}, {0, 0, 1});
  EXPECT_THAT(q, ElementsAre(0.0L, 0.0L, 2.0L));
  EXPECT_THAT(r, ElementsAre(-1.0L, 0.0L));
  // Dividing by a constant scales; the remainder is empty.
  const auto [q2, r2] = PatersonStockmeyerChHe::t_div({1, 2, 3}, {2});
  EXPECT_THAT(q2, ElementsAre(0.5L, 1.0L, 1.5L));
  EXPECT_TRUE(r2.empty());
  EXPECT_THAT(PatersonStockmeyerChHe::add_coef({1, 2}, 4, 0.5L),
              ElementsAre(1.0L, 2.0L, 0.0L, 0.0L, 0.5L));
  // Adding -2 to the coefficient 2 leaves 0, and that trailing zero is kept, not trimmed.
  EXPECT_THAT(PatersonStockmeyerChHe::add_coef({1, 2}, 1, -2), ElementsAre(1.0L, 0.0L));
}

// ----- Power and polynomials -----

TEST_F(BootstrapModTest, PowersByBinaryExponentiation)
{
  // levels is log2(d) rounded up. For 72 = 64 + 8, six squarings reach 64 and one more product
  // brings in the 8, which makes 7.
  struct Case
  {
    int d;
    int levels;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{5, 3}, Case{6, 3}, Case{7, 3},
                        Case{72, 7}}) {
    CTile x = encrypt({1.01, -0.9}, 18);
    utils->powInPlace(x, c.d);
    EXPECT_EQ(x.getChainIndex(), 18 - c.levels) << c.d;
    const std::vector<double> values = decrypt(x);
    // A ratio is used because the sizes differ widely: 0.9 to the 72nd is about 0.0005, where an
    // absolute tolerance would say little. It also catches a wrong sign for odd powers of -0.9.
    EXPECT_NEAR(values[0] / std::pow(1.01, c.d), 1, 1e-12) << c.d;
    EXPECT_NEAR(values[1] / std::pow(-0.9, c.d), 1, 1e-12) << c.d;
  }
  CTile x = encrypt({1.01}, 18);
  EXPECT_NEAR(decrypt(utils->pow(x, 72))[0] / 2.047099312100132, 1, 1e-12);

  // Power 0 gives 1 in every slot, also in the padding slots that held 0, and the tile ends at
  // DEPTH although it was encrypted at 18.
  utils->powInPlace(x, 0);
  EXPECT_EQ(x.getChainIndex(), bstest::DEPTH);
  EXPECT_EQ(decrypt(x), std::vector<double>(bstest::SLOTS, 1.0));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { utils->powInPlace(x, -1); }), "d must be >= 0");
}

TEST_F(BootstrapModTest, PowerBasisPolynomialEvaluators)
{
  // The constant term comes first. The zeros at degrees 2 and 5 make the evaluators cope with
  // gaps.
  const std::vector<double> coefs{0.5, -1, 0, 0.125, 2, 0, -0.75};
  const std::vector<double> xs{0.3, -0.8, 1.1, 0};
  using Evaluate = std::function<std::vector<double>(const CTile&)>;
  const std::vector<std::pair<std::string, Evaluate>> evaluators{
    {"polyEval", [&](const CTile& x) { return decrypt(utils->polyEval(coefs, x)); }},
    {"polyEvalInPlace2",
     [&](const CTile& x) {
       CTile t = x;
       utils->polyEvalInPlace2(coefs, t);
       return decrypt(t);
     }},
    {"polyEvalCoefFirst",
     [&](const CTile& x) { return decrypt(utils->polyEvalCoefFirst(coefs, x)); }},
    {"polyEvalHorner", [&](const CTile& x) { return decrypt(utils->polyEvalHorner(coefs, x)); }},
  };
  const CTile x = encrypt(xs);
  for (const auto& [name, evaluate] : evaluators) {
    const std::vector<double> values = evaluate(x);
    for (size_t j = 0; j < xs.size(); ++j)
      EXPECT_NEAR(values[j], SealBootstrapUtils::polyEvalPlainHorner(coefs, xs[j]), 1e-12)
        << name << " at " << xs[j];
  }
  // Ties the plain reference used in the loop above to a sum worked out by hand, -16.5.
  EXPECT_NEAR(SealBootstrapUtils::polyEvalPlainHorner(coefs, 2.0), 0.5 - 2 + 1 + 32 - 48, 1e-12);

  // Coefficients within 1 / scale of zero are skipped; none left is an error.
  const std::vector<double> zero{1e-13, 0, -1e-13};
  CTile t = x;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { utils->polyEvalInPlace(zero, t); }),
            "Can't evaluate zero polynomial to Ctxt");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { utils->polyEvalInPlace2(zero, t); }),
            "Can't evaluate zero polynomial to Ctxt");
}

TEST_F(BootstrapModTest, AngleMultiplication)
{
  const double a = 0.1;
  CTile cosA = encrypt({std::cos(a)});
  CTile sinA = encrypt({std::sin(a)});
  // 8 = 2 * 2 * 2 takes three doublings at one chain index each. Both tiles are needed, as sin(2a)
  // = 2 sin(a) cos(a).
  utils->multiplyAngleInPlace(cosA, sinA, 8);
  EXPECT_NEAR(decrypt(cosA)[0], std::cos(8 * a), 1e-12);
  EXPECT_NEAR(decrypt(sinA)[0], std::sin(8 * a), 1e-12);
  EXPECT_EQ(cosA.getChainIndex(), bstest::DEPTH - 3);

  // 6 doubles twice, then fails; the tiles keep the doublings done.
  cosA = encrypt({std::cos(a)});
  sinA = encrypt({std::sin(a)});
  // After this exception the tiles hold the angle 4a, so a caller cannot go on as if they were
  // unchanged.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { utils->multiplyAngleInPlace(cosA, sinA, 6); }),
            "n must be power of 2");
  EXPECT_NEAR(decrypt(cosA)[0], std::cos(4 * a), 1e-12);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { utils->multiplyAngleInPlace(cosA, sinA, 0); }),
            "n must be >= 1");
}

// ----- Modular reduction -----

TEST_F(BootstrapModTest, EvalModIsTwiceTheSineOfRTimesPiX)
{
  // 2 / 72 is a full period of sin(72 pi x), so 2 / 72 + 1e-4 gives the same as 1e-4: 2 sin(0.0072
  // pi), about 0.045. Likewise -8 / 72 is four periods and drops out, leaving the -3e-4.
  const std::vector<double> xs{0.001, -0.002, 2.0 / 72 + 1e-4, -8.0 / 72 - 3e-4, 0};
  CTile tile = encrypt(xs);
  utils->modInPlace(tile, static_cast<double>(bstest::Q), false);
  // The plan: 4 chain indexes for the Chebyshev series, 7 for the power.
  EXPECT_EQ(tile.getChainIndex(), bstest::DEPTH - 11);
  const std::vector<std::complex<double>> values = Encoder(*he).decryptDecodeComplex(tile);
  for (size_t j = 0; j < xs.size(); ++j) {
    EXPECT_NEAR(values[j].real(), 2 * std::sin(72 * PI * xs[j]), 2e-6) << xs[j];
    EXPECT_NEAR(values[j].imag(), 0, 1e-12);
  }

  // R = 72 given explicitly computes with the same constants.
  CTile explicitR = encrypt(xs);
  utils->modInPlace(explicitR, static_cast<double>(bstest::Q), false, 72);
  EXPECT_EQ(decrypt(explicitR), decrypt(tile));
}

TEST_F(BootstrapModTest, EvalModWithItsOwnScalingTakesThreeChainIndexesMore)
{
  // The evaluator refuses this setting; the reduction itself keeps it.
  BootstrapConfig config = configWith(true, true);
  config.scaleInMod = true;
  const SealBootstrapUtils scaling(*he, config);
  const double q = static_cast<double>(bstest::Q);
  // These inputs are in units of q and not scaled down beforehand. The third is three whole
  // periods plus 0.0002 q, so its result must be near 0.0002 q. For 0.001 q the sine differs from
  // the exact remainder by about 7e-9 q.
  const std::vector<double> ts{0.001 * q, -0.0004 * q, 3 * q + 0.0002 * q};
  CTile tile = encrypt(ts);
  scaling.modInPlace(tile, q, false);
  EXPECT_EQ(tile.getChainIndex(), bstest::DEPTH - 14);
  const std::vector<double> values = decrypt(tile);
  // (q / 2 pi) sin(2 pi t / q): t mod q for small remainders.
  for (size_t j = 0; j < ts.size(); ++j) {
    const double remainder = std::remainder(ts[j], q);
    EXPECT_NEAR(values[j], q / (2 * PI) * std::sin(2 * PI * remainder / q), 1e-6 * q)
      << ts[j];
  }
}

TEST_F(BootstrapModTest, VerboseInputCheckRefusesValuesBeyondOneHalf)
{
  CTile tile = encrypt({0.1, -0.6, 0.7});
  testing::CoutCapture capture;
  // The exception names slot 1, the first one beyond 0.5, although slot 2 is larger. The chain
  // index checked at the end shows that no level was spent before the refusal.
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { utils->modInPlace(tile, static_cast<double>(bstest::Q), true); }),
            "mod1 abs(cis input)>0.5: 0.600000");
  EXPECT_THAT(capture.text(), HasSubstr("s[1] = -0.6\nabs(s[1]) = 0.6\nq = "));
  EXPECT_EQ(tile.getChainIndex(), bstest::DEPTH);
}

TEST_F(BootstrapModTest, UnavailableAndDiagnosticOperations)
{
  CTile tile = encrypt({0.1});
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { utils->modInPlaceViaPolyEstimate(tile, static_cast<double>(bstest::Q)); }),
            "modInPlaceViaPolyEstimate not implemented");
  EXPECT_TRUE(utils->decryptDecodeComplexMockup(tile).empty());

  testing::ScratchDir dir("search-mods");
  const std::string file = dir / "scan.csv";
  // Declared outside the block so that the capture ends before the value is checked.
  double largest;
  {
    testing::CoutCapture capture;
    largest = utils->searchMods(1000, 100, 1, 72, 2, file);
    EXPECT_THAT(capture.text(), HasSubstr("For q=1000 Z=100 M=1 R=72"));
  }
  EXPECT_GE(largest, 0);
  std::ifstream in(file);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line))
    lines.push_back(line);
  // One header and four data rows. In the last row m = 1 and y = 100, so x = 1 * 1000 + 100 =
  // 1100.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "x, m, logq, y, diff, mean, std");
  EXPECT_THAT(lines[4], StartsWith("1100, 1, 1000, 100, "));
  EXPECT_THROW(utils->searchMods(1000, 100, 1, 72, 1, file), std::invalid_argument);
}

} // namespace
} // namespace vostrine
