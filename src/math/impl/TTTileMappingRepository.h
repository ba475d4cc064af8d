#ifndef VOSTRINE_MATH_IMPL_TTTILEMAPPINGREPOSITORY_H
#define VOSTRINE_MATH_IMPL_TTTILEMAPPINGREPOSITORY_H

#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vostrine {

class TTShape;
class TTTileMapping;

/// The process-wide cache of tile mappings, keyed by the shape's text, so that
/// all tensors of one layout share one table. Every operation holds one mutex
/// for its whole duration, including the construction of a missing mapping;
/// a fork waits for it, so that a child finds the cache whole.
class TTTileMappingRepository : public Printable
{
public:
  /// The most bytes that the tables of the shapes of one loaded record may
  /// take together: room for one tile of the most slots a loaded context may
  /// have (64 MiB), or for the most tiles a loaded tensor may have at 16 slots
  /// each (88 MiB), or for 2047 tiles of a 16384-slot CKKS context.
  static constexpr std::int64_t MAX_LOADED_TABLE_BYTES = std::int64_t(128) << 20;

  /// The process-wide instance, made on first use and never destroyed.
  static TTTileMappingRepository& get();

  /// Refuses, before any table is made, the complete shapes of one loaded
  /// record whose tables would take more than MAX_LOADED_TABLE_BYTES together
  /// (std::runtime_error "Input stream is corrupt: ..."); shapes of one text
  /// share a table and count once.
  static void checkLoadedShapes(const std::vector<const TTShape*>& shapes);

  TTTileMappingRepository(const TTTileMappingRepository&) = delete;
  TTTileMappingRepository& operator=(const TTTileMappingRepository&) = delete;
  ~TTTileMappingRepository() override;

  /// The cached mapping of the shape's text, counting one more tensor served,
  /// or a new one built from the shape.
  std::shared_ptr<const TTTileMapping> getTileMapping(const TTShape& shape);

  /// The tensors served by all cached mappings.
  int getNumTileTensors() const;

  /// Drops every cached mapping; mappings still held elsewhere stay alive.
  void clear();

  /// Nothing at VERBOSITY_NONE; otherwise the title and a blank (when the
  /// title is not empty), then the tensors served, the unique shapes and the
  /// memory used against what unshared tables would need.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  TTTileMappingRepository();

  mutable ForkSafeMutex mutex{ForkLockRank::tileMappings};
  std::map<std::string, std::shared_ptr<TTTileMapping>> mappings;
};

} // namespace vostrine

#endif
