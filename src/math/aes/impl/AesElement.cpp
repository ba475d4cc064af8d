/*
 * Keeps a group of equally sized AES byte blocks under homomorphic encryption as a grid of tiles,
 * indexed by byte and then by bit, with input block s in slot s of each tile. heEncrypt fills the
 * grid once, or load replaces it from a stream; before that, validate throws, and so do the
 * methods that begin with it. Several operations need one common chain index over the grid, and
 * alignChainIndexes restores it after uneven work. bootstrap and reduceNoise change the tiles in
 * place, while the printing methods decrypt to show noise or block contents.
 */
#include "math/aes/impl/AesElement.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/WrittenBytes.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/aes/impl/AesUtils.h"

#include <cmath>
#include <stdexcept>

namespace vostrine {

// Leaves the grid empty and packed false. Both he and out are held by reference, so they must
// outlive the element.
AesElement::AesElement(const HeContext& he, Verbosity verbosity, std::ostream& out)
    : he(he), verbosity(verbosity), out(out)
{
}

// The tiles are left to deepCopyFromOther, because copying the pointers alone would make a change
// in one element show up in the other. lastPrintTime is not copied either, so the first detailed
// print of the copy shows no elapsed time.
AesElement::AesElement(const AesElement& other)
    : SaveableBasic(other), he(other.he), packed(other.packed), numBlocks(other.numBlocks),
      lsbFirst(other.lsbFirst), verbosity(other.verbosity), out(other.out)
{
  deepCopyFromOther(other);
}

// Takes over the tile pointers, so no ciphertext is copied, and binds to the same context and
// stream as the source.
AesElement::AesElement(AesElement&& other) noexcept
    : he(other.he), packed(other.packed), numBlocks(other.numBlocks), lsbFirst(other.lsbFirst),
      tiles(std::move(other.tiles)), verbosity(other.verbosity), out(other.out)
{
  other.tiles.clear();
}

// Assignment cannot rebind the references he and out: the target keeps its own context and stream
// but receives the other's tiles, so both elements need to use the same context.
AesElement& AesElement::operator=(const AesElement& other)
{
  if (this == &other)
    return *this;
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  deepCopyFromOther(other);
  return *this;
}

AesElement& AesElement::operator=(AesElement&& other) noexcept
{
  // Without this check a self-move would reach the clear below and lose the tiles.
  if (this == &other)
    return *this;
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  tiles = std::move(other.tiles);
  other.tiles.clear();
  return *this;
}

// Copies the grid of pointers first and then swaps each non-null one for a fresh CTile, so no tile
// is shared with the source afterwards. Null entries stay null and an empty grid stays empty.
void AesElement::deepCopyFromOther(const AesElement& other)
{
  tiles = other.tiles;
  for (auto& byte : tiles)
    for (auto& bit : byte)
      if (bit != nullptr)
        bit = std::make_shared<CTile>(*bit);
}

// ----- Packing and validation -----

void AesElement::validateData(const std::vector<std::vector<uint8_t>>& blocks) const
{
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES element");
  // Each block takes one slot, so a context with 4096 slots accepts at most 4096 blocks.
  if (blocks.size() > static_cast<size_t>(he.slotCount()))
    throw std::runtime_error(
        "Number of AES blocks exceeds the maximal number (determined by the number of slots of "
        "the HeContext). Number of given AES blocks= " +
        std::to_string(blocks.size()) +
        ". Maximal possible number of AES blocks= " + std::to_string(he.slotCount()));
  if (blocks.front().empty())
    throw std::runtime_error("An empty AES block was given");
  // The first block sets the expected size, which is why it is tested for being empty before the
  // others are compared with it.
  for (const auto& block : blocks)
    if (block.size() != blocks.front().size())
      throw std::runtime_error(
          "All AES blocks should be of the same size. Received first block of size " +
          std::to_string(blocks.front().size()) + " bytes and another block exists with size " +
          std::to_string(block.size()) + " bytes");
}

// Turns the blocks on their side: the tile for byte b and bit i gathers that single bit from every
// block. This can be done only once per element, and packed has to be set before the final
// debugPrint, which validates the element.
void AesElement::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks,
                           int chainIndex,
                           bool lsbFirstOrder)
{
  if (packed)
    throw std::runtime_error("This AES element has already been packed");
  validateData(blocks);
  numBlocks = static_cast<uint32_t>(blocks.size());
  lsbFirst = lsbFirstOrder;
  const int numBytes = static_cast<int>(blocks.front().size());
  const int slots = he.slotCount();
  const Encoder encoder(he);
  tiles.assign(numBytes, Byte(AesUtils::numBitsInByte));
  // One index runs over the whole grid: p = 21 means byte 2, bit 5. An iteration writes only its
  // own tiles[b][i], so the iterations can run side by side.
  parallelFor(numBytes * AesUtils::numBitsInByte, [&](int p) {
    const int b = p / AesUtils::numBitsInByte;
    const int i = p % AesUtils::numBitsInByte;
    // Slots past the last block keep the value 0.
    std::vector<int> values(slots, 0);
    for (size_t s = 0; s < blocks.size(); ++s)
      values[s] = AesUtils::getBitAt(blocks[s].at(b), i, lsbFirst) ? 1 : 0;
    auto tile = std::make_shared<CTile>(he);
    encoder.encodeEncrypt(*tile, values, chainIndex);
    tiles[b][i] = tile;
  });
  packed = true;
  debugPrint("encrypted under FHE", verbosity, out);
}

