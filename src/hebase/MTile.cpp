/*
 * Implements the message tile as a thin owner of one backend message created by the context.
 * Setting values, device moves and size queries are forwarded through message(), which stops use
 * after a move. The arithmetic, chain index, scale, cloning and save or load overrides all end in
 * refuse().
 */
#include "hebase/MTile.h"

#include "hebase/HeContext.h"
#include "hebase/impl/VectorMessage.h"

#include <stdexcept>

namespace vostrine {

namespace {

// Registration is a side effect of initialising this constant at start-up; nothing reads the
// value, hence the attribute.
[[maybe_unused]] const bool mtileLoaderRegistered = Tile::registerLoader<MTile>("MTile");

// Being noreturn lets overrides with a return type consist of this call alone.
[[noreturn]] void refuse() { throw std::runtime_error("not implemented"); }

} // namespace

MTile::MTile(const HeContext& he) : impl(he.createAbstractMessage()) {}

MTile::MTile(const MTile& src) : Tile(), impl(copyMessage(src.message())) {}

MTile::MTile(MTile&& src) noexcept : Tile(), impl(std::move(src.impl)) {}

MTile& MTile::operator=(const MTile& src)
{
  // The copy is complete before impl is replaced, so if copyMessage throws, the tile keeps its old
  // message.
  if (this != &src)
    impl = copyMessage(src.message());
  return *this;
}

MTile& MTile::operator=(MTile&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

// Const, yet it returns a modifiable message, because constness of the tile does not extend
// through the shared pointer.
AbstractMessage& MTile::message() const
{
  if (!impl)
    throw std::logic_error("MTile holds no message: it was moved from");
  return *impl;
}

std::shared_ptr<AbstractMessage> MTile::copyMessage(const AbstractMessage& src)
{
  // Copying needs the concrete type, as the copy is made with VectorMessage's own copy
  // constructor.
  const auto* vectorMessage = dynamic_cast<const VectorMessage*>(&src);
  if (vectorMessage == nullptr)
    refuse();
  return std::make_shared<VectorMessage>(*vectorMessage);
}

void MTile::set(std::vector<std::complex<double>> vals) { message().set(vals); }

void MTile::toDevice(DeviceType type, int id) { message().toDevice(type, id); }

Device MTile::getCurrentDevice() const { return message().getCurrentDevice(); }

int MTile::slotCount() const { return message().slotCount(); }

int MTile::getContextId() const { refuse(); }

Tile* MTile::clone() const { refuse(); }

std::shared_ptr<Tile> MTile::cloneShared() const { refuse(); }

int64_t MTile::getEstimatedMemoryUsageBytes() const { refuse(); }

void MTile::reduceChainIndex() { refuse(); }

void MTile::setChainIndex(int) { refuse(); }

int MTile::getChainIndex() const { refuse(); }

void MTile::setScale(double) { refuse(); }

double MTile::getScale() const { refuse(); }

void MTile::addTo(CTile&) const { refuse(); }

void MTile::addToRaw(CTile&) const { refuse(); }

void MTile::subFrom(CTile&) const { refuse(); }

void MTile::subFromRaw(CTile&) const { refuse(); }

void MTile::multiplyToRaw(CTile&) const { refuse(); }

void MTile::multiplyTo(CTile&) const { refuse(); }

void MTile::rotate(int) { refuse(); }

void MTile::saveImpl(std::ostream&) const { refuse(); }

void MTile::loadImpl(std::istream&) { refuse(); }

} // namespace vostrine
