#ifndef VOSTRINE_MATH_IMPL_TTTILEMAPPINGREPOSITORY_H
#define VOSTRINE_MATH_IMPL_TTTILEMAPPINGREPOSITORY_H

#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/Printable.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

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
  /// The process-wide instance, created on first use.
  static TTTileMappingRepository& get();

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

  mutable ForkSafeMutex mutex;
  std::map<std::string, std::shared_ptr<TTTileMapping>> mappings;
};

} // namespace vostrine

#endif