// Requires a filled element with 8 non-null, non-empty tiles per byte; with validateSameChainIndex
// they must also share the chain index of the first tile. The method is virtual, so calls from the
// other methods here pick up the stricter rules of a subclass.
void AesElement::validate(bool validateSameChainIndex) const
{
  if (!packed)
    throw std::runtime_error("This AES element has not been packed yet");
  always_assert(!tiles.empty());
  always_assert(tiles.at(0).size() == AesUtils::numBitsInByte);
  // The first tile may be null or empty. Using -1 then avoids touching it, and the loop below
  // rejects it.
  const int chainIndex =
      tiles.at(0).at(0) != nullptr && !tiles[0][0]->isEmpty() ? tiles[0][0]->getChainIndex() : -1;
  for (const auto& vec : tiles) {
    always_assert(vec.size() == AesUtils::numBitsInByte);
    for (const auto& ptr : vec) {
      always_assert(ptr != nullptr);
      always_assert(!ptr->isEmpty());
      always_assert(!validateSameChainIndex || ptr->getChainIndex() == chainIndex);
    }
  }
}

int AesElement::getNumUsedTiles() const
{
  // The count also demands a uniform chain index. A 16-byte element gives 128.
  validate(true);
  return static_cast<int>(tiles.size()) * AesUtils::numBitsInByte;
}

// ----- Access -----

AesElement::Byte& AesElement::getByte(int row, int col)
{
  // Bytes are laid out column by column, so with 4 bytes to a row, row 2 of column 1 is byte 6.
  // Only the combined index is range-checked, not row and col separately.
  return tiles.at(row + AesUtils::numBytesInAesRow * col);
}

const AesElement::Byte& AesElement::getByte(int row, int col) const
{
  return tiles.at(row + AesUtils::numBytesInAesRow * col);
}

// Returns a reference to the pointer itself, so a caller can put another tile in the grid as well
// as change the present one.
std::shared_ptr<CTile>& AesElement::getBitByByte(int byte, int bit)
{
  return tiles.at(byte).at(bit);
}

const std::shared_ptr<CTile>& AesElement::getBitByByte(int byte, int bit) const
{
  return tiles.at(byte).at(bit);
}

std::shared_ptr<CTile>& AesElement::getBitByRowCol(int row, int col, int bit)
{
  return getByte(row, col).at(bit);
}

const std::shared_ptr<CTile>& AesElement::getBitByRowCol(int row, int col, int bit) const
{
  return getByte(row, col).at(bit);
}

