/*
 * Checks when two tile tensor dimensions, or whole shapes, may meet in an element-wise action,
 * what the result looks like, and which packings an operation accepts. Dimensions are built by
 * small helpers and run through tables. The yes-or-no answer, the mismatch value and the
 * explaining text are compared for the same kinds of pairs, so a changed rule shows up in more
 * than one test. Shape-level tests build on the dimension rules and add the error report on
 * std::cerr, which is captured to pin down both its wording and when it stays silent.
 */
#include "math/impl/TTComplexPackUtils.h"
#include "math/shape/TTDim.h"
#include "math/shape/TTShape.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vostrine;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;

namespace {

// An externalSize of -1 keeps the tile count that follows from the sizes: 10 elements over tiles
// of 4 give 3. A count set by hand may be larger, and it then appears after the tilde, as in
// 10~4/4.
TTDim interleaved(int originalSize, int tileSize, int externalSize = -1)
{
  TTDim dim(originalSize, tileSize, 1, false, true);
  if (externalSize != -1)
    dim.setInterleavedExternalSize(externalSize);
  return dim;
}

// A complex slot holds two values, so numDuplicated is counted against twice the tile size: 8 is
// full duplication for a tile of 4, while 4 is only partial for a tile of 8.
TTDim complexPacked(int originalSize, int tileSize, int numDuplicated = 1)
{
  return TTDim(originalSize, tileSize, numDuplicated, false, false, true);
}

TTDim diagonalDim(int originalSize, int tileSize, int blockSize, int dimIndex)
{
  TTDim dim(originalSize, tileSize);
  dim.setDiagonalized(true, blockSize, dimIndex);
  return dim;
}

// The diagonal flag is set on the shape once its dimensions are in. It affects them too: plain
// dimensions put into such a shape are then refused for element-wise actions.
TTShape shapeOf(const std::vector<TTDim>& dims, bool diagonalized = false)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  if (diagonalized)
    shape.setDiagonalized(true);
  return shape;
}

// The order matters: DimCompatibility matches these by position with its add, multiply and other
// columns.
const std::vector<ActionType> allActions = {ADDITIVE_ACTION_TYPE, MULTIPLICATIVE_ACTION_TYPE,
                                            OTHER_ACTION_TYPE};

} // namespace

TEST(TTCompatibilityTest, DimCompatibility)
{
  struct Case
  {
    TTDim a;
    TTDim b;
    bool add;
    bool multiply;
    bool other;
  };
  // Equal original sizes, or one side fully duplicated, let two dimensions meet, provided the tile
  // sizes and the tiling agree. A fully duplicated side may even meet an interleaved one. An
  // incomplete or diagonalized dimension does not fit even a copy of itself.
  const std::vector<Case> cases = {
      {TTDim(4, 8), TTDim(4, 8), true, true, true},
      {TTDim(1, 8, 8), TTDim(4, 8), true, true, true},
      {TTDim(1, 8, 4), TTDim(1, 8, 2), true, true, true},
      {TTDim(1, 8, 8), interleaved(10, 8, 3), true, true, true},
      {TTDim(4, 8, 1, true), TTDim(4, 8), true, true, true},
      {TTDim(4, 8), TTDim(5, 8), false, false, false},
      {TTDim(4, 8), TTDim(4, 16), false, false, false},
      {TTDim(1, 8, 8), TTDim(1, 16, 16), false, false, false},
      {TTDim(-1, 8), TTDim(-1, 8), false, false, false},
      {TTDim(1, 8, 8), TTDim(-1, 8), false, false, false},
      {TTDim(4, 8), interleaved(4, 8), false, false, false},
      {interleaved(10, 4), interleaved(10, 4), true, true, true},
      {interleaved(10, 4), interleaved(10, 4, 4), false, false, false},
      {diagonalDim(8, 4, 8, 1), diagonalDim(8, 4, 8, 1), false, false, false},
      {TTDim(1, 4, 4), diagonalDim(8, 4, 8, 1), false, false, false},
      // Complex packing.
      {complexPacked(4, 8), complexPacked(4, 8), true, false, false},
      {complexPacked(4, 8), TTDim(1, 8, 8), false, true, false},
      {complexPacked(4, 8), TTDim(4, 8), false, false, false},
      {complexPacked(1, 4, 8), TTDim(1, 4, 4), false, false, false},
      {complexPacked(1, 4, 8), complexPacked(6, 4), true, false, false},
  };
  for (const auto& c : cases) {
    const std::vector<bool> expected = {c.add, c.multiply, c.other};
    for (size_t i = 0; i < allActions.size(); ++i) {
      // Compatibility has to be symmetric, so each pair is also asked the other way round.
      EXPECT_EQ(c.a.isCompatible(c.b, allActions[i]), expected[i])
          << c.a << " with " << c.b << " for action " << allActions[i];
      EXPECT_EQ(c.b.isCompatible(c.a, allActions[i]), expected[i])
          << c.b << " with " << c.a << " for action " << allActions[i];
    }
  }
}

