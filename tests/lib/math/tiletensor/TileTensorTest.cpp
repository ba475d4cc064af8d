/*
 * Tests a column-major grid of cells and the ciphertext and plaintext tile tensors, mostly on a
 * context of 16 slots. The fixture encrypts one tensor of two tiles, which the tests query, print,
 * move between devices or copy as the target of a load. The load tests write a header and a
 * hand-made base record into a stream, so they can describe invalid states, and then check what
 * the target holds. The last tests cover sleeping on a context without data, where saves and loads
 * are only counted, and the refusal of that simulation on a mockup.
 */
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TensorIterator.h"
#include "math/impl/TileArray.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::bytesOf;
using vostrine::testing::CerrCapture;
using vostrine::testing::contains;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

namespace {

/// A mockup context and the tensor A = 0..31 as (4, 8) over tiles of 4 x 4.
class TileTensorTest : public ::testing::Test
{
protected:
  // Members are initialized in the order of declaration, and a is encrypted with he and layout, so
  // it has to stay below both.
  std::shared_ptr<MockupContext> he = makeMockup16();
  TTShape layout = TTShape({4, 4});
  CTileTensor a = encrypted(*he, layout, arange({4, 8}));

  std::string infoOf(const TileTensor& t, const std::string& title = "") const
  {
    std::ostringstream out;
    t.printInfo(title, out);
    return out.str();
  }
};

} // namespace

TEST(TileArrayTest, ColumnMajorGridOfAnyRank)
{
  TileArray<int> rank1({5}, 7);
  EXPECT_EQ(rank1.size(), 5);
  EXPECT_EQ(rank1.getStrides(), (std::vector<size_t>{1}));
  EXPECT_EQ(rank1.at(std::vector<int>{4}), 7);

  // The first index runs fastest, so the strides are 1, 3 and 3 * 2 = 6, and (2, 1, 3) lands on 2
  // + 1 * 3 + 3 * 6 = 23, the last of the 24 cells.
  TileArray<int> grid({3, 2, 4}, 0);
  EXPECT_EQ(grid.getStrides(), (std::vector<size_t>{1, 3, 6}));
  EXPECT_EQ(grid.flatIndex({2, 1, 3}), 23u);
  grid.at(std::vector<int>{2, 1, 3}) = 9;
  EXPECT_EQ(grid.at(23), 9);
  EXPECT_THROW(grid.at(24), std::out_of_range);
  EXPECT_THROW(grid.at(-1), std::out_of_range);
  // Taken as a flat index, (3, 0, 0) would be 3 and lie inside the grid, so each coordinate has to
  // be checked against its own extent. The next line gives too few coordinates for the rank.
  EXPECT_THROW(grid.at(std::vector<int>{3, 0, 0}), std::out_of_range);
  EXPECT_THROW(grid.at(std::vector<int>{0, 0}), std::out_of_range);
}

TEST(TileArrayTest, ReshapeKeepsCellsByFlatIndex)
{
  TileArray<int> grid({2, 2}, 0);
  for (int i = 0; i < 4; ++i)
    grid.at(i) = i + 1;
  // Growing from 2 x 2 to 3 x 2 keeps flat positions, not coordinates: the value 3 at flat index 2
  // goes from (0, 1) to (2, 0). Only the new cells 4 and 5 take the fill value.
  grid.reshape({3, 2}, -1);
  EXPECT_EQ(grid.getExtents(), (std::vector<int>{3, 2}));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(grid.at(i), i + 1);
  EXPECT_EQ(grid.at(4), -1);
  EXPECT_EQ(grid.at(5), -1);
  // Shrinking drops the cells past the new size and leaves the first three alone, so the fill
  // value 0 appears nowhere.
  grid.reshape({3}, 0);
  EXPECT_EQ(grid.size(), 3);
  EXPECT_EQ(grid.at(2), 3);

  // Refused extents change nothing.
  EXPECT_THROW(grid.reshape({2, 0}, 0), std::invalid_argument);
  EXPECT_THROW(grid.reshape({-1}, 0), std::invalid_argument);
  // The product is 2^32, which wraps to 0 in 32-bit arithmetic, so a size check done in that width
  // would miss it.
  EXPECT_THROW(grid.reshape({65536, 65536}, 0), std::invalid_argument);
  // The grid holds 3 cells here and 2 x 2 would need 4; unlike reshape, setExtents gets no fill
  // value for a further cell.
  EXPECT_THROW(grid.setExtents({2, 2}), std::invalid_argument);
  EXPECT_EQ(grid.getExtents(), (std::vector<int>{3}));

  // The moved-from grid must report itself empty with rank 0, so that its extents never describe
  // cells it has given away.
  TileArray<int> moved(std::move(grid));
  EXPECT_EQ(moved.size(), 3);
  EXPECT_TRUE(grid.empty());
  EXPECT_EQ(grid.getRank(), 0);
}

