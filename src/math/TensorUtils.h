#ifndef VOSTRINE_MATH_TENSORUTILS_H
#define VOSTRINE_MATH_TENSORUTILS_H

// Boost 1.74's tensor headers write "inline template<...>", which GCC 12
// refuses; an empty BOOST_UBLAS_INLINE (its own documented switch) avoids it.
// Member functions defined in class stay inline regardless.
#ifndef BOOST_UBLAS_INLINE
#define BOOST_UBLAS_INLINE
#endif
#include <boost/numeric/ublas/tensor/extents.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace vostrine {

/// Static shape helpers of the dense and tile tensors.
class TensorUtils
{
public:
  using Extents = boost::numeric::ublas::basic_extents<std::size_t>;

  /// The shape as uBLAS extents. Fewer than two sizes or a size 0 throw
  /// std::length_error (from uBLAS); a negative size throws std::invalid_argument.
  static Extents getExtents(const std::vector<int>& shape);
  /// Same as getExtents.
  static Extents toExtents(const std::vector<int>& shape);

  /// The element count of a shape read from a saved record. A negative size,
  /// a size 0 at order 2 or more (which no tensor of that order has) or more
  /// than INT_MAX elements throws std::runtime_error "Input stream is
  /// corrupt: ...", the loaders' refusal of a corrupt record.
  static int loadedElementCount(const std::vector<int>& shape);

  /// Throws std::runtime_error "Expecting shape ... but found ..." unless both
  /// shapes have the same length and every expected size equals the actual one
  /// or the wildcard.
  static void assertShapeEquals(const std::vector<int>& expected,
                                const std::vector<int>& actual,
                                int wildcard);

  /// "[2,3]"; sizes equal to the wildcard print as "any".
  static std::string shapeToString(const std::vector<int>& shape, int wildcard);
};

} // namespace vostrine

#endif
