#ifndef VOSTRINE_MATH_IMPL_TTCOMPLEXPACKUTILS_H
#define VOSTRINE_MATH_IMPL_TTCOMPLEXPACKUTILS_H

#include "math/shape/TTPackingTypes.h"

#include <memory>
#include <string>

namespace vostrine {

class ComplexTensor;
class DoubleTensor;
class Encoder;
class PTileTensor;
class TTDim;
class TTShape;
class TTTileMapping;

/// Rules of complex packing, where one dimension stores two real elements in
/// each complex slot.
///
/// Two pairings exist and must not be mixed. The chunked pairing (used by the
/// tile-tensor encoder) packs the real tensor with ComplexTensor::createPacked
/// and lays the complex tensor out by an ordinary, preprocessed shape. The
/// adjacent pairing (encode and decode below) works on the complex-packed
/// shape itself: slot g holds element 2g as real and 2g + 1 as imaginary part.
class TTComplexPackUtils
{
public:
  /// Throws std::invalid_argument when a complex-packed dimension uses values
  /// complex packing does not support; nothing for other dimensions.
  static void validateDimValues(const TTDim& dim);
  /// The part of validateDimValues on the counts alone: two values share a
  /// complex slot, so a positive original size (numDuplicated 1) or a
  /// duplication count must be even. Throws std::invalid_argument.
  static void validateEvenCounts(int originalSize, int numDuplicated);
  /// A positive original size must be even, whatever the duplication.
  static void validateEvenOriginalSize(int originalSize);

  /// The complex-packing part of dimension compatibility: additions need both
  /// sides complex packed, multiplications a complex-packed side against a
  /// fully duplicated real one, other actions neither side complex packed.
  static bool isCompatible(const TTDim& a, const TTDim& b, ActionType actionType);
  /// The rule of isCompatible that fails first, NONE when it holds.
  static TTDimMismatch findMismatch(const TTDim& a, const TTDim& b, ActionType actionType);

  /// The shape with its complex-packed dimension turned into an ordinary one
  /// over the slots it used; the tile count must not change.
  static TTShape createPreprocessedShapeForComplexPacking(const TTShape& shape);

  /// The chunk of the chunked pairing: the tile size of the complex-packed
  /// dimension, times the tile size of dimension 1 for a diagonalized
  /// dimension 0 (which must then have tile size 1 and an original size that
  /// is a multiple of twice the chunk). Reports through the shape.
  static int getComplexPackingChunkSize(const TTShape& shape);

  /// Whether some used slot of a tensor of this shape (chunked pairing) keeps
  /// its imaginary part zero: a duplicated complex-packed dimension holds its
  /// value in the real parts only, and an original size that is not a
  /// multiple of twice the chunk leaves the last chunk's pairs incomplete.
  /// No unknown flag can mark those parts.
  static bool hasUnusedImaginaryParts(const TTShape& shape);

  /// Refuses operation on a shape with a complex-packed dimension, through
  /// the shape's reportError (std::invalid_argument): operation + " does not
  /// support complex-packed tensors: " + reason.
  static void refuseComplexPacking(const TTShape& shape,
                                   const std::string& operation,
                                   const std::string& reason);

  /// Chunked pairing: the preprocessed shape and the packed values of src,
  /// which has the shape's original sizes. Nothing changes on failure.
  static void complexPackingPreprocessing(const TTShape& shape,
                                          const DoubleTensor& src,
                                          TTShape& preprocessedShape,
                                          ComplexTensor& packed);

  /// Encodes every used tile of shape (an ordinary shape) from src, through
  /// mapping when given, into the tiles dst already holds. Without
  /// gatherValues each tile is encoded from an empty value list.
  static void encodeComplex(PTileTensor& dst,
                            const TTShape& shape,
                            const Encoder& encoder,
                            const ComplexTensor& src,
                            int chainIndex,
                            const std::shared_ptr<const TTTileMapping>& mapping,
                            bool gatherValues);

  /// Adjacent pairing: encodes src into the tiles of dst, whose shape has a
  /// complex-packed dimension; a duplicated one gets the value in both parts.
  static void encode(PTileTensor& dst,
                     const DoubleTensor& src,
                     const Encoder& encoder,
                     int chainIndex,
                     bool gatherValues);

  /// Adjacent pairing: decodes src into dst, which has the original sizes of
  /// src's shape.
  static void decode(DoubleTensor& dst, const PTileTensor& src, const Encoder& encoder);
};

} // namespace vostrine

#endif
