/*
 * Tests the debug backend, which carries out operations on two contexts side by side and compares
 * the decrypted halves. The DebugContextTest fixture uses test contexts whose ciphertexts expose
 * their slot values, so a test can alter one half and see whether the next operation notices.
 * Operations also add a line to a log kept by each ciphertext. A second fixture, over two mockup
 * contexts, covers saving and loading of contexts and secret keys, where a failure must leave both
 * halves as they were.
 */
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace vostrine;
using namespace vostrine::testbackend;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

namespace {

// Four slots keep the expected vectors short enough to work out by hand. The top chain index stays
// at its default, which the tests see as 5.
TestOptions fourSlots()
{
  TestOptions options;
  options.slots = 4;
  return options;
}

/// A debug context over two initialised test contexts.
class DebugContextTest : public ::testing::Test
{
protected:
  // h1 and h2 must stay declared before he: members are constructed in this order and destroyed in
  // reverse, and he is built from the other two.
  std::shared_ptr<TestContext> h1 = TestContext::create(fourSlots());
  std::shared_ptr<TestContext> h2 = TestContext::create(fourSlots());
  DebugContext he{*h1, *h2};

  // Fills both halves with the same values. Encoding is not logged, so the ciphertext starts with
  // an empty operation log.
  std::shared_ptr<DebugCiphertext> encrypted(const Slots& values, int chainIndex = 5) const
  {
    auto c = std::dynamic_pointer_cast<DebugCiphertext>(he.createAbstractCipher());
    he.getEncoder()->encodeEncrypt(*c, values, chainIndex);
    return c;
  }

  // Gives write access even through a const ciphertext, which lets tests push the halves apart
  // behind the backend's back. The cast throws std::bad_cast if the half is of another type.
  static TestCiphertext& firstOf(const DebugCiphertext& c)
  {
    return dynamic_cast<TestCiphertext&>(*c.getC1());
  }

  static TestCiphertext& secondOf(const DebugCiphertext& c)
  {
    return dynamic_cast<TestCiphertext&>(*c.getC2());
  }

  /// Runs f while standard output is captured; returns the text and the
  /// message of a runtime_error f threw ("<no exception>" otherwise).
  template <typename F>
  static std::pair<std::string, std::string> captured(F&& f)
  {
    ::testing::internal::CaptureStdout();
    // messageOf has to catch the exception before the capture is collected: GoogleTest allows one
    // stdout capture at a time, so one left open would break the next.
    const std::string message = messageOf<std::runtime_error>(f);
    return {::testing::internal::GetCapturedStdout(), message};
  }
};

} // namespace

// ----- Context -----

TEST_F(DebugContextTest, QueriesAreAnsweredByTheFirstContext)
{
  // The second context differs in slot count and top chain index, so the answers 4 and 5 can only
  // come from the first.
  TestOptions other;
  other.slots = 8;
  other.topChainIndex = 3;
  auto h3 = TestContext::create(other);
  DebugContext mixed(*h1, *h3);
  EXPECT_TRUE(mixed.isInitialized());
  EXPECT_EQ(4, mixed.slotCount());
  EXPECT_EQ(5, mixed.getTopChainIndex());
  EXPECT_EQ("DEBUG:Test:Test", mixed.getLibraryName());
  EXPECT_EQ("DEBUG:Exact:Exact", mixed.getSchemeName());
  EXPECT_EQ("DEBUG_" + h1->getSignature(), mixed.getSignature());
  EXPECT_EQ(h1->getTraits(), mixed.getTraits());
}

TEST_F(DebugContextTest, SetDefaultScaleReachesBothContexts)
{
  he.setDefaultScale(8.0);
  EXPECT_EQ(8.0, h1->getDefaultScale());
  EXPECT_EQ(8.0, h2->getDefaultScale());
  // Changing h1 directly shows through he, so the getter asks the first context and he keeps no
  // copy of its own.
  h1->setDefaultScale(3.0);
  EXPECT_EQ(3.0, he.getDefaultScale());
}

