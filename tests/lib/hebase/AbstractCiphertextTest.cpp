/*
 * Checks the operations that AbstractCiphertext builds out of simpler ones, using a test backend
 * whose ciphertexts expose their slot values and whose context logs the primitive calls. Tests
 * compare the values for the result and the log for the way it was reached, such as the rotation
 * offsets or the chain index of an encoding. Traits of the context are switched within a test to
 * reach the branches for complex numbers, scales, GPU and mockup. The last tests compare
 * debugPrint's text at several verbosity levels.
 */
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/utils/VostrineTimer.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <functional>
#include <sstream>

using namespace vostrine;
using namespace vostrine::testbackend;
using vostrine::testing::messageOf;

namespace {

class AbstractCiphertextTest : public ::testing::Test
{
protected:
  // gtest builds a new fixture object for each test, so create() runs again before each one.
  std::shared_ptr<TestContext> he = TestContext::create();

  // Returns an encryption of values with the log emptied, so that later entries come from the
  // operation under test alone. The log belongs to the shared context: making a second ciphertext
  // also wipes what the first one logged, so check the log before that.
  std::shared_ptr<TestCiphertext> cipher(const Slots& values, int chainIndex = 3)
  {
    // The cast gives the tests access to members of the backend's own type, such as values and
    // transparent.
    auto c = std::dynamic_pointer_cast<TestCiphertext>(he->createAbstractCipher());
    he->getEncoder()->encodeEncrypt(*c, values, chainIndex);
    he->log.clear();
    return c;
  }

  // Offsets of the rotations logged since the last clear, in call order. The prefix "rotate " is 7
  // characters long, and stoi reads the number that follows it.
  std::vector<int> rotations() const
  {
    std::vector<int> res;
    for (const std::string& entry : he->entriesStartingWith("rotate "))
      res.push_back(std::stoi(entry.substr(7)));
    return res;
  }
};

/// Slot i holds the sum of slots i .. i+n-1 of values, cyclically.
Slots windowSums(const Slots& values, int n)
{
  const int count = static_cast<int>(values.size());
  Slots res(count);
  // The index wraps, so a window longer than the vector counts slots twice: with n = 11 and 8
  // slots, three of them are added a second time.
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < n; ++k)
      res[i] += values[(i + k) % count];
  return res;
}

} // namespace

// ----- Sums by rotation -----

TEST_F(AbstractCiphertextTest, InnerSumAddsRotationsByDoublingOffsets)
{
  // After a rotation by d each slot holds the sum of 2d slots, so offsets 1, 2 and 4 cover all 8,
  // and 1 + 2 + ... + 8 = 36.
  auto c = cipher(countingSlots(8));
  c->innerSum(1, 8, false);
  EXPECT_EQ(Slots(8, 36.0), c->values);
  EXPECT_EQ((std::vector<int>{1, 2, 4}), rotations());

  auto r = cipher(countingSlots(8));
  // The reverse flag negates the offsets; the bound 4 stops the doubling after 2.
  r->innerSum(1, 4, true);
  EXPECT_EQ((std::vector<int>{-1, -2}), rotations());

  // Equal bounds leave nothing to double, so the values stay as they are.
  auto same = cipher(countingSlots(8));
  same->innerSum(3, 3, false);
  EXPECT_EQ(countingSlots(8), same->values);
  same->innerSum(8);
  EXPECT_EQ(Slots(8, 36.0), same->values);
}

TEST_F(AbstractCiphertextTest, InnerSumRefusesNonPositiveOffsets)
{
  auto c = cipher(countingSlots(8));
  // rot1 and rot2 are structured bindings, which some compilers do not let a lambda capture by
  // name, so init captures copy them.
  for (auto [rot1, rot2] : {std::pair{0, 8}, std::pair{1, 0}, std::pair{-1, 8}})
    EXPECT_EQ("Rotation offsets should be positive.",
              messageOf([&, rot1 = rot1, rot2 = rot2] { c->innerSum(rot1, rot2, false); }));
  EXPECT_THROW(c->innerSum(0, 8, false), std::invalid_argument);
  EXPECT_EQ(countingSlots(8), c->values);
}

