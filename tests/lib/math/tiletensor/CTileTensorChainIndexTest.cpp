#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/RunStats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::messageOf;

namespace {

/// The chain index of every tile held.
std::vector<int> tileChainIndexes(const CTileTensor& t)
{
  std::vector<int> res;
  for (int i = 0; i < t.getNumTilesHeld(); ++i)
    res.push_back(t.getTileByFlatIndex(i).getChainIndex());
  return res;
}

/// A mockup of 16 slots and top chain index 6; X = 0..47 as (12, 4) on
/// [12/4, 4/4] (3 tiles), and a complex-packed tensor P = 1..32 as (4, 8) on
/// [4/4, 8(c)/4], whose slots hold elements in both parts.
class CTileTensorChainIndexTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup16();
  const DoubleTensor valuesX = arange({12, 4});
  CTileTensor x = encrypted(*he, shapeOf({TTDim(12, 4), TTDim(4, 4)}), valuesX);
  const DoubleTensor valuesP = arange({4, 8}, 1);
  CTileTensor p =
      encrypted(*he, shapeOf({TTDim(4, 4), TTDim(8, 4, 1, false, false, true)}), valuesP);
};

} // namespace

TEST_F(CTileTensorChainIndexTest, SettingAndReducing)
{
  x.reduceChainIndex();
  EXPECT_EQ(tileChainIndexes(x), (std::vector<int>{5, 5, 5}));
  x.setChainIndex(3);
  EXPECT_EQ(tileChainIndexes(x), (std::vector<int>{3, 3, 3}));
  CTileTensor y = encrypted(*he, x.getShape(), valuesX);
  y.setChainIndex(x);
  EXPECT_EQ(tileChainIndexes(y), (std::vector<int>{3, 3, 3}));
  expectNear(decrypted(x), valuesX);

  // A refused tile leaves every tile as it was.
  x.getTileByFlatIndexImpl(2).setChainIndex(1);
  EXPECT_ANY_THROW(x.setChainIndex(2));
  EXPECT_EQ(tileChainIndexes(x), (std::vector<int>{3, 3, 1}));

  // A lazy tensor records the chain index; asleep, it records only that.
  y.setLazyMode(LAZY_LOADING);
  y.setChainIndex(2);
  EXPECT_EQ(y.getLazyChainIndex(), 2);
  EXPECT_EQ(tileChainIndexes(y), (std::vector<int>{2, 2, 2}));
  y.setLazyLoadFile("never-written");
  y.sleep(false);
  y.setChainIndex(1);
  EXPECT_EQ(y.getChainIndex(), 1);
  EXPECT_EQ(y.getNumTilesHeld(), 0);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { y.reduceChainIndex(); }),
            "This tile tensor has not been packed");
}

TEST_F(CTileTensorChainIndexTest, AligningTiles)
{
  x.getTileByFlatIndexImpl(0).setChainIndex(5);
  x.getTileByFlatIndexImpl(1).setChainIndex(3);
  x.getTileByFlatIndexImpl(2).setChainIndex(4);
  x.alignChainIndexes();
  EXPECT_EQ(tileChainIndexes(x), (std::vector<int>{3, 3, 3}));
  expectNear(decrypted(x), valuesX);
  x.alignChainIndexes();
  EXPECT_EQ(tileChainIndexes(x), (std::vector<int>{3, 3, 3}));
}

TEST_F(CTileTensorChainIndexTest, AdjustingAndReEncrypting)
{
  for (CTileTensor* t : {&x, &p}) {
    const DoubleTensor& values = t == &x ? valuesX : valuesP;
    t->setChainIndex(2);
    t->adjustChainIndex(5);
    EXPECT_EQ(t->getChainIndex(), 5);
    expectNear(decrypted(*t), values);
    t->adjustChainIndex(4);
    EXPECT_EQ(t->getChainIndex(), 4);

    t->setChainIndex(1);
    t->reEncrypt();
    EXPECT_EQ(t->getChainIndex(), 6);
    expectNear(decrypted(*t), values);

    t->setChainIndex(1);
    t->fakeBootstrap();
    EXPECT_EQ(t->getChainIndex(), 6);
    expectNear(decrypted(*t), values);
  }

  // Above the top chain index: refused after the re-encryption, which is dropped.
  x.setChainIndex(2);
  EXPECT_ANY_THROW(x.adjustChainIndex(7));
  EXPECT_EQ(tileChainIndexes(x), (std::vector<int>{2, 2, 2}));
  expectNear(decrypted(x), valuesX);
}

TEST_F(CTileTensorChainIndexTest, ScaleOfTheFirstTile)
{
  EXPECT_EQ(x.getScale(), x.getTileByFlatIndex(0).getScale());
  const CTileTensor unpacked(*he, x.getShape());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.getScale(); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.getSize(); }),
            "This tile tensor has not been packed");
}

// ----- Bootstrapping -----

namespace {

/// A bootstrappable mockup (minimum chain index 1, bootstrapped to 4),
/// counting operations, that bootstraps tiles in pairs when pairs is set.
std::shared_ptr<MockupContext> makeBootstrappable(bool pairs)
{
  auto he = mocktest::makeMockup(
      {.slots = 16, .depth = 6, .bootstrap = mocktest::bootstrapConfigWith(1, 4)});
  if (pairs)
    enableBootstrapInPairs(*he);
  he->startOperationCountTrack();
  return he;
}

} // namespace

TEST(CTileTensorBootstrapTest, TilesAloneOrInPairs)
{
  struct Case
  {
    bool pairs;
    int rows;
    int bootstraps;
    int pairBootstraps;
  };
  for (const Case& c : {Case{false, 20, 5, 0}, Case{true, 20, 1, 2}, Case{true, 16, 0, 2},
                        Case{true, 4, 1, 0}}) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.pairs ? " rows in pairs" : " rows"));
    auto he = makeBootstrappable(c.pairs);
    const DoubleTensor values = arange({c.rows, 4});
    CTileTensor t = encrypted(*he, shapeOf({TTDim(c.rows, 4), TTDim(4, 4)}), values, 1);
    he->getStatsAndClear();
    t.bootstrap();
    EXPECT_EQ(tileChainIndexes(t), std::vector<int>(c.rows / 4, 4));
    expectNear(decrypted(t), values);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::bootstrap), c.bootstraps);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::bootstrapReal), c.pairBootstraps);
  }

  // A context without bootstrapping leaves the tensor as it was.
  auto plain = makeMockup16();
  CTileTensor t = encrypted(*plain, shapeOf({TTDim(8, 4), TTDim(4, 4)}), arange({8, 4}), 2);
  EXPECT_ANY_THROW(t.bootstrap());
  EXPECT_EQ(tileChainIndexes(t), (std::vector<int>{2, 2}));
}
