/*
 * Carries out operations on one ciphertext by preparing the operands and then calling the backend
 * ciphertext held in impl. Two-operand arithmetic checks that both sides share a context, brings
 * their chain indexes together and calls a backend method given as a member pointer;
 * multiplications first bootstrap tiles that have reached the context's minimum chain index. The
 * out-of-place forms follow the same steps but copy this tile only where it would itself have to
 * change. Operations reach impl through cipher(), which refuses a moved-from tile.
 */
#include "hebase/CTile.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vostrine {

namespace {

// Initialized for its side effect, which makes saved "CTile" records loadable as tiles.
[[maybe_unused]] const bool ctileLoaderRegistered = Tile::registerLoader<CTile>("CTile");

/// Whether weights hold whole rows of a term for each input, as the sums of
/// products made at once take them.
template <typename Weight>
bool rowsFit(const std::vector<const CTile*>& inputs, const std::vector<const Weight*>& weights)
{
  // The emptiness test must come first, since the modulo would otherwise divide by zero. For 3
  // inputs, 6 weights make two rows and fit, while 7 do not.
  return !inputs.empty() && !weights.empty() && weights.size() % inputs.size() == 0;
}

/// The backend ciphertexts of tiles.
std::vector<const AbstractCiphertext*> ciphersOf(const std::vector<const CTile*>& tiles)
{
  // The pointers are borrowed: the tiles must outlive the result and must not be reassigned while
  // it is in use.
  std::vector<const AbstractCiphertext*> ciphers;
  ciphers.reserve(tiles.size());
  for (const CTile* tile : tiles)
    ciphers.push_back(&tile->getAbstractCiphertext());
  return ciphers;
}

} // namespace

CTile::CTile(const HeContext& he) : impl(he.createAbstractCipher()) {}

// The copy gets its own clone of the backend ciphertext; copying a moved-from tile throws
// std::logic_error.
CTile::CTile(const CTile& src) : Tile(), impl(src.cipher().doClone()) {}

// Leaves src without a ciphertext. It can then be assigned to, destroyed or asked isEmpty, but
// operations that go through cipher() throw.
CTile::CTile(CTile&& src) noexcept : Tile(), impl(std::move(src.impl)) {}

CTile::CTile(std::shared_ptr<AbstractCiphertext> made) : impl(std::move(made)) {}

CTile& CTile::operator=(const CTile& src)
{
  // The clone is made before impl is replaced, so a failing clone leaves this tile as it was.
  if (this != &src)
    impl = src.cipher().doClone();
  return *this;
}

CTile& CTile::operator=(CTile&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

// Gives a mutable reference even from a const tile, because constness does not pass through the
// shared pointer. Const methods can therefore change the ciphertext, as saveImpl does.
AbstractCiphertext& CTile::cipher() const
{
  if (!impl)
    throw std::logic_error("CTile holds no ciphertext: it was moved from");
  return *impl;
}

void CTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  cipher().debugPrint(title, verbosity, out);
}

int CTile::getContextId() const { return getHeContext().getContextId(); }

Tile* CTile::clone() const { return new CTile(*this); }

std::shared_ptr<Tile> CTile::cloneShared() const { return std::make_shared<CTile>(*this); }

int64_t CTile::getEstimatedMemoryUsageBytes() const
{
  return cipher().getEstimatedMemoryUsageBytes();
}

void CTile::reduceChainIndex() { cipher().reduceChainIndex(); }

void CTile::setChainIndex(int chainIndex) { cipher().setChainIndex(chainIndex); }

int CTile::getChainIndex() const { return cipher().getChainIndex(); }

void CTile::setScale(double scale) { cipher().setScale(scale); }

double CTile::getScale() const { return cipher().getScale(); }

void CTile::toDevice(DeviceType type, int id) { cipher().toDevice(type, id); }

Device CTile::getCurrentDevice() const { return cipher().getCurrentDevice(); }

int CTile::slotCount() const { return cipher().slotCount(); }

// This and the five methods below are the second half of a double dispatch: r.addTile(t) calls
// t.addTo(r), which comes back as r.add with the operand's real type. The result lands in r, not
// in this tile.
void CTile::addTo(CTile& r) const { r.add(*this); }

