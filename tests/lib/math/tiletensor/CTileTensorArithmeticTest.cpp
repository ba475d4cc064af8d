/*
 * Exercises arithmetic between tile tensors: element-wise operations with encrypted and encoded
 * operands, products summed over a dimension, and the engine beneath them. The usual path is to
 * encode or encrypt small clear tensors, apply an operation, and compare shape text, chain index
 * and decrypted values with the same computation in the clear. The tables binaryCases,
 * constFormCases and additiveForms let one test body cover many entry points. Failure tests check
 * that a refused or broken operation leaves its receiver as it was. Mockup contexts expose counts
 * and slot values, while a SEAL context lets tests compare ciphertext words and their addresses.
 */
#include "CTileTensorOpsTestSupport.h"
#include "TestUtils.h"
#include "SealCkksOpsTestSupport.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;

namespace {

const std::string UNIT = "math/CTileTensorArithmetic.cpp";

// Refusal messages start with this text, followed by the operand's shape, the receiver's shape and
// the reason.
const std::string REFUSAL = "Attempting action with an incompatible shape: ";
/// The refusal of an operand [4/4, 6/4] by A.
const std::string NARROW_REFUSAL =
    REFUSAL + "[4/4, 6/4], this shape [4/4, 8/4]: dimension 1 (8/4 vs. 6/4) does not fit: "
              "original sizes differ (8 vs 6) and neither is fully duplicated to broadcast";

TTDim fullDup(int tileSize) { return TTDim(1, tileSize, tileSize); }
// Two values share a slot, so 8 values in tiles of 4 slots need one tile, not two.
TTDim complexPacked(int originalSize, int tileSize)
{
  return TTDim(originalSize, tileSize, 1, false, false, true);
}

// Makes the two engine functions callable from a test. It works on a copy of the given tensor, so
// the original stays as it was whatever the engine does.
class ExposedCTileTensor : public CTileTensor
{
public:
  explicit ExposedCTileTensor(const CTileTensor& t) : CTileTensor(t) {}
  using CTileTensor::binaryOperation;
  using CTileTensor::binaryOperationAndSum;
};

/// A (rows x cols) tensor holding f(i, j).
DoubleTensor tensorOf(int rows, int cols, const std::function<double(int, int)>& f)
{
  DoubleTensor t({rows, cols});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      t.at(i, j) = f(i, j);
  return t;
}

// With LAZY_ENCODING the result is not packed yet: its tiles are made when an operation asks for
// them.
PTileTensor encoded(const HeContext& he,
                    const TTShape& shape,
                    const DoubleTensor& vals,
                    LazyMode mode = NONE)
{
  PTileTensor res(he);
  TTEncoder(he, mode).encode(res, shape, vals);
  return res;
}

/// Expects t to hold values in shape at chainIndex.
void expectTensor(const CTileTensor& t,
                  const std::string& shape,
                  const DoubleTensor& values,
                  int chainIndex)
{
  EXPECT_EQ(t.getShape().toString(), shape);
  EXPECT_EQ(t.getChainIndex(), chainIndex);
  expectNear(decrypted(t), values);
}

/// A mockup of 16 slots; A = 0..31 as (4, 8) on [4/4, 8/4] (2 tiles) and
/// B = [[0..7]] on [*/4, 8/4], in the clear, encrypted and encoded.
class CTileTensorArithmeticTest : public ::testing::Test
{
protected:
  // Declared first because the tensors below are built on *he and have to be destroyed before it.
  std::shared_ptr<MockupContext> he = makeMockup16();
  const TTShape shapeA = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const TTShape shapeB = shapeOf({fullDup(4), TTDim(8, 4)});
  const DoubleTensor valuesA = arange({4, 8});
  const DoubleTensor valuesB = arange({1, 8});
  CTileTensor a = encrypted(*he, shapeA, valuesA);
  CTileTensor b = encrypted(*he, shapeB, valuesB);
  PTileTensor bPlain = encoded(*he, shapeB, valuesB);

  // valuesB has a single row, so its element is read at row 0 for each i. With plus at (2, 5), A
  // holds 2 + 4 * 5 = 22 and B holds 5, which gives 27.
  DoubleTensor broadcast(const std::function<double(double, double)>& f) const
  {
    return tensorOf(4, 8, [&](int i, int j) { return f(valuesA.at(i, j), valuesB.at(0, j)); });
  }

  /// Expects a to be A as it was encrypted.
  void expectAUnchanged() const { expectTensor(a, "[4/4, 8/4]", valuesA, 6); }
};

using Operation = std::function<void(CTileTensor&, const CTileTensor&, const PTileTensor&)>;

// Pairs an entry point with the same computation on clear values. apply receives both forms of B
// and uses one of them; chainIndex is where the receiver should end: 6 after a sum or difference,
// 5 once a product has been rescaled.
struct BinaryCase
{
  std::string name;
  Operation apply;
  std::function<double(double, double)> expected;
  int chainIndex;
};

double plus(double x, double y) { return x + y; }
double minus(double x, double y) { return x - y; }
double times(double x, double y) { return x * y; }

// Entries such as addTo and subFrom are called on the operand and change r, so subFrom still gives
// r minus the operand and not the reverse. The get forms assign their result back to r, so that
// one check on r serves the whole table.
const std::vector<BinaryCase>& binaryCases()
{
  using C = CTileTensor;
  using P = PTileTensor;
  static const std::vector<BinaryCase> cases = {
      {"add", [](C& r, const C& c, const P&) { r.add(c); }, plus, 6},
      {"addRaw", [](C& r, const C& c, const P&) { r.addRaw(c); }, plus, 6},
      {"sub", [](C& r, const C& c, const P&) { r.sub(c); }, minus, 6},
      {"subRaw", [](C& r, const C& c, const P&) { r.subRaw(c); }, minus, 6},
      {"subTileTensor cipher", [](C& r, const C& c, const P&) { r.subTileTensor(c); }, minus, 6},
      {"subTileTensor plain", [](C& r, const C&, const P& p) { r.subTileTensor(p); }, minus, 6},
      {"multiply", [](C& r, const C& c, const P&) { r.multiply(c); }, times, 5},
      {"multiplyRaw then rescale",
       [](C& r, const C& c, const P&) {
         // The raw product stays at chain index 6 and waits for the second step, which
         // relinearizes it and spends the level.
         r.multiplyRaw(c);
         EXPECT_EQ(r.getChainIndex(), 6);
         r.relinearizeAndRescale();
       },
       times, 5},
      {"addPlain", [](C& r, const C&, const P& p) { r.addPlain(p); }, plus, 6},
      {"addPlainRaw", [](C& r, const C&, const P& p) { r.addPlainRaw(p); }, plus, 6},
      {"subPlain", [](C& r, const C&, const P& p) { r.subPlain(p); }, minus, 6},
      {"subPlainRaw", [](C& r, const C&, const P& p) { r.subPlainRaw(p); }, minus, 6},
      {"multiplyPlain", [](C& r, const C&, const P& p) { r.multiplyPlain(p); }, times, 5},
      {"multiplyPlainRaw then rescale",
       [](C& r, const C&, const P& p) {
         // A product with a plaintext does not add a polynomial, so it needs the rescale but no
         // relinearization.
         r.multiplyPlainRaw(p);
         r.rescale();
       },
       times, 5},
      {"getAdd", [](C& r, const C& c, const P&) { r = r.getAdd(c); }, plus, 6},
      {"getAddRaw", [](C& r, const C& c, const P&) { r = r.getAddRaw(c); }, plus, 6},
      {"getMultiply", [](C& r, const C& c, const P&) { r = r.getMultiply(c); }, times, 5},
      {"getSub", [](C& r, const C& c, const P&) { r = r.getSub(c); }, minus, 6},
      {"getMultiplyPlain", [](C& r, const C&, const P& p) { r = r.getMultiplyPlain(p); }, times, 5},
      {"addTo", [](C& r, const C& c, const P&) { c.addTo(r); }, plus, 6},
      {"subFrom", [](C& r, const C& c, const P&) { c.subFrom(r); }, minus, 6},
      {"subFromRaw", [](C& r, const C& c, const P&) { c.subFromRaw(r); }, minus, 6},
      {"multiplyTo", [](C& r, const C& c, const P&) { c.multiplyTo(r); }, times, 5},
      {"plain addTo", [](C& r, const C&, const P& p) { p.addTo(r); }, plus, 6},
      {"plain subFrom", [](C& r, const C&, const P& p) { p.subFrom(r); }, minus, 6},
      {"plain multiplyTo", [](C& r, const C&, const P& p) { p.multiplyTo(r); }, times, 5},
  };
  return cases;
}

} // namespace