TEST_F(DebugContextTest, PrintSignatureShowsOwnLineThenBothContexts)
{
  std::ostringstream own, first, second, actual;
  // The qualified call skips the override and prints the base class part alone, which lets the
  // expected text be put together from its pieces.
  he.HeContext::printSignature(own);
  h1->printSignature(first);
  h2->printSignature(second);
  he.printSignature(actual);
  // The default threshold of 1e-05 appears here; the verification tests further down depend on it.
  EXPECT_EQ(own.str() + "Comparing two contexts with eps=1e-05\nHE context 1:\n" + first.str() +
                "HE context 2:\n" + second.str(),
            actual.str());
}

TEST_F(DebugContextTest, BothContextsMustShareTheirInitialisationState)
{
  TestContext uninitialised;
  EXPECT_NE(std::string::npos,
            messageOf<assert_error>([&] { DebugContext unused(*h1, uninitialised); })
                .find("h1.isInitialized() == h2.isInitialized()"));
}

TEST_F(DebugContextTest, InitInitialisesAllThreeWithOneRequirement)
{
  // Constructed directly and not through create, these two start uninitialised. That is accepted
  // because both are in the same state.
  TestContext first(fourSlots()), second(fourSlots());
  DebugContext fresh(first, second);
  EXPECT_FALSE(fresh.isInitialized());
  fresh.init(HeConfigRequirement::insecure(4, 5));
  EXPECT_TRUE(fresh.isInitialized());
  EXPECT_TRUE(first.isInitialized());
  EXPECT_TRUE(second.isInitialized());
  // Reading the depth back from the second context shows that it received the requirement itself
  // and not just an initialised flag.
  EXPECT_EQ(5, second.getHeConfigRequirement().multiplicationDepth);
}

TEST_F(DebugContextTest, CannotBootstrap)
{
  EXPECT_EQ("This HE context does not support bootstrap",
            messageOf<std::runtime_error>([&] {
              he.createAbstractBootstrapEvaluator(BootstrapConfig());
            }));
  EXPECT_EQ("clone not implemented for this context",
            messageOf<std::runtime_error>([&] { he.clone(); }));
}

namespace {

/// A debug context over two mockup contexts initialised alike.
class DebugContextPersistence : public ::testing::Test
{
protected:
  // Initialises h and passes it on, so that both contexts are ready by the time the constructor of
  // he compares their states.
  static MockupContext& initialised(MockupContext& h)
  {
    h.init(HeConfigRequirement::insecure(8, 3));
    return h;
  }

  MockupContext h1, h2;
  DebugContext he{initialised(h1), initialised(h2)};
};

} // namespace

TEST_F(DebugContextPersistence, SavedContextLoadsIntoBothContexts)
{
  std::stringstream saved;
  he.save(saved);

  // Neither context gets a call to init: loading alone has to bring both, and the debug context
  // over them, to the initialised state.
  MockupContext l1, l2;
  DebugContext loaded(l1, l2);
  loaded.load(saved);
  EXPECT_TRUE(loaded.isInitialized());
  EXPECT_EQ(h1.getContextId(), l1.getContextId());
  EXPECT_EQ(h2.getContextId(), l2.getContextId());
  EXPECT_EQ(8, loaded.slotCount());
}

TEST_F(DebugContextPersistence, FailedLoadLeavesBothContextsUntouched)
{
  std::stringstream full;
  he.save(full);
  std::stringstream secondRecord;
  h2.save(secondRecord);
  // Cut inside the second context's record: the first one loads fine.
  const std::string bytes = full.str();
  // The second record comes last, and saving h2 alone gives its length, so removing half of that
  // length cannot reach into the first record.
  std::istringstream truncated(bytes.substr(0, bytes.size() - secondRecord.str().size() / 2));

  MockupContext l1, l2;
  DebugContext loaded(l1, l2);
  EXPECT_ANY_THROW(loaded.load(truncated));
  EXPECT_FALSE(loaded.isInitialized());
  // The first half was read without error and must still not be kept, so neither context may
  // change until both records have been read.
  EXPECT_FALSE(l1.isInitialized());
  EXPECT_FALSE(l2.isInitialized());
}

