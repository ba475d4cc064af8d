/*
 * Checks the life of a tile tensor of ciphertexts on a mockup context: building, copying, moving,
 * saving, loading, sleeping to a file, printing and self-checking. Each fixture test starts from
 * the same packed two-tile tensor, changes it or a copy, and judges the result by decrypting, by
 * chain index or by the exact error text. The lazy tests follow one cycle: set the mode, name a
 * file, sleep to drop the tiles, wake to read them back. They also pin down which tensor may write
 * a file when copies name the same one. The last test needs no context and checks a plain rule on
 * slices.
 */
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"
#include "hebase/utils/InternalFlags.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::CoutCapture;
using vostrine::testing::contains;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;
using vostrine::testing::readFile;
using vostrine::testing::ScratchDir;

namespace {

// Handed to expectAssertion with the function name and condition, so a test pins the very
// assertion that fired.
const std::string UNIT = "math/CTileTensor.cpp";

/// A mockup context, A = 0..31 as (4, 8) packed into two tiles of 4 x 4, and
/// a scratch directory for lazy load files.
class CTileTensorTest : public ::testing::Test
{
protected:
  // Members are initialised in the order they are declared, so he, shape and values must stay
  // above a, which is built from them. Destruction runs backwards, so a is gone before the fixture
  // lets go of its context.
  std::shared_ptr<MockupContext> he = makeMockup16();
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const DoubleTensor values = arange({4, 8});
  CTileTensor a = encrypted(*he, shape, values);
  ScratchDir dir{"ctiletensor-test"};

  std::string printed(const CTileTensor& t, Verbosity verbosity, const std::string& title = "")
  {
    std::ostringstream out;
    t.debugPrint(title, verbosity, out);
    return out.str();
  }

  /// Lowers every tile of t by one chain index, leaving its lazy fields alone.
  static void lowerTiles(CTileTensor& t)
  {
    // Only the tiles change here, so a test can tell a chain index read from the tiles from one
    // kept in the lazy field.
    for (int i = 0; i < t.getNumTilesHeld(); ++i)
      t.getTileByFlatIndexImpl(i).reduceChainIndex();
  }
};

/// Turns the lazyGpu internal flag on for one scope.
class LazyGpuOn
{
public:
  LazyGpuOn() { vostrineInternalFlags().lazyGpu = true; }
  // Runs also when a failed ASSERT or an exception leaves the scope, so the flag does not leak
  // into later tests. It sets false whatever the value was before, so these scopes must not be
  // nested.
  ~LazyGpuOn() { vostrineInternalFlags().lazyGpu = false; }
};

// Returns paths with the directory in front, so they compare directly with getLazyLoadFile(). The
// order is that of the directory iterator, which is unspecified, so compare the whole list only
// when one file is expected.
std::vector<std::string> lazyFilesIn(const std::string& dir)
{
  std::vector<std::string> files;
  // A directory that was not created yet counts as empty; directory_iterator would throw on it.
  if (!boost::filesystem::exists(dir))
    return files;
  for (const auto& entry : boost::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("lazy-tile-tensor-"))
      files.push_back(entry.path().string());
  return files;
}

} // namespace

TEST_F(CTileTensorTest, ConstructionFromAShape)
{
  // 12/4 gives 3 tiles and 8/4 gives 2, so 6 tiles. Strides {1, 3} mean the first dimension runs
  // fastest: tile (2, 1) has flat index 2 + 3 * 1 = 5.
  CTileTensor t(*he, shapeOf({TTDim(12, 4), TTDim(8, 4)}));
  EXPECT_FALSE(t.getIsPacked());
  EXPECT_EQ(t.getNumTilesHeld(), 6);
  EXPECT_EQ(t.getTileStrides(), (std::vector<size_t>{1, 3}));
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(t.getTileByFlatIndex(i).isEmpty());
  CerrCapture quiet;
  // The two nearest indices outside the valid range 0..5, one on each side.
  for (int i : {6, -1})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { t.getTileByFlatIndex(i); }),
              "Accessing tensor by an illegal flat index " + std::to_string(i));
  EXPECT_THROW(CTileTensor(*he, TTShape({4, 4})), std::invalid_argument);

  // Without a shape there are no dimensions and no tiles, and the lazy chain index reads -1 until
  // one is set.
  CTileTensor bare(*he);
  EXPECT_EQ(bare.getNumTilesHeld(), 0);
  EXPECT_EQ(bare.getShape().getNumDims(), 0);
  EXPECT_EQ(bare.getLazyChainIndex(), -1);
}

