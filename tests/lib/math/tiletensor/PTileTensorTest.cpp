/*
 * Checks how a plaintext tile tensor is encoded, stored, put to sleep and woken, sliced, printed
 * and verified, on a mockup context of 16 slots. A fixture encodes known values under a shape, and
 * the tests decode the tiles or the whole tensor to compare. Much of the work sets a packed
 * tensor, which holds tiles, against a lazily encoded one, which holds raw values and a chain
 * index until wakeup() builds its tiles. Several tests switch process-wide flags or print options,
 * or fill a shared mapping repository, and undo this afterwards so that later tests start from the
 * same state.
 */
#include "../../../engine/address_space_limit.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintOptions.h"
#include "math/ComplexTensor.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/impl/TTTileMappingRepository.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
using vostrine::testing::PrintOptionsGuard;
using vostrine::testing::savedBytes;

namespace {

/// A mockup context and plaintext layouts of its 16 slots.
class PTileTensorTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup16();
  // Dimension 0 fits one tile of 4 and dimension 1 needs two, so this layout has 1 * 2 = 2 tiles
  // of 4 * 4 = 16 slots; the tile counts expected below follow from it.
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const DoubleTensor values = arange({4, 8});

  // Builds an empty tensor and lets the encoder give it its shape and content. With LAZY_ENCODING
  // the result holds raw values and no tiles.
  PTileTensor encoded(const TTShape& s,
                      const DoubleTensor& v,
                      LazyMode mode = NONE,
                      int chainIndex = -1) const
  {
    PTileTensor res(*he);
    TTEncoder(*he, mode).encode(res, s, v, chainIndex);
    return res;
  }

  DoubleTensor decoded(const PTileTensor& p) const { return TTEncoder(*he).decodeDouble(p); }

  std::vector<std::complex<double>> slotsOf(const PTile& tile) const
  {
    return Encoder(*he).decodeComplex(tile);
  }

  /// Expects equal slots in every tile of two packed tensors.
  void expectSameTiles(const PTileTensor& actual, const PTileTensor& expected) const
  {
    // The fatal check leaves only this helper, before the loop could index a tile that one of the
    // tensors lacks; the calling test goes on.
    ASSERT_EQ(actual.getNumTilesHeld(), expected.getNumTilesHeld());
    for (int i = 0; i < expected.getNumTilesHeld(); ++i)
      EXPECT_EQ(slotsOf(actual.getTileByFlatIndex(i)), slotsOf(expected.getTileByFlatIndex(i)))
          << "tile " << i;
  }

  /// Writes value into every slot of every tile, the unused ones included.
  void fillSlots(PTileTensor& p, double value) const
  {
    // Only slots that decode to exactly 0 are replaced, so used slots survive as long as the
    // encoded values contain no zero. Callers therefore encode values counted from 1.
    for (int i = 0; i < p.getNumTilesHeld(); ++i) {
      std::vector<double> slots = Encoder(*he).decodeDouble(p.getTileByFlatIndex(i));
      for (double& s : slots)
        if (s == 0)
          s = value;
      // Encoding again at the tensor's own chain index keeps the rewritten tile in line with the
      // other tiles.
      Encoder(*he).encode(p.getTileByFlatIndexImpl(i), slots, p.getChainIndex());
    }
  }

  std::string printed(const PTileTensor& p, Verbosity verbosity) const
  {
    std::ostringstream out;
    p.debugPrint("", verbosity, out);
    return out.str();
  }
};

/// Turns the lazyGpu internal flag on for one scope.
class LazyGpuOn
{
public:
  // The flag is process-wide, and the destructor sets it to false whatever it was before, so a
  // scope must start with the flag off and must not be nested.
  LazyGpuOn() { vostrineInternalFlags().lazyGpu = true; }
  ~LazyGpuOn() { vostrineInternalFlags().lazyGpu = false; }
};

} // namespace

// A shape alone gives the tensor its tiles but no content: 12/4 and 8/4 make 3 * 2 = 6 tiles while
// the tensor still counts as not packed. Legal flat indices are 0 to 5, so 6 is the first refused
// one.
TEST_F(PTileTensorTest, ConstructionFromAShape)
{
  const PTileTensor p(*he, shapeOf({TTDim(12, 4), TTDim(8, 4)}));
  EXPECT_FALSE(p.getIsPacked());
  EXPECT_EQ(p.getNumTilesHeld(), 6);
  EXPECT_FALSE(p.isEncrypted());
  EXPECT_EQ(p.getClassName(), "PTileTensor");
  // Keeps whatever the refused access writes to the error stream out of the test output.
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.getTileByFlatIndex(6); }),
            "Accessing tensor by an illegal flat index 6");
}

