/*
 * Carries encrypted input from its holder to the key owners and turns plaintext tiles back into
 * tensors or slot values. The input is of one of three kinds, and the matching flag picks the
 * branch when sending, flattening, decoding and reading the output. An input must be set or loaded
 * first; executeRoundOne sends a set input on, transformInputToCTileVector flattens the stored one
 * into a tile list, and transformPTileVectorToOutput walks that same input again to cut the
 * plaintext list into items. Both walks must therefore visit batches, items and tiles in the same
 * order.
 */
#include "hebase/impl/AbstractDecryptProtocol.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/EncryptedData.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <stdexcept>

namespace vostrine {

namespace {

// Appends behind whatever the list already holds, in rising flat index. decodeItem passes its
// slice on in that same order, so another order here would put decoded values in the wrong tiles.
void appendUsedTiles(const CTileTensor& tensor, std::vector<CTile>& tiles)
{
  const int numTiles = tensor.getNumUsedTiles();
  for (int i = 0; i < numTiles; ++i)
    tiles.push_back(tensor.getTileByFlatIndex(i));
}

/// The tensor of shape made of plaintexts[offset, offset + numTiles).
DoubleTensor decodeItem(const TTEncoder& encoder,
                        const TTShape& shape,
                        const std::vector<PTile>& plaintexts,
                        size_t offset,
                        size_t numTiles)
{
  // The range is half open: offset 2 with numTiles 3 copies plaintexts 2, 3 and 4. The callers
  // check beforehand that the list reaches that far, since iterators past its end would be
  // undefined behaviour.
  const std::vector<PTile> tiles(plaintexts.begin() + static_cast<std::ptrdiff_t>(offset),
                                 plaintexts.begin() + static_cast<std::ptrdiff_t>(offset + numTiles));
  const HeContext& he = encoder.getHeContext();
  return encoder.decodeDouble(PTileTensor::internalCreateFromPTileVector(he, shape, tiles));
}

} // namespace

AbstractDecryptProtocol::AbstractDecryptProtocol(const HeContext& he) : AbstractProtocol(he)
{
  setProtocolType(PROTOCOL_DECRYPT);
}

AbstractDecryptProtocol::~AbstractDecryptProtocol() = default;

// Flags, inputs and outputs are cleared together, so that validateNotInit accepts a new input
// afterwards. plaintextAggregatorId is not among them and keeps its value.
void AbstractDecryptProtocol::resetProtocol()
{
  AbstractProtocol::resetProtocol();
  usingEncryptedData = false;
  usingCTileTensor = false;
  usingCTile = false;
  encryptedDataInput.reset();
  tileTensorInput.reset();
  tileInput.reset();
  encryptedDataOutput.clear();
  tileTensorOutput = DoubleTensor();
  tileOutput.clear();
  removeAllTempRoles();
}

void AbstractDecryptProtocol::setPlaintextAggregatorId(int id)
{
  // Stored even when the id belongs to another participant, because executeRoundOne refuses to
  // start while it is still -1.
  plaintextAggregatorId = id;
  if (id == getParticipantId())
    addRole(MP_PLAINTEXT_AGGREGATOR);
}

bool AbstractDecryptProtocol::isPlaintextAggregatorAKeyOwner() const
{
  return getMultiPartyConfig().isIdKeyOwner(plaintextAggregatorId);
}

// ----- Input -----

void AbstractDecryptProtocol::validateInit() const
{
  if (!usingEncryptedData && !usingCTileTensor && !usingCTile)
    throw std::runtime_error("AbstractDecryptProtocol::validateInit - input is not set.");
}

// Refuses a second input of whatever kind: the other methods test the flags in a fixed order and
// would act on just the first one set.
void AbstractDecryptProtocol::validateNotInit() const
{
  if (usingEncryptedData || usingCTileTensor || usingCTile)
    throw std::runtime_error("AbstractDecryptProtocol::validateNotInit - input is already set.");
}

void AbstractDecryptProtocol::prepareSetInput(bool empty)
{
  validateNotInit();
  addRole(MP_CIPHERTEXT_HOLDER);
  if (empty)
    throw std::invalid_argument("AbstractDecryptProtocol::setInput - input is empty");
}

void AbstractDecryptProtocol::setInput(const EncryptedData& input)
{
  prepareSetInput(input.getNumBatches() == 0);
  encryptedDataInput = std::make_shared<const EncryptedData>(input);
  // Set last, so a copy that throws leaves the protocol still without an input.
  usingEncryptedData = true;
}

void AbstractDecryptProtocol::setInput(const CTileTensor& input)
{
  // A tensor that is not packed counts as empty here.
  prepareSetInput(!input.getIsPacked());
  tileTensorInput = std::make_shared<const CTileTensor>(input);
  usingCTileTensor = true;
}

void AbstractDecryptProtocol::setInput(const CTile& input)
{
  prepareSetInput(input.isEmpty());
  tileInput = std::make_shared<const CTile>(input);
  usingCTile = true;
}

void AbstractDecryptProtocol::loadInputFromMessages(const std::vector<ProtocolMessage>& messages)
{
  // at() throws std::out_of_range when no message arrived; messages after the first are not looked
  // at.
  const ProtocolMessage& message = messages.at(0);
  const AbstractProtocolMessage& impl = message.getImpl();
  if (!impl.getEncryptedData() && !impl.getCTileTensor() && !impl.getCTile())
    invalidMessage(message, "The message does not contain encrypted input.");
  // Takes over all three pointers, null ones included, and shares the data with the message
  // instead of copying it. The flag then follows the first non-null pointer in the order
  // EncryptedData, CTileTensor, CTile.
  encryptedDataInput = impl.getEncryptedData();
  tileTensorInput = impl.getCTileTensor();
  tileInput = impl.getCTile();
  if (encryptedDataInput)
    usingEncryptedData = true;
  else if (tileTensorInput)
    usingCTileTensor = true;
  else
    usingCTile = true;
}

// ----- Output -----

std::vector<std::shared_ptr<const DoubleTensor>>
AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  // Checks the kind of input, not the progress: before decoding has filled it, the returned vector
  // is simply empty.
  if (!usingEncryptedData)
    throw std::runtime_error("AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr - protocol "
                             "was not initialized with EncryptedData");
  return encryptedDataOutput;
}

