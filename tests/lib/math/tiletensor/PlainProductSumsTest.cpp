#include "CTileTensorOpsTestSupport.h"
#include "SealCkksOpsTestSupport.h"
#include "TileTensorTestSupport.h"

#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksPlaintext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;

namespace {

TTDim fullDup(int tileSize) { return TTDim(1, tileSize, tileSize); }

/// A dense layer as the CryptoNets network has it: inputs of `terms` values
/// over a batch of 16 slots, one tile a value; weights of one value a tile
/// (constants on SEAL), `outputs` by `terms`, summed over dim (1: the weights'
/// rows are outputs; 0: their columns are, as in the second dense layer).
struct DenseCase
{
  std::string name;
  int dim;
  int outputs;
  int terms;
  /// Inputs squared first, without relinearization: three polynomials.
  bool sizeThree;
  /// Inputs a chain index below the weights, which products lower.
  bool lowerInputs;
  /// Output 1's weights are all zero.
  bool zeroRow;
};

struct Layer
{
  TTShape inputShape;
  TTShape weightShape;
  DoubleTensor inputs;
  DoubleTensor weights;
  /// What numpy gives: the weights times the inputs, summed over dim.
  DoubleTensor expected;
};

Layer layerOf(const DenseCase& c)
{
  const int batch = 16;
  // dim 1: inputs (1, T, B), weights (O, T, 1); dim 0: inputs (T, 1, B), weights (T, O, 1).
  const bool rows = c.dim == 1;
  Layer layer;
  layer.inputShape = rows ? shapeOf({fullDup(1), TTDim(c.terms, 1), TTDim(batch, batch)})
                          : shapeOf({TTDim(c.terms, 1), fullDup(1), TTDim(batch, batch)});
  layer.weightShape = rows ? shapeOf({TTDim(c.outputs, 1), TTDim(c.terms, 1), fullDup(batch)})
                           : shapeOf({TTDim(c.terms, 1), TTDim(c.outputs, 1), fullDup(batch)});
  const auto term = [&](const std::vector<int>& at) { return rows ? at[1] : at[0]; };
  const auto output = [&](const std::vector<int>& at) { return rows ? at[0] : at[1]; };
  layer.inputs = tensorOf(rows ? std::vector<int>{1, c.terms, batch} : std::vector<int>{c.terms, 1, batch},
                          [&](const std::vector<int>& at) {
                            return 0.9 * std::sin(1.7 * term(at) + 0.37 * at[2] + 0.2);
                          });
  layer.weights = tensorOf(
      rows ? std::vector<int>{c.outputs, c.terms, 1} : std::vector<int>{c.terms, c.outputs, 1},
      [&](const std::vector<int>& at) {
        if (c.zeroRow && output(at) == 1)
          return 0.0;
        return 0.25 * std::cos(0.9 * output(at) + 2.3 * term(at)) + 0.01;
      });
  DoubleTensor squared = layer.inputs;
  if (c.sizeThree) {
    for (int i = 0; i < squared.size(); ++i)
      squared.at(i) *= squared.at(i);
  }
  const std::vector<int> resultSizes =
      rows ? std::vector<int>{c.outputs, 1, batch} : std::vector<int>{1, c.outputs, batch};
  layer.expected = tensorOf(resultSizes, [&](const std::vector<int>& at) {
    double sum = 0;
    for (int t = 0; t < c.terms; ++t) {
      const int o = rows ? at[0] : at[1];
      const double w = rows ? layer.weights.at(o, t, 0) : layer.weights.at(t, o, 0);
      const double x = rows ? squared.at(0, t, at[2]) : squared.at(t, 0, at[2]);
      sum += w * x;
    }
    return sum;
  });
  return layer;
}

const std::vector<DenseCase>& denseCases()
{
  static const std::vector<DenseCase> cases = {
      {"rows", 1, 5, 9, false, false, false},
      {"columns (the second dense layer)", 0, 3, 7, false, false, false},
      {"one term", 1, 2, 1, false, false, false},
      {"size-3 inputs", 1, 3, 6, true, false, false},
      {"weights above the inputs", 1, 4, 5, false, true, false},
      {"an all-zero row", 1, 3, 4, false, false, true},
  };
  return cases;
}

CTileTensor inputsOf(const HeContext& he, const DenseCase& c, const Layer& layer)
{
  CTileTensor x = encrypted(he, layer.inputShape, layer.inputs, c.lowerInputs ? 2 : -1);
  if (c.sizeThree)
    x.multiplyRaw(x);
  return x;
}

PTileTensor weightsOf(const HeContext& he, const Layer& layer)
{
  PTileTensor w(he);
  TTEncoder(he).encode(w, layer.weightShape, layer.weights);
  return w;
}

const seal::Ciphertext& sealCiphertextOf(const CTileTensor& t, int i)
{
  return dynamic_cast<const SealCkksCiphertext&>(t.getTileByFlatIndex(i).getAbstractCiphertext())
      .getCiphertext();
}

bool sameWords(const seal::Ciphertext& a, const seal::Ciphertext& b)
{
  return a.parms_id() == b.parms_id() && a.size() == b.size() && a.scale() == b.scale() &&
         std::equal(a.data(), a.data() + a.dyn_array().size(), b.data(), b.data() + b.dyn_array().size());
}

/// The weights of one form: constants, all holding their polynomials, or
/// every other one holding it.
enum class WeightForm
{
  constants,
  polynomials,
  mixed
};

PTileTensor weightsOf(const HeContext& he, const Layer& layer, WeightForm form)
{
  PTileTensor w = weightsOf(he, layer);
  for (int i = 0; i < w.getNumTilesHeld(); ++i) {
    auto& plain = dynamic_cast<SealCkksPlaintext&>(*dynamic_cast<PTile&>(w.getTileByFlatIndexImpl(i)).getImpl());
    EXPECT_TRUE(plain.isConstant());
    if (form == WeightForm::polynomials || (form == WeightForm::mixed && i % 2 == 1))
      plain.holdPolynomial();
  }
  return w;
}

class PlainProductSumsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { seal = sealtest::makeContext(); }
  static void TearDownTestSuite() { seal.reset(); }
  inline static std::shared_ptr<SealCkksContext> seal;
};

} // namespace