TEST_F(DebugContextPersistence, RefusedSecretKeysLeaveNeitherHalfWithAKey)
{
  std::stringstream record;
  he.save(record);
  const std::string key = [&] {
    std::ostringstream out;
    he.saveSecretKey(out, false);
    return out.str();
  }();
  const size_t firstKeySize = [&] {
    std::ostringstream out;
    h1.saveSecretKey(out, false);
    return out.str().size();
  }();
  // The combined output is the first context's key directly followed by the second's, with nothing
  // in front, which is why it can be cut at this size.
  const std::string firstKey = key.substr(0, firstKeySize);

  MockupContext l1, l2;
  DebugContext loaded(l1, l2);
  loaded.load(record);
  // h1's part is sound each time, so only a load that keeps it aside leaves h1 without a key.
  const std::vector<std::pair<const char*, std::string>> refusedInARow = {
      {"second key of the first context", firstKey + firstKey},
      {"second key cut short", key.substr(0, key.size() - 1)},
      {"second key missing", firstKey},
  };
  // The attempts share the same contexts, so anything left behind by one refusal would show up in
  // the next or in the good load after the loop.
  for (const auto& [name, bytes] : refusedInARow) {
    SCOPED_TRACE(name);
    std::istringstream in(bytes);
    vostrine::testing::CerrCapture cerr;
    EXPECT_ANY_THROW(loaded.loadSecretKey(in, false));
    EXPECT_FALSE(l1.hasSecretKey());
    EXPECT_FALSE(l2.hasSecretKey());
  }

  std::istringstream good(key);
  loaded.loadSecretKey(good, false);
  EXPECT_TRUE(l1.hasSecretKey());
  EXPECT_TRUE(l2.hasSecretKey());
  // Both keys were consumed to the last byte, and the load did not read past the end, which would
  // have made tellg return -1.
  EXPECT_EQ(static_cast<std::streamoff>(key.size()), static_cast<std::streamoff>(good.tellg()));
  const Encoder encoder(loaded);
  CTile c(loaded);
  encoder.encodeEncrypt(c, std::vector<double>{1.5, -2});
  // The round trip shows that the loaded keys really decrypt, beyond hasSecretKey reporting that
  // they are there.
  const std::vector<double> values = encoder.decryptDecodeDouble(c);
  EXPECT_EQ(1.5, values[0]);
  EXPECT_EQ(-2, values[1]);

  std::istringstream again(key);
  EXPECT_EQ("this HeContext already has a secret key",
            messageOf<std::runtime_error>([&] { loaded.loadSecretKey(again, false); }));
  // The check for an existing key comes before any reading, so the caller's stream is still at its
  // start.
  EXPECT_EQ(0, again.tellg());
}

// ----- Encoder -----

TEST_F(DebugContextTest, EncoderDecodesTheFirstHalfAndDiffsBoth)
{
  auto encoder = std::dynamic_pointer_cast<DebugEncoder>(he.getEncoder());
  auto p = std::dynamic_pointer_cast<DebugPlaintext>(he.createAbstractPlain());
  encoder->encode(*p, std::vector<double>{1, 2, 3, 4}, 5);
  // Spoils slot 0 of the second half only; decoding still gives 1 there, so it does not look at
  // that half.
  dynamic_cast<TestPlaintext&>(*p->getP2()).values[0] = 9;
  EXPECT_EQ((std::vector<double>{1, 2, 3, 4}), encoder->decodeDouble(*p));

  auto c = encrypted({{1, 1}, 2, 3, 4});
  // Slot 0 is now 1+1i in one half and 0.75 in the other. diffDouble sees the real parts, 1 - 0.75
  // = 0.25, while diffComplex takes the magnitude of 0.25+1i, which is hypot(0.25, 1).
  secondOf(*c).values[0] = 0.75;
  const std::vector<double> diff = encoder->diffDouble(*c);
  EXPECT_EQ((std::vector<double>{0.25, 0, 0, 0}), diff);
  EXPECT_EQ(std::hypot(0.25, 1.0), encoder->diffComplex(*c)[0]);

  // This is the type that the halves themselves have, but the debug encoder needs a pair and must
  // refuse a lone half.
  TestPlaintext foreign(*h1);
  EXPECT_THROW(encoder->encode(foreign, std::vector<double>{1}, 5), std::invalid_argument);
  EXPECT_THROW(encoder->decodeDouble(foreign), std::invalid_argument);
}

// ----- Verification -----

struct DivergenceCase
{
  // Also becomes part of the test name, so it may hold only characters that GoogleTest accepts
  // there, such as letters and digits.
  std::string name;
  std::complex<double> offset; // added to slot 2 of the second half
  bool detected;
};