// Builds the complete flat list for a single lookup; a caller that needs many bits does better to
// call getFlattenedCTiles once.
std::shared_ptr<CTile> AesElement::getBitFlattened(int index) const
{
  return getFlattenedCTiles().at(index);
}

// Lists the tiles byte by byte, so bit 3 of byte 2 is at index 19. The pointers are shared with
// the grid, and changes made through them reach this element.
std::vector<std::shared_ptr<CTile>> AesElement::getFlattenedCTiles() const
{
  validate(false);
  std::vector<std::shared_ptr<CTile>> flat;
  flat.reserve(tiles.size() * AesUtils::numBitsInByte);
  for (const auto& byte : tiles)
    for (const auto& bit : byte)
      flat.push_back(bit);
  return flat;
}

// ----- Chain indexes, device and bootstrapping -----

int AesElement::getChainIndex() const
{
  // One tile can speak for the whole grid only after validate has confirmed that the indexes
  // agree.
  validate(true);
  return tiles[0][0]->getChainIndex();
}

void AesElement::setChainIndex(int chainIndex)
{
  validate(true);
  for (auto& byte : tiles)
    for (auto& bit : byte)
      bit->setChainIndex(chainIndex);
}

// Finds the smallest chain index and brings the grid to it: tiles at 5, 7 and 6 all end at 5. It
// makes its own null checks instead of calling validate(true), which would throw on the very
// mismatch that is being repaired.
void AesElement::alignChainIndexes()
{
  int lowest = tiles.at(0).at(0)->getChainIndex();
  int highest = lowest;
  for (const auto& byte : tiles)
    for (const auto& bit : byte) {
      always_assert(bit != nullptr);
      lowest = std::min(lowest, bit->getChainIndex());
      highest = std::max(highest, bit->getChainIndex());
    }
  if (lowest == highest)
    return;
  for (auto& byte : tiles)
    for (auto& bit : byte) {
      always_assert(bit != nullptr);
      bit->setChainIndex(lowest);
    }
}

Device AesElement::getCurrentDevice() const
{
  validate(false);
  // The first tile stands for the whole element; the devices of the others are not compared.
  return tiles[0][0]->getCurrentDevice();
}

// The result is handed to parallelFor, so tiles on a GPU are processed without the parallel loop.
bool AesElement::shouldParallelize() const
{
  return getCurrentDevice().first != DEVICE_GPU;
}

// Bootstraps the tiles in place. If the context supports real bootstrapping, two neighbouring bits
// go into one call and a byte takes 4 calls instead of 8; otherwise each tile is handled alone.
void AesElement::bootstrap()
{
  validate(true);
  const BootstrapEvaluator& evaluator = he.getBootstrapEvaluator();
  validate(false);
  const bool parallel = shouldParallelize();
  const int numBytes = static_cast<int>(tiles.size());
  if (he.getTraits().getSupportsBootstrapReal()) {
    // p = 6 selects byte 1 and its bits 4 and 5. The pairs do not overlap, so no tile is touched
    // by two iterations.
    parallelFor(4 * numBytes, parallel, [&](int p) {
      auto& byte = tiles[p / 4];
      evaluator.bootstrapReal(*byte[2 * (p % 4)], *byte[2 * (p % 4) + 1]);
    });
  } else {
    parallelFor(AesUtils::numBitsInByte * numBytes, parallel, [&](int p) {
      tiles[p / AesUtils::numBitsInByte][p % AesUtils::numBitsInByte]->bootstrap();
    });
  }
  debugPrintInternal("finished bootstrap");
}

