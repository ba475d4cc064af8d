// Plaintexts whose slots all hold one real value, held as one word a prime:
// every operation must give what the polynomial they stand for gives.

#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/PrintOptions.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vostrine {
namespace {

using namespace sealtest;
using testing::messageOf;
using testing::savedBytes;

/// A copy that holds the polynomial itself: the plaintext as an encoding
/// that keeps no constants would leave it.
SealCkksPlaintext polynomialHeld(const SealCkksPlaintext& p)
{
  // Works on a copy, so the argument keeps its own form and a caller can compare the two side by
  // side.
  SealCkksPlaintext held(p);
  held.holdPolynomial();
  return held;
}

// The reference cast throws std::bad_cast for another backend's ciphertext. The result refers into
// c, so c must outlive its use; a temporary passed in lives until the end of the full expression,
// which covers a call to expectSameWords.
const seal::Ciphertext& sealOf(const AbstractCiphertext& c)
{
  return dynamic_cast<const SealCkksCiphertext&>(c).getCiphertext();
}

// Compares parameters, size, scale and words exactly, with no tolerance for noise, so both sides
// must start from the same ciphertext and not from two encryptions. A failed ASSERT leaves only
// this helper; the calling test goes on.
void expectSameWords(const seal::Ciphertext& expected,
                     const seal::Ciphertext& actual,
                     const std::string& what)
{
  ASSERT_EQ(expected.parms_id(), actual.parms_id()) << what;
  ASSERT_EQ(expected.size(), actual.size()) << what;
  EXPECT_EQ(expected.scale(), actual.scale()) << what;
  // The range covers every polynomial of the ciphertext under every prime. With both ends given,
  // std::equal returns false for buffers of different length instead of reading past the shorter
  // one.
  EXPECT_TRUE(std::equal(expected.data(), expected.data() + expected.dyn_array().size(),
                         actual.data(), actual.data() + actual.dyn_array().size()))
      << what;
}

/// The polynomial the engine's vector encoding gives for the values at the
/// chain index and scale the backend's encoder would use.
seal::Plaintext vectorEncoded(const SealCkksContext& he, const Complexes& values, int chainIndex)
{
  // Goes straight to the engine's encoder, past the backend's encode, so it serves as an
  // independent reference. The scale is looked up per chain index because it may differ from level
  // to level.
  seal::Plaintext full;
  he.getCkksEncoder().encode(values, he.getParmsId(chainIndex),
                             SealCkksEncoder(he).getDefaultScale(chainIndex), full);
  return full;
}

Complexes repeated(std::complex<double> value) { return Complexes(SLOTS, value); }

class SealCkksConstantPlaintextTest : public TwoContextsTest
{};

// One real value v in every slot encodes to a polynomial with only a constant term, v times the
// scale, rounded. In the transformed form that term stands at every point, so one word a prime
// tells everything. An imaginary part needs a second coefficient, which breaks this.
TEST_F(SealCkksConstantPlaintextTest, OnlyOneRealValueInEverySlotIsHeldAsAConstant)
{
  const SealCkksEncoder encoder(*accurate);
  // Each call encodes into a new plaintext, so no answer can be left over from an earlier case.
  const auto isConstant = [&](const std::function<void(SealCkksPlaintext&)>& encode) {
    SealCkksPlaintext p(*accurate);
    encode(p);
    return p.isConstant();
  };
  EXPECT_TRUE(isConstant([&](auto& p) { encoder.encode(p, repeated(0.37), 2); }));
  EXPECT_TRUE(isConstant([&](auto& p) { encoder.encode(p, std::vector<double>(SLOTS, -4.5), 2); }));
  // Three zeros are fewer than SLOTS, but slots without a value count as zero, so all slots still
  // agree.
  EXPECT_TRUE(isConstant([&](auto& p) { encoder.encode(p, std::vector<double>(3, 0.0), 2); }));
  EXPECT_TRUE(isConstant([&](auto& p) { encoder.encode(p, 2.5, 2); }));
  EXPECT_TRUE(isConstant([&](auto& p) { encoder.encode(p, 7, 2); }));

  // The change is about 1e-7 and sits in the last slot, so it is found only if the comparison is
  // exact and runs to the end.
  Complexes lastDiffers = repeated(0.37);
  lastDiffers.back() = 0.3700001;
  Complexes imaginary = repeated(0.37);
  // The real parts all agree here; a tiny imaginary part in one slot is enough to rule out a
  // constant.
  imaginary[5] = {0.37, 1e-9};
  EXPECT_FALSE(isConstant([&](auto& p) { encoder.encode(p, lastDiffers, 2); }));
  EXPECT_FALSE(isConstant([&](auto& p) { encoder.encode(p, imaginary, 2); }));
  // All slots are equal, yet the value is not real, so equality alone does not make a constant.
  EXPECT_FALSE(isConstant([&](auto& p) { encoder.encode(p, repeated({0.37, 0.37}), 2); }));
  // The one slot left out is filled with zero and differs from the ones, unlike the short vector
  // of zeros above.
  EXPECT_FALSE(
      isConstant([&](auto& p) { encoder.encode(p, std::vector<double>(SLOTS - 1, 1.0), 2); }));

  // A constant's polynomial is the vector encoding's, word for word.
  for (const std::complex<double> value : {std::complex<double>(0.37), {-1.5}, {0.0}}) {
    for (int chainIndex = 0; chainIndex <= DEPTH; ++chainIndex) {
      SealCkksPlaintext p(*accurate);
      encoder.encode(p, repeated(value), chainIndex);
      ASSERT_TRUE(p.isConstant());
      EXPECT_EQ(p.getPlaintext(), vectorEncoded(*accurate, repeated(value), chainIndex))
          << value << " at " << chainIndex;
      EXPECT_EQ(p.getChainIndex(), chainIndex);
      EXPECT_EQ(p.getScale(), accurate->getAccurateScale(chainIndex));
    }
  }
}

TEST_F(SealCkksConstantPlaintextTest, EncodingRefusesAsTheVectorEncodingAndKeepsThePlaintext)
{
  SealCkksEncoder encoder(*nominal);
  // Starts from a polynomial of differing values, so a refused encode that had already changed the
  // form or the words would show in the checks at the end.
  SealCkksPlaintext p = encode(*nominal, sampleValues(), 1);
  const seal::Plaintext before = p.getPlaintext();
  // The vector encoding's words, not the single-value encoding's.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { encoder.encode(p, repeated(1e30), 1); }),
            "encoded values are too large");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { encoder.encode(p, 1e30, 1); }),
            "encoded value is too large");
  // Set only after the two size checks, so that those refusals come from the value 1e30 and not
  // from the scale. Here the value is a harmless 1.0 and the scale of 2^70 alone is refused.
  encoder.setDefaultScale(std::ldexp(1.0, 70));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { encoder.encode(p, repeated(1.0), 0); }),
            "scale out of bounds");
  EXPECT_FALSE(p.isConstant());
  EXPECT_EQ(p.getPlaintext(), before);
}

