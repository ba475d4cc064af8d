/*
 * Checks the product of a diagonally packed matrix and an encrypted vector against a plain sum
 * over rows. A test builds both operands from smallInts, constructs TTDiagMatMul with the matrix's
 * shape, runs computeMatrixVectorMultiplication into a result tensor and compares its decryption
 * with reference. A shared internal flag chooses between two forms of the product, by slices or by
 * vector tiles, and a ProductForm guard sets it for the scope in which the product runs. Other
 * tests count rotations, products and rescales, or require that a refused or failed product leaves
 * the result tensor as it was.
 */
#include "CTileTensorOpsTestSupport.h"
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/RunStats.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tiletensor/TTDiagMatMul.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;

namespace {

/// Sets the internal flag that selects the form of the product for one scope.
class ProductForm
{
public:
  // The old value is saved in the initializer list, before the body overwrites the flag, so that
  // the destructor can put it back.
  explicit ProductForm(bool bySlices) : old(vostrineInternalFlags().diagMatVecGpuOptimized)
  {
    vostrineInternalFlags().diagMatVecGpuOptimized = bySlices;
  }
  // Runs however the scope is left, by an exception or a failed assertion too, so the choice made
  // in one test does not carry over to the next.
  ~ProductForm() { vostrineInternalFlags().diagMatVecGpuOptimized = old; }

private:
  bool old;
};

/// Small integers, exact on the mockup.
DoubleTensor smallInts(const std::vector<int>& sizes, int seed)
{
  // Mixes the seed and the coordinates in base 7 and maps the result to -2..2. With seed 1, entry
  // (1, 2) goes 1 * 7 + 1 = 8, then 8 * 7 + 2 = 58, and 58 % 5 - 2 = 1. Different seeds keep
  // matrix and vector from sharing a pattern.
  return tensorOf(sizes, [&](const std::vector<int>& c) {
    int h = seed;
    for (int x : c)
      h = h * 7 + x;
    return h % 5 - 2;
  });
}

/// result[0, col, batch] = sum over rows of v[row, batch] * m[row, col, batch],
/// a batch size of 1 broadcast.
DoubleTensor reference(const DoubleTensor& m, const DoubleTensor& v)
{
  const int rows = m.getDimSize(0), cols = m.getDimSize(1);
  // A third matrix dim implies a second dim in the vector. Without it, both operands and the
  // result have one index fewer, hence the two forms of access below.
  const bool batched = m.getOrder() > 2;
  const int mb = batched ? m.getDimSize(2) : 1, vb = batched ? v.getDimSize(1) : 1;
  // The batch sizes must be equal, or one of them must be 1, which is then read at index 0 for all
  // batches: a matrix with 3 and a vector with 1 give 3 results from the same vector.
  const int nb = std::max(mb, vb);
  DoubleTensor res(batched ? std::vector<int>{1, cols, nb} : std::vector<int>{1, cols});
  for (int col = 0; col < cols; ++col)
    for (int bt = 0; bt < nb; ++bt) {
      double sum = 0;
      for (int row = 0; row < rows; ++row)
        sum += batched ? v.at(row, vb == 1 ? 0 : bt) * m.at(row, col, mb == 1 ? 0 : bt)
                       : v.at(row) * m.at(row, col);
      if (batched)
        res.at(0, col, bt) = sum;
      else
        res.at(0, col) = sum;
    }
  return res;
}

/// A batch dim of the given size, or duplicated over its tile when 0.
TTDim batchDim(int size, int tileSize)
{
  // The duplicated form repeats one value over the whole tile, so it lines up with whichever batch
  // entry the other operand has in a slot.
  return size == 0 ? TTDim(1, tileSize, tileSize) : TTDim(size, tileSize);
}

// LazyPlain differs from Plain only in the encoder, which is then built with LAZY_ENCODING.
enum class MatrixKind { Encrypted, Plain, LazyPlain };

// t0 and t1 are the matrix's tile sizes for rows and columns, and the vector's row tile is their
// product. Together with the batch tile they must fill the 16 slots, as in 2 * 4 * 2.
struct DiagCase
{
  const char* name;
  int rows, cols, t0, t1;
  int batchTile;        // 0: no batch dim
  int matrixBatch;      // 0: duplicated
  int vectorBatch;      // 0: duplicated
  MatrixKind kind;
};

// Lets googletest show the case by its name inside the tuple that it prints for a failing test.
void PrintTo(const DiagCase& c, std::ostream* out) { *out << c.name; }

class TTDiagMatMulCases : public ::testing::TestWithParam<std::tuple<DiagCase, bool>>
{};

} // namespace