DoubleTensor AbstractDecryptProtocol::getOutputDoubleTensor() const
{
  if (!usingCTileTensor)
    throw std::runtime_error("AbstractDecryptProtocol::getOutputDoubleTensor - protocol was not "
                             "initialized with CTileTensor");
  return tileTensorOutput;
}

std::vector<double> AbstractDecryptProtocol::getOutputVectorDouble() const
{
  if (!usingCTile)
    throw std::runtime_error("AbstractDecryptProtocol::getOutputVectorDouble - protocol was not "
                             "initialized with CTile");
  return tileOutput;
}

// ----- Rounds -----

void AbstractDecryptProtocol::validateInputSenders(
  const std::vector<ProtocolMessage>& messages) const
{
  if (getCurrentRound() == 3)
    validateFromDistinctKeyOwners(messages);
}

bool AbstractDecryptProtocol::executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  always_assert(inputMessages.size() == 0);
  // Tested before the role, so a participant without ciphertexts also fails early when the id is
  // missing.
  if (plaintextAggregatorId == -1)
    throw std::runtime_error(
      "AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator ID is not set.");
  if (!isRole(MP_CIPHERTEXT_HOLDER))
    return true;
  validateInit();
  // The message carries the number of the round that will consume it: sent in round 1, it is
  // marked 2.
  ProtocolMessage message(getHeContext(), PROTOCOL_DECRYPT, MP_KEY_OWNER, getCurrentRound() + 1);
  AbstractProtocolMessage& impl = message.getImpl();
  if (usingEncryptedData) {
    impl.setEncryptedData(encryptedDataInput);
  } else if (usingCTileTensor) {
    impl.setCTileTensor(tileTensorInput);
  } else {
    always_assert(usingCTile);
    impl.setCTile(tileInput);
  }
  outputMessages.push_back(std::move(message));
  return true;
}

void AbstractDecryptProtocol::transformInputToCTileVector(std::vector<CTile>& tiles) const
{
  if (usingEncryptedData) {
    const size_t numBatches = encryptedDataInput->getNumBatches();
    for (size_t b = 0; b < numBatches; ++b) {
      const EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (size_t i = 0; i < batch.getNumItems(); ++i)
        appendUsedTiles(*batch.getItem(i), tiles);
    }
  } else if (usingCTileTensor) {
    appendUsedTiles(*tileTensorInput, tiles);
  } else if (usingCTile) {
    tiles.push_back(*tileInput);
  } else {
    // Reached only when no flag is set, which is exactly when validateInit throws.
    validateInit();
  }
}

void AbstractDecryptProtocol::transformPTileVectorToOutput(const std::vector<PTile>& plaintexts)
{
  if (usingEncryptedData) {
    const TTEncoder encoder(getHeContext(), NONE);
    std::vector<std::shared_ptr<const DoubleTensor>> decoded;
    // Start of the current item in the flat list. Two items using 2 and 3 tiles are decoded from
    // offsets 0 and 2, and offset ends at 5.
    size_t offset = 0;
    const size_t numBatches = encryptedDataInput->getNumBatches();
    for (size_t b = 0; b < numBatches; ++b) {
      const EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (size_t i = 0; i < batch.getNumItems(); ++i) {
        const CTileTensor& item = *batch.getItem(i);
        const auto numTiles = static_cast<size_t>(item.getNumUsedTiles());
        // The tiles left after the earlier items must cover this one.
        const size_t remaining = plaintexts.size() - offset;
        // This check also keeps offset within plaintexts.size(), so the unsigned subtraction for
        // the next item cannot wrap around.
        always_assert(remaining >= numTiles);
        decoded.push_back(std::make_shared<const DoubleTensor>(
          decodeItem(encoder, item.getShape(), plaintexts, offset, numTiles)));
        offset += numTiles;
      }
    }
    // Items are gathered in decoded first, so a check that fails midway leaves the output as it
    // was.
    encryptedDataOutput.insert(encryptedDataOutput.end(), decoded.begin(), decoded.end());
  } else if (usingCTileTensor) {
    const TTEncoder encoder(getHeContext(), NONE);
    const auto numTiles = static_cast<size_t>(tileTensorInput->getNumUsedTiles());
    // A single tensor must use up the whole list, so the count has to match exactly.
    always_assert(plaintexts.size() == numTiles);
    tileTensorOutput = decodeItem(encoder, tileTensorInput->getShape(), plaintexts, 0, numTiles);
  } else if (usingCTile) {
    always_assert(plaintexts.size() == 1);
    tileOutput = Encoder(getHeContext()).decodeDouble(plaintexts.front());
  } else {
    validateInit();
  }
}

} // namespace vostrine
