/*
 * The steps of a GHASH computation run on encrypted, bit-sliced values: multiplication by
 * plaintext blocks in GCM's field, folding all slots into one XOR sum, XOR with other encrypted
 * bits, and comparison with a plaintext tag. The methods change the batch in place and bootstrap
 * it when its chain index runs low, since each XOR or multiplication uses up levels. Slots left
 * without a block become zero in the multiplication and so do not disturb the later fold.
 */
#include "math/aes/impl/AesBitwiseHTable.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/aes/impl/AesUtils.h"

namespace vostrine {

namespace {

constexpr int blockBits = AesUtils::numBitsInAesBlock;
constexpr int byteBits = AesUtils::numBitsInByte;

} // namespace

AesBitwiseHTable::AesBitwiseHTable(const HeContext& he, Verbosity verbosity)
    : AesElement(he, verbosity, std::cout)
{
}

void AesBitwiseHTable::debugPrint(const std::string& title, Verbosity v, std::ostream& o) const
{
  debugPrintImpl(title, v, o, false);
}

// Called before a step that uses levels. At one above the minimum, or more than two above it, the
// batch is left as it is.
void AesBitwiseHTable::refreshAtTwoAboveMinimum()
{
  const int m = he.getMinChainIndexForBootstrapping();
  if (getChainIndex() == m + 2) {
    reduceNoise();
    bootstrap();
  } else if (getChainIndex() == m) {
    // No level left for the XOR that follows.
    bootstrap();
  }
}

// Shift-and-add multiplication, slot by slot: v starts as the table value and is multiplied by x
// in each round, and it is added to the result wherever bit i of the slot's block is 1. The
// multiplier is plaintext, so selecting v costs only a plaintext multiplication.
void AesBitwiseHTable::gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks)
{
  TimerSection section("AesBitwiseHTable::gfMultInplace");
  validate(true);
  const int m = he.getMinChainIndexForBootstrapping();
  const int slots = he.slotCount();
  AesBitwiseHTable v(*this);
  // The first round multiplies v at once, which needs a level above the minimum.
  if (v.getChainIndex() == m)
    v.bootstrap();
  const Encoder encoder(he);
  const bool parallel = shouldParallelize();
  for (int i = 0; i < blockBits; ++i) {
    // Slot s carries bit i of block s. Slots past the last block stay 0, so their product is 0.
    std::vector<int> values(slots, 0);
    for (size_t s = 0; s < blocks.size() && s < static_cast<size_t>(slots); ++s)
      values[s] = AesUtils::getBitAt(blocks[s], i, false) ? 1 : 0;
    PTile x(he);
    encoder.encode(x, values, v.getChainIndex());
    // The product is formed on a copy, as v is still needed for the next shift. In round 0 it
    // replaces the old table value as the start of the sum; later rounds XOR onto it.
    parallelFor(blockBits, parallel, [&](int k) {
      CTile t(*v.tiles[k / byteBits][k % byteBits]);
      t.multiplyPlain(x);
      auto& bit = tiles[k / byteBits][k % byteBits];
      if (i == 0)
        bit = std::make_shared<CTile>(std::move(t));
      else
        AesUtils::bitwiseXor(*bit, t);
    });
    // V = V * x: every bit moves one place towards the low end, and the bit
    // that falls off folds back by the reduction polynomial.
    std::shared_ptr<CTile> low = v.tiles[(blockBits - 1) / byteBits][(blockBits - 1) % byteBits];
    // Only pointers move, from the high index down so that none is overwritten before it has been
    // read; low was saved beforehand because its place is the first to be replaced.
    for (int k = blockBits - 1; k > 0; --k)
      v.tiles[k / byteBits][k % byteBits] = v.tiles[(k - 1) / byteBits][(k - 1) % byteBits];
    // The reduction polynomial is x^128 + x^7 + x^2 + x + 1. The bit that fell off therefore
    // becomes bit 0 here and is XORed into bits 1, 2 and 7 below.
    v.tiles[0][0] = low;
    parallelFor(3, parallel, [&](int j) {
      static const int reduced[3] = {1, 2, 7};
      AesUtils::bitwiseXor(*v.tiles[0][reduced[j]], *low);
    });
    // Bits 1, 2 and 7 have been through an XOR and the others have not, so their chain indexes
    // differ until they are brought together for the next encoding.
    v.alignChainIndexes();
    // The sum and v are bootstrapped together, so neither runs out of levels in the coming rounds.
    if (getChainIndex() == m + 2) {
      reduceNoise();
      bootstrap();
      v.bootstrap();
    }
  }
}

