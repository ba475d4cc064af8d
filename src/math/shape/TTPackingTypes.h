#ifndef VOSTRINE_MATH_SHAPE_TTPACKINGTYPES_H
#define VOSTRINE_MATH_SHAPE_TTPACKINGTYPES_H

namespace vostrine {

/// The kind of element-wise operation between two tile tensors, which decides
/// how their dimensions must match.
enum ActionType : unsigned
{
  /// Addition and subtraction.
  ADDITIVE_ACTION_TYPE = 0,
  /// Multiplication.
  MULTIPLICATIVE_ACTION_TYPE = 1,
  /// Any other element-wise combination.
  OTHER_ACTION_TYPE = 2
};

/// How the elements of a dimension are spread over its tiles.
enum TTDimTilingMethod : int
{
  /// Element i in tile i / tileSize, slot i % tileSize.
  BASIC_TILING = 0,
  /// Element i in tile i % externalSize, slot i / externalSize.
  INTERLEAVED_TILING = 1
};

/// Features of a dimension that a layout operation may accept.
enum TTDimFlag : int
{
  COMPLEX_PACKED = 0,
  DIAGONALIZED = 1,
  UNKNOWN_UNUSED_SLOTS = 2,
  FULLY_DUPLICATED = 3,
  CUSTOM_DUPLICATED = 4
};

/// The rule that keeps two dimensions from being combined slot by slot.
enum class TTDimMismatch : int
{
  /// They may be combined.
  NONE,
  TILE_SIZE,
  INCOMPLETE,
  DIAGONALIZED,
  /// One side is interleaved, the other is not.
  INTERLEAVING,
  /// Both interleaved, over different numbers of tiles.
  INTERLEAVED_EXTERNAL_SIZE,
  /// Different original sizes, and neither side broadcasts.
  ORIGINAL_SIZE,
  /// An addition with one side complex packed.
  COMPLEX_ADDITION,
  /// A product of two complex-packed sides.
  COMPLEX_BOTH_MULTIPLIED,
  /// A product whose complex-packed side is duplicated.
  COMPLEX_DUPLICATED_MULTIPLIED,
  /// A complex-packed side times a real side that does not broadcast.
  COMPLEX_TIMES_UNBROADCAST,
  /// A complex-packed side in an action other than addition or product.
  COMPLEX_OTHER_ACTION
};

} // namespace vostrine

#endif