TEST_F(CTileTensorArithmeticTest, OperationsBroadcastTheOperand)
{
  ASSERT_EQ(a.getShape().toString(), "[4/4, 8/4]");
  ASSERT_EQ(a.getNumTilesHeld(), 2);
  ASSERT_EQ(b.getShape().toString(), "[*/4, 8/4]");
  for (const BinaryCase& c : binaryCases()) {
    SCOPED_TRACE(c.name);
    // A copy for each case keeps one case's result from becoming the next one's input.
    CTileTensor r(a);
    c.apply(r, b, bPlain);
    expectTensor(r, "[4/4, 8/4]", broadcast(c.expected), c.chainIndex);
    EXPECT_EQ(r.getNumTilesHeld(), 2);
    // The operand is only read.
    expectTensor(b, "[*/4, 8/4]", valuesB, 6);
  }
}

TEST_F(CTileTensorArithmeticTest, ConstFormsLeaveTheReceiver)
{
  const CTileTensor sum = a.getAdd(b);
  const CTileTensor product = a.getMultiplyRaw(b);
  const CTileTensor difference = a.getSubPlainRaw(bPlain);
  // Checked after the three calls, so a change made by one of them would show here.
  expectAUnchanged();
  expectNear(decrypted(sum), broadcast(plus));
  // Without a rescale the raw product is still at the chain index of its inputs.
  EXPECT_EQ(product.getChainIndex(), 6);
  expectNear(decrypted(difference), broadcast(minus));
}

TEST_F(CTileTensorArithmeticTest, ATensorMayBeItsOwnOperand)
{
  // The operand is the object being written, so no tile may be read as operand after it has been
  // overwritten. Values go from x to 2x and then to 2x * 2x = 4x * x: an element of 3 becomes 6,
  // then 36.
  a.add(a);
  expectTensor(a, "[4/4, 8/4]", broadcast([](double x, double) { return 2 * x; }), 6);
  a.multiply(a);
  expectTensor(a, "[4/4, 8/4]", broadcast([](double x, double) { return 4 * x * x; }), 5);
}

TEST_F(CTileTensorArithmeticTest, AOneTileReceiverGrowsToTheOperandsGrid)
{
  // row holds 10 to 13 and tall holds i + 8j, so the element at (5, 2) should become 12 + (5 + 16)
  // = 33.
  const DoubleTensor row = arange({1, 4}, 10);
  const DoubleTensor tall = arange({8, 4});
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain operand" : "cipher operand");
    // One tile meets an operand of two, so the receiver cannot just change its tiles in place: it
    // has to take on the operand's grid, with its own tile used for both.
    CTileTensor small = encrypted(*he, shapeOf({fullDup(4), TTDim(4, 4)}), row);
    ASSERT_EQ(small.getShape().toString(), "[*/4, 4/4]");
    ASSERT_EQ(small.getNumTilesHeld(), 1);
    const TTShape tallShape = shapeOf({TTDim(8, 4), TTDim(4, 4)});
    if (plain)
      small.addPlain(encoded(*he, tallShape, tall));
    else
      small.add(encrypted(*he, tallShape, tall));
    EXPECT_EQ(small.getNumTilesHeld(), 2);
    expectTensor(small, "[8/4, 4/4]",
                 tensorOf(8, 4, [&](int i, int j) { return row.at(0, j) + tall.at(i, j); }), 6);
  }
}

TEST_F(CTileTensorArithmeticTest, RefusedOperandsLeaveTheReceiver)
{
  // Shape refusals also write a report to standard error; the capture keeps it out of the test
  // output.
  CerrCapture quiet;
  const CTileTensor narrow =
      encrypted(*he, shapeOf({TTDim(4, 4), TTDim(6, 4)}), arange({4, 6}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.add(narrow); }), NARROW_REFUSAL);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.multiply(narrow); }), NARROW_REFUSAL);

  // Has a shape that fits but was given no values, so the refusal is about its state and not its
  // shape.
  const PTileTensor unencoded(*he, shapeB);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.addPlain(unencoded); }),
            "Other has not been encoded yet");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.multiplyPlain(unencoded); }),
            "Other has not been encoded yet");

  // A copy of B, so that putting it to sleep leaves the fixture's own operand awake. Its shape
  // fits A, which leaves sleep as the reason for the refusal.
  CTileTensor asleep(b);
  asleep.setLazyMode(LAZY_LOADING);
  asleep.setLazyLoadFile("never-written");
  asleep.sleep(false);
  ASSERT_TRUE(asleep.isSleeping());
  const std::vector<std::function<void()>> withAsleep = {
      [&] { a.add(asleep); }, [&] { a.multiply(asleep); }, [&] { a.multiplyAndSum(asleep, 1); }};
  for (const auto& apply : withAsleep)
    EXPECT_EQ(messageOf<std::invalid_argument>(apply), "Other is asleep: wake it up first");

  // Made by the same helper but a different context object, which is enough for a refusal.
  auto otherContext = makeMockup16();
  const CTileTensor foreign = encrypted(*otherContext, shapeB, valuesB);
  EXPECT_THROW(a.add(foreign), std::invalid_argument);
  EXPECT_THROW(a.multiply(foreign), std::invalid_argument);

  // One check covers the refusals above: a change of shape, chain index or values by one of them
  // would show here.
  expectAUnchanged();

  // Here the receiver is the one without tiles, and the exception is a runtime_error where an
  // unready operand gives invalid_argument.
  CTileTensor unpacked(*he, shapeA);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.add(b); }),
            "This tile tensor has not been packed");
}

TEST_F(CTileTensorArithmeticTest, EveryOperationSaysWhyTheShapesDoNotFit)
{
  const TTShape narrowShape = shapeOf({TTDim(4, 4), TTDim(6, 4)});
  const CTileTensor narrow = encrypted(*he, narrowShape, arange({4, 6}));
  const PTileTensor narrowPlain = encoded(*he, narrowShape, arange({4, 6}));
  std::vector<std::pair<std::string, std::function<void()>>> operations;
  // c refers to an element of the static vector inside binaryCases, so the closures that capture
  // it stay valid after the loop. Looping over copied elements would leave them dangling.
  for (const BinaryCase& c : binaryCases())
    operations.emplace_back(c.name, [&] { c.apply(a, narrow, narrowPlain); });
  operations.emplace_back("multiplyAndSum", [&] { a.multiplyAndSum(narrow, 1); });
  operations.emplace_back("multiplyPlainAndSum", [&] { a.multiplyPlainAndSum(narrowPlain, 1); });
  for (const auto& [name, apply] : operations) {
    SCOPED_TRACE(name);
    // A new capture for each operation: the exact comparison below then also shows that the report
    // is written once.
    CerrCapture cerr;
    EXPECT_EQ(messageOf<std::invalid_argument>(apply), NARROW_REFUSAL);
    // Standard error keeps its report.
    EXPECT_EQ(cerr.text(), "TT shape error:\n" + REFUSAL +
                               "[4/4, 6/4]\n"
                               "In this shape: [4/4, 8/4]\n");
    // apply works on the fixture's a itself, not on a copy, so traces of an earlier refusal would
    // be seen in later rounds too.
    expectAUnchanged();
  }
}