TEST_F(CTileTensorTest, CopiesAreDeepAndMovesTakeTheTiles)
{
  CTileTensor copy(a);
  // If the copy shared tiles with a, this would pull a down from 6 to 5 as well.
  lowerTiles(copy);
  EXPECT_EQ(a.getChainIndex(), 6);
  EXPECT_EQ(copy.getChainIndex(), 5);
  expectNear(decrypted(copy), values);

  CTileTensor assigned(*he);
  assigned = a;
  EXPECT_EQ(assigned.getShape(), shape);
  expectNear(decrypted(assigned), values);
  // Assigning a tensor to itself must keep its tiles; an assignment that cleared the target first
  // would lose them.
  const CTileTensor& itself = assigned;
  assigned = itself;
  expectNear(decrypted(assigned), values);

  CTileTensor moved(std::move(assigned));
  expectNear(decrypted(moved), values);
  // A moved-from tensor gives up its tiles but keeps its shape and packed flag, so getIsPacked()
  // alone does not prove that tiles are there.
  EXPECT_EQ(assigned.getNumTilesHeld(), 0);
  EXPECT_EQ(assigned.getShape(), shape);
  EXPECT_TRUE(assigned.getIsPacked());

  // The target starts with another shape and 6 tiles, so the move has to replace both, leaving 2
  // tiles.
  CTileTensor target(*he, shapeOf({TTDim(12, 4), TTDim(8, 4)}));
  target = std::move(moved);
  EXPECT_EQ(target.getNumTilesHeld(), 2);
  EXPECT_EQ(moved.getNumTilesHeld(), 0);
  expectNear(decrypted(target), values);
}

TEST_F(CTileTensorTest, RecordRoundTrip)
{
  for (bool packed : {true, false}) {
    SCOPED_TRACE(packed ? "packed" : "unpacked");
    const CTileTensor src = packed ? a : CTileTensor(*he, shape);
    std::stringstream saved;
    src.save(saved);
    const std::shared_ptr<Saveable> loaded = Saveable::load(*he, saved);
    const auto* t = dynamic_cast<const CTileTensor*>(loaded.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getShape(), shape);
    EXPECT_EQ(t->getIsPacked(), packed);
    // An unpacked tensor comes back with no tiles at all, while one constructed from the same
    // shape holds empty ones.
    EXPECT_EQ(t->getNumTilesHeld(), packed ? 2 : 0);
    if (packed)
      expectNear(decrypted(*t), values);
  }

  // The packed record is the base record followed by one tile record per tile.
  std::ostringstream expected;
  SaveableHeader("CTileTensor", he->getContextId()).save(expected);
  std::ostringstream base;
  // The qualified call runs the base class version even though the function is overridden; a plain
  // call would write the derived record.
  static_cast<const TileTensor&>(a).TileTensor::saveImpl(base);
  expected << base.str();
  a.getTileByFlatIndex(0).save(expected);
  a.getTileByFlatIndex(1).save(expected);
  EXPECT_EQ(vostrine::testing::savedBytes(a), expected.str());
}