void CTile::addToRaw(CTile& r) const { r.addRaw(*this); }

void CTile::subFrom(CTile& r) const { r.sub(*this); }

void CTile::subFromRaw(CTile& r) const { r.subRaw(*this); }

void CTile::multiplyToRaw(CTile& r) const { r.multiplyRaw(*this); }

void CTile::multiplyTo(CTile& r) const { r.multiply(*this); }

void CTile::rotate(int n)
{
  // A rotation by a multiple of the slot count changes nothing, so it is dropped here without a
  // backend call: with 8192 slots, n = 8192 becomes 0.
  const int r = Tile::mod(n, slotCount());
  if (r != 0)
    cipher().rotate(r);
}

const HeContext& CTile::getHeContext() const { return cipher().getHeContext(); }

AbstractCiphertext& CTile::getAbstractCiphertext() { return cipher(); }

const AbstractCiphertext& CTile::getAbstractCiphertext() const { return cipher(); }

std::shared_ptr<AbstractCiphertext> CTile::getImpl() const
{
  // Called for its check alone, so that a moved-from tile throws instead of handing out a null
  // pointer. The returned pointer shares the ciphertext with this tile until the tile is assigned
  // or loaded anew.
  cipher();
  return impl;
}

// ----- Alignment steps -----

std::shared_ptr<CTile> CTile::makeChainIndexesEqual(const CTile& o)
{
  // The side with the higher chain index is the one lowered: with this tile at 7 and o at 5, this
  // tile drops to 5 in place and null tells the caller to use o itself. With 5 and 7, a copy of o
  // at 5 is returned instead.
  if (lowersFor(o)) {
    setChainIndex(o.getChainIndex());
    return nullptr;
  }
  return loweredToThis(o);
}

// True when this tile, rather than the operand, would have to be lowered. The out-of-place forms
// ask this first to learn whether they need a copy of this tile.
bool CTile::lowersFor(const CTile& o) const
{
  return getHeContext().getTraits().getArithmeticRequiresEqualChainIndices() &&
         o.getChainIndex() < getChainIndex();
}

// Changes neither tile. Null means o can be used as it is, either because the context does not
// need equal chain indexes or because o is not above this tile.
std::shared_ptr<CTile> CTile::loweredToThis(const CTile& o) const
{
  if (!getHeContext().getTraits().getArithmeticRequiresEqualChainIndices())
    return nullptr;
  const int mine = getChainIndex();
  if (o.getChainIndex() <= mine)
    return nullptr;
  auto lowered = std::make_shared<CTile>(o);
  lowered->setChainIndex(mine);
  return lowered;
}

std::shared_ptr<PTile> CTile::makeChainIndexesEqual(const PTile& p)
{
  // Unlike the ciphertext overload, this leaves the tile's chain index alone, because a plaintext
  // can be adapted in both directions.
  return plainAtThisChainIndex(p);
}

std::shared_ptr<PTile> CTile::plainAtThisChainIndex(const PTile& p) const
{
  const int mine = getChainIndex();
  const int theirs = p.getChainIndex();
  // A plaintext below this tile is encoded again at the tile's chain index, whether or not the
  // context demands equal ones. With the tile at 7 and p at 5, the result is a new plaintext at 7
  // and the ciphertext loses no level.
  if (mine > theirs) {
    auto reencoded = std::make_shared<PTile>(getHeContext());
    p.reencode(*reencoded, mine);
    return reencoded;
  }
  // A plaintext above the tile is lowered only on a context that requires equal chain indexes;
  // otherwise null is returned and p is used unchanged.
  if (theirs > mine && getHeContext().getTraits().getArithmeticRequiresEqualChainIndices()) {
    auto lowered = std::make_shared<PTile>(p);
    lowered->setChainIndex(mine);
    return lowered;
  }
  return nullptr;
}

bool CTile::needsAutomaticBs(const CTile& t) const
{
  const HeContext& he = getHeContext();
  // The test is for equality, so a tile already below the minimum chain index is not bootstrapped
  // automatically. The settings come from this tile's context, even when t is another tile.
  return he.getAutomaticBootstrapping() &&
         t.getChainIndex() == he.getMinChainIndexForBootstrapping();
}

