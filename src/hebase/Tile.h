#ifndef VOSTRINE_HEBASE_TILE_H
#define VOSTRINE_HEBASE_TILE_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace vostrine {

class CTile;

/// The saved base of the ciphertext, plaintext and message tiles, with the
/// operations every kind answers. addTo and its kin are the double dispatch
/// behind CTile::addTile and its kin.
class Tile : public Saveable
{
protected:
  Tile() = default;
  // A copy starts with a fresh saved-object state: no storage, not populated.
  Tile(const Tile&) : Saveable() {}
  Tile& operator=(const Tile&) { return *this; }

public:
  ~Tile() override = default;

  /// A copy of the same kind, owned by the caller.
  virtual Tile* clone() const = 0;
  virtual std::shared_ptr<Tile> cloneShared() const = 0;

  /// -1 when not supported.
  virtual int64_t getEstimatedMemoryUsageBytes() const = 0;

  virtual void reduceChainIndex() = 0;
  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;
  virtual void toDevice(DeviceType type, int id) = 0;
  virtual Device getCurrentDevice() const = 0;
  virtual int slotCount() const = 0;

  /// res := res + this
  virtual void addTo(CTile& res) const = 0;
  virtual void addToRaw(CTile& res) const = 0;
  /// res := res - this
  virtual void subFrom(CTile& res) const = 0;
  virtual void subFromRaw(CTile& res) const = 0;
  /// res := res * this
  virtual void multiplyToRaw(CTile& res) const = 0;
  virtual void multiplyTo(CTile& res) const = 0;

  virtual void rotate(int n) = 0;

  /// The rotation offset normaliser: the value in (-b, b) congruent to a
  /// modulo b, with the sign of a (10, 8 -> 2; -10, 8 -> -2; -8, 8 -> 0).
  /// b must be positive (std::invalid_argument otherwise).
  static int mod(int a, int b);

  /// Registers, under className, the loader that makes a TileKind of the
  /// context and loads it from the rest of the stream.
  template <typename TileKind>
  static bool registerLoader(const std::string& className)
  {
    return internalRegisterSaveable(
        className,
        [](const HeContext& he, const SaveableHeader& header, std::istream& in)
            -> std::shared_ptr<Saveable> {
          auto tile = std::make_shared<TileKind>(he);
          tile->loadAfterLoadingHeader(in, header);
          return tile;
        });
  }

protected:
  /// Loads a backend object into fresh and moves it to device; throws when
  /// the backend or the stream fails, so the caller can keep its old object.
  template <typename Backend>
  static std::shared_ptr<Backend> loadBackendObject(std::shared_ptr<Backend> fresh,
                                                    std::istream& in,
                                                    const Device& device,
                                                    const std::string& kind)
  {
    fresh->load(in);
    if (!in)
      throw std::runtime_error(kind + ": failed reading the backend object from the stream");
    fresh->toDevice(device.first, device.second);
    return fresh;
  }
};

} // namespace vostrine

#endif