TEST_F(CTileTensorTest, RefusedTileRecordsLeaveTheTensorAsItWas)
{
  const std::string record = vostrine::testing::savedBytes(a);
  // A tile without values would load and fail only in a later decrypt.
  std::ostringstream emptyTile;
  // Builds a record by hand that claims to be packed, with a good tile 0 and a tile 1 that was
  // never encrypted.
  a.saveHeader(emptyTile);
  static_cast<const TileTensor&>(a).TileTensor::saveImpl(emptyTile);
  a.getTileByFlatIndex(0).save(emptyTile);
  CTile(*he).save(emptyTile);

  // Holds 100..131 where the record holds 0..31, so even one tile taken over from a refused record
  // would show.
  const CTileTensor other = encrypted(*he, shape, arange({4, 8}, 100));
  struct Case
  {
    std::string name;
    std::string record;
    std::string message;
  };
  // An empty message means the error's text is not compared. With H bytes before two tiles of T
  // bytes each, half the record plus 10 is H/2 + T + 10, which falls inside the first tile when H
  // is above 20.
  const std::vector<Case> cases{
      {"cut in the last tile", record.substr(0, record.size() - 1), ""},
      {"cut in the first tile", record.substr(0, record.size() / 2 + 10), ""},
      {"a tile without values", emptyTile.str(),
       "Input stream is corrupt: tile 1 of a packed tile tensor holds no values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stringstream in(c.record);
    // Each case loads into a fresh copy, so damage done by one case cannot hide in the next.
    CTileTensor target(other);
    const std::string message = messageOf<std::runtime_error>([&] { target.load(in); });
    if (c.message.empty())
      EXPECT_NE(message, "<no exception>");
    else
      EXPECT_EQ(message, c.message);
    EXPECT_EQ(target.getNumTilesHeld(), 2);
    expectNear(decrypted(target), arange({4, 8}, 100));
  }
}

TEST_F(CTileTensorTest, OneTileFactory)
{
  const CTile& tile = a.getTileByFlatIndex(1);
  CerrCapture quiet;
  // 3 of 4 rows are used, and nothing is known of what a caller's tile holds in the fourth, so the
  // shape must mark that dimension unknown.
  const TTShape known = shapeOf({TTDim(3, 4), TTDim(4, 4)});
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { CTileTensor::createSingleTile(*he, known, tile); }),
            "Unused slots must be unknown");
  // Size 5 over tiles of 4 needs two tiles, but the factory is given one.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::createSingleTile(*he, shapeOf({TTDim(5, 4), TTDim(4, 4)}), tile);
            }),
            "The original size of the given shape must not be greater than its tile size");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::createSingleTile(*he, shapeOf({TTDim(1, 4, 4), TTDim(4, 4)}), tile);
            }),
            "A shape without any duplicated slots is expected");

  // The -1 leaves the second size open. The factory fills it with the tile size, giving 4/4, in
  // its own copy: the caller's shape is still incomplete afterwards.
  const TTShape unknown = shapeOf({TTDim(3, 4, 1, true), TTDim(-1, 4)});
  const CTileTensor single = CTileTensor::createSingleTile(*he, unknown, tile);
  EXPECT_TRUE(single.getIsPacked());
  EXPECT_EQ(single.getShape().toString(), "[3?/4, 4/4]");
  EXPECT_TRUE(unknown.getDim(1).isIncomplete());
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(single.getTileByFlatIndex(0)),
            Encoder(*he).decryptDecodeDouble(tile));
}