// Each form is saved, loaded through the generic entry point and saved again. Equal bytes show
// that nothing stored was lost, and the getters show that the loaded state is also usable.
TEST_F(PTileTensorTest, RecordRoundTrip)
{
  const TTShape complexShape = shapeOf({TTDim(10, 4, 1, false, false, true), TTDim(4, 4)});
  struct Case
  {
    std::string name;
    PTileTensor tensor;
  };
  const std::vector<Case> cases{
      {"packed", encoded(shape, values, NONE, 4)},
      {"unpacked", PTileTensor(*he, shape)},
      {"lazy real", encoded(shape, values, LAZY_ENCODING, 3)},
      {"lazy complex", encoded(complexShape, arange({10, 4}), LAZY_ENCODING, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stringstream saved;
    c.tensor.save(saved);
    const auto loaded = std::dynamic_pointer_cast<PTileTensor>(Saveable::load(*he, saved));
    // Has to be fatal, since the checks below dereference the pointer, and the cast gives null
    // when the record's header leads to another class.
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(savedBytes(*loaded), savedBytes(c.tensor));
    EXPECT_EQ(loaded->getShape(), c.tensor.getShape());
    EXPECT_EQ(loaded->getIsPacked(), c.tensor.getIsPacked());
    EXPECT_EQ(loaded->getLazyMode(), c.tensor.getLazyMode());
    EXPECT_EQ(loaded->getIsComplex(), c.tensor.getIsComplex());
    EXPECT_EQ(loaded->getRawData() != nullptr, c.tensor.getRawData() != nullptr);
    EXPECT_EQ(loaded->getRawDataComplex() != nullptr, c.tensor.getRawDataComplex() != nullptr);
    // Only a packed record brings tiles.
    EXPECT_EQ(loaded->getNumTilesHeld(), c.tensor.getIsPacked() ? 2 : 0);
    // An unpacked tensor without lazy values has nothing to decode, so its content is not
    // compared.
    if (c.tensor.getIsPacked() || c.tensor.getLazyMode() == LAZY_ENCODING)
      expectNear(decoded(*loaded), decoded(c.tensor));
  }

  // The real form: base record, flag false, then the tensor.
  const PTileTensor lazy = encoded(shape, values, LAZY_ENCODING, 3);
  std::ostringstream expected;
  SaveableHeader("PTileTensor", he->getContextId()).save(expected);
  // The qualified call bypasses virtual dispatch, so only the base class part is written; the flag
  // and the values that PTileTensor adds then follow by hand.
  static_cast<const TileTensor&>(lazy).TileTensor::saveImpl(expected);
  BinIoUtils::writeBool(expected, false);
  values.save(expected);
  EXPECT_EQ(savedBytes(lazy), expected.str());
}

// A failed load must change nothing in its target. This obliges load() to read and check the whole
// record before it replaces any member.
TEST_F(PTileTensorTest, RefusedRecordsLeaveTheTensorAsItWas)
{
  const TTShape complexShape = shapeOf({TTDim(10, 4, 1, false, false, true), TTDim(4, 4)});
  // Writes a well-formed header and base part for a lazily encoded tensor of shape s, then leaves
  // the rest to writeRaw. Each record built this way is thus wrong only in its raw part.
  auto recordWith = [&](const TTShape& s, bool complex, const auto& writeRaw) {
    PTileTensor lazy(*he, s);
    // The mode is set without any raw values, which is enough for the base part to announce lazy
    // encoding.
    lazy.setLazyMode(LAZY_ENCODING);
    std::ostringstream out;
    SaveableHeader("PTileTensor", he->getContextId()).save(out);
    static_cast<const TileTensor&>(lazy).TileTensor::saveImpl(out);
    BinIoUtils::writeBool(out, complex);
    writeRaw(out);
    return out.str();
  };
  // Dropping the last 3 bytes makes the load fail only near the end, when nearly all of the record
  // has been read, which is the hardest moment to leave the target unchanged.
  const std::string packed = savedBytes(encoded(shape, values));
  const std::vector<std::pair<std::string, std::string>> cases{
      {"raw values of other sizes",
       recordWith(shape, false, [](std::ostream& out) { arange({4, 7}).save(out); })},
      {"complex values of a real shape",
       recordWith(shape, true,
                  [&](std::ostream& out) {
                    // The sizes agree with the shape here; only the claim of complex values
                    // contradicts a shape without complex packing.
                    shape.save(out);
                    ComplexTensor({4, 8}).save(out);
                  })},
      {"a foreign preprocessed shape",
       recordWith(complexShape, true,
                  [](std::ostream& out) {
                    // The preprocessed form of complexShape is [6/4, 4/4], so 5 rows, although
                    // half of 10, do not belong to it.
                    shapeOf({TTDim(5, 4), TTDim(4, 4)}).save(out);
                    ComplexTensor({5, 4}).save(out);
                  })},
      {"complex values of other sizes",
       recordWith(complexShape, true,
                  [](std::ostream& out) {
                    // The preprocessed shape is the right one this time, so the refusal must come
                    // from the values, which have 3 columns instead of 4.
                    shapeOf({TTDim(6, 4), TTDim(4, 4)}).save(out);
                    ComplexTensor({6, 3}).save(out);
                  })},
      {"a truncated tile", packed.substr(0, packed.size() - 3)},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    // The target differs from the records in its values (from 50 on) and chain index 2, and it is
    // awake, so it holds both raw values and tiles. A partly applied load would show in one of the
    // checks below.
    PTileTensor target = encoded(shape, arange({4, 8}, 50), LAZY_ENCODING, 2);
    target.wakeup();
    std::stringstream in(record);
    EXPECT_ANY_THROW(target.load(in));
    EXPECT_EQ(target.getShape(), shape);
    EXPECT_TRUE(target.getIsPacked());
    EXPECT_EQ(target.getLazyMode(), LAZY_ENCODING);
    EXPECT_EQ(target.getNumTilesHeld(), 2);
    EXPECT_EQ(target.getChainIndex(), 2);
    expectNear(*target.getRawData(), arange({4, 8}, 50));
  }
}

// A record of a few bytes can announce a shape whose tiles or mapping table need gigabytes. The
// load must refuse it from the announced sizes, before allocating. For the table, 2^16 tiles *
// 2^15 slots is 2^31 entries, and 8 GiB for them means 4 bytes an entry, far above the 128 MiB
// bound.
TEST_F(PTileTensorTest, LazilyEncodedRecordsOfHugeTilesAreRefusedWithinMemory)
{
  // Assembles the record by hand, because encoding a real tensor of such a shape would already
  // need the memory in question.
  const auto lazyRecord = [](const HeContext& context, const TTShape& s, const DoubleTensor& raw) {
    return vostrine::testing::bytesOf([&](std::ostream& out) {
      SaveableHeader("PTileTensor", context.getContextId()).save(out);
      out << baseRecord(s, false, LAZY_ENCODING, 1, "");
      BinIoUtils::writeBool(out, false);
      raw.save(out);
    });
  };
  // 2^16 tiles of these 2^15 slots fit the context, but their table takes 8 GiB.
  const auto wide = mocktest::makeMockup({.slots = 1 << 15, .depth = 2});
  struct Case
  {
    std::string name;
    const HeContext& context;
    std::string record;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a tile of 2^30 slots", *he, lazyRecord(*he, shapeOf({TTDim(1, 1 << 30)}), arange({1})),
       "Input stream is corrupt: tiles of 1073741824 slots exceed the most slots a context may "
       "have (16777216)"},
      {"2^16 tiles of 2^15 slots", *wide,
       lazyRecord(*wide, shapeOf({TTDim(1 << 16, 1), TTDim(1, 1 << 15)}), arange({1 << 16, 1})),
       "Input stream is corrupt: the tile mappings of the shapes up to [65536, 1/32768] would "
       "take more than 128 MiB"},
  };
  // The second case is refused for the size of its mapping table, so mappings must be in use
  // during the loads.
  const TileMappingsSetTo flag(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PTileTensor target(c.context);
    // The first tile encoded on demand is where a huge tile would be allocated.
    const auto loadAndEncodeFirstTile = [&] {
      std::istringstream in(c.record);
      target.load(in);
      target.getTileByFlatIndexLazy(0, {});
    };
    EXPECT_EQ(messageOf<std::runtime_error>(loadAndEncodeFirstTile), c.message);
    // No dimensions and mode NONE are the state of a newly built tensor, so the refused record
    // left no trace.
    EXPECT_EQ(target.getShape().getNumDims(), 0);
    EXPECT_EQ(target.getLazyMode(), NONE);
    // Runs the load once more under a cap of 256 MiB, which leaves room for a permitted 128 MiB
    // table but not for one of 8 GiB. It is skipped where such a cap has no effect.
    if (engine_test::address_space_limit_works) {
      EXPECT_TRUE(engine_test::stays_within_address_space(loadAndEncodeFirstTile,
                                                          256 * engine_test::mebibytes));
    }
  }

  // 64 tiles of 2^15 slots take an 8 MiB table.
  PTileTensor target(*wide);
  // The counterpart that must be accepted: 64 * 2^15 = 2^21 entries of 4 bytes are 8 MiB, below
  // the bound.
  std::istringstream in(
      lazyRecord(*wide, shapeOf({TTDim(64, 1), TTDim(1, 1 << 15)}), arange({64, 1})));
  target.load(in);
  ASSERT_NE(target.getTileMapping(), nullptr);
  // Each of the 64 rows has a tile of its own, so the last tile carries row 63, whose single value
  // is 63, in its first slot.
  const auto tile = target.getTileByFlatIndexLazy(63, {});
  EXPECT_EQ(Encoder(*wide).decodeDouble(dynamic_cast<const PTile&>(*tile)).at(0), 63);
}

// A tensor holds real or complex raw values, not both. Switching kind needs clearRawData() in
// between, and a refused setter leaves the stored values as they were.
TEST_F(PTileTensorTest, RawData)
{
  PTileTensor p(*he, shape);
  p.setRawData(values);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p.setRawDataComplex(ComplexTensor({2})); }),
            "Can not set complex raw data when non-complex raw data is set");
  expectNear(*p.getRawData(), values);
  p.clearRawData();
  p.setRawDataComplex(ComplexTensor({2}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p.setRawData(values); }),
            "Can not set non-complex raw data when complex raw data is set");

  // clearRawData keeps the preprocessed shape and the tile mapping.
  const TTShape complexShape = shapeOf({TTDim(10, 4, 1, false, false, true), TTDim(4, 4)});
  // The mapping is made while encoding, so the flag is needed only around this call; the tensor
  // keeps its mapping after the flag is off.
  vostrineInternalFlags().useTileMappings = true;
  PTileTensor lazy = encoded(complexShape, arange({10, 4}), LAZY_ENCODING);
  vostrineInternalFlags().useTileMappings = false;
  ASSERT_NE(lazy.getTileMapping(), nullptr);
  EXPECT_TRUE(lazy.getIsComplex());
  lazy.clearRawData();
  EXPECT_FALSE(lazy.getIsComplex());
  EXPECT_EQ(lazy.getValsId(), -1);
  EXPECT_EQ(lazy.getRawDataComplex(), nullptr);
  EXPECT_NE(lazy.getTileMapping(), nullptr);
  EXPECT_EQ(lazy.getPreprocessedShape().toString(), "[6/4, 4/4]");
  // The repository is shared by the whole process, so it is emptied to keep this test's mappings
  // from reaching others.
  TTTileMappingRepository::get().clear();
}