TEST_F(CTileTensorArithmeticTest, RefusedShapesSayWhy)
{
  // The values play no part in the messages: the cases below are refused on their shapes.
  const auto cipher = [&](const std::vector<TTDim>& dims, const std::vector<int>& sizes) {
    return encrypted(*he, shapeOf(dims), arange(sizes, 1));
  };
  // The sum leaves one element in the dimension and leftovers in the other slots of the tile,
  // which is the "1?/4" in the first case that uses it.
  CTileTensor summed = cipher({TTDim(4, 4), TTDim(4, 4)}, {4, 4});
  summed.sumOverDim(1);
  const TTDim packed = complexPacked(8, 4);
  const CTileTensor diagonal =
      encrypted(*he, shapeOf({TTDim(4, 4), TTDim(4, 4)}, true), arange({4, 4}));
  const ActionType add = ADDITIVE_ACTION_TYPE;
  const ActionType multiply = MULTIPLICATIVE_ACTION_TYPE;
  // Shared by the cases in which a dimension of one element that is not fully duplicated meets one
  // of four elements.
  const std::string sizes = "original sizes differ (1 vs 4) and neither is fully duplicated to "
                            "broadcast; ";
  // The two texts serve twice: they state the shapes that the tensors must print, and they are
  // parts of the expected message.
  struct Case
  {
    CTileTensor receiver;
    CTileTensor operand;
    ActionType action;
    std::string receiverText;
    std::string operandText;
    std::string why;
  };
  // Full duplication of a complex-packed dimension in a tile of 4 slots counts 8, two values a
  // slot, so TTDim(1, 4, 8, ...) prints as *(c)/4. TTDim(1, 4, 2) covers 2 of the 4 slots, prints
  // as *2/4 and does not broadcast.
  const std::vector<Case> cases = {
      {a, cipher({TTDim(32, 16)}, {32}), add, "[4/4, 8/4]", "[32/16]",
       "the shapes have 2 and 1 dimensions"},
      {a, cipher({TTDim(4, 2), TTDim(8, 8)}, {4, 8}), add, "[4/4, 8/4]", "[4/2, 8/8]",
       "dimension 0 (4/4 vs. 4/2) does not fit: tile sizes differ (4 vs 2)"},
      // What a sum over a dimension leaves must be cleared and duplicated to broadcast.
      {summed, cipher({TTDim(4, 4), TTDim(4, 4)}, {4, 4}), multiply, "[4/4, 1?/4]", "[4/4, 4/4]",
       "dimension 1 (1?/4 vs. 4/4) does not fit: " + sizes +
           "1?/4 would broadcast once the unknown values in its unused slots are cleared and it "
           "is duplicated over its tile (clear_unknowns, then duplicate_over_dim)"},
      {cipher({TTDim(4, 4), TTDim(1, 4)}, {4, 1}), cipher({TTDim(4, 4), TTDim(4, 4)}, {4, 4}), add,
       "[4/4, 1/4]", "[4/4, 4/4]",
       "dimension 1 (1/4 vs. 4/4) does not fit: " + sizes +
           "1/4 would broadcast once duplicated over its tile (duplicate_over_dim)"},
      {cipher({TTDim(4, 4), TTDim(1, 4, 2)}, {4, 1}), cipher({TTDim(4, 4), TTDim(4, 4)}, {4, 4}),
       add, "[4/4, *2/4]", "[4/4, 4/4]",
       "dimension 1 (*2/4 vs. 4/4) does not fit: " + sizes +
           "*2/4 is duplicated over 2 of its 4 slots, and only a dimension duplicated over its "
           "whole tile broadcasts"},
      {a, cipher({TTDim(4, 4), TTDim(8, 4, 1, false, true)}, {4, 8}), add, "[4/4, 8/4]",
       "[4/4, 8~/4]",
       "dimension 1 (8/4 vs. 8~/4) does not fit: 8~/4 is interleaved and 8/4 is not"},
      {cipher({TTDim(4, 4), TTDim(8, 4, 1, false, true)}, {4, 8}),
       cipher({TTDim(4, 4), TTDim(8, 4, 1, false, true).setInterleavedExternalSize(4)}, {4, 8}),
       add, "[4/4, 8~/4]", "[4/4, 8~4/4]",
       "dimension 1 (8~/4 vs. 8~4/4) does not fit: they are interleaved over different numbers "
       "of tiles (2 vs 4)"},
      {diagonal, diagonal, add, "[ (d)4/4, 4/4]", "[ (d)4/4, 4/4]",
       "dimension 0 (4/4 vs. 4/4) does not fit: a dimension of a diagonally packed matrix takes "
       "part in no element-wise action"},
      // Complex packing.
      {cipher({TTDim(4, 4), packed}, {4, 8}), a, add, "[4/4, 8(c)/4]", "[4/4, 8/4]",
       "dimension 1 (8(c)/4 vs. 8/4) does not fit: only 8(c)/4 is complex packed, and an "
       "addition needs both sides complex packed"},
      {cipher({TTDim(4, 4), packed}, {4, 8}), cipher({TTDim(4, 4), packed}, {4, 8}), multiply,
       "[4/4, 8(c)/4]", "[4/4, 8(c)/4]",
       "dimension 1 (8(c)/4 vs. 8(c)/4) does not fit: both are complex packed, and a product "
       "needs one complex-packed side times a fully duplicated real one"},
      {cipher({TTDim(4, 4), packed}, {4, 8}), a, multiply, "[4/4, 8(c)/4]", "[4/4, 8/4]",
       "dimension 1 (8(c)/4 vs. 8/4) does not fit: 8/4 is not fully duplicated, and only a "
       "broadcast real value multiplies the complex-packed 8(c)/4"},
      {cipher({TTDim(4, 4), TTDim(1, 4, 8, false, false, true)}, {4, 1}),
       cipher({TTDim(4, 4), fullDup(4)}, {4, 1}), multiply, "[4/4, *(c)/4]", "[4/4, */4]",
       "dimension 1 (*(c)/4 vs. */4) does not fit: the complex-packed side *(c)/4 is "
       "duplicated, and a product needs it not duplicated"},
      {cipher({TTDim(4, 4), packed}, {4, 8}), b, OTHER_ACTION_TYPE, "[4/4, 8(c)/4]",
       "[*/4, 8/4]",
       "dimension 1 (8(c)/4 vs. 8/4) does not fit: 8(c)/4 is complex packed, and "
       "complex-packed dimensions take part only in additions and products"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiverText + " with " + c.operandText);
    // Guards the table itself: the message check means something only if the tensors have the
    // shapes that the case names.
    ASSERT_EQ(c.receiver.getShape().toString(), c.receiverText);
    ASSERT_EQ(c.operand.getShape().toString(), c.operandText);
    ExposedCTileTensor receiver(c.receiver);
    // The engine requires an operator even though these cases are meant to stop at the shape
    // check, so OTHER_ACTION_TYPE gets addTile as well.
    const CTileTensor::TileMethod method =
        c.action == MULTIPLICATIVE_ACTION_TYPE ? &CTile::multiplyTile : &CTile::addTile;
    CerrCapture cerr;
    const std::string message = messageOf<std::invalid_argument>(
        [&] { receiver.binaryOperation(c.operand, c.action, method, {}); });
    EXPECT_EQ(message, REFUSAL + c.operandText + ", this shape " + c.receiverText + ": " + c.why);
  }
}

TEST_F(CTileTensorArithmeticTest, ShapesCompatibleForAdditionOnly)
{
  // Two complex-packed tensors may be added but not multiplied.
  const TTShape packed = shapeOf({TTDim(4, 4), complexPacked(8, 4)});
  CTileTensor x = encrypted(*he, packed, arange({4, 8}));
  const CTileTensor y = encrypted(*he, packed, arange({4, 8}, 100));
  CerrCapture quiet;
  EXPECT_THROW(x.multiply(y), std::invalid_argument);
  // The refused product must have left x usable: at (3, 7) the sum is 31 + 131 = 162.
  x.add(y);
  expectNear(decrypted(x), tensorOf(4, 8, [](int i, int j) { return 100 + 2 * (i + 4 * j); }));
}

TEST_F(CTileTensorArithmeticTest, LazilyEncodedOperand)
{
  const PTileTensor lazy = encoded(*he, shapeB, valuesB, LAZY_ENCODING);
  // Without this check the test could pass on a tensor that was already encoded and say nothing
  // about encoding on demand.
  ASSERT_FALSE(lazy.getIsPacked());
  a.multiplyPlain(lazy);
  expectTensor(a, "[4/4, 8/4]", broadcast(times), 5);
}

