/*
 * Checks a backend that computes on plain values while imitating the rules of a levelled scheme,
 * so results, chain indexes, scales, devices and operation reports can be compared exactly. Most
 * tests build operands through the backend encoder, start tracking, apply operations and then read
 * the report, the values or both. Tracking lives in the context and also records encoding and
 * decryption, so the point where it is started and the report is read matters. Failure cases check
 * that refused operations and loads leave their receiver unchanged. The last group runs whole
 * computations through the tile classes, which align chain indexes themselves.
 */
#include "hebase/mockup/MockupCiphertext.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assert.h"

#include "MockupTestSupport.h"
#include "TestBackend.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <sstream>

namespace vostrine {
namespace {

using mocktest::makeMockup;
using mocktest::statsBody;
using testing::messageOf;
using testing::savedBytes;
using Complex = std::complex<double>;
using Complexes = std::vector<Complex>;
using LongValues = MockupValues;

/// A 4-slot mockup context of depth 4 with its backend encoder.
class MockupFixture : public ::testing::Test
{
protected:
  // Depth 4 gives chain indexes 0 to 4. The helpers below default to 3, so tests have room to go
  // down and can also try a rise that is within the range but still not allowed for ciphertexts.
  std::shared_ptr<MockupContext> he = makeMockup({.slots = 4, .depth = 4});
  std::shared_ptr<AbstractEncoder> enc = he->getEncoder();

  // The context hands out the abstract type; the cast gives tests access to getValues, setValues
  // and the stored chain index.
  std::shared_ptr<MockupCiphertext> cipher(const Complexes& values, int chainIndex = 3)
  {
    auto c = std::dynamic_pointer_cast<MockupCiphertext>(he->createAbstractCipher());
    enc->encodeEncrypt(*c, values, chainIndex);
    return c;
  }

  std::shared_ptr<MockupPlaintext> plain(const Complexes& values, int chainIndex = 3)
  {
    auto p = std::dynamic_pointer_cast<MockupPlaintext>(he->createAbstractPlain());
    enc->encode(*p, values, chainIndex);
    return p;
  }

  // Adds a decrypt and a decode to the statistics while tracking is on. Where a test compares the
  // report, read it first or stop tracking.
  Complexes decrypted(const AbstractCiphertext& c) { return enc->decryptDecodeComplex(c); }