// On SEAL, constant weights and weights holding their polynomials take the
// engine's two kinds of sums: every output word of the one equals the
// other's (each equals the loop's: TheSealOperationEqualsTheDefaultLoop), and
// the values are numpy's.
TEST_F(PlainProductSumsTest, ConstantWeightsGiveTheLoopsWordsOnSeal)
{
  for (const DenseCase& c : denseCases()) {
    SCOPED_TRACE(c.name);
    const Layer layer = layerOf(c);
    const CTileTensor x = inputsOf(*seal, c, layer);
    const PTileTensor constants = weightsOf(*seal, layer, WeightForm::constants);
    const PTileTensor polynomials = weightsOf(*seal, layer, WeightForm::polynomials);
    const CTileTensor sums = x.getMultiplyPlainAndSum(constants, c.dim);
    const CTileTensor ofPolynomials = x.getMultiplyPlainAndSum(polynomials, c.dim);
    ASSERT_EQ(sums.getShape(), ofPolynomials.getShape());
    for (int i = 0; i < sums.getNumTilesHeld(); ++i) {
      // A sum of zero products is encrypted afresh: other words, the same values.
      if (c.zeroRow && i == 1)
        continue;
      EXPECT_TRUE(sameWords(sealCiphertextOf(sums, i), sealCiphertextOf(ofPolynomials, i))) << "tile " << i;
    }
    expectNear(decrypted(sums), layer.expected, 1e-3);
    if (c.zeroRow) {
      EXPECT_FALSE(sums.getTileByFlatIndex(1).getAbstractCiphertext().isTransparent());
    }

    // The in-place form leaves the same words in the receiver.
    CTileTensor receiver(x);
    receiver.multiplyPlainAndSum(constants, c.dim);
    for (int i = 0; i < sums.getNumTilesHeld(); ++i) {
      if (!(c.zeroRow && i == 1)) {
        EXPECT_TRUE(sameWords(sealCiphertextOf(receiver, i), sealCiphertextOf(sums, i))) << "tile " << i;
      }
    }
  }
}

