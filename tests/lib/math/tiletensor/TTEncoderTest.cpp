/*
 * Tests the encoder that spreads a tensor over packed tiles, on a mockup backend, a
 * circuit-recording one, a data-less one and SEAL. A shared table of layouts, tiles of 16 slots
 * with each tensor's sizes, feeds the round trips, the thread comparison and the equal-tile tests.
 * Most tests encode a tensor, optionally encrypt it, read it back and compare values, chain index,
 * tile count and lazy state. Refusal tests first fill the result with known content, provoke the
 * error, then check that the content is still there. The last group compares tiles as saved bytes
 * and counts plaintext objects, which shows whether equal tiles share one encoding.
 */
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/InternalFlags.h"
#include "math/TensorUtils.h"
#include "math/impl/TTTileMapping.h"
#include "math/impl/TTTileMappingRepository.h"
#include "math/shape/GenericPackingConfig.h"
#include "math/shape/GenericPackingUtils.h"
#include "math/shape/TTIterator.h"

#include <gtest/gtest.h>

#include <typeinfo>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::CoutCapture;
using vostrine::testing::contains;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;
using vostrine::testing::ScratchDir;

namespace {

const std::string UNIT = "math/TTEncoder.cpp";

// The positional arguments after the tile size are the duplicate count, the unknown-unused-slots
// flag, the interleaved flag and the complex-packed flag. Only the fifth argument differs from a
// basic dimension here.
TTDim interleaved(int originalSize, int tileSize) { return TTDim(originalSize, tileSize, 1, false, true); }
TTDim complexPacked(int originalSize, int tileSize)
{
  return TTDim(originalSize, tileSize, 1, false, false, true);
}

/// A layout of 16 slots per tile and a tensor of its original sizes.
struct Layout
{
  std::string name;
  TTShape shape;
  // Must agree with the original sizes inside shape, because encode() refuses a tensor whose sizes
  // mismatch a dimension that has its size set.
  std::vector<int> sizes;
};

// The tile sizes of each entry must multiply to 16, for example 1 * 2 * 2 * 4 for the 4-D one,
// since the contexts in these tests expect 16 slots and other products are refused. Most sizes are
// not multiples of their tile size, so that partly filled edge tiles are covered: 5/4 by 7/4 gives
// 2 * 2 = 4 tiles.
std::vector<Layout> layouts()
{
  return {
      {"1-D basic", shapeOf({TTDim(20, 16)}), {20}},
      {"1-D interleaved", shapeOf({interleaved(20, 16)}), {20}},
      {"2-D basic", shapeOf({TTDim(5, 4), TTDim(7, 4)}), {5, 7}},
      {"2-D interleaved", shapeOf({interleaved(5, 4), TTDim(7, 4)}), {5, 7}},
      {"2-D duplicated", shapeOf({TTDim(1, 4, 4), TTDim(7, 4)}), {1, 7}},
      {"2-D complex packed", shapeOf({complexPacked(10, 4), TTDim(3, 4)}), {10, 3}},
      {"2-D complex packed last", shapeOf({TTDim(3, 4), complexPacked(14, 4)}), {3, 14}},
      {"2-D diagonal", shapeOf({TTDim(10, 2), TTDim(6, 8)}, true), {10, 6}},
      {"3-D diagonal complex packed",
       shapeOf({complexPacked(8, 1), TTDim(4, 4), TTDim(1, 4)}, true),
       {8, 4, 1}},
      {"3-D", shapeOf({TTDim(2, 1), interleaved(3, 4), TTDim(5, 4)}), {2, 3, 5}},
      {"4-D", shapeOf({TTDim(2, 1), TTDim(3, 2), TTDim(4, 2), TTDim(5, 4)}), {2, 3, 4, 5}},
  };
}

/// Values that differ per element, with fractions and signs.
DoubleTensor sampleValues(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  // Runs -3.5, -3.25, -3.0 and so on, crossing zero at element 14. No two elements are equal, so a
  // misplaced element shows up, and multiples of 0.25 are exact in binary, which lets tests
  // compare with EXPECT_EQ.
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.25 * i - 3.5;
  return t;
}

/// Runs f with the given number of OpenMP threads, restoring the old number.
void withThreads(int n, const std::function<void()>& f)
{
  // The maximum is what a later parallel region would use. Outside a parallel region
  // omp_get_num_threads() would return 1 and be the wrong number to restore.
  const int old = omp_get_max_threads();
  omp_set_num_threads(n);
  // The setting outlives this call, so an exception from f must not carry the changed thread count
  // into the tests that run afterwards.
  try {
    f();
  } catch (...) {
    omp_set_num_threads(old);
    throw;
  }
  omp_set_num_threads(old);
}

/// A mockup context that claims to record circuits.
class CircuitClaimingContext : public MockupContext
{
public:
  // Only the trait changes, not the class. Code that trusts the trait and casts the context
  // reference to a circuit context then gets std::bad_cast, which
  // CircuitTraitWithoutACircuitContextIsRefused relies on.
  void claimCircuit() { traits.setIsCircuit(true); }
};

// Google Test builds a new fixture for each test, so changes to the context do not carry over. The
// order of members matters: they are initialised as declared, and encoder dereferences he. The
// layout gives only tile sizes, so the 4 x 8 values fill in the original sizes and take two tiles.
class TTEncoderTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup16();
  TTEncoder encoder{*he};
  const TTShape layout = TTShape({4, 4});
  const DoubleTensor values = arange({4, 8});
  ScratchDir dir{"ttencoder-test"};
};

} // namespace