  /// The report lines of the operations since the last report.
  std::string counted() { return statsBody(*he); }
};

// ----- Encoder -----

TEST_F(MockupFixture, EncodeFillsTheSlotsWithZerosAndDecodes)
{
  enc->setDefaultScale(64);
  enc->setDefaultDevice(DEVICE_GPU, 1);
  he->startOperationCountTrack();
  auto p = std::dynamic_pointer_cast<MockupPlaintext>(he->createAbstractPlain());
  enc->encode(*p, std::vector<double>{1, 2}, 3);
  // Two values were given, and the remaining two slots are filled with zeros.
  EXPECT_EQ(p->getRawVals(), (LongValues{{1, 0}, {2, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(p->getChainIndex(), 3);
  EXPECT_EQ(p->getScale(), 64);
  EXPECT_EQ(p->getCurrentDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(enc->decodeDouble(*p), (std::vector<double>{1, 2, 0, 0}));
  EXPECT_EQ(enc->decodeComplex(*p), (Complexes{1, 2, 0, 0}));
  EXPECT_EQ(he->getRunStats()->getMinChainIndex(), 3);
  // Both decodes count as decodeDouble, on the GPU.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::decodeDouble, 3), 2);
  EXPECT_EQ(counted(),
            "encode         :    1\n"
            "decodeDouble   :    2\n");
}

TEST_F(MockupFixture, EncodingMoreValuesThanSlotsFailsAndChangesNothing)
{
  auto p = plain({7}, 2);
  // Five values for four slots trip the size assertion. The plaintext had valid content before, so
  // the checks below can tell whether the failed call wrote any part of the new values, index
  // included.
  const std::string message =
    messageOf<assert_error>([&] { enc->encode(*p, std::vector<double>{1, 2, 3, 4, 5}, 3); });
  EXPECT_NE(message.find("Assertion failed: p.rawVals.size() == p.slotCount()"), std::string::npos)
    << message;
  EXPECT_EQ(p->getRawVals(), (LongValues{{7, 0}, {0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(p->getChainIndex(), 2);
}

TEST_F(MockupFixture, DefaultScaleOfTheEncoder)
{
  // Must come before the encoder is built, because this test expects a new encoder to start with
  // the context's scale.
  he->setDefaultScale(32);
  MockupEncoder fresh(*he);
  EXPECT_EQ(fresh.getDefaultScale(0), 32);
  fresh.setDefaultScale(8);
  EXPECT_EQ(fresh.getDefaultScale(3), 8);
  // Restoring leads to 1.0, not to the 32 that the encoder started with from the context.
  fresh.restoreDefaultScale();
  EXPECT_EQ(fresh.getDefaultScale(1), 1.0);
}

TEST_F(MockupFixture, EncryptAndDecryptCopyValuesChainIndexAndScale)
{
  enc->setDefaultScale(16);
  auto p = plain({{1, -2}, 3}, 2);
  he->startOperationCountTrack();
  // The device is switched after encoding, so the ciphertext follows the encoder's current
  // default. Values, chain index and scale come from the plaintext instead. Decryption below works
  // the same way in the other direction.
  enc->setDefaultDevice(DEVICE_GPU, 0);
  auto c = std::dynamic_pointer_cast<MockupCiphertext>(he->createAbstractCipher());
  enc->encrypt(*c, *p);
  EXPECT_EQ(c->getValues(), p->getRawVals());
  EXPECT_EQ(c->getChainIndex(), 2);
  EXPECT_EQ(c->getScale(), 16);
  EXPECT_EQ(c->getCurrentDevice(), Device(DEVICE_GPU, 0));

  auto back = std::dynamic_pointer_cast<MockupPlaintext>(he->createAbstractPlain());
  enc->setDefaultDevice(DEVICE_CPU, 0);
  enc->decrypt(*back, *c);
  EXPECT_EQ(back->getRawVals(), c->getValues());
  EXPECT_EQ(back->getChainIndex(), 2);
  EXPECT_EQ(back->getScale(), 16);
  EXPECT_EQ(back->getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(counted(),
            "encrypt        :    1\n"
            "decrypt        :    1\n");
}

TEST_F(MockupFixture, OtherBackendsObjectsAreRefused)
{
  // A second backend provides objects with the same abstract interface but another concrete type,
  // which the mockup has to detect at run time.
  auto other = testbackend::TestContext::create();
  auto foreignCipher = other->createAbstractCipher();
  auto foreignPlain = other->createAbstractPlain();
  auto c = cipher({1});
  auto p = plain({1});
  const std::vector<std::function<void()>> calls = {
    [&] { enc->encode(*foreignPlain, std::vector<double>{1}, 1); },
    [&] { enc->decodeDouble(*foreignPlain); },
    [&] { enc->encrypt(*foreignCipher, *p); },
    [&] { enc->encrypt(*c, *foreignPlain); },
    [&] { enc->decrypt(*p, *foreignCipher); },
    [&] { c->add(*foreignCipher); },
    [&] { c->multiplyPlain(*foreignPlain); }};
  // Started after the operands are made, so that a report with nothing but its heading proves that
  // no refused call was counted.
  he->startOperationCountTrack();
  for (const auto& call : calls)
    EXPECT_THROW(call(), std::invalid_argument);
  EXPECT_EQ(he->getStatsAndClear(), "Run stats\n");
  EXPECT_EQ(decrypted(*c), (Complexes{1, 0, 0, 0}));
}

// ----- Arithmetic -----

TEST_F(MockupFixture, OperationsComputeExactlyAndCountThemselves)
{
  struct Case
  {
    std::string name;
    std::function<void(AbstractCiphertext&)> op;
    Complexes expected;
    int chainIndex;
    // Exact report text after the operation. Lines appear in the report's own order, not in the
    // order of execution, and an empty string means the operation adds no line.
    std::string report;
  };
  // Every case starts from [1+2i, 3-i, -2, 0] at chain index 3.
  auto operand = cipher({2, {0, 1}, 5, 1});
  // These operands are shared by the cases, so an operation that changed its argument would spoil
  // the ones after it.
  auto plainOperand = plain({2, {0, 1}, 5, 1});
  auto other = [&] { return operand; };
  auto otherPlain = [&] { return plainOperand; };
  // Slot 1 of multiply is (3-i) * i = 1+3i, and slot 0 of square is (1+2i)^2 = -3+4i. The index
  // falls to 2 only where a rescale is reported. An integer scalar needs none, while a double
  // scalar is encoded first, multiplied as a plaintext and then rescaled.
  const std::vector<Case> cases = {
    {"add", [&](AbstractCiphertext& c) { c.add(*other()); }, {{3, 2}, {3, 0}, 3, 1}, 3,
     "add            :    1\n"},
    {"sub", [&](AbstractCiphertext& c) { c.sub(*other()); }, {{-1, 2}, {3, -2}, -7, -1}, 3,
     "sub            :    1\n"},
    {"multiply", [&](AbstractCiphertext& c) { c.multiply(*other()); },
     {{2, 4}, {1, 3}, -10, 0}, 2,
     "relinearize    :    1\nmultiply       :    1\nrescale        :    1\n"},
    {"multiplyRaw", [&](AbstractCiphertext& c) { c.multiplyRaw(*other()); },
     {{2, 4}, {1, 3}, -10, 0}, 3, "multiply       :    1\n"},
    {"addPlain", [&](AbstractCiphertext& c) { c.addPlain(*otherPlain()); },
     {{3, 2}, {3, 0}, 3, 1}, 3, "addPlain       :    1\n"},
    {"subPlainRaw", [&](AbstractCiphertext& c) { c.subPlainRaw(*otherPlain()); },
     {{-1, 2}, {3, -2}, -7, -1}, 3, "subPlain       :    1\n"},
    {"multiplyPlain", [&](AbstractCiphertext& c) { c.multiplyPlain(*otherPlain()); },
     {{2, 4}, {1, 3}, -10, 0}, 2, "multiplyPlain  :    1\nrescale        :    1\n"},
    {"square", [](AbstractCiphertext& c) { c.square(); }, {{-3, 4}, {8, -6}, 4, 0}, 2,
     "relinearize    :    1\nsquare         :    1\nrescale        :    1\n"},
    {"squareRaw", [](AbstractCiphertext& c) { c.squareRaw(); }, {{-3, 4}, {8, -6}, 4, 0}, 3,
     "square         :    1\n"},
    {"negate", [](AbstractCiphertext& c) { c.negate(); }, {{-1, -2}, {-3, 1}, 2, 0}, 3,
     "negate         :    1\n"},
    {"conjugate", [](AbstractCiphertext& c) { c.conjugate(); }, {{1, -2}, {3, 1}, -2, 0}, 3,
     ""},
    {"multiplyImaginaryUnit", [](AbstractCiphertext& c) { c.multiplyImaginaryUnit(); },
     {{-2, 1}, {1, 3}, {0, -2}, 0}, 3, "multiplyImaginaryUnit:    1\n"},
    {"multiplyScalar(int)", [](AbstractCiphertext& c) { c.multiplyScalar(3); },
     {{3, 6}, {9, -3}, -6, 0}, 3, "multiplyPlain  :    1\n"},
    {"multiplyScalar(double)", [](AbstractCiphertext& c) { c.multiplyScalar(3.0); },
     {{3, 6}, {9, -3}, -6, 0}, 2,
     "encode         :    1\nmultiplyPlain  :    1\nrescale        :    1\n"},
    {"addScalar(int)", [](AbstractCiphertext& c) { c.addScalar(2); },
     {{3, 2}, {5, -1}, 0, 2}, 3, "encode         :    1\naddPlain       :    1\n"},
    {"multiplyByChangingScale", [](AbstractCiphertext& c) { c.multiplyByChangingScale(0.5); },
     {{0.5, 1}, {1.5, -0.5}, -1, 0}, 3, ""},
    {"relinearize", [](AbstractCiphertext& c) { c.relinearize(); }, {{1, 2}, {3, -1}, -2, 0},
     3, "relinearize    :    1\n"},
    {"rescale", [](AbstractCiphertext& c) { c.rescale(); }, {{1, 2}, {3, -1}, -2, 0}, 2,
     "rescale        :    1\n"}};
  for (const Case& c : cases) {
    auto x = cipher({{1, 2}, {3, -1}, -2, 0});
    // A scale unlike the default makes changes visible. The mockup keeps it at 128 through all
    // cases, including rescale and multiplyByChangingScale.
    x->setScale(128);
    he->startOperationCountTrack();
    c.op(*x);
    // Stops before the values are decrypted and before the next case encrypts its input, so
    // neither ends up in a report.
    he->stopOperationCountTrack();
    EXPECT_EQ(counted(), c.report) << c.name;
    EXPECT_EQ(decrypted(*x), c.expected) << c.name;
    EXPECT_EQ(x->getChainIndex(), c.chainIndex) << c.name;
    EXPECT_EQ(x->getScale(), 128) << c.name;
  }
}

TEST_F(MockupFixture, ProductOfComplexValuesUsesOneChainIndex)
{
  auto a = cipher({{1, 2}});
  auto b = cipher({{3, -1}});
  he->startOperationCountTrack();
  a->multiply(*b);
  // (1+2i)(3-i) = 3 - i + 6i + 2 = 5+5i. The complex product is one multiplication with one
  // rescale, not several real ones.
  EXPECT_EQ(a->getValues()[0], std::complex<long double>(5, 5));
  EXPECT_EQ(a->getChainIndex(), 2);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::multiplyRaw, 3), 1);
  // The rescale is filed under 3, the index before it drops, while the minimum seen is 2, the
  // index after it.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::rescaleRaw, 3), 1);
  EXPECT_EQ(he->getRunStats()->getMinChainIndex(), 2);
}

TEST_F(MockupFixture, ValuesAreKeptInExtendedPrecision)
{
  // 2^-60 is lost next to 1 in a double but kept in a long double.
  const long double tiny = std::ldexp(1.0L, -60);
  // Guards the premise: if a double could hold 1 + 2^-60, the test would prove nothing.
  ASSERT_EQ(1.0 + static_cast<double>(tiny), 1.0);
  auto a = cipher({1});
  // Sets the values directly because the encoder takes doubles, which would round the small part
  // away. Adding -1 then leaves exactly 2^-60, provided long double is wider than double on the
  // platform.
  a->setValues({{1 + tiny, 0}, {0, 0}, {0, 0}, {0, 0}});
  auto b = cipher({-1});
  a->add(*b);
  EXPECT_EQ(a->getValues()[0].real(), tiny);
}

TEST_F(MockupFixture, RotationsMoveSlotsLeftAndCountOnce)
{
  struct Case
  {
    int offset;
    Complexes expected;
  };
  // Offsets wrap around the four slots: 5 acts like 1, and -6 acts like 2, turning [1,2,3,4] into
  // [3,4,1,2].
  const std::vector<Case> cases = {{1, {2, 3, 4, 1}},  {-1, {4, 1, 2, 3}}, {0, {1, 2, 3, 4}},
                                   {3, {4, 1, 2, 3}},  {5, {2, 3, 4, 1}},  {-6, {3, 4, 1, 2}}};
  for (const Case& c : cases) {
    auto x = cipher({1, 2, 3, 4});
    // Starting the tracking again also clears earlier statistics; otherwise the set of rotations
    // below would still hold the offsets of the previous cases.
    he->startOperationCountTrack();
    x->rotate(c.offset);
    EXPECT_EQ(decrypted(*x), c.expected) << c.offset;
    // The offset is recorded as it was requested, not reduced to the slot count, and 0 is recorded
    // as well.
    EXPECT_EQ(he->getRunStats()->getRotations(), std::set<int>{c.offset}) << c.offset;
    EXPECT_EQ(x->getChainIndex(), 3);
  }
}

TEST_F(MockupFixture, InnerSumAddsRotatedCopies)
{
  auto x = cipher({1, 2, 3, 4});
  he->startOperationCountTrack();
  // Adding the copy rotated by 1 gives [3,5,7,5]; adding that result rotated by 2 gives 10 in all
  // four slots. Two doublings replace three separate additions.
  x->innerSum(1, 4, false);
  EXPECT_EQ(he->getRunStats()->getRotations(), (std::set<int>{1, 2}));
  // Reads the report before decrypting, since the decryption would add lines of its own.
  EXPECT_EQ(counted(),
            "copy           :    2\n"
            "add            :    2\n"
            "rotate         :    2\n");
  EXPECT_EQ(decrypted(*x), (Complexes{10, 10, 10, 10}));

  auto reversed = cipher({1, 2, 3, 4});
  // [1,2,3,4] plus [4,1,2,3] gives [5,3,5,7].
  reversed->innerSum(1, 2, true); // adds the copy rotated right by one
  EXPECT_EQ(decrypted(*reversed), (Complexes{5, 3, 5, 7}));

  auto refused = cipher({1, 2, 3, 4});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { refused->innerSum(0, 4, false); }),
            "Rotation offsets should be positive.");
  EXPECT_EQ(decrypted(*refused), (Complexes{1, 2, 3, 4}));
}

// Both methods add 7 neighbouring slots by following the bits of 7. Left to right, the number of
// summed slots grows 1, 2, 3, 6, 7; right to left, partial sums of doubling length are combined.
// Each needs four additions, but the offsets differ and so does the cost in rotations.
TEST(MockupCiphertextTest, SumsBySquaringUseTheirRotationOffsets)
{
  struct Case
  {
    std::string name;
    std::function<void(AbstractCiphertext&)> sum;
    std::set<int> offsets;
    // Counts applied rotation keys rather than calls to rotate. An offset that is not a power of
    // two is made up of several: 1, 1, 3, 1 costs 1 + 1 + 2 + 1 = 5.
    int keyRotations;
  };
  // Offsets 1, 1, 3, 1 (3 takes two keys) and 1, 2, 2, 4.
  const std::vector<Case> cases = {
    {"left to right", [](AbstractCiphertext& c) { c.sumExpBySquaringLeftToRight(7); }, {1, 3}, 5},
    {"right to left", [](AbstractCiphertext& c) { c.sumExpBySquaringRightToLeft(7); },
     {1, 2, 4}, 4}};
  for (const Case& c : cases) {
    auto he = makeMockup({.slots = 8, .depth = 2});
    auto enc = he->getEncoder();
    auto x = he->createAbstractCipher();
    enc->encodeEncrypt(*x, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}, 2);
    he->startOperationCountTrack();
    c.sum(*x);
    // Slot i holds the sum of the slots i .. i+6: all but slot i-1.
    EXPECT_EQ(enc->decryptDecodeDouble(*x),
              (std::vector<double>{28, 35, 34, 33, 32, 31, 30, 29}))
      << c.name;
    // A set drops repeats, so it shows which offsets occur but not how often; the two counts below
    // cover the number.
    EXPECT_EQ(he->getRunStats()->getRotations(), c.offsets) << c.name;
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::rotate), c.keyRotations) << c.name;
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::addRaw), 4) << c.name;
  }
}

// ----- Checks -----

TEST_F(MockupFixture, IncompatibleOperandsAreRefusedBeforeAnythingChanges)
{
  struct Case
  {
    std::string name;
    std::function<void(MockupCiphertext&)> op;
    std::string message;
  };
  // The operands below each differ from x in one property only: chain index, device or number of
  // values. This ties each message to a single check.
  auto atTwo = cipher({1}, 2);
  auto plainAtTwo = plain({1}, 2);
  auto onGpu = cipher({1});
  onGpu->toDevice(DEVICE_GPU, 0);
  auto plainOnGpu = plain({1});
  plainOnGpu->toDevice(DEVICE_GPU, 0);
  auto short3 = cipher({1});
  // The encoder pads to the slot count, so a ciphertext with three values can only be made by
  // setting them directly.
  short3->setValues({1, 2, 3});
  const std::string device = "Operands are not in the same device (CPU / GPU).";
  const std::vector<Case> cases = {
    {"add device", [&](MockupCiphertext& c) { c.add(*onGpu); }, device},
    {"multiplyRaw device", [&](MockupCiphertext& c) { c.multiplyRaw(*onGpu); }, device},
    {"addPlain device", [&](MockupCiphertext& c) { c.addPlain(*plainOnGpu); }, device},
    {"sizes", [&](MockupCiphertext& c) { c.sub(*short3); },
     "mismatching sizes. 'this' size: 4, while 'other' size: 3"},
    {"chain indexes", [&](MockupCiphertext& c) { c.addRaw(*atTwo); },
     "MockupCiphertext: mismatching chain indexes. This ciphertext: 3, other ciphertext: 2"},
    {"plain chain indexes", [&](MockupCiphertext& c) { c.multiplyPlainRaw(*plainAtTwo); },
     "MockupCiphertext: mismatching chain indexes. This ciphertext: 3, other plaintext: 2"}};
  for (const Case& c : cases) {
    auto x = cipher({5, 6});
    he->startOperationCountTrack();
    // Catches the common base class because the table is about messages, and the checks need not
    // share one exception type.
    EXPECT_EQ(messageOf<std::exception>([&] { c.op(*x); }), c.message) << c.name;
    EXPECT_EQ(x->getValues(), (LongValues{{5, 0}, {6, 0}, {0, 0}, {0, 0}})) << c.name;
    EXPECT_EQ(x->getChainIndex(), 3) << c.name;
    // Clears the statistics for the next case and shows that the checks run before the operation
    // is counted.
    EXPECT_EQ(he->getStatsAndClear(), "Run stats\n") << c.name;
  }
}

TEST_F(MockupFixture, ChainIndexesAreLoweredWithinRange)
{
  auto c = cipher({1}, 3);
  // 5 lies above the top index of 4, while the 4 tried next is in range but higher than the
  // current 3. Both give the same message, with the given and current values filled in.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c->setChainIndex(5); }),
            "Given chain index is out of range or higher than current. Given CI= 5 current CI= 3");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c->setChainIndex(4); }),
            "Given chain index is out of range or higher than current. Given CI= 4 current CI= 3");
  c->setChainIndex(1);
  EXPECT_EQ(c->getChainIndex(), 1);

  auto bottom = cipher({1}, 0);
  he->startOperationCountTrack();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { bottom->rescale(); }),
            "Given chain index is out of range or higher than current. Given CI= -1 current CI= 0");
  // The rescale is counted before the index is lowered, so the failed attempt remains in the
  // report, unlike operations refused for incompatible operands.
  EXPECT_EQ(counted(), "rescale        :    1\n");

  auto p = plain({1}, 3);
  // A plaintext may go up again, from 3 to 4, as only the range from 0 to the top index is
  // checked.
  p->setChainIndex(4);
  EXPECT_EQ(p->getChainIndex(), 4);
  p->setChainIndex(0);
  EXPECT_EQ(p->getChainIndex(), 0);
  for (int bad : {-1, 5})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { p->setChainIndex(bad); }),
              "Given chain index is out of range. Given chain index: " + std::to_string(bad) +
                ", allowed range: [0, 4]");
}

