/*
 * Exercises a backend whose ciphertexts hold a chain index and a content flag but no data, so the
 * tests check bookkeeping and decoded results are only zeros. The fixture supplies a context, its
 * encoder and small helpers; the table-driven cases apply one operation to operands at chain index
 * 5 and compare the resulting index and the operation counts added. The run statistics belong to
 * the context and collect what its objects do while tracking is on, so tests take a snapshot first
 * or start from a new context. Later groups cover serialized bytes, the abort threshold and
 * bootstrapping set-up, including the state left behind by refused calls.
 */
#include "MockupTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/EmptyEncoder.h"
#include "hebase/mockup/EmptyPlaintext.h"
#include "hebase/utils/Assert.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

using namespace vostrine;
using vostrine::testing::bytes;
using vostrine::testing::messageOf;

namespace {

using Counts = std::map<RunStats::OperationType, int>;

// Builds a context with four slots whose top chain index equals depth. Tracking starts after init;
// pass counting as false where a test looks only at indexes or saved bytes.
std::shared_ptr<EmptyContext> makeEmpty(int depth = 10, bool counting = true)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(4, depth));
  if (counting)
    he->startOperationCountTrack();
  return he;
}

/// An initialised empty context of four slots and depth 10, counting.
class EmptyContextTest : public ::testing::Test
{
protected:
  std::shared_ptr<EmptyContext> he = makeEmpty();
  std::shared_ptr<AbstractEncoder> encoder = he->getEncoder();

  // Only two values are given for four slots, which is enough because the content is dropped and
  // just the chain index matters to the tests. Encoding and encryption are counted too when
  // tracking is on, so take count snapshots after calling this.
  std::shared_ptr<AbstractCiphertext> encrypted(int chainIndex) const
  {
    std::shared_ptr<AbstractCiphertext> c = he->createAbstractCipher();
    encoder->encodeEncrypt(*c, std::vector<double>{1, 2}, chainIndex);
    return c;
  }

  std::shared_ptr<AbstractPlaintext> encoded(int chainIndex) const
  {
    std::shared_ptr<AbstractPlaintext> p = he->createAbstractPlain();
    encoder->encode(*p, std::vector<double>{1, 2}, chainIndex);
    return p;
  }

  /// Every non-zero count of the ciphertext operations (encoding excluded).
  Counts cipherCounts() const
  {
    Counts res;
    // Relies on the enum order: the loop begins at cCopy, so the encoding operations must stay in
    // front of it and new ciphertext operations behind it.
    for (int t = RunStats::cCopy; t < RunStats::NUM_OPERATION_TYPES; ++t) {
      const auto type = static_cast<RunStats::OperationType>(t);
      // Zero counts are left out so that the result can be compared directly with a literal map
      // that names only the expected operations.
      if (int n = he->getRunStats()->getOperationCount(type))
        res[type] = n;
    }
    return res;
  }
};

} // namespace

// ----- Context -----

TEST_F(EmptyContextTest, DescribesADataLessLevelledContext)
{
  const HeTraits& traits = he->getTraits();
  EXPECT_TRUE(traits.getSupportsCKKSBootstrapping());
  EXPECT_TRUE(traits.getSupportsExplicitChainIndices());
  EXPECT_TRUE(traits.getSupportsComplexNumbers());
  EXPECT_FALSE(traits.getAutomaticallyManagesChainIndices());
  EXPECT_TRUE(traits.getArithmeticRequiresEqualChainIndices());
  EXPECT_TRUE(traits.getIsDebugEmpty());
  EXPECT_FALSE(traits.getSupportsBootstrapping());
  EXPECT_EQ("Empty", he->getLibraryName());
  EXPECT_EQ("Empty", he->getSchemeName());
  EXPECT_TRUE(he->hasSecretKey());
  EXPECT_EQ(4, he->slotCount());
  EXPECT_EQ(10, he->getTopChainIndex());
  EXPECT_EQ(0, he->getSecurityLevel());
  EXPECT_EQ(1.0, encoder->getDefaultScale(3));

  // The imitated traits turn complex numbers off, and that is taken over, but the context must go
  // on reporting itself as data-less. Other code, such as followAbortBehaviour, depends on that
  // mark.
  HeTraits copied;
  copied.setSupportsComplexNumbers(false);
  he->imitateTraits(copied);
  EXPECT_TRUE(he->getTraits().getIsDebugEmpty());
  EXPECT_FALSE(he->getTraits().getSupportsComplexNumbers());
}

