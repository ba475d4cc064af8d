/*
 * Runs bootstrapping on mockup and empty contexts and checks what it changes: the chain index
 * rises to the target, while scale and values stay. Most tests share a fixture that encrypts tiles
 * at a chosen chain index, bootstraps them directly or through the context's evaluator, and then
 * reads the run statistics. Those statistics exist only once tracking has been started, so tests
 * that count operations start it first. Refused calls are checked for their exact message and for
 * leaving tiles and counters as they were. One test lets tile arithmetic trigger bootstrapping by
 * itself.
 */
#include "MockupTestSupport.h"
#include "TestUtils.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupBootstrapEvaluator.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/utils/Assert.h"

#include <gtest/gtest.h>

using namespace vostrine;
using namespace vostrine::mocktest;
using vostrine::testing::messageOf;

namespace {

/// A bootstrappable mockup context of depth 6 whose configuration leaves both
/// bootstrapping chain indexes to the context (target 4, minimum 0).
class SimulatedBootstrapTest : public ::testing::Test
{
protected:
  // The first argument of bootstrapConfigWith is the minimum chain index and the second the
  // target; -1 leaves a value for the context to fill in.
  std::shared_ptr<MockupContext> he =
      makeMockup({.depth = 6, .bootstrap = bootstrapConfigWith(-1, -1)});
  Encoder encoder{*he};

  CTile encrypted(const std::vector<double>& values, int chainIndex) const
  {
    CTile c(*he);
    encoder.encodeEncrypt(c, values, chainIndex);
    return c;
  }

  static MockupCiphertext::Values valuesOf(const CTile& c)
  {
    // The cast is to a reference, so a tile holding another kind of ciphertext throws
    // std::bad_cast here instead of yielding a null pointer.
    return dynamic_cast<const MockupCiphertext&>(c.getAbstractCiphertext()).getValues();
  }

  // Call startOperationCountTrack() first: getRunStats() is null until then, and this dereferences
  // it.
  const RunStats& stats() const { return *he->getRunStats(); }
};

} // namespace

TEST_F(SimulatedBootstrapTest, UnsetTargetBecomesTheContextsChainIndexAfterBootstrapping)
{
  EXPECT_EQ(4, he->getBootstrapConfig().targetChainIndex);
  EXPECT_EQ(0, he->getBootstrapConfig().minChainIndexForBootstrapping);
  MockupBootstrapEvaluator evaluator(*he, bootstrapConfigWith(-1, -1));
  EXPECT_EQ(4, evaluator.getConfig().targetChainIndex);
}

TEST_F(SimulatedBootstrapTest, TargetDisagreeingWithTheContextIsRefused)
{
  EXPECT_EQ("The given BootstrapConfig specifies a target chain index of 5, while the target "
            "chain index of the given HE context is 4",
            messageOf<std::invalid_argument>(
                [&] { MockupBootstrapEvaluator evaluator(*he, bootstrapConfigWith(-1, 5)); }));
}

TEST(SimulatedBootstrapConstruction, ContextMustAnnounceBootstrappingUtilities)
{
  EmptyContext he;
  // Default traits announce no bootstrapping support, so the evaluator's constructor must stop on
  // its assertion.
  he.imitateTraits(HeTraits());
  EXPECT_NE(std::string::npos,
            messageOf<assert_error>([&] { TrackingBootstrapEvaluator evaluator(he, {}); })
                .find("getHeContext().getTraits().getSupportsCKKSBootstrapping()"));
}

TEST_F(SimulatedBootstrapTest, BootstrapRaisesTheChainIndexOnlyAndCountsOnce)
{
  he->startOperationCountTrack();
  // Sets up the ratio checked at the end: the largest magnitude encrypted below is 1.5, and 1.5 /
  // 2.0 = 0.75.
  he->setMaxAllowedBsValue(2.0);
  CTile c = encrypted({0.5, -1.5, 1}, 1);
  c.setScale(64);
  const MockupCiphertext::Values before = valuesOf(c);

  c.bootstrap();

  EXPECT_EQ(4, c.getChainIndex());
  EXPECT_EQ(64, c.getScale());
  EXPECT_EQ(before, valuesOf(c));
  // The operation is booked at the chain index it reaches, 4, not at the 1 it started from. The
  // total of 1 below rules out a second booking at another index.
  EXPECT_EQ(1, stats().getOperationCount(RunStats::bootstrap, 4));
  EXPECT_EQ(1, stats().getOperationCount(RunStats::bootstrap));
  EXPECT_GE(stats().getMaxChainIndex(), 4);
  EXPECT_EQ(0.75, he->getHighestBsSeenToMaxRatio());
}

TEST_F(SimulatedBootstrapTest, HybridUtilisationReturnsTheTileToItsDevice)
{
  he->setDefaultDevice(DEVICE_CPU, 0, true);
  CTile c = encrypted({1}, 1);
  c.bootstrap();
  EXPECT_EQ(Device(DEVICE_CPU, 0), c.getCurrentDevice());
  EXPECT_EQ(4, c.getChainIndex());
}

