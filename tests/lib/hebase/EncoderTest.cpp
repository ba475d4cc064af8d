/*
 * Tests two layers of encoding on top of a test backend. Encoder works on tiles and settles the
 * chain index before calling the backend, which the tests follow through the context's log and the
 * slot values. AbstractEncoder supplies scalar, integer, message and comparison forms built on a
 * few abstract operations, and is tried through a subclass that records the doubles passed to it
 * and can replace the decoded ones. A failed comparison prints a report before it throws, so those
 * tests capture standard output. GoogleTest allows one capture at a time, so each must be fetched
 * before the next starts.
 */
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractMessage.h"
#include "hebase/utils/Assert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <typeinfo>

using namespace vostrine;
using namespace vostrine::testbackend;
using vostrine::testing::messageOf;

namespace {

/// Keeps every default of AbstractEncoder; the six abstract operations go to
/// a TestEncoder, and the values a decode returns can be forced.
class DefaultsEncoder : public AbstractEncoder
{
public:
  explicit DefaultsEncoder(const TestContext& he) : inner(he) {}

  using AbstractEncoder::encode;
  // The using declaration above is needed because the two overrides would otherwise hide the
  // inherited scalar, integer and message overloads.
  void encode(AbstractPlaintext& dest, const std::vector<double>& values, int ci) const override
  {
    // Keeps what a default implementation passed down, so a test can see the converted vector
    // itself.
    lastDoubles = values;
    inner.encode(dest, values, ci);
  }
  void encode(AbstractPlaintext& dest, const Slots& values, int ci) const override
  {
    inner.encode(dest, values, ci);
  }
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override
  {
    // An empty `forcedDoubles` means a real decode, so an empty result cannot be forced.
    return forcedDoubles.empty() ? inner.decodeDouble(src) : forcedDoubles;
  }
  Slots decodeComplex(const AbstractPlaintext& src) const override
  {
    return inner.decodeComplex(src);
  }
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override
  {
    inner.encrypt(dest, src);
  }
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override
  {
    inner.decrypt(dest, src);
  }
  const HeContext& getHeContext() const override { return inner.getHeContext(); }

  // Mutable because encode is const and still has to store its argument here.
  mutable std::vector<double> lastDoubles;
  std::vector<double> forcedDoubles;

private:
  TestEncoder inner;
};

/// A message of another kind than VectorMessage.
class OtherMessage : public AbstractMessage
{
public:
  explicit OtherMessage(const HeContext& he) : AbstractMessage(he) {}
  // These overrides can stay empty, as encode is expected to reject the object by its type before
  // using it.
  void set(const Slots&) override {}
  int slotCount() const override { return 0; }
  void toDevice(DeviceType, int) override {}
};

} // namespace

// ----- Chain-index validation -----

TEST(EncoderTest, ValidateChainIndexResolvesMinusOneAndRefusesOtherValuesOutside)
{
  auto he = TestContext::create(); // top chain index 5
  const Encoder enc(*he);
  // -1 stands for the top index and is replaced by 5; both ends of the range 0 to 5 are valid.
  EXPECT_EQ(5, enc.validateChainIndex(-1));
  EXPECT_EQ(0, enc.validateChainIndex(0));
  EXPECT_EQ(5, enc.validateChainIndex(5));
  EXPECT_EQ("Illegal chain index value -2 where max=5",
            messageOf([&] { enc.validateChainIndex(-2); }));
  EXPECT_EQ("Illegal chain index value 6 where max=5",
            messageOf([&] { enc.validateChainIndex(6); }));
  EXPECT_THROW(enc.validateChainIndex(6), std::invalid_argument);
}

TEST(EncoderTest, WithoutExplicitChainIndexesEveryValueBecomesMinusOne)
{
  TestOptions options;
  options.explicitChainIndices = false;
  auto he = TestContext::create(options);
  const Encoder enc(*he);
  // 42 and -7 would be out of range above. Without explicit chain indexes they are accepted and
  // dropped.
  for (int ci : {42, -7, -1, 0})
    EXPECT_EQ(-1, enc.validateChainIndex(ci)) << ci;
}

