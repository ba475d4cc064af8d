#ifndef VOSTRINE_MATH_IMPL_TTTILEOPS_H
#define VOSTRINE_MATH_IMPL_TTTILEOPS_H

#include "math/impl/TTTileGrids.h"
#include "math/tiletensor/CTileTensor.h"

#include <utility>

namespace vostrine {

/// Copies of the tiles of a packed tensor, each then changed by op(tile), in
/// a tile loop under the tensor's parallel policy. The tensor is unchanged.
template <typename Op>
TileArray<CTile> changedTiles(const CTileTensor& t, const Op& op)
{
  return buildTiles(t.getHeContext(), t.getShape().getExternalSizes(), t.shouldParallelize(),
                    [&](CTile& tile, int i) {
                      tile = t.getTileByFlatIndex(i);
                      op(tile);
                    });
}

/// Runs op(t), where op leaves t as it was when it fails. When automatic
/// bootstrapping asks for it, op runs on a bootstrapped copy that replaces t
/// only on success, so t is never left half done.
template <typename Op>
void withAutomaticBs(CTileTensor& t, const Op& op)
{
  if (!t.shouldBootstrap()) {
    op(t);
    return;
  }
  CTileTensor work(t);
  work.bootstrap();
  op(work);
  t = std::move(work);
}

/// The result op(t) of a const operation, where automatic bootstrapping
/// leaves t as it is: when it asks for a bootstrap, op runs on a
/// bootstrapped copy.
template <typename Op>
auto resultWithAutomaticBs(const CTileTensor& t, const Op& op)
{
  if (!t.shouldBootstrap())
    return op(t);
  CTileTensor work(t);
  work.bootstrap();
  return op(work);
}

/// As above for a product with a ciphertext operand: op(receiver, operand),
/// the operand being a bootstrapped copy of other when other asks for one.
/// Both tensors are checked before either is bootstrapped.
template <typename Op>
auto resultWithAutomaticBs(const CTileTensor& t, const CTileTensor& other, const Op& op)
{
  const bool bootstrapOther = other.shouldBootstrap();
  return resultWithAutomaticBs(t, [&](const CTileTensor& receiver) -> decltype(op(t, other)) {
    if (!bootstrapOther)
      return op(receiver, other);
    // The same tensor: the receiver is its bootstrapped copy.
    if (&other == &t)
      return op(receiver, receiver);
    CTileTensor operand(other);
    operand.bootstrap();
    return op(receiver, operand);
  });
}

/// As above for a product with a ciphertext operand: op(receiver, operand),
/// the operand being a bootstrapped copy of other when other asks for one.
/// Both tensors are checked before either is bootstrapped; other is never
/// changed.
template <typename Op>
void withAutomaticBs(CTileTensor& t, const CTileTensor& other, const Op& op)
{
  const bool bootstrapOther = other.shouldBootstrap();
  withAutomaticBs(t, [&](CTileTensor& receiver) {
    if (!bootstrapOther) {
      op(receiver, other);
    } else if (&other == &t) {
      // The same tensor: the receiver is its bootstrapped copy.
      op(receiver, receiver);
    } else {
      CTileTensor operand(other);
      operand.bootstrap();
      op(receiver, operand);
    }
  });
}

} // namespace vostrine

#endif
