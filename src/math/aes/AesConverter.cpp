/*
 * Runs AES on encrypted bits, with bit i of the blocks in tile i and one block per slot. ECB
 * decryption runs the inverse rounds; counter mode encrypts counters and XORs them with the given
 * blocks; GCM adds an encrypted tag check whose 0 or 1 multiplies the results. Multiplications use
 * up chain indexes, so in the encryption rounds the handleCi methods place bootstraps between
 * steps for gaps of 5 to 13, and other gaps leave that to automatic bootstrapping. setHTable must
 * be called before decryptAesGcm.
 */
#include "math/aes/AesConverter.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/aes/AesHTable.h"
#include "math/aes/impl/AesState.h"
#include "math/aes/impl/AesUtils.h"
#include "math/aes/impl/NumbersExtractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vostrine {

AesConverter::AesConverter(const HeContext& he,
                           const AesKey& key,
                           Verbosity verbosity,
                           std::ostream& out)
    : he(he), key(key), verbosity(verbosity), out(out)
{
  if (!he.getBootstrappable())
    throw std::runtime_error("AES converter requires bootstrappable HE context");
  // Round keys are combined with states encrypted under he, so both must come from one context.
  if (key.getHeContext().getContextId() != he.getContextId())
    throw std::invalid_argument("The AES key belongs to another HE context");
  key.validatePrepared();
  // Round key 0 is added before the first round, so there is one round fewer than round keys: 11
  // keys mean 10 rounds.
  numRounds = key.getNumRoundKeys() - 1;
}

// ----- Chain-index plan -----

int AesConverter::getChainIndexAtAddRoundKey(int bootstrapGap, int minChainIndexForBootstrapping)
{
  // Indexed by gap - 5: a gap of 8 gives 8 and a gap of 12 gives 10, so with a minimum of 3 the
  // results are 11 and 13. Gaps outside the table use the full height, minimum plus gap.
  static const int offsets[] = {4, 4, 4, 8, 4, 4, 4, 10, 10};
  if (bootstrapGap >= 5 && bootstrapGap <= 13)
    return minChainIndexForBootstrapping + offsets[bootstrapGap - 5];
  return minChainIndexForBootstrapping + bootstrapGap;
}

int AesConverter::minCi() const
{
  return he.getMinChainIndexForBootstrapping();
}

int AesConverter::getBootstrapGap() const
{
  return he.getChainIndexAfterBootstrapping() - minCi();
}

void AesConverter::validateBootstrapGap() const
{
  // Every step of AES and of the number extraction multiplies at least once
  // after a bootstrap, automatic or planned.
  const int g = getBootstrapGap();
  if (g < 1)
    throw std::runtime_error("AES under encryption needs a bootstrap gap of at least 1 chain index "
                             "(between the minimum chain index for bootstrapping and the chain "
                             "index after bootstrapping); the given HE context has a gap of " +
                             std::to_string(g));
}

// Gaps in this range have a fixed plan of bootstraps and noise reductions in the handleCi methods.
// For other gaps those methods do nothing, and encryptAesBatchEcb insists on automatic
// bootstrapping instead.
bool AesConverter::shouldManuallyHandleCi() const
{
  const int g = getBootstrapGap();
  return g >= 5 && g <= 13;
}

bool AesConverter::isAboveMinBsCi(int chainIndex, int distance) const
{
  return chainIndex - minCi() >= distance;
}

bool AesConverter::shouldParallelize() const
{
  return he.getDefaultDevice().first != DEVICE_GPU;
}

// Under the manual plan, picks a start no higher than the chain index of the round key. With
// minimum 3 and gap 13, a key at 11 has d = 8 and gives 3 + 7 = 10; a key at 13 gives 13, and a
// key at 9 gives 7.
int AesConverter::getCiToEncrypt() const
{
  const int keyCi = key.getRoundKey(0).getChainIndex();
  const int m = minCi();
  const int d = keyCi - m;
  const int g = getBootstrapGap();
  if (!shouldManuallyHandleCi())
    return keyCi;
  if (g == 8) {
    always_assert(isAboveMinBsCi(keyCi, 7));
    return d >= 8 ? m + 8 : m + 7;
  }
  always_assert(isAboveMinBsCi(keyCi, 4));
  if (d >= 10 && (g == 12 || g == 13))
    return m + 10;
  if (d < 7)
    return m + 4;
  return (g == 6 || g == 7 || g == 12 || g == 13) ? m + 7 : m + 4;
}

