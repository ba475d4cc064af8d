#ifndef VOSTRINE_MATH_TILETENSOR_TTDIAGMATMUL_H
#define VOSTRINE_MATH_TILETENSOR_TTDIAGMATMUL_H

#include "math/impl/TTDiagUtils.h"
#include "math/linear/LinearSchedule.h"

#include <vector>

namespace vostrine {

class CTile;
class CTileTensor;
class TensorIterator;
class TileTensor;

/// Products v^T M of a matrix M held in a diagonalized tile tensor (dims 0
/// and 1; further dims are batch dims) and an encrypted vector tile tensor V
/// (its dim 0 of tile size t0 * t1 runs along M's rows; its other dims match
/// M's batch dims), by the baby-step giant-step method: B = ceil(sqrt(t1))
/// rotations of each vector tile, one raw product per diagonal tile, B - 1
/// rotations of partial sums per result tile, one relinearize and rescale, and
/// an in-tile sum over dim 0.
///
/// Both forms run as a linear transform (LinearSchedule with the stride of
/// the diagonals' storage, LinearTransform): the baby steps of a vector tile
/// from one decomposition of it, the giant steps in Horner's order, products
/// and sums on the team. They add the same products in other orders.
/// A failing product leaves the result as it was.
class TTDiagMatMul
{
public:
  /// Validates the diagonalized matrix shape.
  explicit TTDiagMatMul(const TTShape& matrixShape);

  const TTDiagUtils& getDiagUtils() const { return diag; }

  /// result := the product; M is a CTileTensor or a PTileTensor of the shape
  /// given at construction. One operand may be complex packed in a dim other
  /// than 0; complex packing of dim 0 in both is refused
  /// (std::invalid_argument). Refused operands leave result as it was.
  void computeMatrixVectorMultiplication(CTileTensor& result,
                                         const TileTensor& matrix,
                                         const CTileTensor& vector) const;

  /// The product by the baby steps of a whole dim-0 slice of the vector at a
  /// time (the form used unless the internal flag diagMatVecGpuOptimized is
  /// cleared); result must be an empty tensor of the result shape.
  void computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& result,
                                                     const TileTensor& matrix,
                                                     const CTileTensor& vector) const;

  /// Adds into partial (an unpacked tensor of the result shape) the products
  /// of giant step giantStep for vector tile row vecTile and the matrix tile
  /// position matrixIt (dim 0 at 0); babySteps[x][k] is the x-th vector tile
  /// of that row rotated by k steps. The products of one giant step, for
  /// callers that sum the steps themselves (the forms above run the whole
  /// product as a linear transform).
  void computeMatVecBabySteps(int giantStep,
                              int vecTile,
                              const TensorIterator& matrixIt,
                              const TileTensor& matrix,
                              const TileTensor& vector,
                              const std::vector<std::vector<CTile>>& babySteps,
                              CTileTensor& partial) const;

private:
  TTDiagUtils diag;

  void validate(const TileTensor& matrix, const CTileTensor& vector) const;
  TTShape getResultShape(const TileTensor& matrix, const CTileTensor& vector) const;
  /// The form that rotates the tiles of the vector one at a time.
  void computeByVectorTiles(CTileTensor& result,
                            const TileTensor& matrix,
                            const CTileTensor& vector) const;
  /// The product's terms for the vector's tiles of the given dim-0 slice
  /// (every tile for -1): diagonal d of a result tile is the vector tile
  /// rotated by d * R times the matrix tile of d.
  std::vector<LinearTerm> getTerms(const TileTensor& matrix,
                                   const CTileTensor& vector,
                                   const TTShape& resultShape,
                                   int slice) const;
  /// Adds into result the products of the slice's vector tiles (every tile
  /// for -1), run as a linear transform of baby-step stride B * R.
  void runOnEngine(CTileTensor& result,
                   const TileTensor& matrix,
                   const CTileTensor& vector,
                   int slice,
                   bool lazy) const;
};

} // namespace vostrine

#endif