TEST_F(AbstractCiphertextTest, InnerSumUpToTheLargestIntEnds)
{
  auto c = cipher(countingSlots(8));
  // The offsets run from 1 to 2^30, 31 in all. Doubling once more would overflow int, so the loop
  // has to end without computing 2^31.
  c->innerSum(1, INT_MAX, false);
  EXPECT_EQ(31u, rotations().size());
  EXPECT_EQ(1 << 30, rotations().back());
}

TEST_F(AbstractCiphertextTest, SumsBySquaringGiveWindowSums)
{
  const Slots values = countingSlots(8);
  for (int n = 1; n <= 11; ++n) {
    SCOPED_TRACE(n);
    // One rotation per doubling plus one for each set bit after the first. For n = 7, binary 111,
    // that is 2 + 2 = 4; for n = 11, binary 1011, it is 3 + 2 = 5.
    const int expectedRotations = std::bit_width(static_cast<unsigned>(n)) - 1 +
                                  std::popcount(static_cast<unsigned>(n)) - 1;
    auto left = cipher(values);
    left->sumExpBySquaringLeftToRight(n);
    EXPECT_EQ(windowSums(values, n), left->values);
    EXPECT_EQ(static_cast<size_t>(expectedRotations), rotations().size());

    auto right = cipher(values);
    right->sumExpBySquaringRightToLeft(n);
    EXPECT_EQ(windowSums(values, n), right->values);
    EXPECT_EQ(static_cast<size_t>(expectedRotations), rotations().size());
    // The right-to-left form needs rotations by powers of two only, unlike the left-to-right one,
    // which rotates by 3 for n = 7.
    for (int offset : rotations())
      EXPECT_TRUE(std::has_single_bit(static_cast<unsigned>(offset))) << offset;
  }
}

TEST_F(AbstractCiphertextTest, SumsBySquaringOfSevenUseTheirOwnOffsets)
{
  cipher(countingSlots(8))->sumExpBySquaringLeftToRight(7);
  // The window grows 1, 2, 3, 6, 7: a rotation by its own length doubles it, and a rotation by 1
  // adds a slot.
  EXPECT_EQ((std::vector<int>{1, 1, 3, 1}), rotations());
  cipher(countingSlots(8))->sumExpBySquaringRightToLeft(7);
  // Rotations by 1 and 2 double the window to 4 slots, while those by 2 and 4 join the partial
  // sums: 1 + 2 = 3, then 3 + 4 = 7.
  EXPECT_EQ((std::vector<int>{1, 2, 2, 4}), rotations());
}

TEST_F(AbstractCiphertextTest, SumsBySquaringOfZeroAndNegativeCountsChangeNothing)
{
  auto c = cipher(countingSlots(8));
  ::testing::internal::CaptureStdout();
  c->sumExpBySquaringLeftToRight(0);
  // gtest allows one stdout capture at a time, so this one is fetched before the next begins. Of
  // the four calls here, this is the one that prints a line.
  EXPECT_EQ("sumExpBySquaringLeftToRight() finished with 0 rotations\n",
            ::testing::internal::GetCapturedStdout());
  ::testing::internal::CaptureStdout();
  c->sumExpBySquaringRightToLeft(0);
  c->sumExpBySquaringLeftToRight(-3);
  c->sumExpBySquaringRightToLeft(-3);
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(countingSlots(8), c->values);
}

// ----- Defaults built from the primitives -----

TEST_F(AbstractCiphertextTest, NullifyImaginaryPartKeepsTheRealParts)
{
  auto c = cipher({{1, 2}, {0, -3}});
  c->nullifyImaginaryPart();
  EXPECT_EQ(std::complex<double>(1, 0), c->values[0]);
  EXPECT_EQ(std::complex<double>(0, 0), c->values[1]);

  // Without complex support the call does nothing, even to a slot that holds an imaginary part.
  he->mutableTraits().setSupportsComplexNumbers(false);
  auto unchanged = cipher({{1, 2}});
  unchanged->nullifyImaginaryPart();
  EXPECT_EQ(std::complex<double>(1, 2), unchanged->values[0]);
}

TEST_F(AbstractCiphertextTest, MultiplyImaginaryUnitEncodesIAtTheCiphertextsChainIndex)
{
  // Index 4 differs from the helper's default 3, so the log shows that the encoding follows the
  // ciphertext. The value is (1 + 2i) * i = -2 + i.
  auto c = cipher({{1, 2}}, 4);
  c->multiplyImaginaryUnit();
  EXPECT_EQ(std::complex<double>(-2, 1), c->values[0]);
  EXPECT_EQ((std::vector<std::string>{"encode 4", "multiplyPlain 4 4"}), he->log);
}

