#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H

#include "hebase/impl/AbstractProtocol.h"
#include "math/DoubleTensor.h"

#include <memory>
#include <vector>

namespace vostrine {

class CTile;
class PTile;
class CTileTensor;
class EncryptedData;

/// The decrypt protocol of every backend: the ciphertext holder sends its
/// input to the key owners in round 1, and the plaintext aggregator turns one
/// plaintext tile per input tile back into the input's form.
class AbstractDecryptProtocol : public AbstractProtocol
{
public:
  explicit AbstractDecryptProtocol(const HeContext& he);
  ~AbstractDecryptProtocol() override;

  /// Also clears the input and output and removes the temporary roles.
  void resetProtocol() override;

  /// Becomes the plaintext aggregator when id is this participant's.
  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const { return plaintextAggregatorId; }
  bool isPlaintextAggregatorAKeyOwner() const;

  /// Makes this participant the ciphertext holder of a copy of the input.
  void setInput(const EncryptedData& input);
  void setInput(const CTileTensor& input);
  void setInput(const CTile& input);

  /// Empty until the plaintext aggregator finished; each refuses another kind
  /// of input.
  std::vector<std::shared_ptr<const DoubleTensor>> getOutputVectorDoubleTensorCPtr() const;
  DoubleTensor getOutputDoubleTensor() const;
  std::vector<double> getOutputVectorDouble() const;

  void validateInit() const;
  void validateNotInit() const;

protected:
  /// The holder's round: its input to the key owners.
  virtual bool executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                               const std::vector<ProtocolMessage>& inputMessages);

  /// Takes the input (shared) from the first message.
  void loadInputFromMessages(const std::vector<ProtocolMessage>& messages);
  /// Copies of the input's used tiles, batch by batch and item by item.
  void transformInputToCTileVector(std::vector<CTile>& tiles) const;
  /// The output from plaintext tiles in the order of transformInputToCTileVector.
  void transformPTileVectorToOutput(const std::vector<PTile>& plaintexts);

  /// Round 3 collects from distinct key owners.
  void validateInputSenders(const std::vector<ProtocolMessage>& messages) const override;

private:
  bool usingEncryptedData = false;
  std::shared_ptr<const EncryptedData> encryptedDataInput;
  std::vector<std::shared_ptr<const DoubleTensor>> encryptedDataOutput;
  bool usingCTileTensor = false;
  std::shared_ptr<const CTileTensor> tileTensorInput;
  DoubleTensor tileTensorOutput;
  bool usingCTile = false;
  std::shared_ptr<const CTile> tileInput;
  std::vector<double> tileOutput;
  int plaintextAggregatorId = -1;

  /// The common steps of the three setInput forms before the copy is stored.
  void prepareSetInput(bool empty);
};

} // namespace vostrine

#endif