TEST_F(CTileTensorTest, TileVectorFactory)
{
  const CTile& tile = a.getTileByFlatIndex(0);
  // 16/4 by 4/4 makes 4 * 1 = 4 tiles, one more than the three passed below.
  const TTShape fourTiles = shapeOf({TTDim(16, 4), TTDim(4, 4)});
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::internalCreateFromCTileVector(*he, fourTiles, {tile, tile, tile});
            }),
            "Number of tiles in the given shape doesn't match the vector size. The given shape "
            "has 4 tiles. While the given vector is of size 3.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::internalCreateFromCTileVector(
                  *he, shapeOf({TTDim(-1, 4), TTDim(-1, 4)}), {tile});
            }),
            "Object must have a complete shape");

  // The vector is read in flat index order; swapping the two tiles would swap the halves of the
  // second dimension.
  const CTileTensor built = CTileTensor::internalCreateFromCTileVector(
      *he, shape, {a.getTileByFlatIndex(0), a.getTileByFlatIndex(1)});
  expectNear(decrypted(built), values);

  // Has the same settings as he but is another context, and tiles belong to the one they were
  // encrypted in.
  auto otherContext = makeMockup16();
  EXPECT_THROW(CTileTensor::internalCreateFromCTileVector(*otherContext, shape,
                                                          {a.getTileByFlatIndex(0),
                                                           a.getTileByFlatIndex(1)}),
               std::invalid_argument);
  // Packing is a one-time step: a is packed already, so marking it again trips the assertion.
  expectAssertion([&] { a.internalSetPacked(); }, UNIT, "internalSetPacked", "!isPacked");
}

TEST_F(CTileTensorTest, ChainIndex)
{
  // With neither packed tiles nor a lazy mode there is no source for a chain index. Once lazy, the
  // value set by hand answers.
  CTileTensor unpacked(*he, shape);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unpacked.getChainIndex(); }),
            "This tile tensor has not been packed");
  unpacked.setLazyMode(LAZY_LOADING);
  unpacked.setLazyChainIndex(4);
  EXPECT_EQ(unpacked.getChainIndex(), 4);

  // A packed lazy tensor reports its tiles' chain index, not a stale lazy one.
  a.setLazyMode(LAZY_LOADING);
  // The lazy field says 6 while the tiles go down to 5, so the two sources disagree on purpose.
  a.setLazyChainIndex(6);
  lowerTiles(a);
  EXPECT_EQ(a.getChainIndex(), 5);
}

TEST_F(CTileTensorTest, SleepAndWakeUpThroughAFile)
{
  const std::string file = dir / "a.bin";
  a.setLazyMode(LAZY_LOADING);
  a.setLazyLoadFile(file);
  // The lazy chain index is not set in this test, so the 5 reported during sleep must have been
  // noted by sleep() from the tiles before it dropped them.
  lowerTiles(a);

  a.sleep(true);
  EXPECT_TRUE(a.isSleeping());
  EXPECT_EQ(a.getNumTilesHeld(), 0);
  EXPECT_EQ(a.getChainIndex(), 5);
  EXPECT_EQ(a.getLazyLoadFile(), file);
  const std::string written = readFile(file);
  EXPECT_FALSE(written.empty());

  a.sleep(true);  // asleep: nothing happens
  EXPECT_EQ(readFile(file), written);

  a.wakeup();
  EXPECT_TRUE(a.getIsPacked());
  EXPECT_EQ(a.getChainIndex(), 5);
  expectNear(decrypted(a), values);
  a.wakeup();  // awake: nothing happens
  EXPECT_EQ(a.getNumTilesHeld(), 2);

  // Without save the tiles are dropped and the earlier file serves again.
  a.sleep(false);
  EXPECT_EQ(a.getNumTilesHeld(), 0);
  EXPECT_EQ(readFile(file), written);
  a.wakeup();
  expectNear(decrypted(a), values);
}

