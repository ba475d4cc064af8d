#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H

#include "hebase/MultiPartyUtils.h"

namespace vostrine {

class HeContext;

/// The multi-party utilities of the mockup backend. It refers to its context
/// (not owned) through the pointer of the getter form that made it: the
/// modifiable one for the init protocol, the constant one for the decrypt
/// protocol and messages. A creation that needs the other form refuses with
/// std::runtime_error.
class MockupMultiPartyUtils : public MultiPartyUtils
{
public:
  explicit MockupMultiPartyUtils(HeContext& he);
  explicit MockupMultiPartyUtils(const HeContext& he);

  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const override;
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const override;

  const HeContext* getConstHeContext() const { return constHe; }
  HeContext* getModifiableHeContext() const { return modifiableHe; }

private:
  const HeContext* constHe = nullptr;
  HeContext* modifiableHe = nullptr;
};

} // namespace vostrine

#endif