void AesConverter::lowerBy(AesState& state, int k)
{
  state.setChainIndex(state.getChainIndex() - k);
}

void AesConverter::lowerAndReduce(AesState& state, int k)
{
  lowerBy(state, k);
  state.reduceNoise();
}

bool AesConverter::bootstrapAtMin(AesState& state) const
{
  if (state.getChainIndex() == minCi())
    state.bootstrap();
  // Also true for a state that already stood at the post-bootstrap index when it arrived, so
  // callers treat both alike as fresh.
  return state.getChainIndex() == minCi() + getBootstrapGap();
}

void AesConverter::handleCiAfterSubBytes(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  // With gap 8 a state at minimum + 2 is bootstrapped before it reaches the minimum and set to
  // minimum + 7. One that did reach the minimum takes the fresh branch below and is lowered to
  // minimum + 6 instead.
  if (g == 8 && state.getChainIndex() == minCi() + 2) {
    state.reduceNoise();
    state.bootstrap();
    state.setChainIndex(minCi() + 7);
    return;
  }
  const bool fresh = bootstrapAtMin(state);
  // Cases that test fresh leave a partly used state alone, while gaps 5, 9, 10 and 11 act on
  // whatever arrives. For gap 11, a fresh state is lowered from minimum + 11 to minimum + 9 before
  // its noise is reduced.
  switch (g) {
  case 5:
  case 9:
    state.reduceNoise();
    break;
  case 6:
  case 12:
    if (fresh)
      state.reduceNoise();
    break;
  case 7:
  case 13:
    if (fresh)
      lowerAndReduce(state, 1);
    break;
  case 8:
    if (fresh)
      lowerAndReduce(state, 2);
    break;
  case 10:
    lowerAndReduce(state, 1);
    break;
  case 11:
    lowerAndReduce(state, 2);
    break;
  default:
    break;
  }
}

void AesConverter::handleCiAfterMixColumns(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  // Read before bootstrapAtMin, which may change the index: tests on c0 refer to the index the
  // state arrived with.
  const int c0 = state.getChainIndex();
  if (g == 8 && c0 == minCi() + 2) {
    state.reduceNoise();
    state.bootstrap();
    return;
  }
  const bool fresh = bootstrapAtMin(state);
  const bool atThree = c0 == minCi() + 3;
  switch (g) {
  case 5:
    // A fresh state goes from minimum + 5 to minimum + 4, the offset getChainIndexAtAddRoundKey
    // gives for gap 5.
    lowerBy(state, 1);
    break;
  case 6:
  case 8:
  case 12:
    if (fresh || (g == 12 && atThree))
      state.reduceNoise();
    break;
  case 7:
  case 13:
    if (fresh)
      lowerAndReduce(state, 1);
    else if (g == 13 && atThree)
      state.reduceNoise();
    break;
  default:
    break;
  }
}

void AesConverter::handleCiAfterAddRoundKey(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  const int c0 = state.getChainIndex();
  const bool fresh = bootstrapAtMin(state);
  if (g == 7 && fresh)
    lowerBy(state, 1);
  // With gap 8, a state arriving at minimum + 2 is not bootstrapped by bootstrapAtMin, yet its
  // noise is reduced as well.
  if ((g == 8 && (fresh || c0 == minCi() + 2)) || (g == 12 && fresh))
    state.reduceNoise();
  // bootstrapAtMin has already lifted a state that arrived at the minimum, so this test is for one
  // that stands there after the noise reduction.
  if (state.getChainIndex() == minCi())
    state.bootstrap();
}

void AesConverter::handleCiAtEnd(AesState& state) const
{
  // Unlike the handlers between steps, this bootstraps whatever the chain index is, so the last
  // round key is added to a refreshed state.
  if (shouldManuallyHandleCi())
    state.bootstrap();
}

void AesConverter::handleCiCtrMode(CTile& tile) const
{
  // The caller squares the tile next, which uses up chain index, so a tile at the minimum for
  // bootstrapping must be refreshed first.
  if (shouldManuallyHandleCi() && tile.getChainIndex() == minCi())
    tile.bootstrap();
}

