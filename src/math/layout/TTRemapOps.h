#ifndef VOSTRINE_MATH_LAYOUT_TTREMAPOPS_H
#define VOSTRINE_MATH_LAYOUT_TTREMAPOPS_H

#include "math/shape/PermutationUtils.h"

#include <vector>

namespace vostrine {

class CTileTensor;
class TTShape;

/// Layout changes of ciphertext tile tensors: concatenation, reordering and
/// moving of dimensions, reshaping, flattening and interleaving, compression,
/// complex-packing merges, splitting, merging and slicing. Operations named
/// get... return a new tensor; the others change the tensors passed to them.
/// Every check runs before any tile is touched, and a failing operation leaves
/// its tensors as they were. Slots move through a TTPermutator, which may take
/// one chain index and clears the unknown values of the slots it rewrites.
class TTRemapOps
{
public:
  TTRemapOps() = delete;

  // ===== Concatenation =====

  /// The elements of a, then those of b along dim.
  static CTileTensor getConcatenate(const CTileTensor& a, const CTileTensor& b, int dim);
  /// Besides the usual shape rules, refuses a complex-packed dim and, in
  /// another dim, a fully duplicated dim against one of a larger size.
  static void validateConcatenateShapes(const TTShape& shape1, const TTShape& shape2, int dim);
  static TTShape getConcatenateResultShape(const TTShape& shape1,
                                           const TTShape& shape2,
                                           int dim,
                                           int newOriginalSize);
  static CTileTensor getConcatenateInterleaved(const CTileTensor& a,
                                               const CTileTensor& b,
                                               int dim);
  /// Joins the tile grids; with tileAligned false the last tile of a along
  /// dim is added to the first of b.
  static CTileTensor buildConcatenateResult(const CTileTensor& a,
                                            const CTileTensor& b,
                                            int dim,
                                            bool tileAligned,
                                            int newOriginalSize);

  // ===== Reordering and moving dimensions =====

  /// Result dim j takes the original size of input dim dimOrder[j] and keeps
  /// the tile size of input dim j.
  static CTileTensor getReorderDims(const CTileTensor& ctt,
                                    const std::vector<int>& dimOrder,
                                    double factor);
  /// As getReorderDims, with tile sizes and interleaving from newTileLayout
  /// (all dims incomplete); -1 in dimOrder makes a new dim of size 1.
  static CTileTensor getReorderDimsAndModifyTileLayout(const CTileTensor& ctt,
                                                       const std::vector<int>& dimOrder,
                                                       const TTShape& newTileLayout,
                                                       double factor = 1,
                                                       bool alwaysUsePermutator = false);
  /// Whether the reorder only moves one dim into a dim of size 1 (src and dst
  /// set) or moves nothing (both -1).
  static bool reorderFitsMoveDim(const TTShape& shape,
                                 const std::vector<int>& dimOrder,
                                 const TTShape& newTileLayout,
                                 int& src,
                                 int& dst);
  /// The move by duplication, a diagonal mask and a sum over the source dim.
  static CTileTensor getMoveDim(const CTileTensor& ctt,
                                const std::vector<int>& dimOrder,
                                const TTShape& newTileLayout,
                                double factor);
  static bool isShapeValidForMoveDim(const TTShape& shape, int src, int dst);

  // ===== Reshape, flatten, interleaving =====

  /// srcDims carry the source shape; dstDims[k] receives newShape[k]; dims
  /// not in dstDims get size 1. Elements pair up column-major (first listed
  /// dim fastest) or row-major. Repeated entries are refused.
  static CTileTensor getReshape(const CTileTensor& ctt,
                                const std::vector<int>& newShape,
                                const std::vector<int>& srcDims,
                                const std::vector<int>& dstDims,
                                bool columnMajor,
                                double factor);
  /// The reshape to [product of the first axis source sizes, the rest].
  static CTileTensor getFlatten(const CTileTensor& ctt,
                                int axis,
                                const std::vector<int>& srcDims,
                                const std::vector<int>& dstDims,
                                bool columnMajor,
                                double factor);
  /// Dims with an entry other than -1 become interleaved with that external
  /// size.
  static CTileTensor getModifyInterleavedDims(const CTileTensor& ctt,
                                              const std::vector<int>& externalSizes,
                                              double factor);

