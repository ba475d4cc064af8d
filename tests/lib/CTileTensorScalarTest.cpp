/*
 * Checks the element-wise operations of an encrypted tile tensor on a 16-slot mockup: scalar
 * addition and products, squaring, negation, conjugation and the masks built from a scalar. The
 * fixture encrypts a small known tensor, a test applies operations in place, and the result is
 * decrypted and compared with the same function applied to the plain values. Shape text, chain
 * index and unused slots are checked beside the values, since an operation can get the elements
 * right and still leave wrong bookkeeping. Later parts cover complex-packed tensors, where a slot
 * carries two elements, and products that must bootstrap before they can run.
 */
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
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
  // The order of these members matters: t is encrypted from he, shapeT and valuesT, so they must
  // be declared, and thereby initialised, before it.
  std::shared_ptr<MockupContext> he = makeMockup16();
  const TTShape shapeT = shapeOf({TTDim(3, 4), TTDim(4, 4)});
  const DoubleTensor valuesT = arange({3, 4});
  CTileTensor t = encrypted(*he, shapeT, valuesT);

  // Decodes one tile slot by slot, without regard to the shape, which makes the slots that hold no
  // tensor element visible too.
  std::vector<double> slots(const CTileTensor& c, int tile = 0) const
  {
    return Encoder(*he).decryptDecodeDouble(c.getTileByFlatIndex(tile));
  }

  /// Expects the unused slots 12..15 of tile 0 to hold value.
  void expectUnusedSlots(const CTileTensor& c, double value) const
  {
    const std::vector<double> s = slots(c);
    for (int i = 12; i < 16; ++i)
      EXPECT_NEAR(s[i], value, 1e-9) << "slot " << i;
  }

  // Checks a result derived from t: f maps an original element of valuesT to its expected value,
  // so f has to include every operation applied since the fixture was built. The last argument is
  // the value expected in slots 12..15.
  void expectState(const CTileTensor& c,
                   const std::string& shape,
                   const std::function<double(double)>& f,
                   int chainIndex,
                   double unused) const
  {
    EXPECT_EQ(c.getShape().toString(), shape);
    EXPECT_EQ(c.getChainIndex(), chainIndex);
    // This compares just the 12 elements of the tensor; what the operation left in the other four
    // slots needs the separate check below.
    expectNear(decrypted(c), mapped(valuesT, f));
    expectUnusedSlots(c, unused);
  }
};

} // namespace

TEST_F(CTileTensorScalarTest, ScalarAdditionMarksOrSparesTheUnusedSlots)
{
  const auto plus5 = [](double x) { return x + 5; };
  // Copied before t itself changes, so that both kinds of addition start from the same tensor with
  // zeros in its unused slots.
  CTileTensor masked(t);
  masked.addScalar(5, true);
  expectState(masked, "[3/4, 4/4]", plus5, 6, 0);

  // Without the mask the 5 lands in all 16 slots. Slots 12..15 go from 0 to 5, and the shape
  // records this with the "?" in 3?/4.
  t.addScalar(5, false);
  expectState(t, "[3?/4, 4/4]", plus5, 6, 5);

  // The integer and raw products scale the unknown slots and keep them unknown.
  const auto twice = [](double x) { return 2 * (x + 5); };
  // The copies are taken after the unmasked addition, so they start with 5 in the unused slots and
  // end with 2 * 5 = 10 there. The integer product stays at chain index 6, while the raw one
  // reaches 5 through its explicit rescale.
  CTileTensor byInt(t);
  byInt.multiplyScalar(2);
  expectState(byInt, "[3?/4, 4/4]", twice, 6, 10);
  CTileTensor raw(t);
  raw.multiplyScalarRaw(2.0);
  EXPECT_EQ(raw.getShape().toString(), "[3?/4, 4/4]");
  raw.rescale();
  expectState(raw, "[3?/4, 4/4]", twice, 5, 10);

  // The product by a real scalar goes through the mask: the unused slots end as zero.
  t.multiplyScalar(2.0);
  expectState(t, "[3/4, 4/4]", twice, 5, 0);
}

TEST_F(CTileTensorScalarTest, PlainScalarMask)
{
  // Makes the unused slots unknown and then lowers the chain index from 6 to 5. The mask must
  // follow the tensor's current index, yet its own shape has no "?", because its unused slots are
  // known zeros.
  t.addScalar(1, false);
  t.reduceChainIndex();
  const PTileTensor mask = t.getPlainScalarMask(1);
  EXPECT_EQ(mask.getShape().toString(), "[3/4, 4/4]");
  EXPECT_EQ(mask.getChainIndex(), 5);
  std::vector<double> expected(16, 1);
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
    // Chain index after the operation, starting from 6: it stays 6 without a rescale and becomes 5
    // with one.
    int chainIndex;
  };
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
  // 4 x 8 elements fill two tiles of 16 slots completely. With no unused slots, an addition has
  // nothing to mark as unknown, so the shape must come out unchanged in every case.
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const DoubleTensor x = arange({4, 8}, -10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encrypted anew for each case, because the operations work in place and would otherwise build
    // on one another.
    CTileTensor r = encrypted(*he, shape, x);
    c.apply(r);
    EXPECT_EQ(r.getShape(), shape);
    EXPECT_EQ(r.getChainIndex(), c.chainIndex);
    expectNear(decrypted(r), mapped(x, c.expected));
  }
}

