/*
 * Tests what the cache base class does itself and what it leaves to concrete caches. Two small
 * subclasses serve this: one keeps tiles in maps that the tests can fill and inspect, the other
 * stores nothing, so that calls reach the base's defaults. Typed getters and the label functions
 * for tensors are built on a few basic operations, which is why a single override brings several
 * of them to life. Raw values are kept by the base, and the last tests follow them through saving,
 * loading and the transfer from a circuit.
 */
#include "CircuitTestSupport.h"

#include "../lib/support/TileTensorTestSupport.h"
#include "circuit/CtxtCache.h"

namespace vostrine::circuit {
namespace {

using testing::messageOf;

/// A cache that keeps labelled tiles in memory; the rest is the base's.
class LabelCache : public CtxtCache
{
public:
  using CtxtCache::CtxtCache;
  std::string getClassNameImpl() const override { return "LabelCache"; }
  bool hasById(const uint64_t&) const override { return false; }
  void setByIdShare(const uint64_t&, std::shared_ptr<Tile>) override {}
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile) override
  {
    // updateMemoryUsedUnsafe takes no lock of its own, so the caller must hold the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    // Has to come before the move below, which leaves tile null.
    updateMemoryUsedUnsafe(tile, true);
    labels[label] = std::move(tile);
  }
  std::shared_ptr<CTile> getByLabel(const std::string& label) override { return labels.at(label); }
  void clear() override { labels.clear(); }
  CacheInfo getCacheInfo() const override { return {}; }
  // Reads the map that tests fill directly, since setByIdShare here stores nothing. An unknown id
  // throws std::out_of_range.
  std::shared_ptr<Tile> getById(const uint64_t& id) override { return byId.at(id); }

  // Lets a test hold the lock that updateMemoryUsedUnsafe expects.
  std::mutex& mutexForTest() { return mutex; }

  std::map<std::string, std::shared_ptr<CTile>> labels;
  std::map<uint64_t, std::shared_ptr<Tile>> byId;
};

/// The base alone: every storage operation is left to concrete caches.
class BareCache : public CtxtCache
{
public:
  using CtxtCache::CtxtCache;
  // The overrides in this class are empty stand-alone answers; everything else falls through to
  // the base, whose messages are tested below.
  std::string getClassNameImpl() const override { return "BareCache"; }
  bool hasById(const uint64_t&) const override { return false; }
  void setByIdShare(const uint64_t&, std::shared_ptr<Tile>) override {}
  std::shared_ptr<CTile> getByLabel(const std::string&) override { return nullptr; }
  void clear() override {}
  CacheInfo getCacheInfo() const override { return {}; }
};

class CtxtCacheTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mocktest::makeMockup();
};

TEST_F(CtxtCacheTest, BaseOperationsAreLeftToConcreteCaches)
{
  BareCache cache(*he);
  const CTile tile(*he);
  std::shared_ptr<CTile> c;
  std::shared_ptr<PTile> p;
  // The message names the basic operation that was reached, not always the one called: getCtxtById
  // and getPtxtById end in getById, and the copying and moving label setters end in
  // setByLabelShare. A concrete cache gets them all by overriding that one function.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"getAndDeleteById not implemented", [&] { cache.getAndDeleteById(1); }},
      {"CtxtCache::encrypt not implemented", [&] { cache.encrypt(1); }},
      {"getById not implemented", [&] { cache.getById(1); }},
      {"getById not implemented", [&] { cache.getById(std::vector<uint64_t>{1}); }},
      {"getById not implemented", [&] { cache.getCtxtById(c, 1); }},
      {"getById not implemented", [&] { cache.getPtxtById(p, 1); }},
      {"merge not implemented", [&] { cache.merge(cache); }},
      {"setByIdCopy not implemented", [&] { cache.setByIdCopy(1, tile); }},
      {"setByIdMove not implemented", [&] { cache.setByIdMove(1, CTile(*he)); }},
      {"setPtxtById not implemented", [&] { cache.setPtxtById(1, PTile(*he)); }},
      {"removeById not implemented", [&] { cache.removeById(1); }},
      {"hasByLabel not implemented", [&] { cache.hasByLabel("x"); }},
      {"isReadyByLabel not implemented", [&] { cache.isReadyByLabel("x"); }},
      {"setByLabelShare not implemented", [&] { cache.setByLabelCopy("x", tile); }},
      {"setByLabelShare not implemented", [&] { cache.setByLabelMove("x", CTile(*he)); }},
  };
  for (const auto& [message, call] : cases)
    EXPECT_EQ(messageOf<std::runtime_error>(call), message);
  // Asking for a hub that was not set is an assertion failure and not a "not implemented" error.
  circuittest::expectAssertion([&] { cache.getCacheHub(); }, "getCacheHub",
                               "cacheHub != nullptr");
}

TEST_F(CtxtCacheTest, CacheInfoText)
{
  // The first number is the kind of memory and the second a device index that shows only for GPUs:
  // {0, 5} is plain "RAM", while {2, 1} is "GPU1-Memory".
  EXPECT_EQ((CtxtCache::CacheInfo{0, 5}.toString()), "RAM");
  EXPECT_EQ((CtxtCache::CacheInfo{1, 0}.toString()), "Disk");
  EXPECT_EQ((CtxtCache::CacheInfo{2, 1}.toString()), "GPU1-Memory");
  EXPECT_EQ(messageOf([] { CtxtCache::CacheInfo{3, 0}.toString(); }),
            "CacheInfo::toString - invalid cache type.");
}