/// One operation of a ciphertext with a plaintext, in place or into a new
/// ciphertext.
struct PlainOperation
{
  std::string name;
  // Overwrites its first argument, so each use needs its own copy of the input.
  std::function<void(AbstractCiphertext&, const AbstractPlaintext&)> inPlace;
  // Leaves its first argument as it was and returns the outcome.
  std::function<std::shared_ptr<AbstractCiphertext>(const AbstractCiphertext&,
                                                    const AbstractPlaintext&)>
      result;
};

std::vector<PlainOperation> plainOperations()
{
  using C = AbstractCiphertext;
  using P = AbstractPlaintext;
  // Both callables of an entry must name the same operation, since their outcomes are checked
  // against one expected ciphertext.
  return {
      {"addPlain", [](C& c, const P& p) { c.addPlain(p); },
       [](const C& c, const P& p) { return c.getAddPlain(p); }},
      {"addPlainRaw", [](C& c, const P& p) { c.addPlainRaw(p); },
       [](const C& c, const P& p) { return c.getAddPlainRaw(p); }},
      {"subPlain", [](C& c, const P& p) { c.subPlain(p); },
       [](const C& c, const P& p) { return c.getSubPlain(p); }},
      {"subPlainRaw", [](C& c, const P& p) { c.subPlainRaw(p); },
       [](const C& c, const P& p) { return c.getSubPlainRaw(p); }},
      {"multiplyPlain", [](C& c, const P& p) { c.multiplyPlain(p); },
       [](const C& c, const P& p) { return c.getMultiplyPlain(p); }},
      {"multiplyPlainRaw", [](C& c, const P& p) { c.multiplyPlainRaw(p); },
       [](const C& c, const P& p) { return c.getMultiplyPlainRaw(p); }},
  };
}