// ----- Progress and sizes -----

void AesConverter::printStepTitle(const std::string& title) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (verbosity >= VERBOSITY_REGULAR)
    out << "\n" << std::flush;
  out << "*** Starting AES " << title << " ***\n" << std::flush;
}

int AesConverter::getNumUsedTiles() const
{
  return key.getNumUsedTiles() + (hTable != nullptr ? hTable->getNumUsedTiles() : 0);
}

// ----- Batches -----

size_t AesConverter::getNumBatches(size_t n, size_t batchSize)
{
  // Rounds up so that a partial batch counts: 10 blocks in batches of 4 make 3 batches, and an
  // empty list makes none.
  return static_cast<size_t>(std::ceil(static_cast<double>(n) / static_cast<double>(batchSize)));
}

AesConverter::Blocks AesConverter::getBatch(const Blocks& list, size_t i, size_t batchSize)
{
  if (i * batchSize >= list.size())
    throw std::invalid_argument("Cannot get batch number " + std::to_string(i) +
                                " with batch size " + std::to_string(batchSize) +
                                ", vector contains only " + std::to_string(list.size()) +
                                "elements");
  // The last batch may be short: with 10 blocks and batch size 4, batch 2 covers blocks 8 and 9.
  const size_t end = std::min(list.size(), (i + 1) * batchSize);
  return Blocks(list.begin() + static_cast<std::ptrdiff_t>(i * batchSize),
                list.begin() + static_cast<std::ptrdiff_t>(end));
}

// ----- ECB -----

AesConverter::Tiles AesConverter::encryptAesBatchEcb(const Blocks& blocks) const
{
  validateBootstrapGap();
  if (!shouldManuallyHandleCi() && !he.getAutomaticBootstrapping())
    throw std::runtime_error("AES converter requires HE context with automatic bootstrapping for "
                             "the given HE context");
  AesState state(he, true, verbosity, out);
  state.heEncrypt(blocks, getCiToEncrypt());
  state.addRoundKey(key.getRoundKey(0));
  for (int r = 1; r < numRounds; ++r) {
    printStepTitle("round " + std::to_string(r));
    state.subBytes();
    handleCiAfterSubBytes(state);
    state.shiftRows();
    state.mixColumns();
    handleCiAfterMixColumns(state);
    state.addRoundKey(key.getRoundKey(r));
    handleCiAfterAddRoundKey(state);
  }
  printStepTitle("round " + std::to_string(numRounds));
  // The last AES round has no mixColumns, so it stands outside the loop.
  state.subBytes();
  state.shiftRows();
  handleCiAtEnd(state);
  state.addRoundKey(key.getRoundKey(numRounds));
  state.reduceNoise();
  return state.getFlattenedCTiles();
}

AesConverter::Tiles AesConverter::decryptAesBatchEcb(const Blocks& blocks,
                                                     const NumberConfig& config) const
{
  TimerSection section("AesConverter::decryptAesBatchEcb");
  validateBootstrapGap();
  // No handleCi method is called on this path, so refreshing the state is left to automatic
  // bootstrapping whatever the gap.
  if (!he.getAutomaticBootstrapping())
    throw std::runtime_error(
        "AES decryption in ECB mode requires HE context with automatic bootstrapping");
  AesState state(he, false, verbosity, out);
  state.heEncrypt(blocks, -1);
  state.addRoundKey(key.getRoundKey(numRounds));
  // Undoes the encryption rounds from the last back to the first. The key comes before mixColumns
  // here because encryption mixed the columns first and added the key afterwards.
  for (int r = numRounds - 1; r >= 1; --r) {
    printStepTitle("round " + std::to_string(r));
    state.shiftRows();
    state.subBytes();
    state.addRoundKey(key.getRoundKey(r));
    state.mixColumns();
    state.reduceNoise();
  }
  printStepTitle("round " + std::to_string(0));
  state.shiftRows();
  state.subBytes();
  state.addRoundKey(key.getRoundKey(0));
  state.reduceNoise();
  return NumbersExtractor::extract(state.getFlattenedCTiles(), config);
}

