/*
 * Shares one tile mapping among all requests whose shapes print the same text, and counts the
 * tensors each mapping serves. Lookup, statistics and clearing work on one map under one mutex.
 * The check of loaded shapes is apart from that: it is static, reads no cached state and only adds
 * up what the tables would cost, so it has to run before the mappings are requested.
 */
#include "math/impl/TTTileMappingRepository.h"

#include "math/impl/TTTileMapping.h"
#include "math/shape/TTShape.h"
#include "seal/util/forksafestatic.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

namespace vostrine {

TTTileMappingRepository::TTTileMappingRepository() = default;

TTTileMappingRepository::~TTTileMappingRepository() = default;

TTTileMappingRepository& TTTileMappingRepository::get()
{
  static constinit seal::util::ForkSafeStatic<TTTileMappingRepository> instance;
  // The repository can be neither copied nor moved, so the lambda returns a temporary that is
  // constructed in place. Being inside a member, it may call the private constructor.
  return instance.get([] { return TTTileMappingRepository(); });
}

void TTTileMappingRepository::checkLoadedShapes(const std::vector<const TTShape*>& shapes)
{
  std::set<std::string> counted;
  std::int64_t bytes = 0;
  for (const TTShape* shape : shapes) {
    // An incomplete shape has no table: making one refuses it.
    if (shape->getNumDims() == 0 || shape->isIncomplete() ||
        !counted.insert(shape->toString(VERBOSITY_REGULAR)).second)
      continue;
    // One row per tile, each a vector of one int per slot; compared by
    // division, so that no product can overflow.
    const std::int64_t tiles = shape->getNumUsedTiles();
    const std::int64_t rowBytes = static_cast<std::int64_t>(sizeof(std::vector<int>)) +
                                  shape->getNumSlotsInTile() * std::int64_t(sizeof(int));
    // The running total never exceeds the limit, so the difference is not negative. With 16384
    // slots and a 24-byte vector header a row takes 65560 bytes, so 2047 tiles pass and 2048 are
    // refused.
    if (tiles > (MAX_LOADED_TABLE_BYTES - bytes) / rowBytes)
      throw std::runtime_error("Input stream is corrupt: the tile mappings of the shapes up to " +
                               shape->toString() + " would take more than " +
                               std::to_string(MAX_LOADED_TABLE_BYTES >> 20) + " MiB");
    bytes += tiles * rowBytes;
  }
}

std::shared_ptr<const TTTileMapping> TTTileMappingRepository::getTileMapping(const TTShape& shape)
{
  const std::string key = shape.toString(VERBOSITY_REGULAR);
  std::lock_guard<ForkSafeMutex> lock(mutex);
  auto found = mappings.find(key);
  if (found != mappings.end()) {
    ++found->second->numTileTensors;
    return found->second;
  }
  // A new mapping starts with a count of 1, so only later hits increment it. If the constructor
  // throws, nothing is cached and the guard releases the mutex.
  auto mapping = std::make_shared<TTTileMapping>(shape);
  mappings.emplace(key, mapping);
  return mapping;
}

int TTTileMappingRepository::getNumTileTensors() const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  int served = 0;
  for (const auto& [key, mapping] : mappings)
    served += mapping->numTileTensors;
  return served;
}

void TTTileMappingRepository::clear()
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  // The counts go with the entries: a shape requested again gets a second table that counts from
  // 1, even while the old one is still held.
  mappings.clear();
}

void TTTileMappingRepository::debugPrint(const std::string& title,
                                         Verbosity verbosity,
                                         std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  std::lock_guard<ForkSafeMutex> lock(mutex);
  int served = 0;
  std::int64_t used = 0;
  std::int64_t unshared = 0;
  for (const auto& [key, mapping] : mappings) {
    served += mapping->numTileTensors;
    used += mapping->getMemoryUsage();
    unshared += mapping->numTileTensors * mapping->getMemoryUsage();
  }
  constexpr std::int64_t MB = std::int64_t(1) << 20;
  // The percentage saved: four tensors sharing one table use a quarter of the unshared memory,
  // which gives 75. An empty cache divides zero by zero.
  const double reduction =
      100 - static_cast<double>(used) * 100 / static_cast<double>(unshared);
  out << "Serving a total of " << served << " tensors." << std::endl;
  out << mappings.size() << " unique shapes." << std::endl;
  out << used / MB << " MB used instead of " << unshared / MB << " MB ( ";
  // glibc would write the NaN of an empty repository as "-nan".
  if (std::isnan(reduction))
    out << "nan";
  else
    out << reduction;
  out << " reduction)." << std::endl;
}

} // namespace vostrine