TEST_F(MockupFixture, WithoutChainIndexesEveryChainIndexReadsMinusOne)
{
  auto c = cipher({1, 2}, 3);
  auto d = cipher({3, 4}, 2);
  auto p = plain({1}, 3);
  // Switched off only after the objects were created, so they still store 3 and 2 inside while the
  // getters report -1.
  he->setSupportsChainIndices(false);
  EXPECT_EQ(c->getChainIndex(), -1);
  EXPECT_EQ(p->getChainIndex(), -1);
  // With support off, setting an index has no effect: 0 is not stored, and even the out-of-range 9
  // causes no error.
  c->setChainIndex(0);
  p->setChainIndex(9);
  EXPECT_EQ(c->getStoredChainIndex(), 3);
  EXPECT_EQ(p->getStoredChainIndex(), 3);
  // Chain indexes are managed automatically: unequal ones are no error.
  c->add(*d);
  c->multiply(*d);
  // Slot 0 is (1+3)*3 = 12 and slot 1 is (2+4)*4 = 24.
  EXPECT_EQ(decrypted(*c), (Complexes{12, 24, 0, 0}));
}

TEST_F(MockupFixture, CopiesAreCountedOnlyWithAChainIndex)
{
  he->startOperationCountTrack();
  auto empty = he->createAbstractCipher();
  auto emptyCopy = empty->doClone();
  EXPECT_TRUE(emptyCopy->isEmpty());
  EXPECT_EQ(he->getStatsAndClear(), "Run stats\n");

  auto c = cipher({1, 2});
  auto copy = std::dynamic_pointer_cast<MockupCiphertext>(c->doClone());
  // Changes only the copy, so the checks below can show that the two ciphertexts do not share
  // their values.
  copy->negate();
  EXPECT_EQ(counted(),
            "encode         :    1\n"
            "encrypt        :    1\n"
            "copy           :    1\n"
            "negate         :    1\n");
  EXPECT_EQ(c->getValues()[1], std::complex<long double>(2, 0));
  EXPECT_EQ(copy->getValues()[1], std::complex<long double>(-2, 0));
  EXPECT_EQ(copy->getChainIndex(), 3);

  // The move takes over values and chain index together. The source is not used afterwards.
  MockupCiphertext moved(std::move(*copy));
  EXPECT_EQ(moved.getValues().size(), 4u);
  EXPECT_EQ(moved.getChainIndex(), 3);
}

