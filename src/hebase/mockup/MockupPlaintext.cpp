/*
 * Holds slot values in the clear and ties them to the context's traits and statistics. Saving and
 * loading go through MockupSavedBody, with swapBody as the exchange of chain index, scale and
 * values. A chain index change is checked against the context's range, stored, and then reported
 * to the context.
 */
#include "hebase/mockup/MockupPlaintext.h"

#include "hebase/mockup/MockupContext.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

MockupPlaintext::MockupPlaintext(const MockupContext& he) : TrackingPlaintext(he), mockupHe(he) {}

std::shared_ptr<AbstractPlaintext> MockupPlaintext::doClone() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::streamoff MockupPlaintext::save(std::ostream& out) const
{
  return MockupSavedBody::save(*this, out, RunStats::pSave);
}

std::streamoff MockupPlaintext::load(std::istream& in)
{
  return MockupSavedBody::load(*this, in, RunStats::pLoad);
}

void MockupPlaintext::swapBody(MockupSavedBody& body)
{
  std::swap(chainIndex, body.chainIndex);
  std::swap(scale, body.scale);
  std::swap(rawVals, body.values);
}

void MockupPlaintext::updateSeenValues() const
{
  mockupHe.updateSeenValues(rawVals, getChainIndex());
}

void MockupPlaintext::setChainIndex(int ci)
{
  // Leaves before the range test, so a context without explicit chain indexes ignores even a
  // negative index instead of throwing.
  if (!mockupHe.getTraits().getSupportsExplicitChainIndices())
    return;
  const int top = mockupHe.getTopChainIndex();
  if (ci < 0 || ci > top)
    throw std::invalid_argument("Given chain index is out of range. Given chain index: " +
                                std::to_string(ci) + ", allowed range: [0, " +
                                std::to_string(top) + "]");
  // Stored before updateSeenValues, which reads the index back through getChainIndex.
  chainIndex = ci;
  updateSeenValues();
  mockupHe.addChainIndex(ci);
}

int MockupPlaintext::getChainIndex() const
{
  return mockupHe.getTraits().getSupportsExplicitChainIndices() ? chainIndex : -1;
}

int MockupPlaintext::slotCount() const
{
  return mockupHe.slotCount();
}

} // namespace vostrine