  // ===== Compression =====

  /// Packs groups of tiles along the dim with the most tiles into the room of
  /// a single-tile dim; a copy when nothing applies.
  static CTileTensor getCompress(const CTileTensor& ctt);
  /// The inverse of getCompress for a tensor compressed from that shape.
  static CTileTensor getUncompress(const CTileTensor& ctt, const TTShape& uncompressedShape);
  static bool requiresCompress(const TTShape& shape);
  /// The cached plan of the shape (duplications and unknown flags ignored);
  /// the outputs are written only when compressible.
  static bool getCompressInfo(const TTShape& shape,
                              TTShape& compressedShape,
                              FlatIndexPairs& mapping);
  static bool getMultiIterationsCompressInfo(const TTShape& shape,
                                             TTShape& compressedShape,
                                             FlatIndexPairs& mapping);
  static bool getSingleIterationCompressInfo(const TTShape& shape,
                                             TTShape& compressedShape,
                                             FlatIndexPairs& mapping);
  static bool getSingleIterationCompressDims(const TTShape& shape,
                                             int& srcDim,
                                             int& dstDim,
                                             int& factor);
  /// The number of plans in the process-wide cache.
  static int getCompressionCacheSize();

  // ===== Complex-packing merges =====

  /// Tiles 2k and 2k+1 along dim become tile k, as real and imaginary parts
  /// (the second negated with negate).
  static void compressDimensionByComplexPacking(CTileTensor& ctt, int dim, bool negate);
  /// The inverse; without halve the values come out doubled.
  static void uncompressComplexPackedDimension(CTileTensor& ctt, int dim, bool halve);
  /// ctt1 := ctt1 + i ctt2, dim (original size 1, tile size 1) becoming a
  /// complex-packed dim of size 2.
  static void concatenateUsingComplexPacking(CTileTensor& ctt1, const CTileTensor& ctt2, int dim);
  /// The inverse: ctt1 and ctt2 (distinct tensors) receive the two halves;
  /// without halve doubled.
  static void deconcatenateUsingComplexPacking(CTileTensor& ctt1,
                                               CTileTensor& ctt2,
                                               int dim,
                                               bool halve);

  // ===== Splitting, merging, slicing =====

  /// The content of the single-tile dim srcDimInd moves into dstDimInd.
  static void specialMergeDimensions(CTileTensor& ctt, int srcDimInd, int dstDimInd);
  /// The tiles of srcDim move into dstDim, of original size 1.
  static void splitDimensionExcessLogical(CTileTensor& ctt, int srcDim, int dstDim);
  /// dim becomes several dims, by metadata alone.
  static void splitDimensionTile(CTileTensor& ctt,
                                 int dim,
                                 const std::vector<int>& newLogicalShape,
                                 const std::vector<int>& newTileShape);
  /// Indices starts[i] .. ends[i] - 1 along dims[i]; a negative start is
  /// refused.
  static CTileTensor getSlice(const CTileTensor& ctt,
                              const std::vector<int>& starts,
                              const std::vector<int>& ends,
                              const std::vector<int>& dims);

private:
  /// Keeps the tiles of res at the positions of the grid of its shape, whose
  /// external sizes may be lower than those of the tiles held: a dim of
  /// original size 1 interleaved over several tiles holds its element in the
  /// first, the others only unused slots.
  static void keepTilesOfShape(CTileTensor& res);
  /// Whether every position of the grid of res's shape has the same flat
  /// index in the grid of the tiles res holds.
  static bool tilesIndexedAsShape(const CTileTensor& res);
  /// The permutation of src by a TTPermutator.
  static CTileTensor permute(const CTileTensor& src,
                             const CoordinatePermutation& map,
                             const TTShape& destShape,
                             double factor);
  static CTileTensor permute(const CTileTensor& src,
                             const FlatIndexPairs& pairs,
                             const TTShape& destShape,
                             double factor);
};

} // namespace vostrine

#endif