// GoogleTest finds this through argument-dependent lookup and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const DivergenceCase& c, std::ostream* out) { *out << c.name; }

// Adds only the parameter interface, because DebugContextTest already derives from ::testing::Test
// and TestWithParam would bring in that base a second time.
class DebugVerificationTest : public DebugContextTest,
                              public ::testing::WithParamInterface<DivergenceCase>
{};

TEST_P(DebugVerificationTest, ComparesRealPartsAgainstTheThreshold)
{
  const DivergenceCase& param = GetParam();
  auto c = encrypted({1, 2, 3, 4});
  auto other = encrypted({0, 0, 0, 0});
  // The halves are pushed apart before the operation. Adding zeros carries the offset through
  // unchanged, so the check after add sees exactly param.offset.
  secondOf(*c).values[2] += param.offset;

  const auto [out, message] = captured([&] { c->add(*other); });
  // The log line is there even when verification throws, so a failure report can include the
  // operation that set it off.
  EXPECT_EQ("add\n", c->getOperationLog());
  if (!param.detected) {
    EXPECT_EQ("<no exception>", message);
    return;
  }
  // The exception carries only a short text; the log, the slot, its values and the threshold go to
  // standard output.
  EXPECT_EQ("DebugCiphertext verification error", message);
  EXPECT_EQ(0u, out.find("DebugCiphertext verification error:\n"));
  EXPECT_NE(std::string::npos, out.find("Operation log (beta):\nadd\n\nSlot: 2\nc1 value: 3\n"))
    << out;
  EXPECT_NE(std::string::npos, out.find("Difference threshold: 1e-05\n")) << out;
  // Both halves keep the result of the operation.
  EXPECT_EQ(3.0, firstOf(*c).values[2].real());
}

