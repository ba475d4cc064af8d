/*
 * Tests a store of plain tensors, each kept under an id with a tile shape, from which single tiles
 * are cut out on request. Ids are chosen by the caller or drawn from a counter that is saved along
 * with the entries. Saved records hold the next id, the entry count and then, per entry, its id, a
 * real tensor, a complex tensor and a shape. The helpers write this layout by hand to build
 * records that must be refused, and the saved bytes before and after show that a failed load
 * changed nothing.
 */
#include "CircuitTestSupport.h"
#include "../engine/address_space_limit.h"
#include "../lib/support/TileTensorTestSupport.h"

#include "circuit/TensorRepository.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/ComplexTensor.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <thread>

namespace vostrine {
namespace {

using testing::messageOf;

/// Six values cut into two tiles of four slots.
TTShape sixInTwoTiles() { return tttest::shapeOf({TTDim(6, 4)}); }

// The imaginary part of -1 sets element 0, which is (0,-1), apart from the (0,0) that fills unused
// slots.
ComplexTensor complexArange(int n)
{
  ComplexTensor tensor({n});
  for (int i = 0; i < n; ++i)
    tensor.at(i) = {static_cast<double>(i), -1.0};
  return tensor;
}

/// A repository record of entries 1, 2, ... without elements, of these shapes.
std::string entriesOfShapes(const std::vector<TTShape>& shapes)
{
  return testing::bytesOf([&](std::ostream& out) {
    // Ids start at 1, so the next id is one more than the count: two shapes give ids 1 and 2 and a
    // next id of 3.
    BinIoUtils::writeInt32(out, static_cast<int32_t>(shapes.size()) + 1);
    BinIoUtils::writeSizeT(out, shapes.size());
    for (size_t i = 0; i < shapes.size(); ++i) {
      BinIoUtils::writeInt32(out, static_cast<int32_t>(i) + 1);
      DoubleTensor().save(out);
      ComplexTensor().save(out);
      shapes[i].save(out);
    }
  });
}

std::vector<double> realTile(const TensorRepository& repo, int id, int tile)
{
  // The vector starts with a stray value, so a test can see that the call replaces the old content
  // and does not append or leave it.
  std::vector<double> out{99};
  repo.extractTileValues(out, id, tile);
  return out;
}

std::vector<std::complex<double>> complexTile(const TensorRepository& repo, int id, int tile)
{
  std::vector<std::complex<double>> out;
  repo.extractTileValues(out, id, tile);
  return out;
}

TEST(TensorRepositoryTest, FreshRepositorySavesNextIdAndNoEntries)
{
  TensorRepository repo;
  // Four bytes of next id, which is 1, then eight bytes of entry count, which is 0, lowest byte
  // first.
  EXPECT_EQ(testing::savedBytes(repo), testing::bytes("01 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(repo.takeTensorId(), 1);
  EXPECT_EQ(repo.takeTensorId(), 2);
}

TEST(TensorRepositoryTest, ExtractsTileValuesOfRealAndComplexEntries)
{
  TensorRepository repo;
  repo.add(1, tttest::arange({6}, 1), sixInTwoTiles());
  repo.add(2, complexArange(6), sixInTwoTiles());
  EXPECT_EQ(realTile(repo, 1, 0), (std::vector<double>{1, 2, 3, 4}));
  // Tile 1 covers positions 4 to 7, of which the tensor fills two; the rest is zero.
  EXPECT_EQ(realTile(repo, 1, 1), (std::vector<double>{5, 6, 0, 0}));
  // A complex entry yields no real values; its complex values come whole.
  EXPECT_TRUE(realTile(repo, 2, 1).empty());
  EXPECT_EQ(complexTile(repo, 2, 1),
            (std::vector<std::complex<double>>{{4, -1}, {5, -1}, {0, 0}, {0, 0}}));
  // The two directions differ: asking a real entry for complex values is an assertion failure,
  // while asking a complex entry for real values gives an empty result.
  circuittest::expectAssertion([&] { complexTile(repo, 1, 0); }, "extractTileValues",
                               "data.doubleTensor.size() == 0");
}

TEST(TensorRepositoryTest, RefusesTilesOutsideTheShapeAndTensorsThatDoNotFitIt)
{
  TensorRepository repo;
  repo.add(1, tttest::arange({6}), sixInTwoTiles());
  // add() takes a tensor of five elements for a shape of six. The mismatch surfaces only when a
  // tile is extracted.
  repo.add(2, tttest::arange({5}), sixInTwoTiles());
  repo.add(3, DoubleTensor(), sixInTwoTiles());
  // Six values in tiles of four make tiles 0 and 1, so 2 is the first index out of range.
  for (int tile : {2, -1, 1000000})
    EXPECT_THROW(realTile(repo, 1, tile), std::runtime_error) << tile;
  EXPECT_THROW(realTile(repo, 2, 0), std::runtime_error);
  EXPECT_THROW(realTile(repo, 3, 0), std::runtime_error);
  EXPECT_EQ(messageOf([&] { realTile(repo, 4, 0); }), "Tensor 4 does not exist in repository");
}

TEST(TensorRepositoryTest, AddKeepsTheFirstTensorAndRemoveForgetsIt)
{
  TensorRepository repo;
  repo.add(7, tttest::arange({6}, 10), sixInTwoTiles());
  repo.add(7, tttest::arange({6}, 20), sixInTwoTiles());
  // The first tensor stays even if the later one is of the other kind, so an id never ends up with
  // both real and complex elements.
  repo.add(7, complexArange(6), sixInTwoTiles());
  EXPECT_EQ(realTile(repo, 7, 0)[0], 10);
  repo.add(8, complexArange(6), sixInTwoTiles());
  repo.add(8, tttest::arange({6}, 20), sixInTwoTiles());
  EXPECT_EQ(complexTile(repo, 8, 0)[1], std::complex<double>(1, -1));

  // Removing an id that was never added does nothing.
  repo.remove(9);
  repo.remove(7);
  EXPECT_EQ(messageOf([&] { realTile(repo, 7, 0); }), "Tensor 7 does not exist in repository");
  EXPECT_EQ(repo.size(), 1u);
}

TEST(TensorRepositoryTest, ConcurrentAddsOfOneTensorStoreItOnce)
{
  TensorRepository repo;
  std::vector<std::thread> threads;
  // Each thread adds the same 50 ids, so which thread's tensor is kept is left open and only the
  // count is checked. The loop index is captured by value because it changes while the threads
  // run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int id = 1; id <= 50; ++id) {
        repo.add(id, tttest::arange({6}, t), sixInTwoTiles());
        repo.takeTensorId();
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(repo.size(), 50u);
  // The counter starts at 1, and four threads taking 50 ids each bring it to 201. A lost update
  // would leave it lower.
  EXPECT_EQ(repo.getNextTensorId(), 201);
}

TEST(TensorRepositoryTest, RecordRoundTripsEntriesAndNextId)
{
  TensorRepository repo;
  repo.add(3, tttest::arange({6}, 1), sixInTwoTiles());
  repo.add(5, complexArange(6), sixInTwoTiles());
  // The counter does not follow the ids passed to add(): it moves from 1 to 2 although 3 and 5 are
  // in use.
  repo.takeTensorId();
  std::stringstream buffer;
  const auto written = repo.save(buffer);

  for (bool mappings : {false, true}) {
    const bool saved = vostrineInternalFlags().useTileMappings;
    vostrineInternalFlags().useTileMappings = mappings;
    TensorRepository loaded;
    // An extra entry that must be gone afterwards, since load() replaces the content and does not
    // merge into it.
    loaded.add(9, tttest::arange({6}), sixInTwoTiles());
    // A fresh stream for each pass, because loading uses up the one it reads from.
    std::istringstream in(buffer.str());
    // save() and load() return the same amount for the same record.
    EXPECT_EQ(loaded.load(in), written);
    vostrineInternalFlags().useTileMappings = saved;
    EXPECT_EQ(loaded.getNextTensorId(), 2);
    EXPECT_FALSE(loaded.contains(9));
    EXPECT_EQ(realTile(loaded, 3, 1), realTile(repo, 3, 1));
    EXPECT_EQ(complexTile(loaded, 5, 0), complexTile(repo, 5, 0));
    EXPECT_EQ(testing::savedBytes(loaded), buffer.str());
  }
}

TEST(TensorRepositoryTest, EntryWithBothTensorsEmptyLoadsAsAnEmptyRealTensor)
{
  TensorRepository repo;
  repo.add(4, DoubleTensor(), sixInTwoTiles());
  std::istringstream in(testing::savedBytes(repo));
  TensorRepository loaded;
  loaded.load(in);
  ASSERT_TRUE(loaded.contains(4));
  // The entry is there but has no elements for a shape of six, so cutting out a tile fails as it
  // does for an empty tensor that was added directly.
  EXPECT_THROW(realTile(loaded, 4, 0), std::runtime_error);
  EXPECT_EQ(testing::savedBytes(loaded), testing::savedBytes(repo));
}

TEST(TensorRepositoryTest, HostileRecordsFailAndLeaveTheRepositoryAsItWas)
{
  // Only a count follows the next id, with no entries behind it. The expected message shows that
  // the count is refused before any entry is read.
  const std::string tooMany = testing::bytesOf([](std::ostream& out) {
    BinIoUtils::writeInt32(out, 1);
    BinIoUtils::writeSizeT(out, 100001);
  });
  TensorRepository source;
  source.add(1, tttest::arange({6}), sixInTwoTiles());
  source.add(2, complexArange(6), sixInTwoTiles());
  const std::string valid = testing::savedBytes(source);

  // One entry, id 3, of the given tensor and shape records.
  const auto oneEntry = [](const std::string& real, const std::string& complex,
                           const std::string& shape) {
    return testing::bytesOf([&](std::ostream& out) {
      BinIoUtils::writeInt32(out, 4);
      BinIoUtils::writeSizeT(out, 1);
      BinIoUtils::writeInt32(out, 3);
      out << real << complex << shape;
    });
  };
  const std::string noReal = testing::savedBytes(DoubleTensor());
  const std::string noComplex = testing::savedBytes(ComplexTensor());
  const std::string shape = testing::savedBytes(sixInTwoTiles());
  // Three 4-byte numbers: order 2, then sizes 2 and 0.
  const std::string twoByZero = testing::bytes("02 00 00 00 02 00 00 00 00 00 00 00");
  const std::string corrupt = "Input stream is corrupt: ";

  struct Case
  {
    const char* name;
    std::string record;
    std::string message; // empty: only the failure is checked
  };
  const std::vector<Case> cases = {
      {"too many entries", tooMany,
       "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is larger than the "
       "specified maximum (100000)."},
      {"truncated", valid.substr(0, valid.size() - 5), ""},
      {"real tensor with a size 0 at order 2", oneEntry(twoByZero, noComplex, shape),
       corrupt + "a tensor of shape [2,0] has a size 0 at order 2"},
      {"complex tensor with a size 0 at order 2", oneEntry(noReal, twoByZero, shape),
       corrupt + "a tensor of shape [2,0] has a size 0 at order 2"},
      // The shape's own refusal (a std::length_error).
      {"shape with a negative dim count", oneEntry(noReal, noComplex, testing::bytes("FF FF FF FF 00")),
       "vector"},
      {"both real and complex elements",
       oneEntry(testing::savedBytes(tttest::arange({6})), testing::savedBytes(complexArange(6)),
                shape),
       corrupt + "Tensor 3 holds both real and complex elements"},
  };
  TensorRepository repo;
  repo.add(6, tttest::arange({6}, 3), sixInTwoTiles());
  const std::string before = testing::savedBytes(repo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.record);
    // Catches std::exception and not std::runtime_error, because the std::length_error from the
    // shape is a logic error and would slip past the narrower type.
    const std::string message = messageOf<std::exception>([&] { repo.load(in); });
    if (c.message.empty())
      EXPECT_NE(message, "<no exception>");
    else
      EXPECT_EQ(message, c.message);
    // The same repository takes each case in turn, so this also shows that no failure leaves
    // something behind for the next one.
    EXPECT_EQ(testing::savedBytes(repo), before);
  }
  // The crafted form itself is sound.
  std::istringstream sound(oneEntry(noReal, noComplex, shape));
  repo.load(sound);
  EXPECT_TRUE(repo.contains(3));
}

TEST(TensorRepositoryTest, ShapesBeyondEveryContextAreRefusedBeforeTheirTables)
{
  const auto oneDim = [](int originalSize, int tileSize) {
    return tttest::shapeOf({TTDim(originalSize, tileSize)});
  };
  // 32 MiB of table each: four distinct ones take more than the 128 MiB cap.
  const int bigTile = 1 << 23;
  const std::string corrupt = "Input stream is corrupt: ";
  struct Case
  {
    std::string name;
    std::string record;
    std::string message;
    bool refusedWithoutMappings; // a shape no context holds, not only too large a table
  };
  // The first two cases break a limit on slots per tile or on the number of tiles. The third keeps
  // both limits, with 65536 tiles of 32768 slots, but that makes 2^31 slots together, far too many
  // for the tables.
  const std::vector<Case> cases = {
      {"one tile of 2^28 slots", entriesOfShapes({oneDim(1, 1 << 28)}),
       corrupt + "Tensor 1: tiles of 268435456 slots exceed the most slots a context may have "
                 "(16777216)",
       true},
      {"2^31 - 1 tiles", entriesOfShapes({oneDim(INT_MAX, 1)}),
       corrupt + "Tensor 1: a tile tensor of 2147483647 tiles exceeds the maximum of 1048576",
       true},
      {"2^16 tiles of 2^15 slots",
       entriesOfShapes({tttest::shapeOf({TTDim(1 << 16, 1), TTDim(1, 1 << 15)})}),
       corrupt + "the tile mappings of the shapes up to [65536, 1/32768] would take more than "
                 "128 MiB",
       false},
      {"four tables that add up",
       entriesOfShapes({oneDim(1, bigTile), oneDim(2, bigTile), oneDim(3, bigTile),
                        oneDim(4, bigTile)}),
       corrupt + "the tile mappings of the shapes up to [4/8388608] would take more than 128 MiB",
       false},
  };
  // Shows how little input is needed: 53 bytes ask for a tile of 2^28 slots, so the length of a
  // record puts no bound on the memory it would take.
  EXPECT_EQ(cases[0].record.size(), 53u);

  TensorRepository repo;
  repo.add(6, tttest::arange({6}, 3), sixInTwoTiles());
  const std::string before = testing::savedBytes(repo);
  for (bool mappings : {true, false}) {
    const tttest::TileMappingsSetTo flag(mappings);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (mappings ? " with tile mappings" : ""));
      const auto load = [&] {
        std::istringstream in(c.record);
        return messageOf<std::runtime_error>([&] { repo.load(in); });
      };
      // Without tile mappings no table is built, so a case that is only too large for the tables
      // has to load. It goes into a repository of its own to keep the bytes of repo comparable.
      if (!mappings && !c.refusedWithoutMappings) {
        TensorRepository loaded;
        std::istringstream in(c.record);
        loaded.load(in);
        EXPECT_TRUE(loaded.contains(1));
        continue;
      }
      EXPECT_EQ(load(), c.message);
      EXPECT_EQ(testing::savedBytes(repo), before);
      if (engine_test::address_space_limit_works) {
        // Loads once more under a limit of 256 MiB of address space. A load that built the large
        // tables first and refused afterwards would not fit.
        EXPECT_TRUE(engine_test::stays_within_address_space(load, 256 * engine_test::mebibytes));
      }
    }
  }

  // Entries of one shape share its table: five of them take 32 MiB, not 160.
  const tttest::TileMappingsSetTo flag(true);
  // Five separate tables would come to 160 MiB and be refused by the 128 MiB cap, so this load
  // succeeds only because equal shapes are counted once.
  std::istringstream in(entriesOfShapes(std::vector<TTShape>(5, oneDim(1, bigTile))));
  repo.load(in);
  EXPECT_TRUE(repo.contains(5));
}

} // namespace
} // namespace vostrine