TEST_F(CTileTensorScalarTest, RefusalsLeaveTheTensor)
{
  // Has a context and a shape but no encrypted values, which each operation below must report with
  // the same message.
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
  const std::vector<std::function<void()>> refused = {
      [&] { t.addScalar(nan, false); },  [&] { t.addScalar(nan, true); },
      [&] { t.multiplyScalar(nan); },    [&] { t.multiplyScalarRaw(inf); },
      [&] { t.getPlainScalarMask(-inf); },
  };
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_TRUE(contains(messageOf<std::invalid_argument>(refused[i]), "must be a finite number"))
        << "case " << i;
  // All the refused calls shared t, so this one check shows that none of them altered its values,
  // shape, chain index or unused slots before throwing.
  expectState(t, "[3/4, 4/4]", [](double x) { return x; }, 6, 0);
}

TEST_F(CTileTensorScalarTest, DuplicateAndMaskTile)
{
  // External sizes (2, 1): the second tile uses two rows of slots.
  const CTileTensor layout = encrypted(*he, shapeOf({TTDim(6, 4), TTDim(4, 4)}), arange({6, 4}));
  CTile seven(*he);
  Encoder(*he).encodeEncrypt(seven, 7.0);
  // The layout supplies its shape, not its values: the tile of sevens is repeated for each tile
  // position and cleared where the shape has no element. Tile 1 holds rows 4 and 5, which are
  // slots 0..7, so its slots 8..15 must be zero. The masking product costs one level, from 6 to 5.
  const CTileTensor res = layout.duplicateAndMaskTile(seven);
  EXPECT_EQ(res.getShape().toString(), "[6/4, 4/4]");
  ASSERT_EQ(res.getNumTilesHeld(), 2);
  EXPECT_EQ(res.getChainIndex(), 5);
  for (int tile = 0; tile < 2; ++tile) {
    const std::vector<double> s = slots(res, tile);
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(s[i], tile == 1 && i >= 8 ? 0 : 7, 1e-9) << "tile " << tile << " slot " << i;
  }

  // A context with the same settings is still a different context, and its tile must be refused.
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
  CTileTensor c = encrypted(*he, packed, x);
};

} // namespace

TEST_F(CTileTensorComplexPackedScalarTest, ScalarAdditionReachesBothPackedElements)
{
  // Adding 5 to the real part alone would raise columns 0..3 and miss columns 4..7, which sit in
  // the imaginary parts.
  for (bool mask : {false, true}) {
    SCOPED_TRACE(mask ? "masked" : "not masked");
    CTileTensor r(c);
    r.addScalar(5, mask);
    expectNear(decrypted(r), mapped(x, [](double v) { return v + 5; }));
  }
}

TEST_F(CTileTensorComplexPackedScalarTest, SquaringIsRefused)
{
  CerrCapture quiet;
  // Squaring a slot a + bi gives (a^2 - b^2) + 2abi, which mixes the two elements instead of
  // squaring each, so both forms have to throw.
  for (bool raw : {false, true}) {
    const std::string message =
        messageOf<std::invalid_argument>([&] { raw ? c.squareRaw() : c.square(); });
    EXPECT_TRUE(contains(message, "does not support complex-packed tensors")) << message;
  }
  // The refusal must come before any tile is touched: values and chain index are as they were.
  EXPECT_EQ(c.getChainIndex(), 6);
  expectNear(decrypted(c), x);

  // An integer multiplies both packed elements.
  c.multiplyScalar(3);
  expectNear(decrypted(c), mapped(x, [](double v) { return 3 * v; }));
}

// ----- Automatic bootstrapping -----

TEST(CTileTensorScalarAutomaticBsTest, ProductsAtTheMinimumBootstrapFirst)
{
  // The configuration makes chain index 0 the minimum and 4 the index a bootstrap returns to, as
  // the expected indices below show.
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
    // Starting from 0, a product that needs a level bootstraps to 4 first. square and the real
    // scalar product then rescale to 3, and squareRaw stays at 4 because it leaves the rescale to
    // the caller. The integer product and negation use no level, so they must stay at 0 without a
    // bootstrap.
    int chainIndex;
  };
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
