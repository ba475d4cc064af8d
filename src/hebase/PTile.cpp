/*
 * Implements the plaintext tile as an owner of one backend plaintext, to which most operations are
 * forwarded. Access goes through plain(), which turns use after a move into an exception.
 * Arithmetic into a ciphertext is handed back to the CTile, which does the work. Copying,
 * assigning and loading install a different plaintext object, while in-place operations change the
 * current one and so show in tiles made by sharing().
 */
#include "hebase/PTile.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"

#include <complex>
#include <stdexcept>
#include <vector>

namespace vostrine {

namespace {

// Initialising this constant registers the loader under the class name "PTile"; the value itself
// is not used.
[[maybe_unused]] const bool ptileLoaderRegistered = Tile::registerLoader<PTile>("PTile");

} // namespace

PTile::PTile(const HeContext& he) : impl(he.createAbstractPlain()) {}

PTile::PTile(const PTile& src) : Tile(), impl(src.plain().doClone()) {}

PTile::PTile(PTile&& src) noexcept : Tile(), impl(std::move(src.impl)) {}

PTile::PTile(std::shared_ptr<AbstractPlaintext> impl) : impl(std::move(impl)) {}

// Uses the private constructor that adopts a pointer, as the copy constructor would clone.
PTile PTile::sharing(const PTile& src) { return PTile(src.getImpl()); }

PTile& PTile::operator=(const PTile& src)
{
  // Assignment swaps the pointer and does not write into the old plaintext, so tiles that shared
  // it keep their values. The clone is made first: if it throws, this tile is unchanged.
  if (this != &src)
    impl = src.plain().doClone();
  return *this;
}

PTile& PTile::operator=(PTile&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

AbstractPlaintext& PTile::plain() const
{
  if (!impl)
    throw std::logic_error("PTile holds no plaintext: it was moved from");
  return *impl;
}

void PTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  plain().debugPrint(title, verbosity, out);
}

int PTile::getContextId() const { return getHeContext().getContextId(); }

Tile* PTile::clone() const { return new PTile(*this); }

std::shared_ptr<Tile> PTile::cloneShared() const { return std::make_shared<PTile>(*this); }

int64_t PTile::getEstimatedMemoryUsageBytes() const
{
  return plain().getEstimatedMemoryUsageBytes();
}

void PTile::reduceChainIndex() { plain().reduceChainIndex(); }

void PTile::setChainIndex(int chainIndex) { plain().setChainIndex(chainIndex); }

int PTile::getChainIndex() const { return plain().getChainIndex(); }

void PTile::setScale(double scale) { plain().setScale(scale); }

double PTile::getScale() const { return plain().getScale(); }

void PTile::toDevice(DeviceType type, int id) { plain().toDevice(type, id); }

Device PTile::getCurrentDevice() const { return plain().getCurrentDevice(); }

int PTile::slotCount() const { return plain().slotCount(); }

// Second half of a double dispatch: a caller holding only a Tile reaches this override, which
// knows it is a plaintext and picks the matching CTile method. The five methods after it work
// alike.
void PTile::addTo(CTile& res) const { res.addPlain(*this); }

void PTile::addToRaw(CTile& res) const { res.addPlainRaw(*this); }

void PTile::subFrom(CTile& res) const { res.subPlain(*this); }

void PTile::subFromRaw(CTile& res) const { res.subPlainRaw(*this); }

void PTile::multiplyToRaw(CTile& res) const { res.multiplyPlainRaw(*this); }

void PTile::multiplyTo(CTile& res) const { res.multiplyPlain(*this); }

void PTile::rotate(int n)
{
  // With 8 slots, n = -11 becomes -3, and n = 16 becomes 0, which skips the backend call.
  const int r = Tile::mod(n, slotCount());
  if (r != 0)
    plain().rotate(r);
}

bool PTile::isAllZeroes() const { return plain().isAllZeroes(); }

void PTile::multiplyPlain(const PTile& other) { plain().multiplyPlain(other.plain()); }

void PTile::reencode(PTile& out, int chainIndex) const
{
  const Encoder enc(getHeContext());
  // The complex path keeps imaginary parts that decoding to doubles could not hold.
  if (getHeContext().getTraits().getSupportsComplexNumbers()) {
    const std::vector<std::complex<double>> values = enc.decodeComplex(*this);
    enc.encode(out, values, chainIndex);
  } else {
    const std::vector<double> values = enc.decodeDouble(*this);
    enc.encode(out, values, chainIndex);
  }
}

const HeContext& PTile::getHeContext() const { return plain().getHeContext(); }

AbstractPlaintext& PTile::getAbstractPlaintext() { return plain(); }

const AbstractPlaintext& PTile::getAbstractPlaintext() const { return plain(); }

std::shared_ptr<AbstractPlaintext> PTile::getImpl() const
{
  // Called only for its check: without it a moved-from tile would hand out a null pointer, and
  // sharing() would build an empty tile from it.
  plain();
  return impl;
}

void PTile::saveImpl(std::ostream& out) const { plain().save(out); }

void PTile::validateLoadTarget() const { getHeContext().validateInit(); }

void PTile::loadImpl(std::istream& in)
{
  // The context comes from the plaintext held now, so a moved-from tile cannot be loaded into.
  const HeContext& he = getHeContext();
  // Assigned only once loading has returned. A tile that shared its plaintext stops sharing here.
  impl = loadBackendObject(he.createAbstractPlain(), in, he.getDefaultDevice(), "PTile");
}

} // namespace vostrine
