/*
 * Pairs two plaintexts, one for each context wrapped by the debug context, and keeps them in step.
 * Setters write to both halves, while chain index and scale are read from p1 alone, so p1 answers
 * for the pair. Saving and loading use the same order, p1 before p2.
 */
#include "hebase/mockup/DebugPlaintext.h"

#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugHalves.h"

#include <stdexcept>

namespace vostrine {

DebugPlaintext::DebugPlaintext(const DebugContext& he,
                               std::shared_ptr<AbstractPlaintext> p1,
                               std::shared_ptr<AbstractPlaintext> p2)
    : AbstractPlaintext(he), debugContext(he), p1(std::move(p1)), p2(std::move(p2))
{}

// Cloning is needed because copied shared_ptrs would let a later setScale on the copy change the
// source too. Both halves of src must be non-null.
DebugPlaintext::DebugPlaintext(const DebugPlaintext& src)
    : AbstractPlaintext(src),
      debugContext(src.debugContext),
      p1(src.p1->doClone()),
      p2(src.p2->doClone())
{}

DebugPlaintext::~DebugPlaintext() = default;

void DebugPlaintext::debugPrint(const std::string& title,
                                Verbosity verbosity,
                                std::ostream& out) const
{
  p1->debugPrint("p1: " + title, verbosity, out);
  p2->debugPrint("p2: " + title, verbosity, out);
}

std::shared_ptr<AbstractPlaintext> DebugPlaintext::doClone() const
{
  return std::make_shared<DebugPlaintext>(*this);
}

std::streamoff DebugPlaintext::save(std::ostream& out) const
{
  return debughalves::saveBoth(out, *p1, *p2);
}

std::streamoff DebugPlaintext::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  std::shared_ptr<AbstractPlaintext> loaded1 =
      debughalves::onDeviceOf(debugContext.getH1().createAbstractPlain(), *p1);
  std::shared_ptr<AbstractPlaintext> loaded2 =
      debughalves::onDeviceOf(debugContext.getH2().createAbstractPlain(), *p2);
  // The list holds copies of the pointers, so loaded1 and loaded2 are still valid for the moves
  // below.
  for (const auto& half : {loaded1, loaded2}) {
    half->load(in);
    if (!in)
      throw std::runtime_error("DebugPlaintext: failed reading a plaintext from the stream");
  }
  // Only pointers change here; a shared_ptr copied earlier from getP1() keeps the old half.
  p1 = std::move(loaded1);
  p2 = std::move(loaded2);
  return in.tellg() - start;
}

void DebugPlaintext::setChainIndex(int chainIndex)
{
  p1->setChainIndex(chainIndex);
  p2->setChainIndex(chainIndex);
}

int DebugPlaintext::getChainIndex() const { return p1->getChainIndex(); }

void DebugPlaintext::setScale(double scale)
{
  p1->setScale(scale);
  p2->setScale(scale);
}

double DebugPlaintext::getScale() const { return p1->getScale(); }

int DebugPlaintext::slotCount() const { return debugContext.slotCount(); }

} // namespace vostrine
