/*
 * Checks the bookkeeping that a tracking context adds around ciphertext operations. The first
 * tests follow counting through start, stop, resume and restart: operations are counted only while
 * tracking is on, a report clears the counts, and a resume needs an earlier start. The others
 * cover the rotation steps handed to the statistics, devices, measures, traits, and the byte
 * layout of a saved body. Failed loads must leave the chain index they found.
 */
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/impl/AbstractEncoder.h"

#include "MockupTestSupport.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vostrine {
namespace {

using mocktest::makeMockup;
using mocktest::statsBody;
using testing::bytes;
using testing::messageOf;

// The exact report of a context whose tracking was not started; a failed resume must lead to this
// same text.
const std::string HINT =
  "Performance tracking is disabled.\n"
  "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable tracking.\n";

/// A context with two encrypted ciphertexts at chain index 2.
class TrackingFixture : public ::testing::Test
{
protected:
  // Members are initialised in declaration order: the encoder comes from the context, and both
  // ciphertexts need the context and the encoder, so this order must stay.
  std::shared_ptr<MockupContext> he = makeMockup();
  std::shared_ptr<AbstractEncoder> enc = he->getEncoder();
  std::shared_ptr<AbstractCiphertext> a = encrypted({1, 2});
  std::shared_ptr<AbstractCiphertext> b = encrypted({3, 4});

  std::shared_ptr<AbstractCiphertext> encrypted(const std::vector<double>& values)
  {
    auto c = he->createAbstractCipher();
    enc->encodeEncrypt(*c, values, 2);
    return c;
  }
};

TEST_F(TrackingFixture, WithoutTrackingNothingIsCountedAndTheHintIsPrinted)
{
  a->add(*b);
  std::ostringstream out;
  he->printStatsAndClear(out);
  EXPECT_EQ(out.str(), HINT);
  EXPECT_EQ(he->getRunStats(), nullptr);
  EXPECT_FALSE(he->isOperationCountTrackOn());
}

TEST_F(TrackingFixture, StopAndResumeKeepTheCounts)
{
  he->startOperationCountTrack();
  a->add(*b);
  a->add(*b);
  he->stopOperationCountTrack();
  a->add(*b);
  he->resumeOperationCountTrack();
  a->add(*b);
  // Four additions ran, but the one between stop and resume is left out, which gives 3.
  EXPECT_EQ(statsBody(*he), "add            :    3\n");
  // The report cleared the counts, and tracking stays on.
  EXPECT_EQ(he->getStatsAndClear(), "Run stats\n");
  a->add(*b);
  EXPECT_EQ(statsBody(*he), "add            :    1\n");
}

TEST_F(TrackingFixture, RestartingDropsTheCounts)
{
  he->startOperationCountTrack();
  a->negate();
  // A second start begins from empty counts, unlike a resume, so the negate above is missing from
  // the report.
  he->startOperationCountTrack();
  a->sub(*b);
  EXPECT_EQ(statsBody(*he), "sub            :    1\n");
}

TEST_F(TrackingFixture, ResumingBeforeStartingFails)
{
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->resumeOperationCountTrack(); }),
            "Operation count tracking has not been started: call startOperationCountTrack() "
            "before resuming it");
  // The failed resume must not switch tracking on halfway: the next addition goes uncounted and
  // the report is still the hint.
  EXPECT_FALSE(he->isOperationCountTrackOn());
  a->add(*b);
  EXPECT_EQ(he->getStatsAndClear(), HINT);
}

TEST_F(TrackingFixture, CountingAtChainIndexMinusOneFailsOnlyWhileTracking)
{
  // Without chain index support the operation is booked at index -1, for which the statistics have
  // no slot. The addition itself works, so only the counting can throw.
  he->setSupportsChainIndices(false);
  a->add(*b); // not tracking: passes
  he->startOperationCountTrack();
  EXPECT_THROW(a->add(*b), std::out_of_range);
  he->stopOperationCountTrack();
  EXPECT_NO_THROW(a->add(*b));
}

TEST(TrackingContextTest, StartNeedsAnInitialisedContext)
{
  MockupContext he;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.startOperationCountTrack(); }),
            "HE context has not been initialized yet");
  // The refused start leaves no statistics object behind.
  EXPECT_EQ(he.getRunStats(), nullptr);
}