// Takes each layout through three routes that must agree: plain encoding, encryption of that
// plaintext, and lazy encoding followed by wakeup.
TEST_F(TTEncoderTest, RoundTripsOfEveryLayout)
{
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name + " " + l.shape.toString());
    const DoubleTensor v = sampleValues(l.sizes);
    PTileTensor p(*he);
    // Chain index 5 is one below the default of 6, so an encoder that ignored the argument would
    // fail the checks below.
    encoder.encode(p, l.shape, v, 5);
    EXPECT_TRUE(p.getIsPacked());
    EXPECT_EQ(p.getChainIndex(), 5);
    EXPECT_EQ(p.getNumTilesHeld(), l.shape.getNumUsedTiles());
    expectNear(encoder.decodeDouble(p), v);
    EXPECT_LE(p.assertIntegrity(1e-9), 1e-9);

    CTileTensor c(*he);
    encoder.encrypt(c, p);
    EXPECT_EQ(c.getShape(), l.shape);
    EXPECT_EQ(c.getChainIndex(), 5);
    expectNear(encoder.decryptDecodeDouble(c), v);
    EXPECT_LE(c.assertIntegrity(1e-9), 1e-9);
    EXPECT_LE(encoder.assertEquals(c, l.name, v, 1e-9), 1e-9);

    // Lazily encoded tensors hold the same values and wake up to the same tiles.
    PTileTensor lazy(*he);
    // Works on a separate tensor so that p still holds the eagerly encoded tiles for the
    // comparison after wakeup.
    TTEncoder(*he, LAZY_ENCODING).encode(lazy, l.shape, v, 5);
    expectNear(encoder.decodeDouble(lazy), v);
    lazy.wakeup();
    // Compares slots as complex numbers because complex-packed layouts use the imaginary parts
    // too. The comparison is exact and covers whole tiles, so it also sees duplicated and unused
    // slots, which decoding the tensor may not show.
    for (int t = 0; t < p.getNumTilesHeld(); ++t)
      EXPECT_EQ(Encoder(*he).decodeComplex(lazy.getTileByFlatIndex(t)),
                Encoder(*he).decodeComplex(p.getTileByFlatIndex(t)));
  }
}

TEST_F(TTEncoderTest, ArangeOverTilesOfFourByFour)
{
  PTileTensor p(*he);
  encoder.encode(p, layout, values);
  EXPECT_EQ(p.getShape().toString(), "[4/4, 8/4]");
  EXPECT_EQ(p.getNumUsedTiles(), 2);
  // No chain index was given, so the encoder took the top one of this context, 6.
  EXPECT_EQ(p.getChainIndex(), 6);
  // Tile 1 holds columns 4..7, row-major inside the tile.
  const std::vector<double> tile1 = Encoder(*he).decodeDouble(p.getTileByFlatIndex(1));
  EXPECT_EQ(tile1[0], values.at(0, 4));
  EXPECT_EQ(tile1[1], values.at(0, 5));
  // Slot 4 is row 1, column 0 of the tile, as 1 * 4 + 0 = 4. The tile starts at column 4 of the
  // tensor, so the slot holds element (1, 4).
  EXPECT_EQ(tile1[4], values.at(1, 4));
}

// Tiles may be worked on in parallel, so the outcome must not depend on the number of threads. The
// values are compared exactly, without a tolerance.
TEST_F(TTEncoderTest, SameResultsOnOneAndEightThreads)
{
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const DoubleTensor v = sampleValues(l.sizes);
    std::vector<std::vector<double>> results;
    for (int threads : {1, 8})
      withThreads(threads, [&] {
        CTileTensor c(*he);
        encoder.encodeEncrypt(c, l.shape, v);
        results.push_back(valuesOf(encoder.decryptDecodeDouble(c)));
        EXPECT_LE(c.assertIntegrity(1e-9), 1e-9);
      });
    // The first entry comes from the run on one thread, the second from the run on eight.
    // Comparing the first with the input as well rules out both runs being wrong in the same way.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], valuesOf(v));
  }
}

// An encoding must check its arguments before it touches the result. Each case has one flaw, and
// the exact message proves that this flaw, and not a later step, caused the refusal.
TEST_F(TTEncoderTest, RefusedEncodingsLeaveTheResultAsItWas)
{
  struct Case
  {
    std::string name;
    TTShape shape;
    DoubleTensor vals;
    int chainIndex;
    std::string message;
  };
  // For example, tiles of 2 x 4 have 8 slots where 16 are needed, and a dimension of original size
  // 9 cannot take a tensor of size 8. A chain index of -1 leaves the choice to the encoder, so
  // only the last case fails on its chain index.
  const std::vector<Case> cases{
      {"no dims", TTShape(), values, -1,
       "Tile Tensor shape must be populated with at least one dimension"},
      {"tiles of 8 slots", TTShape({2, 4}), values, -1,
       "Tile Tensor shape defines tiles with incompatible number of slots (8 slots, while 16 "
       "were expected)"},
      {"unknown unused slots", shapeOf({TTDim(3, 4, 1, true), TTDim(8, 4)}), arange({3, 8}), -1,
       "Tile Tensor shape defines unknown unused slots"},
      {"order 2 for 3 dims", TTShape({1, 4, 4}), values, -1,
       "Values are of mismatched shape: received 2 dimensions, expecting 3 dimensions"},
      {"two complex-packed dims", shapeOf({complexPacked(4, 4), complexPacked(8, 4)}), values, -1,
       "Cannot encode with more than one complex packed dim"},
      {"mismatching size", shapeOf({TTDim(4, 4), TTDim(9, 4)}), values, -1,
       "Attempting to encode a tensor with shape [4,8] to a mismatching tile tensor shape. "
       "Dimension 1 has size 8, mismatching tile tensor shape dimension."},
      {"illegal chain index", layout, values, 99, "Illegal chain index value 99 where max=6"},
  };
  // The lazy modes must refuse just as early. The result has no lazy-load file, so in LAZY_LOADING
  // mode a late check would surface as the missing file's assertion instead of the expected
  // message.
  for (LazyMode mode : {NONE, LAZY_ENCODING, LAZY_LOADING}) {
    const TTEncoder modeEncoder(*he, mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " in mode " + std::to_string(mode));
      PTileTensor res(*he);
      // Chain index 3 and values starting at 7 differ from what the refused call would write, so
      // even a partial overwrite is noticed. The tensor is rebuilt for each case, so one failure
      // does not spoil the next.
      encoder.encode(res, layout, arange({4, 8}, 7), 3);
      CerrCapture quiet;
      EXPECT_EQ(messageOf<std::invalid_argument>(
                    [&] { modeEncoder.encode(res, c.shape, c.vals, c.chainIndex); }),
                c.message);
      EXPECT_EQ(res.getShape().toString(), "[4/4, 8/4]");
      EXPECT_EQ(res.getLazyMode(), NONE);
      EXPECT_EQ(res.getChainIndex(), 3);
      expectNear(encoder.decodeDouble(res), arange({4, 8}, 7));
    }
  }
}

