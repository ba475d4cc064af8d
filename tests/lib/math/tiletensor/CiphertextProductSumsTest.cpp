#include "CTileTensorOpsTestSupport.h"
#include "SealCkksOpsTestSupport.h"
#include "TileTensorTestSupport.h"

#include "hebase/seal/SealCkksCiphertext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;

namespace {

TTDim fullDup(int tileSize) { return TTDim(1, tileSize, tileSize); }

template <typename F>
std::string messageOf(const F& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

const seal::Ciphertext& sealOf(const AbstractCiphertext& c)
{
  return dynamic_cast<const SealCkksCiphertext&>(c).getCiphertext();
}

bool sameWords(const seal::Ciphertext& a, const seal::Ciphertext& b)
{
  return a.parms_id() == b.parms_id() && a.size() == b.size() && a.scale() == b.scale() &&
         std::equal(a.data(), a.data() + a.dyn_array().size(), b.data(), b.data() + b.dyn_array().size());
}

/// A product sum over encrypted operands as the CryptoNets network's layers
/// have it: inputs of `terms` values over a batch of 16 slots, one tile a
/// value, and encrypted weights of one value a tile, `outputs` by `terms`,
/// summed over dim (1: the weights' rows are outputs; 0: their columns are).
struct SumCase
{
  std::string name;
  int dim;
  int outputs;
  int terms;
  /// Inputs squared first, without relinearization: three polynomials.
  bool sizeThree;
};

struct Layer
{
  CTileTensor inputs;
  CTileTensor weights;
  /// What numpy gives: the weights times the inputs, summed over dim.
  DoubleTensor expected;
};

Layer layerOf(const HeContext& he, const SumCase& c)
{
  const int batch = 16;
  const bool rows = c.dim == 1;
  const TTShape inputShape = rows ? shapeOf({fullDup(1), TTDim(c.terms, 1), TTDim(batch, batch)})
                                  : shapeOf({TTDim(c.terms, 1), fullDup(1), TTDim(batch, batch)});
  const TTShape weightShape = rows ? shapeOf({TTDim(c.outputs, 1), TTDim(c.terms, 1), fullDup(batch)})
                                   : shapeOf({TTDim(c.terms, 1), TTDim(c.outputs, 1), fullDup(batch)});
  const auto term = [&](const std::vector<int>& at) { return rows ? at[1] : at[0]; };
  const auto output = [&](const std::vector<int>& at) { return rows ? at[0] : at[1]; };
  const DoubleTensor x =
      tensorOf(rows ? std::vector<int>{1, c.terms, batch} : std::vector<int>{c.terms, 1, batch},
               [&](const std::vector<int>& at) { return 0.9 * std::sin(1.7 * term(at) + 0.37 * at[2] + 0.2); });
  const DoubleTensor w = tensorOf(
      rows ? std::vector<int>{c.outputs, c.terms, 1} : std::vector<int>{c.terms, c.outputs, 1},
      [&](const std::vector<int>& at) { return 0.25 * std::cos(0.9 * output(at) + 2.3 * term(at)) + 0.01; });
  Layer layer{encrypted(he, inputShape, x), encrypted(he, weightShape, w), DoubleTensor()};
  if (c.sizeThree)
    layer.inputs.multiplyRaw(layer.inputs);
  const std::vector<int> resultSizes =
      rows ? std::vector<int>{c.outputs, 1, batch} : std::vector<int>{1, c.outputs, batch};
  layer.expected = tensorOf(resultSizes, [&](const std::vector<int>& at) {
    double sum = 0;
    const int o = rows ? at[0] : at[1];
    for (int t = 0; t < c.terms; ++t) {
      const double v = rows ? x.at(0, t, at[2]) : x.at(t, 0, at[2]);
      sum += (rows ? w.at(o, t, 0) : w.at(t, o, 0)) * (c.sizeThree ? v * v : v);
    }
    return sum;
  });
  return layer;
}

/// The tiles of a layer's terms and of output o's weights.
const CTile& inputTile(const Layer& layer, int t) { return layer.inputs.getTileByFlatIndex(t); }

const CTile& weightTile(const Layer& layer, const SumCase& c, int o, int t)
{
  return layer.weights.getTileByFlatIndex(c.dim == 1 ? o + c.outputs * t : t + c.terms * o);
}

/// Output o as the loop gives it: products added left to right.
CTile chainOf(const Layer& layer, const SumCase& c, int o)
{
  CTile sum = inputTile(layer, 0).getMultiplyRaw(weightTile(layer, c, o, 0));
  for (int t = 1; t < c.terms; ++t)
    sum.add(inputTile(layer, t).getMultiplyRaw(weightTile(layer, c, o, t)));
  return sum;
}

const std::vector<SumCase>& sumCases()
{
  static const std::vector<SumCase> cases = {
      {"rows", 1, 5, 9, false},
      {"columns (summed over dim 0)", 0, 3, 7, false},
      {"one term", 1, 2, 1, false},
      {"size-3 inputs", 1, 3, 6, true},
  };
  return cases;
}

class CiphertextProductSumsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { seal = sealtest::makeContext(); }
  static void TearDownTestSuite() { seal.reset(); }
  inline static std::shared_ptr<SealCkksContext> seal;
};

} // namespace