TEST(TrackingContextTest, RotationKeysComeFromThePublicFunctions)
{
  struct Case
  {
    RotationSetType policy;
    std::vector<int> custom;
    std::vector<int> expected;
  };
  // Vectors are compared element by element, so the order of steps matters too. Custom steps come
  // back as given, with no inverse added: 3 and -5, but not -3 or 5.
  const std::vector<Case> cases = {{NO_ROTATIONS, {}, {}},
                                   {DEFAULT_ROTATIONS, {}, {1, -1, 2, -2, 4}},
                                   {CUSTOM_ROTATIONS, {3, -5}, {3, -5}}};
  for (const Case& c : cases) {
    auto he = makeMockup({.rotations = c.policy, .customSteps = c.custom});
    he->startOperationCountTrack();
    std::vector<int> steps = he->getRunStats()->getRotateDependencyMapper().getAvailableSteps();
    EXPECT_EQ(steps, c.expected) << "policy " << c.policy;
  }
}

TEST(TrackingContextTest, DevicesMeasuresAndTraits)
{
  auto he = makeMockup();
  EXPECT_EQ(he->getNumDevicesOfType(DEVICE_GPU), 1);
  EXPECT_EQ(he->getNumDevicesOfType(DEVICE_CPU), 1);

  EXPECT_TRUE(he->getEstimatedMeasures().empty());
  const std::map<std::string, int64_t> measures = {{"time.addRaw.8.1", 12}};
  he->setEstimatedMeasures(measures);
  EXPECT_EQ(he->getEstimatedMeasures(), measures);

  // Imitation is partial: GPU support is taken over, but the circuit flag set here is not, and the
  // context goes on reporting itself as a mockup.
  HeTraits other;
  other.setIsCircuit(true);
  other.setSupportsGpu(true);
  he->imitateTraits(other);
  EXPECT_FALSE(he->getTraits().getIsCircuit());
  EXPECT_TRUE(he->getTraits().getSupportsGpu());
  EXPECT_TRUE(he->getTraits().getIsMockup());
  EXPECT_FALSE(he->getTraits().getSupportsExplicitChainIndices());
}

TEST(TrackingContextTest, SavedBodyStartsWithTheStoredChainIndex)
{
  auto he = makeMockup();
  auto empty = he->createAbstractCipher();
  std::ostringstream out;
  // The 20 bytes are a 4-byte chain index, an 8-byte scale and an 8-byte value count, all
  // little-endian.
  EXPECT_EQ(empty->save(out), 20);
  // Chain index -1, scale 1.0, no values.
  EXPECT_EQ(out.str(), bytes("ff ff ff ff 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 00"));
}

TEST(TrackingContextTest, TrackingBodyRefusesChainIndexesBelowMinusOne)
{
  auto he = makeMockup();
  auto c = he->createAbstractCipher();
  // The first four bytes are -2 in little-endian order. The rest matches the valid empty body of
  // the test above, so the index alone causes the refusal.
  std::istringstream in(bytes("fe ff ff ff 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 00"));
  EXPECT_THROW(c->load(in), std::runtime_error);
  EXPECT_EQ(c->getChainIndex(), -1);
}

TEST(TrackingContextTest, DevicesAreRecordedOnly)
{
  auto he = makeMockup();
  auto c = he->createAbstractCipher();
  auto p = he->createAbstractPlain();
  EXPECT_EQ(c->getCurrentDevice(), Device(DEVICE_CPU, 0));
  // Device 3 is accepted although a mockup context reports a single GPU: the id is stored and not
  // checked against the device count.
  c->toDevice(DEVICE_GPU, 3);
  p->toDevice(DEVICE_GPU, 2);
  EXPECT_EQ(c->getCurrentDevice(), Device(DEVICE_GPU, 3));
  EXPECT_EQ(p->getCurrentDevice(), Device(DEVICE_GPU, 2));
}

} // namespace
} // namespace vostrine

namespace vostrine {
namespace {

TEST(TrackingContextTest, ChainIndexFieldLoadIsUndoneWhenCountingFails)
{
  // These bytes hold the value 7. The callback stands for the counting step; when it throws, the
  // caller's variable must still read 3.
  std::istringstream in(bytes("07 00 00 00"));
  int chainIndex = 3;
  EXPECT_THROW(TrackingContext::loadChainIndexField(
                 in, chainIndex, [] { throw std::out_of_range("vector"); }),
               std::out_of_range);
  EXPECT_EQ(chainIndex, 3);

  std::istringstream again(bytes("07 00 00 00"));
  // With a callback that succeeds, the result is the number of bytes read, 4, and the variable
  // takes the new value.
  EXPECT_EQ(TrackingContext::loadChainIndexField(again, chainIndex, [] {}), 4);
  EXPECT_EQ(chainIndex, 7);

  // Two of four bytes are present, so the read fails and the 7 from the previous load stays.
  std::istringstream truncated(bytes("07 00"));
  EXPECT_THROW(TrackingContext::loadChainIndexField(truncated, chainIndex, [] {}),
               std::exception);
  EXPECT_EQ(chainIndex, 7);
}

} // namespace
} // namespace vostrine