// While the tensor sleeps, setChainIndex() changes only the recorded index and creates no tiles;
// wakeup() then encodes at that index. Once awake, the same call moves the recorded index and the
// tiles together, here from 4 to 3.
TEST_F(PTileTensorTest, ChainIndex)
{
  PTileTensor lazy = encoded(shape, values, LAZY_ENCODING, 5);
  EXPECT_EQ(lazy.getChainIndex(), 5);
  lazy.setChainIndex(4);
  EXPECT_EQ(lazy.getChainIndex(), 4);
  EXPECT_EQ(lazy.getNumTilesHeld(), 0);
  lazy.wakeup();
  EXPECT_EQ(lazy.getTileByFlatIndex(1).getChainIndex(), 4);
  lazy.setChainIndex(3);
  EXPECT_EQ(lazy.getLazyChainIndex(), 3);
  EXPECT_EQ(lazy.getTileByFlatIndex(0).getChainIndex(), 3);

  // A packed lazy tensor reports its tiles' chain index, not a stale lazy one.
  PTileTensor p = encoded(shape, values, NONE, 6);
  p.setLazyMode(LAZY_LOADING);
  p.setLazyChainIndex(2);
  EXPECT_EQ(p.getChainIndex(), 6);

  // The get forms return changed copies, so the source still reports 6 at the end.
  const PTileTensor plain = encoded(shape, values, NONE, 6);
  EXPECT_EQ(plain.getReduceChainIndex().getChainIndex(), 5);
  EXPECT_EQ(plain.getSetChainIndex(3).getChainIndex(), 3);
  EXPECT_EQ(plain.getSetChainIndex(lazy).getChainIndex(), 3);
  EXPECT_EQ(plain.getChainIndex(), 6);
  // Neither packed nor lazily encoded, this tensor has nothing whose chain index could be set.
  EXPECT_THROW(PTileTensor(*he, shape).setChainIndex(2), std::runtime_error);
}