TEST(TTCompatibilityTest, ComplexPackingRule)
{
  // The complex rule alone says nothing about sizes: two real dimensions pass it even with 4
  // against 5 elements. That difference is caught by TTDim::isCompatible, which refuses the same
  // pair in the table above.
  EXPECT_TRUE(TTComplexPackUtils::isCompatible(TTDim(4, 8), TTDim(5, 8), OTHER_ACTION_TYPE));
  const ActionType multiply = MULTIPLICATIVE_ACTION_TYPE;
  EXPECT_TRUE(TTComplexPackUtils::isCompatible(complexPacked(4, 8), TTDim(1, 8, 8), multiply));
  // The real side must broadcast, and the complex side must not be duplicated.
  EXPECT_FALSE(TTComplexPackUtils::isCompatible(complexPacked(4, 8), TTDim(1, 8, 4), multiply));
  EXPECT_FALSE(TTComplexPackUtils::isCompatible(complexPacked(1, 4, 8), TTDim(1, 4, 4), multiply));
  // An action outside the enumeration is refused, although the same pair is accepted for a
  // product.
  EXPECT_FALSE(TTComplexPackUtils::isCompatible(complexPacked(4, 8), TTDim(1, 8, 8),
                                                static_cast<ActionType>(7)));
  EXPECT_NO_THROW(TTComplexPackUtils::validateDimValues(TTDim(3, 4)));
  EXPECT_NO_THROW(TTComplexPackUtils::validateDimValues(complexPacked(1, 4, 2)));
}

