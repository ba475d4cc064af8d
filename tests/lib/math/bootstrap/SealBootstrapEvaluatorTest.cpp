/*
 * Runs the bootstrap evaluator on encrypted tiles and compares what decrypts with what went in.
 * The mockup pipeline takes a tile already at the encoding chain index, while the full bootstrap
 * takes one near the bottom of the chain and raises it first; both must end at the target index,
 * 4. Tests share the fixture's helpers, and each gets a fresh context whose public fields steer
 * the modulus raise and make rotations fail on demand. Those fields stay set until changed, so a
 * test that arms a failure must disarm it before going on.
 */
#include "BootstrapTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/VostrineTimer.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vostrine {
namespace {

using bstest::configWith;
using bstest::RemodMockupContext;
using testing::messageOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Values = std::vector<std::complex<double>>;

struct Flags
{
  bool coef2slot;
  bool slot2coef;
};

// Labels a failing case in the trace; {true, false} reads "fft-dense", coefficient-to-slot first.
std::string name(const Flags& f)
{
  return std::string(f.coef2slot ? "fft" : "dense") + "-" + (f.slot2coef ? "fft" : "dense");
}

class SealBootstrapEvaluatorTest : public ::testing::Test
{
protected:
  // Members are initialized in declaration order, so he must stay above encoder, which
  // dereferences it.
  bstest::ScopedWorkDir workDir;
  std::shared_ptr<RemodMockupContext> he = bstest::bootstrapContext<RemodMockupContext>();
  Encoder encoder{*he};

  CTile encrypt(const Values& values, int ci) const
  {
    CTile tile(*he);
    encoder.encodeEncrypt(tile, values, ci);
    return tile;
  }
  // Decodes as complex so that a stray imaginary part counts as an error instead of being dropped.
  Values decrypt(const CTile& tile) const { return encoder.decryptDecodeComplex(tile); }
};

// The pairs accepted for real data. Dense followed by FFT is missing because the constructor
// throws on it, as a test below checks.
const std::vector<Flags> REAL_FLAGS{{true, true}, {true, false}, {false, false}};

// ----- Mockup pipeline (no drop, no modulus raise) -----

TEST_F(SealBootstrapEvaluatorTest, MockupPipelineWithMockReduction)
{
  const Values input = bstest::asComplex(bstest::rampValues(bstest::SLOTS));
  for (const Flags& f : REAL_FLAGS) {
    SCOPED_TRACE(name(f));
    BootstrapConfig config = configWith(f.coef2slot, f.slot2coef);
    config.useMockMod = true;
    const SealBootstrapEvaluator evaluator(*he, config);
    // The start depends on the flags, 20, 19 or 18, but the tile must land on 4 in each case, so
    // the mock reduction has to spend the same levels as the real one.
    CTile tile = encrypt(input, evaluator.getUtils().getEncodingChainIndex());
    evaluator.bootstrapMockup(tile);
    EXPECT_EQ(tile.getChainIndex(), 4);
    EXPECT_LT(bstest::maxDifference(decrypt(tile), input), 1e-9);
  }
}

TEST_F(SealBootstrapEvaluatorTest, MockupPipelineWithEvalMod)
{
  const Values input = bstest::asComplex(bstest::rampValues(bstest::SLOTS));
  for (const Flags& f : REAL_FLAGS) {
    SCOPED_TRACE(name(f));
    const SealBootstrapEvaluator evaluator(*he, configWith(f.coef2slot, f.slot2coef));
    CTile tile = encrypt(input, evaluator.getUtils().getEncodingChainIndex());
    evaluator.bootstrapMockup(tile);
    EXPECT_EQ(tile.getChainIndex(), 4);
    // The bound is looser than the 1e-9 of the mock reduction because a polynomial approximation
    // of a sine now stands in for the exact remainder.
    EXPECT_LT(bstest::maxDifference(decrypt(tile), input), 1e-5);
  }
}

TEST_F(SealBootstrapEvaluatorTest, DenseCoef2SlotWithFftSlot2CoefIsRefused)
{
  // The FFT slot-to-coefficient layers expect bit-reversed slots.
  EXPECT_EQ(messageOf<std::invalid_argument>(
              [&] { SealBootstrapEvaluator(*he, configWith(false, true)); }),
            "!coef2slotViaFFT & slot2coefViaFFT not supported together");
}

TEST_F(SealBootstrapEvaluatorTest, MockSineTakesPrecedenceOverMockMod)
{
  // t / q = 0.1 for a constant: the sine variant gives (q / 2 pi) sin(0.2 pi) / scale.
  const double value = 0.1 * static_cast<double>(bstest::Q) / bstest::SCALE;
  // sin(0.2 pi) / (2 pi) is about 0.0935 against the exact remainder 0.1, in units of q / scale,
  // so the two variants are easy to tell apart. With both flags set the sine result is expected.
  const double sine = static_cast<double>(bstest::Q) / (2 * std::numbers::pi) *
                      std::sin(0.2 * std::numbers::pi) / bstest::SCALE;
  struct Case
  {
    bool mockSin;
    bool mockMod;
    double expected;
  };
  for (const Case& c :
       {Case{true, true, sine}, Case{true, false, sine}, Case{false, true, value}}) {
    BootstrapConfig config = configWith(true, true);
    config.useMockSin = c.mockSin;
    config.useMockMod = c.mockMod;
    // With both FFT flags on the encoding chain index is 20, the index used for the tile below.
    const SealBootstrapEvaluator evaluator(*he, config);
    // A constant is the coefficient of degree 0 alone.
    CTile tile = encrypt(Values(bstest::SLOTS, value), 20);
    evaluator.bootstrapMockup(tile);
    EXPECT_NEAR(decrypt(tile)[0].real(), c.expected, 1e-9) << c.mockSin << c.mockMod;
  }
}

// ----- Full bootstrap through the noise-free modulus raise -----

TEST_F(SealBootstrapEvaluatorTest, BootstrapRemovesMultiplesOfTheFirstPrime)
{
  he->K = 4;
  const Values real = bstest::asComplex(bstest::rampValues(bstest::SLOTS));
  // The imaginary parts fall from 0.5 in steps of 0.06, so losing or swapping them would exceed
  // the 1e-3 bound.
  Values complex = real;
  for (size_t j = 0; j < complex.size(); ++j)
    complex[j].imag(0.5 - 0.06 * j);

  struct Case
  {
    std::string name;
    BootstrapConfig config;
    // Points at one of the two locals above, which must outlive the case list.
    const Values* input;
  };
  std::vector<Case> cases;
  for (const Flags& f : REAL_FLAGS)
    cases.push_back({name(f), configWith(f.coef2slot, f.slot2coef), &real});
  // The evaluator runs coefficient-to-slot densely for complex data whatever the flag says, so the
  // label names only the slot-to-coefficient variant.
  for (bool slot2coef : {true, false}) {
    BootstrapConfig config = configWith(true, slot2coef);
    config.supportComplexData = true;
    cases.push_back({std::string("complex-") + (slot2coef ? "fft" : "dense"), config, &complex});
  }
  BootstrapConfig duplicate = configWith(true, true);
  duplicate.duplicateRealInput = true;
  cases.push_back({"duplicate-reals", duplicate, &real});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tile enters at chain index 1 and leaves at 4: unlike the mockup pipeline, the full
    // bootstrap gains levels.
    const SealBootstrapEvaluator evaluator(*he, c.config);
    CTile tile = encrypt(*c.input, 1);
    evaluator.bootstrap(tile);
    EXPECT_EQ(tile.getChainIndex(), 4);
    EXPECT_LT(bstest::maxDifference(decrypt(tile), *c.input), 1e-3);
  }
}