std::vector<AesConverter::Tiles> AesConverter::decryptAesEcb(const Blocks& blocks,
                                                             const NumberConfig& config) const
{
  TimerSection section("AesConverter::decryptAesEcb");
  AesUtils::validateAesBlocks(blocks);
  const size_t slots = he.slotCount();
  std::vector<Tiles> result;
  for (size_t i = 0; i < getNumBatches(blocks.size(), slots); ++i)
    result.push_back(decryptAesBatchEcb(getBatch(blocks, i, slots), config));
  return result;
}

// ----- Counter mode -----

std::vector<AesConverter::Tiles> AesConverter::decryptAesCtr(const std::vector<uint8_t>& iv,
                                                             const Blocks& blocks,
                                                             const NumberConfig& config) const
{
  TimerSection section("AesConverter::decryptAesCtr");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  Blocks counters;
  // Generated for the whole message at once, so that batch i of the counters lines up with batch i
  // of the blocks.
  AesUtils::generateCounters(counters, iv, static_cast<int>(blocks.size()), false);
  const size_t slots = he.slotCount();
  std::vector<Tiles> result;
  for (size_t i = 0; i < getNumBatches(blocks.size(), slots); ++i) {
    const Tiles bits =
        doDecryptAesBatchCtr(getBatch(blocks, i, slots), getBatch(counters, i, slots));
    result.push_back(NumbersExtractor::extract(bits, config));
  }
  return result;
}

AesConverter::Tiles AesConverter::doDecryptAesBatchCtr(const Blocks& blocks,
                                                       const Blocks& counters) const
{
  TimerSection section("AesConverter::doDecryptAesBatchCtr");
  const Encoder encoder(he);
  // Counter mode decrypts with the forward cipher: the encrypted counters are the keystream.
  Tiles keystream = encryptAesBatchEcb(counters);
  const int slots = he.slotCount();
  parallelFor(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int i) {
    // Tile i takes bit i of the blocks, with block j in slot j; for i = 10 that is byte 1, bit 2.
    // Slots past the last block stay 0.
    std::vector<int> values(slots, 0);
    for (size_t j = 0; j < blocks.size(); ++j)
      values[j] = AesUtils::getBitAt(blocks[j].at(i / AesUtils::numBitsInByte),
                                     i % AesUtils::numBitsInByte, true)
                      ? 1
                      : 0;
    CTile& tile = *keystream[i];
    PTile plain(he);
    encoder.encode(plain, values, tile.getChainIndex());
    // Subtracting and then squaring is XOR on bits: 1 - 1 gives 0, while 1 - 0 = 1 and 0 - 1 = -1
    // both square to 1. A slot whose plain value is 0 keeps its keystream bit, which decryptAesGcm
    // relies on for the encrypted IV.
    tile.subPlain(plain);
    handleCiCtrMode(tile);
    tile.square();
  });
  return keystream;
}

// ----- GCM -----

void AesConverter::setHTable(std::shared_ptr<const AesHTable> table)
{
  // A null table is accepted and detaches the current one; decryptAesGcm then refuses to run.
  if (table != nullptr && table->getHeContext().getContextId() != he.getContextId())
    throw std::invalid_argument("The H table belongs to another HE context");
  hTable = std::move(table);
}

// Bootstraps the tiles at multiples of stride, two per call where the context supports it. With
// 128 tiles and stride 4 there are 32 tiles in 16 pairs, and pair 1 is tiles 8 and 12; an odd tile
// left over is bootstrapped alone.
void AesConverter::bootstrapTiles(const Tiles& tiles, int stride) const
{
  const int count = static_cast<int>(tiles.size()) / stride;
  if (he.getTraits().getSupportsBootstrapReal()) {
    const BootstrapEvaluator& evaluator = he.getBootstrapEvaluator();
    parallelFor((count + 1) / 2, shouldParallelize(), [&](int p) {
      CTile& a = *tiles[2 * p * stride];
      if (2 * p + 1 < count)
        evaluator.bootstrapReal(a, *tiles[(2 * p + 1) * stride]);
      else
        a.bootstrap();
    });
    return;
  }
  parallelFor(count, shouldParallelize(), [&](int p) { tiles[p * stride]->bootstrap(); });
}

