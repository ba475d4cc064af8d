/*
 * Rebuilds numbers from encrypted bits by arithmetic alone: where a bit must decide, both cases
 * are computed, each is multiplied by a factor that is 0 or 1, and the results are added. Bits
 * come least significant first, with any sign bit last. extract cuts the tiles into groups and
 * extractSingleVal sends each group to the bit, fixed-point or float path. The last two may
 * bootstrap the caller's own tiles, through the shared pointers.
 */
#include "math/aes/impl/NumbersExtractor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/shape/LeveledCTileReducer.h"

#include <cmath>
#include <stdexcept>

namespace vostrine {

namespace {

std::shared_ptr<CTile> product(const CTile& a, const CTile& b)
{
  auto p = std::make_shared<CTile>(a);
  p->multiply(b);
  return p;
}

} // namespace

NumbersExtractor::Bits NumbersExtractor::extract(const Bits& bits, const NumberConfig& config)
{
  const size_t bitsPerVal = config.getNumBits();
  always_assert(bits.size() % bitsPerVal == 0);
  for (const auto& tile : bits)
    always_assert(tile != nullptr);
  const int numVals = static_cast<int>(bits.size() / bitsPerVal);
  Bits result(numVals);
  parallelFor(numVals, [&](int k) {
    Bits group;
    group.reserve(bitsPerVal);
    for (size_t j = 0; j < bitsPerVal; ++j)
      group.push_back(bits.at(k * bitsPerVal + j));
    result[k] = extractSingleVal(group, config);
  });
  return result;
}

std::shared_ptr<CTile> NumbersExtractor::extractSingleVal(const Bits& bits,
                                                          const NumberConfig& config)
{
  if (config.isBit())
    return extractBit(bits);
  if (config.isInteger())
    return extractFixedPoint(bits, config.isSigned(), 0);
  if (config.isFixedPoint())
    return extractFixedPoint(bits, config.isSigned(), config.getFixedPointFracBits());
  if (config.isFloatingPoint())
    return extractFloat(bits);
  throw std::runtime_error("Unknown or unsupported number configuration");
}

std::shared_ptr<CTile> NumbersExtractor::extractBit(const Bits& bits)
{
  always_assert(bits.size() == 1);
  // Hands back the input tile itself, so a later change to the result also changes the bit.
  return bits[0];
}

std::shared_ptr<CTile> NumbersExtractor::extractInteger(const Bits& bits, bool isSigned)
{
  return extractFixedPoint(bits, isSigned, 0);
}

std::shared_ptr<CTile>
NumbersExtractor::extractFixedPoint(const Bits& bits, bool isSigned, size_t fracBits)
{
  always_assert(bits.size() <= 32);
  (void)bits.at(0);
  // Before the sum, a bit goes through up to two multiplications when unsigned (weight, square)
  // and four when signed (then the sign factor twice).
  bootstrap(bits, isSigned ? 4 : 2);
  if (!isSigned)
    return extractWeightedBits(bits, false, fracBits, true);
  // A signed number needs a sign bit and at least one magnitude bit.
  always_assert(bits.size() >= 2);
  const CTile& s = *bits.back();
  const Bits magnitude(bits.begin(), bits.end() - 1);
  auto positive = extractWeightedBits(magnitude, false, fracBits, true);
  // Clears this half when s = 1. The repeated factor changes nothing for an exact bit, but shrinks
  // a leftover of 0.01 to 0.0001.
  const auto notS = oneMinus(s);
  positive->multiply(*notS);
  positive->multiply(*notS);
  // Two's complement: the magnitude is the inverted bits plus one. For 1101, the low bits 101
  // invert to 010 = 2, plus 1 is 3, negated to -3.
  auto negative = extractWeightedBits(magnitude, true, fracBits, true);
  negative->negate();
  negative->multiply(s);
  negative->multiply(s);
  positive->add(*negative);
  return positive;
}

std::shared_ptr<CTile> NumbersExtractor::extractWeightedBits(const Bits& bits,
                                                             bool complement,
                                                             size_t fracBits,
                                                             bool squareBits)
{
  std::shared_ptr<CTile> result;
  for (size_t i = 0; i < bits.size(); ++i) {
    const std::shared_ptr<CTile> t = complement ? oneMinus(*bits[i]) : bits[i];
    auto term = std::make_shared<CTile>(*t);
    if (complement && i == 0)
      term->addScalar(1);
    if (i != fracBits)
      term->multiplyScalar(std::ldexp(1.0, static_cast<int>(i) - static_cast<int>(fracBits)));
    // Bit 0 is not squared: under complement a set bit gives t = 0 and, before weighting, term =
    // 1, and multiplying by t would lose that 1.
    if (i == 0) {
      result = term;
      continue;
    }
    if (squareBits)
      term->multiply(*t);
    result->add(*term);
  }
  return result;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloat(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 16 || numBits == 32);
  const size_t fracLen = numBits == 32 ? 23 : 10;
  auto sign = bitPower(-1, *bits.back());
  bootstrap(*sign, 2);
  const Bits fraction(bits.begin(), bits.begin() + fracLen);
  bootstrap(fraction, 3);
  auto frac = extractFloatFrac(fraction);
  const Bits exponent(bits.begin() + fracLen, bits.end() - 1);
  bootstrap(exponent, 5);
  const CTile exp = numBits == 32 ? extractFloat32Exp(exponent) : extractFloat16Exp(exponent);
  sign->multiply(*frac);
  sign->multiply(exp);
  return sign;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloatFrac(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 10 || numBits == 23);
  auto frac = extractWeightedBits(bits, false, numBits, false);
  frac->addScalar(1);
  return frac;
}

// Gives 2^(e - 127) for e from 96 to 159 and 0 for other exponents. upper needs bits 7..5 = 100
// and yields 2 * 2^(e mod 32); lower needs 011 and yields 2^-31 * 2^(e mod 32). For 1.0, e = 127,
// so lower is 2^-31 * 2^31 = 1.
CTile NumbersExtractor::extractFloat32Exp(const Bits& bits)
{
  always_assert(bits.size() == 8);
  const Bits p = getPoweredBits(Bits(bits.begin(), bits.begin() + 5));
  const auto not5 = oneMinus(*bits[5]);
  const auto not6 = oneMinus(*bits[6]);
  const auto not7 = oneMinus(*bits[7]);
  auto c = product(*product(*p[0], *p[1]), *product(*p[2], *p[3]));
  auto upper = product(*c, *product(*product(*p[4], *not5), *product(*not6, *bits[7])));
  upper->multiplyScalar(2);
  auto k = product(*product(*p[4], *bits[5]), *product(*bits[6], *not7));
  // c is scaled in place, so upper must be built first. Splitting 2^-31 over both factors keeps
  // each at most 1.
  c->multiplyScalar(std::ldexp(1.0, -15));
  k->multiplyScalar(std::ldexp(1.0, -16));
  auto lower = product(*c, *k);
  upper->add(*lower);
  return *upper;
}

CTile NumbersExtractor::extractFloat16Exp(const Bits& bits)
{
  always_assert(bits.size() == 5);
  Bits p = getPoweredBits(bits);
  p[0]->multiply(*p[1]);
  p[2]->multiply(*p[3]);
  p[4]->multiplyScalar(std::ldexp(1.0, -15));
  p[0]->multiply(*p[2]);
  p[0]->multiply(*p[4]);
  // z becomes the product of all 1 - b, which is 1 only for exponent 0. Without the factor 1 - z,
  // an input of 0.0 would give 2^-15.
  CTile z(bits[0]->getHeContext());
  {
    LeveledCTileReducer reducer(z, &CTile::multiply);
    for (const auto& bit : bits)
      reducer.push(*oneMinus(*bit));
    reducer.flush();
  }
  p[0]->multiply(*oneMinus(z));
  return *p[0];
}

std::shared_ptr<CTile> NumbersExtractor::oneMinus(const CTile& b)
{
  auto r = std::make_shared<CTile>(b);
  r->negate();
  r->addScalar(1);
  return r;
}

std::shared_ptr<CTile> NumbersExtractor::getSign(const CTile& s)
{
  return bitPower(-1, s);
}

// Computes base^b as 1 + (base - 1) * b, which holds only for b = 0 or 1.
std::shared_ptr<CTile> NumbersExtractor::bitPower(int base, const CTile& b)
{
  auto r = std::make_shared<CTile>(b);
  r->multiplyScalar(base - 1);
  r->addScalar(1);
  return r;
}

// Bit i gets base 2^(2^i): 2, 4, 16, 256, 65536. Five bits is the limit, since 2^32 for i = 5 does
// not fit an int.
NumbersExtractor::Bits NumbersExtractor::getPoweredBits(const Bits& bits)
{
  Bits powered;
  for (size_t i = 0; i < bits.size(); ++i) {
    const int base = static_cast<int>(std::pow(2.0, std::pow(2.0, static_cast<double>(i))));
    powered.push_back(bitPower(base, *bits[i]));
  }
  return powered;
}

void NumbersExtractor::bootstrap(CTile& c, size_t depth)
{
  const int k = c.getChainIndex() - c.getHeContext().getMinChainIndexForBootstrapping();
  if (k >= 0 && static_cast<size_t>(k) < depth)
    c.bootstrap();
}

// The first tile decides for the whole group, so the tiles must share a chain index. An empty
// group throws from at().
void NumbersExtractor::bootstrap(const Bits& bits, size_t depth)
{
  const CTile& first = *bits.at(0);
  const int k = first.getChainIndex() - first.getHeContext().getMinChainIndexForBootstrapping();
  if (k < 0 || static_cast<size_t>(k) >= depth)
    return;
  parallelFor(static_cast<int>(bits.size()), [&](int i) { bits[i]->bootstrap(); });
}

} // namespace vostrine