void AesElement::reduceNoise()
{
  TimerSection section("AesElement::reduceNoise");
  validate(true);
  // The constant is encrypted once, at the index that validate(true) has just shown to be common
  // to the tiles, and then copied for each of them.
  CTile three(he);
  Encoder(he).encodeEncrypt(three, 3, tiles[0][0]->getChainIndex());
  const int count = AesUtils::numBytesInAesBlock * AesUtils::numBitsInByte;
  // Every caller's element has 16 bytes; check before the loop.
  (void)tiles.at(AesUtils::numBytesInAesBlock - 1);
  parallelFor(count, shouldParallelize(), [&](int p) {
    CTile& x = *tiles[p / AesUtils::numBitsInByte][p % AesUtils::numBitsInByte];
    // t = 3 - 2x must be finished while x still has its old value, because x is squared in place
    // right after.
    CTile t(three);
    t.sub(x);
    t.sub(x);
    x.square();
    x.multiply(t);
  });
  debugPrintInternal("finished reduceNoise");
}

// ----- Printing -----

void AesElement::debugPrint(const std::string& title, Verbosity v, std::ostream& o) const
{
  debugPrintImpl(title, v, o, true);
}

// Output grows with v: nothing below VERBOSITY_REGULAR, one line at that level, time, memory and
// noise above it, and blocks from VERBOSITY_EXTRA_DETAILED. Validation comes first, so even a
// silent call throws on an unfilled element or on mixed chain indexes.
void AesElement::debugPrintImpl(const std::string& title,
                                Verbosity v,
                                std::ostream& o,
                                bool showBlocks) const
{
  validate(true);
  if (v < VERBOSITY_REGULAR)
    return;
  if (v > VERBOSITY_REGULAR)
    o << "\n";
  o << "AES " << title << ", chain index: " << tiles[0][0]->getChainIndex() << "\n";
  if (v == VERBOSITY_REGULAR)
    return;
  // Only prints above the regular level get this far, so the interval shown is the one between
  // detailed prints of this element.
  const auto now = std::chrono::steady_clock::now();
  if (lastPrintTime)
    o << "Time since last print (s): "
      << std::chrono::duration_cast<std::chrono::seconds>(now - *lastPrintTime).count() << "\n";
  lastPrintTime = now;
  o << "Memory used (MB): " << MemoryUtils::getUsedRam() << "\n";
  if (he.hasSecretKey()) {
    const Encoder encoder(he);
    double sum = 0;
    double maxNoise = 0;
    for (const auto& byte : tiles)
      for (const auto& bit : byte)
        for (double v2 : encoder.decryptDecodeDouble(*bit)) {
          // The tiles hold bits, so the distance to the nearest integer is the error: 0.98 counts
          // as 0.02.
          const double noise = std::abs(v2 - std::round(v2));
          sum += noise;
          maxNoise = std::max(maxNoise, noise);
        }
    o << "Average noise: "
      << sum / (static_cast<double>(he.slotCount()) * AesUtils::numBitsInByte * tiles.size())
      << "\n";
    o << "Max noise: " << maxNoise << "\n";
  }
  if (v < VERBOSITY_EXTRA_DETAILED || !showBlocks)
    return;
  o << "AES blocks (hex):\n";
  debugPrintAesBlocks(o, false, false);
}

void AesElement::debugPrintInternal(const std::string& title) const
{
  debugPrint(title, verbosity, out);
}

// Decrypts the tiles of the first 16 bytes into one vector of slot values per bit, with bit l of
// byte k at 8 * k + l. An element with fewer bytes makes at() throw.
std::vector<std::vector<int>> AesElement::decodeFirstBlockTiles() const
{
  const Encoder encoder(he);
  std::vector<std::vector<int>> decoded(AesUtils::numBitsInAesBlock);
  for (int k = 0; k < AesUtils::numBytesInAesBlock; ++k)
    for (int l = 0; l < AesUtils::numBitsInByte; ++l)
      decoded[k * AesUtils::numBitsInByte + l] = encoder.decryptDecodeInt(*tiles.at(k).at(l));
  return decoded;
}

