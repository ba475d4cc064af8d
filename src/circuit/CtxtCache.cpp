/*
 * Provides the common part of a ciphertext cache: raw values kept by id, a memory counter, and
 * convenience calls built on a few basic operations. Those basic operations, such as getById and
 * setByLabelShare, throw here, so the calls that end in them work only where a derived class
 * supplies them. Copying or moving a tile in by label goes through setByLabelShare, and the typed
 * getters go through getById. The mutex guards the raw values and the counter.
 */
#include "circuit/CtxtCache.h"

#include "circuit/Circuit.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TensorIterator.h"
#include "math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <stdexcept>

namespace vostrine::circuit {

namespace {

// The noreturn attribute lets callers with a return type end in this call without a return
// statement.
[[noreturn]] void notImplemented(const std::string& name)
{
  throw std::runtime_error(name + " not implemented");
}

} // namespace

std::string CtxtCache::CacheInfo::toString() const
{
  // Type 2 includes the device, so device index 1 gives "GPU1-Memory".
  switch (cacheType) {
  case 0:
    return "RAM";
  case 1:
    return "Disk";
  case 2:
    return "GPU" + std::to_string(deviceIndex) + "-Memory";
  default:
    throw std::runtime_error("CacheInfo::toString - invalid cache type.");
  }
}

CtxtCache::CtxtCache(const HeContext& he) : he(he) {}

CtxtCache::~CtxtCache() = default;

int CtxtCache::getContextId() const { return he.getContextId(); }

std::shared_ptr<Tile> CtxtCache::getAndDeleteById(const uint64_t&)
{
  notImplemented("getAndDeleteById");
}

void CtxtCache::encrypt(const uint64_t&) { notImplemented("CtxtCache::encrypt"); }

std::shared_ptr<Tile> CtxtCache::getById(const uint64_t&) { notImplemented("getById"); }

std::vector<std::shared_ptr<Tile>> CtxtCache::getById(const std::vector<uint64_t>&)
{
  notImplemented("getById");
}

void CtxtCache::merge(CtxtCache&) { notImplemented("merge"); }

void CtxtCache::setByIdCopy(const uint64_t&, const Tile&) { notImplemented("setByIdCopy"); }

void CtxtCache::setByIdMove(const uint64_t&, CTile&&) { notImplemented("setByIdMove"); }

void CtxtCache::setPtxtById(const uint64_t&, const PTile&) { notImplemented("setPtxtById"); }

void CtxtCache::removeById(const uint64_t&) { notImplemented("removeById"); }

bool CtxtCache::hasByLabel(const std::string&) const { notImplemented("hasByLabel"); }

bool CtxtCache::isReadyByLabel(const std::string&) const { notImplemented("isReadyByLabel"); }

void CtxtCache::setByLabelCopy(const std::string& label, const CTile& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(tile));
}

void CtxtCache::setByLabelCopy(const std::string& label, const CTileTensor& tensor)
{
  // Uses the same tile labels as Circuit::setByLabelCopy, so a tensor stored under one label has
  // matching tile names in both places.
  TensorIterator it = tensor.getExternalIterator();
  do {
    const int i = it.getPos();
    setByLabelCopy(Circuit::getTileTensorTileLabel(label, i), tensor.getTileByFlatIndex(i));
  } while (it.next());
}

void CtxtCache::setByLabelMove(const std::string& label, CTile&& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(std::move(tile)));
}

void CtxtCache::setByLabelShare(const std::string&, std::shared_ptr<CTile>)
{
  notImplemented("setByLabelShare");
}

int64_t CtxtCache::getMemoryUsed() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return memoryUsed;
}

void CtxtCache::setById(const uint64_t& id, const std::vector<std::complex<double>>& vals, int ci)
{
  // The first values stored for an id win and later ones are ignored. Test and insertion share one
  // lock, so two threads cannot both find the id absent.
  std::lock_guard<std::mutex> lock(mutex);
  if (rawValuesById.count(id) == 0)
    rawValuesById.emplace(id, LeveledRawValues(vals, ci));
}

void CtxtCache::getCtxtById(std::shared_ptr<CTile>& out, const uint64_t& id)
{
  // The cast gives null for a missing tile as well as for one of another type; out changes only
  // after the check.
  auto tile = std::dynamic_pointer_cast<CTile>(getById(id));
  if (tile == nullptr)
    throw std::runtime_error("Expecting CTile but found something else");
  out = std::move(tile);
}

void CtxtCache::getPtxtById(std::shared_ptr<PTile>& out, const uint64_t& id)
{
  auto tile = std::dynamic_pointer_cast<PTile>(getById(id));
  if (tile == nullptr)
    throw std::runtime_error("Expecting PTile but found something else");
  out = std::move(tile);
}

void CtxtCache::updateMemoryUsedUnsafe(std::shared_ptr<Tile> tile, bool add)
{
  // Takes no lock, so the caller must hold the mutex that guards memoryUsed. The size is measured
  // anew on each call: a tile added at 100 bytes must still report 100 when subtracted, or the
  // total drifts.
  const int64_t tileMem = tile->getEstimatedMemoryUsageBytes();
  always_assert(tileMem > 0 || he.getTraits().getIsMockup());
  // A mockup tile of unknown size (-1) counts as nothing.
  const int64_t counted = std::max<int64_t>(tileMem, 0);
  memoryUsed += add ? counted : -counted;
}

CacheHub* CtxtCache::getCacheHub() const
{
  // The hub must be set before this is called; a null one fails the assertion.
  always_assert(cacheHub != nullptr);
  return cacheHub;
}

void CtxtCache::saveImpl(std::ostream& out) const
{
  // Only raw values are written; memoryUsed is not part of the record.
  BinIoUtils::writeSizeT(out, rawValuesById.size());
  for (const auto& [id, values] : rawValuesById) {
    BinIoUtils::writeUint64(out, id);
    values.save(out);
  }
}

void CtxtCache::loadImpl(std::istream& in)
{
  const size_t count = BinIoUtils::readSizeT(in);
  // Filled without the lock, so slow input does not block other threads and a failed read leaves
  // the cache unchanged. Loaded values then replace those with the same id, unlike setById, and
  // other ids stay.
  std::map<uint64_t, LeveledRawValues> loaded;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    LeveledRawValues values;
    values.load(in);
    loaded.insert_or_assign(id, std::move(values));
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [id, values] : loaded)
    rawValuesById.insert_or_assign(id, std::move(values));
}

} // namespace vostrine::circuit
