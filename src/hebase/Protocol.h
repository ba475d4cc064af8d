#ifndef VOSTRINE_HEBASE_PROTOCOL_H
#define VOSTRINE_HEBASE_PROTOCOL_H

#include "hebase/ProtocolMessage.h"
#include "hebase/utils/Printable.h"
#include "math/DoubleTensor.h"

#include <memory>
#include <set>
#include <vector>

namespace vostrine {

class AbstractProtocol;
class AbstractDecryptProtocol;
class CTile;
class CTileTensor;
class EncryptedData;

/// A multi-party protocol of this participant, made by its context's
/// multi-party utilities. The context must outlive the protocol.
class Protocol : public Printable
{
public:
  ~Protocol() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Runs the current round on the messages addressed to this participant
  /// for it; false when messages were missing (the round is used up anyway).
  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;
  bool needsAnotherRound() const;
  int getCurrentRound() const;
  int getTotalNumberOfRounds() const;
  std::set<MultiPartyRole> getRoles() const;
  bool isRole(MultiPartyRole role) const;
  ProtocolType getProtocolType() const;
  const HeContext& getHeContext() const;
  void setVerbosity(Verbosity verbosity);
  virtual void resetProtocol();

protected:
  explicit Protocol(std::shared_ptr<AbstractProtocol> impl);

  std::shared_ptr<AbstractProtocol> impl;
};

/// Agrees on a common context id among the participants and installs it
/// into the context.
class InitProtocol : public Protocol
{
public:
  explicit InitProtocol(HeContext& he);
};

/// Decrypts, with every key owner, an input of the ciphertext holder at the
/// plaintext aggregator.
class DecryptProtocol : public Protocol
{
public:
  explicit DecryptProtocol(const HeContext& he);

  void resetProtocol() override;

  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const;
  void setInput(const EncryptedData& input);
  void setInput(const CTileTensor& input);
  void setInput(const CTile& input);
  std::vector<std::shared_ptr<const DoubleTensor>> getOutputVectorDoubleTensorCPtr() const;
  DoubleTensor getOutputDoubleTensor() const;
  std::vector<double> getOutputVectorDouble() const;

private:
  AbstractDecryptProtocol& getImpl() const;
};

} // namespace vostrine

#endif