// Rebuilds the block in slot s. With lsbFirst, tile l goes back to bit position l, otherwise to 7
// - l, so ones in tiles 0 and 1 alone give 0x03 or 0xC0.
std::vector<uint8_t> AesElement::blockFromSlots(const std::vector<std::vector<int>>& decoded,
                                                size_t s) const
{
  std::vector<uint8_t> block(AesUtils::numBytesInAesBlock, 0);
  for (int k = 0; k < AesUtils::numBytesInAesBlock; ++k)
    for (int l = 0; l < AesUtils::numBitsInByte; ++l) {
      const int bit = decoded[k * AesUtils::numBitsInByte + l].at(s);
      block[k] ^= static_cast<uint8_t>(bit << (lsbFirst ? l : 7 - l));
    }
  return block;
}

void AesElement::debugPrintAesBlocks(std::ostream& o, bool asMatrix, bool inBinary) const
{
  // One decryption pass is enough for all blocks, since a tile carries the same bit of every
  // block.
  const auto decoded = decodeFirstBlockTiles();
  for (uint32_t s = 0; s < numBlocks; ++s)
    AesUtils::printAesBlock(blockFromSlots(decoded, s), static_cast<int>(s), o, asMatrix, inBinary);
}

void AesElement::debugPrintAesBlock(unsigned index,
                                    std::ostream& o,
                                    bool asMatrix,
                                    bool inBinary) const
{
  const auto decoded = decodeFirstBlockTiles();
  // The limit is the slot count and not numBlocks, so a slot beyond the last block can be printed
  // too.
  if (index >= static_cast<unsigned>(he.slotCount()))
    throw std::out_of_range("vector");
  AesUtils::printAesBlock(blockFromSlots(decoded, index), static_cast<int>(index), o, asMatrix,
                          inBinary);
}

// ----- Persistence -----

std::streamoff AesElement::save(std::ostream& stream) const
{
  validate(true);
  // The order of these writes must match the reads in load, since nothing in the stream labels the
  // fields.
  return countWrittenBytes(stream, [&](std::ostream& os) {
    BinIoUtils::writeBool(os, packed);
    BinIoUtils::writeUint32(os, numBlocks);
    BinIoUtils::writeBool(os, lsbFirst);
    BinIoUtils::writeDimInt(os, static_cast<int>(tiles.size()));
    BinIoUtils::writeDimInt(os, static_cast<int>(tiles.at(0).size()));
    for (const auto& byte : tiles)
      for (const auto& bit : byte)
        bit->save(os);
  });
}

std::streamoff AesElement::load(std::istream& in)
{
  // The number of bytes consumed is worked out from tellg, so the stream has to report positions.
  const std::streampos start = in.tellg();
  const bool loadedPacked = BinIoUtils::readBool(in);
  const uint32_t loadedNumBlocks = BinIoUtils::readUint32(in);
  const bool loadedLsbFirst = BinIoUtils::readBool(in);
  const int bytesSize = BinIoUtils::readDimInt(in);
  const int bitsSize = BinIoUtils::readDimInt(in);
  // The dimensions come from the stream and are bounded before they decide how much is allocated.
  always_assert(bytesSize <= AesUtils::maxNumBytesInElement);
  always_assert(bytesSize > 0);
  always_assert(bitsSize == AesUtils::numBitsInByte);
  // Build the whole grid first so that a failed load leaves this element as it was.
  std::vector<Byte> loaded(bytesSize, Byte(bitsSize));
  for (auto& byte : loaded)
    for (auto& bit : byte) {
      bit = std::make_shared<CTile>(he);
      bit->load(in);
    }
  // A temporary element runs the base-class validate on the loaded values, so unpacked data or
  // mixed chain indexes throw before a member of this one changes. Only tile pointers are copied
  // into it.
  AesElement candidate(he, verbosity, out);
  candidate.packed = loadedPacked;
  candidate.numBlocks = loadedNumBlocks;
  candidate.lsbFirst = loadedLsbFirst;
  candidate.tiles = loaded;
  candidate.validate(true);
  packed = loadedPacked;
  numBlocks = loadedNumBlocks;
  lsbFirst = loadedLsbFirst;
  tiles = std::move(loaded);
  return in.tellg() - start;
}

} // namespace vostrine
