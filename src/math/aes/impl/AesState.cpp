/*
 * Carries out the AES round steps on 16 bytes whose bits are encrypted 0/1 tiles, in the direction
 * chosen at construction. XOR is done with tile arithmetic, byte moves only rearrange pointers,
 * and the S-box is evaluated through encrypted indicators of the possible byte values. The caller
 * decides the order of the steps, each of which overwrites the state. The steps expect equal chain
 * indexes on entry, so those that treat tiles unevenly realign them before they end.
 */
#include "math/aes/impl/AesState.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

#include <stdexcept>

namespace vostrine {

namespace {

constexpr int bitsInByte = AesUtils::numBitsInByte;
constexpr int rowBytes = AesUtils::numBytesInAesRow;
constexpr int blockBits = AesUtils::numBitsInAesBlock;

} // namespace

// Encrypts both constants up front, so that subBytes only has to copy or read them.
AesState::AesState(const HeContext& he, bool forEncryption, Verbosity verbosity, std::ostream& out)
    : AesElement(he, verbosity, out), forEncryption(forEncryption), zero(he)
{
  const Encoder encoder(he);
  encoder.encodeEncrypt(zero, 0, -1);
  one = std::make_shared<CTile>(he);
  encoder.encodeEncrypt(*one, 1, -1);
}

// The grid and zero are copied, but one is a shared pointer: every copy refers to the same tile,
// so it must not be changed in place.
AesState::AesState(const AesState& other)
    : AesElement(other), sboxSize(other.sboxSize), forEncryption(other.forEncryption),
      zero(other.zero), one(other.one)
{
}

std::streamoff AesState::save(std::ostream&) const
{
  throw std::runtime_error("Saving AesState is not supported");
}

std::streamoff AesState::load(std::istream&)
{
  throw std::runtime_error("Loading AesState is not supported");
}

void AesState::validate(bool validateSameChainIndex) const
{
  // Comes before the base checks because the round steps index 16 bytes directly.
  always_assert(tiles.size() == AesUtils::numBytesInAesBlock);
  AesElement::validate(validateSameChainIndex);
}

int AesState::getNumUsedTiles() const
{
  // 128 grid tiles plus zero and one make 130.
  return AesElement::getNumUsedTiles() + 1 + (one != nullptr ? 1 : 0);
}

void AesState::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex)
{
  TimerSection section("AesState::heEncrypt");
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES state");
  // Only the first block is measured here; the base class then rejects blocks whose size differs
  // from it.
  if (blocks.front().size() != AesUtils::numBytesInAesBlock)
    throw std::runtime_error("AES state should have blocks of size " +
                             std::to_string(AesUtils::numBytesInAesBlock) +
                             " bytes each. Received a block of size " +
                             std::to_string(blocks.front().size()) + " bytes");
  // Least significant bit first is fixed, because multByX and subBytes rely on tile i being the
  // bit of weight 2^i.
  AesElement::heEncrypt(blocks, chainIndex, true);
}

// ----- AddRoundKey -----

void AesState::addRoundKey(const AesBitwiseKey& key)
{
  TimerSection section("AesState::addRoundKey");
  validate(true);
  key.validate(true);
  // Each state tile meets the key tile of the same byte and bit. XOR undoes itself, so the step is
  // the same in both directions.
  parallelFor(blockBits, shouldParallelize(), [&](int p) {
    AesUtils::bitwiseXor(*tiles[p / bitsInByte][p % bitsInByte],
                         *key.getBitByByte(p / bitsInByte, p % bitsInByte));
  });
  debugPrintInternal("finished addRoundKey");
}

// ----- ShiftRows -----

void AesState::shift(bool rows, bool forward, int index)
{
  always_assert(index >= 0 && index < AesUtils::numBytesInAesRow);
  // Position k of the row (or column) as a byte index.
  auto at = [&](int k) -> Byte& { return rows ? getByte(index, k) : getByte(k, index); };
  // Rotates by one place: forward turns a, b, c, d into b, c, d, a, and backward gives d, a, b, c.
  // Only tile pointers move, so no homomorphic operation is spent.
  if (forward) {
    Byte saved = at(0);
    for (int k = 0; k < rowBytes - 1; ++k)
      at(k) = at(k + 1);
    at(rowBytes - 1) = saved;
  } else {
    Byte saved = at(rowBytes - 1);
    for (int k = rowBytes - 1; k > 0; --k)
      at(k) = at(k - 1);
    at(0) = saved;
  }
}