TEST(TTCompatibilityTest, MismatchesSayWhy)
{
  // One element in a tile of 1 fills its tile, yet with three interleaved tiles only the first
  // holds it. It therefore cannot broadcast, which separates being duplicated within a tile from
  // being duplicated over the tiles.
  TTDim spreadElement(1, 1, 1, false, true);
  spreadElement.setInterleavedExternalSize(3);
  const ActionType add = ADDITIVE_ACTION_TYPE;
  const ActionType multiply = MULTIPLICATIVE_ACTION_TYPE;
  // Shared start of the messages for 1 against 8 elements. What follows it tells the caller what
  // the size-1 side lacks, or how to make it broadcast.
  const std::string sizes = "original sizes differ (1 vs 8) and neither is fully duplicated to "
                            "broadcast; ";
  struct Case
  {
    TTDim a;
    TTDim b;
    ActionType action;
    TTDimMismatch mismatch;
    std::string why;
  };
  // The size-1 cases differ in the remedy. Unknown values must be cleared before duplicating, or
  // they would be spread over the tile. A side already duplicated over 4 of 8 slots is offered no
  // operation, only the reason.
  const std::vector<Case> cases = {
      {TTDim(4, 8), TTDim(4, 16), add, TTDimMismatch::TILE_SIZE, "tile sizes differ (8 vs 16)"},
      {TTDim(-1, 8), TTDim(4, 8), add, TTDimMismatch::INCOMPLETE,
       "-1/8 is incomplete: its original size is not set"},
      {TTDim(4, 8), TTDim(-1, 8), add, TTDimMismatch::INCOMPLETE,
       "-1/8 is incomplete: its original size is not set"},
      {diagonalDim(8, 4, 8, 0), TTDim(8, 4), add, TTDimMismatch::DIAGONALIZED,
       "a dimension of a diagonally packed matrix takes part in no element-wise action"},
      {TTDim(4, 8), interleaved(4, 8), multiply, TTDimMismatch::INTERLEAVING,
       "4~/8 is interleaved and 4/8 is not"},
      {interleaved(10, 4), interleaved(10, 4, 4), add, TTDimMismatch::INTERLEAVED_EXTERNAL_SIZE,
       "they are interleaved over different numbers of tiles (3 vs 4)"},
      {TTDim(4, 8), TTDim(5, 8), add, TTDimMismatch::ORIGINAL_SIZE,
       "original sizes differ (4 vs 5) and neither is fully duplicated to broadcast"},
      // What a dimension of size 1 lacks to broadcast.
      {TTDim(1, 8, 1, true), TTDim(8, 8), multiply, TTDimMismatch::ORIGINAL_SIZE,
       sizes + "1?/8 would broadcast once the unknown values in its unused slots are cleared "
               "and it is duplicated over its tile (clear_unknowns, then duplicate_over_dim)"},
      {TTDim(1, 8), TTDim(8, 8), add, TTDimMismatch::ORIGINAL_SIZE,
       sizes + "1/8 would broadcast once duplicated over its tile (duplicate_over_dim)"},
      {TTDim(1, 8, 4), TTDim(8, 8), add, TTDimMismatch::ORIGINAL_SIZE,
       sizes + "*4/8 is duplicated over 4 of its 8 slots, and only a dimension duplicated over "
               "its whole tile broadcasts"},
      {spreadElement, interleaved(2, 1, 3), add, TTDimMismatch::ORIGINAL_SIZE,
       "original sizes differ (1 vs 2) and neither is fully duplicated to broadcast; 1~3 holds "
       "its element in the first of its 3 tiles only"},
      // Complex packing.
      {complexPacked(4, 8), TTDim(4, 8), add, TTDimMismatch::COMPLEX_ADDITION,
       "only 4(c)/8 is complex packed, and an addition needs both sides complex packed"},
      {complexPacked(4, 8), complexPacked(4, 8), multiply, TTDimMismatch::COMPLEX_BOTH_MULTIPLIED,
       "both are complex packed, and a product needs one complex-packed side times a fully "
       "duplicated real one"},
      {complexPacked(1, 4, 8), TTDim(1, 4, 4), multiply,
       TTDimMismatch::COMPLEX_DUPLICATED_MULTIPLIED,
       "the complex-packed side *(c)/4 is duplicated, and a product needs it not duplicated"},
      {complexPacked(4, 8), TTDim(4, 8), multiply, TTDimMismatch::COMPLEX_TIMES_UNBROADCAST,
       "4/8 is not fully duplicated, and only a broadcast real value multiplies the "
       "complex-packed 4(c)/8"},
      {complexPacked(4, 8), TTDim(1, 8, 8), OTHER_ACTION_TYPE, TTDimMismatch::COMPLEX_OTHER_ACTION,
       "4(c)/8 is complex packed, and complex-packed dimensions take part only in additions "
       "and products"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.toString() + " with " + c.b.toString());
    // The same rule, in either order.
    EXPECT_EQ(c.a.findMismatch(c.b, c.action), c.mismatch);
    EXPECT_EQ(c.b.findMismatch(c.a, c.action), c.mismatch);
    EXPECT_FALSE(c.a.isCompatible(c.b, c.action));
    // The text, unlike the value, is checked from one side only, as it quotes sizes in call order:
    // "8 vs 16" would read "16 vs 8" from the other side.
    EXPECT_EQ(c.a.explainMismatch(c.a.findMismatch(c.b, c.action), c.b), c.why);
  }
  // A compatible pair yields NONE, and explaining NONE gives an empty text, so callers can treat
  // an empty reason as a fit.
  EXPECT_EQ(TTDim(4, 8).findMismatch(TTDim(1, 8, 8), MULTIPLICATIVE_ACTION_TYPE),
            TTDimMismatch::NONE);
  EXPECT_EQ(TTDim(4, 8).explainMismatch(TTDimMismatch::NONE, TTDim(4, 8)), "");
}