TEST_P(TTDiagMatMulCases, MatchesThePlainProduct)
{
  const auto& [p, bySlices] = GetParam();
  const ProductForm form(bySlices);
  auto he = makeMockup16();
  const bool batched = p.batchTile > 0;
  std::vector<TTDim> mDims = {TTDim(p.rows, p.t0), TTDim(p.cols, p.t1)};
  // A vector tile holds t0 * t1 rows. With 20 rows and tile sizes 1 and 16 that is 16 rows per
  // tile, so two vector tiles.
  std::vector<TTDim> vDims = {TTDim(p.rows, p.t0 * p.t1)};
  std::vector<int> mSizes = {p.rows, p.cols};
  std::vector<int> vSizes = {p.rows};
  if (batched) {
    mDims.push_back(batchDim(p.matrixBatch, p.batchTile));
    vDims.push_back(batchDim(p.vectorBatch, p.batchTile));
    // A duplicated batch dim, given as 0, still has one value in the plain tensor.
    mSizes.push_back(std::max(p.matrixBatch, 1));
    vSizes.push_back(std::max(p.vectorBatch, 1));
  }
  const TTShape mShape = shapeOf(mDims, true);
  const DoubleTensor mVals = smallInts(mSizes, 1);
  const DoubleTensor vVals = smallInts(vSizes, 2);

  const TTEncoder encoder(*he, p.kind == MatrixKind::LazyPlain ? LAZY_ENCODING : NONE);
  PTileTensor plain(*he);
  // The matrix is encoded for each kind, because encryption takes the plaintext tensor as its
  // input.
  encoder.encode(plain, mShape, mVals);
  CTileTensor cipher(*he);
  if (p.kind == MatrixKind::Encrypted)
    encoder.encrypt(cipher, plain);
  const TileTensor& matrix =
      p.kind == MatrixKind::Encrypted ? static_cast<const TileTensor&>(cipher) : plain;
  const CTileTensor vector = encrypted(*he, shapeOf(vDims), vVals);

  CTileTensor res(*he);
  // The object is built from the matrix's shape and must then be given a matrix of that same
  // shape; another one is refused with an internal error.
  TTDiagMatMul(mShape).computeMatrixVectorMultiplication(res, matrix, vector);

  expectNear(decrypted(res), reference(mVals, vVals));
  // One rescale below the top index 6, whatever the matrix kind and the form.
  EXPECT_EQ(res.getChainIndex(), 5);
  // The sum over rows leaves dim 0 with size 1, and the columns keep the matrix's tile size t1.
  // Dim 0 is compared by its original size alone, which leaves its tile size and duplication open.
  EXPECT_EQ(res.getShape().getDim(0).getOriginalSize(), 1);
  EXPECT_EQ(res.getShape().getDim(1), TTDim(p.cols, p.t1));
  if (batched) {
    // The maximum also settles the 0 of a duplicated operand: a matrix with 0 and a vector with 3
    // give 3.
    EXPECT_EQ(res.getShape().getDim(2).getOriginalSize(), std::max(p.matrixBatch, p.vectorBatch));
  }
  EXPECT_NO_THROW(res.assertIntegrity(1e-9));
  // The matrix is read only.
  EXPECT_EQ(matrix.getShape(), mShape);
}