TEST_F(CTileTensorTest, LazyCycleChecks)
{
  // No lazy mode is set on this copy, so sleep() leaves it packed.
  CTileTensor none(a);
  none.sleep(true);
  EXPECT_TRUE(none.getIsPacked());

  CTileTensor noFile(a);
  noFile.setLazyMode(LAZY_LOADING);
  expectAssertion([&] { noFile.sleep(true); }, UNIT, "sleep", "!lazyLoadFile.empty()");
  // The assertion fires before the tiles are dropped; otherwise the values would be lost with
  // nowhere to read them from.
  EXPECT_TRUE(noFile.getIsPacked());

  CTileTensor encoding(a);
  encoding.setLazyMode(LAZY_ENCODING);
  expectAssertion([&] { encoding.sleep(true); }, UNIT, "sleep", "lazyMode == LAZY_LOADING");

  // A file of another shape is refused; the tensor stays asleep.
  const std::string file = dir / "other.bin";
  // Also two tiles and 32 values, so neither count gives the mismatch away; only comparing the
  // shapes does.
  CTileTensor other = encrypted(*he, shapeOf({TTDim(8, 4), TTDim(4, 4)}), arange({8, 4}));
  other.saveToFile(file);
  CTileTensor asleep(*he, shape);
  asleep.setLazyMode(LAZY_LOADING);
  asleep.setLazyLoadFile(file);
  asleep.setLazyChainIndex(6);
  asleep.sleep(false);
  expectAssertion([&] { asleep.wakeup(); }, UNIT, "wakeup", "tmp.getShape() == shape");
  EXPECT_TRUE(asleep.isSleeping());

  CTileTensor missing(*he, shape);
  missing.setLazyMode(LAZY_LOADING);
  missing.setLazyLoadFile(dir / "missing.bin");
  missing.sleep(false);
  EXPECT_ANY_THROW(missing.wakeup());
  // A failed read leaves the tensor asleep, so wakeup() can be called again.
  EXPECT_TRUE(missing.isSleeping());
}

TEST_F(CTileTensorTest, CopiesNeverShareALazyFile)
{
  const std::string file = dir / "shared.bin";
  a.setLazyMode(LAZY_LOADING);
  a.setLazyLoadFile(file);
  a.sleep(true);

  // b is asleep on a's file; a wakes, changes and sleeps again.
  CTileTensor b(a);
  a.wakeup();
  lowerTiles(a);
  // Writing to the old name would replace the tiles b still has to read, so a moves to a new file.
  // That is why b wakes below at 6 and a at 5.
  a.sleep(true);
  EXPECT_NE(a.getLazyLoadFile(), file);
  EXPECT_EQ(b.getLazyLoadFile(), file);
  b.wakeup();
  EXPECT_EQ(b.getChainIndex(), 6);
  a.wakeup();
  EXPECT_EQ(a.getChainIndex(), 5);
  expectNear(decrypted(a), values);
  expectNear(decrypted(b), values);

  // Two packed copies: the first to sleep moves away, the other keeps the file.
  CTileTensor c(b);
  c.sleep(true);
  EXPECT_NE(c.getLazyLoadFile(), file);
  // With c gone to another file, b is the only user left and may write the old one again.
  b.sleep(true);
  EXPECT_EQ(b.getLazyLoadFile(), file);
  c.wakeup();
  b.wakeup();
  expectNear(decrypted(c), values);

  // A name read from a record is not this tensor's to write.
  std::stringstream saved;
  b.save(saved);
  CTileTensor loaded(*he);
  loaded.load(saved);
  loaded.sleep(true);
  EXPECT_NE(loaded.getLazyLoadFile(), file);

  // A move hands the file over.
  CTileTensor moved(std::move(b));
  // b was awake when it was moved from. If it still counted as a user of the file, this sleep
  // would have to choose another name.
  moved.sleep(true);
  EXPECT_EQ(moved.getLazyLoadFile(), file);
}