TEST_F(SealCkksConstantPlaintextTest, PlainOperationsGiveThePolynomialsWords)
{
  for (const auto& he : {accurate, nominal}) {
    const SealCkksEncoder encoder(*he);
    for (int chainIndex = 1; chainIndex <= DEPTH; ++chainIndex) {
      const SealCkksCiphertext c = encrypt(*he, sampleValues(), chainIndex);
      // Covers a fraction, a negative number and zero. An exception would fail the test, so
      // multiplying by a plaintext of zero has to go through as well.
      for (const double value : {0.37, -2.0, 0.0}) {
        SealCkksPlaintext constant(*he);
        encoder.encode(constant, repeated(value), chainIndex);
        ASSERT_TRUE(constant.isConstant());
        const SealCkksPlaintext full = polynomialHeld(constant);
        ASSERT_FALSE(full.isConstant());
        for (const PlainOperation& op : plainOperations()) {
          const std::string what = op.name + " of " + std::to_string(value) + " at " +
                                   std::to_string(chainIndex) +
                                   (he->getUseAccurateScaling() ? ", accurate" : ", nominal");
          // The copies keep c unchanged for the other operations and for the form that returns a
          // new ciphertext. Both copies carry the same encryption randomness, which is what makes
          // equal words possible.
          SealCkksCiphertext expected(c);
          op.inPlace(expected, full);
          SealCkksCiphertext actual(c);
          op.inPlace(actual, constant);
          expectSameWords(expected.getCiphertext(), actual.getCiphertext(), what);
          expectSameWords(expected.getCiphertext(), sealOf(*op.result(c, constant)),
                          what + " into a new ciphertext");
        }
      }
    }
  }
}

TEST_F(SealCkksConstantPlaintextTest, ChainIndexChangesGiveThePolynomialsWords)
{
  for (const auto& he : {accurate, nominal}) {
    SealCkksPlaintext top(*he);
    SealCkksEncoder(*he).encode(top, repeated(-0.61), DEPTH);
    // The range includes DEPTH itself, the case where no move is needed.
    for (int target = 0; target <= DEPTH; ++target) {
      // Both copies are taken anew from top, so each target is reached directly from DEPTH and not
      // through the targets before it.
      SealCkksPlaintext constant = top;
      SealCkksPlaintext full = polynomialHeld(top);
      constant.setChainIndex(target);
      full.setChainIndex(target);
      EXPECT_EQ(constant.getPlaintext(), full.getPlaintext()) << "down to " << target;
      // Going up again re-encodes.
      constant.setChainIndex(DEPTH);
      full.setChainIndex(DEPTH);
      EXPECT_EQ(constant.getPlaintext(), full.getPlaintext()) << "up from " << target;
      // Switched or re-encoded, it is still a constant.
      EXPECT_TRUE(constant.isConstant());
    }
    // Off the accurate table a constant is only switched, and stays one.
    SealCkksEncoder offTable(*he);
    offTable.setDefaultScale(4096.0);
    SealCkksPlaintext small(*he);
    // Here 3.0 times 4096 is 12288, so the word held for each prime is the residue of 12288.
    offTable.encode(small, repeated(3.0), DEPTH);
    SealCkksPlaintext full = polynomialHeld(small);
    small.setChainIndex(0);
    full.setChainIndex(0);
    EXPECT_TRUE(small.isConstant());
    EXPECT_EQ(small.getPlaintext(), full.getPlaintext());
  }
}

TEST_F(SealCkksConstantPlaintextTest, TilesAlignedToTheCiphertextGiveThePolynomialsWords)
{
  for (const auto& he : {accurate, nominal}) {
    // The plaintext tile sits above the ciphertext: the tile moves it down first.
    const Encoder encoder(*he);
    // The ciphertext sits at chain index 1 and the plaintext below is encoded at DEPTH, so the
    // operations have to align the two themselves.
    CTile c(*he);
    encoder.encodeEncrypt(c, sampleValues(), 1);
    PTile constant(*he);
    encoder.encode(constant, std::vector<double>(SLOTS, 1.25), DEPTH);
    ASSERT_TRUE(
        dynamic_cast<const SealCkksPlaintext&>(constant.getAbstractPlaintext()).isConstant());
    // The same move on a copy whose polynomial is held from then on.
    PTile full(constant);
    // Once moved to chain index 1 this copy already matches the ciphertext, so the operations
    // below find nothing to align and give the reference result.
    full.setChainIndex(1);
    dynamic_cast<SealCkksPlaintext&>(*full.getImpl()).holdPolynomial();
    expectSameWords(sealOf(c.getMultiplyPlain(full).getAbstractCiphertext()),
                    sealOf(c.getMultiplyPlain(constant).getAbstractCiphertext()), "product");
    expectSameWords(sealOf(c.getAddPlain(full).getAbstractCiphertext()),
                    sealOf(c.getAddPlain(constant).getAbstractCiphertext()), "sum");
    // The in-place form runs on a copy because c is still needed for the reference difference.
    CTile inPlace(c);
    inPlace.subPlain(constant);
    expectSameWords(sealOf(c.getSubPlain(full).getAbstractCiphertext()),
                    sealOf(inPlace.getAbstractCiphertext()), "difference");
  }
}