std::shared_ptr<CTile> CTile::handleAutomaticBs(const CTile& o)
{
  // This tile is handled before o is examined. If o is this very tile, the check on o then sees
  // the chain index after bootstrapping.
  handleAutomaticBs();
  if (!needsAutomaticBs(o))
    return nullptr;
  auto bootstrapped = std::make_shared<CTile>(o);
  bootstrapped->bootstrap();
  return bootstrapped;
}

void CTile::handleAutomaticBs()
{
  if (needsAutomaticBs(*this))
    bootstrap();
}

void CTile::applyAligned(const CTile& o, CipherOp op)
{
  // Checked first because the alignment below may already lower this tile.
  getHeContext().validateSameContext(o.getHeContext());
  // The shared pointer owns the adapted copy, if there is one, and has to live until the backend
  // call is done.
  const std::shared_ptr<CTile> aligned = makeChainIndexesEqual(o);
  const CTile& operand = aligned ? *aligned : o;
  (cipher().*op)(operand.cipher());
}

void CTile::applyBootstrappedAligned(const CTile& o, CipherOp op)
{
  // Checked before bootstrapping changes anything.
  getHeContext().validateSameContext(o.getHeContext());
  const std::shared_ptr<CTile> bootstrapped = handleAutomaticBs(o);
  // Alignment follows bootstrapping, which can change the chain indexes that have to be matched.
  // The copy of o is held by bootstrapped during the call.
  applyAligned(bootstrapped ? *bootstrapped : o, op);
}

void CTile::applyPlainAligned(const PTile& p, PlainOp op)
{
  getHeContext().validateSameContext(p.getHeContext());
  const std::shared_ptr<PTile> aligned = makeChainIndexesEqual(p);
  const PTile& operand = aligned ? *aligned : p;
  (cipher().*op)(operand.getAbstractPlaintext());
}

void CTile::applyBootstrappedPlainAligned(const PTile& p, PlainOp op)
{
  // Checked before bootstrapping changes anything.
  getHeContext().validateSameContext(p.getHeContext());
  handleAutomaticBs();
  // The plaintext is fitted only now, so that it matches the chain index this tile has after
  // bootstrapping.
  applyPlainAligned(p, op);
}

// ----- Ciphertext operations -----

void CTile::add(const CTile& o)
{
  applyAligned(o, &AbstractCiphertext::add);
  // Applied to the finished result. A ciphertext is called transparent when it can be read without
  // the secret key, as happens when a tile is subtracted from itself; the out-of-place additions
  // and subtractions of ciphertexts repeat this step.
  cipher().encryptZeroIfTransparent();
}

void CTile::addRaw(const CTile& o)
{
  applyAligned(o, &AbstractCiphertext::addRaw);
  cipher().encryptZeroIfTransparent();
}

void CTile::sub(const CTile& o)
{
  applyAligned(o, &AbstractCiphertext::sub);
  cipher().encryptZeroIfTransparent();
}

void CTile::subRaw(const CTile& o)
{
  applyAligned(o, &AbstractCiphertext::subRaw);
  cipher().encryptZeroIfTransparent();
}

// Multiplications take the bootstrapping path, while additions and subtractions go straight to
// alignment.
void CTile::multiply(const CTile& o) { applyBootstrappedAligned(o, &AbstractCiphertext::multiply); }

void CTile::multiplyRaw(const CTile& o)
{
  applyBootstrappedAligned(o, &AbstractCiphertext::multiplyRaw);
}

CTile CTile::getMultiply(const CTile& o) const
{
  // The final true asks for the same automatic bootstrapping as multiply, but o and this tile stay
  // unchanged.
  return resultAligned(o, &AbstractCiphertext::multiply, &AbstractCiphertext::getMultiply, true);
}

void CTile::addPlain(const PTile& p) { applyPlainAligned(p, &AbstractCiphertext::addPlain); }

void CTile::addPlainRaw(const PTile& p)
{
  applyPlainAligned(p, &AbstractCiphertext::addPlainRaw);
  cipher().encryptZeroIfTransparent();
}