TEST_F(PTileTensorTest, LazyEncodingWakesUpToTheEncodedTiles)
{
  const TTShape complexShape = shapeOf({TTDim(10, 4, 1, false, false, true), TTDim(4, 4)});
  for (const auto& [s, v] : {std::pair{shape, values}, std::pair{complexShape, arange({10, 4})}}) {
    SCOPED_TRACE(s.toString());
    const PTileTensor eager = encoded(s, v, NONE, 4);
    PTileTensor lazy = encoded(s, v, LAZY_ENCODING, 4);
    // Copied while asleep, so the copy must bring along the raw values it needs to wake up by
    // itself later.
    const PTileTensor copy(lazy);
    lazy.wakeup();
    EXPECT_EQ(lazy.getLazyMode(), LAZY_ENCODING);
    expectSameTiles(lazy, eager);
    // Sleeping drops the tiles but must keep the raw values, since the second wakeup() encodes
    // from them again.
    lazy.sleep(false);
    EXPECT_EQ(lazy.getNumTilesHeld(), 0);
    lazy.wakeup();
    expectSameTiles(lazy, eager);

    PTileTensor copied(copy);
    copied.wakeup();
    expectSameTiles(copied, eager);
  }
}

// A sleeping tensor can hand out a single tile without waking: it is encoded for the call at the
// recorded chain index, and the caller owns it.
TEST_F(PTileTensorTest, LazyTileOnDemand)
{
  const PTileTensor eager = encoded(shape, values, NONE, 4);
  const PTileTensor lazy = encoded(shape, values, LAZY_ENCODING, 4);
  const std::unique_ptr<Tile> tile = lazy.getTileByFlatIndexLazy(1, {});
  EXPECT_EQ(slotsOf(dynamic_cast<const PTile&>(*tile)), slotsOf(eager.getTileByFlatIndex(1)));
  EXPECT_EQ(tile->getChainIndex(), 4);

  // The mask covers 3 of the 16 slots. Slot 1 is zeroed by its 0, while slots 3 to 15, beyond the
  // end of the mask, keep their values.
  const std::unique_ptr<Tile> masked = lazy.getTileByFlatIndexLazy(0, {1, 0, 1});
  std::vector<std::complex<double>> expected = slotsOf(eager.getTileByFlatIndex(0));
  expected[1] = 0;
  EXPECT_EQ(slotsOf(dynamic_cast<const PTile&>(*masked)), expected);

  expectAssertion([&] { eager.getTileByFlatIndexLazy(0, {}); }, "math/PTileTensor.cpp",
                  "getTileByFlatIndexLazy", "vostrineInternalFlags().lazyGpu");
  // With the flag on, an eager tensor may also hand out single tiles, which arrive on the GPU, but
  // a mask is refused.
  LazyGpuOn on;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { eager.getTileByFlatIndexLazy(0, {1}); }),
            "Masks not supported");
  EXPECT_EQ(eager.getTileByFlatIndexLazy(0, {})->getCurrentDevice().first, DEVICE_GPU);
}

