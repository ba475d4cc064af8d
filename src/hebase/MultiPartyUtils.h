#ifndef VOSTRINE_HEBASE_MULTIPARTYUTILS_H
#define VOSTRINE_HEBASE_MULTIPARTYUTILS_H

#include <memory>

namespace vostrine {

class AbstractInitProtocol;
class AbstractDecryptProtocol;
class AbstractProtocolMessage;

/// A backend's factory of multi-party protocol objects. Utilities obtained
/// from a modifiable context serve the init protocol (which changes the
/// context id); those obtained from a constant context serve the decrypt
/// protocol and the messages. Every call makes a new object.
class MultiPartyUtils
{
public:
  virtual ~MultiPartyUtils() = default;

  virtual std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() = 0;
  virtual std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const = 0;
  /// A new, empty backend message.
  virtual std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const = 0;
};

} // namespace vostrine

#endif
