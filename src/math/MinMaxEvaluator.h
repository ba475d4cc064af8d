#ifndef VOSTRINE_MATH_MINMAXEVALUATOR_H
#define VOSTRINE_MATH_MINMAXEVALUATOR_H

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

#include <vector>

namespace vostrine {

class HeContext;
class FunctionEvaluator;

/// A 0/1 indicator that is the constant 1, the constant 0, or a ciphertext:
/// exactly one of isOne, isZero and a non-empty tile holds. Constants never
/// cost a multiplication.
class Indicator
{
public:
  /// The constant 1, with an empty tile.
  explicit Indicator(const HeContext& he);

  const HeContext* he;
  CTile tile;
  bool isOne = true;
  bool isZero = false;

  /// Assertion failure unless exactly one of the three forms holds.
  void validate() const;
  /// this = 1 - this.
  void negate();
  /// this = this * other.
  void multiply(const Indicator& other);
  /// this = this * (1 - other).
  void multiplyNeg(const Indicator& other);
};

/// Approximate minima and maxima of ciphertext tiles with indicators of where
/// the extreme came from, on the sign approximation s of a - b:
/// max = (a + b + s (a - b)) / 2, min = (a + b - s (a - b)) / 2. Outputs may
/// be the inputs themselves. Both references must outlive the object.
class MinMaxEvaluator
{
public:
  MinMaxEvaluator(const HeContext& he, const FunctionEvaluator& fe, Verbosity verbosity);

  /// res = max(a, b) (twice it with skipHalving); ind near 1 where a > b,
  /// near 0 where a < b.
  void max(CTile& res,
           CTile& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  /// res = min(a, b) (twice it with skipHalving); ind near 1 where a < b.
  void min(CTile& res,
           CTile& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  /// As above; ind becomes a ciphertext indicator.
  void min(CTile& res,
           Indicator& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  /// res = the slot-wise minimum of cs by a knockout tree; indicators[i] near
  /// 1 in the slots where cs[i] is the minimum.
  void min(CTile& res,
           std::vector<CTile>& indicators,
           const std::vector<CTile>& cs,
           int gRep,
           int fRep,
           double maxAbsVal) const;
  /// In every aligned block of endRot slots, src becomes the block's maximum
  /// and ind its one-hot position. startRot and endRot are powers of two,
  /// endRot at most the slot count.
  void tournamentMax(CTile& src,
                     CTile& ind,
                     int startRot,
                     int endRot,
                     int gRep,
                     int fRep,
                     double maxAbsVal) const;

private:
  const HeContext& he;
  const FunctionEvaluator& fe;
  Verbosity verbosity;

  /// res = (a + b +- s (a - b)) / 2 and ind = (1 +- s) / 2.
  void extreme(CTile& res,
               CTile& ind,
               const CTile& a,
               const CTile& b,
               int gRep,
               int fRep,
               double maxAbsVal,
               bool skipHalving,
               bool isMax) const;
};

} // namespace vostrine

#endif