TEST_F(SealBootstrapEvaluatorTest, VerboseBootstrapRefusesAnOutOfRangeMultiple)
{
  // A forced multiple of 19 q, scaled by 2 / (72 q), becomes 38 / 72 = 0.528, just past the limit
  // of 0.5; 18 would sit on it.
  he->forced[3] = 19;
  BootstrapConfig config = configWith(true, true);
  config.verbose = VERBOSITY_LOW;
  // Declared outside the block so that it survives the capture, which ends before the assertions
  // print anything.
  std::string message;
  {
    testing::CoutCapture capture;
    const SealBootstrapEvaluator evaluator(*he, config);
    CTile tile = encrypt(bstest::asComplex(bstest::rampValues(bstest::SLOTS)), 2);
    message = messageOf<std::runtime_error>([&] { evaluator.bootstrap(tile); });
  }
  const std::string prefix = "mod1 abs(cis input)>0.5: ";
  ASSERT_THAT(message, StartsWith(prefix));
  // The tile's own values add a little to the multiple of q, hence a tolerance instead of
  // equality.
  EXPECT_NEAR(std::stod(message.substr(prefix.size())), 38.0 / 72, 1e-4);
}

TEST_F(SealBootstrapEvaluatorTest, TracesLeaveThePrintSettingsAsTheyFoundThem)
{
  testing::PrintOptionsGuard restore;
  // An unusual factor makes both a changed setting and a reset to the default visible.
  getPrintOptions().factor = 3.5;
  const std::streamsize precision = std::cout.precision();
  // The address is kept, so the later check asks for the very same section and catches one left
  // open.
  VostrineTimer::SectionInfo* section = &VostrineTimer::getCurrentSection();
  he->K = 1;
  for (Verbosity verbosity : {VERBOSITY_LOW, VERBOSITY_REGULAR, VERBOSITY_EXTRA_DETAILED}) {
    BootstrapConfig config = configWith(true, true);
    config.verbose = verbosity;
    std::string text;
    {
      testing::CoutCapture capture;
      const SealBootstrapEvaluator evaluator(*he, config);
      CTile tile = encrypt({0.25, -0.5}, 3);
      evaluator.bootstrap(tile);
      EXPECT_LT(bstest::maxDifference(decrypt(tile), {0.25, -0.5}), 1e-3);
      // A failing bootstrap pops its timer sections too.
      he->rotationsBeforeFailure = 3;
      // The counter holds how many rotations still succeed: with 3, the fourth one throws, in the
      // middle of the pipeline.
      CTile other = encrypt({0.25}, 3);
      EXPECT_THROW(evaluator.bootstrap(other), std::runtime_error);
      // Disarms the failure; otherwise the next verbosity's successful bootstrap would throw.
      he->rotationsBeforeFailure = -1;
      text = capture.text();
    }
    EXPECT_THAT(text, HasSubstr("3. Coef2Slot"));
    EXPECT_THAT(text, HasSubstr("EncodingChainIndex=20"));
    EXPECT_EQ(getPrintOptions().factor, 3.5);
    EXPECT_EQ(std::cout.precision(), precision);
    EXPECT_EQ(&VostrineTimer::getCurrentSection(), section);
  }

  // Without traces nothing is printed.
  testing::CoutCapture capture;
  const SealBootstrapEvaluator quiet(*he, configWith(true, true));
  CTile tile = encrypt({0.25}, 3);
  quiet.bootstrap(tile);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(SealBootstrapEvaluatorTest, TilesBootstrappedInParallelEqualOneByOne)
{
  he->K = 3;
  const SealBootstrapEvaluator evaluator(*he, configWith(true, true));
  std::vector<CTile> tiles;
  // Each tile gets its own phase, 0.3 t, so results mixed up between threads would differ.
  for (int t = 0; t < 8; ++t) {
    Values values(bstest::SLOTS);
    for (int j = 0; j < bstest::SLOTS; ++j)
      values[j] = std::sin(0.3 * t + j) * 0.9;
    tiles.push_back(encrypt(values, 2));
  }
  std::vector<CTile> alone = tiles;
  // The one-by-one run finishes before the thread count is set, and gives the reference.
  for (CTile& tile : alone)
    evaluator.bootstrap(tile);
  std::vector<CTile> together = tiles;
  const bstest::ThreadCount threads(4);
  parallelFor(8, [&](int t) { evaluator.bootstrap(together[t]); });
  for (int t = 0; t < 8; ++t) {
    // Compared for exact equality: sharing one evaluator between threads may not change even the
    // last bit.
    EXPECT_EQ(decrypt(together[t]), decrypt(alone[t])) << t;
    EXPECT_EQ(together[t].getChainIndex(), 4);
  }
}

TEST_F(SealBootstrapEvaluatorTest, ThrowingRotationSurfacesAtAnyThreadCount)
{
  const Values input = bstest::asComplex(bstest::rampValues(bstest::SLOTS));
  for (const Flags& f : REAL_FLAGS) {
    const SealBootstrapEvaluator evaluator(*he, configWith(f.coef2slot, f.slot2coef));
    // The rotations of one pipeline, counted on a successful run.
    const long long many = 1000000;
    he->rotationsBeforeFailure = many;
    CTile counted = encrypt(input, evaluator.getUtils().getEncodingChainIndex());
    evaluator.bootstrapMockup(counted);
    // The counter drops by one per rotation, so the difference from the start is the number the
    // pipeline makes.
    const long long rotations = many - he->rotationsBeforeFailure;
    // At least 3 rotations keep the three failure points distinct: for 3 they are 0, 1 and 2.
    ASSERT_GT(rotations, 2);
    for (int threads : {1, 2, 4}) {
      // The first rotation, one in the middle and the last one.
      for (long long failAt : {0LL, rotations / 2, rotations - 1}) {
        SCOPED_TRACE(name(f) + " threads " + std::to_string(threads) + " failing rotation " +
                     std::to_string(failAt));
        const bstest::ThreadCount count(threads);
        CTile tile = encrypt(input, evaluator.getUtils().getEncodingChainIndex());
        // Armed after the encryption, so the countdown covers the pipeline alone.
        he->rotationsBeforeFailure = failAt;
        // The exception may start on a worker thread, yet the caller must receive it with its type
        // and message intact.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { evaluator.bootstrapMockup(tile); }),
                  "rotation refused by the test context");
        he->rotationsBeforeFailure = -1;
      }
    }
  }
}

TEST_F(SealBootstrapEvaluatorTest, PairsOfRealTilesAreNotBootstrappedTogether)
{
  const SealBootstrapEvaluator evaluator(*he, configWith(true, true));
  CTile a = encrypt({0.1}, 2);
  CTile b = encrypt({0.2}, 2);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { evaluator.bootstrapReal(a, b); }),
            "bootstrapReal not implemented");
}
} // namespace
} // namespace vostrine