void CTile::subPlain(const PTile& p) { applyPlainAligned(p, &AbstractCiphertext::subPlain); }

void CTile::subPlainRaw(const PTile& p) { applyPlainAligned(p, &AbstractCiphertext::subPlainRaw); }

void CTile::multiplyPlain(const PTile& p)
{
  applyBootstrappedPlainAligned(p, &AbstractCiphertext::multiplyPlain);
  cipher().encryptZeroIfTransparent();
}

void CTile::multiplyPlainRaw(const PTile& p)
{
  applyBootstrappedPlainAligned(p, &AbstractCiphertext::multiplyPlainRaw);
  cipher().encryptZeroIfTransparent();
}

// The operand picks the method: a CTile answers with add, while other kinds of tile supply their
// own addTo. The same holds for the five methods that follow.
void CTile::addTile(const Tile& t) { t.addTo(*this); }

void CTile::addTileRaw(const Tile& t) { t.addToRaw(*this); }

void CTile::subTile(const Tile& t) { t.subFrom(*this); }

void CTile::subTileRaw(const Tile& t) { t.subFromRaw(*this); }

void CTile::multiplyTile(const Tile& t) { t.multiplyTo(*this); }

void CTile::multiplyTileRaw(const Tile& t) { t.multiplyToRaw(*this); }

void CTile::square()
{
  handleAutomaticBs();
  cipher().square();
}

void CTile::squareRaw()
{
  handleAutomaticBs();
  cipher().squareRaw();
}

// ----- Scalars -----

void CTile::addScalar(int scalar) { cipher().addScalar(scalar); }

void CTile::addScalar(double scalar) { cipher().addScalar(scalar); }

void CTile::addScalar(const std::complex<double>& scalar)
{
  // A scalar without an imaginary part takes the backend's real overload.
  if (scalar.imag() == 0)
    cipher().addScalar(scalar.real());
  else
    cipher().addScalar(scalar);
}

void CTile::multiplyScalar(int scalar) { cipher().multiplyScalar(scalar); }

void CTile::multiplyScalar(double scalar)
{
  // A whole number such as 3.0 goes to the integer overload and skips the bootstrapping check; 2.5
  // goes through that check first.
  if (MathUtils::isInt(scalar)) {
    cipher().multiplyScalar(static_cast<int>(scalar));
    return;
  }
  handleAutomaticBs();
  cipher().multiplyScalar(scalar);
}

void CTile::multiplyScalar(const std::complex<double>& scalar)
{
  // Sent through the double overload, so 2+0i ends up as an integer multiplication by 2. That
  // overload makes its own bootstrapping check where one is needed, which is why this branch
  // returns before the check below.
  if (scalar.imag() == 0) {
    multiplyScalar(scalar.real());
    return;
  }
  handleAutomaticBs();
  cipher().multiplyScalar(scalar);
}

void CTile::multiplyScalarRaw(double scalar)
{
  handleAutomaticBs();
  cipher().multiplyScalarRaw(scalar);
}

void CTile::multiplyScalarRaw(const std::complex<double>& scalar)
{
  // Done before the scalar is looked at, so the real and the complex case are both covered. Whole
  // numbers get no shortcut in the raw forms.
  handleAutomaticBs();
  if (scalar.imag() == 0)
    cipher().multiplyScalarRaw(scalar.real());
  else
    cipher().multiplyScalarRaw(scalar);
}

// ----- Forwarded operations -----

void CTile::conjugate() { cipher().conjugate(); }

void CTile::conjugateRaw() { cipher().conjugateRaw(); }

CTile CTile::getConjugate() const { return CTile(cipher().getConjugate()); }

void CTile::negate() { cipher().negate(); }

void CTile::multiplyImaginaryUnit() { cipher().multiplyImaginaryUnit(); }

void CTile::nullifyImaginaryPart() { cipher().nullifyImaginaryPart(); }

void CTile::multiplyByChangingScale(double factor) { cipher().multiplyByChangingScale(factor); }

void CTile::relinearize() { cipher().relinearize(); }

void CTile::rescale() { cipher().rescale(); }