// On SEAL, multiplyAndSum of encrypted operands takes the engine's sums: every
// output word equals the loop of products and additions (then relinearized
// and rescaled), and the values are numpy's.
TEST_F(CiphertextProductSumsTest, MultiplyAndSumGivesTheLoopsWordsOnSeal)
{
  for (const SumCase& c : sumCases()) {
    SCOPED_TRACE(c.name);
    const Layer layer = layerOf(*seal, c);
    if (c.sizeThree) {
      // Products of four polynomials, which the context has no keys to
      // relinearize: refused as the loop refuses them.
      const std::string expected = messageOf([&] { chainOf(layer, c, 0).relinearize(); });
      EXPECT_NE(expected, "<no exception>");
      EXPECT_EQ(messageOf([&] { layer.inputs.getMultiplyAndSum(layer.weights, c.dim); }), expected);
      continue;
    }
    const CTileTensor sums = layer.inputs.getMultiplyAndSum(layer.weights, c.dim);
    ASSERT_EQ(sums.getNumTilesHeld(), c.outputs);
    for (int o = 0; o < c.outputs; ++o) {
      CTile expected = chainOf(layer, c, o);
      expected.relinearize();
      expected.rescale();
      EXPECT_TRUE(sameWords(sealOf(sums.getTileByFlatIndex(o).getAbstractCiphertext()),
                            sealOf(expected.getAbstractCiphertext())))
          << "output " << o;
    }
    expectNear(decrypted(sums), layer.expected, 1e-3);
  }
}

// Rows of their own inputs are batches of their own: a batch the backend
// declines (a weight a chain index lower, at the same nominal scale) takes the
// loop, the others the engine's sums; every output has the loop's words.
TEST_F(CiphertextProductSumsTest, ADeclinedBatchTakesTheLoopBesideTheOthers)
{
  const auto nominal = sealtest::makeContext(false);
  const int rows = 3;
  const int terms = 4;
  const int batch = 16;
  const TTShape inputShape = shapeOf({TTDim(rows, 1), TTDim(terms, 1), TTDim(batch, batch)});
  const TTShape weightShape = shapeOf({TTDim(rows, 1), TTDim(terms, 1), fullDup(batch)});
  const DoubleTensor x = tensorOf({rows, terms, batch}, [](const std::vector<int>& at) {
    return 0.8 * std::sin(0.7 * at[0] + 1.3 * at[1] + 0.29 * at[2]);
  });
  const DoubleTensor w = tensorOf({rows, terms, 1}, [](const std::vector<int>& at) {
    return 0.3 * std::cos(1.1 * at[0] + 0.6 * at[1]) + 0.05;
  });
  const CTileTensor inputs = encrypted(*nominal, inputShape, x);
  CTileTensor weights = encrypted(*nominal, weightShape, w);
  // Row 1, term 2 (flat index row + rows * term).
  auto& lowered = dynamic_cast<CTile&>(weights.getTileByFlatIndexImpl(1 + rows * 2));
  lowered.reduceChainIndex();

  const CTileTensor sums = inputs.getMultiplyAndSum(weights, 1);
  ASSERT_EQ(sums.getNumTilesHeld(), rows);
  for (int r = 0; r < rows; ++r) {
    CTile expected = inputs.getTileByFlatIndex(r).getMultiplyRaw(weights.getTileByFlatIndex(r));
    for (int t = 1; t < terms; ++t)
      expected.add(inputs.getTileByFlatIndex(r + rows * t)
                       .getMultiplyRaw(weights.getTileByFlatIndex(r + rows * t)));
    expected.relinearize();
    expected.rescale();
    EXPECT_TRUE(sameWords(sealOf(sums.getTileByFlatIndex(r).getAbstractCiphertext()),
                          sealOf(expected.getAbstractCiphertext())))
        << "row " << r;
  }
  const DoubleTensor expected = tensorOf({rows, 1, batch}, [&](const std::vector<int>& at) {
    double sum = 0;
    for (int t = 0; t < terms; ++t)
      sum += x.at(at[0], t, at[2]) * w.at(at[0], t, 0);
    return sum;
  });
  expectNear(decrypted(sums), expected, 1e-3);
}

// The mockup keeps the loop: numpy's values.
TEST_F(CiphertextProductSumsTest, TheMockupGivesNumpysValues)
{
  const auto mockup = makeMockup16();
  for (const SumCase& c : sumCases()) {
    SCOPED_TRACE(c.name);
    const Layer layer = layerOf(*mockup, c);
    expectNear(decrypted(layer.inputs.getMultiplyAndSum(layer.weights, c.dim)), layer.expected, 1e-9);
  }
}