void AesState::shiftRows()
{
  TimerSection section("AesState::shiftRows");
  validate(true);
  // Row 0 stays put and row r moves r places, to the left when encrypting and to the right when
  // decrypting.
  for (int r = 1; r < rowBytes; ++r)
    for (int times = 0; times < r; ++times)
      shift(true, forEncryption, r);
  debugPrintInternal("finished shiftRows");
}

// ----- MixColumns -----

void AesState::xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets)
{
  TimerSection section("AesState::xorAllBitsByOffsets");
  // Each byte receives two bytes of other from its own column, at the given row offsets with
  // wrap-around. The two states must not share tiles, since other is read while the targets are
  // being written.
  always_assert(offsets.size() == 2);
  const int h = getChainIndex();
  const int l = other.getChainIndex();
  parallelFor(blockBits, shouldParallelize(), [&](int p) {
    const int col = p / 32;
    const int row = (p % 32) / bitsInByte;
    const int bit = p % bitsInByte;
    CTile& target = *getBitByRowCol(row, col, bit);
    const CTile& a = *other.getBitByRowCol((row + offsets[0]) % rowBytes, col, bit);
    const CTile& b = *other.getBitByRowCol((row + offsets[1]) % rowBytes, col, bit);
    // Each XOR squares its target. If this state is already at the lower index, the two sources
    // are combined in a temporary so that the target goes through one XOR instead of two;
    // otherwise the temporary is spared.
    if (h < l) {
      CTile t(a);
      AesUtils::bitwiseXor(t, b);
      AesUtils::bitwiseXor(target, t);
    } else {
      AesUtils::bitwiseXor(target, a);
      AesUtils::bitwiseXor(target, b);
    }
  });
}

// Doubles every byte in the AES field by moving its bits up one place and folding the old top bit
// back in. The move itself only reassigns pointers.
void AesState::multByX()
{
  TimerSection section("AesState::multByX");
  validate(true);
  for (auto& byte : tiles) {
    std::shared_ptr<CTile> top = byte[bitsInByte - 1];
    for (int i = bitsInByte - 1; i > 0; --i)
      byte[i] = byte[i - 1];
    byte[0] = top;
  }
  // The reduction value 0x1B has bits 0, 1, 3 and 4. Bit 0 would be empty after the shift, so
  // placing the top bit there is enough, and three XORs remain: 0x80 becomes 0x1B.
  static const int targets[3] = {1, 3, 4};
  // 16 bytes with 3 targets each: t = 7 is byte 2, bit 3. byte[0] is only read here.
  parallelFor(48, shouldParallelize(), [&](int t) {
    Byte& byte = tiles[t / 3];
    AesUtils::bitwiseXor(*byte[targets[t % 3]], *byte[0]);
  });
  // Three tiles of each byte went through an XOR and five did not. getChainIndex, which
  // xorAllBitsByOffsets calls next in mixColumns, throws on such a mix.
  alignChainIndexes();
}

// Copies the r0 tile before the XOR, so src can be used again. Column 2, bit 3 lands at t[19].
void AesState::fillRowXor(
    std::vector<std::shared_ptr<CTile>>& t, const AesState& src, int r0, int r1, bool parallel)
{
  t.assign(rowBytes * bitsInByte, nullptr);
  parallelFor(rowBytes * bitsInByte, parallel, [&](int p) {
    const int col = p / bitsInByte;
    const int bit = p % bitsInByte;
    auto tile = std::make_shared<CTile>(*src.getBitByRowCol(r0, col, bit));
    AesUtils::bitwiseXor(*tile, *src.getBitByRowCol(r1, col, bit));
    t[p] = tile;
  });
}