TEST_F(CTileTensorTest, ChosenLazyFilesGoWithTheLastTensor)
{
  const std::string tempDir = dir / "tmp";
  // Sends the files that sleep() names itself into the scratch directory, where they can be
  // counted apart from others.
  vostrine::testing::ScopedEnv env("VOSTRINE_TEMP_DIR", tempDir);
  a.setLazyMode(LAZY_LOADING);
  a.setLazyLoadFile(dir / "mine.bin");
  std::string chosen;
  {
    CTileTensor b(a);
    // b was copied from a and so names mine.bin too; it has to choose a file of its own.
    b.sleep(true);
    chosen = b.getLazyLoadFile();
    EXPECT_EQ(lazyFilesIn(tempDir), std::vector<std::string>{chosen});
    // Copied while b sleeps, so c has no tiles and depends on the chosen file staying in place.
    CTileTensor c(b);
    b.wakeup();
    b.sleep(true);
    // b shares its file with c (asleep), so it chose another.
    EXPECT_EQ(lazyFilesIn(tempDir).size(), 2u);
    c.wakeup();
    expectNear(decrypted(c), values);
  }
  // Both chosen files had a user until the block ended; destroying b and c removes them.
  EXPECT_TRUE(lazyFilesIn(tempDir).empty());
  // A file the caller named stays.
  a.sleep(true);
  a.wakeup();
  EXPECT_TRUE(boost::filesystem::exists(dir / "mine.bin"));
}

TEST_F(CTileTensorTest, LazyTileForTheGpu)
{
  // Must run before the flag is turned on below, since the assertion tests that flag.
  expectAssertion([&] { a.getTileByFlatIndexLazy(0, {}); }, UNIT, "getTileByFlatIndexLazy",
                  "vostrineInternalFlags().lazyGpu");
  LazyGpuOn on;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.getTileByFlatIndexLazy(0, {1}); }),
            "Masks not supported");
  const std::unique_ptr<Tile> tile = a.getTileByFlatIndexLazy(1, {});
  EXPECT_EQ(tile->getCurrentDevice().first, DEVICE_GPU);
  // The returned tile is a separate copy on the GPU; the tensor's own tile stays on the CPU.
  EXPECT_EQ(a.getTileByFlatIndex(1).getCurrentDevice().first, DEVICE_CPU);

  // An unpacked tensor counts as asleep as soon as its mode is LAZY_LOADING, without any call to
  // sleep().
  CTileTensor asleep(*he, shape);
  asleep.setLazyMode(LAZY_LOADING);
  expectAssertion([&] { asleep.getTileByFlatIndexLazy(0, {}); }, UNIT, "getTileByFlatIndexLazy",
                  "!isSleeping()");
}

TEST_F(CTileTensorTest, ParallelLoopPolicy)
{
  // Two tiles on the CPU are worth a parallel loop; a single tile or tiles on the GPU are not, and
  // an unpacked tensor gives no answer but throws.
  EXPECT_TRUE(a.shouldParallelize());
  const CTileTensor one = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(4, 4)}), arange({4, 4}));
  EXPECT_FALSE(one.shouldParallelize());
  a.toDevice(DEVICE_GPU, 0);
  EXPECT_FALSE(a.shouldParallelize());
  EXPECT_THROW(CTileTensor(*he, shape).shouldParallelize(), std::runtime_error);
}

TEST_F(CTileTensorTest, DebugPrint)
{
  EXPECT_EQ(printed(a, VERBOSITY_LOW),
            "CTileTensor [4/4, 8/4] packed=1 CI=6 tiles=2 memory=-0.000 GB\n");
  EXPECT_EQ(printed(a, VERBOSITY_LOW, "A"),
            "CTileTensor A: [4/4, 8/4] packed=1 CI=6 tiles=2 memory=-0.000 GB\n");
  EXPECT_EQ(printed(a, VERBOSITY_NONE), "");
  // The packed check comes before the verbosity check, so even a silent print of an unpacked
  // tensor throws.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { printed(CTileTensor(*he, shape), VERBOSITY_NONE); }),
            "This tile tensor has not been packed");

  a.setLazyMode(LAZY_LOADING);
  a.setLazyChainIndex(6);
  const std::string regular = printed(a, VERBOSITY_REGULAR);
  EXPECT_TRUE(regular.starts_with("CTileTensor [4/4, 8/4] LAZY_LOADING lazyCI=6 packed=1 CI=6 "
                                  "tiles=2 memory=-0.000 GB\n(MOCKUP)\n\nTile tensor logical "
                                  "content:\n"))
      << regular;
  EXPECT_FALSE(contains(regular, "Tile index"));

  const std::string detailed = printed(a, VERBOSITY_DETAILED);
  EXPECT_TRUE(contains(detailed, "\nTile Tensor Tiles:\n[0, 0]\n"));
  EXPECT_TRUE(contains(detailed, "[0, 1]\n"));
  // The detailed print embeds each tile's own regular print, titled with its flat index, so the
  // expected text is produced by the tile itself.
  std::ostringstream tile;
  a.getTileByFlatIndex(1).debugPrint("Tile index 1", VERBOSITY_REGULAR, tile);
  EXPECT_TRUE(contains(detailed, tile.str()));
}