// A shape built from tile sizes alone has no original sizes, and encoding copies them from the
// tensor, with a scalar counting as size 1 in each dimension. The same p is reused, so the sizes
// of an earlier encoding must not linger.
TEST_F(TTEncoderTest, IncompleteDimsTakeTheTensorSizes)
{
  PTileTensor p(*he);
  encoder.encode(p, TTShape({4, 4}), arange({3, 5}));
  EXPECT_EQ(p.getShape().toString(), "[3/4, 5/4]");

  encoder.encode(p, TTShape({4, 4}), 3.5);
  EXPECT_EQ(p.getShape().toString(), "[1/4, 1/4]");
  expectNear(encoder.decodeDouble(p), arange({1, 1}, 3.5));

  // A scalar over fully duplicated dims fills every slot.
  encoder.encode(p, shapeOf({TTDim(1, 4, 4), TTDim(1, 4, 4)}), 2.0);
  // Reads the raw tile, since decoding the tensor would return a single 1 x 1 element and hide the
  // 15 copies.
  EXPECT_EQ(Encoder(*he).decodeDouble(p.getTileByFlatIndex(0)), std::vector<double>(16, 2.0));
}

// Lazy encoding stores the tensor and the shape but creates no tiles. The used-tile count of 2
// therefore comes from the shape while zero tiles are held, and the chain index is kept separately
// until wakeup needs it.
TEST_F(TTEncoderTest, LazyEncodingKeepsTheRawValues)
{
  PTileTensor p(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(p, layout, values);
  EXPECT_FALSE(p.getIsPacked());
  EXPECT_EQ(p.getNumTilesHeld(), 0);
  EXPECT_EQ(p.getLazyMode(), LAZY_ENCODING);
  EXPECT_EQ(p.getLazyChainIndex(), 6);
  EXPECT_EQ(p.getNumUsedTiles(), 2);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(p.getRawData(), nullptr);
  expectNear(*p.getRawData(), values);
  expectNear(encoder.decodeDouble(p), values);

  // A lazily encoded tensor is not packed, so it cannot be encrypted.
  CTileTensor c(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { encoder.encrypt(c, p); }),
            "This tile tensor has not been packed");
  // Encrypting needs real tiles, so an encoder in LAZY_ENCODING mode cannot encrypt at all. The
  // mode itself is asserted, in contrast to the runtime error above, which is about the state of
  // the plaintext.
  expectAssertion([&] { TTEncoder(*he, LAZY_ENCODING).encodeEncrypt(c, layout, values); }, UNIT,
                  "encrypt", "lazyMode == NONE || lazyMode == LAZY_LOADING");
}

TEST_F(TTEncoderTest, LazyLoadingResultsSleepInTheirFile)
{
  const TTEncoder lazy(*he, LAZY_LOADING);
  PTileTensor p(*he);
  // The file must be named before encoding, because the encoder puts the finished result to sleep
  // and sleeping writes to that file.
  p.setLazyLoadFile(dir / "p.bin");
  lazy.encode(p, layout, values, 4);
  EXPECT_TRUE(p.isSleeping());
  EXPECT_EQ(p.getChainIndex(), 4);
  // A sleeping tensor keeps its chain index but not its tiles, so it cannot be decoded until
  // wakeup() loads them.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { encoder.decodeDouble(p); }),
            "Tile Tensor has not been encoded yet");
  p.wakeup();
  expectNear(encoder.decodeDouble(p), values);

  CTileTensor c(*he);
  c.setLazyLoadFile(dir / "c.bin");
  // The plaintext is awake again at this point, which encrypting requires. The ciphertext goes to
  // a file of its own, so the two results do not overwrite each other.
  lazy.encrypt(c, p);
  EXPECT_TRUE(c.isSleeping());
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_TRUE(boost::filesystem::exists(dir / "c.bin"));
  c.wakeup();
  expectNear(encoder.decryptDecodeDouble(c), values);

  // Without a file the result stays as it was.
  CTileTensor none = encrypted(*he, layout, arange({4, 8}, 3));
  // The missing file is noticed only when the result is put to sleep, after the encoding work. The
  // old content must therefore stay in place until that step has succeeded.
  expectAssertion([&] { lazy.encodeEncrypt(none, layout, values); }, "math/CTileTensor.cpp",
                  "sleep", "!lazyLoadFile.empty()");
  EXPECT_TRUE(none.getIsPacked());
  EXPECT_EQ(none.getLazyMode(), NONE);
  expectNear(decrypted(none), arange({4, 8}, 3));
}