TEST_F(CTileTensorArithmeticTest, AFailingTileLeavesTheReceiver)
{
  // Tile 1 has no level left: its product fails inside the tile loop.
  a.getTileByFlatIndexImpl(1).setChainIndex(0);
  EXPECT_ANY_THROW(a.multiply(b));
  EXPECT_EQ(a.getShape().toString(), "[4/4, 8/4]");
  // Tile 0 can take the product, so an index of 5 here would mean that part of a failed operation
  // was kept.
  EXPECT_EQ(a.getTileByFlatIndex(0).getChainIndex(), 6);
  EXPECT_EQ(a.getTileByFlatIndex(1).getChainIndex(), 0);
  expectNear(decrypted(a), valuesA);

  // An operand tile made on demand that fails reaches the caller too.
  PTileTensor broken(*he, shapeB);
  // Lazy mode without a call to encode: there are no values to make a tile from when addPlain asks
  // for one.
  broken.setLazyMode(LAZY_ENCODING);
  // The fixture's a no longer serves here, as its tile 1 has been moved to chain index 0.
  CTileTensor fresh = encrypted(*he, shapeA, valuesA);
  EXPECT_ANY_THROW(fresh.addPlain(broken));
  expectTensor(fresh, "[4/4, 8/4]", valuesA, 6);
}

// ----- Const forms against a copy changed in place -----

namespace {

/// c with its unused slots made unknown.
CTileTensor withUnknownSlots(CTileTensor c)
{
  // The scalar is added in the unused slots too, which marks them unknown ("?") and raises the
  // used values by 1. Taking c by value keeps the caller's tensor as it was.
  c.addScalar(1, false);
  return c;
}

/// The tensors of the const forms' cases on one context: A and B (broadcast
/// over A's rows) as in the fixture, B encoded and lazily encoded, a row of
/// one tile that grows to A's grid, and three rows whose unused slots are
/// unknown.
struct Operands
{
  // bPlain and bLazy take their shape from b, so b has to stay declared before them: members are
  // initialized in declaration order, whatever the order of this list.
  explicit Operands(const HeContext& he)
      : a(encrypted(he, shapeOf({TTDim(4, 4), TTDim(8, 4)}), arange({4, 8}))),
        b(encrypted(he, shapeOf({fullDup(4), TTDim(8, 4)}), arange({1, 8}, 3))),
        bPlain(encoded(he, b.getShape(), arange({1, 8}, 3))),
        bLazy(encoded(he, b.getShape(), arange({1, 8}, 3), LAZY_ENCODING)),
        row(encrypted(he, shapeOf({fullDup(4), TTDim(8, 4)}), arange({1, 8}, 5))),
        unknowns(withUnknownSlots(
            encrypted(he, shapeOf({TTDim(3, 4), TTDim(8, 4)}), arange({3, 8}))))
  {}

  CTileTensor a;
  CTileTensor b;
  PTileTensor bPlain;
  PTileTensor bLazy;
  CTileTensor row;
  // Three rows in tiles of 4 leave a fourth row of unused slots for the unknown values.
  CTileTensor unknowns;
};

// form and inPlace are two ways to the same result: form returns it and leaves the operands alone,
// inPlace changes a copy of what receiver selects. A case that names no receiver starts from A.
struct ConstFormCase
{
  std::string name;
  std::function<CTileTensor(const Operands&)> form;
  std::function<void(CTileTensor&, const Operands&)> inPlace;
  /// The tensor that the in-place form changes a copy of.
  std::function<const CTileTensor&(const Operands&)> receiver = [](const Operands& o) -> const
      CTileTensor& { return o.a; };
};

// In "getAdd itself" and "getMultiply itself" the in-place side passes r as its own operand, so
// both sides have the same aliasing. For "plain getAdd" and "plain getMultiply" the in-place
// receiver is still the encrypted A, since the result is a ciphertext and the plaintext cannot
// hold it.
const std::vector<ConstFormCase>& constFormCases()
{
  using O = Operands;
  using C = CTileTensor;
  // The explicit return type matters: without it the lambda would return a copy, and the reference
  // handed out by the std::function would dangle.
  const auto rowReceiver = [](const O& o) -> const C& { return o.row; };
  const auto unknownsReceiver = [](const O& o) -> const C& { return o.unknowns; };
  static const std::vector<ConstFormCase> cases = {
      {"getAdd", [](const O& o) { return o.a.getAdd(o.b); }, [](C& r, const O& o) { r.add(o.b); }},
      {"getAddRaw", [](const O& o) { return o.a.getAddRaw(o.b); },
       [](C& r, const O& o) { r.addRaw(o.b); }},
      {"getSub", [](const O& o) { return o.a.getSub(o.b); }, [](C& r, const O& o) { r.sub(o.b); }},
      {"getSubRaw", [](const O& o) { return o.a.getSubRaw(o.b); },
       [](C& r, const O& o) { r.subRaw(o.b); }},
      {"getSubTileTensor cipher", [](const O& o) { return o.a.getSubTileTensor(o.b); },
       [](C& r, const O& o) { r.subTileTensor(o.b); }},
      {"getSubTileTensor plain", [](const O& o) { return o.a.getSubTileTensor(o.bPlain); },
       [](C& r, const O& o) { r.subTileTensor(o.bPlain); }},
      {"getMultiply", [](const O& o) { return o.a.getMultiply(o.b); },
       [](C& r, const O& o) { r.multiply(o.b); }},
      {"getMultiplyRaw", [](const O& o) { return o.a.getMultiplyRaw(o.b); },
       [](C& r, const O& o) { r.multiplyRaw(o.b); }},
      {"getAddPlain", [](const O& o) { return o.a.getAddPlain(o.bPlain); },
       [](C& r, const O& o) { r.addPlain(o.bPlain); }},
      {"getAddPlainRaw", [](const O& o) { return o.a.getAddPlainRaw(o.bPlain); },
       [](C& r, const O& o) { r.addPlainRaw(o.bPlain); }},
      {"getSubPlain", [](const O& o) { return o.a.getSubPlain(o.bPlain); },
       [](C& r, const O& o) { r.subPlain(o.bPlain); }},
      {"getSubPlainRaw", [](const O& o) { return o.a.getSubPlainRaw(o.bPlain); },
       [](C& r, const O& o) { r.subPlainRaw(o.bPlain); }},
      {"getMultiplyPlain", [](const O& o) { return o.a.getMultiplyPlain(o.bPlain); },
       [](C& r, const O& o) { r.multiplyPlain(o.bPlain); }},
      {"getMultiplyPlainRaw", [](const O& o) { return o.a.getMultiplyPlainRaw(o.bPlain); },
       [](C& r, const O& o) { r.multiplyPlainRaw(o.bPlain); }},
      {"getMultiplyAndSum", [](const O& o) { return o.a.getMultiplyAndSum(o.b, 1); },
       [](C& r, const O& o) { r.multiplyAndSum(o.b, 1); }},
      {"getMultiplyAndSum of itself", [](const O& o) { return o.a.getMultiplyAndSum(o.a, 1); },
       [](C& r, const O& o) { r.multiplyAndSum(o.a, 1); }},
      {"getMultiplyPlainAndSum", [](const O& o) { return o.a.getMultiplyPlainAndSum(o.bPlain, 1); },
       [](C& r, const O& o) { r.multiplyPlainAndSum(o.bPlain, 1); }},
      {"getMultiplyPlainAndSum lazily encoded",
       [](const O& o) { return o.a.getMultiplyPlainAndSum(o.bLazy, 1); },
       [](C& r, const O& o) { r.multiplyPlainAndSum(o.bLazy, 1); }},
      {"getAddPlain lazily encoded", [](const O& o) { return o.a.getAddPlain(o.bLazy); },
       [](C& r, const O& o) { r.addPlain(o.bLazy); }},
      {"getMultiplyPlain lazily encoded", [](const O& o) { return o.a.getMultiplyPlain(o.bLazy); },
       [](C& r, const O& o) { r.multiplyPlain(o.bLazy); }},
      {"plain getAdd", [](const O& o) { return o.bPlain.getAdd(o.a); },
       [](C& r, const O& o) { r.addPlain(o.bPlain); }},
      {"plain getMultiply", [](const O& o) { return o.bPlain.getMultiply(o.a); },
       [](C& r, const O& o) { r.multiplyPlain(o.bPlain); }},
      {"getAdd itself", [](const O& o) { return o.a.getAdd(o.a); },
       [](C& r, const O&) { r.add(r); }},
      {"getMultiply itself", [](const O& o) { return o.a.getMultiply(o.a); },
       [](C& r, const O&) { r.multiply(r); }},
      {"getAdd, a row growing to the grid", [](const O& o) { return o.row.getAdd(o.a); },
       [](C& r, const O& o) { r.add(o.a); }, rowReceiver},
      {"getMultiply, a row growing to the grid", [](const O& o) { return o.row.getMultiply(o.a); },
       [](C& r, const O& o) { r.multiply(o.a); }, rowReceiver},
      {"getAddScalar", [](const O& o) { return o.a.getAddScalar(1.5); },
       [](C& r, const O&) { r.addScalar(1.5, false); }},
      {"getMultiplyScalar", [](const O& o) { return o.a.getMultiplyScalar(0.5); },
       [](C& r, const O&) { r.multiplyScalar(0.5); }},
      {"getSquare", [](const O& o) { return o.a.getSquare(); }, [](C& r, const O&) { r.square(); }},
      {"getSquareRaw", [](const O& o) { return o.a.getSquareRaw(); },
       [](C& r, const O&) { r.squareRaw(); }},
      {"getRescale", [](const O& o) { return o.a.getRescale(); },
       [](C& r, const O&) { r.rescale(); }},
      {"getConjugate", [](const O& o) { return o.a.getConjugate(); },
       [](C& r, const O&) { r.conjugate(); }},
      {"getClearUnknowns", [](const O& o) { return o.unknowns.getClearUnknowns(); },
       [](C& r, const O&) { r.clearUnknowns(); }, unknownsReceiver},
      {"getClearUnknowns without unknowns", [](const O& o) { return o.a.getClearUnknowns(); },
       [](C& r, const O&) { r.clearUnknowns(); }},
  };
  return cases;
}

/// The operation counts of a tracking context since the last call, with the
/// largest values seen by chain index on a mockup.
std::string reportOf(const TrackingContext& he)
{
  // Reading also clears, so a call before and a call after an operation isolate what that
  // operation counted.
  std::string text = he.getStatsAndClear();
  // The pointer cast gives null on another backend, whose report is then the operation counts
  // alone.
  if (const auto* mockup = dynamic_cast<const MockupContext*>(&he)) {
    for (double seen : mockup->getMaxValuesSeen())
      text += " " + std::to_string(seen);
    // Clearing changes the context, which arrives here as const. The cast is well defined as long
    // as the context object itself was not created const, as is the case for the ones below.
    const_cast<MockupContext*>(mockup)->clearMaxValuesSeen();
  }
  return text;
}

/// Every tile's chain index, and on a mockup its values.
std::vector<std::string> tilesOf(const CTileTensor& t)
{
  std::vector<std::string> res;
  for (int i = 0; i < t.getNumTilesHeld(); ++i) {
    const CTile& tile = t.getTileByFlatIndex(i);
    // std::to_string keeps six decimals, so equal strings mean values equal to that precision and
    // not bit for bit.
    std::string text = std::to_string(tile.getChainIndex());
    // On a backend other than the mockup the cast gives null and the tile is described by its
    // chain index alone.
    if (const auto* mockup = dynamic_cast<const MockupCiphertext*>(&tile.getAbstractCiphertext()))
      for (const std::complex<long double>& v : mockup->getValues())
        text += " " + std::to_string(static_cast<double>(v.real())) + "," +
                std::to_string(static_cast<double>(v.imag()));
    res.push_back(text);
  }
  return res;
}

} // namespace