// With a as the old column and + as XOR, encryption needs 2a[r] + 3a[r+1] + a[r+2] + a[r+3] in row
// r, rows wrapping at 4. Rotating the columns supplies one a[r+1], the copy adds the last two
// terms, and the doubled copy adds 2a[r] + 2a[r+1].
void AesState::mixColumns()
{
  TimerSection section("AesState::mixColumns");
  validate(true);
  const bool parallel = shouldParallelize();
  // Taken before the rotation, because the later XORs look up the old bytes at their old rows.
  AesState copy(*this);
  for (int c = 0; c < rowBytes; ++c)
    shift(false, true, c);
  xorAllBitsByOffsets(copy, {2, 3});
  copy.multByX();
  xorAllBitsByOffsets(copy, {0, 1});
  // Decryption needs the factors 14, 11, 13 and 9. They are the 2, 3, 1 and 1 already in place,
  // plus 4 on a[r] and a[r+2], plus 8 on all four bytes.
  if (!forEncryption) {
    copy.multByX();
    std::vector<std::shared_ptr<CTile>> t1;
    std::vector<std::shared_ptr<CTile>> t2;
    fillRowXor(t1, copy, 0, 2, parallel);
    fillRowXor(t2, copy, 1, 3, parallel);
    parallelFor(blockBits, parallel, [&](int p) {
      const int col = p / 32;
      const int row = (p % 32) / bitsInByte;
      const int bit = p % bitsInByte;
      const auto& t = row % 2 == 0 ? t1 : t2;
      AesUtils::bitwiseXor(*getBitByRowCol(row, col, bit), *t[col * bitsInByte + bit]);
    });
    copy.multByX();
    std::vector<std::shared_ptr<CTile>> t3;
    std::vector<std::shared_ptr<CTile>> t4;
    fillRowXor(t3, copy, 0, 3, parallel);
    fillRowXor(t4, copy, 1, 2, parallel);
    parallelFor(rowBytes * bitsInByte, parallel,
                [&](int p) { AesUtils::bitwiseXor(*t3[p], *t4[p]); });
    parallelFor(blockBits, parallel, [&](int p) {
      const int col = p / 32;
      const int row = (p % 32) / bitsInByte;
      const int bit = p % bitsInByte;
      AesUtils::bitwiseXor(*getBitByRowCol(row, col, bit), *t3[col * bitsInByte + bit]);
    });
  }
  alignChainIndexes();
  debugPrintInternal("finished mixColumns");
}

// ----- SubBytes -----

int AesState::getLiteralCoeffInIndicator(size_t literal, size_t indicator, size_t numBits)
{
  // No timer section here: this runs 2 x 16^3 times per SubBytes.
  int sign = 1;
  // Indicator k is a product with a factor x for each set bit of k and 1 - x for each clear one;
  // the result is the coefficient of one monomial in it. For indicator 5, literal 1 gives 0,
  // literal 5 gives 1 and literal 7 gives -1.
  for (size_t t = 0; t < numBits; ++t) {
    const bool inLiteral = (literal >> t) & 1;
    const bool inIndicator = (indicator >> t) & 1;
    if (inIndicator && !inLiteral)
      return 0;
    if (inLiteral && !inIndicator)
      sign = -sign;
  }
  return sign;
}

// Multiplies into a copy, since the inputs can be tiles of the state itself.
std::shared_ptr<CTile> AesState::getMultiply(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b)
{
  auto product = std::make_shared<CTile>(*a);
  product->multiply(*b);
  return product;
}