// Comparisons with NaN are false, so a check of the form difference > threshold would let it
// through. The NaN case below requires that it is reported.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Against the default threshold of 1e-5, an offset of 5e-6 passes and 2e-5 fails. The same 2e-5 in
// the imaginary part goes unreported, because only real parts are compared.
INSTANTIATE_TEST_SUITE_P(Cases,
                         DebugVerificationTest,
                         ::testing::Values(DivergenceCase{"RealWithin", {5e-6, 0}, false},
                                           DivergenceCase{"RealBeyond", {2e-5, 0}, true},
                                           DivergenceCase{"ImaginaryOnly", {0, 2e-5}, false},
                                           DivergenceCase{"NaN", {NaN, 0}, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DebugContextTest, NegativeThresholdLogsWithoutVerifying)
{
  // A negative threshold switches the comparison off instead of making each one fail: slot 0
  // differs by 99 here and add still succeeds.
  he.setEps(-1);
  auto c = encrypted({1, 2, 3, 4});
  secondOf(*c).values[0] = 100;
  EXPECT_NO_THROW(c->add(*c));
  EXPECT_EQ("add\n", c->getOperationLog());
}

TEST_F(DebugContextTest, WithoutSecretKeyWarnsAtEveryOperation)
{
  // One context without a key is enough to skip the comparison, so 100 against 1 in slot 0 passes
  // with a warning only.
  h2->setHasSecretKey(false);
  auto c = encrypted({1, 2, 3, 4});
  secondOf(*c).values[0] = 100;
  // negate runs twice to show that the warning comes back with each operation and is not given
  // just once.
  const auto [out, message] = captured([&] {
    c->negate();
    c->negate();
  });
  EXPECT_EQ("<no exception>", message);
  EXPECT_EQ("Warn: contexts don't have a secret key\n"
            "Warn: contexts don't have a secret key\n",
            out);
}

TEST_F(DebugContextTest, VerboseModePrintsTheOperationAndProfiles)
{
  he.setVerbose(true);
  auto c = encrypted({1, 2, 3, 4});
  const auto [out, message] = captured([&] { c->negate(); });
  EXPECT_EQ("<no exception>", message);
  // Position 0 means that nothing was printed before the operation's name. The profiles appear
  // although the halves agree, hence the mean of 0 for diff.
  EXPECT_EQ(0u, out.find("After operation negate\nc1: N=4")) << out;
  EXPECT_NE(std::string::npos, out.find("\ndiff: N=4, mean=0")) << out;
}

// ----- Log -----

TEST_F(DebugContextTest, LogHoldsOneLinePerOperation)
{
  auto c = encrypted({1, 2, 3, 4});
  auto other = encrypted({1, 1, 1, 1});
  c->add(*other);
  c->multiply(*other);
  c->rotate(3);
  c->setScale(2);
  c->conjugate();
  // The literal's type picks the overload, and the log tells the two apart as multiplyScalar-int
  // and multiplyScalar-double.
  c->multiplyScalar(2);
  c->multiplyScalar(2.5);
  EXPECT_EQ("add\nmultiply\nrotate 3\nset scale 2.000000\nconjugate\n"
            "multiplyScalar-int\nmultiplyScalar-double\n",
            c->getOperationLog());

  // A clone copies the values into halves of its own but starts with an empty log, while the
  // original keeps its log.
  auto copy = std::dynamic_pointer_cast<DebugCiphertext>(c->doClone());
  EXPECT_EQ("", copy->getOperationLog());
  EXPECT_NE(c->getC1(), copy->getC1());
  EXPECT_EQ(firstOf(*c).values, firstOf(*copy).values);
  EXPECT_FALSE(c->getOperationLog().empty());
}

TEST_F(DebugContextTest, OperandOfAnotherBackendIsRefusedBeforeAnyChange)
{
  auto c = encrypted({1, 2, 3, 4});
  TestCiphertext foreign(*h1);
  EXPECT_THROW(c->add(foreign), std::invalid_argument);
  // The operand's type has to be checked before the log line is written and before the first half
  // changes, or a refused call would leave traces.
  EXPECT_EQ("", c->getOperationLog());
  EXPECT_EQ(1.0, firstOf(*c).values[0].real());
}

// ----- Persistence -----

TEST_F(DebugContextTest, LoadVerifiesAndLogsTheLoadedHalves)
{
  auto c = encrypted({1, 2, 3, 4});
  std::stringstream saved;
  const std::streamoff written = c->save(saved);
  EXPECT_EQ(static_cast<std::streamoff>(saved.str().size()), written);

  he.setVerbose(true);
  // The target starts from other values, so the comparisons below cannot succeed unless both
  // halves were really replaced.
  auto loaded = encrypted({0, 0, 0, 0});
  const auto [out, message] = captured([&] { EXPECT_EQ(written, loaded->load(saved)); });
  EXPECT_EQ("<no exception>", message);
  EXPECT_EQ(0u, out.find("After operation load\n"));
  // Loading counts as an operation: it is logged, and in verbose mode printed, like the arithmetic
  // ones.
  EXPECT_EQ("load\n", loaded->getOperationLog());
  EXPECT_EQ(firstOf(*c).values, firstOf(*loaded).values);
  EXPECT_EQ(secondOf(*c).values, secondOf(*loaded).values);
}

TEST_F(DebugContextTest, FailedLoadLeavesTheCiphertextAsItWas)
{
  auto c = encrypted({1, 2, 3, 4});
  const std::string bytes = savedBytes(*c);

  auto target = encrypted({7, 7, 7, 7});
  // Only the last three bytes are missing, so the failure comes late. The new halves must be held
  // aside until the whole record has been read.
  std::istringstream truncated(bytes.substr(0, bytes.size() - 3));
  EXPECT_ANY_THROW(target->load(truncated));
  EXPECT_EQ(Slots(4, 7.0), firstOf(*target).values);
  EXPECT_EQ(Slots(4, 7.0), secondOf(*target).values);
  EXPECT_EQ("", target->getOperationLog());
}

// ----- Error measures and resynchronisation -----

TEST(DebugCiphertextErrors, MeanAbsoluteErrorOfTheRealParts)
{
  TestOptions options;
  options.slots = 2;
  auto h1 = TestContext::create(options);
  auto h2 = TestContext::create(options);
  DebugContext he(*h1, *h2);
  auto c = std::dynamic_pointer_cast<DebugCiphertext>(he.createAbstractCipher());
  he.getEncoder()->encodeEncrypt(*c, std::vector<double>{1, 2}, 5);
  // The real parts differ by 0.5 in slot 0 and by 0 in slot 1, so the mean over two slots is 0.25.
  // The imaginary part of 3 does not count.
  dynamic_cast<TestCiphertext&>(*c->getC2()).values[0] = {1.5, 3};
  EXPECT_EQ(0.25, c->getMeanAbsoluteError());
}

TEST_F(DebugContextTest, CopyBetweenHalvesResynchronises)
{
  auto c = encrypted({1, 2, 3, 4});
  secondOf(*c).values[1] = 50;
  c->copyFirstToSecond();
  EXPECT_EQ(firstOf(*c).values, secondOf(*c).values);
  EXPECT_EQ(5, secondOf(*c).chainIndex);

  secondOf(*c).values[3] = {0, 1};
  // The copy now runs the other way, so the altered slot of the second half, imaginary part
  // included, replaces the value in the first.
  c->copySecondToFirst();
  EXPECT_EQ(std::complex<double>(0, 1), firstOf(*c).values[3]);
  EXPECT_NO_THROW(c->assertSimilar("resynchronised"));
  // Neither the copies nor the explicit check are operations, so the log stays empty.
  EXPECT_EQ("", c->getOperationLog());
}

TEST_F(DebugContextTest, DebugPrintShowsMeanErrorsOfEachPart)
{
  auto c = encrypted({1, 2, 3, 4});
  // The halves differ by 0.5i in one of four slots: 0.5 / 4 = 0.125 for the complex and imaginary
  // means, and 0 for the real one.
  secondOf(*c).values[0] = {1, 0.5};
  std::ostringstream out;
  c->debugPrint("t", VERBOSITY_LOW, out);
  EXPECT_NE(std::string::npos,
            out.str().find("Mean abs error complex/real/imag        (t): 0.125/0/0.125\n"))
      << out.str();
  std::ostringstream none;
  c->debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
}

TEST(DebugCiphertextPrint, ScaledEncodingAddsUsedAndGoodBits)
{
  TestOptions options = fourSlots();
  // This option brings in the line with used and good bits.
  options.scaledEncoding = true;
  auto h1 = TestContext::create(options);
  auto h2 = TestContext::create(options);
  DebugContext he(*h1, *h2);
  auto c = std::dynamic_pointer_cast<DebugCiphertext>(he.createAbstractCipher());
  he.getEncoder()->encodeEncrypt(*c, std::vector<double>{1, 2, 3, 0}, 5);
  c->setScale(1024);
  // An error of 0.25 at scale 1024 spoils 8 of the 10 bits of slot 0; the
  // zero slot counts no bits.
  dynamic_cast<TestCiphertext&>(*c->getC2()).values[0] += 0.25;
  std::ostringstream out;
  c->debugPrint("t", VERBOSITY_LOW, out);
  // The mean error is 0.25 / 4 = 0.0625. At scale 1024 the values 1, 2 and 3 use about 10, 11 and
  // 11 bits, so the mean over four slots is 32 / 4 = 8. Slot 0 keeps 2 good bits, giving 24 / 4 =
  // 6. The imaginary parts are zero and use none.
  EXPECT_NE(std::string::npos,
            out.str().find("Mean abs error complex/real/imag        (t): 0.0625/0.0625/0\n"
                           "Mean (used/good) bits complex/real/imag (t): (8/6)/(8/6)/(0/0)\n"))
      << out.str();
}

// ----- Tiles -----

TEST_F(DebugContextTest, TilesComputeOnBothHalves)
{
  Encoder encoder(he);
  CTile a(he), b(he);
  encoder.encodeEncrypt(a, std::vector<double>{1, 2, 3, 4});
  encoder.encodeEncrypt(b, std::vector<double>{2, 2, 2, 2});
  a.multiply(b);
  a.rotate(1);
  // The product is {2, 4, 6, 8}, and rotating by 1 moves each value one slot to the left, with the
  // first wrapping round to the end.
  EXPECT_EQ((std::vector<double>{4, 6, 8, 2}), encoder.decryptDecodeDouble(a));
  const auto& cipher = dynamic_cast<const DebugCiphertext&>(a.getAbstractCiphertext());
  // The tile's multiply lowers the chain index from 5 to 4. The log still shows just the two
  // operations, without a separate line for that drop.
  EXPECT_EQ(4, cipher.getChainIndex());
  EXPECT_EQ("multiply\nrotate 1\n", cipher.getOperationLog());
}
