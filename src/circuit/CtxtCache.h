#ifndef VOSTRINE_CIRCUIT_CTXTCACHE_H
#define VOSTRINE_CIRCUIT_CTXTCACHE_H

#include "circuit/Types.h"
#include "hebase/utils/Saveable.h"

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vostrine {
class CTile;
class CTileTensor;
class HeContext;
class PTile;
class Tile;
} // namespace vostrine

namespace vostrine::circuit {

/// A group of caches; only referred to by pointer.
class CacheHub;

/// Abstract base of the stores that hold the values flowing through a circuit
/// run: tiles by node id or by label, raw input values by id, and the memory
/// they occupy. The base keeps the raw values and the memory count; the
/// storage operations are left to concrete caches (in RAM, on disk, in GPU
/// memory), and those the base cannot do fail with "<name> not implemented".
class CtxtCache : public Saveable
{
public:
  /// Where a cache keeps its data.
  struct CacheInfo
  {
    /// 0 RAM, 1 disk, 2 GPU memory.
    int32_t cacheType = 0;
    /// The GPU of type 2.
    int32_t deviceIndex = 0;

    /// "RAM", "Disk" or "GPU<index>-Memory".
    std::string toString() const;
  };

  explicit CtxtCache(const HeContext& he);
  ~CtxtCache() override;
  CtxtCache(const CtxtCache&) = delete;
  CtxtCache& operator=(const CtxtCache&) = delete;

  int getContextId() const override;
  /// Entry count (u64), then per entry in ascending id order: u64 id and the
  /// saved LeveledRawValues.
  void saveImpl(std::ostream& out) const override;
  /// Adds the record's entries (replacing those of the same ids); a failed
  /// load leaves the cache as it was.
  void loadImpl(std::istream& in) override;

  // ----- Storage operations of concrete caches -----

  virtual std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id);
  virtual void encrypt(const uint64_t& id);
  /// Whether a tile is stored under id.
  virtual bool hasById(const uint64_t& id) const = 0;
  virtual std::shared_ptr<Tile> getById(const uint64_t& id);
  virtual std::vector<std::shared_ptr<Tile>> getById(const std::vector<uint64_t>& ids);
  virtual void merge(CtxtCache& other);
  virtual void setByIdCopy(const uint64_t& id, const Tile& tile);
  /// Stores a shared tile under id.
  virtual void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) = 0;
  virtual void setByIdMove(const uint64_t& id, CTile&& tile);
  virtual void setPtxtById(const uint64_t& id, const PTile& tile);
  virtual void removeById(const uint64_t& id);
  virtual bool hasByLabel(const std::string& label) const;
  virtual bool isReadyByLabel(const std::string& label) const;
  /// A shared copy of the tile through setByLabelShare.
  virtual void setByLabelCopy(const std::string& label, const CTile& tile);
  /// Every tile of the tensor under label + "-tensor-" + (flat index + 1),
  /// through the one-tile setByLabelCopy.
  virtual void setByLabelCopy(const std::string& label, const CTileTensor& tensor);
  /// The tile moved into a new shared tile, through setByLabelShare.
  virtual void setByLabelMove(const std::string& label, CTile&& tile);
  virtual void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile);
  /// The tile stored under label.
  virtual std::shared_ptr<CTile> getByLabel(const std::string& label) = 0;
  virtual int64_t getMemoryUsed() const;
  /// Drops every stored tile.
  virtual void clear() = 0;
  virtual CacheInfo getCacheInfo() const = 0;

  // ----- Raw values and accounting -----

  /// Stores the values (complex form) under id unless id is present.
  void setById(const uint64_t& id, const std::vector<std::complex<double>>& vals, int ci);
  /// The tile of getById as a CTile (PTile); std::runtime_error when it is
  /// another kind or absent, leaving out unchanged.
  void getCtxtById(std::shared_ptr<CTile>& out, const uint64_t& id);
  void getPtxtById(std::shared_ptr<PTile>& out, const uint64_t& id);
  /// Adds or subtracts the tile's estimated size; the caller holds the mutex.
  /// A size that is not positive is accepted only on a mockup context, and
  /// counts as 0.
  void updateMemoryUsedUnsafe(std::shared_ptr<Tile> tile, bool add);
  void setCacheHub(CacheHub* hub) { cacheHub = hub; }
  /// Asserts that a hub is set.
  CacheHub* getCacheHub() const;
  /// The raw values by id; not guarded against a concurrent setById.
  const std::map<uint64_t, LeveledRawValues>& getRawValuesById() const { return rawValuesById; }

protected:
  const HeContext& he;
  mutable std::mutex mutex;
  std::map<uint64_t, LeveledRawValues> rawValuesById;
  int64_t memoryUsed = 0;
  CacheHub* cacheHub = nullptr;
};

} // namespace vostrine::circuit

#endif
