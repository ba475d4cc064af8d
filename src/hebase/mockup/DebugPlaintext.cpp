#include "hebase/mockup/DebugPlaintext.h"

#include "hebase/mockup/DebugContext.h"

#include <stdexcept>

namespace vostrine {

namespace {

/// A new plaintext of he on the device of like.
std::shared_ptr<AbstractPlaintext> freshHalf(const HeContext& he, const AbstractPlaintext& like)
{
  std::shared_ptr<AbstractPlaintext> res = he.createAbstractPlain();
  const Device device = like.getCurrentDevice();
  res->toDevice(device.first, device.second);
  return res;
}

} // namespace

DebugPlaintext::DebugPlaintext(const DebugContext& he,
                               std::shared_ptr<AbstractPlaintext> p1,
                               std::shared_ptr<AbstractPlaintext> p2)
    : AbstractPlaintext(he), debugContext(he), p1(std::move(p1)), p2(std::move(p2))
{}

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
  const std::streampos start = out.tellp();
  p1->save(out);
  p2->save(out);
  return out ? std::streamoff(out.tellp() - start) : std::streamoff(-1);
}

std::streamoff DebugPlaintext::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  std::shared_ptr<AbstractPlaintext> loaded1 = freshHalf(debugContext.getH1(), *p1);
  std::shared_ptr<AbstractPlaintext> loaded2 = freshHalf(debugContext.getH2(), *p2);
  for (const auto& half : {loaded1, loaded2}) {
    half->load(in);
    if (!in)
      throw std::runtime_error("DebugPlaintext: failed reading a plaintext from the stream");
  }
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
