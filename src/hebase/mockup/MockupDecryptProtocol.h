#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H

#include "hebase/impl/AbstractDecryptProtocol.h"

namespace vostrine {

/// The mockup decrypt protocol, in three rounds: the holder sends its input,
/// each key owner sends copies of the input's tiles as its shares, and the
/// plaintext aggregator decrypts its own copies.
class MockupDecryptProtocol : public AbstractDecryptProtocol
{
public:
  explicit MockupDecryptProtocol(const HeContext& he);
  ~MockupDecryptProtocol() override;

protected:
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundThree(std::vector<ProtocolMessage>& out,
                         const std::vector<ProtocolMessage>& in);
};

} // namespace vostrine

#endif
