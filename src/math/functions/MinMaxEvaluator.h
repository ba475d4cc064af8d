#ifndef VOSTRINE_MATH_FUNCTIONS_MINMAXEVALUATOR_H
#define VOSTRINE_MATH_FUNCTIONS_MINMAXEVALUATOR_H

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

#include <vector>

namespace vostrine {

class CTileTensor;
class HeContext;
class FunctionEvaluator;
template <typename T>
class TileArray;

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
///
/// Which bound maxAbsVal is: the comparisons of tiles and of tile tensors
/// (max, min, tournamentMax, maxOverDim and its steps) hand it to the sign of
/// the differences, so it bounds |a - b| (twice a bound of the values always
/// suffices); the argmax forms take a bound of the values themselves and map
/// them so that their differences stay within [-1, 1].
class MinMaxEvaluator
{
public:
  MinMaxEvaluator(const HeContext& he, const FunctionEvaluator& fe, Verbosity verbosity);

  /// res = max(a, b) (twice it with skipHalving); ind near 1 where a > b,
  /// near 0 where a < b. maxAbsVal bounds |a - b|.
  void max(CTile& res,
           CTile& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  /// res = min(a, b) (twice it with skipHalving); ind near 1 where a < b.
  /// maxAbsVal bounds |a - b|.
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
  /// 1 in the slots where cs[i] is the minimum. maxAbsVal bounds the
  /// differences of the tiles.
  void min(CTile& res,
           std::vector<CTile>& indicators,
           const std::vector<CTile>& cs,
           int gRep,
           int fRep,
           double maxAbsVal) const;
  /// In every aligned block of endRot slots, src becomes the block's maximum
  /// and ind its one-hot position. startRot and endRot are powers of two,
  /// endRot at most the slot count. maxAbsVal bounds the differences of the
  /// values in a block.
  void tournamentMax(CTile& src,
                     CTile& ind,
                     int startRot,
                     int endRot,
                     int gRep,
                     int fRep,
                     double maxAbsVal) const;

  // ----- Maximum over a dimension of a tile tensor -----

  /// ctt is reduced to its maximum along dim, which becomes fully duplicated
  /// (every slot of it holds the maximum); res receives, in ctt's former
  /// shape, indicators near 1 exactly at the position of the maximum. The
  /// dimension must have no unused slots. maxAbsVal bounds the differences
  /// of the values along dim. Arguments are checked before anything
  /// changes; on failure neither tensor changes.
  void maxOverDim(CTileTensor& ctt,
                  CTileTensor& res,
                  int dim,
                  int gRep,
                  int fRep,
                  double maxAbsVal) const;
  /// dim fully duplicated: ctt unchanged, res all ones at ctt's chain index.
  void maxOverDuplicatedDim(CTileTensor& ctt, CTileTensor& res, int dim) const;
  /// The maximum across the tiles along dim, slot by slot; res (unpacked, in
  /// ctt's former shape) receives the tile-level indicators.
  void maxTilesOverDim(CTileTensor& ctt,
                       CTileTensor& res,
                       int dim,
                       int gRep,
                       int fRep,
                       double maxAbsVal) const;
  /// The maximum inside the tiles along dim (external size 1); multiplies the
  /// slot-level indicators into res (an empty indicator tile takes them).
  void maxInTilesOverDim(CTileTensor& ctt,
                         CTileTensor& res,
                         int dim,
                         int gRep,
                         int fRep,
                         double maxAbsVal) const;
  /// res = the slot-wise maximum of the listed tiles of a tile grid; their
  /// indicators go to the same positions of the indicator grid.
  void maxOnListOfTiles(CTile& res,
                        TileArray<CTile>& indicators,
                        const TileArray<CTile>& tiles,
                        const std::vector<int>& list,
                        int gRep,
                        int fRep,
                        double maxAbsVal) const;
  /// One round of the knockout tree over count positions: position j meets
  /// position count/2 + j, whose comparison is kept at nodes[count/2 + j]
  /// (left empty when it has no partner).
  void maxTreeRound(std::vector<CTile>& cur,
                    std::vector<CTile>& nodes,
                    const TileArray<CTile>& tiles,
                    const std::vector<int>& list,
                    int count,
                    int gRep,
                    int fRep,
                    double maxAbsVal) const;
  /// One-hot indicators of the listed tiles from the tree's comparisons.
  void computeMaxIndicators(TileArray<CTile>& indicators,
                            const std::vector<int>& list,
                            const std::vector<CTile>& nodes) const;

  // ----- Argmax over the slots of a tile -----

  /// src becomes near 1 at the slot of its maximum, near 0 elsewhere.
  /// maxAbsVal bounds |values|; they are scaled by 1 / (2 maxAbsVal).
  void tournamentArgmax(CTile& src, int gRep, int fRep, double maxAbsVal) const;
  /// Maps [-maxAbsVal, maxAbsVal] into [0, 1/n] (n slots), then normalises
  /// and squares iterations times: src concentrates on the slot of the
  /// maximum.
  void argmax(CTile& src, int bitResolution, int iterations, double maxAbsVal) const;
  /// Binary search for a threshold only the maximum exceeds; src becomes
  /// near 1 at the slots above it, near 0 elsewhere. maxAbsVal bounds
  /// |values|; they are mapped into [0, 1] by x / (2 maxAbsVal) + 1/2. Values
  /// within maxAbsVal 2^-numSteps below the maximum may be marked as well.
  void approxArgmax(CTile& src, int numSteps, int gRep, int fRep, double maxAbsVal) const;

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

  /// Refuses negative repetition counts ("Invalid gRep", "Invalid fRep"),
  /// then applies the sign evaluation's checks under the operation's name.
  static void validateArguments(int gRep, int fRep, double maxAbsVal, const char* operation);
};

} // namespace vostrine

#endif