// A const form's result is what a copy changed by the in-place form holds,
// counted as that copy and its change are, the largest values seen included;
// no operand changes. On the mockup and on the empty backend.
TEST(CTileTensorConstFormsTest, CountAndHoldWhatACopyChangedInPlaceDoes)
{
  auto mockup = makeMockup16();
  mockup->startOperationCountTrack();
  // Seven entries, one for each chain index from 0 to 6. Values such as 31 * 31 = 961 stay far
  // below 1e6, so the limits do not get in the way of the cases.
  mockup->setMaxAllowedValues(std::vector<double>(7, 1e6));
  const std::vector<std::shared_ptr<TrackingContext>> contexts = {mockup, makeEmpty16()};
  for (const auto& he : contexts) {
    const Operands o(*he);
    // Taken before the first case, so the comparisons at the end of each round would also catch a
    // change made in an earlier round.
    const std::vector<std::string> tilesOfA = tilesOf(o.a);
    const std::vector<std::string> tilesOfB = tilesOf(o.b);
    const std::vector<std::string> tilesOfRow = tilesOf(o.row);
    for (const ConstFormCase& c : constFormCases()) {
      SCOPED_TRACE(he->getLibraryName() + ": " + c.name);
      // Discards what building the operands and the previous case have counted.
      reportOf(*he);
      // This copy falls inside the counted span, so a const form has to count a copy as well as
      // the operation to match.
      CTileTensor expected(c.receiver(o));
      c.inPlace(expected, o);
      // Has to be read before the const form runs, or the two sets of counts would mix.
      const std::string expectedReport = reportOf(*he);
      const CTileTensor result = c.form(o);
      EXPECT_EQ(reportOf(*he), expectedReport);
      EXPECT_EQ(result.getShape(), expected.getShape());
      EXPECT_EQ(tilesOf(result), tilesOf(expected));
      EXPECT_EQ(tilesOf(o.a), tilesOfA);
      EXPECT_EQ(tilesOf(o.b), tilesOfB);
      EXPECT_EQ(tilesOf(o.row), tilesOfRow);
    }
  }
}

// An operation whose tile operation fails part way through the tile loop
// leaves its receiver as it was, in place or not.
TEST_F(CTileTensorArithmeticTest, AFailingTileLeavesTheReceiverOfEveryOperation)
{
  // Tile 1 of each: no ciphertext, values of another size, no level left.
  const CTileTensor brokenB = withEmptyTile(*he, shapeA, valuesA, 1);
  PTileTensor brokenPlain = encoded(*he, shapeA, valuesA);
  // Leaves three values where a tile of this context has 16 slots, so the failure comes from the
  // tile operation and not from the shape check.
  dynamic_cast<MockupPlaintext&>(brokenPlain.getTileByFlatIndexImpl(1).getAbstractPlaintext())
      .rawVals.resize(3);
  // A copy, because a itself has to keep its levels for the operations with a broken operand.
  CTileTensor exhausted(a);
  exhausted.getTileByFlatIndexImpl(1).setChainIndex(0);
  const std::vector<std::string> tilesOfA = tilesOf(a);
  const std::vector<std::string> tilesOfExhausted = tilesOf(exhausted);

  using C = CTileTensor;
  // The get forms belong here as well: their result is dropped, and the test asks that they throw
  // and leave r as it was.
  const std::vector<std::pair<std::string, std::function<void(C&)>>> withBrokenOperand = {
      {"add", [&](C& r) { r.add(brokenB); }},
      {"addRaw", [&](C& r) { r.addRaw(brokenB); }},
      {"sub", [&](C& r) { r.sub(brokenB); }},
      {"subRaw", [&](C& r) { r.subRaw(brokenB); }},
      {"multiply", [&](C& r) { r.multiply(brokenB); }},
      {"multiplyRaw", [&](C& r) { r.multiplyRaw(brokenB); }},
      {"addPlain", [&](C& r) { r.addPlain(brokenPlain); }},
      {"addPlainRaw", [&](C& r) { r.addPlainRaw(brokenPlain); }},
      {"subPlain", [&](C& r) { r.subPlain(brokenPlain); }},
      {"subPlainRaw", [&](C& r) { r.subPlainRaw(brokenPlain); }},
      {"multiplyPlain", [&](C& r) { r.multiplyPlain(brokenPlain); }},
      {"multiplyPlainRaw", [&](C& r) { r.multiplyPlainRaw(brokenPlain); }},
      {"getAdd", [&](C& r) { r.getAdd(brokenB); }},
      {"getMultiply", [&](C& r) { r.getMultiply(brokenB); }},
      {"getSubPlain", [&](C& r) { r.getSubPlain(brokenPlain); }},
  };
  // The same a goes through the whole list, so damage done by one operation would also be caught
  // in the rounds after it.
  for (const auto& [name, op] : withBrokenOperand) {
    SCOPED_TRACE(name);
    EXPECT_ANY_THROW(op(a));
    EXPECT_EQ(a.getShape().toString(), "[4/4, 8/4]");
    EXPECT_EQ(tilesOf(a), tilesOfA);
  }
  // These need a level to spend. Tile 0 is at chain index 6 and has one, tile 1 is at 0 and has
  // none, so the work fails after part of it could be done.
  const std::vector<std::pair<std::string, std::function<void(C&)>>> onAnExhaustedTile = {
      {"square", [](C& r) { r.square(); }},
      {"rescale", [](C& r) { r.rescale(); }},
      {"multiplyScalar", [](C& r) { r.multiplyScalar(0.5); }},
      {"multiplyPlain", [&](C& r) { r.multiplyPlain(bPlain); }},
      {"getSquare", [](C& r) { r.getSquare(); }},
      {"getMultiplyScalar", [](C& r) { r.getMultiplyScalar(0.5); }},
  };
  for (const auto& [name, op] : onAnExhaustedTile) {
    SCOPED_TRACE(name);
    EXPECT_ANY_THROW(op(exhausted));
    EXPECT_EQ(tilesOf(exhausted), tilesOfExhausted);
  }
}