// Reuses one plaintext that holds raw values as the target of an eager operation. Leftover raw
// data or a leftover lazy mode would make later reads return the old tensor instead of the new
// tiles.
TEST_F(TTEncoderTest, ResultsOfDecryptAndEncodeForgetTheirLazyState)
{
  const CTileTensor c = encrypted(*he, layout, arange({4, 8}, 100), 5);
  const TTShape complexShape = shapeOf({complexPacked(4, 4), TTDim(8, 4)});
  // The second shape has a complex-packed dimension, so the leftovers may include complex state.
  // Neither the raw complex data nor the complex flag may survive into a result whose own layout
  // is not complex packed.
  for (const TTShape& lazyShape : {layout, complexShape}) {
    SCOPED_TRACE(lazyShape.toString());
    PTileTensor reused(*he);
    TTEncoder(*he, LAZY_ENCODING).encode(reused, lazyShape, values, 3);
    // The lazy state held chain index 3 and values from 0, the ciphertext has index 5 and values
    // from 100, so the checks tell which of the two the result reflects.
    encoder.decrypt(reused, c);
    EXPECT_EQ(reused.getLazyMode(), NONE);
    EXPECT_EQ(reused.getRawData(), nullptr);
    EXPECT_EQ(reused.getRawDataComplex(), nullptr);
    EXPECT_FALSE(reused.getIsComplex());
    EXPECT_EQ(reused.getChainIndex(), 5);
    expectNear(encoder.decodeDouble(reused), arange({4, 8}, 100));

    TTEncoder(*he, LAZY_ENCODING).encode(reused, lazyShape, values, 3);
    encoder.encode(reused, layout, arange({4, 8}, 50), 2);
    EXPECT_EQ(reused.getLazyMode(), NONE);
    EXPECT_EQ(reused.getRawData(), nullptr);
    expectNear(encoder.decodeDouble(reused), arange({4, 8}, 50));
  }
}

TEST_F(TTEncoderTest, OperandsOfAnotherContextAreRefused)
{
  // Configured just like he, so the refusals must rest on the identity of the context and not on
  // differing parameters.
  auto other = makeMockup16();
  const CTileTensor foreign = encrypted(*other, layout, values);
  PTileTensor p(*he);
  EXPECT_THROW(encoder.decrypt(p, foreign), std::invalid_argument);
  EXPECT_THROW(encoder.decryptDecodeDouble(foreign), std::invalid_argument);
  PTileTensor foreignPlain(*other);
  TTEncoder(*other).encode(foreignPlain, layout, values);
  CTileTensor c(*he);
  EXPECT_THROW(encoder.encrypt(c, foreignPlain), std::invalid_argument);
  EXPECT_THROW(encoder.decodeDouble(foreignPlain), std::invalid_argument);
  EXPECT_THROW(encoder.encode(foreignPlain, layout, values), std::invalid_argument);
  EXPECT_FALSE(c.getIsPacked());
}

// Checks the comparison helper itself: absolute and relative differences, NaN, zero actual values,
// and tensors of the wrong size or shape.
TEST_F(TTEncoderTest, AssertEquals)
{
  const TTShape shape = TTShape({16});
  DoubleTensor actual({2});
  actual.init(std::vector<double>{1.0, 2.0}, true);
  const CTileTensor c = encrypted(*he, shape, actual);
  auto expected = [](double first) {
    DoubleTensor t({2});
    t.init(std::vector<double>{first, 2.0}, true);
    return t;
  };
  // The return value is the largest difference found: |1.0 - 1.05| = 0.05, within the tolerance of
  // 0.1, while the second element matches exactly.
  EXPECT_NEAR(encoder.assertEquals(c, "t", expected(1.05), 0.1, false), 0.05, 1e-12);
  {
    CoutCapture report;
    // Now |1.0 - 1.2| = 0.2 exceeds 0.1. The exception carries only a fixed text, and the details
    // of the failing slot go to standard output, hence the capture.
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { encoder.assertEquals(c, "t", expected(1.2), 0.1, false); }),
              "Assert Equals Failed");
    EXPECT_TRUE(report.text().starts_with("Error in checking diff:\nt, at slot 0, expected value: "))
        << report.text();
  }
  {
    CoutCapture report;
    // Comparisons with NaN are false, so a check of the form "difference > tolerance" would let it
    // pass. It must fail in both modes, even with a tolerance of 1e9.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encoder.assertEquals(c, "t", expected(nan), 1e9, false), std::runtime_error);
    EXPECT_THROW(encoder.assertEquals(c, "t", expected(nan), 1e9, true), std::runtime_error);
  }

  // Relative: an actual value 0 compares the expected value itself.
  DoubleTensor zero({2});
  zero.init(std::vector<double>{0.0, 2.0}, true);
  const CTileTensor z = encrypted(*he, shape, zero);
  // The first element has actual value 0, where dividing by it would give infinity. The expected
  // 0.05 is compared directly and is below 0.1, whereas 0.2 further down is not.
  EXPECT_NO_THROW(encoder.assertEquals(z, "z", expected(0.05), 0.1, true));
  {
    CoutCapture report;
    EXPECT_THROW(encoder.assertEquals(z, "z", expected(0.2), 0.1, true), std::runtime_error);
    EXPECT_TRUE(report.text().starts_with("Error in checking relative diff:\n"));
  }

  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.assertEquals(c, "t", arange({3}), 0.1, false); }),
            "Size of expected values vector is bigger than size of cipher");
  // Two elements in each tensor, so the count check passes and the difference in shape, [2]
  // against [2,1], is what gets refused.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { encoder.assertEquals(c, "t", arange({2, 1}), 0.1, false); }),
            "Mismatching original shapes: tile tensor=[2/16] expected: [2,1]");
  EXPECT_EQ(encoder.testMse(c, actual, "t", 1e-9), 0);
}