// Eight layouts in two forms give 16 tests. In each layout the tile sizes multiply to the mockup's
// 16 slots.
INSTANTIATE_TEST_SUITE_P(
    Layouts,
    TTDiagMatMulCases,
    ::testing::Combine(
        ::testing::Values(
            DiagCase{"T1is4", 6, 7, 4, 4, 0, 0, 0, MatrixKind::Encrypted},
            // Two blocks of 16 rows, so two vector tiles.
            DiagCase{"T1is16TwoBlocks", 20, 5, 1, 16, 0, 0, 0, MatrixKind::Plain},
            // Three baby steps: the last giant step takes diagonals 6 and 7 only.
            DiagCase{"T1is8", 16, 9, 2, 8, 0, 0, 0, MatrixKind::Encrypted},
            DiagCase{"T1is1", 5, 3, 16, 1, 0, 0, 0, MatrixKind::Plain},
            DiagCase{"LazyPlainMatrix", 6, 7, 4, 4, 0, 0, 0, MatrixKind::LazyPlain},
            DiagCase{"BatchDim", 5, 6, 2, 4, 2, 3, 3, MatrixKind::Plain},
            DiagCase{"BatchDuplicatedInVector", 5, 6, 2, 4, 2, 3, 0, MatrixKind::Encrypted},
            DiagCase{"BatchDuplicatedInMatrix", 9, 3, 2, 4, 2, 0, 3, MatrixKind::Plain}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DiagCase, bool>>& info) {
      // Test names must be unique, so the form is appended to tell the two runs of a case apart.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "BySlices" : "ByVectorTiles");
    });

TEST(TTDiagMatMulTest, BabyAndGiantStepsOnly)
{
  // t1 = 16: 4 baby steps. Per vector tile 3 baby rotations, per block and
  // result tile 3 giant rotations, one product per diagonal, one rescale.
  for (bool bySlices : {true, false}) {
    SCOPED_TRACE(bySlices ? "by slices" : "by vector tiles");
    const ProductForm form(bySlices);
    // One key per rotation, so that each counts once.
    auto he = mocktest::makeMockup({.slots = 16,
                                    .depth = 6,
                                    .rotations = CUSTOM_ROTATIONS,
                                    .customSteps = {1, 2, 3, 4, 8, 12}});
    const TTShape mShape = shapeOf({TTDim(20, 1), TTDim(5, 16)}, true);
    PTileTensor matrix(*he);
    TTEncoder(*he).encode(matrix, mShape, smallInts({20, 5}, 1));
    const CTileTensor vector = encrypted(*he, TTShape({16}), smallInts({20}, 2));
    // Tracking starts after encoding and encryption, so the counts cover the product alone.
    he->startOperationCountTrack();
    CTileTensor res(*he);
    TTDiagMatMul(mShape).computeMatrixVectorMultiplication(res, matrix, vector);
    const RunStats& stats = *he->getRunStats();
    // 20 rows in blocks of 16 make 2 blocks and 2 vector tiles, and 5 columns fit in 1 result
    // tile. Baby steps rotate by 1, 2, 3 and giant steps by 4, 8, 12, so there are 2 * 3 + 2 * 1 *
    // 3 = 12 rotations, and 2 * 16 = 32 products. A single rescale means that the sums of both
    // blocks are joined before it.
    EXPECT_EQ(stats.getOperationCount(RunStats::rotate), 12);
    EXPECT_EQ(stats.getOperationCount(RunStats::multiplyPlainRaw), 32);
    EXPECT_EQ(stats.getOperationCount(RunStats::rescaleRaw), 1);
  }
}

TEST(TTDiagMatMulTest, RefusedOperandsLeaveTheResult)
{
  auto he = makeMockup16();
  const std::string prefix =
      "Attempting to perform matrix-vector multiplication using diagonal packing: ";
  const TTShape mShape = shapeOf({TTDim(6, 4), TTDim(7, 4)}, true);
  const CTileTensor matrix = encrypted(*he, mShape, smallInts({6, 7}, 1));
  const TTShape batchShape = shapeOf({TTDim(6, 2), TTDim(7, 4), TTDim(3, 2)}, true);
  const CTileTensor batchMatrix = encrypted(*he, batchShape, smallInts({6, 7, 3}, 1));
  // The last argument of TTDim turns on complex packing, here for the batch dim. packedVector
  // packs the same dim, and it is this combination that is refused.
  const TTShape packedShape =
      shapeOf({TTDim(4, 2), TTDim(4, 4), TTDim(4, 2, 1, false, false, true)}, true);
  const CTileTensor packedMatrix = encrypted(*he, packedShape, smallInts({4, 4, 4}, 1));

  const auto vec = [&](const TTShape& shape, const std::vector<int>& sizes) {
    return encrypted(*he, shape, smallInts(sizes, 2));
  };
  const CTileTensor good = vec(TTShape({16}), {6});
  // Besides being diagonal it has two dims where one is expected. The message wanted for it shows
  // that the diagonal flag is checked before the number of dims.
  const CTileTensor diagonal = vec(shapeOf({TTDim(6, 4), TTDim(7, 4)}, true), {6, 7});
  const CTileTensor twoDims = vec(TTShape({8, 2}), {6, 2});
  // Has the two dims that batchMatrix asks for, but packs rows in tiles of 4 instead of 2 * 4 = 8.
  const CTileTensor wrongTile = vec(TTShape({4, 4}), {6, 3});
  const CTileTensor wrongSize = vec(TTShape({16}), {5});
  // The tile sizes fit batchMatrix; the fault is a batch of 2 values against the matrix's 3.
  const CTileTensor wrongBatch = vec(TTShape({8, 2}), {6, 2});
  const CTileTensor packedVector =
      vec(shapeOf({TTDim(4, 8), TTDim(4, 2, 1, false, false, true)}), {4, 4});
  // Shares the shape of good but holds no tiles, so the shape cannot be the reason for the
  // failure.
  const CTileTensor unpacked(*he, good.getShape());
  auto other = makeMockup16();
  const CTileTensor foreign = encrypted(*other, TTShape({16}), smallInts({6}, 2));

  struct Case
  {
    const char* name;
    const TileTensor& matrix;
    const CTileTensor& vector;
    std::string message;  // empty: any std::invalid_argument
  };
  const std::vector<Case> cases = {
      {"diagonal vector", matrix, diagonal, prefix + "Vector is expected to be not diagonalized"},
      {"vector of two dims", matrix, twoDims,
       prefix + "Vector's shape is expected to have one less dimensions than the matrix. "
                "Expecting 1 dims."},
      {"vector tile size", batchMatrix, wrongTile,
       prefix + "Tile size of vector's first dimension is expected to be matrix "
                "tileSize[0]*tileSize[1], 8"},
      {"vector size", matrix, wrongSize,
       prefix + "Original size vector's first dimension is expected to match matrice's first "
                "dimension original size: 6"},
      {"complex packing of a batch dim in both", packedMatrix, packedVector,
       prefix + "Mismatched complex packing in matrix " + packedShape.toString() +
           " and vector. We allow to complex pack dimension 0 in both, or any other dimension "
           "in one of them"},
      {"batch dims of other sizes", batchMatrix, wrongBatch, ""},
      {"vector of another context", matrix, foreign, ""},
  };
  // All the failing calls below target this one tensor. It is decrypted before the first and after
  // the last of them, so a partial write by any call shows in the final comparison.
  CTileTensor res = encrypted(*he, TTShape({16}), smallInts({3}, 3));
  const DoubleTensor before = decrypted(res);
  CerrCapture cerr;
  for (const Case& c : cases) {
    const std::string message = messageOf<std::invalid_argument>([&] {
      // The object gets the shape of the matrix under test, so the check of the matrix's shape
      // passes and the refusal comes from the vector or the pairing.
      TTDiagMatMul(c.matrix.getShape()).computeMatrixVectorMultiplication(res, c.matrix, c.vector);
    });
    // messageOf gives this marker when nothing was thrown, so differing from it means that the
    // operands were refused.
    if (c.message.empty())
      EXPECT_NE(message, "<no exception>") << c.name;
    else
      EXPECT_EQ(message, c.message) << c.name;
  }
  // Built from mShape whatever matrix is passed, so that batchMatrix meets an object made for
  // another shape. These failures are runtime_errors, unlike the refusals above.
  const auto fails = [&](const TileTensor& m, const CTileTensor& v) {
    return messageOf<std::runtime_error>(
        [&] { TTDiagMatMul(mShape).computeMatrixVectorMultiplication(res, m, v); });
  };
  EXPECT_EQ(fails(matrix, unpacked), "This tile tensor has not been packed");
  EXPECT_EQ(fails(CTileTensor(*he, mShape), good), "This tile tensor has not been packed");
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text; whatever follows is left open.
  EXPECT_EQ(fails(batchMatrix, good).rfind("Internal error: TTDiagUtils should be initialized "
                                           "with the matrix's shape.",
                                           0),
            0u);
  // A product that fails at the rescale, at chain index 0.
  const CTileTensor low = encrypted(*he, TTShape({16}), smallInts({6}, 2), 0);
  // This call fails late, when products have already been summed. res can stay as it was only if
  // the outcome is put into it after the last step that can throw.
  EXPECT_ANY_THROW(TTDiagMatMul(mShape).computeMatrixVectorMultiplication(res, matrix, low));
  expectNear(decrypted(res), before);
}

TEST(TTDiagMatMulTest, OnSealCkks)
{
  // Giant steps rotate partial sums, which for a ciphertext matrix must be
  // relinearized first.
  auto he = sealtest::makeContext();
  const TTShape mShape = shapeOf({TTDim(6, 4), TTDim(7, 4)}, true);
  const DoubleTensor mVals = smallInts({6, 7}, 1);
  const DoubleTensor vVals = smallInts({6}, 2);
  const CTileTensor vector = encrypted(*he, TTShape({16}), vVals);
  PTileTensor plain(*he);
  TTEncoder(*he).encode(plain, mShape, mVals);
  // A product of two ciphertexts has three polynomials, and SEAL rotates only ciphertexts of two,
  // so this matrix exercises the relinearization before the giant steps. Products with the
  // plaintext matrix keep two polynomials and do not need it.
  const CTileTensor cipher = encrypted(*he, mShape, mVals);
  for (bool bySlices : {true, false}) {
    const ProductForm form(bySlices);
    for (const TileTensor* matrix : {static_cast<const TileTensor*>(&plain),
                                     static_cast<const TileTensor*>(&cipher)}) {
      SCOPED_TRACE(std::string(bySlices ? "by slices, " : "by vector tiles, ") +
                   (matrix->isEncrypted() ? "encrypted matrix" : "plain matrix"));
      CTileTensor res(*he);
      TTDiagMatMul(mShape).computeMatrixVectorMultiplication(res, *matrix, vector);
      expectNear(decrypted(res), reference(mVals, vVals), 1e-3);
    }
  }
}

namespace {

// With complex packing two values share a slot, so 4 values fit in a tile of 2.
TTDim complexDim(int size, int tileSize)
{
  return TTDim(size, tileSize, 1, false, false, true);
}

// mDims and vDims give the layouts, mSizes and vSizes the plain tensors, where a duplicated dim
// has size 1. refused selects which half of the test applies.
struct ComplexCase
{
  const char* name;
  std::vector<TTDim> mDims;  // diagonalized
  std::vector<TTDim> vDims;
  std::vector<int> mSizes;
  std::vector<int> vSizes;
  bool refused;
};

void PrintTo(const ComplexCase& c, std::ostream* out) { *out << c.name; }

class TTDiagMatMulComplexCases
    : public ::testing::TestWithParam<std::tuple<ComplexCase, bool, bool>>
{};

} // namespace

TEST_P(TTDiagMatMulComplexCases, ComputedOrRefusedUntouched)
{
  const auto& [c, onSeal, bySlices] = GetParam();
  const ProductForm form(bySlices);
  // Held through the base class, so that the same body runs on the mockup and on SEAL.
  std::shared_ptr<HeContext> he;
  if (onSeal)
    he = sealtest::makeContext();
  else
    he = makeMockup16();
  const TTShape mShape = shapeOf(c.mDims, true);
  const DoubleTensor mVals = smallInts(c.mSizes, 1);
  const DoubleTensor vVals = smallInts(c.vSizes, 2);
  const CTileTensor matrix = encrypted(*he, mShape, mVals);
  PTileTensor plainMatrix(*he);
  TTEncoder(*he).encode(plainMatrix, mShape, mVals);
  const CTileTensor vector = encrypted(*he, shapeOf(c.vDims), vVals);
  const double eps = onSeal ? 1e-3 : 1e-9;

  for (const TileTensor* m : {static_cast<const TileTensor*>(&matrix),
                              static_cast<const TileTensor*>(&plainMatrix)}) {
    SCOPED_TRACE(m->isEncrypted() ? "encrypted matrix" : "plain matrix");
    // Starts with unrelated values: a refusal must leave them in place, and a computed product
    // must replace them, along with the shape and the level.
    CTileTensor res = encrypted(*he, TTShape({16}), smallInts({3}, 3));
    if (c.refused) {
      const DoubleTensor before = decrypted(res);
      CerrCapture cerr;
      // If a and b share a matrix slot as a + bi, and c and d a vector slot as c + di, the real
      // part of the product is ac - bd, while the sum over rows needs ac + bd. Multiplying slot by
      // slot is therefore not enough for this layout.
      EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  TTDiagMatMul(mShape).computeMatrixVectorMultiplication(res, *m, vector);
                }),
                "Attempting to perform matrix-vector multiplication using diagonal packing: "
                "Complex packing of dimension 0 in both matrix and vector is not supported: it "
                "would cost one more chain index than the other layouts");
      expectNear(decrypted(res), before);
      continue;
    }
    TTDiagMatMul(mShape).computeMatrixVectorMultiplication(res, *m, vector);
    expectNear(decrypted(res), reference(mVals, vVals), eps);
    // The level of every other layout: one rescale.
    EXPECT_EQ(res.getChainIndex(), vector.getChainIndex() - 1);
  }
}