TEST_F(SealCkksConstantPlaintextTest, RecordsAreThePolynomialsByteForByteAndLoadAsConstants)
{
  for (int chainIndex : {0, DEPTH}) {
    SealCkksPlaintext constant(*accurate);
    SealCkksEncoder(*accurate).encode(constant, repeated(0.8125), chainIndex);
    // The record the encoding that keeps no constants wrote.
    const std::string expected = testing::bytesOf([&](std::ostream& out) {
      // The compression mode is part of what is compared: another mode would give other bytes for
      // the same polynomial.
      vectorEncoded(*accurate, repeated(0.8125), chainIndex).save(out, seal::compr_mode_type::zstd);
    });
    EXPECT_EQ(savedBytes(constant), expected);
    EXPECT_EQ(savedBytes(polynomialHeld(constant)), expected);

    // The target already holds other values at another chain index, so load must replace the form,
    // the words and the level.
    SealCkksPlaintext loaded = encode(*accurate, sampleValues(), 1);
    std::istringstream in(expected);
    // The returned count must be the whole record, so that whatever follows in a stream is read
    // from the right place.
    EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(expected.size()));
    // The record is byte for byte that of a polynomial and carries no mark of the constant form,
    // so load has to recognise it from the words.
    EXPECT_TRUE(loaded.isConstant());
    EXPECT_EQ(loaded.getChainIndex(), chainIndex);
    EXPECT_EQ(savedBytes(loaded), expected);
  }
  // A polynomial of values that differ loads as a polynomial.
  const SealCkksPlaintext differing = encode(*accurate, sampleValues(), 2);
  SealCkksPlaintext loaded(*accurate);
  std::istringstream in(savedBytes(differing));
  loaded.load(in);
  EXPECT_FALSE(loaded.isConstant());
  EXPECT_EQ(loaded.getPlaintext(), differing.getPlaintext());

  // Whole tiles: the same record either way.
  PTile tile(*accurate);
  Encoder(*accurate).encode(tile, std::vector<double>(SLOTS, -3.0), 2);
  PTile full(tile);
  dynamic_cast<SealCkksPlaintext&>(*full.getImpl()).holdPolynomial();
  EXPECT_EQ(savedBytes(tile), savedBytes(full));
}

TEST_F(SealCkksConstantPlaintextTest, LazilyLoadedWeightsComeBackAsConstants)
{
  // Declared before p and therefore destroyed after it, so the directory outlasts the tensor whose
  // file lies in it.
  const testing::ScratchDir dir("constant-plaintext-test");
  TTShape shape({1, SLOTS});
  // Dimension 1 has size 1 and is repeated over all SLOTS slots, while dimension 0 puts one
  // element in a tile. The 3 by 1 weights thus give three tiles, each filled with a single weight.
  shape.getDim(1).duplicate();
  DoubleTensor weights({3, 1});
  weights.at(0, 0) = 0.5;
  weights.at(1, 0) = -1.25;
  weights.at(2, 0) = 0.0;
  PTileTensor p(*accurate);
  TTEncoder(*accurate).encode(p, shape, weights, 2);
  // Captures p by reference, so the same check serves before sleep and after wakeup. It would
  // return true with no tiles held, hence the count asserted first.
  const auto tilesAreConstant = [&] {
    for (int i = 0; i < p.getNumTilesHeld(); ++i)
      if (!dynamic_cast<const SealCkksPlaintext&>(p.getTileByFlatIndex(i).getAbstractPlaintext())
               .isConstant())
        return false;
    return true;
  };
  ASSERT_EQ(p.getNumTilesHeld(), 3);
  ASSERT_TRUE(tilesAreConstant());
  p.setLazyMode(LAZY_LOADING);
  p.setLazyLoadFile(dir.path + "/weights.bin");
  p.sleep(true);
  p.wakeup();
  EXPECT_TRUE(tilesAreConstant());
  // The form alone would not show a mixed-up value, so one weight is decoded too; the tolerance is
  // there because CKKS is approximate.
  EXPECT_NEAR(TTEncoder(*accurate).decodeDouble(p).at(1, 0), -1.25, 1e-6);
}

