#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H

#include "hebase/CTile.h"
#include "hebase/impl/AbstractProtocolMessage.h"

#include <vector>

namespace vostrine {

/// The message of the mockup backend: adds decryption shares (copies of
/// ciphertext tiles), which are never saved.
class MockupProtocolMessage : public AbstractProtocolMessage
{
public:
  explicit MockupProtocolMessage(const HeContext& he);
  MockupProtocolMessage(const MockupProtocolMessage& src) = default;
  ~MockupProtocolMessage() override;

  std::shared_ptr<AbstractProtocolMessage> doClone() const override;

  const std::vector<CTile>& getCiphertextsShares() const { return ciphertextsShares; }
  void setCiphertextsShares(const std::vector<CTile>& shares);

private:
  std::vector<CTile> ciphertextsShares;
};

} // namespace vostrine

#endif