// Here the encoder picks the shape from a packing config instead of receiving one. The expected
// tile sizes and chain index come from the same utilities, asked for 16 slots, so the test pins
// the encoder to them and not to fixed numbers.
TEST_F(TTEncoderTest, GenericPacking)
{
  const DoubleTensor v = sampleValues({6, 5});
  const GenericPackingConfig config;
  CTileTensor c(*he);
  encoder.encodeEncryptGenericPacking(c, v, config);
  EXPECT_EQ(c.getShape().getTileSizes(),
            GenericPackingUtils::getShape(v.getShape(), config, 16).getTileSizes());
  EXPECT_EQ(c.getShape().getOriginalSizes(), v.getShape());
  EXPECT_EQ(c.getChainIndex(), GenericPackingUtils::getChainIndex(*he));
  expectNear(encoder.decryptDecodeDouble(c), v);
}

TEST_F(TTEncoderTest, OneTileOnDemand)
{
  // Unlike the fixture's layout, this shape has its original sizes set. Tile 1 covers columns 4 to
  // 7.
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  PTile tile(*he);
  encoder.encodeOneTile(tile, shape, values, -1, 1, {1, 0, 1}, 4, nullptr);
  std::vector<double> expected;
  TTEncoder::extractTileValues(expected, values, shape, 1, nullptr);
  // The mask {1, 0, 1} clears slot 1 only. It is shorter than the tile, and slots 3 to 15 keep
  // their values, so missing entries count as ones. A mask of 17 entries is longer than the tile
  // and is refused below.
  expected[1] = 0;
  EXPECT_EQ(Encoder(*he).decodeDouble(tile), expected);
  EXPECT_EQ(tile.getChainIndex(), 4);
  EXPECT_THROW(encoder.encodeOneTile(tile, shape, values, -1, 1, std::vector<int>(17, 1), 4,
                                     nullptr),
               std::invalid_argument);

  // On a data-less context the mask is ignored.
  auto empty = makeEmpty16();
  PTile emptyTile(*empty);
  TTEncoder(*empty).encodeOneTile(emptyTile, shape, values, -1, 1, std::vector<int>(17, 1), 4,
                                  nullptr);
  EXPECT_EQ(emptyTile.getChainIndex(), 4);
}

TEST_F(TTEncoderTest, TileValuesOfATensorOfOtherSizesAreRefused)
{
  // Tensors of the shape's 32 elements: read in the shape's layout, their
  // elements would land in other slots. Each way of reading a tile is
  // checked: boxes, a walk (diagonalized), a mapping.
  for (const TTShape& shape : {shapeOf({TTDim(4, 4), TTDim(8, 4)}),
                               shapeOf({TTDim(4, 2), TTDim(8, 8)}, true)}) {
    for (const auto& mapping :
         {std::shared_ptr<const TTTileMapping>(), TTTileMappingRepository::get().getTileMapping(shape)}) {
      SCOPED_TRACE(shape.toString() + (mapping ? " mapped" : ""));
      std::vector<double> slots;
      // Each of these has 8 * 4 = 32 = 2 * 2 * 8 elements, as the shape does, so a check of the
      // element count alone would accept them.
      for (const std::vector<int>& other : {std::vector<int>{8, 4}, {32}, {2, 2, 8}})
        EXPECT_THROW(TTEncoder::extractTileValues(slots, arange(other), shape, 1, mapping),
                     std::invalid_argument)
            << TensorUtils::shapeToString(other, -1);
      // Of the shape's own sizes: each slot holds the element the shape puts there.
      TTEncoder::extractTileValues(slots, values, shape, 1, mapping);
      // Walks the slots of tile 1 as the shape defines them, independently of the extraction being
      // tested. The do-while form checks the slot the iterator starts on before moving, and unused
      // slots are skipped because they have no tensor element.
      TTIterator it(shape);
      it.setTile(1);
      do {
        if (it.isUsed()) {
          EXPECT_EQ(slots.at(it.getInternalPos()), values.at(it.getOriginalPos()));
        }
      } while (it.nextInTile());
    }
  }
}

TEST_F(TTEncoderTest, CircuitTraitWithoutACircuitContextIsRefused)
{
  auto circuit = std::make_shared<CircuitClaimingContext>();
  circuit->init(mocktest::mockupRequirement({.slots = 16, .depth = 6}));
  circuit->claimCircuit();

  PTileTensor p(*circuit);
  // Ordinary encoding works despite the false trait and gives p the content that must survive the
  // refused lazy encoding.
  TTEncoder(*circuit).encode(p, layout, values);
  EXPECT_THROW(TTEncoder(*circuit, LAZY_ENCODING).encode(p, layout, arange({4, 8}, 9)),
               std::bad_cast);
  EXPECT_EQ(p.getLazyMode(), NONE);
  expectNear(TTEncoder(*circuit).decodeDouble(p), values);
  EXPECT_THROW(p.setRawData(values), std::bad_cast);
  EXPECT_EQ(p.getRawData(), nullptr);

  PTile tile(*circuit);
  // With the flag off the same call succeeds, so the flag is what brings in the cast to a circuit
  // context.
  TTEncoder(*circuit).encodeOneTile(tile, p.getShape(), values, 0, 0, {}, -1, nullptr);
  vostrineInternalFlags().circuitEncodeWithMTile = true;
  EXPECT_THROW(TTEncoder(*circuit).encodeOneTile(tile, p.getShape(), values, 0, 0, {}, -1, nullptr),
               std::bad_cast);
  // The flag is global and must be cleared for the tests that follow. EXPECT_THROW lets the test
  // carry on after a failure, whereas an ASSERT would return before reaching this line.
  vostrineInternalFlags().circuitEncodeWithMTile = false;
}

