#ifndef VOSTRINE_MATH_LINEAR_LINEAROPERANDS_H
#define VOSTRINE_MATH_LINEAR_LINEAROPERANDS_H

#include "hebase/PTile.h"

#include <memory>
#include <optional>
#include <utility>

namespace vostrine {

class CTile;

/// A plaintext mask: one its operands keep, or one made for the caller.
class LinearMask
{
public:
  explicit LinearMask(const PTile& kept) : tile(&kept) {}
  explicit LinearMask(std::unique_ptr<const PTile> made) : owned(std::move(made)), tile(owned.get())
  {}

  const PTile& get() const { return *tile; }

private:
  std::unique_ptr<const PTile> owned;
  const PTile* tile;
};

/// What the terms of a linear transform read and where their results go: a
/// transform's user says how its masks are made and how a destination tile
/// takes what it receives.
class LinearOperands
{
public:
  virtual ~LinearOperands() = default;

  /// The source tile of the given index; unchanged while the transform runs.
  virtual const CTile& source(int index) const = 0;

  /// Multiplies tile by the mask of the given index, its slots moved right by
  /// shift: the mask of a product that a rotation left by shift follows.
  /// Called from the team's threads at once.
  virtual void multiply(CTile& tile, int mask, int shift) const = 0;

  /// The plaintext that multiply(tile, mask, shift) multiplies a tile of the
  /// given chain index by (multiplyPlainRaw), for sums of products that a
  /// backend makes at once; nothing where the masks are no plaintexts.
  /// Called from the team's threads at once.
  virtual std::optional<LinearMask> plainMask(int /*mask*/, int /*shift*/, int /*chainIndex*/) const
  {
    return std::nullopt;
  }

  /// Adds contribution to the destination tile; masked: whether it was
  /// multiplied by a mask. Called from the team's threads at once.
  virtual void deliver(int destination, CTile&& contribution, bool masked) = 0;

  /// Whether the products are raw products of two ciphertexts (encrypted
  /// masks), which must be relinearized before a giant step rotates them.
  virtual bool productsAreRaw() const { return false; }

  /// Whether multiply and deliver may run on many threads at once; if not,
  /// the transform runs on the calling thread alone.
  virtual bool concurrent() const { return true; }
};

} // namespace vostrine

#endif