TEST_F(TileTensorTest, EncodedArangeHasTwoTiles)
{
  // Both dimensions use tiles of 4, so the sizes 4 and 8 need 1 x 2 tiles.
  EXPECT_EQ(a.getShape().toString(), "[4/4, 8/4]");
  EXPECT_EQ(a.getNumUsedTiles(), 2);
  EXPECT_TRUE(a.getIsPacked());
  EXPECT_EQ(a.getChainIndex(), 6);
  EXPECT_EQ(a.getCurrentDevice(), Device(DEVICE_CPU, 0));
}

TEST_F(TileTensorTest, TileIndicesToFlatIndex)
{
  // The tile counts per dimension are 3, 2, 4 and 1. The last dimension is there to fill the 16
  // slots, and because it has a single tile its index may be left out, as the first of the two
  // calls does.
  CTileTensor grid(*he, shapeOf({TTDim(3, 1), TTDim(2, 1), TTDim(4, 1), TTDim(1, 16)}));
  EXPECT_EQ(grid.tileIndsToFlatInd({2, 1, 3}), 23);
  EXPECT_EQ(grid.tileIndsToFlatInd({2, 1, 3, 0}), 23);

  CTileTensor row(*he, shapeOf({TTDim(3, 1), TTDim(1, 16)}));
  EXPECT_EQ(row.tileIndsToFlatInd({2}), 2);
  CTileTensor single(*he, shapeOf({TTDim(1, 1), TTDim(16, 16)}));
  EXPECT_EQ(single.tileIndsToFlatInd({}), 0);

  // A refused index also writes details to the error stream; capturing them keeps the test output
  // quiet and lets the dimension be checked below.
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { grid.tileIndsToFlatInd({1}); }),
            "Accessing a tensor with 1 indices, but the tensor has additional non-trivial "
            "dimensions");
  EXPECT_TRUE(contains(quiet.text(), "In dimension 1: "));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { grid.tileIndsToFlatInd({0, 0, 0, 0, 0}); }),
            "Accessing a tensor with too many indices: 5");
  // Dimension 1 has two tiles, so index 2 is the first one out of range, although the same number
  // is legal in dimensions 0 and 2.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { grid.tileIndsToFlatInd({0, 2, 0}); }),
            "Accessing a tensor with illegal tile index 2");
  // A tensor with one non-trivial dimension reports a bad index with a message of its own.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { row.tileIndsToFlatInd({3}); }),
            "Accessing order 1 tensor with illegal tile index 3");
}

TEST_F(TileTensorTest, PackedStateQueries)
{
  // A shape alone holds no tiles. With no lazy mode set, queries that need tiles throw, while the
  // memory estimate answers -1 instead.
  CTileTensor unpacked(*he, shapeOf({TTDim(4, 4), TTDim(8, 4)}));
  EXPECT_EQ(unpacked.getEstimatedMemoryUsageBytes(), -1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.getNumUsedTiles(); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.getCurrentDevice(); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.reinterpretOriginalSize(0, 2); }),
            "This tile tensor has not been packed");

  // A lazy tensor answers its tile count while it sleeps.
  unpacked.setLazyMode(LAZY_LOADING);
  EXPECT_EQ(unpacked.getNumUsedTiles(), 2);
  EXPECT_EQ(unpacked.getEstimatedMemoryUsageBytes(), -1);

  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.reinterpretOriginalSize(2, 3); }),
            "Given dim 2 doesn't exists");
}

