#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H

#include "hebase/impl/AbstractProtocol.h"

namespace vostrine {

/// The init protocol of every backend: the initiator draws the common
/// context id in round 1 and every participant installs it into its context
/// at the start of round 2.
class AbstractInitProtocol : public AbstractProtocol
{
public:
  /// Refuses a configuration whose initiator is no key owner; adds the
  /// aggregator role when this participant is the aggregator.
  explicit AbstractInitProtocol(HeContext& he);
  ~AbstractInitProtocol() override;

  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages) override;

protected:
  /// Round 2 comes only from the initiator, rounds 4 and 6 only from the
  /// aggregator, rounds 3 and 5 from distinct key owners.
  void validateInputSenders(const std::vector<ProtocolMessage>& messages) const override;

private:
  HeContext& modifiableHe;

  void installContextId(const std::vector<ProtocolMessage>& inputMessages);
  void distributeContextId(std::vector<ProtocolMessage>& outputMessages);
};

} // namespace vostrine

#endif