// ----- Persistence -----

TEST_F(MockupFixture, SavedCiphertextsKeepDoublePrecision)
{
  auto c = cipher({{1, -2}, 3});
  // 1/3 is chosen because it has no exact binary form, so its long double and double versions
  // differ. 1e300 is large but still fits a double.
  c->setValues({{1.0L / 3, -2}, {3, 0.25}, {0, 0}, {1e300L, 0}});
  c->setScale(4096);
  he->startOperationCountTrack();
  std::stringstream buffer;
  // Four bytes of chain index, eight of scale, eight for the number of values, then two doubles
  // per slot: 84 bytes for four slots.
  EXPECT_EQ(c->save(buffer), 4 + 8 + 8 + 4 * 16);

  auto loaded = std::dynamic_pointer_cast<MockupCiphertext>(he->createAbstractCipher());
  EXPECT_EQ(loaded->load(buffer), 4 + 8 + 8 + 4 * 16);
  EXPECT_EQ(loaded->getChainIndex(), 3);
  EXPECT_EQ(loaded->getScale(), 4096);
  // Values are rounded to double when saved, so the loaded number equals the double 1/3 widened
  // again and no longer the original. Code that compares values after a round trip has to allow
  // for this.
  EXPECT_EQ(loaded->getValues()[0].real(), static_cast<long double>(1.0 / 3));
  EXPECT_NE(loaded->getValues()[0].real(), 1.0L / 3);
  EXPECT_EQ(loaded->getValues()[1], std::complex<long double>(3, 0.25));
  EXPECT_EQ(counted(),
            "cSave          :    1\n"
            "cLoad          :    1\n");

  // Tracking is still on, so this encoding appears in the next report beside the plaintext save
  // and load.
  auto p = plain({1, {0, 2}});
  std::stringstream plainBuffer;
  p->save(plainBuffer);
  auto loadedPlain = std::dynamic_pointer_cast<MockupPlaintext>(he->createAbstractPlain());
  loadedPlain->load(plainBuffer);
  EXPECT_EQ(loadedPlain->getRawVals(), p->getRawVals());
  EXPECT_EQ(loadedPlain->getChainIndex(), 3);
  EXPECT_EQ(counted(),
            "encode         :    1\n"
            "pSave          :    1\n"
            "pLoad          :    1\n");
}