TEST_F(TileTensorTest, PrintInfo)
{
  // The memory reads -0.00 because a tiny negative estimate is rounded to two decimals; the -1
  // byte of an unpacked tensor looks the same in gigabytes.
  EXPECT_EQ(infoOf(a), "[C] [4/4, 8/4] tiles=2 ci=6 memory=-0.00 GB dev=CPU\n");
  EXPECT_EQ(infoOf(a, "a"), "a: [C] [4/4, 8/4] tiles=2 ci=6 memory=-0.00 GB dev=CPU\n");

  PTileTensor p(*he);
  // The plaintext is encoded at chain index 4, below the 6 of the encrypted tensor, so the printed
  // ci must come from this tensor and not from the context.
  TTEncoder(*he).encode(p, layout, arange({4, 8}), 4);
  EXPECT_EQ(infoOf(p), "[P] [4/4, 8/4] tiles=2 ci=4 memory=-0.00 GB dev=CPU\n");

  CTileTensor asleep(*he, shapeOf({TTDim(4, 4), TTDim(8, 4)}));
  asleep.setLazyMode(LAZY_LOADING);
  // With no tiles to ask, the chain index comes from this stored value, and the line ends in a
  // note instead of a device.
  asleep.setLazyChainIndex(5);
  EXPECT_EQ(infoOf(asleep), "[C] [sleep] [4/4, 8/4] tiles=2 ci=5 memory=-0.00 GB[not packed]\n");

  // The stream's own format is kept.
  std::ostringstream out;
  // Seven differs from the stream default of 6, so resetting to the default would be noticed as
  // well as leaving the two decimals of the memory field behind.
  out.precision(7);
  a.printInfo("", out);
  EXPECT_EQ(out.precision(), 7);
  EXPECT_FALSE(out.flags() & std::ios::fixed);
}

TEST_F(TileTensorTest, PrintTtInfo)
{
  std::ostringstream out;
  TileTensor::printTtInfo(nullptr, "t", out);
  EXPECT_EQ(out.str(), "t:  not initialized\n");
  out.str("");
  TileTensor::printTtInfo(nullptr, "", out);
  EXPECT_EQ(out.str(), " not initialized\n");
  out.str("");
  TileTensor::printTtInfo(std::make_shared<CTileTensor>(a), "t", out);
  EXPECT_EQ(out.str(), infoOf(a, "t"));
}

TEST_F(TileTensorTest, BaseRecordRoundTrip)
{
  CTileTensor src(*he, shapeOf({TTDim(4, 4), TTDim(3, 4, 1, true)}));
  src.setLazyMode(LAZY_LOADING);
  src.setLazyChainIndex(3);
  src.setLazyLoadFile("some/file.bin");
  std::stringstream saved;
  src.save(saved);

  // The receiver starts with nothing but the context, so whatever it reports afterwards was read
  // from the stream.
  CTileTensor loaded(*he);
  loaded.load(saved);
  EXPECT_EQ(loaded.getShape(), src.getShape());
  EXPECT_FALSE(loaded.getIsPacked());
  EXPECT_EQ(loaded.getLazyMode(), LAZY_LOADING);
  EXPECT_EQ(loaded.getLazyChainIndex(), 3);
  EXPECT_EQ(loaded.getLazyLoadFile(), "some/file.bin");
  EXPECT_EQ(loaded.getNumTilesHeld(), 0);
}

