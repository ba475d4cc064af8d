/*
 * Checks the layers of rotated diagonals that stand in for the dense slot transform, on an 8-slot
 * mockup context. A layer maps a rotation r to a diagonal D_r, and applyInTheClear gives the plain
 * result that merged, joined and encrypted layers are compared with. Before it is applied to a
 * ciphertext, a layer goes through encodeLayer and createRotationDependencyMap. The last test
 * compares the layered route with the dense matrices.
 */
#include "BootstrapTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/impl/FunctionalMatrix.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace vostrine {
namespace {

using bstest::configWith;
using testing::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Values = std::vector<std::complex<double>>;

std::set<int> rotationsOf(const FFTLayer& layer)
{
  std::set<int> keys;
  for (const auto& entry : layer.getCoefsByRot())
    keys.insert(entry.first);
  return keys;
}

// y[j] = sum over r of D_r[j] x[(j + r) mod n], in the clear.
Values applyInTheClear(const FFTLayer& layer, const Values& x)
{
  // Keys must lie in 0..n-1, as a negative sum would give a negative index. With n = 8, r = 6 and
  // j = 5 read x[3]. y starts as zeros, so the terms can be added up directly.
  const int n = static_cast<int>(x.size());
  Values y(n);
  for (const auto& [r, diagonal] : layer.getCoefsByRot())
    for (int j = 0; j < n; ++j)
      y[j] += diagonal[j] * x[(j + r) % n];
  return y;
}

Values testVector(int n)
{
  Values x(n);
  for (int j = 0; j < n; ++j)
    x[j] = {std::cos(1.7 * j + 0.3), std::sin(0.9 * j - 1)};
  return x;
}

class BootstrapFftTest : public ::testing::Test
{
protected:
  // The order of these members matters: utils is built from *he and fft from utils, and
  // destruction runs in reverse.
  bstest::ScopedWorkDir workDir;
  std::shared_ptr<bstest::RemodMockupContext> he =
    bstest::bootstrapContext<bstest::RemodMockupContext>(8);
  SealBootstrapUtils utils{*he, configWith(true, true)};
  FFTUtils fft{utils};
};

TEST_F(BootstrapFftTest, ButterflyStagesOfEightSlots)
{
  // A stage of span s combines slots s / 2 apart, which takes rotations s / 2 and 8 - s / 2
  // besides 0: span 4 gives 2 and 6, span 2 gives 1 and 7. The Slot2Coef list runs in the opposite
  // order.
  FFTUtils::Layers layers;
  fft.calculateLayersCoef2Slot(layers, 1.0);
  ASSERT_EQ(layers.size(), 3u);
  // Span 8: e = 4 and n - e = 4 are the same key.
  EXPECT_EQ(rotationsOf(layers[0]), (std::set<int>{0, 4}));
  EXPECT_EQ(rotationsOf(layers[1]), (std::set<int>{0, 2, 6}));
  EXPECT_EQ(rotationsOf(layers[2]), (std::set<int>{0, 1, 7}));

  // layers still holds the three earlier stages; a size of 3 afterwards shows that the call
  // replaces the list and does not append.
  fft.calculateLayersSlot2Coef(layers, 1.0);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(rotationsOf(layers[0]), (std::set<int>{0, 1, 7}));
  EXPECT_EQ(rotationsOf(layers[2]), (std::set<int>{0, 4}));

  fft.calculateLayersSlot2CoefMirror(layers, 2.0);
  ASSERT_EQ(layers.size(), 5u);
  EXPECT_EQ(rotationsOf(layers[0]), (std::set<int>{0}));
  EXPECT_THAT(layers[0].getCoefsByRot().at(0),
              ElementsAre(0.0, std::complex<double>(0, -1), std::complex<double>(0, -1),
                          std::complex<double>(0, -1), std::complex<double>(0, -1),
                          std::complex<double>(0, -1), std::complex<double>(0, -1),
                          std::complex<double>(0, -1)));
  EXPECT_EQ(layers[4].getCoefsByRot().at(0)[3], 2.0 * utils.zeta(3, 1));
}

TEST_F(BootstrapFftTest, DiagonalKeysWrapAroundTheSlotCount)
{
  FFTLayer layer(utils);
  layer.getCoefsForRot(3)[1] = 2.0;
  // Equal addresses prove one shared diagonal, not equal copies: 11 - 8 = 3 and -5 + 8 = 3. The
  // lookups must not add keys either.
  EXPECT_EQ(&layer.getCoefsForRot(3), &layer.getCoefsForRot(11));
  EXPECT_EQ(&layer.getCoefsForRot(3), &layer.getCoefsForRot(-5));
  EXPECT_EQ(layer.getCoefsForRot(11)[1], 2.0);
  EXPECT_EQ(rotationsOf(layer), (std::set<int>{3}));
}

TEST_F(BootstrapFftTest, MergedLayerAppliesTheFirstThenTheSecond)
{
  const Values x = testVector(8);
  FFTUtils::Layers stages;
  fft.calculateLayersCoef2Slot(stages, 0.75);
  FFTLayer merged(utils);
  // Rotations add modulo 8 in a merge, so {0, 4} with {0, 2, 6} can lead to no keys but 0, 2, 4
  // and 6. The receiver acts first, the argument second; swapping them is a different product in
  // general.
  stages[0].mergeWith(stages[1], merged);
  EXPECT_LT(bstest::maxDifference(applyInTheClear(merged, x),
                                  applyInTheClear(stages[1], applyInTheClear(stages[0], x))),
            1e-15);

  // The identity merged with a layer gives that layer.
  FFTLayer identity(utils);
  identity.getCoefsForRot(0).assign(8, 1.0);
  FFTLayer same(utils);
  identity.mergeWith(stages[2], same);
  // Exact comparison works because multiplying by 1.0 does not round.
  EXPECT_EQ(same.getCoefsByRot(), stages[2].getCoefsByRot());

  // Joining the whole list keeps the composition.
  Values sequential = x;
  // This has to run before joinLayers, which overwrites stages with the two merged groups.
  for (const FFTLayer& stage : stages)
    sequential = applyInTheClear(stage, sequential);
  fft.joinLayers(stages);
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_LT(bstest::maxDifference(applyInTheClear(stages[1], applyInTheClear(stages[0], x)),
                                  sequential),
            1e-15);
}

TEST_F(BootstrapFftTest, JoinGroupsTheFirstHalfAndTheRest)
{
  // Layers that each rotate by 1: a group of g layers rotates by g.
  for (const auto& [count, first, second] :
       {std::tuple{9, 4, 5}, std::tuple{14, 7, 7}, std::tuple{2, 1, 1}, std::tuple{3, 1, 2}}) {
    FFTUtils::Layers layers;
    for (int i = 0; i < count; ++i) {
      FFTLayer layer(utils);
      layer.getCoefsForRot(1).assign(8, 1.0);
      layers.push_back(layer);
    }
    // The first group gets count / 2 layers, rounded down, and the second the rest: 9 splits into
    // 4 and 5, 3 into 1 and 2.
    fft.joinLayers(layers);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(rotationsOf(layers[0]), (std::set<int>{first % 8})) << count;
    EXPECT_EQ(rotationsOf(layers[1]), (std::set<int>{second % 8})) << count;
  }
  FFTUtils::Layers single(1, FFTLayer(utils));
  EXPECT_THAT(messageOf<std::invalid_argument>([&] { fft.joinLayers(single); }),
              HasSubstr("joinLayers needs at least two layers"));
}

TEST_F(BootstrapFftTest, DependencyTreeUsesOnlyTheLayersOwnRotations)
{
  FFTLayer layer(utils);
  for (int r : {0, 2, 6})
    layer.getCoefsForRot(r).assign(8, 1.0);
  layer.encodeLayer(20, bstest::SCALE);
  layer.createRotationDependencyMap();
  // A rotation is its parent plus its step, modulo 8: 6 comes straight from 0 by -2, since 0 - 2 +
  // 8 = 6.
  EXPECT_EQ(layer.getRotParent(), (std::map<int, int>{{0, 0}, {2, 0}, {6, 0}}));
  EXPECT_EQ(layer.getRotStep(), (std::map<int, int>{{0, 0}, {2, 2}, {6, -2}}));

  // 3 cannot be reached from 0 directly. With rotation 1 also in the layer, as in
  // LayersApplyToCiphertexts, the same call succeeds, because 3 can then start from 1. The total
  // of 2 in the message includes rotation 0.
  FFTLayer unreachable(utils);
  for (int r : {0, 3})
    unreachable.getCoefsForRot(r).assign(8, 1.0);
  unreachable.encodeLayer(20, bstest::SCALE);
  testing::CoutCapture capture;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unreachable.createRotationDependencyMap(); }),
            "unreachable rotations");
  EXPECT_EQ(capture.text(), "1 unreachable rotations in layer out of 2\n");
}