// Doubles the span covered in each round: with 4 slots, r = 1 gives the XOR of pairs and r = 2
// that of all four, in every slot. This relies on a power-of-two slot count, as otherwise some
// slots would enter twice and cancel.
void AesBitwiseHTable::rotateAndXorInplace()
{
  TimerSection section("AesBitwiseHTable::rotateAndXorInplace");
  validate(true);
  const int slots = he.slotCount();
  const bool parallel = shouldParallelize();
  for (int r = 1; r < slots; r *= 2) {
    refreshAtTwoAboveMinimum();
    parallelFor(blockBits, parallel, [&](int k) {
      CTile& bit = *tiles[k / byteBits][k % byteBits];
      CTile rotated(bit);
      rotated.rotate(r);
      AesUtils::bitwiseXor(bit, rotated);
    });
  }
  // The total now stands in every slot, so all of them count as filled.
  numBlocks = static_cast<uint32_t>(slots);
}

// Only this batch is bootstrapped when at the minimum; other is read and stays unchanged.
void AesBitwiseHTable::xorInplace(const AesBitwiseHTable& other)
{
  TimerSection section("AesBitwiseHTable::xorInplace(const AesBitwiseHTable&)");
  validate(true);
  other.validate(true);
  if (getChainIndex() == he.getMinChainIndexForBootstrapping())
    bootstrap();
  parallelFor(blockBits, shouldParallelize(), [&](int k) {
    AesUtils::bitwiseXor(*tiles[k / byteBits][k % byteBits],
                         *other.tiles[k / byteBits][k % byteBits]);
  });
}

// The given bits run from the least significant within each byte, the table from the most
// significant, so the index is mirrored inside the byte: table bit 0 takes bits[7], bit 7 takes
// bits[0] and bit 8 takes bits[15].
void AesBitwiseHTable::xorInplace(const std::vector<std::shared_ptr<CTile>>& bits)
{
  TimerSection section("AesBitwiseHTable::xorInplace(const vector<shared_ptr<CTile>>&)");
  validate(true);
  refreshAtTwoAboveMinimum();
  // Bounds and pointers are checked before the loop.
  for (int k = 0; k < blockBits; ++k)
    if (bits.at(byteBits * (k / byteBits) + byteBits - 1 - k % byteBits) == nullptr)
      throw std::invalid_argument("AesBitwiseHTable::xorInplace - a null bit tile was given");
  parallelFor(blockBits, shouldParallelize(), [&](int k) {
    AesUtils::bitwiseXor(*tiles[k / byteBits][k % byteBits],
                         *bits[byteBits * (k / byteBits) + byteBits - 1 - k % byteBits]);
  });
}

// Leaves 1 in each bit tile where the encrypted bit equals the tag bit and 0 elsewhere, by
// computing 1 - (b - t)^2. For b = 1 and t = 0 this is 1 - 1 = 0; for b = t it is 1. The same tag
// is compared in every slot.
void AesBitwiseHTable::xnorInplace(const std::vector<uint8_t>& tag)
{
  TimerSection section("AesBitwiseHTable::xnorInplace");
  validate(true);
  refreshAtTwoAboveMinimum();
  std::vector<int> tagBits(blockBits);
  for (int k = 0; k < blockBits; ++k)
    tagBits[k] = AesUtils::getBitAt(tag, k, false) ? 1 : 0;
  parallelFor(blockBits, shouldParallelize(), [&](int k) {
    CTile& bit = *tiles[k / byteBits][k % byteBits];
    bit.addScalar(-tagBits[k]);
    bit.square();
    bit.negate();
    bit.addScalar(1);
  });
}

} // namespace vostrine