TEST_F(SimulatedBootstrapTest, BootstrapRealNeedsTheTwoCiphertextTrait)
{
  CTile a = encrypted({1, 2}, 1);
  CTile b = encrypted({3}, 2);
  // The same evaluator first refuses and later accepts the pair, so the trait has to be looked up
  // in the context at each call, not remembered at construction.
  const BootstrapEvaluator& evaluator = he->getBootstrapEvaluator();
  EXPECT_EQ("HE scheme does not support bootstrap optimization for two ciphertexts at once",
            messageOf<std::runtime_error>([&] { evaluator.bootstrapReal(a, b); }));
  EXPECT_EQ(1, a.getChainIndex());

  HeTraits traits = he->getTraits();
  traits.setSupportsBootstrapReal(true);
  he->imitateTraits(traits);
  he->startOperationCountTrack();
  evaluator.bootstrapReal(a, b);
  EXPECT_EQ(4, a.getChainIndex());
  EXPECT_EQ(4, b.getChainIndex());
  // One call on a pair counts as one operation, although two tiles rose to 4.
  EXPECT_EQ(1, stats().getOperationCount(RunStats::bootstrapReal, 4));
  EXPECT_EQ(1, stats().getOperationCount(RunStats::bootstrapReal));
}

TEST_F(SimulatedBootstrapTest, EmptyTilesAreRefusedBeforeAnyChange)
{
  // Tracking starts before the encryption so that index 2 of the full tile is recorded; the
  // maximum checked at the end would show 4 if a refused call had got further.
  he->startOperationCountTrack();
  CTile empty(*he);
  CTile full = encrypted({1}, 2);
  EXPECT_EQ("MockupBootstrapEvaluator::bootstrap - ciphertext is empty.",
            messageOf<std::runtime_error>([&] { empty.bootstrap(); }));

  HeTraits traits = he->getTraits();
  traits.setSupportsBootstrapReal(true);
  he->imitateTraits(traits);
  // The empty tile comes second, so both operands must be checked before the first one is raised.
  EXPECT_EQ("MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.",
            messageOf<std::runtime_error>(
                [&] { he->getBootstrapEvaluator().bootstrapReal(full, empty); }));
  EXPECT_EQ(2, full.getChainIndex());
  EXPECT_EQ(0, stats().getOperationCount(RunStats::bootstrap));
  EXPECT_EQ(0, stats().getOperationCount(RunStats::bootstrapReal));
  EXPECT_EQ(2, stats().getMaxChainIndex());
}

TEST(SimulatedAutomaticBootstrap, TileArithmeticBootstrapsOperandsAtTheMinimumChainIndex)
{
  MockupOptions options{.depth = 6, .bootstrap = bootstrapConfigWith(1, 4)};
  HeConfigRequirement req = mockupRequirement(options);
  req.automaticBootstrapping = true;
  MockupContext he;
  he.init(req);
  Encoder encoder(he);
  CTile a(he), b(he), c(he);
  encoder.encodeEncrypt(a, std::vector<double>{1, 2, 3}, 1);
  encoder.encodeEncrypt(b, std::vector<double>{2, 0.5, -1}, 1);
  encoder.encodeEncrypt(c, std::vector<double>{1, 1, 1}, 3);

  // Both operands stand at the minimum: both are bootstrapped, b on a copy.
  a.multiply(b);
  // Bootstrapping lifts a from 1 to 4 and the product consumes one level, giving 3.
  EXPECT_EQ(3, a.getChainIndex());
  EXPECT_EQ(1, b.getChainIndex());
  // a (3) meets c (3) without bootstrapping; the product lowers it to 2.
  a.multiply(c);
  EXPECT_EQ(2, a.getChainIndex());
  const std::vector<double> values = encoder.decryptDecodeDouble(a);
  // Slot by slot the two products give 1 * 2 * 1 = 2, 2 * 0.5 * 1 = 1 and 3 * -1 * 1 = -3.
  EXPECT_EQ(2, values[0]);
  EXPECT_EQ(1, values[1]);
  EXPECT_EQ(-3, values[2]);

  // A square at the minimum bootstraps first, then consumes one level.
  b.square();
  EXPECT_EQ(3, b.getChainIndex());
  EXPECT_EQ(4, encoder.decryptDecodeDouble(b)[0]);
}

TEST(SimulatedTrackingBootstrap, EmptyContextBootstrapsToItsTarget)
{
  EmptyContext he;
  HeConfigRequirement req = HeConfigRequirement::insecure(1, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = bootstrapConfigWith(-1, -1);
  he.init(req);
  he.startOperationCountTrack();
  Encoder encoder(he);
  CTile c(he);
  encoder.encodeEncrypt(c, std::vector<double>{}, 0);

  c.bootstrap();

  EXPECT_EQ(4, c.getChainIndex());
  EXPECT_EQ(1, he.getRunStats()->getOperationCount(RunStats::bootstrap, 4));
  EXPECT_EQ(4, he.getRunStats()->getMaxChainIndex());
  EXPECT_EQ("HE scheme does not support bootstrap optimization for two ciphertexts at once",
            messageOf<std::runtime_error>(
                [&] { he.getBootstrapEvaluator().bootstrapReal(c, c); }));
}