// Four cases on two engines in two forms give 16 tests, each run with an encrypted and a plaintext
// matrix. In BatchDimInVector the 4 batch values take 2 slots and the matrix repeats its single
// value over both; NoComplexPacking needs two tiles along that dim for the same 4 values.
INSTANTIATE_TEST_SUITE_P(
    ComplexPacking,
    TTDiagMatMulComplexCases,
    ::testing::Combine(
        ::testing::Values(
            // Rows e and e + 16 share a slot in both operands.
            ComplexCase{"Dim0InBoth", {complexDim(32, 1), TTDim(5, 16)}, {complexDim(32, 16)},
                        {32, 5}, {32}, true},
            // A batch dim packed in one operand, broadcast from the other.
            ComplexCase{"BatchDimInVector", {TTDim(5, 2), TTDim(6, 4), TTDim(1, 2, 2)},
                        {TTDim(5, 8), complexDim(4, 2)}, {5, 6, 1}, {5, 4}, false},
            ComplexCase{"BatchDimInMatrix", {TTDim(5, 2), TTDim(6, 4), complexDim(4, 2)},
                        {TTDim(5, 8), TTDim(1, 2, 2)}, {5, 6, 4}, {5, 1}, false},
            ComplexCase{"NoComplexPacking", {TTDim(5, 2), TTDim(6, 4), TTDim(4, 2)},
                        {TTDim(5, 8), TTDim(4, 2)}, {5, 6, 4}, {5, 4}, false}),
        ::testing::Bool(),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ComplexCase, bool, bool>>& info) {
      // The tuple positions follow Combine: 0 is the case, 1 the engine and 2 the form. The
      // structured binding in the test relies on the same order, and two swapped flags would still
      // compile because both are bool.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "OnSeal" : "OnMockup") +
             (std::get<2>(info.param) ? "BySlices" : "ByVectorTiles");
    });