// The mockup keeps the loop: numpy's values, its float sums in the loop's
// order.
TEST_F(PlainProductSumsTest, TheMockupGivesNumpysValues)
{
  const auto mockup = makeMockup16();
  for (const DenseCase& c : denseCases()) {
    SCOPED_TRACE(c.name);
    const Layer layer = layerOf(c);
    const CTileTensor x = inputsOf(*mockup, c, layer);
    expectNear(decrypted(x.getMultiplyPlainAndSum(weightsOf(*mockup, layer), c.dim)), layer.expected,
               1e-9);
  }
}

// The backend operation itself: SEAL's sums of constant products, and of
// polynomial ones, against the default's loop over the same tiles, word for
// word; constants beside polynomials take the loop.
TEST_F(PlainProductSumsTest, TheSealOperationEqualsTheDefaultLoop)
{
  for (WeightForm form : {WeightForm::constants, WeightForm::polynomials, WeightForm::mixed}) {
    SCOPED_TRACE(static_cast<int>(form));
    const DenseCase c{"rows", 1, 6, 11, false, false, false};
    const Layer layer = layerOf(c);
    const CTileTensor x = inputsOf(*seal, c, layer);
    const PTileTensor w = weightsOf(*seal, layer, form);
    std::vector<const AbstractCiphertext*> inputs;
    for (int t = 0; t < c.terms; ++t)
      inputs.push_back(&x.getTileByFlatIndex(t).getAbstractCiphertext());
    std::vector<const AbstractPlaintext*> weights;
    for (int o = 0; o < c.outputs; ++o) {
      for (int t = 0; t < c.terms; ++t)
        weights.push_back(&w.getTileByFlatIndex(o + c.outputs * t).getAbstractPlaintext());
    }
    const AbstractCiphertext& first = *inputs[0];
    ASSERT_TRUE(first.sumsPlainProductsAtOnce(*weights[0]));
    // Inputs of two sizes take the loop, which adds them as they are.
    // (Its scale set back to the others': the sums need one scale.)
    CTile squared = x.getTileByFlatIndex(1).getMultiplyRaw(x.getTileByFlatIndex(1));
    squared.setScale(x.getTileByFlatIndex(1).getScale());
    std::vector<const AbstractCiphertext*> mixed = inputs;
    mixed[1] = &squared.getAbstractCiphertext();
    const auto mixedSums = first.getPlainProductSumsRaw(mixed, weights, true);
    const auto mixedLoop = first.AbstractCiphertext::getPlainProductSumsRaw(mixed, weights, false);
    for (int o = 0; o < c.outputs; ++o) {
      EXPECT_TRUE(sameWords(dynamic_cast<const SealCkksCiphertext&>(*mixedSums[o]).getCiphertext(),
                            dynamic_cast<const SealCkksCiphertext&>(*mixedLoop[o]).getCiphertext()))
          << "mixed sizes, output " << o;
    }
    for (bool parallel : {false, true}) {
      const auto sums = first.getPlainProductSumsRaw(inputs, weights, parallel);
      const auto loop = first.AbstractCiphertext::getPlainProductSumsRaw(inputs, weights, false);
      ASSERT_EQ(sums.size(), static_cast<size_t>(c.outputs));
      for (int o = 0; o < c.outputs; ++o) {
        EXPECT_TRUE(sameWords(dynamic_cast<const SealCkksCiphertext&>(*sums[o]).getCiphertext(),
                              dynamic_cast<const SealCkksCiphertext&>(*loop[o]).getCiphertext()))
            << "output " << o << (parallel ? " parallel" : "");
      }
    }
  }
}