TEST_F(AbstractCiphertextTest, ScalarDefaultsEncodeAtTheCiphertextsChainIndex)
{
  auto c = cipher(countingSlots(8), 2);
  c->addScalar(1.5);
  c->multiplyScalarRaw(2.0);
  EXPECT_EQ((std::vector<std::string>{"addScalar(double)", "encode 2", "addPlain 2 2",
                                      "multiplyScalarRaw(double)", "encode 2",
                                      "multiplyPlainRaw 2 2"}),
            he->log);
  // Slot 0 started at 1: (1 + 1.5) * 2 = 5.
  EXPECT_EQ(std::complex<double>(5, 0), c->values[0]);
}

TEST_F(AbstractCiphertextTest, ComplexOperationsNeedComplexSupport)
{
  he->mutableTraits().setSupportsComplexNumbers(false);
  auto c = cipher(countingSlots(8));
  // The imaginary part is zero and the calls are still refused: the argument's type decides, not
  // its value.
  const std::complex<double> one(1, 0);
  const std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"addScalar", [&] { c->addScalar(one); }},
      {"multiplyScalar", [&] { c->multiplyScalar(one); }},
      {"multiplyScalarRaw", [&] { c->multiplyScalarRaw(one); }},
      {"multiplyImaginaryUnit", [&] { c->multiplyImaginaryUnit(); }},
  };
  for (const auto& [name, op] : ops)
    EXPECT_EQ("HeContext does not support operations with complex numbers.", messageOf(op))
        << name;
  EXPECT_EQ(countingSlots(8), c->values);
  // The refusal comes before anything is encoded.
  EXPECT_TRUE(he->entriesStartingWith("encode").empty());
}

TEST_F(AbstractCiphertextTest, MultiplyByChangingScaleDividesTheScale)
{
  auto c = cipher(countingSlots(8));
  c->setScale(std::ldexp(1.0, 40));
  // Halving the scale from 2^40 to 2^39 doubles the value it stands for, without a multiplication.
  c->multiplyByChangingScale(2.0);
  EXPECT_EQ(std::ldexp(1.0, 39), c->getScale());
  // Division by either zero or by NaN would ruin the scale, so these are refused before it is
  // changed.
  for (double factor : {0.0, -0.0, std::nan("")})
    EXPECT_THROW(c->multiplyByChangingScale(factor), std::invalid_argument) << factor;
  EXPECT_EQ(std::ldexp(1.0, 39), c->getScale());
}

TEST_F(AbstractCiphertextTest, TransparentCiphertextsGetAnEncryptionAddedAndKeepTheirValue)
{
  auto c = cipher(countingSlots(8), 2);
  c->setScale(32);
  c->transparent = true;
  c->encryptZeroIfTransparent();
  EXPECT_FALSE(c->transparent);
  EXPECT_EQ(countingSlots(8), c->values);
  EXPECT_EQ(2, c->getChainIndex());
  EXPECT_EQ(32, c->getScale());
  // The log shows an encoding at the ciphertext's own index 2 and one addition. Chain index and
  // scale have to match for the sum to keep its value.
  EXPECT_EQ((std::vector<std::string>{"encode 2", "add 2 2"}), he->log);

  he->log.clear();
  // A ciphertext that is no longer transparent costs no further operation.
  c->encryptZeroIfTransparent();
  EXPECT_TRUE(he->log.empty());
}

TEST_F(AbstractCiphertextTest, UnprovidedOperationsNameThemselves)
{
  auto c = cipher(countingSlots(8));
  EXPECT_EQ("getSize operation not implemented for this class of ciphertext",
            messageOf([&] { c->getSize(); }));
  EXPECT_EQ("remod operation not implemented for this class of ciphertext",
            messageOf([&] { c->remod(1); }));
  EXPECT_EQ(-1, c->getEstimatedMemoryUsageBytes());
  // The qualified name bypasses any override in the backend and calls the base class's default.
  EXPECT_FALSE(c->AbstractCiphertext::isTransparent());
}