void CTile::rescaleRaw() { cipher().rescaleRaw(); }

int CTile::getSize() const { return cipher().getSize(); }

// Also answers for a moved-from tile, which counts as empty, instead of throwing as cipher()
// would.
bool CTile::isEmpty() const { return !impl || impl->isEmpty(); }

void CTile::innerSum() { cipher().innerSum(1, slotCount(), false); }

void CTile::innerSum(int rot1, int rot2, bool reverse) { cipher().innerSum(rot1, rot2, reverse); }

void CTile::sumExpBySquaringLeftToRight(int n) { cipher().sumExpBySquaringLeftToRight(n); }

void CTile::sumExpBySquaringRightToLeft(int n) { cipher().sumExpBySquaringRightToLeft(n); }

// ----- Out-of-place forms -----

CTile CTile::resultAligned(const CTile& o, CipherOp op, CipherResult result, bool bootstraps) const
{
  // Checked before anything is bootstrapped or copied.
  getHeContext().validateSameContext(o.getHeContext());
  // This const tile cannot be bootstrapped in place, so a copy runs the whole in-place sequence,
  // including any bootstrapping of o.
  if (bootstraps && needsAutomaticBs(*this)) {
    CTile res(*this);
    res.applyBootstrappedAligned(o, op);
    return res;
  }
  std::shared_ptr<CTile> bootstrapped;
  // Here only the operand needs bootstrapping. The copy is declared outside the block because
  // operand refers to it until the method returns.
  if (bootstraps && needsAutomaticBs(o)) {
    bootstrapped = std::make_shared<CTile>(o);
    bootstrapped->bootstrap();
  }
  const CTile& operand = bootstrapped ? *bootstrapped : o;
  // This tile would have to be lowered, so a copy is lowered and changed in place by op.
  if (lowersFor(operand)) {
    CTile res(*this);
    res.applyAligned(operand, op);
    return res;
  }
  // From here this tile is usable as it stands, and the backend builds the result without first
  // copying it. With this tile at 5 and the operand at 7 on a context that requires equal indexes,
  // only the operand is copied and lowered.
  const std::shared_ptr<CTile> lowered = loweredToThis(operand);
  return CTile((cipher().*result)((lowered ? *lowered : operand).cipher()));
}

CTile CTile::resultPlainAligned(const PTile& p,
                                PlainOp op,
                                PlainResult result,
                                bool bootstraps) const
{
  getHeContext().validateSameContext(p.getHeContext());
  // Bootstrapping is the one reason to copy this tile here: a plaintext is always fitted to the
  // tile, so there is no lowering case as in resultAligned.
  if (bootstraps && needsAutomaticBs(*this)) {
    CTile res(*this);
    res.applyBootstrappedPlainAligned(p, op);
    return res;
  }
  const std::shared_ptr<PTile> aligned = plainAtThisChainIndex(p);
  return CTile((cipher().*result)((aligned ? *aligned : p).getAbstractPlaintext()));
}

CTile CTile::resultByKind(const Tile& t,
                          CTile (CTile::*cipherForm)(const CTile&) const,
                          CTile (CTile::*plainForm)(const PTile&) const,
                          void (Tile::*dispatch)(CTile&) const) const
{
  // The two known kinds go to their out-of-place forms, which can avoid copying this tile.
  if (const auto* c = dynamic_cast<const CTile*>(&t))
    return (this->*cipherForm)(*c);
  if (const auto* p = dynamic_cast<const PTile*>(&t))
    return (this->*plainForm)(*p);
  // Any other kind of tile goes through its own virtual method, which works in place and therefore
  // needs a copy to work on.
  CTile res(*this);
  (t.*dispatch)(res);
  return res;
}

CTile CTile::getAdd(const CTile& o) const
{
  // The in-place and out-of-place method pointers must name the same operation, because either one
  // may be used depending on the chain indexes. The last argument has to agree with the in-place
  // form: false for additions and subtractions, true for multiplications.
  CTile res = resultAligned(o, &AbstractCiphertext::add, &AbstractCiphertext::getAdd, false);
  res.cipher().encryptZeroIfTransparent();
  return res;
}

