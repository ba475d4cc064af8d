/*
 * Compares encrypted tiles through an approximate sign and keeps, next to each extreme, an
 * indicator of which operand supplied it. The forms for two tiles end in extreme, which gets both
 * from one sign evaluation. The form for a list runs these comparisons as a knockout tree and then
 * multiplies the indicators met on each tile's path. tournamentMax does the same between the slots
 * of one tile, by comparing it with rotated copies of itself.
 */
#include "math/functions/MinMaxEvaluator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/functions/FunctionEvaluator.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vostrine {

void MinMaxEvaluator::validateArguments(int gRep, int fRep, double maxAbsVal, const char* operation)
{
  if (gRep < 0)
    throw std::invalid_argument("Invalid gRep");
  if (fRep < 0)
    throw std::invalid_argument("Invalid fRep");
  FunctionEvaluator::validateSignArguments(gRep, fRep, maxAbsVal, operation);
}

// ----- Indicator -----

Indicator::Indicator(const HeContext& he) : he(&he), tile(he) {}

void Indicator::validate() const
{
  const int numSetFlags = (isOne ? 1 : 0) + (isZero ? 1 : 0) + (tile.isEmpty() ? 0 : 1);
  always_assert(numSetFlags == 1);
}

void Indicator::negate()
{
  validate();
  if (isOne || isZero) {
    std::swap(isOne, isZero);
    return;
  }
  // 1 - x is built as -x + 1, which needs no multiplication of ciphertexts.
  tile.negate();
  tile.addScalar(1);
}

void Indicator::multiply(const Indicator& other)
{
  validate();
  other.validate();
  if (other.isOne)
    return;
  if (other.isZero) {
    isOne = false;
    isZero = true;
    // The tile must be emptied, or validate would count two forms at once.
    tile = CTile(*he);
    return;
  }
  if (isOne) {
    tile = other.tile;
    isOne = false;
    isZero = false;
  } else if (!isZero) {
    tile.multiply(other.tile);
  }
}

void Indicator::multiplyNeg(const Indicator& other)
{
  // Negates a copy, because several tiles' paths can cross the same comparison and other must keep
  // its value for them.
  Indicator negated(other);
  negated.negate();
  multiply(negated);
}

// ----- MinMaxEvaluator -----

MinMaxEvaluator::MinMaxEvaluator(const HeContext& he,
                                 const FunctionEvaluator& fe,
                                 Verbosity verbosity)
    : he(he), fe(fe), verbosity(verbosity)
{}

void MinMaxEvaluator::extreme(CTile& res,
                              CTile& ind,
                              const CTile& a,
                              const CTile& b,
                              int gRep,
                              int fRep,
                              double maxAbsVal,
                              bool skipHalving,
                              bool isMax) const
{
  validateArguments(gRep, fRep, maxAbsVal, isMax ? "MinMaxEvaluator::max" : "MinMaxEvaluator::min");
  CTile diff(a);
  diff.sub(b);
  // For a = 3 and b = 5 the sign is near -1, so diff * sign is near 2; max gives (8 + 2) / 2 = 5
  // and min (8 - 2) / 2 = 3.
  CTile sign = fe.sign(diff, gRep, fRep, maxAbsVal, false);
  diff.multiply(sign); // |a - b|
  CTile value(a);
  value.add(b);
  if (isMax)
    value.add(diff);
  else
    value.sub(diff);
  if (!skipHalving)
    value.multiplyScalar(0.5);
  if (!isMax)
    sign.negate();
  // Maps a sign of -1 to 0 and of 1 to 1; a sign left at 0 gives 0.5.
  sign.multiplyScalar(0.5);
  sign.addScalar(0.5);
  // Both outputs are stored last, so they may name a or b. The knockout rounds rely on this when
  // cur[j] is both operand and result.
  res = std::move(value);
  ind = std::move(sign);
}

void MinMaxEvaluator::max(CTile& res,
                          CTile& ind,
                          const CTile& a,
                          const CTile& b,
                          int gRep,
                          int fRep,
                          double maxAbsVal,
                          bool skipHalving) const
{
  TimerSection section("MinMaxEvaluator::max");
  extreme(res, ind, a, b, gRep, fRep, maxAbsVal, skipHalving, true);
}

void MinMaxEvaluator::min(CTile& res,
                          CTile& ind,
                          const CTile& a,
                          const CTile& b,
                          int gRep,
                          int fRep,
                          double maxAbsVal,
                          bool skipHalving) const
{
  TimerSection section("MinMaxEvaluator::min(...const CTile& a, const CTile& b...)");
  extreme(res, ind, a, b, gRep, fRep, maxAbsVal, skipHalving, false);
}

void MinMaxEvaluator::min(CTile& res,
                          Indicator& ind,
                          const CTile& a,
                          const CTile& b,
                          int gRep,
                          int fRep,
                          double maxAbsVal,
                          bool skipHalving) const
{
  min(res, ind.tile, a, b, gRep, fRep, maxAbsVal, skipHalving);
  ind.isOne = false;
  ind.isZero = false;
}