TEST_F(AbstractCiphertextTest, ChainIndexHelpersGoThroughSetChainIndex)
{
  auto c = cipher(countingSlots(8), 3);
  auto other = cipher(countingSlots(8), 1);
  // From 3 this asks for 2, and the next call takes the index 1 of other. Both show up in the log
  // as setChainIndex.
  c->reduceChainIndex();
  c->setChainIndex(*other);
  EXPECT_EQ((std::vector<std::string>{"setChainIndex 2", "setChainIndex 1"}), he->log);
}

TEST_F(AbstractCiphertextTest, TimerSectionsArePoppedOnEveryExit)
{
  auto c = cipher(countingSlots(8));
  he->mutableTraits().setSupportsComplexNumbers(false);
  // The timer's sections form a stack shared through static calls. A section left open by one of
  // these exceptions would become the parent of the sections that follow.
  EXPECT_THROW(c->innerSum(0, 1, false), std::invalid_argument);
  EXPECT_THROW(c->multiplyScalar(std::complex<double>(1, 1)), std::runtime_error);
  EXPECT_THROW(c->multiplyByChangingScale(0), std::invalid_argument);
  // pop() refuses at the root, so its message proves that all sections were closed. The lookups
  // after it use names without a parent, which fit only sections directly below the root.
  c->innerSum(1, 2, false);
  // Back at the root, and the sections sit directly below it.
  EXPECT_EQ("already at top. current name=all", messageOf([] { VostrineTimer::pop(); }));
  EXPECT_NO_THROW(VostrineTimer::getSum("AbstractCiphertext::innerSum"));
  EXPECT_NO_THROW(VostrineTimer::getSum("AbstractCiphertext::multiplyScalar(complex)"));
}

// ----- Report -----

TEST_F(AbstractCiphertextTest, DebugPrintAtLowVerbosityShowsTheChainIndexAndLogScale)
{
  // The log scale is printed for contexts that support scaled encoding; 2^40 appears as 40.
  he->mutableTraits().setSupportsScaledEncoding(true);
  auto c = cipher(countingSlots(8), 3);
  c->setScale(std::ldexp(1.0, 40));
  std::ostringstream low, none;
  c->debugPrint("", VERBOSITY_LOW, low);
  c->debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ("CTile CI=3, logscale=40\n", low.str());
  EXPECT_EQ("", none.str());

  he->mutableTraits().setSupportsGpu(true);
  // The device is added to the line once the ciphertext is on the GPU, with the number passed
  // here. A title brings a colon with it.
  c->toDevice(DEVICE_GPU, 2);
  std::ostringstream gpu;
  c->debugPrint("x", VERBOSITY_LOW, gpu);
  EXPECT_EQ("CTile x: CI=3, logscale=40, current device=GPU2\n", gpu.str());
}

TEST_F(AbstractCiphertextTest, DebugPrintShowsValuesOnlyWhenTheyCanBeDecrypted)
{
  auto c = cipher(countingSlots(8), 3);
  std::ostringstream regular;
  c->debugPrint("", VERBOSITY_REGULAR, regular);
  EXPECT_TRUE(regular.str().starts_with("CTile CI=3, max value=")) << regular.str();

  // Without the secret key the values cannot be decrypted, so a note takes the place of the
  // maximum.
  he->setHasSecretKey(false);
  std::ostringstream noKey;
  c->debugPrint("", VERBOSITY_REGULAR, noKey);
  EXPECT_EQ("CTile CI=3 NO SECRET KEY\n", noKey.str());

  he->setHasSecretKey(true);
  he->mutableTraits().setIsMockup(true);
  std::ostringstream mock;
  c->debugPrint("", VERBOSITY_REGULAR, mock);
  EXPECT_TRUE(mock.str().starts_with("CTile CI=3 (MOCKUP)\n, max value=")) << mock.str();
}

TEST_F(AbstractCiphertextTest, PlaintextDebugPrintShowsItsValues)
{
  auto p = std::dynamic_pointer_cast<TestPlaintext>(he->createAbstractPlain());
  he->getEncoder()->encode(*p, countingSlots(8), 2);
  std::ostringstream low, regular;
  p->debugPrint("p", VERBOSITY_LOW, low);
  p->debugPrint("", VERBOSITY_REGULAR, regular);
  // As with ciphertexts, low verbosity stops after the metadata; the regular level adds the
  // largest value, 8 here.
  EXPECT_EQ("PTile p: CI=2\n", low.str());
  EXPECT_TRUE(regular.str().starts_with("PTile CI=2, max value=8\n")) << regular.str();
}