CTile CTile::getAddRaw(const CTile& o) const
{
  CTile res = resultAligned(o, &AbstractCiphertext::addRaw, &AbstractCiphertext::getAddRaw, false);
  res.cipher().encryptZeroIfTransparent();
  return res;
}

CTile CTile::getSub(const CTile& o) const
{
  CTile res = resultAligned(o, &AbstractCiphertext::sub, &AbstractCiphertext::getSub, false);
  res.cipher().encryptZeroIfTransparent();
  return res;
}

CTile CTile::getSubRaw(const CTile& o) const
{
  CTile res = resultAligned(o, &AbstractCiphertext::subRaw, &AbstractCiphertext::getSubRaw, false);
  res.cipher().encryptZeroIfTransparent();
  return res;
}

CTile CTile::getMultiplyRaw(const CTile& o) const
{
  return resultAligned(o, &AbstractCiphertext::multiplyRaw, &AbstractCiphertext::getMultiplyRaw,
                       true);
}

CTile CTile::getAddPlain(const PTile& p) const
{
  return resultPlainAligned(p, &AbstractCiphertext::addPlain, &AbstractCiphertext::getAddPlain,
                            false);
}

CTile CTile::getAddPlainRaw(const PTile& p) const
{
  CTile res = resultPlainAligned(p, &AbstractCiphertext::addPlainRaw,
                                 &AbstractCiphertext::getAddPlainRaw, false);
  res.cipher().encryptZeroIfTransparent();
  return res;
}

CTile CTile::getSubPlain(const PTile& p) const
{
  return resultPlainAligned(p, &AbstractCiphertext::subPlain, &AbstractCiphertext::getSubPlain,
                            false);
}

CTile CTile::getSubPlainRaw(const PTile& p) const
{
  return resultPlainAligned(p, &AbstractCiphertext::subPlainRaw,
                            &AbstractCiphertext::getSubPlainRaw, false);
}

CTile CTile::getMultiplyPlain(const PTile& p) const
{
  CTile res = resultPlainAligned(p, &AbstractCiphertext::multiplyPlain,
                                 &AbstractCiphertext::getMultiplyPlain, true);
  res.cipher().encryptZeroIfTransparent();
  return res;
}

CTile CTile::getMultiplyPlainRaw(const PTile& p) const
{
  CTile res = resultPlainAligned(p, &AbstractCiphertext::multiplyPlainRaw,
                                 &AbstractCiphertext::getMultiplyPlainRaw, true);
  res.cipher().encryptZeroIfTransparent();
  return res;
}

CTile CTile::getAddTile(const Tile& t) const
{
  // The three pointers have to describe one operation, since the kind of t decides which of them
  // runs.
  return resultByKind(t, &CTile::getAdd, &CTile::getAddPlain, &Tile::addTo);
}

CTile CTile::getAddTileRaw(const Tile& t) const
{
  return resultByKind(t, &CTile::getAddRaw, &CTile::getAddPlainRaw, &Tile::addToRaw);
}

CTile CTile::getSubTile(const Tile& t) const
{
  return resultByKind(t, &CTile::getSub, &CTile::getSubPlain, &Tile::subFrom);
}

CTile CTile::getSubTileRaw(const Tile& t) const
{
  return resultByKind(t, &CTile::getSubRaw, &CTile::getSubPlainRaw, &Tile::subFromRaw);
}

CTile CTile::getMultiplyTile(const Tile& t) const
{
  return resultByKind(t, &CTile::getMultiply, &CTile::getMultiplyPlain, &Tile::multiplyTo);
}

CTile CTile::getMultiplyTileRaw(const Tile& t) const
{
  return resultByKind(t, &CTile::getMultiplyRaw, &CTile::getMultiplyPlainRaw, &Tile::multiplyToRaw);
}