// The tag comparison stays encrypted, so a mismatch throws nothing: authResult then encrypts 0 and
// multiplying by it turns the returned values into zeros. On a match it encrypts 1 and leaves them
// as they are.
std::vector<AesConverter::Tiles> AesConverter::decryptAesGcm(CTile& authResult,
                                                             const std::vector<uint8_t>& iv,
                                                             const Blocks& blocks,
                                                             const std::vector<uint8_t>& tag,
                                                             const NumberConfig& config) const
{
  TimerSection section("AesConverter::decryptAesGcm");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  if (tag.size() != AesUtils::numBytesInAesBlock)
    throw std::invalid_argument(
        "The given tag is not of valid size. Given tag size= " + std::to_string(tag.size()) +
        ". Expected tag size= " + std::to_string(AesUtils::numBytesInAesBlock));
  if (hTable == nullptr)
    throw std::runtime_error("AesConverter::decryptAesGcm - H table is not set.");
  const size_t n = blocks.size();
  if (static_cast<size_t>(hTable->getSizeMaxAuthGroup()) < n)
    throw std::runtime_error("AesConverter::decryptAesGcm - H table too small to authenticated "
                             "the given number of blocks. H table size: " +
                             std::to_string(hTable->getSizeMaxAuthGroup()) +
                             ". Given number of blocks: " + std::to_string(n));
  const int slots = he.slotCount();
  // The slot sums of the hash run over rotations by 1, 2, 4, ...
  if (slots <= 0 || (slots & (slots - 1)) != 0)
    throw std::invalid_argument("GCM decryption requires a power-of-two slot count; the context "
                                "has " +
                                std::to_string(slots) + " slots");
  const size_t rem = n % slots;
  Blocks counters;
  AesUtils::generateCounters(counters, iv, static_cast<int>(n), true);
  std::vector<Tiles> result;
  Tiles encryptedIv;
  const size_t numBatches = getNumBatches(n, slots);
  for (size_t i = 0; i < numBatches; ++i) {
    Tiles bits = doDecryptAesBatchCtr(getBatch(blocks, i, slots), getBatch(counters, i, slots));
    // With 10 blocks and 8 slots, rem is 2 and the last batch holds blocks 8 and 9 in slots 0 and
    // 1. Slot 2 has no ciphertext bit to XOR, so it still holds pure keystream and is read as the
    // encrypted IV.
    if (i == numBatches - 1 && rem != 0) {
      // Copies of the tiles: extraction may bootstrap the shared ones in place.
      for (const auto& bit : bits)
        encryptedIv.push_back(std::make_shared<CTile>(*bit));
    }
    result.push_back(NumbersExtractor::extract(bits, config));
  }
  printStepTitle("authentication");
  // A full last batch has no spare slot, so the IV is encrypted by itself and read from slot 0,
  // which is also the value of rem.
  if (rem == 0)
    encryptedIv = encryptAesBatchEcb({iv});
  always_assert(encryptedIv.at(0) != nullptr);
  // Tile 0 decides for all of them whether to bootstrap, hence the check that they share one chain
  // index.
  const int encryptedIvCi = encryptedIv.at(0)->getChainIndex();
  for (const auto& tilePtr : encryptedIv)
    always_assert(tilePtr != nullptr && tilePtr->getChainIndex() == encryptedIvCi);
  if (encryptedIvCi == minCi())
    bootstrapTiles(encryptedIv, 1);
  // Passes the chain index of the first result tile, so that the indicator comes back at the level
  // of the tiles it multiplies.
  authenticateAesBlocks(authResult, blocks, tag, encryptedIv, static_cast<int>(rem),
                        result.at(0).at(0)->getChainIndex());
  const int tilesPerBatch = static_cast<int>(result.at(0).size());
  // One flat loop over the tiles of all batches: with 4 tiles per batch, p = 6 is tile 2 of batch
  // 1.
  parallelFor(static_cast<int>(result.size()) * tilesPerBatch, shouldParallelize(), [&](int p) {
    result[p / tilesPerBatch].at(p % tilesPerBatch)->multiply(authResult);
  });
  if (verbosity >= VERBOSITY_REGULAR)
    out << "AES finished multiplying the AES-decrypted blocks by the authentication results, "
           "chain index: "
        << result.at(0).at(0)->getChainIndex() << "\n";
  return result;
}