TEST_F(TileTensorTest, RefusedBaseRecordsLeaveTheTensorAsItWas)
{
  const TTShape complete = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  // This shape has 2048 * 1024 = 2^21 tiles, twice the most a record may describe.
  const TTShape huge = shapeOf({TTDim(2048, 1), TTDim(1024, 1), TTDim(1, 16)});
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a".
  const std::string nul("a\0b", 3);
  struct Case
  {
    std::string name;
    std::string body;
  };
  // The arguments after the shape are the packed flag, lazy mode, chain index and file name. The
  // name of 10240 characters is one longer than the longest accepted one. In the last case the
  // base record itself is well formed and the stream ends where the tiles should begin, so the
  // refusal comes late and must still leave the target untouched.
  const std::vector<Case> cases{
      {"lazy mode outside the enum", baseRecord(complete, false, 3, -1, "")},
      {"negative lazy mode", baseRecord(complete, false, -1, -1, "")},
      {"chain index below -1", baseRecord(complete, false, 0, -2, "")},
      {"packed incomplete shape", baseRecord(layout, true, 0, -1, "")},
      {"too many tiles", baseRecord(huge, false, 0, -1, "")},
      {"sleeping without a file", baseRecord(complete, false, 2, 4, "")},
      {"NUL in the file name", baseRecord(complete, false, 2, 4, nul)},
      {"file name too long", baseRecord(complete, false, 2, 4, std::string(10240, 'x'))},
      {"truncated", baseRecord(complete, false, 0, -1, "").substr(0, 20)},
      {"packed without its tiles", baseRecord(complete, true, 0, -1, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor target(a);
    std::stringstream in;
    // The header is valid for this class and context, so the refusal has to come from the body.
    SaveableHeader("CTileTensor", he->getContextId()).save(in);
    in << c.body;
    EXPECT_ANY_THROW(target.load(in));
    EXPECT_EQ(target.getShape(), a.getShape());
    EXPECT_TRUE(target.getIsPacked());
    EXPECT_EQ(target.getLazyMode(), NONE);
    EXPECT_EQ(target.getNumTilesHeld(), 2);
    // Comparing decrypted values shows that the tiles themselves survived, which the shape and the
    // tile count could not.
    expectNear(decrypted(target), arange({4, 8}));
  }
}

TEST_F(TileTensorTest, UnpackedRecordOfManyTilesBuildsNoTiles)
{
  // A record of a few bytes whose shape has the most tiles a record may describe.
  const TTShape many = shapeOf({TTDim(1024, 1), TTDim(1024, 1), TTDim(1, 16)});
  // 1024 * 1024 tiles is exactly the limit, and the assertion ties this shape to the constant
  // should that ever change.
  ASSERT_EQ(many.getNumUsedTiles(), TileTensor::MAX_LOADED_TILES);
  const auto expectNoTilesAfterLoad = [&](auto& target) {
    std::stringstream in;
    SaveableHeader(target.getClassName(), he->getContextId()).save(in);
    in << baseRecord(many, false, 0, -1, "");
    target.load(in);
    EXPECT_EQ(target.getShape(), many);
    EXPECT_FALSE(target.getIsPacked());
    EXPECT_EQ(target.getNumTilesHeld(), 0);
  };
  // This target holds two tiles before the load, so finding none afterwards also shows that the
  // old ones were dropped.
  CTileTensor c(a);
  expectNoTilesAfterLoad(c);
  PTileTensor p(*he, a.getShape());
  expectNoTilesAfterLoad(p);
}

TEST_F(TileTensorTest, AcceptedBaseRecordAtTheNameLimit)
{
  // The stored length counts the terminating zero byte.
  const std::string name(10239, 'x');
  std::stringstream in;
  SaveableHeader("CTileTensor", he->getContextId()).save(in);
  in << baseRecord(shapeOf({TTDim(4, 4), TTDim(8, 4)}), false, 2, 4, name);
  CTileTensor target(*he);
  target.load(in);
  EXPECT_EQ(target.getLazyLoadFile(), name);
}

TEST_F(TileTensorTest, RecordsWhoseTilesDoNotHoldTheContextsSlotsAreRefused)
{
  // Four values in one tile of the context's 16 slots: read as 4-slot tiles,
  // a sum over the dimension would add slots that hold no element.
  CTile ctile(*he);
  Encoder(*he).encodeEncrypt(ctile, std::vector<double>{0, 1, 2, 3});
  PTile ptile(*he);
  Encoder(*he).encode(ptile, std::vector<double>{0, 1, 2, 3});
  // The record of a lazily encoded plaintext goes on with its raw values: a false flag, then the
  // saved tensor of 0 to 3.
  const std::string rawValues = bytesOf([](std::ostream& out) {
    BinIoUtils::writeBool(out, false);
    arange({4}).save(out);
  });
  const std::string slots4 = "Input stream is corrupt: Tile Tensor shape defines tiles with "
                             "incompatible number of slots (4 slots, while 16 were expected)";
  const std::string slots32 = "Input stream is corrupt: Tile Tensor shape defines tiles with "
                              "incompatible number of slots (32 slots, while 16 were expected)";
  struct Case
  {
    std::string name;
    std::string className;
    LazyMode mode;
    bool packed;
    std::string tail; // what follows the base record
    // Equal tile counts let the same tail follow either shape, so the slots per tile are what
    // separates a refused record from an accepted one. For example, (4, 16) and (4, 4) both take
    // one tile, of 16 and of 4 slots.
    TTShape fitting;  // has as many tiles as misfit
    TTShape misfit;
    std::string message;
  };
  const std::vector<Case> cases{
      {"packed ciphertext tiles", "CTileTensor", NONE, true, savedBytes(ctile),
       shapeOf({TTDim(4, 16)}), shapeOf({TTDim(4, 4)}), slots4},
      {"packed plaintext tiles", "PTileTensor", NONE, true, savedBytes(ptile),
       shapeOf({TTDim(4, 16)}), shapeOf({TTDim(4, 4)}), slots4},
      {"sleeping ciphertext tensor", "CTileTensor", LAZY_LOADING, false, "", layout,
       TTShape({4, 8}), slots32},
      {"sleeping plaintext tensor", "PTileTensor", LAZY_LOADING, false, "",
       shapeOf({TTDim(4, 4), TTDim(8, 4)}), shapeOf({TTDim(4, 4), TTDim(8, 8)}), slots32},
      {"lazily encoded plaintext tensor", "PTileTensor", LAZY_ENCODING, false, rawValues,
       shapeOf({TTDim(4, 16)}), shapeOf({TTDim(4, 4)}), slots4},
      {"unpacked tensor of another layout", "CTileTensor", NONE, false, "", TTShape({2, 8}),
       TTShape({2, 2}), slots4},
      {"tiles beyond every context", "CTileTensor", NONE, false, "", shapeOf({TTDim(1, 16)}),
       shapeOf({TTDim(1, 1 << 28)}),
       "Input stream is corrupt: tiles of 268435456 slots exceed the most slots a context may "
       "have (16777216)"},
  };
  PTileTensor plain(*he);
  TTEncoder(*he).encode(plain, layout, arange({4, 8}, 50));
  for (bool mappings : {false, true}) {
    const TileMappingsSetTo flag(mappings);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (mappings ? " with tile mappings" : ""));
      const auto record = [&](const TTShape& shape) {
        return bytesOf([&](std::ostream& out) {
          SaveableHeader(c.className, he->getContextId()).save(out);
          // The lazy records carry chain index 3 and the others -1. A file name goes only with
          // lazy loading, where a record without one would be refused for that reason instead.
          out << baseRecord(shape, c.packed, c.mode, c.mode == NONE ? -1 : 3,
                            c.mode == LAZY_LOADING ? "t.bin" : "")
              << c.tail;
        });
      };
      // The receiver is taken by value, so each case starts from a fresh tensor that holds tiles.
      // Comparing its saved bytes before and after covers all the state that is written out, not
      // just what the getters show.
      const auto expectRefusedAndFittingLoaded = [&](auto receiver) {
        const std::string before = savedBytes(receiver);
        std::istringstream misfit(record(c.misfit));
        EXPECT_EQ(messageOf<std::runtime_error>([&] { receiver.load(misfit); }), c.message);
        EXPECT_EQ(savedBytes(receiver), before);

        // The fitting record is the control: it loads into an empty tensor of the same type, so
        // the refusal above is not due to a malformed header or tail.
        decltype(receiver) loaded(*he);
        std::istringstream fitting(record(c.fitting));
        loaded.load(fitting);
        EXPECT_EQ(loaded.getShape(), c.fitting);
        EXPECT_EQ(loaded.getIsPacked(), c.packed);
        EXPECT_EQ(loaded.getLazyMode(), c.mode);
      };
      if (c.className == "CTileTensor")
        expectRefusedAndFittingLoaded(CTileTensor(a));
      else
        expectRefusedAndFittingLoaded(PTileTensor(plain));
    }
  }

  // The packed ciphertext of the fitting shape holds the four values.
  std::stringstream in;
  SaveableHeader("CTileTensor", he->getContextId()).save(in);
  in << baseRecord(shapeOf({TTDim(4, 16)}), true, NONE, -1, "") << savedBytes(ctile);
  CTileTensor loaded(*he);
  loaded.load(in);
  // The sum over the dimension is 0 + 1 + 2 + 3 = 6.
  EXPECT_NEAR(decrypted(loaded.getSumOverDim(0)).at(0), 6, 1e-6);
}