TEST_F(CtxtCacheTest, TypedRetrievalChecksTheTileKind)
{
  LabelCache cache(*he);
  cache.byId[1] = circuittest::encrypted(*he, {1});
  cache.byId[2] = std::make_shared<PTile>(*he);
  std::shared_ptr<CTile> c;
  std::shared_ptr<PTile> p;
  cache.getCtxtById(c, 1);
  EXPECT_EQ(c, cache.byId[1]);
  EXPECT_EQ(messageOf([&] { cache.getCtxtById(c, 2); }), "Expecting CTile but found something else");
  // A tile of the wrong kind must not touch the output pointer: c keeps the tile from the earlier
  // call, and p below stays null.
  EXPECT_EQ(c, cache.byId[1]);
  EXPECT_EQ(messageOf([&] { cache.getPtxtById(p, 1); }), "Expecting PTile but found something else");
  EXPECT_EQ(p, nullptr);
}

TEST_F(CtxtCacheTest, LabelledTensorTilesAndMemory)
{
  LabelCache cache(*he);
  // Three rows in tiles of size 1 and eight columns in one tile of size 8 give 3 tiles, one for
  // each row.
  const TTShape shape = tttest::shapeOf({TTDim(3, 1), TTDim(8, 8)});
  const CTileTensor tensor = tttest::encrypted(*he, shape, tttest::arange({3, 8}));
  cache.setByLabelCopy("x", tensor);
  ASSERT_EQ(cache.labels.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& tile = cache.labels.at("x-tensor-" + std::to_string(i + 1));
    // The rows start with 0, 8 and 16, so the first slot is enough to notice tiles stored under
    // the wrong label. Labels count from one, flat indices from zero.
    EXPECT_EQ(circuittest::decrypted(*tile, 1)[0],
              circuittest::decrypted(dynamic_cast<const CTile&>(tensor.getTileByFlatIndex(i)), 1)[0]);
    // The cache must own separate tiles, or later changes to the tensor would reach the cached
    // ones.
    EXPECT_NE(tile.get(), &tensor.getTileByFlatIndex(i));
  }
  // Mockup tiles may report no size; the count stays at 0 then.
  const int64_t used = cache.getMemoryUsed();
  {
    std::lock_guard<std::mutex> lock(cache.mutexForTest());
    // Adding and then removing the same tile must cancel out exactly, whatever size it reports.
    cache.updateMemoryUsedUnsafe(cache.labels.at("x-tensor-1"), true);
    cache.updateMemoryUsedUnsafe(cache.labels.at("x-tensor-1"), false);
  }
  EXPECT_EQ(cache.getMemoryUsed(), used);
}

TEST_F(CtxtCacheTest, RawValuesKeepTheFirstAndRoundTrip)
{
  LabelCache cache(*he);
  cache.setById(4, {{1, 2}}, 3);
  // Ignored, because id 4 already has values; the checks below still find chain index 3 and the
  // value (1, 2).
  cache.setById(4, {{5, 5}}, 1);
  cache.setById(9, {{0.5, 0}}, 2);
  EXPECT_EQ(cache.getRawValuesById().at(4).getChainIndex(), 3);
  EXPECT_EQ(cache.getRawValuesById().at(4).getComplexVals()[0], std::complex<double>(1, 2));

  std::stringstream buffer;
  cache.save(buffer);
  LabelCache loaded(*he);
  // Set up to differ from the saved entry for id 9. Loading overwrites it, unlike setById, and
  // leaves 11 alone because the record does not hold that id. The result is the union 4, 9 and 11.
  loaded.setById(9, {{7, 0}}, 0);
  loaded.setById(11, {{8, 0}}, 0);
  loaded.load(buffer);
  ASSERT_EQ(loaded.getRawValuesById().size(), 3u);
  EXPECT_TRUE(loaded.getRawValuesById().at(4).equals(cache.getRawValuesById().at(4)));
  EXPECT_TRUE(loaded.getRawValuesById().at(9).equals(cache.getRawValuesById().at(9)));
  EXPECT_EQ(loaded.getRawValuesById().at(11).getComplexVals()[0], std::complex<double>(8, 0));
}

TEST_F(CtxtCacheTest, CircuitParametersGoToTheCache)
{
  Circuit circuit;
  circuittest::takeIdsUpTo(circuit, 2);
  circuit.addInputNode(1, {{1, 0}}, 2, Device(DEVICE_CPU, 0));
  circuit.addInputNode(2, {{3, 0}}, 1, Device(DEVICE_CPU, 0));
  LabelCache cache(*he);
  // Hands both parameters over with their chain indices and leaves the circuit's own list empty.
  circuit.saveUnlabeledInputs(&cache, true);
  EXPECT_EQ(cache.getRawValuesById().size(), 2u);
  EXPECT_EQ(cache.getRawValuesById().at(2).getChainIndex(), 1);
  EXPECT_TRUE(circuit.getUnlabeledParameters().empty());
}

} // namespace
} // namespace vostrine::circuit