TEST_F(CTileTensorTest, IntegrityCheck)
{
  // An unpacked tensor has nothing to compare: it returns 1.0 and does not throw, though that is
  // above the tolerance.
  EXPECT_EQ(CTileTensor(*he, shape).assertIntegrity(1e-6), 1.0);
  EXPECT_LE(a.assertIntegrity(1e-6), 1e-6);

  // Tile 0 of a [3/4, 4/4] tensor with 1 in every slot, the unused ones included.
  const TTShape partial = shapeOf({TTDim(3, 4), TTDim(4, 4)});
  CTileTensor dirty(*he, partial);
  // Fills all 16 slots with 1. The shape uses 3 * 4 = 12 of them, and the other 4 should be 0,
  // hence the difference of 1 reported below.
  Encoder(*he).encodeEncrypt(dirty.getTileByFlatIndexImpl(0), std::vector<double>(16, 1.0));
  // The tile was filled directly, so the tensor has to be told that it is packed.
  dirty.internalSetPacked();
  {
    // The details go to std::cout; the exception carries only the first line.
    CoutCapture report;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { dirty.assertIntegrity(1e-6); }),
              "Tile tensor integrity check failed.");
    EXPECT_TRUE(contains(report.text(), "Tile tensor integrity check failed.\nAt an unused slot "
                                        "location\nTile tensor iterator at current position:\n"));
    EXPECT_TRUE(contains(report.text(), "Actual value: 1\nExpected value: 0\nDiff: 1\n"));
  }
  // Declared unknown, those slots are not compared.
  dirty.setDimUnknown(0);
  EXPECT_LE(dirty.assertIntegrity(1e-6), 1e-6);
}

TEST(CTileTensorSliceFlagTest, UnknownFlagAfterASlice)
{
  struct Case
  {
    TTDim dim;
    int start;
    int depth;
    bool expected;
  };
  // Ten values in tiles of 4: the third tile uses 2 slots and leaves 2 unused.
  const TTDim basic(10, 4);
  const TTDim basicUnknown(10, 4, 1, true);
  const TTDim interleaved(8, 2, 1, false, true);
  // For basic from 4 with depth 3, the slice takes 4, 5 and 6, but their tile also holds 7, which
  // now sits in an unused slot: unknown. From 0 with depth 8 it ends on a tile border and nothing
  // is left over. The interleaved slice from 5 reaches the end of its dimension and is still
  // unknown, unlike the basic one from 4.
  const std::vector<Case> cases{
      {basic, 4, 6, false},         // ends where the dimension ends
      {basicUnknown, 4, 6, true},   // ... and keeps its flag
      {basic, 4, 3, true},          // the last tile goes on beyond the slice
      {basic, 0, 8, false},         // whole tiles
      {interleaved, 5, 3, true},    // interleaved, not from 0
      {interleaved, 0, 8, false},   // the whole dimension
      {interleaved, 0, 3, true},    // the head of the dimension
  };
  for (const Case& c : cases)
    EXPECT_EQ(CTileTensor::computeUnknownFlagAfterSlice(c.start, c.depth, c.dim), c.expected)
        << c.dim.toString() << " from " << c.start << " depth " << c.depth;
}