TEST_F(TileTensorTest, DimensionMetadata)
{
  // Size 3 on a tile of 4 leaves one slot unused, while size 4 fills its tile.
  CTileTensor t(*he, shapeOf({TTDim(3, 4), TTDim(4, 4)}));
  t.setDimUnknown(0);
  EXPECT_TRUE(t.getShape().getDim(0).getAreUnusedSlotsUnknown());
  // A dimension without unused slots stays as it is.
  t.setDimUnknown(1);
  EXPECT_FALSE(t.getShape().getDim(1).getAreUnusedSlotsUnknown());
  CerrCapture quiet;
  EXPECT_THROW(t.setDimUnknown(2), std::invalid_argument);
}

TEST_F(TileTensorTest, ToDeviceMovesEveryTile)
{
  a.toDevice(DEVICE_GPU, 0);
  EXPECT_EQ(a.getCurrentDevice().first, DEVICE_GPU);
  // Tile 1 is the last one, so a move that stopped after the first tile would show here.
  EXPECT_EQ(a.getTileByFlatIndex(1).getCurrentDevice().first, DEVICE_GPU);
  a.toDevice(DEVICE_CPU, 0);
  EXPECT_EQ(a.getTileByFlatIndex(1).getCurrentDevice().first, DEVICE_CPU);
}