TEST_F(PTileTensorTest, Slices)
{
  const TTShape rows = shapeOf({TTDim(10, 4), TTDim(4, 4)});
  const TTShape rowsUnknown = shapeOf({TTDim(10, 4, 1, true), TTDim(4, 4)});
  // Interleaving deals the 8 elements over 8/2 = 4 tiles, so tile i holds elements i and i + 4. A
  // slice of the first 3 therefore keeps elements 4 to 6 in its second slots.
  const TTShape interleaved = shapeOf({TTDim(8, 2, 1, false, true), TTDim(8, 8)});
  struct Case
  {
    TTShape shape;
    int dim;
    int start;
    int depth;
    // In these strings ? marks unused slots of unknown content and ~ an interleaved dimension.
    // Rows 4 to 6 of 10 give 3?/4, because the slot of row 7 still holds its value.
    std::string expectedShape;
  };
  const std::vector<Case> cases{
      {rows, 0, 4, 6, "[6/4, 4/4]"},  // ends with the dimension: its unused slots stay zero
      {rows, 0, 4, 3, "[3?/4, 4/4]"},
      {rows, -2, 0, 8, "[8/4, 4/4]"},
      {rowsUnknown, 0, 0, 8, "[8/4, 4/4]"},  // whole tiles: no unused slots left
      {rows, 1, 0, 3, "[10/4, 3?/4]"},
      {rows, -1, 0, 4, "[10/4, 4/4]"},
      {interleaved, 0, 0, 3, "[3?~3/2, 8/8]"},
      {interleaved, 0, 0, 4, "[4?~4/2, 8/8]"},  // tiles 0..3 still hold elements 4..7
      {interleaved, 0, 0, 8, "[8~/2, 8/8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.toString() + " dim " + std::to_string(c.dim) + " from " +
                 std::to_string(c.start) + " depth " + std::to_string(c.depth));
    // Counting from 1 leaves zero to the unused slots alone, which fillSlots() relies on.
    const DoubleTensor v = arange(c.shape.getOriginalSizes(), 1);
    PTileTensor p = encoded(c.shape.getDim(0).getAreUnusedSlotsUnknown()
                                ? shapeOf({TTDim(10, 4), TTDim(4, 4)})
                                : c.shape,
                            v);
    // Puts real garbage into the unused slots before declaring them unknown. A slice that wrongly
    // called such slots zero would then fail the integrity check.
    if (c.shape.getDim(0).getAreUnusedSlotsUnknown()) {
      fillSlots(p, 7);
      p.setDimUnknown(0);
    }
    const PTileTensor slice = p.getSlice(c.dim, c.start, c.depth);
    EXPECT_EQ(slice.getShape().toString(), c.expectedShape);
    EXPECT_TRUE(slice.getIsPacked());
    expectNear(decoded(slice), v.getSlice(c.dim, c.start, c.depth));
    // Confirms the shape's claim about unused slots: those not marked unknown must really hold
    // zero.
    EXPECT_EQ(slice.assertIntegrity(1e-9), 0);
  }
}