TEST(TTCompatibilityTest, ShapeMismatchesSayWhy)
{
  const TTShape first = shapeOf({TTDim(4, 8), TTDim(2, 2)});
  struct Case
  {
    TTShape other;
    std::string why;
  };
  // An empty reason stands for a fit, and the loop below holds isCompatible to the same answer.
  // The number of dimensions is compared before any single dimension.
  const std::vector<Case> cases = {
      {shapeOf({TTDim(1, 8, 8), TTDim(2, 2)}), ""},
      {shapeOf({TTDim(4, 8)}), "the shapes have 2 and 1 dimensions"},
      {shapeOf({TTDim(4, 8), TTDim(3, 2)}),
       "dimension 1 (2/2 vs. 3/2) does not fit: original sizes differ (2 vs 3) and neither is "
       "fully duplicated to broadcast"},
      // The first dimension that does not fit is named.
      {shapeOf({TTDim(4, 4), TTDim(3, 2)}),
       "dimension 0 (4/8 vs. 4/4) does not fit: tile sizes differ (8 vs 4)"},
  };
  CerrCapture cerr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other.toString());
    EXPECT_EQ(first.describeMismatch(c.other, MULTIPLICATIVE_ACTION_TYPE), c.why);
    EXPECT_EQ(first.isCompatible(c.other, MULTIPLICATIVE_ACTION_TYPE), c.why.empty());
  }
  // The dimensions are built as plain ones here; it is the shape's flag that makes dimension 0
  // unfit.
  const TTShape diagonal = shapeOf({TTDim(16, 2), TTDim(4, 4)}, true);
  EXPECT_EQ(diagonal.describeMismatch(diagonal, ADDITIVE_ACTION_TYPE),
            "dimension 0 (16/2 vs. 16/2) does not fit: a dimension of a diagonally packed "
            "matrix takes part in no element-wise action");
  // Describing a mismatch and asking about compatibility print nothing; only assertCompatible
  // writes a report.
  EXPECT_EQ(cerr.text(), "");
}

TEST(TTCompatibilityTest, ResultDim)
{
  struct Case
  {
    TTDim a;
    TTDim b;
    ActionType action;
    std::string expected;
  };
  // Unused slots count as zero unless marked with "?". Multiplying by a known zero clears whatever
  // the other side holds, so 3?/4 times 3/4 gives 3/4, while two unknown sides stay unknown.
  // Duplication shrinks to the smaller count: *4/8 times *2/8 is *2/8, and the sum is *2?/8
  // because slots 2 and 3 hold only one of the terms.
  const std::vector<Case> cases = {
      // The broadcast fills the slots unused in 4/8 when adding, not when multiplying.
      {TTDim(1, 8, 8), TTDim(4, 8), ADDITIVE_ACTION_TYPE, "4?/8"},
      {TTDim(1, 8, 8), TTDim(4, 8), MULTIPLICATIVE_ACTION_TYPE, "4/8"},
      {TTDim(4, 8), TTDim(1, 8, 8), ADDITIVE_ACTION_TYPE, "4?/8"},
      {TTDim(4, 8), TTDim(1, 8, 8), MULTIPLICATIVE_ACTION_TYPE, "4/8"},
      {TTDim(1, 8, 4), TTDim(1, 8, 2), MULTIPLICATIVE_ACTION_TYPE, "*2/8"},
      {TTDim(1, 8, 4), TTDim(1, 8, 2), ADDITIVE_ACTION_TYPE, "*2?/8"},
      {TTDim(3, 4, 1, true), TTDim(3, 4), MULTIPLICATIVE_ACTION_TYPE, "3/4"},
      {TTDim(3, 4, 1, true), TTDim(3, 4), ADDITIVE_ACTION_TYPE, "3?/4"},
      {TTDim(3, 4, 1, true), TTDim(3, 4, 1, true), MULTIPLICATIVE_ACTION_TYPE, "3?/4"},
      // A broadcast side takes the other side's tiling.
      {TTDim(1, 4, 4), interleaved(10, 4, 4), MULTIPLICATIVE_ACTION_TYPE, "10~4/4"},
      {interleaved(10, 4, 4), TTDim(1, 4, 4), MULTIPLICATIVE_ACTION_TYPE, "10~4/4"},
      {complexPacked(4, 8), complexPacked(4, 8), ADDITIVE_ACTION_TYPE, "4(c)/8"},
      {complexPacked(4, 8), TTDim(1, 8, 8), MULTIPLICATIVE_ACTION_TYPE, "4(c)/8"},
  };
  for (const auto& c : cases) {
    // The adjustment changes the dimension it is called on, so it works on a copy and c.a stays
    // intact for the failure message.
    TTDim result = c.a;
    EXPECT_EQ(result.applyCompatibilityAdjustments(c.b, c.action).toString(), c.expected)
        << c.a << " with " << c.b << " for action " << c.action;
  }

  // A diagonalized dimension is refused on either side, and the dimension being adjusted must come
  // out unchanged.
  for (const auto& [a, b] : {std::pair{diagonalDim(8, 4, 8, 1), TTDim(8, 4)},
                             std::pair{TTDim(8, 4), diagonalDim(8, 4, 8, 1)}}) {
    TTDim result = a;
    // The init capture is needed because b is a structured binding, which a lambda cannot capture
    // directly before C++20.
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&, &b = b] { result.applyCompatibilityAdjustments(b, ADDITIVE_ACTION_TYPE); }),
              "Internal: can't apply compatibility adjustments on diagonalized dims");
    EXPECT_EQ(result, a);
  }
}