TEST(TileTensorFakeLazyTest, DataLessContextCountsSleepAndWakeUp)
{
  auto he = makeEmpty16();
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "ciphertext" : "plaintext");
    // Counting has to begin anew in each round: the plaintext round expects no ciphertext saves,
    // although the round before it counted two.
    he->startOperationCountTrack();
    PTileTensor p(*he);
    TTEncoder(*he).encode(p, TTShape({4, 4}), arange({4, 8}), 5);
    CTileTensor c(*he);
    TTEncoder(*he).encrypt(c, p);
    TileTensor& t = encrypted ? static_cast<TileTensor&>(c) : static_cast<TileTensor&>(p);
    t.setLazyMode(LAZY_LOADING);
    t.setLazyLoadFile("never-written.bin");
    t.sleep(true);
    EXPECT_FALSE(t.getIsPacked());
    // The tiles are gone by now, so the index 5 must have been remembered when the tensor went to
    // sleep.
    EXPECT_EQ(t.getChainIndex(), 5);
    t.wakeup();
    EXPECT_TRUE(t.getIsPacked());
    EXPECT_FALSE(boost::filesystem::exists("never-written.bin"));

    const RunStats& stats = *he->getRunStats();
    // Operations are counted per tile, and 4 x 8 values on tiles of 4 x 4 make two saves and two
    // loads at chain index 5.
    EXPECT_EQ(stats.getOperationCount(encrypted ? RunStats::cSave : RunStats::pSave, 5), 2);
    EXPECT_EQ(stats.getOperationCount(encrypted ? RunStats::cLoad : RunStats::pLoad, 5), 2);
    EXPECT_EQ(stats.getOperationCount(encrypted ? RunStats::pSave : RunStats::cSave), 0);
  }
}

TEST(TileTensorFakeLazyTest, SimulatedSaveNeedsADataLessLazyPackedTensor)
{
  // A mockup is not data-less: its sleeping tensors write real files.
  auto he = makeMockup16();
  // Deriving from the tensor class gives the test a way to call the simulated save directly,
  // without going through sleep.
  struct Probe : CTileTensor
  {
    using CTileTensor::CTileTensor;
    void simulateSave() { fakeSaveToFile(); }
  };
  Probe probe(*he);
  // The probe is neither packed nor lazy, yet the expected condition is the one on the context, so
  // that check has to be reached first.
  expectAssertion([&] { probe.simulateSave(); }, "math/TileTensor.cpp", "fakeSaveToFile",
                  "he->getTraits().getIsDebugEmpty()");
}
