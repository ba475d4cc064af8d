/*
 * Checks scalar arithmetic, squaring, conjugation and negation on a CTileTensor, with attention to
 * what happens in the slots that hold no element. Adding a scalar without a mask fills those slots
 * and marks them unknown; operations through a plain scalar mask leave zero there. The first tests
 * run on a mockup and compare values, shape and chain index. The last group compares each masked
 * scalar operation with the same operation on the mask of a filled tensor: byte for byte on SEAL,
 * by operation counts on tracking contexts, and by recorded gates on a circuit context.
 */
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/DebugContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::contains;
using vostrine::testing::messageOf;

namespace {

/// x with f applied to every element.
DoubleTensor mapped(const DoubleTensor& x, const std::function<double(double)>& f)
{
  // Works on a copy through the flat index, so it serves tensors of any shape and leaves x as it
  // is.
  DoubleTensor res = x;
  for (int i = 0; i < res.size(); ++i)
    res.at(i) = f(x.at(i));
  return res;
}

/// A mockup of 16 slots; T = 0..11 as (3, 4) on [3/4, 4/4], one tile whose
/// last row of slots (12..15) is unused.
class CTileTensorScalarTest : public ::testing::Test
{
protected:
  // The order of declaration matters: t is encrypted from he, shapeT and valuesT, which have to be
  // initialised before it.
  std::shared_ptr<MockupContext> he = makeMockup16();
  const TTShape shapeT = shapeOf({TTDim(3, 4), TTDim(4, 4)});
  const DoubleTensor valuesT = arange({3, 4});
  CTileTensor t = encrypted(*he, shapeT, valuesT);

  std::vector<double> slots(const CTileTensor& c, int tile = 0) const
  {
    // Decodes the tile itself and not the tensor, since the tensor's elements do not include the
    // unused slots that these tests are about.
    return Encoder(*he).decryptDecodeDouble(c.getTileByFlatIndex(tile));
  }

  /// Expects the unused slots 12..15 of tile 0 to hold value.
  void expectUnusedSlots(const CTileTensor& c, double value) const
  {
    const std::vector<double> s = slots(c);
    for (int i = 12; i < 16; ++i)
      EXPECT_NEAR(s[i], value, 1e-9) << "slot " << i;
  }

  // Checks one state of the fixture's tensor in full: c has to hold f of valuesT in its elements
  // and the given number in the unused slots. The values alone would not reveal a wrong unknown
  // flag or a stray number outside the elements.
  void expectState(const CTileTensor& c,
                   const std::string& shape,
                   const std::function<double(double)>& f,
                   int chainIndex,
                   double unused) const
  {
    EXPECT_EQ(c.getShape().toString(), shape);
    EXPECT_EQ(c.getChainIndex(), chainIndex);
    expectNear(decrypted(c), mapped(valuesT, f));
    expectUnusedSlots(c, unused);
  }
};

} // namespace

TEST_F(CTileTensorScalarTest, ScalarAdditionMarksOrSparesTheUnusedSlots)
{
  const auto plus5 = [](double x) { return x + 5; };
  CTileTensor masked(t);
  // The mask adds 5 to the twelve used slots only, so the last row keeps its zeros and no question
  // mark appears. An addition costs no level, and the chain index stays at 6.
  masked.addScalar(5, true);
  expectState(masked, "[3/4, 4/4]", plus5, 6, 0);

  // From here on t itself has 5 in its unused slots. The products below start from that state, so
  // the order of these blocks matters.
  t.addScalar(5, false);
  expectState(t, "[3?/4, 4/4]", plus5, 6, 5);

  // The integer and raw products scale the unknown slots and keep them unknown.
  const auto twice = [](double x) { return 2 * (x + 5); };
  CTileTensor byInt(t);
  // The literal's type picks the overload: 2 calls the integer product, which uses no level and
  // turns the unused 5 into 10, while 2.0 further down calls the real product.
  byInt.multiplyScalar(2);
  expectState(byInt, "[3?/4, 4/4]", twice, 6, 10);
  CTileTensor raw(t);
  raw.multiplyScalarRaw(2.0);
  EXPECT_EQ(raw.getShape().toString(), "[3?/4, 4/4]");
  // The raw product leaves the rescaling to the caller. The chain index is compared after this
  // call, when it has dropped from 6 to 5.
  raw.rescale();
  expectState(raw, "[3?/4, 4/4]", twice, 5, 10);

  // The product by a real scalar goes through the mask: the unused slots end as zero.
  t.multiplyScalar(2.0);
  expectState(t, "[3/4, 4/4]", twice, 5, 0);
}

