/*
 * Feeds damaged or unsuitable records to several kinds of saveable objects and checks that each
 * load throws and leaves its receiver unchanged. The fixture builds small encrypted items, batches
 * and data; the test saves them, then cuts or patches the bytes to make one bad record per case. A
 * single loop takes the receiver's state, attempts the load and compares the state again. The
 * patches depend on the order in which the parts are saved, so a change of the saved layout has to
 * be followed here.
 */
#include "AesTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/CTile.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/EncryptedData.h"
#include "math/aes/AesKey.h"
#include "math/aes/NumberConfig.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vostrine {
namespace {

using testing::savedBytes;
using tttest::arange;
using tttest::encrypted;
using tttest::shapeOf;

/// What a refused load must not change: the saved form (or the refusal to
/// save) and, for objects saved with a header, whether a storage may still be
/// attached.
std::string stateOf(const SaveableBasic& object)
{
  const auto* withHeader = dynamic_cast<const Saveable*>(&object);
  const std::string populated =
      withHeader == nullptr ? "" : (withHeader->isPopulated() ? "populated:" : "empty:");
  try {
    return populated + savedBytes(object);
  } catch (const std::exception& e) {
    // An object that cannot be saved still gets a comparable state, because the text of the
    // refusal stands in for its bytes.
    return populated + "no save: " + e.what();
  }
}

std::string headerOf(const Saveable& object)
{
  std::ostringstream out;
  object.saveHeader(out);
  return out.str();
}

class RefusedLoadTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = aestest::makeAesMockup(8, 4, false);
  // A 4 by 2 tensor in tiles of 4 by 1 takes two tiles, which itemWithAnEmptyTile relies on.
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(2, 1)});

  std::shared_ptr<const CTileTensor> item(double start) const
  {
    return std::make_shared<CTileTensor>(encrypted(*he, shape, arange({4, 2}, start)));
  }

  EncryptedBatch batchOf(const std::vector<double>& starts) const
  {
    EncryptedBatch batch(*he);
    for (double start : starts)
      batch.addItem(item(start));
    return batch;
  }

  // Gives each start a batch of its own, whereas batchOf puts all its starts into one batch.
  std::shared_ptr<EncryptedData> dataOf(const std::vector<double>& starts) const
  {
    auto data = std::make_shared<EncryptedData>(*he);
    for (double start : starts)
      data->addBatch(batchOf({start}));
    return data;
  }

  /// A saved item whose second tile holds no values.
  std::string itemWithAnEmptyTile() const
  {
    const auto full = item(0);
    std::ostringstream out;
    full->saveHeader(out);
    // The qualified call bypasses virtual dispatch and writes just the TileTensor part, so the
    // tiles can be appended by hand: a real one, then a CTile that was never filled.
    static_cast<const TileTensor&>(*full).TileTensor::saveImpl(out);
    full->getTileByFlatIndex(0).save(out);
    CTile(*he).save(out);
    return out.str();
  }
};

TEST_F(RefusedLoadTest, EveryKindKeepsTheReceiver)
{
  const auto data = dataOf({1, 2});
  const std::string dataRecord = savedBytes(*data);
  const size_t dataBodyAt = headerOf(*data).size() + 8;
  const size_t firstBatchSize = savedBytes(data->getBatch(0)).size();
  std::string countAboveMetadata = dataRecord;
  // The record holds two batches, so a 3 in this byte makes the body's count disagree with the
  // metadata saved before it.
  countAboveMetadata[dataBodyAt] = 3;

  const EncryptedBatch batch = batchOf({1, 2});
  const std::string batchRecord = savedBytes(batch);
  const size_t itemSize = savedBytes(*batch.getItem(1)).size();
  // The last item ends the batch record, so dropping itemSize bytes and appending another item
  // replaces exactly the second one.
  const std::string batchWithAnEmptyTile =
      batchRecord.substr(0, batchRecord.size() - itemSize) + itemWithAnEmptyTile();

  AesKey key(*he);
  key.heEncrypt(aestest::counting(16), false);
  const std::string keyRecord = savedBytes(key);
  auto otherKey = std::make_shared<AesKey>(*he);
  // The receiver holds a different key from the record's, so any round key taken over before the
  // failure would change its saved form.
  otherKey->heEncrypt(aestest::hex("ffeeddccbbaa99887766554433221100"), false);

  std::string unknownNumberKind = savedBytes(NumberConfig::integer(SIZE_16_BIT, UNSIGNED));
  unknownNumberKind[0] = 7;

  struct Case
  {
    std::string name;
    std::shared_ptr<SaveableBasic> receiver;
    std::string record;
  };
  // Receivers are partly new and partly filled: new ones would reveal leftovers of a half-finished
  // load, filled ones the loss of their old contents.
  const std::vector<Case> cases{
      {"data cut in its first batch", std::make_shared<EncryptedData>(*he),
       dataRecord.substr(0, dataBodyAt + 8 + firstBatchSize / 2)},
      {"data whose body counts more batches than its metadata",
       std::make_shared<EncryptedData>(*he), countAboveMetadata},
      {"data loaded into data that holds batches", dataOf({5}), dataRecord},
      {"batch cut in its second item", std::make_shared<EncryptedBatch>(*he),
       batchRecord.substr(0, batchRecord.size() - itemSize / 2)},
      {"batch whose second item has a tile without values",
       std::make_shared<EncryptedBatch>(*he), batchWithAnEmptyTile},
      {"AES key cut in its last round key", otherKey, keyRecord.substr(0, keyRecord.size() - 40)},
      {"number configuration of an unknown kind",
       std::make_shared<NumberConfig>(NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 3)),
       unknownNumberKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stateOf(*c.receiver);
    std::istringstream in(c.record);
    EXPECT_ANY_THROW(c.receiver->load(in));
    EXPECT_EQ(stateOf(*c.receiver), before);
  }
}

} // namespace
} // namespace vostrine