TEST(TTCompatibilityTest, ShapeCompatibility)
{
  const TTShape first = shapeOf({TTDim(4, 8), TTDim(2, 2)});
  CerrCapture cerr;
  EXPECT_NO_THROW(first.assertCompatible(shapeOf({TTDim(1, 8, 8), TTDim(2, 2)}),
                                         MULTIPLICATIVE_ACTION_TYPE));
  // Two shapes without dimensions fit for the "other" action as well, as no dimension is there to
  // object.
  EXPECT_TRUE(TTShape().isCompatible(TTShape(), OTHER_ACTION_TYPE));
  EXPECT_EQ(cerr.text(), "");

  // The exception carries only the reason, while the full report goes to std::cerr. The caller's
  // extra text is printed between the two shapes and the reason.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              first.assertCompatible(shapeOf({TTDim(4, 8), TTDim(3, 2)}), ADDITIVE_ACTION_TYPE,
                                     "While adding");
            }),
            "Dimension 1 mismatches: 2/2 vs. 3/2");
  EXPECT_EQ(cerr.text(), "Mismatching tile tensor shapes: \n"
                         "First: [4/8, 2/2]\n"
                         "Second: [4/8, 3/2]\n"
                         "While adding\n"
                         "Dimension 1 mismatches: 2/2 vs. 3/2\n");

  // Created while the first capture is still alive, so this one takes over std::cerr and its text
  // starts empty. It also catches the report from the diagonal case further down.
  CerrCapture order;
  EXPECT_FALSE(first.isCompatible(shapeOf({TTDim(4, 8)}), ADDITIVE_ACTION_TYPE));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { first.assertCompatible(shapeOf({TTDim(4, 8)}), ADDITIVE_ACTION_TYPE); }),
            "Mismatching order: 2 vs 1");
  // Just one report is expected, from assertCompatible; the isCompatible call before it printed
  // nothing. Without extra text its line is left out altogether.
  EXPECT_EQ(order.text(), "Mismatching tile tensor shapes: \n"
                          "First: [4/8, 2/2]\n"
                          "Second: [4/8]\n"
                          "Mismatching order: 2 vs 1\n");

  const TTShape diagonal = shapeOf({TTDim(16, 2), TTDim(4, 4)}, true);
  EXPECT_FALSE(diagonal.isCompatible(diagonal, ADDITIVE_ACTION_TYPE));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { diagonal.assertCompatible(diagonal, ADDITIVE_ACTION_TYPE); }),
            "Dimension 0 mismatches: 16/2 vs. 16/2");
}

TEST(TTCompatibilityTest, ShapeAdjustments)
{
  TTShape shape = shapeOf({TTDim(1, 8, 8), TTDim(3, 2)});
  // The walk covers the dimensions of the shape being adjusted, so the third one of the other
  // shape is ignored. Dimension 0 becomes 4?/8, since adding the broadcast value fills the unused
  // slots.
  shape.applyCompatibilityAdjustments(shapeOf({TTDim(4, 8), TTDim(3, 2), TTDim(5, 4)}),
                                      ADDITIVE_ACTION_TYPE);
  EXPECT_EQ(shape.toString(), "[4?/8, 3/2]");
  EXPECT_EQ(messageOf<std::out_of_range>([&] {
              // With too few dimensions on the other side, the lookup for dimension 1 throws.
              // Dimension 0 reads the same either way, because 4?/8 plus 4/8 is again 4?/8.
              shape.applyCompatibilityAdjustments(shapeOf({TTDim(4, 8)}), ADDITIVE_ACTION_TYPE);
            }),
            "vector");
  EXPECT_EQ(shape.toString(), "[4?/8, 3/2]");
}