// With two dimensions the legal range is -2 to 1. A slice must stay inside the dimension (8 + 3
// exceeds 10) and start on a tile boundary. An interleaved dimension is stricter: start 2 is a
// multiple of its tile size 2 and is still refused, as only 0 will do.
TEST_F(PTileTensorTest, RefusedSlices)
{
  const PTileTensor rows = encoded(shapeOf({TTDim(10, 4), TTDim(4, 4)}), arange({10, 4}));
  const PTileTensor interleaved =
      encoded(shapeOf({TTDim(8, 2, 1, false, true), TTDim(8, 8)}), arange({8, 8}));
  struct Case
  {
    const PTileTensor* tensor;
    int dim;
    int start;
    int depth;
    std::string message;
  };
  const std::vector<Case> cases{
      {&rows, 2, 0, 1, "Invalid dim"},
      {&rows, -3, 0, 1, "Invalid dim"},
      {&rows, 0, 10, 1, "Invalid startIndex"},
      {&rows, 0, -1, 1, "Invalid startIndex"},
      {&rows, 0, 8, 3, "Invalid sliceDepth"},
      {&rows, 0, 0, 0, "Invalid sliceDepth"},
      {&rows, 0, 2, 2, "StartIndex must be a multiple of dim tile size"},
      {&interleaved, 0, 2, 2, "StartIndex must be a 0 for interleaved dim"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { c.tensor->getSlice(c.dim, c.start, c.depth); }),
              c.message);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { PTileTensor(*he, shape).getSlice(0, 0, 1); }),
            "This tile tensor has not been packed");
}