TEST(EncoderTest, EveryChainIndexArgumentIsValidatedBeforeTheBackendIsCalled)
{
  auto he = TestContext::create();
  Encoder enc(*he);
  PTile plain(*he);
  CTile cipher(*he);
  MTile message(*he);
  // The literal types choose the overload: 1, 1.5 and a complex value, then vectors of int, long,
  // double and complex. A new overload that takes a chain index needs a row here to be covered.
  const std::vector<std::pair<std::string, std::function<void(int)>>> ops = {
      {"encode(int)", [&](int ci) { enc.encode(plain, 1, ci); }},
      {"encode(double)", [&](int ci) { enc.encode(plain, 1.5, ci); }},
      {"encode(complex)", [&](int ci) { enc.encode(plain, std::complex<double>(1, 1), ci); }},
      {"encode(vector<int>)", [&](int ci) { enc.encode(plain, std::vector<int>{1}, ci); }},
      {"encode(vector<long>)", [&](int ci) { enc.encode(plain, std::vector<long>{1}, ci); }},
      {"encode(vector<double>)", [&](int ci) { enc.encode(plain, std::vector<double>{1}, ci); }},
      {"encode(vector<complex>)", [&](int ci) { enc.encode(plain, Slots{1}, ci); }},
      {"encode(MTile)", [&](int ci) { enc.encode(plain, message, ci); }},
      {"encodeEncrypt(int)", [&](int ci) { enc.encodeEncrypt(cipher, 1, ci); }},
      {"encodeEncrypt(double)", [&](int ci) { enc.encodeEncrypt(cipher, 1.5, ci); }},
      {"encodeEncrypt(complex)",
       [&](int ci) { enc.encodeEncrypt(cipher, std::complex<double>(1, 1), ci); }},
      {"encodeEncrypt(vector<int>)",
       [&](int ci) { enc.encodeEncrypt(cipher, std::vector<int>{1}, ci); }},
      {"encodeEncrypt(vector<long>)",
       [&](int ci) { enc.encodeEncrypt(cipher, std::vector<long>{1}, ci); }},
      {"encodeEncrypt(vector<double>)",
       [&](int ci) { enc.encodeEncrypt(cipher, std::vector<double>{1}, ci); }},
      {"encodeEncrypt(vector<complex>)", [&](int ci) { enc.encodeEncrypt(cipher, Slots{1}, ci); }},
      {"getDefaultScale", [&](int ci) { enc.getDefaultScale(ci); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // The operations share one context, so entries of the previous one must go first.
    he->log.clear();
    // `op` is captured through an initialiser because it is a structured binding, which some
    // compilers refuse to capture directly.
    EXPECT_EQ("Illegal chain index value 6 where max=5", messageOf([&, &op = op] { op(6); }));
    // An empty log shows that the index was refused before anything reached the backend.
    EXPECT_TRUE(he->log.empty());
    // Reading a scale encodes nothing, so there is no log entry to compare.
    if (name == "getDefaultScale")
      continue;
    op(-1);
    // The backend must see the resolved 5 and not -1, in one call, also for the forms that encrypt
    // afterwards.
    EXPECT_EQ(std::vector<std::string>{"encode 5"}, he->log);
    op(2);
    // The entry for -1 is still in the log, so the latest one is compared.
    EXPECT_EQ("encode 2", he->log.back());
  }
}

// ----- Tiles of every kind -----

TEST(EncoderTest, EncryptTileCopiesCiphertextsAndEncryptsPlaintexts)
{
  auto he = TestContext::create();
  const Encoder enc(*he);
  const CTile source = encryptedTile(*he, countingSlots(8), 3);
  CTile fromCipher(*he);
  enc.encryptTile(fromCipher, source);
  // Writes to the copy to show that it does not share its slots with the source, whose first slot
  // must remain 1.
  backendOf(fromCipher).values[0] = 100.0;
  EXPECT_EQ(1.0, backendOf(source).values[0].real());

  const PTile plain = encodedTile(*he, countingSlots(8), 2);
  CTile fromPlain(*he);
  enc.encryptTile(fromPlain, plain);
  EXPECT_EQ(countingSlots(8), backendOf(fromPlain).values);
  // The ciphertext takes over the chain index of the plaintext, and the plaintext keeps its
  // values.
  EXPECT_EQ(2, fromPlain.getChainIndex());
  EXPECT_EQ(countingSlots(8), backendOf(plain).values);

  // A tile of either kind must decode to what the call for its own kind returns.
  EXPECT_EQ(enc.decryptDecodeDouble(source), enc.decryptDecodeTileDouble(source));
  EXPECT_EQ(enc.decodeDouble(plain), enc.decryptDecodeTileDouble(plain));
}

TEST(EncoderTest, TilesOfOtherKindsFailTheAssertions)
{
  auto he = TestContext::create();
  const Encoder enc(*he);
  const MTile message(*he);
  CTile dest(*he);
  const std::string encrypted = messageOf([&] { enc.encryptTile(dest, message); });
  // The start of the message is left open, but its end quotes the checked expression, so renaming
  // the parameter `src` breaks this comparison. It names PTile because ciphertexts have been dealt
  // with by then.
  EXPECT_TRUE(encrypted.ends_with(": encryptTile: Assertion failed: typeid(src) == typeid(PTile)"))
      << encrypted;
  const std::string decrypted = messageOf([&] { enc.decryptDecodeTileDouble(message); });
  EXPECT_TRUE(decrypted.ends_with(
      ": decryptDecodeTileDouble: Assertion failed: typeid(t) == typeid(PTile)"))
      << decrypted;
  EXPECT_THROW(enc.encryptTile(dest, message), assert_error);
}

TEST(EncoderTest, EncodersDoNotShareTheirSettings)
{
  auto he = TestContext::create();
  // Set before the encoders are built, as they are expected to start from the context's device.
  he->setDefaultDevice(DEVICE_GPU, 3, false);
  Encoder first(*he);
  const Encoder second(*he);
  EXPECT_EQ(Device(DEVICE_GPU, 3), first.getDefaultDevice());
  // Changes `first` alone. Had these settings been kept in the shared context, `second` would lose
  // its scale of 1 and its GPU device.
  first.setDefaultScale(64);
  first.setDefaultDevice(DEVICE_CPU, 0);
  EXPECT_EQ(64, first.getDefaultScale());
  EXPECT_EQ(1, second.getDefaultScale());
  EXPECT_EQ(Device(DEVICE_GPU, 3), second.getDefaultDevice());
}

// ----- Error statistics -----

class PrintErrorStatsTest : public ::testing::Test
{
protected:
  // Four slots keep the value lists short and the averages easy to work out by hand.
  std::shared_ptr<TestContext> he = []() {
    TestOptions options;
    options.slots = 4;
    return TestContext::create(options);
  }();
  // Declared after `he`, which its initialiser dereferences.
  Encoder enc{*he};

  std::string report(const Slots& actual, const std::vector<double>& expected, bool asCsv)
  {
    CTile tile = encryptedTile(*he, actual, 2);
    std::ostringstream out;
    enc.printErrorStats(tile, expected, out, asCsv);
    return out.str();
  }
};

TEST_F(PrintErrorStatsTest, EqualValuesReportNoDifference)
{
  // All differences are 0 here, and the report shows the values of the first slot, so a tie does
  // not move on to a later one.
  EXPECT_EQ("Max diff  : expected=1 actual=1 diff=0 diff%=0%\n"
            "Max diff% : expected=1 actual=1 diff=0 diff%=0%\n"
            "Mean diff : diff=0 diff%= 0\n"
            "STD diff  : diff=0 diff%= 0\n",
            report({1, 2, 3, 4}, {1, 2, 3, 4}, false));
}

TEST_F(PrintErrorStatsTest, ADecryptedZeroGivesAHundredPercent)
{
  // Slot 1 decrypts to 0 where 1 is expected, which must give 100% and not a division by zero. The
  // means over four slots are then 1 / 4 = 0.25 and 100 / 4 = 25%.
  const std::string text = report({1, 0, 3, 4}, {1, 1, 3, 4}, false);
  EXPECT_TRUE(text.starts_with("Max diff  : expected=1 actual=0 diff=1 diff%=100%\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Max diff% : expected=1 actual=0 diff=1 diff%=100%\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("Mean diff : diff=0.25 diff%= 25\n")) << text;
}

TEST_F(PrintErrorStatsTest, CsvIsThreeNumbersWithoutALineEnd)
{
  // The differences are 0, 0, 0 and 2: the largest is 2 and the mean 0.5. The variance is (3 *
  // 0.25 + 2.25) / 4 = 0.75, divided by the slot count and not by one less, and its root is
  // 0.866025.
  EXPECT_EQ("2, 0.5, 0.866025", report({1, 2, 3, 6}, {1, 2, 3, 4}, true));
}

TEST_F(PrintErrorStatsTest, RefusesFewerExpectedValuesThanSlots)
{
  EXPECT_THROW(report({1, 2, 3, 4}, {1, 2, 3}, false), std::invalid_argument);
}

TEST(PrintErrorStatsWithoutSlotsTest, RefusesToDivideByZeroSlots)
{
  TestOptions options;
  options.slots = 0;
  // Initialised for a slot, while it reports none.
  TestContext he(options);
  he.init(HeConfigRequirement::insecure(1, options.topChainIndex));
  CTile tile(he);
  std::ostringstream out;
  // A mean over zero slots would divide by zero, so the call must throw, and it must do so before
  // writing any output.
  EXPECT_THROW(Encoder(he).printErrorStats(tile, {}, out, true), std::invalid_argument);
  EXPECT_EQ("", out.str());
}

// ----- Defaults of the backend encoder -----

class AbstractEncoderTest : public ::testing::Test
{
protected:
  std::shared_ptr<TestContext> he = TestContext::create();
  DefaultsEncoder enc{*he};

  // Encodes and encrypts through the inherited encodeEncrypt, so each comparison test exercises
  // that default as well.
  std::shared_ptr<AbstractCiphertext> encrypted(const Slots& values)
  {
    auto c = he->createAbstractCipher();
    enc.encodeEncrypt(*c, values, 3);
    return c;
  }

  // "t" is the title that the failure reports are expected to begin with, after their first line.
  double compare(const Slots& actual, const Slots& expected, double eps, bool relative)
  {
    return enc.assertEquals(*encrypted(actual), "t", expected, eps, relative);
  }
};

TEST_F(AbstractEncoderTest, ScalarAndIntegerFormsFanOutToTheDoubleVector)
{
  auto p = he->createAbstractPlain();
  enc.encode(*p, 3, 2);
  // A scalar is repeated over all 8 slots, while the vector of two below is passed on at its own
  // length, without padding.
  EXPECT_EQ(std::vector<double>(8, 3.0), enc.lastDoubles);
  enc.encode(*p, std::vector<long>{4, -5}, 2);
  EXPECT_EQ((std::vector<double>{4, -5}), enc.lastDoubles);
  enc.encode(*p, std::complex<double>(1, 2), 2);
  // A complex scalar takes the complex overload, which leaves `lastDoubles` alone, so it is
  // checked by decoding.
  EXPECT_EQ(Slots(8, std::complex<double>(1, 2)), enc.decodeComplex(*p));
}

TEST_F(AbstractEncoderTest, IntegerDecodingRoundsHalvesAwayFromZero)
{
  auto p = he->createAbstractPlain();
  // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3, while 2.4999 gives 2. The last value
  // is 2^32 + 7: as an int it keeps its low 32 bits, 7, and as a 64-bit long it stays 4294967303.
  enc.forcedDoubles = {2.5, -2.5, 2.4999, 4294967296.0 + 7};
  EXPECT_EQ((std::vector<int>{3, -3, 2, 7}), enc.decodeInt(*p));
  EXPECT_EQ((std::vector<long>{3, -3, 2, 4294967303L}), enc.decodeLong(*p));
}

TEST_F(AbstractEncoderTest, AMessageMustBeAVectorMessage)
{
  auto p = he->createAbstractPlain();
  const OtherMessage other(*he);
  // bad_cast is what a failed cast to a reference type throws, so the wrong message type is
  // detected before any of its values are used.
  EXPECT_THROW(enc.encode(*p, other, 2), std::bad_cast);
}

TEST_F(AbstractEncoderTest, OptionalSettingsNameWhatIsMissing)
{
  // Switching the noise off asks for what already holds, so it is accepted although switching it
  // on is not supported.
  EXPECT_NO_THROW(enc.setDecryptAddedNoiseEnabled(false));
  EXPECT_FALSE(enc.getDecryptAddedNoiseEnabled());
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"setDefaultScale is not supported by this encoder", [&] { enc.setDefaultScale(2); }},
      {"getDefaultScale is not supported by this encoder", [&] { enc.getDefaultScale(1); }},
      {"restoreDefaultScale is not supported by this encoder", [&] { enc.restoreDefaultScale(); }},
      {"Enabling decrypt added noise not supported",
       [&] { enc.setDecryptAddedNoiseEnabled(true); }},
      {"Decrypt added noise precision not supported",
       [&] { enc.setDecryptAddedNoisePrecision(3); }},
      {"Decrypt added noise precision not supported",
       [&] { enc.getDecryptAddedNoisePrecision(); }},
  };
  for (const auto& [message, op] : cases)
    EXPECT_EQ(message, messageOf(op));
}

TEST_F(AbstractEncoderTest, AssertEqualsReturnsTheLargestDifference)
{
  // With no expected values nothing is compared, and the largest difference is 0.
  EXPECT_EQ(0, compare({1, 2}, {}, 1e-6, false));
  // The middle slot differs by 0.5, which is within the tolerance of 1, so the call returns it and
  // does not throw.
  EXPECT_EQ(0.5, compare({1, 2, 3}, {1, 2.5, 3}, 1, false));
  // Only the expected slots are compared.
  EXPECT_EQ(0, compare({1, 2, 3, 4}, {1, 2}, 1e-6, false));
}

TEST_F(AbstractEncoderTest, RelativeComparisonOfADecryptedZeroUsesTheExpectedValue)
{
  // Two zeros must pass, although a plain relative difference would be 0 / 0.
  EXPECT_NO_THROW(compare({0}, {0}, 0.1, true));
  ::testing::internal::CaptureStdout();
  // Dividing by the decrypted 0 is impossible. Measured against the expected 0.5 the difference is
  // 0.5 / 0.5 = 1, well above 0.1.
  EXPECT_EQ("Assert Equals Failed", messageOf([&] { compare({0}, {0.5}, 0.1, true); }));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with("Error in checking relative diff:\nt, at slot 0, expected value: "))
      << printed;
}

TEST_F(AbstractEncoderTest, TheFirstFailingSlotIsReported)
{
  ::testing::internal::CaptureStdout();
  // Slot 0 matches, slot 1 is off by 3 and slot 2 by 6. The report must name slot 1, so checking
  // stops at the first failure and does not look for the largest.
  EXPECT_EQ("Assert Equals Failed", messageOf([&] { compare({1, 5, 9}, {1, 2, 3}, 0.1, false); }));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with("Error in checking diff:\nt, at slot 1, expected value: "))
      << printed;
  EXPECT_EQ(std::string::npos, printed.find("at slot 2"));
}