TEST_F(SealCkksConstantPlaintextTest, QueriesAndReportsAreThePolynomials)
{
  SealCkksPlaintext zero(*nominal);
  SealCkksEncoder(*nominal).encode(zero, repeated(0.0), 2);
  ASSERT_TRUE(zero.isConstant());
  EXPECT_TRUE(zero.isAllZeroes());
  SealCkksPlaintext constant(*nominal);
  SealCkksEncoder(*nominal).encode(constant, repeated(0.25), 2);
  ASSERT_TRUE(constant.isConstant());
  // Not zero although it holds no polynomial.
  EXPECT_FALSE(constant.isAllZeroes());
  const SealCkksPlaintext full = polynomialHeld(constant);
  // The estimate is that of the full polynomial, although a constant holds only one word a prime.
  EXPECT_EQ(constant.getEstimatedMemoryUsageBytes(), full.getEstimatedMemoryUsageBytes());
  EXPECT_EQ(constant.getChainIndex(), full.getChainIndex());
  constant.setScale(1024.0);
  EXPECT_EQ(constant.getScale(), 1024.0);
  // The polynomial copy is taken afresh because full still carries the scale from before setScale,
  // and decoding divides by the scale.
  EXPECT_EQ(SealCkksEncoder(*nominal).decodeComplex(constant),
            SealCkksEncoder(*nominal).decodeComplex(polynomialHeld(constant)));

  const testing::PrintOptionsGuard guard;
  getPrintOptions().numPrintedElements = 3;
  for (const Verbosity verbosity :
       {VERBOSITY_REGULAR, VERBOSITY_DETAILED, VERBOSITY_EXTRA_DETAILED}) {
    std::ostringstream ofConstant;
    std::ostringstream ofPolynomial;
    constant.debugPrint("w", verbosity, ofConstant);
    polynomialHeld(constant).debugPrint("w", verbosity, ofPolynomial);
    EXPECT_EQ(ofConstant.str(), ofPolynomial.str()) << verbosity;
  }
}

TEST_F(SealCkksConstantPlaintextTest, OneConstantServesManyThreadsAtOnce)
{
  const SealCkksCiphertext c = encrypt(*accurate, sampleValues(), 2);
  SealCkksPlaintext shared(*accurate);
  SealCkksEncoder(*accurate).encode(shared, repeated(0.75), 2);
  ASSERT_TRUE(shared.isConstant());
  const SealCkksPlaintext& constant = shared;
  // The expected product, record and decoding are made before any thread starts, so the threads
  // only read them.
  const std::shared_ptr<AbstractCiphertext> expected = c.getMultiplyPlainRaw(constant);
  const std::string record = savedBytes(constant);
  const Complexes decoded = SealCkksEncoder(*accurate).decodeComplex(constant);

  // Each thread adds to its own element, so no lock is needed. The counts are checked on the main
  // thread after the join.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each round adds at most 3, one for each differing result, so a thread can count up to 60.
      // Multiplying, saving and decoding are mixed so that different uses of the same constant
      // overlap.
      for (int i = 0; i < 20; ++i) {
        const std::shared_ptr<AbstractCiphertext> product = c.getMultiplyPlainRaw(constant);
        const seal::Ciphertext& a = sealOf(*product);
        const seal::Ciphertext& b = sealOf(*expected);
        mismatches[t] += !std::equal(a.data(), a.data() + a.dyn_array().size(), b.data());
        mismatches[t] += savedBytes(constant) != record;
        mismatches[t] += SealCkksEncoder(*accurate).decodeComplex(constant) != decoded;
      }
    });
  // Joining comes before the counts are read, and also keeps the locals captured by reference
  // alive for as long as the threads use them.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
  // None of the uses may have turned the shared plaintext into its polynomial form along the way.
  EXPECT_TRUE(shared.isConstant());
}

} // namespace
} // namespace vostrine
