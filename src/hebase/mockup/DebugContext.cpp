/*
 * Presents two contexts as one, so that a single program drives both and their results can be
 * compared. Setup, loading, saving and default settings reach both contexts, while questions about
 * limits, scales and chain indexes are put to h1 alone. The ciphertexts, plaintexts and encoders
 * created here hold one part from each context and refer back to this one. Saved data is a plain
 * sequence, h1's part before h2's, and the loading code relies on that order. Loads go through
 * clones where possible, so that a refusal shows up before the real contexts are altered.
 */
#include "hebase/mockup/DebugContext.h"

#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/Assert.h"

#include <sstream>
#include <stdexcept>

namespace vostrine {

DebugContext::DebugContext(HeContext& h1, HeContext& h2, double eps, bool verbose)
    : h1(h1), h2(h2), eps(eps), verbose(verbose)
{
  traits = h1.getTraits();
  // A pair with just one side initialised is rejected, since the next step takes h1's state as
  // that of both.
  always_assert(h1.isInitialized() == h2.isInitialized());
  // The qualified call runs only the base part. A plain init call here would pick this class's
  // override and initialise h1 and h2 a second time.
  if (h1.isInitialized())
    HeContext::init(h1.getHeConfigRequirement());
}

DebugContext::~DebugContext() = default;

void DebugContext::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  h1.debugPrint("HE context 1: " + title, verbosity, out);
  h2.debugPrint("HE context 2: " + title, verbosity, out);
}

// The three records follow each other with nothing written between them here, and both contexts
// get the same pf. loadImpl reads them back in this order, so the two methods must change
// together.
void DebugContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  HeContext::saveImpl(out, pf);
  h1.save(out, pf);
  h2.save(out, pf);
}

bool DebugContext::rehearseLoad(std::istream& in) const
{
  // tellg gives -1 when the position cannot be told. Without a way back, a trial read would use up
  // the bytes that the real load needs.
  const std::streampos start = in.tellg();
  if (start == std::streampos(-1))
    return false;
  std::shared_ptr<HeContext> copy1;
  std::shared_ptr<HeContext> copy2;
  // Only the cloning is guarded: a runtime_error here means that no trial is possible. The loads
  // below stand outside the try, so that their errors reach loadImpl and stop it before h1.load.
  try {
    copy1 = h1.clone();
    copy2 = h2.clone();
  } catch (const std::runtime_error&) {
    return false;
  }
  copy1->load(in);
  copy2->load(in);
  // Back to the start of h1's record, because the caller reads the same bytes again.
  in.seekg(start);
  return static_cast<bool>(in);
}

void DebugContext::loadImpl(std::istream& in)
{
  // Both are checked first: h1 must not be loaded when h2 is bound to refuse.
  h1.validateNotInit();
  h2.validateNotInit();
  // Reading the common part first leaves the stream at h1's record, which is the position
  // rehearseLoad returns to.
  HeContext::loadImpl(in);
  // A rehearsal that fails throws before h1 or h2 is touched; without one, a
  // failure of h2 leaves h1 loaded.
  rehearseLoad(in);
  h1.load(in);
  h2.load(in);
}

void DebugContext::init(const HeConfigRequirement& req)
{
  HeContext::init(req);
  h1.init(req);
  h2.init(req);
}

// h2 is not asked, here or in the two estimates below, although init hands the same requirement to
// both.
bool DebugContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return h1.isConfigRequirementFeasible(req);
}

int DebugContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  return h1.getBestFeasibleFractionalPartPrecision(req);
}

int DebugContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  return h1.getBestFeasibleMulDepth(req);
}

// The order of the halves matters: DebugEncoder uses h1's encoder on the first and h2's on the
// second, so swapped arguments would hand each backend the other's ciphertext.
std::shared_ptr<AbstractCiphertext> DebugContext::createAbstractCipher() const
{
  return std::make_shared<DebugCiphertext>(*this, h1.createAbstractCipher(),
                                           h2.createAbstractCipher());
}

std::shared_ptr<AbstractPlaintext> DebugContext::createAbstractPlain() const
{
  return std::make_shared<DebugPlaintext>(*this, h1.createAbstractPlain(),
                                          h2.createAbstractPlain());
}

std::shared_ptr<AbstractEncoder> DebugContext::getEncoder() const
{
  return std::make_shared<DebugEncoder>(*this);
}

bool DebugContext::hasSecretKey() const { return h1.hasSecretKey(); }

int DebugContext::slotCount() const { return h1.slotCount(); }

int DebugContext::getTopChainIndex() const { return h1.getTopChainIndex(); }

int DebugContext::getSecurityLevel() const { return h1.getSecurityLevel(); }

void DebugContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  out << "Comparing two contexts with eps=" << eps << "\n";
  out << "HE context 1:\n";
  h1.printSignature(out);
  out << "HE context 2:\n";
  h2.printSignature(out);
}

std::shared_ptr<std::vector<uint64_t>> DebugContext::getModulusChain() const
{
  return h1.getModulusChain();
}

// Writes the two keys back to back, h1's first, which is the order loadSecretKey reads them in.
void DebugContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  h1.saveSecretKey(out, seedOnly);
  h2.saveSecretKey(out, seedOnly);
}

std::shared_ptr<HeContext> DebugContext::keylessCopy(const HeContext& he)
{
  std::shared_ptr<HeContext> copy;
  // A clone that cannot be made is an ordinary outcome, reported as null; errors from the save and
  // load further down go on to the caller.
  try {
    copy = he.clone();
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  // The saved record keeps the context id, which a secret key is checked against.
  PublicFunctions noKeys;
  noKeys.clear();
  std::stringstream record;
  he.save(record, noKeys);
  copy->load(record);
  return copy;
}

void DebugContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  const std::shared_ptr<HeContext> aside = keylessCopy(h1);
  if (aside == nullptr) {
    // Without a copy to load into, a refusal of h2's key leaves h1 loaded.
    h1.loadSecretKey(in, seedOnly);
    h2.loadSecretKey(in, seedOnly);
    return;
  }
  // h1 would refuse at the end what its keyless copy takes.
  if (h1.hasSecretKey() && !aside->hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  // h1's key goes into the copy, so that a refusal of h2's key (h2 refuses
  // without change) leaves both halves as they were; h1 takes it last.
  aside->loadSecretKey(in, seedOnly);
  // The copy has read h1's key from the stream, which now stands at h2's.
  h2.loadSecretKey(in, seedOnly);
  // The stream has moved past h1's key by now, so the copy writes it out again, in the same
  // seedOnly form, for h1 to read.
  std::stringstream key;
  aside->saveSecretKey(key, seedOnly);
  h1.loadSecretKey(key, seedOnly);
}

void DebugContext::setDefaultDevice(DeviceType type, int id, bool hybrid)
{
  HeContext::setDefaultDevice(type, id, hybrid);
  h1.setDefaultDevice(type, id, hybrid);
  h2.setDefaultDevice(type, id, hybrid);
}

double DebugContext::getDefaultScale() const { return h1.getDefaultScale(); }

void DebugContext::setDefaultScale(double scale)
{
  HeContext::setDefaultScale(scale);
  h1.setDefaultScale(scale);
  h2.setDefaultScale(scale);
}

std::string DebugContext::getLibraryName() const
{
  return "DEBUG:" + h1.getLibraryName() + ":" + h2.getLibraryName();
}

std::string DebugContext::getSchemeName() const
{
  return "DEBUG:" + h1.getSchemeName() + ":" + h2.getSchemeName();
}

// h2 leaves no trace here, unlike in the names above: if h1's signature is X, the result is
// DEBUG_X whatever h2 is, so equal signatures do not prove equal pairs.
std::string DebugContext::getSignature() const { return "DEBUG_" + h1.getSignature(); }

std::vector<double> DebugContext::getMaxAllowedValues() const
{
  return h1.getMaxAllowedValues();
}

// Both indexes are passed on unchanged and so count along h1's modulus chain, the one
// getModulusChain returns.
double DebugContext::getMaxAllowedValueByRange(int highChainIndex, int lowChainIndex) const
{
  return h1.getMaxAllowedValueByRange(highChainIndex, lowChainIndex);
}

double DebugContext::getMaxAllowedValue(int chainIndex) const
{
  return h1.getMaxAllowedValue(chainIndex);
}

double DebugContext::getMaxAllowedBsValue() const { return h1.getMaxAllowedBsValue(); }

double DebugContext::getAccurateScale(int chainIndex) const
{
  return h1.getAccurateScale(chainIndex);
}

// Reports h1's figure, like the next two methods; none of them starts a bootstrap or consults h2.
int DebugContext::getMinChainIndexForBootstrapping() const
{
  return h1.getMinChainIndexForBootstrapping();
}

int DebugContext::getChainIndexAfterBootstrapping() const
{
  return h1.getChainIndexAfterBootstrapping();
}

BootstrapConfig DebugContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  return h1.getBootstrapChainIndexes(req);
}

int DebugContext::getMinSupportedNumSlots() const { return h1.getMinSupportedNumSlots(); }

int DebugContext::getMaxSupportedNumSlots() const { return h1.getMaxSupportedNumSlots(); }

bool DebugContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return h1.publicFunctionsSupported(pf);
}

} // namespace vostrine