TEST_F(MockupFixture, FailedLoadsLeaveTheReceiverAsItWas)
{
  const std::string text = savedBytes(*cipher({9, 8}, 2));

  std::string tooMany = text;
  const uint64_t count = 100001;
  // The number of values starts at byte 12, after the index (4 bytes) and the scale (8 bytes).
  // Only this field is replaced; the rest stays valid.
  tooMany.replace(12, 8, std::string(reinterpret_cast<const char*>(&count), 8));

  // The bodies fail at different stages: in the middle of the last value, at the count, and right
  // after a complete 20-byte header that announces four values.
  const std::vector<std::pair<std::string, std::string>> bad = {
    {"truncated", text.substr(0, text.size() - 3)},
    {"count above the bound", tooMany},
    {"no values", text.substr(0, 20)}};
  for (const auto& [name, body] : bad) {
    auto c = cipher({1, 2}, 3);
    auto p = plain({1, 2}, 3);
    // Each receiver gets its own stream, because the first failed load has already consumed part
    // of the input.
    std::istringstream in(body), plainIn(body);
    EXPECT_ANY_THROW(c->load(in)) << name;
    EXPECT_ANY_THROW(p->load(plainIn)) << name;
    EXPECT_EQ(decrypted(*c), (Complexes{1, 2, 0, 0})) << name;
    EXPECT_EQ(c->getChainIndex(), 3) << name;
    EXPECT_EQ(p->getRawVals(), (LongValues{{1, 0}, {2, 0}, {0, 0}, {0, 0}})) << name;
  }

  // A load whose counting fails (chain index -1 while tracking) is undone too.
  auto c = cipher({1, 2}, 3);
  // Here the bytes are valid and reading succeeds; the exception comes from counting at index -1.
  // The receiver must still show its old index 3 and value 1, not the loaded 2 and 9, so the new
  // state may be kept only once counting has succeeded.
  he->setSupportsChainIndices(false);
  he->startOperationCountTrack();
  std::istringstream in(text);
  EXPECT_THROW(c->load(in), std::out_of_range);
  EXPECT_EQ(c->getStoredChainIndex(), 3);
  EXPECT_EQ(c->getValues()[0], std::complex<long double>(1, 0));
}

