/*
 * Exposes one static reordering operation on encrypted tile tensors to Python. The call converts
 * the Python list to a vector<int>, forwards the arguments unchanged, and ties the new tensor to
 * the context object of its input.
 */
#include "python/PyBindings.h"
#include "python/PyTileTensorSupport.h"

#include "math/layout/TTRemapOps.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"

#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace vostrine {

void bindTTRemapOps(py::module_& m)
{
  // No init is bound, so calling TTRemapOps() from Python raises a TypeError; the class serves as
  // a namespace.
  py::class_<TTRemapOps, std::shared_ptr<TTRemapOps>>(m, "TTRemapOps", R"(
      Layout changes of encrypted tile tensors. Its operations are static;
      the class has no instances.
      )")
      .def_static(
          "get_reorder_dims_and_modify_tile_layout",
          [](const CTileTensor& ctt, const std::vector<int>& dimOrder, const TTShape& newTileLayout,
             double factor, bool alwaysUsePermutator) {
            // Entry i of dimOrder names the source of result dimension i: for a ctt with
            // dimensions (a, b), [1, -1, 0] gives (b, 1, a). The list arrives as a copy made
            // through pybind11/stl.h. In the policy <0, 1>, 0 is the result and 1 is ctt, since a
            // static method has no self to take the first place.
            return TTRemapOps::getReorderDimsAndModifyTileLayout(ctt, dimOrder, newTileLayout,
                                                                 factor, alwaysUsePermutator);
          },
          py::arg("ctt"), py::arg("dim_order"), py::arg("new_tile_layout"), py::arg("factor") = 1,
          py::arg("always_use_permutator") = false, keep_tensor_context_alive<0, 1>(), R"(
       A new tile tensor whose dimension i holds dimension dim_order[i] of ctt
       (-1: a new dimension of size 1), laid out with the tile sizes and
       interleaving of new_tile_layout, its values multiplied by factor.
       Dimensions of ctt not named in dim_order must have size 1.

       :param ctt: The tile tensor to reorder.
       :type ctt: CTileTensor
       :param dim_order: For each dimension of the result, the dimension of ctt
           it takes, or -1.
       :type dim_order: list of int
       :param new_tile_layout: The tile layout of the result: incomplete
           dimensions with the same number of slots per tile as ctt.
       :type new_tile_layout: TTShape
       :param factor: A factor folded into the masks of the reordering (default 1).
       :type factor: float
       :param always_use_permutator: Whether the general permutation is used
           even where moving one dimension would do (default False).
       :type always_use_permutator: bool
       :rtype: CTileTensor
       :raises ValueError: If ctt is diagonalized or complex packed.
       :raises RuntimeError: If the arguments do not describe such a reordering.
       )");
}

} // namespace vostrine
