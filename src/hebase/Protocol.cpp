/*
 * Gives callers a stable front for multi-party protocols whose work is done by a backend object.
 * The base class forwards round handling, role queries and reset to that object. The two derived
 * classes differ in how they obtain it: the init protocol needs a modifiable context, the decrypt
 * protocol a constant one. The decrypt class also narrows the shared pointer to reach its input
 * and output calls.
 */
#include "hebase/Protocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtils.h"
#include "hebase/impl/AbstractDecryptProtocol.h"
#include "hebase/impl/AbstractInitProtocol.h"

namespace vostrine {

// impl must not be null, since the methods below dereference it without a check.
Protocol::Protocol(std::shared_ptr<AbstractProtocol> impl) : impl(std::move(impl)) {}

Protocol::~Protocol() = default;

void Protocol::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

// The messages pass through unchanged in both directions, and the returned flag is the backend's
// own.
bool Protocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages)
{
  return impl->executeNextRound(outputMessages, inputMessages);
}

bool Protocol::isInputMessageValidForCurrentRound(const ProtocolMessage& message) const
{
  return impl->isInputMessageValidForCurrentRound(message);
}

// Progress is asked of the backend each time; no round counter is updated in this class.
bool Protocol::needsAnotherRound() const { return impl->needsAnotherRound(); }
int Protocol::getCurrentRound() const { return impl->getCurrentRound(); }
int Protocol::getTotalNumberOfRounds() const { return impl->getTotalNumberOfRounds(); }
std::set<MultiPartyRole> Protocol::getRoles() const { return impl->getRoles(); }
bool Protocol::isRole(MultiPartyRole role) const { return impl->isRole(role); }
ProtocolType Protocol::getProtocolType() const { return impl->getProtocolType(); }
const HeContext& Protocol::getHeContext() const { return impl->getHeContext(); }
void Protocol::setVerbosity(Verbosity verbosity) { impl->setVerbosity(verbosity); }
void Protocol::resetProtocol() { impl->resetProtocol(); }

// ----- InitProtocol -----

InitProtocol::InitProtocol(HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractInitProtocol())
{}

// ----- DecryptProtocol -----

DecryptProtocol::DecryptProtocol(const HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractDecryptProtocol())
{}

// The base class holds the object under its general type, so the decrypt calls need this cast. It
// succeeds for the object the constructor installs; a different type would throw std::bad_cast,
// not give null. It is const so that the const getters can use it too.
AbstractDecryptProtocol& DecryptProtocol::getImpl() const
{
  return dynamic_cast<AbstractDecryptProtocol&>(*impl);
}

// Looks up resetProtocol starting from AbstractDecryptProtocol, not from the general protocol
// type.
void DecryptProtocol::resetProtocol() { getImpl().resetProtocol(); }

void DecryptProtocol::setPlaintextAggregatorId(int id) { getImpl().setPlaintextAggregatorId(id); }
int DecryptProtocol::getPlaintextAggregatorId() const { return getImpl().getPlaintextAggregatorId(); }
// The overload is chosen by the argument's static type, and each passes its argument to the
// backend by reference.
void DecryptProtocol::setInput(const EncryptedData& input) { getImpl().setInput(input); }
void DecryptProtocol::setInput(const CTileTensor& input) { getImpl().setInput(input); }
void DecryptProtocol::setInput(const CTile& input) { getImpl().setInput(input); }

// The tensors are shared as const, so callers can keep them but not change them through these
// pointers.
std::vector<std::shared_ptr<const DoubleTensor>>
DecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  return getImpl().getOutputVectorDoubleTensorCPtr();
}

DoubleTensor DecryptProtocol::getOutputDoubleTensor() const
{
  return getImpl().getOutputDoubleTensor();
}

std::vector<double> DecryptProtocol::getOutputVectorDouble() const
{
  return getImpl().getOutputVectorDouble();
}

} // namespace vostrine