TEST_F(AbstractEncoderTest, NaNNeverPasses)
{
  // Comparisons with NaN are false, so a check of the form "difference > eps" would let it pass.
  // NaN is tried on both sides and in both modes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (bool relative : {false, true}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ("Assert Equals Failed", messageOf([&] { compare({1, nan}, {1, 2}, 0.1, relative); }));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find("at slot 1"));
    ::testing::internal::CaptureStdout();
    // The report is thrown away here, but it still has to be fetched to end the capture before the
    // next round starts one.
    EXPECT_EQ("Assert Equals Failed", messageOf([&] { compare({1, 2}, {1, nan}, 0.1, relative); }));
    ::testing::internal::GetCapturedStdout();
  }
}

TEST_F(AbstractEncoderTest, MoreExpectedValuesThanSlotsFailWithoutAReport)
{
  ::testing::internal::CaptureStdout();
  const std::string message = messageOf([&] {
    // Calls the helper directly with 5 expected values for 4 slots, so no ciphertext is involved.
    enc.assertEqualsHelper("t", Slots(4, 1.0), Slots(5, 1.0), 0.1, false);
  });
  EXPECT_EQ("Size of expected values vector is bigger than size of cipher", message);
  // The sizes are compared before any slot is, so nothing may be printed.
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
}

TEST_F(AbstractEncoderTest, TileEncoderForwardsTheComparison)
{
  const Encoder tiles(*he);
  const CTile tile = encryptedTile(*he, countingSlots(8), 3);
  // Leaves tolerance and mode at their defaults. The tile holds 1, 2, 3 and so on, and the shorter
  // lists match its first slots.
  EXPECT_EQ(0, tiles.assertEquals(tile, "t", std::vector<int>{1, 2, 3}));
  EXPECT_EQ(0, tiles.assertEquals(tile, "t", std::vector<double>{1, 2, 3}));
  ::testing::internal::CaptureStdout();
  // Slot 1 holds 2 where 3 is expected. The capture keeps the report out of the test output.
  EXPECT_THROW(tiles.assertEquals(tile, "t", std::vector<long>{1, 3}), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
}