// ----- In place into the receiver's own tiles, on SEAL -----

namespace {

const seal::Ciphertext& sealOf(const CTile& tile)
{
  // The reference cast throws std::bad_cast on a tile of another backend, so a test cannot go on
  // with a wrong view of it.
  return dynamic_cast<const SealCkksCiphertext&>(tile.getAbstractCiphertext()).getCiphertext();
}

/// Every tile's words.
std::vector<std::vector<std::uint64_t>> wordsOf(const CTileTensor& t)
{
  std::vector<std::vector<std::uint64_t>> res;
  for (int i = 0; i < t.getNumTilesHeld(); ++i) {
    const seal::Ciphertext& c = sealOf(t.getTileByFlatIndex(i));
    // SEAL stores the polynomials back to back, with one word per coefficient and prime: two
    // polynomials of degree 32 take 64 words a prime. The words are copied, so a later change in
    // place does not alter the snapshot.
    res.emplace_back(c.data(), c.data() + c.size() * c.poly_modulus_degree() * c.coeff_modulus_size());
  }
  return res;
}

/// Where every tile keeps its words.
std::vector<const std::uint64_t*> storageOf(const CTileTensor& t)
{
  // Comparing addresses taken before and after an operation tells reuse of a buffer from
  // replacement. They are useful only while t is alive, and must not be read through later.
  std::vector<const std::uint64_t*> res;
  for (int i = 0; i < t.getNumTilesHeld(); ++i)
    res.push_back(sealOf(t.getTileByFlatIndex(i)).data());
  return res;
}

/// A SEAL context of 16 slots; X and Y as (4, 16) on [4/2, 16/8] (4 tiles),
/// Z = a row of 16 on [*/2, 16/8], broadcast along the rows.
class CTileTensorSealInPlaceTest : public ::testing::Test
{
protected:
  // One context serves the whole suite. The tensors below are made anew for each test and are gone
  // before TearDownTestSuite drops the context.
  static void SetUpTestSuite() { he = sealtest::makeContext(); }
  static void TearDownTestSuite() { he.reset(); }
  inline static std::shared_ptr<SealCkksContext> he;

  const TTShape shape = shapeOf({TTDim(4, 2), TTDim(16, 8)});
  const DoubleTensor valuesX = tensorOf(4, 16, [](int i, int j) { return 0.1 * i - 0.03 * j; });
  const DoubleTensor valuesY = tensorOf(4, 16, [](int i, int j) { return 0.02 * i * j - 0.5; });
  const DoubleTensor valuesZ = tensorOf(1, 16, [](int, int j) { return 0.25 - 0.01 * j; });
  CTileTensor x = encrypted(*he, shape, valuesX);
  CTileTensor y = encrypted(*he, shape, valuesY);
  CTileTensor z = encrypted(*he, shapeOf({fullDup(2), TTDim(16, 8)}), valuesZ);
};

using InPlace = std::function<void(CTileTensor&, const CTileTensor&)>;
using ConstForm = std::function<CTileTensor(const CTileTensor&, const CTileTensor&)>;

// inPlace changes its first argument, while constForm returns the result and leaves that argument
// alone. Called in the order constForm, inPlace on one tensor, both therefore start from the same
// ciphertexts.
struct AdditiveForms
{
  std::string name;
  InPlace inPlace;
  ConstForm constForm;
};

// The names are more than labels: a test below leaves out the self case for those that begin with
// "sub".
const std::vector<AdditiveForms>& additiveForms()
{
  using C = CTileTensor;
  static const std::vector<AdditiveForms> forms = {
      {"add", [](C& r, const C& o) { r.add(o); }, [](const C& r, const C& o) { return r.getAdd(o); }},
      {"addRaw", [](C& r, const C& o) { r.addRaw(o); },
       [](const C& r, const C& o) { return r.getAddRaw(o); }},
      {"sub", [](C& r, const C& o) { r.sub(o); }, [](const C& r, const C& o) { return r.getSub(o); }},
      {"subRaw", [](C& r, const C& o) { r.subRaw(o); },
       [](const C& r, const C& o) { return r.getSubRaw(o); }},
  };
  return forms;
}

} // namespace

// The sum or difference goes into the receiver's own tiles, word for word
// what the const form returns: an operand of the same shape, a broadcast
// one, and (a sum) the receiver itself.
TEST_F(CTileTensorSealInPlaceTest, WritesIntoItsOwnTilesWhatTheConstFormReturns)
{
  for (const AdditiveForms& form : additiveForms()) {
    // The pairs hold pointers, so they refer to the fixture's y and z without copying their
    // ciphertexts.
    for (const auto& [operandName, operand] :
         std::vector<std::pair<std::string, const CTileTensor*>>{{"same shape", &y}, {"broadcast", &z}}) {
      SCOPED_TRACE(form.name + ", " + operandName);
      CTileTensor r(x);
      // Computed from r before r changes. Encryption is randomized, so equality word for word
      // needs both sides to start from the same ciphertexts; encrypting valuesX again would give
      // other words.
      const CTileTensor expected = form.constForm(r, *operand);
      const auto storage = storageOf(r);
      form.inPlace(r, *operand);
      EXPECT_EQ(wordsOf(r), wordsOf(expected));
      // Equal addresses show that the result was written into the existing buffers and not moved
      // in with new tiles.
      EXPECT_EQ(storageOf(r), storage);
      EXPECT_EQ(r.getShape().toString(), expected.getShape().toString());
    }
    // A difference with itself is transparent, encrypted afresh (below).
    if (form.name.rfind("sub", 0) == 0)
      continue;
    SCOPED_TRACE(form.name + ", itself");
    CTileTensor r(x);
    // wordsOf copies the words out at this point, before r is overwritten while serving as both
    // arguments.
    const auto expected = wordsOf(form.constForm(r, r));
    form.inPlace(r, r);
    EXPECT_EQ(wordsOf(r), expected);
  }
}

// Results the tiles cannot hold in place come from tiles built aside: a
// transparent difference (encrypted afresh, from the receiver as it was),
// and an operand tile of three polynomials.
TEST_F(CTileTensorSealInPlaceTest, ResultsThatNeedMoreAreBuiltAside)
{
  CTileTensor r(x);
  // The temporary copy is a separate object with the same words, so the subtraction cancels both
  // polynomials to zero. A ciphertext whose second polynomial is zero is transparent: it can be
  // read without the key.
  r.sub(CTileTensor(x));
  for (int i = 0; i < r.getNumTilesHeld(); ++i)
    EXPECT_FALSE(r.getTileByFlatIndex(i).getAbstractCiphertext().isTransparent()) << i;
  // The zeros have been encrypted afresh and come back with a little noise, hence the tolerance.
  expectNear(decrypted(r), tensorOf(4, 16, [](int, int) { return 0.0; }), 1e-4);

  CTileTensor wide(y);
  CTile& tile = wide.getTileByFlatIndexImpl(1);
  // Squaring without relinearization leaves three polynomials but also squares the scale. Putting
  // the old scale back keeps the addition from being refused for a scale mismatch. The tile's
  // values lose their meaning, which does not matter as the test compares words.
  const double scale = tile.getAbstractCiphertext().getScale();
  tile.getAbstractCiphertext().squareRaw();
  tile.getAbstractCiphertext().setScale(scale);
  for (const AdditiveForms& form : additiveForms()) {
    SCOPED_TRACE(form.name);
    CTileTensor s(x);
    const auto expected = wordsOf(form.constForm(s, wide));
    form.inPlace(s, wide);
    EXPECT_EQ(wordsOf(s), expected);
    // The receiver's tile starts with two polynomials and has to grow, since the third one of the
    // operand has no counterpart to be added to.
    EXPECT_EQ(sealOf(s.getTileByFlatIndex(1)).size(), 3u);
  }
}