// The backend operation itself: SEAL's sums against the default's loop over
// the same ciphertexts, word for word, with and without the team; operands
// of other sizes or levels take the loop.
TEST_F(CiphertextProductSumsTest, TheSealOperationEqualsTheDefaultLoop)
{
  const SumCase c{"rows", 1, 4, 11, false};
  const Layer layer = layerOf(*seal, c);
  std::vector<const AbstractCiphertext*> inputs;
  for (int t = 0; t < c.terms; ++t)
    inputs.push_back(&inputTile(layer, t).getAbstractCiphertext());
  std::vector<const AbstractCiphertext*> weights;
  for (int o = 0; o < c.outputs; ++o) {
    for (int t = 0; t < c.terms; ++t)
      weights.push_back(&weightTile(layer, c, o, t).getAbstractCiphertext());
  }
  const AbstractCiphertext& first = *inputs[0];
  ASSERT_TRUE(first.sumsProductsAtOnce(*weights[0]));
  const auto expectLoopsWords = [&](const std::vector<const AbstractCiphertext*>& in,
                                    const std::vector<const AbstractCiphertext*>& w, bool parallel,
                                    const std::string& what) {
    const auto sums = first.getProductSumsRaw(in, w, parallel);
    const auto loop = first.AbstractCiphertext::getProductSumsRaw(in, w, false);
    ASSERT_EQ(sums.size(), static_cast<size_t>(c.outputs)) << what;
    for (int o = 0; o < c.outputs; ++o)
      EXPECT_TRUE(sameWords(sealOf(*sums[o]), sealOf(*loop[o]))) << what << ", output " << o;
  };
  expectLoopsWords(inputs, weights, false, "serial");
  expectLoopsWords(inputs, weights, true, "parallel");

  // An input of three polynomials (its scale set back to the others').
  CTile squared = inputTile(layer, 1).getMultiplyRaw(inputTile(layer, 1));
  squared.setScale(inputTile(layer, 1).getScale());
  std::vector<const AbstractCiphertext*> mixed = inputs;
  mixed[1] = &squared.getAbstractCiphertext();
  expectLoopsWords(mixed, weights, true, "mixed sizes");

  // Inputs at two levels, each with weights at its own: the loop's products
  // are at two levels, which its additions refuse; so do the sums.
  CTile lowerInput = inputTile(layer, 2);
  lowerInput.setChainIndex(lowerInput.getChainIndex() - 1);
  std::vector<CTile> lowerWeights;
  for (int o = 0; o < c.outputs; ++o) {
    lowerWeights.push_back(weightTile(layer, c, o, 2));
    lowerWeights.back().setChainIndex(lowerInput.getChainIndex());
  }
  std::vector<const AbstractCiphertext*> levels = inputs;
  levels[2] = &lowerInput.getAbstractCiphertext();
  std::vector<const AbstractCiphertext*> levelWeights = weights;
  for (int o = 0; o < c.outputs; ++o)
    levelWeights[o * c.terms + 2] = &lowerWeights[o].getAbstractCiphertext();
  const std::string loopMessage =
      messageOf([&] { first.AbstractCiphertext::getProductSumsRaw(levels, levelWeights, false); });
  EXPECT_NE(loopMessage, "<no exception>");
  EXPECT_EQ(messageOf([&] { first.getProductSumsRaw(levels, levelWeights, true); }), loopMessage);
}

// CTile's helper takes the backend's sums only for operands of one context at
// one chain index that the backend sums at once; else it leaves the loop to
// the caller.
TEST_F(CiphertextProductSumsTest, TheTileHelperDeclinesWhatTheLoopMustDo)
{
  const SumCase c{"rows", 1, 2, 3, false};
  const Layer layer = layerOf(*seal, c);
  std::vector<const CTile*> inputs;
  for (int t = 0; t < c.terms; ++t)
    inputs.push_back(&inputTile(layer, t));
  std::vector<const CTile*> weights;
  for (int o = 0; o < c.outputs; ++o) {
    for (int t = 0; t < c.terms; ++t)
      weights.push_back(&weightTile(layer, c, o, t));
  }
  EXPECT_EQ(CTile::getProductSumsRaw(inputs, weights, false).size(), 2u);
  EXPECT_TRUE(CTile::getProductSumsRaw(inputs, {weights[0]}, false).empty());

  CTile lower = *weights[1];
  lower.setChainIndex(lower.getChainIndex() - 1);
  std::vector<const CTile*> lowered = weights;
  lowered[1] = &lower;
  EXPECT_TRUE(CTile::getProductSumsRaw(inputs, lowered, false).empty());

  const auto mockup = makeMockup16();
  const Layer onMockup = layerOf(*mockup, c);
  std::vector<const CTile*> mockupInputs;
  for (int t = 0; t < c.terms; ++t)
    mockupInputs.push_back(&inputTile(onMockup, t));
  std::vector<const CTile*> mockupWeights;
  for (int o = 0; o < c.outputs; ++o) {
    for (int t = 0; t < c.terms; ++t)
      mockupWeights.push_back(&weightTile(onMockup, c, o, t));
  }
  EXPECT_TRUE(CTile::getProductSumsRaw(mockupInputs, mockupWeights, false).empty());
  // Operands of two contexts.
  std::vector<const CTile*> twoContexts = weights;
  twoContexts[0] = mockupWeights[0];
  EXPECT_TRUE(CTile::getProductSumsRaw(inputs, twoContexts, false).empty());
}