// Output grows with verbosity: nothing, the header line, the logical content, then the tiles.
// Without tiles only the header appears, even at the detailed level, and a lazy tensor adds its
// mode and recorded chain index there.
TEST_F(PTileTensorTest, DebugPrint)
{
  const PTileTensor p = encoded(shape, values);
  EXPECT_EQ(printed(p, VERBOSITY_LOW), "PTileTensor [4/4, 8/4] packed=1");
  EXPECT_EQ(printed(p, VERBOSITY_NONE), "");
  EXPECT_EQ(printed(PTileTensor(*he, shape), VERBOSITY_DETAILED), "PTileTensor [4/4, 8/4] packed=0");
  const PTileTensor lazy = encoded(shape, values, LAZY_ENCODING, 3);
  EXPECT_EQ(printed(lazy, VERBOSITY_REGULAR), "PTileTensor [4/4, 8/4] LAZY_ENCODING lazyCI=3 packed=0");

  std::ostringstream nice;
  values.nicePrint(nice, true);
  EXPECT_EQ(printed(p, VERBOSITY_REGULAR),
            "PTileTensor [4/4, 8/4] packed=1\n\nTile tensor logical content:\n" + nice.str() +
                "\n");
  const std::string detailed = printed(p, VERBOSITY_DETAILED);
  EXPECT_TRUE(contains(detailed, "\nTile Tensor Tiles:\n[0, 0]\n"));
  EXPECT_TRUE(contains(detailed, "[0, 1]\n"));
}

TEST_F(PTileTensorTest, DemoTilesPrintTheTileGrid)
{
  // Must be created before the option is changed, so that it restores the earlier setting when the
  // test ends.
  PrintOptionsGuard restore;
  getPrintOptions().ttDemoTiles = true;
  const PTileTensor p = encoded(shape, values);
  std::ostringstream out;
  p.debugPrintContent(out);
  EXPECT_TRUE(contains(out.str(), "Tile array:\n")) << out.str();
  EXPECT_TRUE(contains(out.str(), "Tile[0,0]")) << out.str();
  EXPECT_TRUE(contains(out.str(), "Tile[0,1]")) << out.str();
  EXPECT_TRUE(p.printTilesAsBoxed());
  // A tile size above 80 prints tiles as value lists.
  EXPECT_FALSE(PTileTensor(*he, shapeOf({TTDim(2, 1), TTDim(128, 128)})).printTilesAsBoxed());
}

TEST_F(PTileTensorTest, IntegrityCheck)
{
  EXPECT_EQ(PTileTensor(*he, shape).assertIntegrity(1e-9), 0);
  // Three rows in a tile of 4 leave one row of 4 slots unused, which is where fillSlots() writes
  // below.
  const TTShape partial = shapeOf({TTDim(3, 4), TTDim(4, 4)});
  PTileTensor p = encoded(partial, arange({3, 4}, 1));
  EXPECT_EQ(p.assertIntegrity(0), 0);

  // A known unused slot must hold zero; a difference equal to epsilon passes.
  fillSlots(p, 0.5);
  // The check returns the difference it found, 0.5, and throws only when that exceeds epsilon, as
  // with 0.25 below.
  EXPECT_EQ(p.assertIntegrity(0.5), 0.5);
  {
    CoutCapture report;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { p.assertIntegrity(0.25); }),
              "Tile tensor integrity check failed.");
    EXPECT_TRUE(contains(report.text(), "At an unused slot location\n"));
    EXPECT_TRUE(contains(report.text(), "Actual value: 0.5\nExpected value: 0\nDiff: 0.5\n"
                                        "Epsilon: 0.25\n"));
  }
  // A NaN never passes.
  PTileTensor nan = encoded(partial, arange({3, 4}, 1));
  // Every ordered comparison with NaN is false, so a check of the form "difference > epsilon"
  // would let it through. The huge epsilon of 1e9 shows that no tolerance admits it.
  fillSlots(nan, std::numeric_limits<double>::quiet_NaN());
  {
    CoutCapture report;
    EXPECT_THROW(nan.assertIntegrity(1e9), std::runtime_error);
  }
  // Unknown unused slots are never compared.
  nan.setDimUnknown(0);
  EXPECT_EQ(nan.assertIntegrity(0), 0);

  // Complex packing compares complex values.
  const TTShape complexShape = shapeOf({TTDim(10, 4, 1, false, false, true), TTDim(4, 4)});
  PTileTensor c = encoded(complexShape, arange({10, 4}));
  EXPECT_EQ(c.assertIntegrity(0), 0);
}