std::vector<CTile> CTile::getPlainProductSumsRaw(const std::vector<const CTile*>& inputs,
                                                 const std::vector<const PTile*>& weights,
                                                 bool parallel)
{
  // An empty result means the sums cannot be made in one go, and the caller has to form the
  // products one by one. It does not signal an error.
  if (!rowsFit(inputs, weights))
    return {};
  const CTile& first = *inputs[0];
  const HeContext& he = first.getHeContext();
  const int chainIndex = first.getChainIndex();
  for (const CTile* input : inputs) {
    // Contexts are compared by address. Inputs at different chain indexes are turned down rather
    // than aligned.
    if (&input->getHeContext() != &he || input->getChainIndex() != chainIndex)
      return {};
  }
  // A weight below the inputs is re-encoded by the loop: it keeps the loop.
  for (const PTile* weight : weights) {
    // Weights above the inputs are accepted, as they can be lowered below. The backend is asked
    // about every weight, so a single unsuitable one turns down the whole batch.
    if (&weight->getHeContext() != &he || weight->getChainIndex() < chainIndex ||
        !first.cipher().sumsPlainProductsAtOnce(weight->getAbstractPlaintext()))
      return {};
  }
  // Sized in advance so that each parallel iteration writes its own element and no lock is needed.
  // Entries stay null where the weight can be used as it is.
  std::vector<std::shared_ptr<PTile>> lowered(weights.size());
  parallelFor(weights.size(), parallel, [&](size_t i) {
    if (weights[i]->getChainIndex() != chainIndex)
      lowered[i] = first.plainAtThisChainIndex(*weights[i]);
  });
  std::vector<const AbstractPlaintext*> plains;
  // These pointers refer into lowered or to the caller's weights, so lowered must stay alive until
  // the backend has returned.
  for (size_t i = 0; i < weights.size(); ++i)
    plains.push_back(&(lowered[i] ? *lowered[i] : *weights[i]).getAbstractPlaintext());
  std::vector<CTile> sums;
  for (auto& made : first.cipher().getPlainProductSumsRaw(ciphersOf(inputs), plains, parallel))
    sums.push_back(CTile(std::move(made)));
  return sums;
}

std::vector<CTile> CTile::getProductSumsRaw(const std::vector<const CTile*>& inputs,
                                            const std::vector<const CTile*>& weights,
                                            bool parallel)
{
  // As in the plaintext form, an empty vector tells the caller to compute the products itself.
  if (!rowsFit(inputs, weights))
    return {};
  const CTile& first = *inputs[0];
  const HeContext& he = first.getHeContext();
  const int chainIndex = first.getChainIndex();
  // Operands the products would bootstrap, lower or refuse keep the loop.
  const auto takesTheLoop = [&](const CTile* t) {
    // Stricter than the plaintext form: a weight must have exactly the inputs' chain index, and
    // one above it is not lowered. Tiles due for automatic bootstrapping are turned down too,
    // because nothing here would bootstrap them.
    return &t->getHeContext() != &he || t->getChainIndex() != chainIndex ||
           first.needsAutomaticBs(*t);
  };
  if (std::any_of(inputs.begin(), inputs.end(), takesTheLoop) ||
      std::any_of(weights.begin(), weights.end(), takesTheLoop))
    return {};
  for (const CTile* weight : weights) {
    // Asked for each weight against the first input, which stands for the others once their
    // context and chain index are known to match.
    if (!first.cipher().sumsProductsAtOnce(weight->cipher()))
      return {};
  }
  std::vector<CTile> sums;
  for (auto& made : first.cipher().getProductSumsRaw(ciphersOf(inputs), ciphersOf(weights), parallel))
    sums.push_back(CTile(std::move(made)));
  return sums;
}

CTile CTile::getSquare() const
{
  // Bootstrapped first: a copy of this tile is.
  if (needsAutomaticBs(*this)) {
    CTile res(*this);
    res.square();
    return res;
  }
  return CTile(cipher().getSquare());
}

CTile CTile::getSquareRaw() const
{
  // A copy is bootstrapped and squared in place; otherwise the backend makes the result directly
  // and this tile is not copied.
  if (needsAutomaticBs(*this)) {
    CTile res(*this);
    res.squareRaw();
    return res;
  }
  return CTile(cipher().getSquareRaw());
}

CTile CTile::getNegate() const { return CTile(cipher().getNegate()); }

CTile CTile::getRescale() const { return CTile(cipher().getRescale()); }