// An operand tile that the operation refuses, past tiles it accepts, leaves
// every tile of the receiver as it was.
TEST_F(CTileTensorSealInPlaceTest, ARefusedTileLeavesTheReceiver)
{
  CTileTensor scaled(y);
  // The last of four tiles gets the doubled scale, so three matching tiles come before it in index
  // order.
  CTile& last = scaled.getTileByFlatIndexImpl(scaled.getNumTilesHeld() - 1);
  last.getAbstractCiphertext().setScale(2 * last.getAbstractCiphertext().getScale());
  for (const AdditiveForms& form : additiveForms()) {
    SCOPED_TRACE(form.name);
    CTileTensor r(x);
    const auto before = wordsOf(r);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { form.inPlace(r, scaled); }), "scale mismatch");
    // Compares words and not decrypted values, so even a tile replaced by an equivalent encryption
    // would be noticed.
    EXPECT_EQ(wordsOf(r), before);
  }
}

TEST_F(CTileTensorArithmeticTest, SameResultsOnOneAndEightThreads)
{
  // 2 x 4 = 8 tiles, so that eight threads can have one each.
  const TTShape shape = shapeOf({TTDim(8, 4), TTDim(16, 4)});
  const DoubleTensor x = arange({8, 16});
  const DoubleTensor y = arange({8, 16}, -50);
  // omp_set_num_threads changes a setting that outlasts the test, so the old value is put back
  // after the loop.
  const int threadsBefore = omp_get_max_threads();
  std::vector<std::vector<double>> results;
  for (int threads : {1, 8}) {
    omp_set_num_threads(threads);
    CTileTensor r = encrypted(*he, shape, x);
    const CTileTensor c = encrypted(*he, shape, y);
    // In the clear this sequence is ((x + y) * y - x) * y, summed over dim 1. At (0, 0), with x =
    // 0 and y = -50, the term before the sum is 2500 * -50 = -125000. It takes in encrypted
    // operands, an encoded one and the summing path.
    r.add(c);
    r.multiply(c);
    r.subPlain(encoded(*he, shape, x));
    r.multiplyAndSum(c, 1);
    results.push_back(valuesOf(decrypted(r)));
  }
  omp_set_num_threads(threadsBefore);
  // Compared without a tolerance, so a result that varied with the thread count in its last bit
  // would fail.
  EXPECT_EQ(results[0], results[1]);
}

// ----- The engine with a function object, and summed -----

TEST_F(CTileTensorArithmeticTest, EngineTakesExactlyOneOperator)
{
  ExposedCTileTensor e(a);
  // Adds the operand twice, so that its result, x + 2y, cannot be mistaken for that of addTile.
  const CTileTensor::TileFunction addTwice = [](CTile& t, const Tile& o) {
    t.addTile(o);
    t.addTile(o);
  };
  // A null method pointer and an empty function both count as not supplied; the engine refuses
  // when neither or both are given.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { e.binaryOperation(b, ADDITIVE_ACTION_TYPE, nullptr, {}); }),
            "Internal error: No operator supplied. Either the method pointer or function pointer "
            "must be supplied.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              e.binaryOperationAndSum(b, ADDITIVE_ACTION_TYPE, &CTile::addTile, addTwice, 1);
            }),
            "Internal error: Both method pointer and function pointer were supplied.");
  expectTensor(e, "[4/4, 8/4]", valuesA, 6);

  // The function object goes through the same broadcasting as a method pointer: at (1, 2) A holds
  // 9 and B holds 2, which gives 9 + 2 * 2 = 13.
  e.binaryOperation(b, OTHER_ACTION_TYPE, nullptr, addTwice);
  expectTensor(e, "[4/4, 8/4]", broadcast([](double x, double y) { return x + 2 * y; }), 6);
}

TEST_F(CTileTensorArithmeticTest, EngineSumsTheTilesAlongADim)
{
  ExposedCTileTensor e(a);
  CerrCapture quiet;
  // The shape has dims 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(e.binaryOperationAndSum(b, ADDITIVE_ACTION_TYPE, &CTile::addTile, {}, 2),
               std::invalid_argument);
  // The two tiles along dim 1 are added; dim 1 keeps the four slots of a tile.
  e.binaryOperationAndSum(b, ADDITIVE_ACTION_TYPE, &CTile::addTile, {}, 1);
  // In row 0, columns 0 and 4 meet in the same slot: (0 + 0) + (16 + 4) = 20. Slots within a tile
  // are not added together here, unlike in multiplyAndSum, which leaves one element in the
  // dimension.
  const DoubleTensor sums = broadcast(plus);
  expectTensor(e, "[4/4, 4/4]",
               tensorOf(4, 4, [&](int i, int j) { return sums.at(i, j) + sums.at(i, j + 4); }), 6);
  EXPECT_EQ(e.getNumTilesHeld(), 1);
}

// ----- Automatic bootstrapping -----

namespace {

/// A bootstrappable mockup (bootstrapping at minChainIndex, to chain index 4)
/// with automatic bootstrapping on.
std::shared_ptr<MockupContext> makeAutoBsMockup(int minChainIndex)
{
  // Bootstrapping brings a tensor back to chain index 4 and not to the 6 of a new encryption, so a
  // product right after it ends at 3.
  auto he = mocktest::makeMockup(
      {.slots = 16, .depth = 6, .bootstrap = mocktest::bootstrapConfigWith(minChainIndex, 4)});
  he->setAutomaticBootstrapping(true);
  return he;
}

} // namespace

TEST(CTileTensorAutomaticBsTest, ProductsAtTheMinimumBootstrapFirst)
{
  auto he = makeAutoBsMockup(0);
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const DoubleTensor x = arange({4, 8});
  const DoubleTensor squared =
      tensorOf(4, 8, [&](int i, int j) { return x.at(i, j) * x.at(i, j); });

  CTileTensor r = encrypted(*he, shape, x, 0);
  const CTileTensor operand = encrypted(*he, shape, x, 0);
  // Both sides are at the minimum, so both are raised to 4 and the rescale of the product leaves
  // 3. The operand is const: a copy of it is raised, and the original stays at 0.
  r.multiply(operand);
  EXPECT_EQ(r.getChainIndex(), 3);
  EXPECT_EQ(operand.getChainIndex(), 0);
  expectNear(decrypted(r), squared);

  CTileTensor plain = encrypted(*he, shape, x, 0);
  plain.multiplyPlain(encoded(*he, shape, x));
  // Here the receiver is the one ciphertext involved; it goes from 0 to 4 and, with the rescale,
  // to 3.
  EXPECT_EQ(plain.getChainIndex(), 3);
  expectNear(decrypted(plain), squared);

  // Only the operand at the minimum: the receiver keeps its chain index.
  CTileTensor high = encrypted(*he, shape, x, 6);
  // The receiver at 6 meets a copy of the operand raised to 4. The product takes the lower index
  // and its rescale leaves 3.
  high.multiply(operand);
  EXPECT_EQ(high.getChainIndex(), 3);
  EXPECT_EQ(operand.getChainIndex(), 0);

  // Added tensors are not bootstrapped.
  CTileTensor sum = encrypted(*he, shape, x, 0);
  // An addition spends no level, so chain index 0 is still enough for it.
  sum.add(operand);
  EXPECT_EQ(sum.getChainIndex(), 0);

  // The public helper: the operand stays, a bootstrapped copy stands in.
  CTileTensor self = encrypted(*he, shape, x, 0);
  // Raises self in place and returns a raised copy of the operand; a null result means that the
  // operand can be used as it is.
  const std::shared_ptr<CTileTensor> copy = self.handleAutomaticBs(operand);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getChainIndex(), 4);
  EXPECT_EQ(self.getChainIndex(), 4);
  EXPECT_EQ(operand.getChainIndex(), 0);
  // Both tensors are at 4 by now, above the minimum of 0, so there is nothing to raise and no copy
  // to return.
  EXPECT_EQ(self.handleAutomaticBs(*copy), nullptr);
}