void MinMaxEvaluator::min(CTile& res,
                          std::vector<CTile>& indicators,
                          const std::vector<CTile>& cs,
                          int gRep,
                          int fRep,
                          double maxAbsVal) const
{
  TimerSection section("MinMaxEvaluator::min(...const vector<CTile>& cs...)");
  if (cs.empty())
    throw std::invalid_argument("MinMaxEvaluator::min - no tiles given");
  validateArguments(gRep, fRep, maxAbsVal, "MinMaxEvaluator::min");
  const int m = static_cast<int>(cs.size());
  indicators.assign(m, CTile(he));
  if (m == 1) {
    res = cs[0];
    Encoder(he).encodeEncrypt(indicators[0], std::vector<double>(he.slotCount(), 1.0),
                              res.getChainIndex());
    return;
  }

  // Knockout rounds: position j meets position h + j; the comparison of a
  // round of half h is kept at node[h + j].
  const int c = static_cast<int>(MathUtils::roundUpToPowerOf2(m));
  std::vector<CTile> cur(m, CTile(he));
  // Every node starts as the constant 1, so a position without a partner leaves a neutral factor
  // behind.
  std::vector<Indicator> node(c, Indicator(he));
  std::vector<Indicator> acc(c, Indicator(he));
  for (int w = c; w >= 2; w /= 2) {
    // Read once per round, before the inner loop fills cur[0]; otherwise the first round would
    // switch from cs to empty tiles after j = 0.
    const bool first = cur[0].isEmpty();
    const int h = w / 2;
    for (int j = 0; j < std::max(h, 1); ++j) {
      const CTile& x = first ? cs[j] : cur[j];
      if (h + j < m) {
        const CTile& y = first ? cs[h + j] : cur[h + j];
        min(cur[j], node[h + j], x, y, gRep, fRep, maxAbsVal, false);
      } else if (&x != &cur[j]) {
        // Only the first round gets here: with m = 5 and c = 8, positions 1 to 3 move up
        // unchanged, while later rounds stay below c / 2 < m.
        cur[j] = x;
      }
    }
  }
  res = cur[0];

  // Tile i is the minimum where it won every comparison on its way up.
  for (int i = 0; i < m; ++i) {
    // With c = 8, i = 6 takes 1 - node[6], then as k = 2 takes 1 - node[2], then as k = 0 takes
    // node[1].
    int k = i;
    for (int v = c; v >= 2; v /= 2) {
      const int e = v / 2;
      if (k < e) {
        acc[i].multiply(node[k + e]);
      } else {
        acc[i].multiplyNeg(node[k]);
        k -= e;
      }
    }
    indicators[i] = acc[i].tile;
  }
}

void MinMaxEvaluator::tournamentMax(CTile& src,
                                    CTile& ind,
                                    int startRot,
                                    int endRot,
                                    int gRep,
                                    int fRep,
                                    double maxAbsVal) const
{
  always_assert(MathUtils::isPowerOf2(startRot));
  always_assert(MathUtils::isPowerOf2(endRot));
  if (endRot > he.slotCount())
    throw std::invalid_argument("MinMaxEvaluator::tournamentMax - endRot (" +
                                std::to_string(endRot) + ") exceeds the slot count (" +
                                std::to_string(he.slotCount()) + ")");
  validateArguments(gRep, fRep, maxAbsVal, "MinMaxEvaluator::max");
  const Encoder encoder(he);
  CTile indicator(he);
  // Before round r, each slot holds the maximum over the slots of its block of r that share its
  // position modulo startRot. For slots 3 7 5 2 and rounds 1 and 2, src becomes 7 7 5 5, then 7 7
  // 7 7, and the indicator 0 1 1 0, then 0 1 0 0. If startRot equals endRot, no round runs and ind
  // ends up empty.
  for (int r = startRot; r < endRot; r *= 2) {
    CTile rotated(src);
    rotated.rotate(r);
    CTile mx(he);
    CTile mi(he);
    max(mx, mi, src, rotated, gRep, fRep, maxAbsVal, false);

    // 1 in the first half of every block of 2r slots.
    std::vector<double> values(he.slotCount());
    for (int s = 0; s < he.slotCount(); ++s)
      values[s] = s % (2 * r) < r ? 1.0 : 0.0;
    PTile mask(he);
    encoder.encode(mask, values, std::max(mx.getChainIndex(), rotated.getChainIndex()));

    // In the second half of a block, the rotated copy brings in slots from beyond the block, so
    // those results are dropped and the first half is copied over them.
    mx.multiplyPlain(mask);
    src = mx;
    src.rotate(-r);
    src.add(mx);

    mi.multiplyPlain(mask);
    // mask - mi is 1 - mi in the first half and 0 in the second; rotated by -r, it becomes the
    // indicator of the right-hand operands.
    CTile right(mi);
    right.negate();
    right.addPlain(mask);
    right.rotate(-r);
    mi.add(right);
    if (indicator.isEmpty())
      indicator = std::move(mi);
    else
      indicator.multiply(mi);
  }
  ind = std::move(indicator);
}

} // namespace vostrine
