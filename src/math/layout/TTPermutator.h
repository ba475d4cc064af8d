#ifndef VOSTRINE_MATH_LAYOUT_TTPERMUTATOR_H
#define VOSTRINE_MATH_LAYOUT_TTPERMUTATOR_H

#include "hebase/CTile.h"
#include "math/linear/LinearSchedule.h"
#include "math/linear/RotationKeySwitches.h"
#include "math/shape/PermutationUtils.h"
#include "math/shape/TTShape.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace vostrine {

class CTileTensor;
class HeContext;

/// Moves the elements of a ciphertext tile tensor (or of a list of ciphertext
/// tiles) to new positions under a new shape by rotations, plaintext masks and
/// additions. The constructor checks everything and plans the moves: for each
/// source tile and rotation amount, which slots of which destination tiles
/// receive values. One mask serves a (group, destination tile) pair, and a
/// whole tile moved with factor 1 needs none. The plan runs as a linear
/// transform (LinearSchedule, LinearTransform) of these terms.
///
/// The source must outlive the permutator and stay unchanged while it is used,
/// unless automatic bootstrapping replaced it by a bootstrapped copy.
class TTPermutator
{
public:
  /// The key of the plan: a source tile and a rotation amount in [0, slots).
  struct RotationDetails
  {
    int32_t tileIndex;
    int32_t rotation;

    RotationDetails(int tileIndex, int rotation) : tileIndex(tileIndex), rotation(rotation) {}
    bool operator<(const RotationDetails& other) const
    {
      return tileIndex != other.tileIndex ? tileIndex < other.tileIndex
                                          : rotation < other.rotation;
    }
  };
  /// Source tile and rotation -> destination tile -> destination slots.
  using Plan = std::map<RotationDetails, std::map<int, std::set<int>>>;
  using DetailsMap = std::map<std::vector<int>, FlatIndexDetails>;

  /// map: destination coordinates -> source coordinates, both over the
  /// original sizes with duplications.
  TTPermutator(const CTileTensor& src,
               const CoordinatePermutation& map,
               const TTShape& destShape,
               double factor);
  /// pairs: destination location, source location.
  TTPermutator(const CTileTensor& src,
               const FlatIndexPairs& pairs,
               const TTShape& destShape,
               double factor);
  /// map: destination coordinates -> location whose tile indexes tiles.
  TTPermutator(const std::vector<std::shared_ptr<CTile>>& tiles,
               const DetailsMap& map,
               const TTShape& destShape,
               double factor);
  /// The source is referenced: a temporary would dangle.
  TTPermutator(CTileTensor&&, const CoordinatePermutation&, const TTShape&, double) = delete;
  TTPermutator(CTileTensor&&, const FlatIndexPairs&, const TTShape&, double) = delete;

  /// Replaces res, on success only, by the permuted tensor of shape destShape.
  void getPermutation(CTileTensor& res) const;

  /// How getPermutation runs the plan on a team of the given size (it uses
  /// the team a parallel loop would have). Refers to this permutator's plan.
  LinearSchedule getSchedule(int threads) const;

  /// Executing the plan multiplies by a mask (and so takes one chain index).
  bool consumesChainIndex() const;
  /// Whether the permutation of tiles by map would take a chain index,
  /// planned without bootstrapping or encrypting anything.
  static bool consumesChainIndex(const std::vector<std::shared_ptr<CTile>>& tiles,
                                 const DetailsMap& map,
                                 const TTShape& destShape,
                                 double factor);
  bool hasPartiallyDuplicatedDims() const;
  const Plan& getRotationDetailsMap() const { return rotationDetailsMap; }

  /// For each element of shape (flat over its original sizes with
  /// duplications, first dimension fastest), its tile and slot.
  static std::vector<FlatIndexDetails> mapFlatToDetails(const TTShape& shape);

private:
  const HeContext* he;
  RotationKeySwitches keySwitches;
  const CTileTensor* srcTensor;
  std::shared_ptr<CTileTensor> bootstrappedSrc;
  std::vector<std::shared_ptr<CTile>> srcTiles;
  TTShape destShape;
  std::vector<int> destOriginalSizes;
  std::vector<FlatIndexDetails> destFlatToDetails;
  double factor;
  bool duplicateAfterPermutation = false;
  CTile zeroes;
  Plan rotationDetailsMap;
  /// Planned destination slots, tile by tile, to refuse a slot planned twice.
  std::vector<std::vector<bool>> plannedSlots;

  TTPermutator(const HeContext& he, const CTileTensor* src, const TTShape& destShape, double factor);
  /// The plan of the tiles form; planOnly: nothing is bootstrapped nor
  /// encrypted, and the permutator only answers about its plan.
  TTPermutator(const std::vector<std::shared_ptr<CTile>>& tiles,
               const DetailsMap& map,
               const TTShape& destShape,
               double factor,
               bool planOnly);

  void validateShapes() const;
  /// The duplication checks of the two map forms; normalised gives the
  /// source a destination copy must agree on.
  template <typename Map, typename Normalise>
  void validateDuplications(const Map& map, const Normalise& normalised);
  std::vector<int> getOrigSrcElement(const std::vector<int>& coords) const;
  static const FlatIndexDetails& getOrigSrcElement(const FlatIndexDetails& d) { return d; }

  void updateRotationDetailsMap(const CoordinatePermutation& map);
  void updateRotationDetailsMap(const DetailsMap& map);
  /// Refuses, with std::out_of_range, indexes outside the source or the
  /// destination, and, with std::invalid_argument, a destination slot planned
  /// twice.
  void updateRotationDetailsMapForGivenSlot(int srcTile, int srcSlot, int destTile, int destSlot);
  int getNumSourceTiles() const;
  int getSourceChainIndex() const;
  void bootstrapIfNeeded();
  void initZeroes(int chainIndex);

  /// The plan as a linear transform's terms, and the slots of their masks
  /// (in the plan).
  struct Terms
  {
    std::vector<LinearTerm> terms;
    std::vector<const std::set<int>*> masks;
  };
  Terms getTerms() const;
  class Operands;
  const CTile& getSourceTile(int index) const;

  /// The mask of factor at indexes, rotated right by shift slots (the mask
  /// of a product that a rotation by shift follows), encoded at chainIndex;
  /// none where it would multiply every slot by one.
  std::unique_ptr<PTile> getMask(const std::set<int>& indexes, int shift, int chainIndex) const;
  /// Multiplies res by getMask's mask; false (res unchanged) where there is none.
  bool applyMask(CTile& res, const std::set<int>& indexes, int shift = 0) const;
  static void addIntermediateValues(CTile& res,
                                    CTile&& intermediate,
                                    bool isResUnrescaled,
                                    bool isIntermediateUnrescaled);
};

} // namespace vostrine

#endif