TEST(TTCompatibilityTest, PackingPermissions)
{
  const std::vector<TTDimTilingMethod> basic = {BASIC_TILING};
  const std::vector<TTDimTilingMethod> both = {BASIC_TILING, INTERLEAVED_TILING};
  const std::vector<TTDimFlag> allFlags = {COMPLEX_PACKED, DIAGONALIZED, UNKNOWN_UNUSED_SLOTS,
                                           FULLY_DUPLICATED, CUSTOM_DUPLICATED};
  // An empty refused text means that the packing is allowed; otherwise it is the end of the
  // expected message.
  struct Case
  {
    TTDim dim;
    std::vector<TTDimTilingMethod> tilings;
    std::vector<TTDimFlag> flags;
    std::string refused;
  };
  // A packing passes only if its tiling method is listed and each special property it has is
  // permitted by a flag. Flags cannot make up for a missing tiling: interleaved(10, 4) is refused
  // under the basic list even with allFlags. Permitting one kind of duplication does not permit
  // the other.
  const std::vector<Case> cases = {
      {TTDim(4, 8), basic, {}, ""},
      {interleaved(10, 4), both, allFlags, ""},
      {interleaved(10, 4), basic, allFlags, "interleaved tiling"},
      {TTDim(4, 8), {INTERLEAVED_TILING}, allFlags, "basic tiling"},
      {diagonalDim(8, 4, 8, 1), basic, {COMPLEX_PACKED}, "diagonalized dimension"},
      {TTDim(1, 8, 8), basic, {CUSTOM_DUPLICATED}, "fully duplicated dimension"},
      {TTDim(1, 8, 4), basic, {FULLY_DUPLICATED}, "custom duplicated dimension"},
      // Duplication is checked before complex packing.
      {complexPacked(1, 8, 4), basic, {COMPLEX_PACKED}, "custom duplicated dimension"},
      {complexPacked(1, 4, 8), basic, {COMPLEX_PACKED}, "fully duplicated dimension"},
      {complexPacked(4, 8), basic, {FULLY_DUPLICATED}, "complex packed dimension"},
      {TTDim(5, 8, 1, true), basic, {COMPLEX_PACKED},
       "a dimension with unknown values in unused slots"},
      {TTDim(5, 8, 1, true), basic, {UNKNOWN_UNUSED_SLOTS}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim.toString() + " " + c.refused);
    // messageOf returns "<no exception>" when nothing is thrown, which lets allowed and refused
    // cases share one comparison.
    const std::string expected =
        c.refused.empty() ? "<no exception>" : "Operation op is not applicable to " + c.refused;
    CerrCapture cerr;
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { c.dim.allowPacking(c.tilings, c.flags, "op"); }),
              expected);
    // A dimension on its own reports only through the exception; the printed context comes from
    // the shape, as checked next.
    EXPECT_EQ(cerr.text(), "");
  }

  // Through a shape, the refusal is reported with the shape and dimension.
  const TTShape shape = shapeOf({TTDim(3, 2), interleaved(10, 4)});
  CerrCapture cerr;
  EXPECT_NO_THROW(shape.allowDimPacking(0, basic, {}, "rotate"));
  EXPECT_EQ(
      messageOf<std::invalid_argument>([&] { shape.allowDimPacking(1, basic, {}, "rotate"); }),
      "Operation rotate is not applicable to interleaved tiling");
  EXPECT_EQ(cerr.text(), "TT shape error:\n"
                         "Operation rotate is not applicable to interleaved tiling\n"
                         "In this shape: [3/2, 10~/4]\n"
                         "In dimension 1: 10~/4\n");
  // Two dimensions make 1 the last valid index, so 2 is refused before any packing rule is
  // consulted.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.allowDimPacking(2, both, {}, "rotate"); }),
            "Dimension 2 does not exist for this shape");

  // Values outside the enumerations.
  EXPECT_EQ(messageOf<std::out_of_range>([] {
              TTDim(4, 8).allowPacking({static_cast<TTDimTilingMethod>(2)}, {}, "op");
            }),
            "vector");
  EXPECT_EQ(messageOf<std::out_of_range>([] {
              TTDim(4, 8).allowPacking({BASIC_TILING}, {static_cast<TTDimFlag>(-1)}, "op");
            }),
            "vector");
}