TEST(CTileTensorAutomaticBsTest, BelowTheMinimumFailsBeforeAnythingChanges)
{
  // A minimum of 1 leaves an index below it, which a minimum of 0 would not.
  auto he = makeAutoBsMockup(1);
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(4, 4)});
  const DoubleTensor x = arange({4, 4});
  const CTileTensor below = encrypted(*he, shape, x, 0);
  CTileTensor atMinimum = encrypted(*he, shape, x, 1);
  // Three positions around the minimum: at 2 bootstrapping is not due yet, at 1 it is, and at 0
  // the tensor is already too low for it, which is an assertion and not a plain true.
  EXPECT_FALSE(encrypted(*he, shape, x, 2).shouldBootstrap());
  EXPECT_TRUE(atMinimum.shouldBootstrap());
  expectAssertion([&] { below.shouldBootstrap(); }, UNIT, "shouldBootstrap",
                  "getChainIndex() == he->getMinChainIndexForBootstrapping()");
  // The operand's failure comes before the receiver is bootstrapped.
  expectAssertion([&] { atMinimum.multiply(below); }, UNIT, "shouldBootstrap",
                  "getChainIndex() == he->getMinChainIndexForBootstrapping()");
  // The summing product and the helper must keep the same order: the operand is checked before the
  // receiver is raised.
  EXPECT_THROW(atMinimum.multiplyAndSum(below, 1), assert_error);
  EXPECT_THROW(atMinimum.handleAutomaticBs(below), assert_error);
  // An index of 4 here would mean that the receiver had been bootstrapped before the operand was
  // found to be too low.
  EXPECT_EQ(atMinimum.getChainIndex(), 1);
  expectNear(decrypted(atMinimum), x);
}

// ----- Multiply and sum over a dimension -----

namespace {

/// M = 1..16 row by row as (4, 4) on [4/4, 4/4], v = [[1, 0, 2, 1]] on
/// [*/4, 4/4].
class CTileTensorMultiplyAndSumTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup16();
  const DoubleTensor valuesM = tensorOf(4, 4, [](int i, int j) { return 4 * i + j + 1; });
  const DoubleTensor valuesV =
      tensorOf(1, 4, [](int, int j) { return std::vector<double>{1, 0, 2, 1}[j]; });
  const TTShape shapeV = shapeOf({fullDup(4), TTDim(4, 4)});
  CTileTensor m = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(4, 4)}), valuesM);
  const CTileTensor v = encrypted(*he, shapeV, valuesV);
};

} // namespace

TEST_F(CTileTensorMultiplyAndSumTest, MatrixTimesVector)
{
  // Row i of M is 4i + 1 to 4i + 4. With v it gives (4i + 1) + 2 * (4i + 3) + (4i + 4) = 16i + 11,
  // so the results are 11, 27, 43 and 59.
  const DoubleTensor expected = tensorOf(4, 1, [](int i, int) { return 11 + 16 * i; });
  const CTileTensor copy = m.getMultiplyAndSum(v, 1);
  // The total sits in one slot of dim 1. The sum inside the tile leaves other values in the
  // remaining three slots, which the "?" records.
  expectTensor(copy, "[4/4, 1?/4]", expected, 5);
  expectTensor(m, "[4/4, 4/4]", valuesM, 6);

  CTileTensor viaPlain = m.getMultiplyPlainAndSum(encoded(*he, shapeV, valuesV), 1);
  expectTensor(viaPlain, "[4/4, 1?/4]", expected, 5);

  CTileTensor target(m);
  // v is the operand here and target is the tensor that changes.
  v.multiplyAndSumTo(target, 1);
  expectTensor(target, "[4/4, 1?/4]", expected, 5);

  // Comes last because it changes m, from which the calls above start.
  m.multiplyAndSum(v, 1);
  expectTensor(m, "[4/4, 1?/4]", expected, 5);
}

TEST_F(CTileTensorMultiplyAndSumTest, SumsOverTilesAndSlots)
{
  // External sizes (2, 3): each result tile sums three products.
  const TTShape shape = shapeOf({TTDim(8, 4), TTDim(12, 4)});
  const DoubleTensor x = arange({8, 12});
  const DoubleTensor y = arange({8, 12}, -40);
  struct Case
  {
    int dim;
    std::string shape;
  };
  // Dim 0 is the outermost in slot order, so rotations that wrap around the whole tile leave its
  // total in every slot, shown as "*". Along dim 1 they run into the neighbouring row, so one slot
  // holds the total and the others are unknown, shown as "1?".
  for (const Case& c : {Case{1, "[8/4, 1?/4]"}, Case{0, "[*/4, 12/4]"}}) {
    SCOPED_TRACE(c.dim);
    // The products are formed on the clear values first and then summed along the same dim, as the
    // operation under test does on tiles.
    DoubleTensor expected = tensorOf(8, 12, [&](int i, int j) { return x.at(i, j) * y.at(i, j); });
    expected.sumOverDim(c.dim);
    CTileTensor r = encrypted(*he, shape, x);
    r.multiplyAndSum(encrypted(*he, shape, y), c.dim);
    expectTensor(r, c.shape, expected, 5);

    CTileTensor p = encrypted(*he, shape, x);
    p.multiplyPlainAndSum(encoded(*he, shape, y), c.dim);
    expectTensor(p, c.shape, expected, 5);
  }

  // An operand broadcast along the summed dim.
  const DoubleTensor row = arange({1, 12}, 1);
  // Column 1 of row holds 2 and column 1 of x holds 8 to 15, which add up to 92, so the result in
  // that column is 184.
  DoubleTensor expected = tensorOf(8, 12, [&](int i, int j) { return x.at(i, j) * row.at(0, j); });
  expected.sumOverDim(0);
  CTileTensor r = encrypted(*he, shape, x);
  r.multiplyAndSum(encrypted(*he, shapeOf({fullDup(4), TTDim(12, 4)}), row), 0);
  expectTensor(r, "[*/4, 12/4]", expected, 5);
}

TEST_F(CTileTensorMultiplyAndSumTest, RefusalsComeBeforeAnyProduct)
{
  CerrCapture quiet;
  // The shape has dims 0 and 1; these are the nearest indices on either side of that range.
  for (int dim : {-1, 2})
    EXPECT_THROW(m.multiplyAndSum(v, dim), std::invalid_argument) << dim;

  // Unknown unused slots on both sides stay unknown in the product, which
  // the closing in-tile sum refuses.
  const TTShape three = shapeOf({TTDim(4, 4), TTDim(3, 4)});
  CTileTensor u = encrypted(*he, three, arange({4, 3}));
  u.addScalar(1, false);
  ASSERT_EQ(u.getShape().toString(), "[4/4, 3?/4]");
  // Serves as the operand, so that both sides have unknown slots, and it stays a separate tensor
  // from the receiver.
  const CTileTensor before(u);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { u.multiplyAndSum(before, 1); }),
            "Operation sumInTilesOverDim is not applicable to a dimension with unknown values "
            "in unused slots");
  // This operand is one that the product accepts; what is refused is dim 5 of a shape with two
  // dims.
  EXPECT_THROW(u.multiplyPlainAndSum(encoded(*he, three, arange({4, 3})), 5),
               std::invalid_argument);
  // The values start at 1 because addScalar raised them. Chain index 6 shows that no product was
  // kept from the refused calls.
  expectTensor(u, "[4/4, 3?/4]", arange({4, 3}, 1), 6);
  expectTensor(m, "[4/4, 4/4]", valuesM, 6);

  // A known-zero operand clears the unknown slots: then the sum is exact.
  u.multiplyPlainAndSum(encoded(*he, three, arange({4, 3})), 1);
  EXPECT_EQ(u.getShape().toString(), "[4/4, 1?/4]");
}
