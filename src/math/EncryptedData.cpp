/*
 * Holds encrypted tiles grouped in batches and moves them to and from streams, or batch by batch
 * through an attached storage. Without a storage the batches live in memory; with an output
 * storage addBatch writes each one to its own buffer, and with an input storage getBatch reads it
 * back by index. numBatches counts the batches wherever they are, so it must be loaded as metadata
 * before the content is read.
 */
#include "math/EncryptedData.h"

#include "hebase/HeContext.h"
#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>

namespace vostrine {

namespace {

// Upper limit for every count read from a stream, so that a damaged one cannot start a huge loop.
constexpr size_t maxCount = 100000;

// Continues from a header that has already been consumed in order to find the type, so it must not
// read one again.
template <typename T>
std::shared_ptr<Saveable>
loadWithHeader(const HeContext& he, const SaveableHeader& header, std::istream& in)
{
  auto object = std::make_shared<T>(he);
  object->loadAfterLoadingHeader(in, header);
  return object;
}

const bool batchRegistered =
    Saveable::internalRegisterSaveable("EncryptedBatch", &loadWithHeader<EncryptedBatch>);
const bool dataRegistered =
    Saveable::internalRegisterSaveable("EncryptedData", &loadWithHeader<EncryptedData>);

// addBatch and getBatch must agree on this name; indices start at 0, so the first buffer is
// "batch-0".
std::string batchBufferName(size_t i)
{
  return "batch-" + std::to_string(i);
}

} // namespace

// ----- EncryptedBatch -----

EncryptedBatch::EncryptedBatch(const HeContext& he) : he(&he)
{
}

int EncryptedBatch::getContextId() const
{
  return he->getContextId();
}

void EncryptedBatch::addItem(std::shared_ptr<const CTileTensor> item)
{
  items.push_back(std::move(item));
}

void EncryptedBatch::addItems(const std::vector<std::shared_ptr<const CTileTensor>>& newItems)
{
  for (const auto& item : newItems)
    addItem(item);
}

void EncryptedBatch::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, items.size());
  for (const auto& item : items)
    item->save(out);
}

void EncryptedBatch::loadImpl(std::istream& in)
{
  always_assert(items.empty());
  const size_t count = BinIoUtils::readSizeTChecked(in, maxCount);
  // Items are gathered aside, so a load that throws midway leaves this batch empty.
  std::vector<std::shared_ptr<const CTileTensor>> loaded;
  for (size_t i = 0; i < count; ++i) {
    auto item = std::make_shared<CTileTensor>(*he);
    item->load(in);
    loaded.push_back(item);
  }
  items = std::move(loaded);
}

// ----- EncryptedData -----

EncryptedData::EncryptedData(const HeContext& he) : he(&he)
{
}

int EncryptedData::getContextId() const
{
  return he->getContextId();
}

void EncryptedData::saveMetadata(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, numBatches);
}

void EncryptedData::loadMetadata(std::istream& in)
{
  numBatches = BinIoUtils::readSizeTChecked(in, maxCount);
}

void EncryptedData::saveImpl(std::ostream& out) const
{
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  // The count goes out both here and in the metadata; loadImpl refuses content where the two
  // differ.
  always_assert(batches.size() == numBatches);
  BinIoUtils::writeSizeT(out, batches.size());
  for (const auto& batch : batches)
    batch.save(out);
}

void EncryptedData::loadImpl(std::istream& in)
{
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  always_assert(batches.empty());
  const size_t numElementsToLoad = BinIoUtils::readSizeTChecked(in, maxCount);
  always_assert(numElementsToLoad == numBatches);
  std::vector<EncryptedBatch> loaded;
  for (size_t i = 0; i < numElementsToLoad; ++i) {
    EncryptedBatch batch(*he);
    batch.load(in);
    loaded.push_back(batch);
  }
  batches = std::move(loaded);
}

void EncryptedData::loadContent(std::istream& in)
{
  always_assert(batches.empty());
  // The metadata's count alone would announce batches that a refused body never delivered.
  EncryptedData loaded(*he);
  loaded.loadMetadata(in);
  loaded.loadImpl(in);
  batches.swap(loaded.batches);
  numBatches = loaded.numBatches;
}

// With an input storage each call reads the batch again and nothing is cached. Batches that went
// to an output storage are not in memory, so asking for one without an input storage makes at()
// throw.
EncryptedBatch EncryptedData::getBatch(size_t i) const
{
  always_assert(i < numBatches);
  if (isInputStorageAttached()) {
    EncryptedBatch batch(*he);
    Buffer buffer = getInputStorage().openForRead(batchBufferName(i));
    batch.load(buffer.in());
    buffer.close();
    return batch;
  }
  return batches.at(i);
}

// Loads the whole first batch when an input storage is attached; fails if there are no batches.
std::shared_ptr<const CTileTensor> EncryptedData::getFirstItem() const
{
  return getBatch(0).getItem(0);
}

void EncryptedData::addBatch(const EncryptedBatch& batch)
{
  // Batches are read from the input storage by index: one added here would be counted
  // but never read.
  if (isInputStorageAttached())
    throw std::runtime_error("Cannot add a batch to an object that is attached to an input "
                             "Storage");
  markPopulated();
  if (isOutputStorageAttached()) {
    Buffer buffer = getOutputStorage().openForWrite(batchBufferName(numBatches));
    batch.save(buffer.out());
    buffer.close();
  } else {
    batches.push_back(batch);
  }
  // Incremented last: until then numBatches is the new batch's index, and a failed write leaves
  // the count unchanged.
  ++numBatches;
}

void EncryptedData::addEncryptedData(const EncryptedData& other)
{
  // Taken before the loop, so adding an object to itself doubles it instead of running on.
  const size_t count = other.getNumBatches();
  for (size_t i = 0; i < count; ++i)
    addBatch(other.getBatch(i));
}

void EncryptedData::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (size_t b = 0; b < numBatches; ++b) {
    out << "Batch #" << b + 1 << std::endl;
    // Fetched one at a time, so printing from a storage holds a single batch in memory. Printed
    // numbers start at 1.
    const EncryptedBatch batch = getBatch(b);
    for (size_t k = 0; k < batch.getNumItems(); ++k)
      batch.getItem(k)->debugPrint("item #" + std::to_string(k + 1), verbosity, out);
  }
}

} // namespace vostrine