// Without data there are no values to compare, so only the bookkeeping is checked: packed state,
// chain index and the number of tiles, which must match what the shape asks for.
TEST_F(TTEncoderTest, DataLessContext)
{
  auto empty = makeEmpty16();
  const TTEncoder emptyEncoder(*empty);
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    CTileTensor c(*empty);
    emptyEncoder.encodeEncrypt(c, l.shape, sampleValues(l.sizes), 3);
    EXPECT_TRUE(c.getIsPacked());
    EXPECT_EQ(c.getChainIndex(), 3);
    EXPECT_EQ(c.getNumTilesHeld(), l.shape.getNumUsedTiles());
  }
}

// CKKS arithmetic is approximate, so the tolerance here is 1e-3 instead of the 1e-9 or exact
// equality used on the mockup.
TEST(TTEncoderSealTest, RoundTripsWithinNoise)
{
  auto he = sealtest::makeContext();
  const TTEncoder encoder(*he);
  ScratchDir dir("ttencoder-seal-test");
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const DoubleTensor v = sampleValues(l.sizes);
    CTileTensor c(*he);
    encoder.encodeEncrypt(c, l.shape, v);
    expectNear(encoder.decryptDecodeDouble(c), v, 1e-3);
    EXPECT_LE(c.assertIntegrity(1e-3), 1e-3);
  }

  // Lazy loading through a file.
  const TTShape shape = shapeOf({TTDim(5, 4), TTDim(7, 4)});
  const DoubleTensor v = sampleValues({5, 7});
  CTileTensor c(*he);
  c.setLazyLoadFile(dir / "c.bin");
  // Index 2 is given explicitly and checked both while sleeping and after wakeup, so it must
  // survive the trip through the file.
  TTEncoder(*he, LAZY_LOADING).encodeEncrypt(c, shape, v, 2);
  EXPECT_TRUE(c.isSleeping());
  EXPECT_EQ(c.getChainIndex(), 2);
  c.wakeup();
  EXPECT_EQ(c.getChainIndex(), 2);
  expectNear(encoder.decryptDecodeDouble(c), v, 1e-3);
}

namespace {

/// The layouts, and layouts whose tiles repeat contents when filled with one
/// value.
std::vector<Layout> filledLayouts()
{
  std::vector<Layout> res = layouts();
  // Filled with one value, the tiles of 8/4 by 8/4 are all alike. With 10/4 by 7/4 there are 3 * 2
  // = 6 tiles but only four kinds, as rows and columns are each either full or cut off. A
  // complex-packed tile dimension of 4 takes 8 elements, so size 12 leaves the second tile with 4
  // elements and no imaginary parts.
  const std::vector<Layout> repeating = {
      {"2-D complete", shapeOf({TTDim(8, 4), TTDim(8, 4)}), {8, 8}},
      {"2-D partial edges", shapeOf({TTDim(10, 4), TTDim(7, 4)}), {10, 7}},
      {"2-D interleaved rows", shapeOf({interleaved(10, 4), TTDim(8, 4)}), {10, 8}},
      {"2-D duplicated rows", shapeOf({TTDim(1, 4, 4), TTDim(12, 4)}), {1, 12}},
      {"2-D complex packed pairs", shapeOf({TTDim(8, 4), complexPacked(24, 4)}), {8, 24}},
      {"2-D complex packed, imaginary parts missing", shapeOf({TTDim(6, 4), complexPacked(12, 4)}),
       {6, 12}},
  };
  res.insert(res.end(), repeating.begin(), repeating.end());
  return res;
}

// Saved bytes are a stricter measure than decoded values: two plaintexts may decode to nearly the
// same numbers and still differ in their encoding.
std::vector<std::string> tileRecords(const PTileTensor& p)
{
  std::vector<std::string> res;
  for (int t = 0; t < p.getNumTilesHeld(); ++t)
    res.push_back(vostrine::testing::savedBytes(p.getTileByFlatIndex(t)));
  return res;
}

size_t countDistinct(const std::vector<std::string>& records)
{
  return std::set<std::string>(records.begin(), records.end()).size();
}

// Counts addresses, not contents. Tiles that share one plaintext object add a single entry to the
// set, while equal copies add one each.
size_t countPlaintextObjects(const PTileTensor& p)
{
  std::set<const AbstractPlaintext*> objects;
  for (int t = 0; t < p.getNumTilesHeld(); ++t)
    objects.insert(&p.getTileByFlatIndex(t).getAbstractPlaintext());
  return objects.size();
}

/// Expects p to hold expected's tiles byte for byte, in one plaintext a
/// distinct content when shared, in one a tile otherwise.
void expectEqualTilesOf(const PTileTensor& p,
                        const PTileTensor& expected,
                        TTEncoder::EqualTiles equalTiles)
{
  EXPECT_TRUE(p.getIsPacked());
  EXPECT_EQ(p.getShape(), expected.getShape());
  EXPECT_EQ(p.getChainIndex(), expected.getChainIndex());
  const std::vector<std::string> records = tileRecords(expected);
  EXPECT_EQ(tileRecords(p), records);
  // Four tiles of equal content need one object when shared and four when copied. The expected
  // count comes from the reference records, so it adapts to each layout.
  EXPECT_EQ(countPlaintextObjects(p), equalTiles == TTEncoder::EqualTiles::SHARED
                                          ? countDistinct(records)
                                          : records.size());
}

/// The diagonal of an n x n tensor holding 1.5, zeros elsewhere.
DoubleTensor diagonal(int n)
{
  DoubleTensor res(std::vector<int>{n, n});
  for (int i = 0; i < n; ++i)
    res.at(i, i) = 1.5;
  return res;
}

} // namespace