std::vector<std::shared_ptr<CTile>> AesState::getLiterals(size_t byte, bool lowBits) const
{
  TimerSection section("AesState::getLiterals");
  const int first = lowBits ? 0 : 4;
  std::vector<std::shared_ptr<CTile>> x(4);
  for (int j = 0; j < 4; ++j)
    x[j] = tiles.at(byte).at(first + j);
  // lit[m] is the product of the x[j] whose bit j is set in m. Entries 1, 2, 4 and 8 are the
  // state's own tiles, so the list must be treated as read-only.
  std::vector<std::shared_ptr<CTile>> lit(16);
  lit[0] = one;
  lit[1] = x[0];
  lit[2] = x[1];
  lit[4] = x[2];
  lit[8] = x[3];
  lit[3] = getMultiply(x[0], x[1]);
  lit[5] = getMultiply(x[0], x[2]);
  lit[6] = getMultiply(x[1], x[2]);
  lit[9] = getMultiply(x[0], x[3]);
  lit[10] = getMultiply(x[1], x[3]);
  lit[12] = getMultiply(x[2], x[3]);
  lit[7] = getMultiply(lit[3], x[2]);
  lit[11] = getMultiply(lit[3], x[3]);
  lit[13] = getMultiply(lit[5], x[3]);
  lit[14] = getMultiply(lit[6], x[3]);
  // Joining two pairs keeps the depth at two multiplications; extending a triple would take three.
  lit[15] = getMultiply(lit[3], lit[12]);
  return lit;
}

std::vector<std::vector<std::shared_ptr<CTile>>> AesState::calcFourBitIndicators(bool lowBits) const
{
  TimerSection section("AesState::calcFourBitIndicators");
  std::vector<std::vector<std::shared_ptr<CTile>>> indicators(
      AesUtils::numBytesInAesBlock, std::vector<std::shared_ptr<CTile>>(16));
  int coeffs[16][16];
  // The coefficients do not depend on the byte, so they are worked out once per call, ahead of the
  // parallel loop.
  for (int k = 0; k < 16; ++k)
    for (int j = 0; j < 16; ++j)
      coeffs[k][j] = getLiteralCoeffInIndicator(j, k, 4);
  // indicators[b][k] becomes 1 in the slots where the chosen half of byte b equals k, and 0 in the
  // others.
  parallelFor(AesUtils::numBytesInAesBlock, shouldParallelize(), [&](int b) {
    const auto literals = getLiterals(b, lowBits);
    for (int k = 0; k < 16; ++k) {
      auto indicator = std::make_shared<CTile>(zero);
      for (int j = 0; j < 16; ++j) {
        const int c = coeffs[k][j];
        if (c == 1)
          indicator->add(*literals[j]);
        else if (c == -1)
          indicator->sub(*literals[j]);
      }
      indicators[b][k] = indicator;
    }
  });
  return indicators;
}

// Looks bytes up in the table without decrypting them. The high and low indicators for v multiply
// to 1 only in slots where the byte equals v, and output bit i adds the products of those v whose
// entry has bit i set. When encrypting 0x53, hi[5] and lo[3] meet, and the entry 0xED sets bits 0,
// 2, 3, 5, 6 and 7.
void AesState::subBytes()
{
  TimerSection section("AesState::subBytes");
  validate(true);
  const bool parallel = shouldParallelize();
  const auto hi = calcFourBitIndicators(false);
  const auto lo = calcFourBitIndicators(true);
  const std::vector<uint8_t>& table = forEncryption ? AesUtils::sbox : AesUtils::sboxInv;
  for (int b = 0; b < AesUtils::numBytesInAesBlock; ++b) {
    std::vector<std::shared_ptr<CTile>> prod(sboxSize);
    parallelFor(sboxSize, parallel, [&](int v) {
      // A zero entry adds to no output bit, so its multiplication is skipped and prod[v] stays
      // null.
      if (table.at(v) != 0) {
        auto p = std::make_shared<CTile>(*hi[b][v / 16]);
        p->multiply(*lo[b][v % 16]);
        prod[v] = p;
      }
    });
    parallelFor(bitsInByte, parallel, [&](int i) {
      auto bit = std::make_shared<CTile>(zero);
      // Entry 0 is non-zero in both tables (0x63 and 0x52), so prod[0] exists to supply the index.
      bit->setChainIndex(prod.at(0)->getChainIndex());
      // At most one product is 1 in a slot, so plain addition gives 0 or 1 and no XOR is needed.
      for (int v = 0; v < sboxSize; ++v)
        if (table[v] != 0 && AesUtils::getBitAt(table[v], i, true))
          bit->add(*prod[v]);
      tiles[b][i] = bit;
    });
  }
  debugPrintInternal("finished subBytes");
}

} // namespace vostrine
