/*
 * Pins the numbers a bootstrap is planned with, without encrypting a tile: chain indexes, scaling
 * constants, rotation maps, roots of unity and Chebyshev coefficient tables. Outside the table
 * tests, a test pairs a context with a config and reads the plan back from SealBootstrapUtils, or
 * from SealBootstrapEvaluator, which exposes its utils and its resolved config. Both constructors
 * throw on a plan they cannot carry out, so a refusal test only constructs the object and matches
 * the message.
 */
#include "BootstrapTestSupport.h"
#include "TestUtils.h"

#include "math/bootstrap/impl/Chebyshev.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vostrine {
namespace {

using bstest::bootstrapContext;
using bstest::configWith;
using bstest::ScopedWorkDir;
using testing::messageOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The encoding index is the target plus the cost, 4 + 16 = 20 with both FFTs, and each FFT flag
// adds one level to the dense cost of 14. Decoding starts two levels above the target when
// slot-to-coefficient uses the FFT (6) and one level above when it is dense (5). The fourth flag
// pair is left out because the evaluator refuses it.
TEST(BootstrapPlanTest, ChainIndexPlanFollowsTheFftFlags)
{
  ScopedWorkDir workDir;
  auto he = bootstrapContext();
  struct Case
  {
    bool coef2slot;
    bool slot2coef;
    int cost;
    int encoding;
    int decoding;
  };
  for (const Case& c : {Case{true, true, 16, 20, 6}, Case{true, false, 15, 19, 5},
                        Case{false, false, 14, 18, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.coef2slot << c.slot2coef);
    const SealBootstrapUtils utils(*he, configWith(c.coef2slot, c.slot2coef));
    EXPECT_EQ(utils.getCost(), c.cost);
    EXPECT_EQ(utils.getTargetChainIndex(), 4);
    EXPECT_EQ(utils.getEncodingChainIndex(), c.encoding);
    EXPECT_EQ(utils.getDecodingChainIndex(), c.decoding);
  }
}

TEST(BootstrapPlanTest, ConstantsOfTheModularReduction)
{
  ScopedWorkDir workDir;
  auto he = bootstrapContext();
  BootstrapConfig config = configWith(true, true);
  const SealBootstrapUtils utils(*he, config);
  const double q = static_cast<double>(bstest::Q);
  EXPECT_EQ(utils.getR(), 72);
  EXPECT_EQ(utils.getNumRoots(), 64);
  EXPECT_EQ(utils.getPolyDegree(), 32);
  // Multiplying by 2 / (72 q) turns 18 q into 0.5, the bound named in the mod1 error of the
  // evaluator tests. The comparison is exact, so regrouping the arithmetic in the utils can fail
  // it by one rounding.
  EXPECT_EQ(utils.getR1(), 2 / (q * 72));
  EXPECT_EQ(utils.getScale(), bstest::SCALE);
  EXPECT_EQ(utils.getEncodingFactor(), utils.getR1() * bstest::SCALE);
  // The divisor is 4 pi. The encoding factor multiplies by the scale and the decoding factor
  // divides by it, so the scale cancels in their product, which is 2 / (72 * 4 pi) up to rounding.
  EXPECT_EQ(utils.getQOver4Pi(), q / 12.566370614359172);
  EXPECT_EQ(utils.getDecodingFactor(), utils.getQOver4Pi() / bstest::SCALE);
  EXPECT_EQ(utils.getInvPolyDegree(), std::complex<double>(1.0 / 32, 0));
  EXPECT_EQ(utils.getCosCoefs().size(), 14u);

  // Switching the factors off sets both to 1 but leaves the two constants they are built from
  // unchanged.
  config.useFactors = false;
  const SealBootstrapUtils plain(*he, config);
  EXPECT_EQ(plain.getEncodingFactor(), 1.0);
  EXPECT_EQ(plain.getDecodingFactor(), 1.0);
  EXPECT_EQ(plain.getR1(), utils.getR1());
  EXPECT_EQ(plain.getQOver4Pi(), utils.getQOver4Pi());

  // An explicit q replaces the first prime of the chain.
  const SealBootstrapUtils other(*he, configWith(true, true), 1ULL << 45);
  EXPECT_EQ(other.getR1(), 2 / (std::ldexp(1.0, 45) * 72));
}

TEST(BootstrapPlanTest, ChainMustHoldTheEncodingChainIndex)
{
  ScopedWorkDir workDir;
  // The plan encodes at chain index 20, so a depth of 19 is one short and 20 just fits. The
  // temporary context lives until the end of the full expression, hence through the construction.
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { SealBootstrapUtils(*bootstrapContext(16, 19), configWith(true, true)); }),
            "Can't bootstrap. Need chain with at least 20 primes, but max chain depth was set "
            "to 19");
  EXPECT_NO_THROW(SealBootstrapUtils(*bootstrapContext(16, 20), configWith(true, true)));
}