// On SEAL each distinct tile content is encoded once, and every tile saves
// the bytes encode() gives it tile by tile: a tensor filled with one value
// (encodeFilled), a diagonal's tiles of zeros and of equal diagonals, and
// tiles that all differ.
TEST(TTEncoderFilledTest, EqualTilesEncodedOnceKeepEveryTilesBytes)
{
  auto he = sealtest::makeContext();
  const TTEncoder encoder(*he);
  using EqualTiles = TTEncoder::EqualTiles;
  // The closure runs the call under test, while shape and values serve to build the reference with
  // a plain encode().
  struct Case
  {
    std::string name;
    TTShape shape;
    DoubleTensor values;
    std::function<void(PTileTensor&, EqualTiles)> encode;
  };
  std::vector<Case> cases;
  for (const Layout& l : filledLayouts()) {
    for (double value : {1.0, -2.75}) {
      DoubleTensor filled;
      filled.init(l.sizes, value);
      // The closures run in a later loop, when the layout and the value of this iteration are
      // gone, so both are captured by copy. The encoder outlives the closures and is captured by
      // reference.
      cases.push_back({l.name + " filled with " + std::to_string(value), l.shape, filled,
                       [&encoder, shape = l.shape, value](PTileTensor& p, EqualTiles equal) {
                         encoder.encodeFilled(p, shape, value, 2, equal);
                       }});
    }
  }
  // With 4 x 4 tiles the basic 10 x 10 diagonal takes 9 tiles: 6 of zeros, 2 with a full diagonal
  // and 1 with only 2 diagonal elements. Sharing should therefore leave 3 plaintexts.
  std::vector<std::pair<Layout, DoubleTensor>> valued = {
      {{"diagonal", shapeOf({TTDim(10, 4), TTDim(10, 4)}), {10, 10}}, diagonal(10)},
      {{"diagonal, interleaved", shapeOf({interleaved(10, 4), TTDim(10, 4)}), {10, 10}},
       diagonal(10)},
  };
  for (const Layout& l : layouts())
    valued.emplace_back(l, sampleValues(l.sizes));
  for (const auto& [l, values] : valued)
    cases.push_back({l.name, l.shape, values,
                     [&encoder, shape = l.shape, values = values](PTileTensor& p, EqualTiles equal) {
                       encoder.encode(p, shape, values, 2, equal);
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.shape.toString());
    PTileTensor expected(*he);
    // The reference is built with the same chain index, 2, as the closures use. A different index
    // would change the bytes and fail the comparison for an unrelated reason.
    encoder.encode(expected, c.shape, c.values, 2);
    for (EqualTiles equalTiles : {EqualTiles::COPIES, EqualTiles::SHARED}) {
      PTileTensor p(*he);
      c.encode(p, equalTiles);
      expectEqualTilesOf(p, expected, equalTiles);
    }
  }
}

// Backends that count or record encodings encode every tile, as encode() of
// the filled tensor does: the mockup counts as many encodings of the same
// values, a circuit takes as many node ids for the same values.
TEST(TTEncoderFilledTest, CountingAndRecordingBackendsEncodeEveryTile)
{
  auto mockup = makeMockup16();
  auto circuit = std::make_shared<CircuitContext>();
  circuit->init(HeConfigRequirement::insecure(16, 6));
  for (const Layout& l : filledLayouts()) {
    SCOPED_TRACE(l.name + " " + l.shape.toString());
    DoubleTensor filled;
    filled.init(l.sizes, 1.5);
    const int tiles = l.shape.getNumUsedTiles();
    mockup->startOperationCountTrack();
    PTileTensor expected(*mockup);
    TTEncoder(*mockup).encode(expected, l.shape, filled, 4);
    EXPECT_EQ(mockup->getRunStats()->getOperationCount(RunStats::encode, 4), tiles);
    // Counting starts afresh before the second encoding. Otherwise the first encoding's operations
    // would be added and the count would be twice the number of tiles.
    mockup->startOperationCountTrack();
    PTileTensor p(*mockup);
    TTEncoder(*mockup).encodeFilled(p, l.shape, 1.5, 4, TTEncoder::EqualTiles::SHARED);
    EXPECT_EQ(mockup->getRunStats()->getOperationCount(RunStats::encode, 4), tiles);
    // SHARED was requested, yet this backend must still hold one plaintext per tile.
    EXPECT_EQ(countPlaintextObjects(p), static_cast<size_t>(tiles));
    for (int t = 0; t < tiles; ++t)
      EXPECT_EQ(Encoder(*mockup).decodeComplex(p.getTileByFlatIndex(t)),
                Encoder(*mockup).decodeComplex(expected.getTileByFlatIndex(t)))
          << "tile " << t;

    // The node ids a recording takes, and the values of its tiles.
    const auto recorded = [&](const std::function<void(PTileTensor&)>& encode) {
      // One circuit serves all layouts and its ids keep growing, so only the difference is
      // meaningful. It also makes the order in which the two recordings below are evaluated
      // irrelevant.
      const int64_t before = circuit->getCircuit().getNextNodeId();
      PTileTensor r(*circuit);
      encode(r);
      EXPECT_EQ(countPlaintextObjects(r), static_cast<size_t>(tiles));
      std::vector<std::vector<std::complex<double>>> values;
      for (int t = 0; t < tiles; ++t)
        values.push_back(Encoder(*circuit).decodeComplex(r.getTileByFlatIndex(t)));
      return std::make_pair(circuit->getCircuit().getNextNodeId() - before, values);
    };
    EXPECT_EQ(recorded([&](PTileTensor& r) {
                TTEncoder(*circuit).encodeFilled(r, l.shape, 1.5, 4, TTEncoder::EqualTiles::SHARED);
              }),
              recorded([&](PTileTensor& r) { TTEncoder(*circuit).encode(r, l.shape, filled, 4); }));
  }
}

// encodeFilled() receives no tensor to take missing original sizes from, so a shape with tile
// sizes alone must be refused. The second call has a complete shape but asks for chain index 7,
// one above this context's maximum of 6.
TEST(TTEncoderFilledTest, RefusesIncompleteShapesAndLeavesTheResult)
{
  auto he = makeMockup16();
  const TTEncoder encoder(*he);
  PTileTensor p(*he);
  encoder.encode(p, TTShape({4, 4}), arange({4, 4}));
  const std::vector<std::string> before = tileRecords(p);
  using EqualTiles = TTEncoder::EqualTiles;
  EXPECT_THROW(encoder.encodeFilled(p, TTShape({4, 4}), 1, -1, EqualTiles::SHARED),
               std::invalid_argument);
  EXPECT_THROW(encoder.encodeFilled(p, shapeOf({TTDim(4, 4), TTDim(4, 4)}), 1, 7,
                                    EqualTiles::SHARED),
               std::invalid_argument);
  EXPECT_EQ(tileRecords(p), before);
}

// An uninitialised context has no slot count: encoding into one said "Tile
// Tensor shape defines tiles with incompatible number of slots (16 slots, while
// -1 were expected)" or "vector::reserve". Every path of the encoders and every
// tile and tensor load refuses it first, with the context's own error, and
// leaves its result as it was.
TEST(TTEncoderUninitialisedContextTest, EveryPathRefusesFirst)
{
  struct Kind
  {
    std::string name;
    std::shared_ptr<HeContext> initialised;
    std::shared_ptr<HeContext> uninitialised;
  };
  const std::vector<Kind> kinds{
      {"mockup", makeMockup16(), std::make_shared<MockupContext>()},
      {"SEAL", sealtest::makeContext(), std::make_shared<SealCkksContext>()}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const HeContext& ready = *kind.initialised;
    const HeContext& he = *kind.uninitialised;
    // The slot count has to come from the initialised context, as the other one has none. A single
    // dimension of that size gives one tile, enough for the three values.
    const TTShape shape({ready.slotCount()});
    const DoubleTensor values = arange({3});
    // Records that an initialised context of the same backend writes.
    const CTileTensor readyTensor = encrypted(ready, shape, values);
    const std::string tensorRecord = vostrine::testing::savedBytes(readyTensor);
    const std::string tileRecord = vostrine::testing::savedBytes(readyTensor.getTileByFlatIndex(0));

    const Encoder tileEncoder(he);
    const TTEncoder encoder(he);
    PTile p(he);
    CTile c(he);
    PTileTensor pt(he);
    CTileTensor ct(he);
    GenericPackingConfig packing;
    const std::vector<std::pair<std::string, std::function<void()>>> paths{
        {"encode values", [&] { tileEncoder.encode(p, std::vector<double>{1, 2}); }},
        {"encode and encrypt a value", [&] { tileEncoder.encodeEncrypt(c, 1.5); }},
        {"default scale", [&] { tileEncoder.getDefaultScale(); }},
        {"decode", [&] { tileEncoder.decodeDouble(p); }},
        {"encrypt", [&] { tileEncoder.encrypt(c, p); }},
        {"decrypt and decode", [&] { tileEncoder.decryptDecodeDouble(c); }},
        {"tensor encode", [&] { encoder.encode(pt, shape, values); }},
        {"tensor encode of a value", [&] { encoder.encode(pt, shape, 2.0); }},
        {"tensor filled with a value",
         [&] { encoder.encodeFilled(pt, shape, 2.0, -1, TTEncoder::EqualTiles::SHARED); }},
        {"tensor encode and encrypt", [&] { encoder.encodeEncrypt(ct, shape, values); }},
        {"generic packing", [&] { encoder.encodeEncryptGenericPacking(ct, values, packing); }},
        {"tensor decode", [&] { encoder.decodeDouble(pt); }},
        {"tensor decrypt", [&] { encoder.decrypt(pt, ct); }},
        {"tile load", [&] {
           // The stream is created inside the closure so that the load reads the record from its
           // beginning.
           std::istringstream in(tileRecord);
           c.load(in);
         }},
        {"tensor load", [&] {
           std::istringstream in(tensorRecord);
           ct.load(in);
         }},
    };
    // Several calls would fail anyway, such as decoding or encrypting the empty p. Requiring the
    // same context message from all of them proves that the context is checked before the
    // operands.
    for (const auto& [name, call] : paths)
      EXPECT_EQ("HE context has not been initialized yet", messageOf<std::runtime_error>(call))
          << name;
    // The paths share these objects as their targets, so one check after the loop covers them all:
    // none of the refused calls may have left anything behind.
    EXPECT_TRUE(c.isEmpty());
    EXPECT_FALSE(pt.getIsPacked());
    EXPECT_FALSE(ct.getIsPacked());
    EXPECT_EQ(0, ct.getNumTilesHeld());
  }
}