TEST_F(BootstrapFftTest, LayersApplyToCiphertexts)
{
  const Values x = testVector(8);
  const Encoder encoder(*he);
  CTile c(*he);
  encoder.encodeEncrypt(c, x, 20);

  FFTLayer layer(utils);
  Values d0(8), d3(8);
  for (int j = 0; j < 8; ++j) {
    d0[j] = {0.5 * j, 1};
    d3[j] = {-1, 0.25 * j};
  }
  layer.getCoefsForRot(0) = d0;
  layer.getCoefsForRot(3) = d3;
  layer.getCoefsForRot(1).assign(8, 0.5);
  layer.encodeLayer(20, bstest::SCALE);
  layer.createRotationDependencyMap();
  CTile t = c;
  layer.processCiphertextByLayer(t);
  EXPECT_EQ(t.getChainIndex(), 20);
  EXPECT_LT(bstest::maxDifference(encoder.decryptDecodeComplex(t), applyInTheClear(layer, x)),
            1e-14);

  // A layer of rotation 0 alone never rotates.
  FFTLayer diagonal(utils);
  diagonal.getCoefsForRot(0) = d0;
  diagonal.encodeLayer(20, bstest::SCALE);
  diagonal.createRotationDependencyMap();
  // Leaves the context no rotation before it fails, so the next call passes just because none is
  // requested.
  he->rotationsBeforeFailure = 0;
  CTile u = c;
  EXPECT_NO_THROW(diagonal.processCiphertextByLayer(u));
  he->rotationsBeforeFailure = -1;

  const FFTLayer empty(utils);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { empty.processCiphertextByLayer(u); }),
            "empty layer");
}