TEST_F(EmptyContextTest, PersistenceAndSignatureAreNotImplemented)
{
  std::stringstream stream;
  // The calls are wrapped in lambdas so that each one runs inside messageOf, where its exception
  // is caught. The load case uses a new uninitialised context, since the fixture's context is
  // already set up.
  const std::vector<std::function<void()>> refused = {
      [&] { he->save(stream); },
      [&] { EmptyContext().load(stream); },
      [&] { he->saveSecretKey(stream, false); },
      [&] { he->loadSecretKey(stream, false); },
      [&] { he->getSignature(); },
      [&] { he->isConfigRequirementFeasible(he->getHeConfigRequirement()); },
      [&] { encrypted(3)->multiplyByChangingScale(2); },
  };
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ("Not implemented", messageOf<std::runtime_error>(refused[i])) << "case " << i;
}

// ----- Operations -----

struct OperationCase
{
  // Also becomes the suffix of the generated test name, so it must be unique in the table and use
  // only characters valid in an identifier.
  std::string name;
  std::function<void(AbstractCiphertext& c,
                     const AbstractCiphertext& other,
                     const AbstractPlaintext& plain)>
      apply;
  int chainIndexAfter; // starting from 5
  // Exact counts added by apply alone, without zero entries; an operation not listed here makes
  // the case fail.
  Counts counts;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name for a
// failing parameter instead of its raw bytes.
void PrintTo(const OperationCase& c, std::ostream* out) { *out << c.name; }

class EmptyOperationTest : public EmptyContextTest,
                           public ::testing::WithParamInterface<OperationCase>
{};

TEST_P(EmptyOperationTest, ConsumesChainIndexesAndCountsAsALevelledScheme)
{
  std::shared_ptr<AbstractCiphertext> c = encrypted(5);
  std::shared_ptr<AbstractCiphertext> other = encrypted(5);
  std::shared_ptr<AbstractPlaintext> plain = encoded(5);
  // Taken after the operands exist, so whatever their creation counted is subtracted again below.
  const Counts before = cipherCounts();

  GetParam().apply(*c, *other, *plain);

  EXPECT_EQ(GetParam().chainIndexAfter, c->getChainIndex());
  Counts added = cipherCounts();
  // Turns the totals into differences. With one copy before and one copy plus one rotate after,
  // the copy entry falls to 0 and is erased, leaving {rotate: 1}. Without the erase, the leftover
  // zero would make the maps unequal.
  for (const auto& [type, n] : before)
    if ((added[type] -= n) == 0)
      added.erase(type);
  EXPECT_EQ(GetParam().counts, added);
}

using RS = RunStats;

// The full operations break down into raw steps: multiply counts a raw product, a relinearization
// and a rescale, and the rescale takes the index from 5 to 4. The raw forms, additions and integer
// scalars do not rescale and stay at 5. innerSum over 4 slots doubles twice, by 1 and 2, with a
// copy, a rotation and an addition per round.
INSTANTIATE_TEST_SUITE_P(
    Table,
    EmptyOperationTest,
    ::testing::Values(
        OperationCase{"multiply",
                      [](auto& c, auto& o, auto&) { c.multiply(o); },
                      4,
                      {{RS::multiplyRaw, 1}, {RS::relinearize, 1}, {RS::rescaleRaw, 1}}},
        OperationCase{"multiplyRaw",
                      [](auto& c, auto& o, auto&) { c.multiplyRaw(o); },
                      5,
                      {{RS::multiplyRaw, 1}}},
        OperationCase{"square",
                      [](auto& c, auto&, auto&) { c.square(); },
                      4,
                      {{RS::squareRaw, 1}, {RS::relinearize, 1}, {RS::rescaleRaw, 1}}},
        OperationCase{"multiplyPlain",
                      [](auto& c, auto&, auto& p) { c.multiplyPlain(p); },
                      4,
                      {{RS::multiplyPlainRaw, 1}, {RS::rescaleRaw, 1}}},
        OperationCase{"addAndSub",
                      [](auto& c, auto& o, auto& p) {
                        // Mixes full and raw forms on purpose: add and addPlain are counted under
                        // their raw types, with no extra step beside them.
                        c.add(o);
                        c.subRaw(o);
                        c.addPlain(p);
                        c.subPlainRaw(p);
                      },
                      5,
                      {{RS::addRaw, 1}, {RS::subRaw, 1}, {RS::addPlainRaw, 1}, {RS::subPlainRaw, 1}}},
        OperationCase{"multiplyScalarInt",
                      [](auto& c, auto&, auto&) { c.multiplyScalar(3); },
                      5,
                      {{RS::multiplyPlainRaw, 1}}},
        OperationCase{"rescale",
                      [](auto& c, auto&, auto&) { c.rescale(); },
                      4,
                      {{RS::rescaleRaw, 1}}},
        OperationCase{"unary",
                      [](auto& c, auto&, auto&) {
                        c.negate();
                        c.conjugate();
                        c.multiplyImaginaryUnit();
                        c.relinearize();
                        // Setting the scale is not an operation in the statistics, so it has no
                        // entry in the expected counts.
                        c.setScale(8);
                      },
                      5,
                      {{RS::negate, 1},
                       {RS::conjugate, 1},
                       {RS::multiplyImaginaryUnit, 1},
                       {RS::relinearize, 1}}},
        OperationCase{"rotate",
                      [](auto& c, auto&, auto&) { c.rotate(1); },
                      5,
                      {{RS::rotate, 1}}},
        OperationCase{"innerSum",
                      [](auto& c, auto&, auto&) { c.innerSum(1, 4, false); },
                      5,
                      {{RS::cCopy, 2}, {RS::rotate, 2}, {RS::addRaw, 2}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(EmptyContextTest, InnerSumRotatesByPowersOfTwoAndRefusesNonPositiveOffsets)
{
  std::shared_ptr<AbstractCiphertext> c = encrypted(5);
  // An offset of 0 is refused; the valid call below then works on the same ciphertext.
  EXPECT_EQ("Rotation offsets should be positive.",
            messageOf<std::invalid_argument>([&] { c->innerSum(0, 8, false); }));
  // Summing 8 entries takes three doublings, with offsets 1, 2 and 4, and the reverse flag makes
  // them negative. The length may exceed the four slots, as no data is moved.
  c->innerSum(1, 8, true);
  EXPECT_EQ((std::set<int>{-1, -2, -4}), he->getRunStats()->getRotations());
  EXPECT_EQ(1.0, c->getScale());
}

TEST_F(EmptyContextTest, OperandsMustShareTheChainIndexUnlessTheContextManagesThem)
{
  std::shared_ptr<AbstractCiphertext> a = encrypted(3);
  std::shared_ptr<AbstractCiphertext> b = encrypted(4);
  std::shared_ptr<AbstractPlaintext> p = encoded(4);
  // The snapshot proves that the index check comes before counting: a refused operation must leave
  // the statistics as they were.
  const Counts before = cipherCounts();
  EXPECT_EQ("mismatching chain indexes",
            messageOf<std::invalid_argument>([&] { a->add(*b); }));
  EXPECT_EQ("mismatching chain indexes",
            messageOf<std::invalid_argument>([&] { a->multiplyPlainRaw(*p); }));
  EXPECT_EQ(before, cipherCounts());

  // Turning chain index support off also flips two traits: the context now manages indexes itself
  // and no longer demands equal ones. The same a and b that were refused at 3 and 4 can then be
  // added.
  he->setSupportsChainIndices(false);
  EXPECT_TRUE(he->getTraits().getAutomaticallyManagesChainIndices());
  EXPECT_FALSE(he->getTraits().getArithmeticRequiresEqualChainIndices());
  he->stopOperationCountTrack(); // objects now report chain index -1
  EXPECT_NO_THROW(a->add(*b));
  EXPECT_EQ(-1, a->getChainIndex());
  EXPECT_EQ(-1, b->getChainIndex());
}

TEST_F(EmptyContextTest, CiphertextChainIndexNeverRises)
{
  std::shared_ptr<AbstractCiphertext> c = he->createAbstractCipher();
  EXPECT_TRUE(c->isEmpty());
  const std::string refused = "Given chain index is out of range or higher than current";
  // The top chain index is 10, so 11 is out of range even for a ciphertext that has no index yet.
  EXPECT_EQ(refused, messageOf<std::invalid_argument>([&] { c->setChainIndex(11); }));
  EXPECT_FALSE(c->isEmpty()); // content is given before the check
  c->setChainIndex(10);
  // Repeating the current index is allowed; only a higher one is refused.
  c->setChainIndex(10);
  c->setChainIndex(0);
  EXPECT_EQ(refused, messageOf<std::invalid_argument>([&] { c->setChainIndex(1); }));
  // A rescale at index 0 would lead to -1, so it fails with the same message as an explicit set
  // and the index stays 0.
  EXPECT_EQ(refused, messageOf<std::invalid_argument>([&] { c->rescale(); }));
  EXPECT_EQ(0, c->getChainIndex());

  std::shared_ptr<AbstractPlaintext> p = encoded(2);
  // Plaintexts are checked against the range only, so going up from 2 to 7 is accepted where a
  // ciphertext would refuse.
  p->setChainIndex(7);
  EXPECT_EQ(7, p->getChainIndex());
  EXPECT_EQ("Given chain index is out of range",
            messageOf<std::invalid_argument>([&] { p->setChainIndex(-1); }));
}

TEST_F(EmptyContextTest, CopiesCountOnlyWhenTheyHaveAChainIndex)
{
  std::shared_ptr<AbstractCiphertext> fresh = he->createAbstractCipher();
  // A ciphertext without a chain index has nothing to file the copy under, so cloning it leaves
  // the count at zero.
  fresh->doClone();
  EXPECT_EQ(0, he->getRunStats()->getOperationCount(RunStats::cCopy));
  std::shared_ptr<AbstractCiphertext> copy = encrypted(6)->doClone();
  EXPECT_EQ(1, he->getRunStats()->getOperationCount(RunStats::cCopy, 6));
  EXPECT_EQ(6, copy->getChainIndex());
  EXPECT_FALSE(copy->isEmpty());
}

TEST(EmptyEncoder, EncryptionReplacesAUsedCiphertextAtAnyChainIndex)
{
  auto he = makeEmpty(10, false);
  std::shared_ptr<AbstractEncoder> encoder = he->getEncoder();
  std::shared_ptr<AbstractCiphertext> c = he->createAbstractCipher();
  std::shared_ptr<AbstractPlaintext> p = he->createAbstractPlain();
  encoder->encodeEncrypt(*c, std::vector<double>{1}, 2);
  encoder->encode(*p, std::vector<double>{1}, 7);
  // Encryption overwrites the index of a used ciphertext, here from 2 up to 7. setChainIndex would
  // refuse that rise, so encryption must not be treated as a lowering of the old index.
  encoder->encrypt(*c, *p);
  EXPECT_EQ(7, c->getChainIndex());

  // A plaintext never given a chain index is refused; the ciphertext keeps its own.
  EXPECT_EQ("Given chain index is out of range or higher than current",
            messageOf<std::invalid_argument>(
              [&] { encoder->encrypt(*c, *he->createAbstractPlain()); }));
  EXPECT_EQ(7, c->getChainIndex());
  // Shows that the ciphertext is still usable after the refused encryption: it goes from 7 to 6 as
  // usual.
  c->rescale();
  EXPECT_EQ(6, c->getChainIndex());
}

// ----- Encoder -----

TEST(EmptyEncoder, DecodesZerosAndPassesChainIndexesOn)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(1, 100));
  he->startOperationCountTrack();
  Encoder encoder(*he);
  CTile c(*he);
  // An empty vector is accepted, and with no chain index given the tile gets the top one, 100.
  encoder.encodeEncrypt(c, std::vector<double>{});
  EXPECT_EQ(100, c.getChainIndex());
  // With one slot, decoding returns a single value, and it is zero because no content was kept.
  EXPECT_EQ(std::vector<std::complex<double>>(1), encoder.decryptDecodeComplex(c));
  EXPECT_EQ(std::vector<double>(1), encoder.decryptDecodeDouble(c));
  const RunStats& stats = *he->getRunStats();
  EXPECT_EQ(1, stats.getOperationCount(RunStats::encode, 100));
  EXPECT_EQ(1, stats.getOperationCount(RunStats::encrypt, 100));
  EXPECT_EQ(2, stats.getOperationCount(RunStats::decrypt, 100));
  // Complex and double decoding share one counter, so the two calls above add up to 2.
  EXPECT_EQ(2, stats.getOperationCount(RunStats::decodeDouble, 100));

  // The depth a computation consumes: x^2 * x uses two levels.
  CTile x = c;
  // The square goes from 100 to 99 while x stays at 100. The tile multiplication brings both
  // operands to 99 before it rescales to 98, hence a depth of 2.
  c.square();
  c.multiply(x);
  EXPECT_EQ(2, 100 - c.getChainIndex());
}

// ----- Persistence of ciphertexts -----

TEST(EmptyCiphertextPersistence, SavesChainIndexAndContentFlag)
{
  auto he = makeEmpty(10, false);
  std::shared_ptr<AbstractCiphertext> c = he->createAbstractCipher();
  std::stringstream saved;
  // The format is a four-byte little-endian chain index followed by a one-byte content flag, five
  // bytes in all. An unused ciphertext has index -1, stored as four ff bytes, and flag 00.
  EXPECT_EQ(5, c->save(saved));
  EXPECT_EQ(bytes("ff ff ff ff 00"), saved.str());

  c->setChainIndex(3);
  std::stringstream again;
  c->save(again);
  EXPECT_EQ(bytes("03 00 00 00 01"), again.str());
  std::shared_ptr<AbstractCiphertext> loaded = he->createAbstractCipher();
  EXPECT_EQ(5, loaded->load(again));
  EXPECT_EQ(3, loaded->getChainIndex());
  EXPECT_FALSE(loaded->isEmpty());
}

TEST(EmptyCiphertextPersistence, FailedLoadChangesNothing)
{
  auto he = makeEmpty();
  std::shared_ptr<AbstractCiphertext> c = he->createAbstractCipher();
  // The first body ends before the flag byte; the second is complete but holds index -2, below the
  // -1 that marks an unset index. Both must fail before the receiver or the load count is touched.
  for (const std::string& body : {bytes("03 00 00 00"), bytes("fe ff ff ff 01")}) {
    std::istringstream in(body);
    EXPECT_ANY_THROW(c->load(in));
    EXPECT_EQ(-1, c->getChainIndex());
    EXPECT_TRUE(c->isEmpty());
  }
  EXPECT_EQ(0, he->getRunStats()->getOperationCount(RunStats::cLoad));
}

// ----- Abort -----

TEST(EmptyContextAbort, ReachingTheThresholdRaisesTheFlag)
{
  auto he = makeEmpty();
  he->setChainIndexToAbort(2);
  std::shared_ptr<AbstractCiphertext> c = he->createAbstractCipher();
  c->setChainIndex(5);
  c->setChainIndex(3);
  // 3 is still above the threshold of 2, so the flag stays down.
  EXPECT_FALSE(he->wasAbortFlagRaised());
  // Reaching the threshold itself is enough. The flag is only raised: the rescale still completes
  // and leaves index 2.
  c->rescale();
  EXPECT_EQ(2, c->getChainIndex());
  EXPECT_TRUE(he->wasAbortFlagRaised());

  // Plaintexts follow the same rule.
  auto other = makeEmpty();
  other->setChainIndexToAbort(2);
  // Goes straight to 1 without stopping at 2, so the test is "at or below", not equality.
  other->createAbstractPlain()->setChainIndex(1);
  EXPECT_TRUE(other->wasAbortFlagRaised());
}

TEST(EmptyContextAbort, ThresholdSettings)
{
  auto he = makeEmpty();
  EXPECT_EQ(-1, he->getChainIndexToAbort());
  // The threshold must be strictly below the top chain index, and here both are 10. The search
  // looks for the condition text because an assertion message carries more than that.
  EXPECT_NE(std::string::npos,
            messageOf<assert_error>([&] { he->setChainIndexToAbort(10); })
                .find("chainIndex < getTopChainIndex()"));

  auto deep = makeEmpty(100);
  // Without an explicit threshold, enableAbort picks 50 for a top chain index of 100.
  deep->enableAbort();
  EXPECT_EQ(50, deep->getChainIndexToAbort());

  auto automatic = std::make_shared<EmptyContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(4, 100);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.bootstrapConfig = BootstrapConfig();
  automatic->init(req);
  // With automatic bootstrapping, enableAbort sets no threshold and the value stays at -1, which
  // stands for none.
  automatic->enableAbort();
  EXPECT_EQ(-1, automatic->getChainIndexToAbort());

  // A threshold of 50 does not fit below a top chain index of 10.
  EXPECT_THROW(he->followAbortBehaviour(*deep), assert_error);
  EXPECT_EQ(-1, he->getChainIndexToAbort());
}

TEST(EmptyContextAbort, FollowsOnlyOtherDataLessContexts)
{
  auto he = makeEmpty(100);
  auto leader = makeEmpty(100);
  leader->setChainIndexToAbort(7);
  he->followAbortBehaviour(*leader);
  EXPECT_EQ(7, he->getChainIndexToAbort());

  // A context that holds real values is ignored without an error, so the threshold of 7 taken from
  // the leader remains.
  auto mockup = mocktest::makeMockup();
  he->followAbortBehaviour(*mockup);
  EXPECT_EQ(7, he->getChainIndexToAbort());

  // The decision to follow rests on the data-less trait, while reading the leader needs the actual
  // type. A mockup that merely claims the trait therefore passes the first test and fails in the
  // cast.
  HeTraits traits = mockup->getTraits();
  traits.setIsDebugEmpty(true);
  mockup->imitateTraits(traits);
  EXPECT_THROW(he->followAbortBehaviour(*mockup), std::bad_cast);
}

// ----- Bootstrapping chain indexes -----

TEST(EmptyContextBootstrap, ChainIndexesDefaultToZeroAndFour)
{
  EmptyContext he;
  EXPECT_EQ("HE context has not been initialized yet",
            messageOf<std::runtime_error>([&] { he.getMinChainIndexForBootstrapping(); }));
  HeConfigRequirement req = HeConfigRequirement::insecure(1, 10);
  req.bootstrappable = true;
  // Asking for bootstrapping without a configuration makes init throw, and the context must remain
  // uninitialised so that the same object can be initialised properly below.
  EXPECT_EQ("getBootstrapChainIndexes given HeConfigRequirement is not implemented",
            messageOf<std::runtime_error>([&] { he.init(req); }));
  EXPECT_FALSE(he.isInitialized());

  req.bootstrapConfig = BootstrapConfig();
  he.init(req);
  EXPECT_EQ(0, he.getMinChainIndexForBootstrapping());
  EXPECT_EQ(4, he.getChainIndexAfterBootstrapping());

  // This context was not set up for bootstrapping, so asking for its index fails an assertion
  // instead of returning the default of 4.
  auto plain = makeEmpty();
  EXPECT_NE(std::string::npos,
            messageOf<assert_error>([&] { plain->getChainIndexAfterBootstrapping(); })
                .find("getBootstrappable()"));
}

TEST(EmptyContextBootstrap, RefusedBootstrapSetUpLeavesTheContextUninitialised)
{
  // Automatic bootstrapping without the bootstrappable flag is a contradictory request and fails
  // an assertion during init.
  HeConfigRequirement automaticOnly = HeConfigRequirement::insecure(1, 10);
  automaticOnly.automaticBootstrapping = true;
  HeConfigRequirement badConfig = HeConfigRequirement::insecure(1, 10);
  badConfig.bootstrappable = true;
  badConfig.bootstrapConfig = BootstrapConfig();
  // Only one of the two FFT flags is turned off, which is already enough to be refused.
  badConfig.bootstrapConfig->coef2slotViaFFT = false;

  EmptyContext he;
  EXPECT_NE(std::string::npos,
            messageOf<assert_error>([&] { he.init(automaticOnly); })
                .find(": initBootstrap: Assertion failed: !getAutomaticBootstrapping()"));
  EXPECT_FALSE(he.isInitialized());
  EXPECT_EQ("!coef2slotViaFFT & slot2coefViaFFT not supported together",
            messageOf<std::runtime_error>([&] { he.init(badConfig); }));
  EXPECT_FALSE(he.isInitialized());
  // The refused configuration did ask for bootstrapping, so this checks that init rolled that
  // setting back as well.
  EXPECT_FALSE(he.getBootstrappable());

  // The same context takes the corrected configuration, which shows that two failed attempts left
  // nothing behind that blocks a later init.
  badConfig.bootstrapConfig->coef2slotViaFFT = true;
  he.init(badConfig);
  EXPECT_EQ(4, he.getChainIndexAfterBootstrapping());
}