CTile CTile::getAddScalar(double scalar) const { return CTile(cipher().getAddScalar(scalar)); }

CTile CTile::getAddScalar(const std::complex<double>& scalar) const
{
  if (scalar.imag() == 0)
    return getAddScalar(scalar.real());
  return CTile(cipher().getAddScalar(scalar));
}

CTile CTile::getMultiplyScalar(int scalar) const
{
  // No bootstrapping check here, in line with the in-place integer form.
  return CTile(cipher().getMultiplyScalar(scalar));
}

CTile CTile::getMultiplyScalarRaw(double scalar) const
{
  // Mirrors the in-place form, which checks for bootstrapping whatever the scalar is.
  if (needsAutomaticBs(*this)) {
    CTile res(*this);
    res.multiplyScalarRaw(scalar);
    return res;
  }
  return CTile(cipher().getMultiplyScalarRaw(scalar));
}

// ----- Other operations -----

void CTile::clearLastNSlots(int n)
{
  const int slots = slotCount();
  if (n < 0 || n > slots)
    throw std::invalid_argument("The number of slots to clear must be in the range [0, " +
                                std::to_string(slots) + "], while the given number is " +
                                std::to_string(n));
  // Returns before a mask is encoded, which saves a plaintext multiplication that would change no
  // slot.
  if (n == 0)
    return;
  std::vector<double> mask(slots, 1.0);
  // With 8 slots and n = 3 the mask is 1,1,1,1,1,0,0,0. When n equals the slot count the mask is
  // all zeros and every slot is cleared.
  std::fill(mask.end() - n, mask.end(), 0.0);
  PTile maskTile(getHeContext());
  Encoder(getHeContext()).encode(maskTile, mask, -1);
  // Brings the mask to this tile's chain index, and may bootstrap the tile first if automatic
  // bootstrapping applies.
  multiplyPlain(maskTile);
}

// Runs on request whatever the automatic setting and the current chain index are;
// handleAutomaticBs adds those conditions before it calls this.
void CTile::bootstrap() { getHeContext().getBootstrapEvaluator().bootstrap(*this); }

void CTile::assertCorrectScale(const std::string& message,
                               double warnEpsilon,
                               double errorEpsilon,
                               bool fix,
                               double targetScale)
{
  // A negative target stands for the context's own scale at this tile's current chain index.
  if (targetScale < 0)
    targetScale = getHeContext().getAccurateScale(getChainIndex());
  const double scale = getScale();
  const double diff = std::abs(scale - targetScale);
  // The error tolerance is tested before the warning one, so a scale that is too far off throws
  // without a warning and without being adjusted.
  if (!MathUtils::isEqual(scale, targetScale, errorEpsilon)) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(6) << "ERROR: " << message
         << ", wrong scale: actual=" << scale << " expected=" << targetScale
         << " diff=" << diff << " epsilon=" << errorEpsilon;
    throw std::runtime_error(text.str());
  }
  if (!MathUtils::isEqual(scale, targetScale, warnEpsilon))
    std::cout << "WARNING: " << message << ", wrong scale: actual=" << scale
              << " expected=" << targetScale << " diff=" << diff
              << " epsilon=" << warnEpsilon << std::endl;
  // Reached whenever the error check passed, so with fix set even a tiny difference that gave no
  // warning is replaced by the exact target.
  if (fix)
    setScale(targetScale);
}

// ----- Saved object -----

void CTile::saveImpl(std::ostream& out) const
{
  // Comes before the write so that the saved ciphertext is the treated one. Saving can therefore
  // change this tile's ciphertext although the method is const.
  cipher().encryptZeroIfTransparent();
  cipher().save(out);
}

void CTile::validateLoadTarget() const { getHeContext().validateInit(); }

void CTile::loadImpl(std::istream& in)
{
  // The context comes from the ciphertext the tile holds now, so loading into a moved-from tile
  // throws.
  const HeContext& he = getHeContext();
  // The record is read into a fresh backend object, and impl is replaced only after that succeeds;
  // a failed load keeps the old ciphertext.
  impl = loadBackendObject(he.createAbstractCipher(), in, he.getDefaultDevice(), "CTile");
}

} // namespace vostrine
