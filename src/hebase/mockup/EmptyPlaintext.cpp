/*
 * Keeps a plaintext's chain index within the range of its context and reports accepted values to
 * it. Scale and slot values are not stored.
 */
#include "hebase/mockup/EmptyPlaintext.h"

#include "hebase/mockup/EmptyContext.h"

#include <stdexcept>

namespace vostrine {

EmptyPlaintext::EmptyPlaintext(const EmptyContext& he) : TrackingPlaintext(he), emptyHe(he) {}

std::shared_ptr<AbstractPlaintext> EmptyPlaintext::doClone() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

void EmptyPlaintext::setChainIndex(int newChainIndex)
{
  if (!he.getTraits().getSupportsExplicitChainIndices())
    return;
  // Only the range is tested, so with a top of 10 a plaintext at 3 may be set to 8.
  if (newChainIndex < 0 || newChainIndex > he.getTopChainIndex())
    throw std::invalid_argument("Given chain index is out of range");
  // Placed after the range test, so refused values never reach the abort rule or the statistics.
  emptyHe.reachChainIndex(newChainIndex);
  chainIndex = newChainIndex;
}

int EmptyPlaintext::getChainIndex() const
{
  return he.getTraits().getSupportsExplicitChainIndices() ? chainIndex : -1;
}

void EmptyPlaintext::setScale(double) {}

double EmptyPlaintext::getScale() const { return 1.0; }

int EmptyPlaintext::slotCount() const { return he.slotCount(); }

} // namespace vostrine