TEST_F(CTileTensorScalarTest, PlainScalarMask)
{
  // Both calls prepare what the mask must cope with: unknown slots in the shape, which must not
  // show up in the mask's own shape, and a chain index of 5, at which the mask has to be encoded
  // to match the tensor.
  t.addScalar(1, false);
  t.reduceChainIndex();
  const PTileTensor mask = t.getPlainScalarMask(1);
  EXPECT_EQ(mask.getShape().toString(), "[3/4, 4/4]");
  EXPECT_EQ(mask.getChainIndex(), 5);
  std::vector<double> expected(16, 1);
  // The elements take rows 0 to 2, slots 0 to 11, and the mask is zero in row 3.
  std::fill(expected.begin() + 12, expected.end(), 0);
  const std::vector<double> decoded = Encoder(*he).decodeDouble(mask.getTileByFlatIndex(0));
  ASSERT_EQ(decoded.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(decoded[i], expected[i], 1e-9) << "slot " << i;
}

TEST_F(CTileTensorScalarTest, TileByTileOperations)
{
  struct Case
  {
    std::string name;
    std::function<void(CTileTensor&)> apply;
    std::function<double(double)> expected;
    int chainIndex;
  };
  // An operation that multiplies by a real number or squares ends at 5 after its rescaling, and
  // the others stay at 6. The raw variants reach the same state as the complete ones once the
  // caller adds the omitted steps, in the order relinearize, then rescale. Conjugation changes
  // nothing because the values are real.
  const std::vector<Case> cases = {
      {"conjugate", [](CTileTensor& c) { c.conjugate(); }, [](double x) { return x; }, 6},
      {"negate", [](CTileTensor& c) { c.negate(); }, [](double x) { return -x; }, 6},
      {"multiplyScalar(int)", [](CTileTensor& c) { c.multiplyScalar(3); },
       [](double x) { return 3 * x; }, 6},
      {"multiplyScalar(double)", [](CTileTensor& c) { c.multiplyScalar(0.5); },
       [](double x) { return 0.5 * x; }, 5},
      {"multiplyScalarRaw, rescale",
       [](CTileTensor& c) {
         c.multiplyScalarRaw(0.5);
         c.rescale();
       },
       [](double x) { return 0.5 * x; }, 5},
      {"square", [](CTileTensor& c) { c.square(); }, [](double x) { return x * x; }, 5},
      {"squareRaw, relinearizeAndRescale",
       [](CTileTensor& c) {
         c.squareRaw();
         c.relinearizeAndRescale();
       },
       [](double x) { return x * x; }, 5},
      {"squareRaw, relinearize, rescale",
       [](CTileTensor& c) {
         c.squareRaw();
         c.relinearize();
         c.rescale();
       },
       [](double x) { return x * x; }, 5},
      {"getSquare", [](CTileTensor& c) { c = c.getSquare(); }, [](double x) { return x * x; }, 5},
      {"getAddScalar", [](CTileTensor& c) { c = c.getAddScalar(1.5); },
       [](double x) { return x + 1.5; }, 6},
  };
  // Both dims fill their tiles, so there are no unused slots and the shape has to come out
  // unchanged even for getAddScalar.
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const DoubleTensor x = arange({4, 8}, -10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor r = encrypted(*he, shape, x);
    c.apply(r);
    EXPECT_EQ(r.getShape(), shape);
    EXPECT_EQ(r.getChainIndex(), c.chainIndex);
    expectNear(decrypted(r), mapped(x, c.expected));
  }
}

TEST_F(CTileTensorScalarTest, RefusalsLeaveTheTensor)
{
  // Has a context and a shape but no tiles. Each operation has to notice this first and throw the
  // same message.
  CTileTensor unpacked(*he, shapeT);
  const std::vector<std::function<void(CTileTensor&)>> operations = {
      [](CTileTensor& c) { c.conjugate(); },
      [](CTileTensor& c) { c.negate(); },
      [](CTileTensor& c) { c.square(); },
      [](CTileTensor& c) { c.squareRaw(); },
      [](CTileTensor& c) { c.relinearize(); },
      [](CTileTensor& c) { c.rescale(); },
      [](CTileTensor& c) { c.relinearizeAndRescale(); },
      [](CTileTensor& c) { c.multiplyScalar(2); },
      [](CTileTensor& c) { c.multiplyScalar(2.5); },
      [](CTileTensor& c) { c.multiplyScalarRaw(2.5); },
      [](CTileTensor& c) { c.addScalar(1, true); },
      [](CTileTensor& c) { c.addScalar(1, false); },
      [](CTileTensor& c) { c.getPlainScalarMask(1); },
  };
  for (size_t i = 0; i < operations.size(); ++i)
    EXPECT_EQ(messageOf<std::runtime_error>([&] { operations[i](unpacked); }),
              "This tile tensor has not been packed")
        << "operation " << i;

  // Scalars that are not finite numbers.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and both infinities are spread over the entry points that take a real scalar. The addition
  // is tried with and without the mask.
  const std::vector<std::function<void()>> refused = {
      [&] { t.addScalar(nan, false); },  [&] { t.addScalar(nan, true); },
      [&] { t.multiplyScalar(nan); },    [&] { t.multiplyScalarRaw(inf); },
      [&] { t.getPlainScalarMask(-inf); },
  };
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_TRUE(contains(messageOf<std::invalid_argument>(refused[i]), "must be a finite number"))
        << "case " << i;
  // After all the refusals t is still as encrypted: no unknown flag, no level used, zeros in the
  // unused slots.
  expectState(t, "[3/4, 4/4]", [](double x) { return x; }, 6, 0);
}

TEST_F(CTileTensorScalarTest, DuplicateAndMaskTile)
{
  // External sizes (2, 1): the second tile uses two rows of slots.
  const CTileTensor layout = encrypted(*he, shapeOf({TTDim(6, 4), TTDim(4, 4)}), arange({6, 4}));
  CTile seven(*he);
  Encoder(*he).encodeEncrypt(seven, 7.0);
  const CTileTensor res = layout.duplicateAndMaskTile(seven);
  EXPECT_EQ(res.getShape().toString(), "[6/4, 4/4]");
  ASSERT_EQ(res.getNumTilesHeld(), 2);
  // Clearing the unused slots is a product with a mask and costs one level, from 6 to 5. Rows 4
  // and 5 take slots 0 to 7 of tile 1, so slots 8 to 15 have to be zero.
  EXPECT_EQ(res.getChainIndex(), 5);
  for (int tile = 0; tile < 2; ++tile) {
    const std::vector<double> s = slots(res, tile);
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(s[i], tile == 1 && i >= 8 ? 0 : 7, 1e-9) << "tile " << tile << " slot " << i;
  }

  // The second context is set up in the same way as he, yet it is another object, and a tile that
  // belongs to it has to be refused.
  auto other = makeMockup16();
  CTile foreign(*other);
  Encoder(*other).encodeEncrypt(foreign, 7.0);
  EXPECT_THROW(layout.duplicateAndMaskTile(foreign), std::invalid_argument);
}

// ----- Complex-packed tensors -----

namespace {

/// (4, 8) on [4/4, 8(c)/4]: each slot holds element (i, j) as real part and
/// (i, j + 4) as imaginary part.
class CTileTensorComplexPackedScalarTest : public CTileTensorScalarTest
{
protected:
  const TTShape packed = shapeOf({TTDim(4, 4), TTDim(8, 4, 1, false, false, true)});
  const DoubleTensor x = arange({4, 8}, 1);
  // Initialised after packed and x, on which it depends. The base class has already created he by
  // then.
  CTileTensor c = encrypted(*he, packed, x);
};

} // namespace

TEST_F(CTileTensorComplexPackedScalarTest, ScalarAdditionReachesBothPackedElements)
{
  for (bool mask : {false, true}) {
    SCOPED_TRACE(mask ? "masked" : "not masked");
    CTileTensor r(c);
    // Adding the real number 5 would move just the real part, that is elements 0 to 3 of a row.
    // Elements 4 to 7 sit in the imaginary part, so both parts have to grow by 5.
    r.addScalar(5, mask);
    expectNear(decrypted(r), mapped(x, [](double v) { return v + 5; }));
  }
}

TEST_F(CTileTensorComplexPackedScalarTest, SquaringIsRefused)
{
  // Squaring a slot a + bi gives a * a - b * b as real part and 2ab as imaginary part, not the
  // squares of the two packed elements. An integer factor is fine, as 3 * (a + bi) scales each
  // part separately.
  CerrCapture quiet;
  for (bool raw : {false, true}) {
    const std::string message =
        messageOf<std::invalid_argument>([&] { raw ? c.squareRaw() : c.square(); });
    EXPECT_TRUE(contains(message, "does not support complex-packed tensors")) << message;
  }
  EXPECT_EQ(c.getChainIndex(), 6);
  expectNear(decrypted(c), x);

  // An integer multiplies both packed elements.
  c.multiplyScalar(3);
  expectNear(decrypted(c), mapped(x, [](double v) { return 3 * v; }));
}

// ----- Automatic bootstrapping -----

TEST(CTileTensorScalarAutomaticBsTest, ProductsAtTheMinimumBootstrapFirst)
{
  // The tensors below are encrypted at chain index 0, where no level is left for a product. The
  // expected results show that bootstrapping raises them to 4.
  auto he = mocktest::makeMockup(
      {.slots = 16, .depth = 6, .bootstrap = mocktest::bootstrapConfigWith(0, 4)});
  he->setAutomaticBootstrapping(true);
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const DoubleTensor x = arange({4, 8});
  struct Case
  {
    std::string name;
    std::function<void(CTileTensor&)> apply;
    std::function<double(double)> expected;
    int chainIndex;
  };
  // Square and the real product bootstrap to 4 and then rescale to 3, while squareRaw stops at 4
  // because it does not rescale. The integer product and the negation need no level, so they must
  // not trigger a bootstrap and stay at 0.
  const std::vector<Case> cases = {
      {"square", [](CTileTensor& c) { c.square(); }, [](double v) { return v * v; }, 3},
      {"squareRaw", [](CTileTensor& c) { c.squareRaw(); }, [](double v) { return v * v; }, 4},
      {"multiplyScalar(double)", [](CTileTensor& c) { c.multiplyScalar(0.5); },
       [](double v) { return v / 2; }, 3},
      {"multiplyScalar(int)", [](CTileTensor& c) { c.multiplyScalar(2); },
       [](double v) { return 2 * v; }, 0},
      {"negate", [](CTileTensor& c) { c.negate(); }, [](double v) { return -v; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor r = encrypted(*he, shape, x, 0);
    c.apply(r);
    EXPECT_EQ(r.getChainIndex(), c.chainIndex);
    expectNear(decrypted(r), mapped(x, c.expected));
  }
}

// ----- The scalar mask: each distinct tile encoded once, results as before -----

namespace {

/// Layouts of 16-slot tiles whose masks hold one or several distinct tiles.
std::vector<std::pair<std::string, TTShape>> maskLayouts()
{
  // Counts of distinct masks differ by layout. The complete one has four full tiles and a single
  // mask. The partial one has 3 x 2 tiles of 4, 4, 2 rows by 4, 3 columns, which gives four
  // different masks. Interleaving 10 rows over 3 tiles puts 4, 3 and 3 rows in them. In the
  // complex-packed one, the second tile along dim 1 holds elements 8 to 11 as real parts and
  // nothing as imaginary parts.
  return {
      {"complete", shapeOf({TTDim(8, 4), TTDim(8, 4)})},
      {"partial", shapeOf({TTDim(10, 4), TTDim(7, 4)})},
      {"interleaved", shapeOf({TTDim(10, 4, 1, false, true), TTDim(8, 4)})},
      {"duplicated", shapeOf({TTDim(1, 4, 4), TTDim(9, 4)})},
      {"complex packed", shapeOf({TTDim(6, 4), TTDim(12, 4, 1, false, false, true)})},
  };
}

/// Values laid out by shape, its unused slots then made unknown.
CTileTensor withUnknownSlots(const HeContext& he, const TTShape& shape)
{
  DoubleTensor x = arange(shape.getOriginalSizes(false), -20);
  x.multiplyScalar(0.125);
  CTileTensor c = encrypted(he, shape, x);
  // The unmasked addition writes 0.5 into the unused slots and flags them. The complete layout has
  // none to flag, which gives getClearUnknowns a tensor with nothing to clear.
  c.addScalar(0.5, false);
  return c;
}

/// The mask as the public encoder lays out a tensor holding value everywhere.
PTileTensor maskOfFilledTensor(const CTileTensor& c, double value)
{
  TTShape shape = c.getShape();
  // Unknown flags describe the tensor and not the mask, whose unused slots are known zeros. The
  // flags have to go before the encoder receives the shape.
  shape.clearUnknowns();
  DoubleTensor filled;
  filled.init(shape.getOriginalSizes(false), value);
  PTileTensor mask(c.getHeContext());
  // Encoding at the tensor's own chain index lets the mask be multiplied with it or added to it
  // directly.
  TTEncoder(c.getHeContext()).encode(mask, shape, filled, c.getChainIndex());
  return mask;
}

/// A scalar operation through the mask, and the same operation with the mask
/// of the filled tensor. Products refuse complex-packed tensors.
struct MaskedCase
{
  std::string name;
  std::function<CTileTensor(const CTileTensor&)> scalar;
  std::function<CTileTensor(const CTileTensor&)> plain;
  // Defaults to true, so only the addition in maskedCases has to say otherwise. It is also the one
  // operation tried on the complex-packed layout.
  bool multiplies = true;

  bool appliesTo(const TTShape& shape) const
  {
    return !multiplies || shape.getNumComplexPackedDims() == 0;
  }
};

template <typename Change>
CTileTensor changedCopy(const CTileTensor& c, const Change& change)
{
  // Gives the in-place operations the same form as those that return a tensor. The input stays
  // untouched, so one c can serve both sides of a comparison and all the cases after it.
  CTileTensor res(c);
  change(res);
  return res;
}

std::vector<MaskedCase> maskedCases()
{
  // Each entry pairs a scalar operation with the same one spelled out through maskOfFilledTensor,
  // using the same number on both sides. The last entry multiplies by a mask of ones only when
  // unknown slots exist; otherwise the expected result is a plain copy, which uses no level.
  return {
      {"getMultiplyScalar", [](const CTileTensor& c) { return c.getMultiplyScalar(2.5); },
       [](const CTileTensor& c) { return c.getMultiplyPlain(maskOfFilledTensor(c, 2.5)); }},
      {"multiplyScalar",
       [](const CTileTensor& c) {
         return changedCopy(c, [](CTileTensor& r) { r.multiplyScalar(-0.75); });
       },
       [](const CTileTensor& c) {
         const PTileTensor mask = maskOfFilledTensor(c, -0.75);
         return changedCopy(c, [&](CTileTensor& r) { r.multiplyPlain(mask); });
       }},
      {"addScalar with mask",
       [](const CTileTensor& c) {
         return changedCopy(c, [](CTileTensor& r) { r.addScalar(3, true); });
       },
       [](const CTileTensor& c) {
         const PTileTensor mask = maskOfFilledTensor(c, 3);
         return changedCopy(c, [&](CTileTensor& r) { r.addPlain(mask); });
       },
       false},
      {"getClearUnknowns", [](const CTileTensor& c) { return c.getClearUnknowns(); },
       [](const CTileTensor& c) {
         return c.getShape().containsUnknownUnusedSlots()
                    ? c.getMultiplyPlain(maskOfFilledTensor(c, 1))
                    : CTileTensor(c);
       }},
  };
}

std::vector<std::string> savedTiles(const CTileTensor& c)
{
  std::vector<std::string> res;
  for (int i = 0; i < c.getNumTilesHeld(); ++i)
    res.push_back(vostrine::testing::savedBytes(c.getTileByFlatIndex(i)));
  return res;
}

} // namespace

// On SEAL the mask's tiles of equal slots share one encoding; every result
// is still byte for byte what the operation with the filled tensor's mask
// gives, and the mask handed out holds the same plaintexts, each its own.
TEST(CTileTensorScalarMaskTest, SealResultsEqualThoseOfTheFilledTensorsMaskByteForByte)
{
  auto he = sealtest::makeContext();
  for (const auto& [name, shape] : maskLayouts()) {
    // Encrypted once per layout and shared by both sides. Encryption draws fresh randomness, so
    // two encryptions of the same values would not have equal bytes, whereas the operations
    // applied to c are deterministic.
    const CTileTensor c = withUnknownSlots(*he, shape);
    for (const MaskedCase& m : maskedCases()) {
      if (!m.appliesTo(shape))
        continue;
      SCOPED_TRACE(name + ": " + m.name);
      const CTileTensor scalar = m.scalar(c);
      const CTileTensor plain = m.plain(c);
      EXPECT_EQ(scalar.getShape(), plain.getShape());
      EXPECT_EQ(savedTiles(scalar), savedTiles(plain));
    }
    SCOPED_TRACE(name);
    const PTileTensor mask = c.getPlainScalarMask(-1.25);
    const PTileTensor expected = maskOfFilledTensor(c, -1.25);
    EXPECT_EQ(mask.getShape(), expected.getShape());
    ASSERT_EQ(mask.getNumTilesHeld(), expected.getNumTilesHeld());
    for (int i = 0; i < mask.getNumTilesHeld(); ++i) {
      EXPECT_EQ(vostrine::testing::savedBytes(mask.getTileByFlatIndex(i)),
                vostrine::testing::savedBytes(expected.getTileByFlatIndex(i)))
          << "tile " << i;
      if (i > 0) {
        // Tiles with equal slots may share the work of encoding but not the plaintext object: a
        // caller who changes one tile of the mask must not change another.
        EXPECT_NE(&mask.getTileByFlatIndex(i).getAbstractPlaintext(),
                  &mask.getTileByFlatIndex(0).getAbstractPlaintext());
      }
    }
  }
}

// A partial tile's mask clears the slots it does not use, whatever the
// complete tiles before it hold: rows 4 and 5 of [6/4, 4/4] are slots 0..7
// of tile 1.
TEST(CTileTensorScalarMaskTest, APartialTileHasAMaskOfItsOwn)
{
  auto he = sealtest::makeContext();
  const TTShape shape = shapeOf({TTDim(6, 4), TTDim(4, 4)});
  CTileTensor c = encrypted(*he, shape, arange({6, 4}));
  // Puts 1 into the unused slots of tile 1 as well. A mask taken over from the complete tile 0
  // would carry it into the product as 2 instead of 0.
  c.addScalar(1, false);
  const PTileTensor mask = c.getPlainScalarMask(2);
  const CTileTensor product = c.getMultiplyScalar(2);
  const std::vector<double> maskSlots = Encoder(*he).decodeDouble(mask.getTileByFlatIndex(1));
  const std::vector<double> productSlots =
      Encoder(*he).decryptDecodeDouble(product.getTileByFlatIndex(1));
  for (int i = 0; i < 16; ++i) {
    // Row 4 + i / 4, column i % 4 of the tensor: element 4 + i / 4 + 6 * (i % 4).
    const double element = 4 + i / 4 + 6 * (i % 4);
    EXPECT_NEAR(maskSlots[i], i < 8 ? 2 : 0, 1e-3) << "slot " << i;
    EXPECT_NEAR(productSlots[i], i < 8 ? 2 * (element + 1) : 0, 1e-3) << "slot " << i;
  }
}

// Backends that count or record encodings see the tile-by-tile encoding of
// the filled tensor's mask: the same report on a tracking mockup, on the
// data-less context and on the mockup half of a debug context, and the same
// recording (node ids included) on a circuit context.
TEST(CTileTensorScalarMaskTest, CountingAndRecordingBackendsSeeEveryTileEncoded)
{
  auto mockup = makeMockup16();
  mockup->startOperationCountTrack();
  auto empty = makeEmpty16();
  auto seal = sealtest::makeContext();
  auto half = makeMockup16();
  half->startOperationCountTrack();
  // Operations go through the debug context while the counts are read from its mockup half, which
  // is why Counting keeps the context and the counter as separate references.
  DebugContext debug(*seal, *half);
  struct Counting
  {
    std::string name;
    const HeContext& he;
    const TrackingContext& counter;
  };
  const std::vector<Counting> counting = {
      {"tracking mockup", *mockup, *mockup},
      {"data-less", *empty, *empty},
      {"debug", debug, *half},
  };
  for (const Counting& k : counting) {
    for (const auto& [name, shape] : maskLayouts()) {
      const CTileTensor c = withUnknownSlots(k.he, shape);
      for (const MaskedCase& m : maskedCases()) {
        if (!m.appliesTo(shape))
          continue;
        SCOPED_TRACE(k.name + ", " + name + ": " + m.name);
        // Drops what the encryption of c and the case before have counted. The next two readings
        // then cover one operation each, including the encoding of its mask.
        k.counter.getStatsAndClear();
        const CTileTensor plain = m.plain(c);
        const std::string expected = k.counter.getStatsAndClear();
        const CTileTensor scalar = m.scalar(c);
        EXPECT_EQ(k.counter.getStatsAndClear(), expected);
      }
    }
  }

  // One thread: a recording takes its node ids in order.
  const vostrine::testing::ThreadCount oneThread(1);
  for (const auto& layout : maskLayouts()) {
    const std::string& name = layout.first;
    const TTShape& shape = layout.second;
    for (const MaskedCase& m : maskedCases()) {
      if (!m.appliesTo(shape))
        continue;
      SCOPED_TRACE("circuit, " + name + ": " + m.name);
      const auto recording = [&](const auto& operation) {
        // A new context for each recording makes the node ids start from the same point, so the
        // two gate lists can be compared as text. The setup of c is recorded too and is the same
        // on both sides.
        auto circuit = std::make_shared<CircuitContext>();
        circuit->init(HeConfigRequirement::insecure(16, 6));
        const CTileTensor c = withUnknownSlots(*circuit, shape);
        operation(c);
        // Must come before the gates are written, so that the list contains the whole recording.
        circuit->flush();
        std::ostringstream gates;
        circuit->getCircuit().writeGateList(gates);
        return gates.str();
      };
      EXPECT_EQ(recording(m.scalar), recording(m.plain));
    }
  }
}