TEST_F(MockupFixture, LoadReportsTheValuesToTheSeenMaxima)
{
  std::stringstream buffer;
  cipher({-7, 2}, 1)->save(buffer);
  // One limit per chain index, 0 to 4. They are set after the source was saved, and the load is
  // the only step that follows.
  he->setMaxAllowedValues({10, 10, 10, 10, 10});
  he->createAbstractCipher()->load(buffer);
  // The maximum is taken over absolute values, so -7 counts as 7 and is filed under chain index 1.
  // Indexes with no values seen read -1.
  EXPECT_EQ(he->getMaxValuesSeen(), (std::vector<double>{-1, 7, -1, -1, -1}));
}

// ----- Through the tiles -----

/// An 8-slot mockup context of depth 3 with the tile encoder.
class MockupTileTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup({.slots = 8, .depth = 3});
  Encoder encoder{*he};

  // The default of -1 leaves the choice to the encoder, which then uses the top chain index, 3 in
  // this fixture.
  CTile encrypted(const std::vector<double>& values, int chainIndex = -1)
  {
    CTile c(*he);
    encoder.encodeEncrypt(c, values, chainIndex);
    return c;
  }
};

TEST_F(MockupTileTest, EndToEndComputationAndItsReport)
{
  CTile a = encrypted({1, 2, 3, 4, 5, 6, 7, 8});
  CTile b = encrypted({1, 1, 1, 1, 1, 1, 1, 1}, 2);
  PTile half(*he);
  // Encoded at index 1, where the running result will be after the first multiplication, so no
  // further alignment is needed.
  encoder.encode(half, std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 1);
  he->startOperationCountTrack();

  CTile sum = a;   // copy at chain index 3
  sum.add(b);      // aligned down to 2 first
  sum.multiply(a); // (a + 1) * a at chain index 1
  sum.multiplyPlain(half);
  sum.rotate(-1);
  // With no arguments, it sums over all 8 slots using offsets 1, 2 and 4. The earlier rotation by
  // -1 only reorders the slots, so it does not change the total.
  sum.innerSum();

  // sum over i of (i + 1) * i / 2, i = 1 .. 8
  EXPECT_EQ(encoder.decryptDecodeDouble(sum), std::vector<double>(8, 120));
  EXPECT_EQ(sum.getChainIndex(), 0);
  EXPECT_EQ(he->getRunStats()->getMinChainIndex(), 0);
  // The statistics give 2 as the highest index, although the first copy is made at 3: the
  // arithmetic starts only after the alignment to 2.
  EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 2);
  EXPECT_EQ(he->getRunStats()->getRotations(), (std::set<int>{-1, 1, 2, 4}));
  std::ostringstream report;
  he->printStatsAndClear(report);
  // The five copies are the initial one, one of a lowered from 3 to 2 for the multiplication, and
  // three inside innerSum. The additions are one plus three and the rotations likewise; the two
  // rescales belong to the two products.
  EXPECT_EQ(report.str(),
            "Run stats\n"
            "decodeDouble   :    1\n"
            "decrypt        :    1\n"
            "copy           :    5\n"
            "add            :    4\n"
            "relinearize    :    1\n"
            "rotate         :    4\n"
            "multiply       :    1\n"
            "multiplyPlain  :    1\n"
            "rescale        :    2\n");
}

TEST_F(MockupTileTest, TilesSaveAndLoadWithTheirContext)
{
  CTile c = encrypted({1.5, -2, 3});
  // Set to an unusual value so that a load that fell back to the default scale would be noticed.
  c.setScale(256);
  std::stringstream buffer;
  c.save(buffer);

  CTile loaded(*he);
  loaded.load(buffer);
  EXPECT_EQ(encoder.decryptDecodeDouble(loaded), (std::vector<double>{1.5, -2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(loaded.getChainIndex(), 3);
  EXPECT_EQ(loaded.getScale(), 256);

  // The context itself round-trips with its tile.
  std::stringstream contextBuffer;
  he->save(contextBuffer);
  // Left uninitialised on purpose: load has to restore the whole set-up before a tile can be
  // created on it.
  MockupContext reloaded;
  reloaded.load(contextBuffer);
  CTile again(reloaded);
  buffer.clear();
  buffer.seekg(0);
  // str() returns the full saved tile, even though the first load has already read through the
  // buffer.
  std::stringstream copy(buffer.str());
  again.load(copy);
  EXPECT_EQ(again.getChainIndex(), 3);
}

} // namespace
} // namespace vostrine