void AesConverter::authenticateAesBlocks(CTile& result,
                                         const Blocks& blocks,
                                         const std::vector<uint8_t>& tag,
                                         Tiles encryptedIv,
                                         int ivSlot,
                                         int chainIndex) const
{
  TimerSection section("AesConverter::authenticateAesBlocks");
  if (hTable == nullptr)
    throw std::runtime_error("AesConverter::decryptAesGcm - H table is not set.");
  hTable->validateInit();
  hTable->validateLegal();
  const int m = minCi();
  const size_t slots = he.slotCount();
  Blocks hashed = blocks;
  // GHASH ends with a block of bit lengths. No additional data is hashed here, so its value is 128
  // times the number of blocks: 3 blocks give 384.
  hashed.push_back(
      AesUtils::bigIntToAesBlock(AesCounter(AesUtils::numBitsInAesBlock) * blocks.size()));
  // GHASH gives its last block the lowest power of H, so the list is reversed to put the length
  // block first, in slot 0 of batch 0.
  std::reverse(hashed.begin(), hashed.end());
  AesBitwiseHTable acc(he, VERBOSITY_NONE);
  for (size_t idx = 0; idx < getNumBatches(hashed.size(), slots); ++idx) {
    AesBitwiseHTable hb(hTable->getBatch(idx));
    hb.gfMultInplace(getBatch(hashed, idx, slots));
    hb.debugPrint("finished multiplying batch of encrypted AES blocks by the corresponding H "
                  "table batch",
                  verbosity, out);
    hb.rotateAndXorInplace();
    hb.debugPrint("finished computing the XOR of the resulted products", verbosity, out);
    // Refreshed one level above the minimum already, ahead of the noise reduction and the XORs
    // that follow.
    if (hb.getChainIndex() <= m + 1)
      hb.bootstrap();
    hb.reduceNoise();
    if (idx == 0) {
      acc = std::move(hb);
    } else {
      // Tested again after the noise reduction, because this batch is about to be XORed into the
      // running sum.
      if (hb.getChainIndex() == m)
        hb.bootstrap();
      acc.xorInplace(hb);
    }
  }
  acc.xorInplace(encryptedIv);
  acc.debugPrint("finished computing the XOR of the result and the initialization vector (IV)",
                 verbosity, out);
  // XOR with the encrypted IV has turned the hash into the computed tag; XNOR with the given tag
  // leaves 1 in each bit where the two agree.
  acc.xnorInplace(tag);
  acc.debugPrint("finished generating indicator of whether the result and the tag are equal",
                 verbosity, out);
  if (acc.getChainIndex() < m + 2)
    acc.bootstrap();
  acc.reduceNoise();
  const Tiles bits = acc.getFlattenedCTiles();
  // Multiplies the 128 bits together as a tree, so the depth is 7 rather than 127. Step 1 puts
  // tiles 0 and 1 into 0, 2 and 3 into 2; step 2 puts 0 and 2 into 0. After step 64, tile 0 is 1
  // only if all bits agreed.
  for (int step = 1; step < AesUtils::numBitsInAesBlock; step *= 2) {
    // Only multiples of step still carry partial products, so the stride skips the rest. Tile 0
    // can stand for them because they have gone through the same number of multiplications.
    if (bits[0]->getChainIndex() == m)
      bootstrapTiles(bits, step);
    parallelFor(AesUtils::numBitsInAesBlock / (2 * step), shouldParallelize(), [&](int j) {
      const int c = 2 * step * j;
      bits[c]->multiply(*bits[c + step]);
    });
  }
  result = *bits[0];
  if (result.getChainIndex() == m)
    result.bootstrap();
  std::vector<int> mask(slots, 0);
  // Only this slot held the encrypted IV, so only its comparison has meaning; the mask sets the
  // other slots to 0.
  mask.at(ivSlot) = 1;
  PTile maskTile(he);
  Encoder(he).encode(maskTile, mask, result.getChainIndex());
  result.multiplyPlain(maskTile);
  // With a single slot left nonzero, the sum over all slots copies the indicator into every slot,
  // ready to multiply whole result tiles.
  result.innerSum(1, static_cast<int>(slots), false);
  // setChainIndex is used here to go down, so an indicator below the requested index is first
  // raised by a bootstrap.
  if (result.getChainIndex() < chainIndex)
    result.bootstrap();
  result.setChainIndex(chainIndex);
}

} // namespace vostrine