TEST_F(BootstrapFftTest, FftCoefficientsToSlotsAreTheDenseOnesBitReversed)
{
  const Values x = testVector(8);
  const Encoder encoder(*he);
  CTile c(*he);
  encoder.encodeEncrypt(c, x, 20);
  BootstrapConfig complex = configWith(false, false);
  complex.supportComplexData = true;
  complex.targetChainIndex = 5;
  const SealBootstrapUtils dense(*he, complex);
  // Guards the literal 19 used below: the dense route gets its input at its encoding chain index,
  // while the FFT route starts at 20.
  ASSERT_EQ(dense.getEncodingChainIndex(), 19);
  CTile lowered = c;
  lowered.setChainIndex(19);
  const auto [re, im] = dense.coef2slot(lowered);
  const Values byMatrix = encoder.decryptDecodeComplex(re);
  const Values byLayers = encoder.decryptDecodeComplex(utils.coef2slotFFT(c).first);
  // The layers leave the bit-reversal permutation undone, so slot 1 is compared with dense slot 4
  // and slot 3 with dense slot 6. The tolerance is relative to dense slot 0, with a tiny absolute
  // floor.
  for (int s = 0; s < 8; ++s)
    EXPECT_NEAR(std::abs(byLayers[s] - byMatrix[FunctionalMatrix::bitReverseIndex(s, 8)]), 0,
                1e-12 * std::abs(byMatrix[0]) + 1e-20)
      << s;
}

} // namespace
} // namespace vostrine