TEST(BootstrapPlanTest, RotationDependencyMaps)
{
  ScopedWorkDir workDir;
  struct Case
  {
    int slots;
    // A rotation r is reached from an earlier one: parent[r] + step[r] equals r modulo the slots.
    // With 16 slots, 11 is 12 - 1 and 12 is 0 - 4, so 11 lies at depth 2. A parent lies one depth
    // above its child, so the depths can be computed in order.
    std::vector<std::vector<int>> byDepth;
    std::vector<int> parent;
    std::vector<int> step;
  };
  const std::vector<Case> cases{
    {1, {{0}}, {0}, {0}},
    {8,
     {{0}, {1, 2, 4, 6, 7}, {3, 5}},
     {0, 0, 0, 1, 0, 1, 0, 0},
     {0, 1, 2, 2, 4, 4, -2, -1}},
    {16,
     {{0}, {1, 2, 4, 8, 12, 14, 15}, {3, 5, 6, 7, 9, 10, 11, 13}},
     {0, 0, 0, 2, 0, 4, 4, 8, 0, 8, 8, 12, 0, 12, 0, 0},
     {0, 1, 2, 1, 4, 1, 2, -1, 8, 1, 2, -1, -4, 1, -2, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    auto he = bootstrapContext(c.slots);
    // Dense transforms: the FFT layers need at least 4 slots.
    const SealBootstrapUtils utils(*he, configWith(c.slots >= 4, c.slots >= 4));
    EXPECT_EQ(utils.getRotsByDepth(), c.byDepth);
    EXPECT_EQ(utils.getRotParent(), c.parent);
    EXPECT_EQ(utils.getRotStep(), c.step);
  }
}

TEST(BootstrapPlanTest, RootsAndPowers)
{
  ScopedWorkDir workDir;
  auto he = bootstrapContext(8);
  const SealBootstrapUtils utils(*he, configWith(true, true));
  const auto& roots = utils.getRootsOfUnity();
  ASSERT_EQ(roots.size(), 32u);
  EXPECT_EQ(roots[0], std::complex<double>(1, 0));
  EXPECT_NEAR(roots[8].imag(), 1, 1e-15);
  // zeta(i, j) picks the root at 5^i * j modulo the number of roots. A negative j wraps around, -1
  // to 31, and a negative i leaves j unscaled: 33 mod 32 = 1.
  EXPECT_EQ(utils.zeta(0, 5), roots[5]);
  EXPECT_EQ(utils.zeta(0, -1), roots[31]);
  EXPECT_EQ(utils.zeta(-3, 33), roots[1]);
  // 5^2 = 25, 3 * 25 = 75 = 11 mod 32.
  EXPECT_EQ(utils.zeta(2, 3), roots[11]);
  EXPECT_EQ(SealBootstrapUtils::powMod(5, 3, 32), 125 % 32);
  EXPECT_EQ(SealBootstrapUtils::powMod(5, 0, 32), 1);
  EXPECT_EQ(SealBootstrapUtils::powMod(64, 3, 32), 0);
  // Residues here can reach 1000002, whose square, about 1e12, overflows a 32-bit int. The loop is
  // an independent reference that multiplies in 64 bits.
  EXPECT_EQ(SealBootstrapUtils::powMod(7, 40, 1000003),
            static_cast<int>([] {
              long long r = 1;
              for (int i = 0; i < 40; ++i)
                r = r * 7 % 1000003;
              return r;
            }()));
  EXPECT_EQ(SealBootstrapUtils::computeR(5), 72);
}

// A radix-2 transform over 2 slots has one layer, log2(2) = 1, and joining needs two.
TEST(BootstrapPlanTest, FewerThanFourSlotsCannotTakeFftLayers)
{
  ScopedWorkDir workDir;
  auto he = bootstrapContext(2);
  EXPECT_THAT(messageOf<std::invalid_argument>(
                [&] { SealBootstrapUtils(*he, configWith(true, true)); }),
              HasSubstr("joinLayers needs at least two layers"));
}

TEST(BootstrapPlanTest, EvaluatorResolvesTargetAndRefusesWhatThePlanCannotHold)
{
  ScopedWorkDir workDir;
  auto he = bootstrapContext();
  BootstrapConfig config = configWith(true, true);
  // A target of -1 asks the evaluator to choose: it takes what the cost leaves of 20 levels, 20 -
  // 16 = 4.
  config.targetChainIndex = -1;
  const SealBootstrapEvaluator evaluator(*he, config);
  EXPECT_EQ(evaluator.getConfig().targetChainIndex, 4);
  EXPECT_EQ(evaluator.getUtils().getEncodingChainIndex(), 20);
  EXPECT_EQ(evaluator.getFirstPrime(), bstest::Q);

  // Complex data turns the coefficient-to-slot FFT off even though the config asks for it. The
  // cost falls to 15, so the chosen target rises to 20 - 15 = 5.
  BootstrapConfig complex = config;
  complex.supportComplexData = true;
  const SealBootstrapEvaluator complexEvaluator(*he, complex);
  EXPECT_FALSE(complexEvaluator.getConfig().coef2slotViaFFT);
  EXPECT_EQ(complexEvaluator.getUtils().getCost(), 15);
  EXPECT_EQ(complexEvaluator.getConfig().targetChainIndex, 5);

  struct Refusal
  {
    int nT;
    bool scaleInMod;
  };
  // The plan's levels do not grow with nT, so 15 is already too many, and scaleInMod makes even 14
  // too many.
  for (const Refusal& r : {Refusal{15, false}, Refusal{20, false}, Refusal{50, false},
                           Refusal{14, true}}) {
    BootstrapConfig refused = config;
    refused.nT = r.nT;
    refused.scaleInMod = r.scaleInMod;
    EXPECT_THAT(messageOf<std::invalid_argument>([&] { SealBootstrapEvaluator(*he, refused); }),
                HasSubstr("than the bootstrap plan reserves"))
      << r.nT;
  }
  // The lower limit comes from the Chebyshev accessor, whose message this is: 12 is below its
  // range and 13 is the first value accepted.
  BootstrapConfig small = config;
  small.nT = 12;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { SealBootstrapEvaluator(*he, small); }),
            "i too small");
  small.nT = 13;
  EXPECT_NO_THROW(SealBootstrapEvaluator(*he, small));
}

TEST(BootstrapPlanTest, EmptyModulusChainIsRefused)
{
  ScopedWorkDir workDir;
  auto he = bootstrapContext();
  he->setModulusChain(std::make_shared<std::vector<uint64_t>>());
  // The evaluator's own name in the message shows that it tests the chain before its utils would.
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { SealBootstrapEvaluator(*he, configWith(true, true)); }),
            "SealBootstrapEvaluator: the context's modulus chain is empty");
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { SealBootstrapUtils(*he, configWith(true, true)); }),
            "SealBootstrapUtils: the context's modulus chain is empty");
}

// ----- Chebyshev tables -----

TEST(BootstrapPlanTest, ChebyshevTablesHoldTheInterpolants)
{
  const auto& sines = Chebyshev::manyCsins();
  const auto& cosines = Chebyshev::manyCcoss();
  ASSERT_EQ(sines.size(), 52u);
  ASSERT_EQ(cosines.size(), 52u);
  // Entries 0 to 3 and 51 are placeholders holding a single zero; real rows run from 4 to 50, and
  // row i has i coefficients.
  for (int i : {0, 1, 2, 3, 51}) {
    EXPECT_THAT(sines[i], ElementsAre(0.0L));
    EXPECT_THAT(cosines[i], ElementsAre(0.0L));
  }
  // Doubles in [0.5, 1) are 1.1e-16 apart, so 6e-17 demands an exact match there and allows one
  // step in [0.25, 0.5). A size mismatch leaves only this lambda, so later rows are still
  // compared.
  auto expectRow = [](const std::vector<long double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t j = 0; j < expected.size(); ++j)
      EXPECT_NEAR(static_cast<double>(actual[j]), expected[j], 6e-17) << j;
  };
  // Row 4 interpolates sin(pi x) at x = 1, 0.5, -0.5 and -1: 2/3 T1 - 2/3 T3 = 8/3 x (1 - x^2),
  // which is 1 at 0.5 and 0 at 1.
  expectRow(sines[4], {0, 2.0 / 3, 0, -2.0 / 3});
  expectRow(cosines[4], {-1.0 / 3, 0, -2.0 / 3, 0});
  expectRow(sines[5], {0, 0.5626400585724002, 0, -0.5626400585724002, 0});
  expectRow(cosines[5], {-0.3028499335394067, 0, -1, 0, 0.3028499335394067});
  expectRow(sines[14], {0, 0.5692306863595055, 0, -0.6669166724059791, 0, 0.10428236873423741, 0,
                        -0.0068406335370689315, 0, 0.00025000689552465887, 0,
                        -5.851393947080853e-06, 0, 9.534772750299402e-08});
  expectRow(cosines[14], {-0.3042421776440939, 0, -0.9708678652630183, 0, 0.3028491552626994, 0,
                          -0.02909193396500501, 0, 0.0013922439902467022, 0,
                          -4.018983099983715e-05, 0, 7.674501708396723e-07, 0});
  // Parity zeros are exact in every entry.
  for (int i = 4; i <= 50; ++i) {
    // Sine is odd and cosine even, so the even sine coefficients and the odd cosine ones vanish.
    ASSERT_EQ(sines[i].size(), static_cast<size_t>(i));
    for (int j = 0; j < i; j += 2)
      EXPECT_EQ(sines[i][j], 0.0L);
    for (int j = 1; j < i; j += 2)
      EXPECT_EQ(cosines[i][j], 0.0L);
  }
  // Large entries settle at the Bessel values 2 J1(pi) and J0(pi).
  const double pi = std::numbers::pi;
  EXPECT_NEAR(static_cast<double>(sines[50][1]), 2 * std::cyl_bessel_j(1.0, pi), 1e-15);
  EXPECT_NEAR(static_cast<double>(cosines[50][0]), std::cyl_bessel_j(0.0, pi), 1e-15);
}

TEST(BootstrapPlanTest, ChebyshevAccessorBounds)
{
  // Both ends of the range are inclusive: 13 and 50 are served, while 12 and 51 throw.
  const Chebyshev chebyshev(13, 50);
  EXPECT_EQ(chebyshev.getCsin(13), Chebyshev::manyCsins()[13]);
  EXPECT_EQ(chebyshev.getCcos(50), Chebyshev::manyCcoss()[50]);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { chebyshev.getCsin(12); }), "i too small");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { chebyshev.getCcos(51); }), "i too big");
}

} // namespace
} // namespace vostrine
