/*
 * Exposes polynomial evaluation and approximations of functions such as the inverse, sigmoid and
 * sign on encrypted tile tensors. Two styles are offered. The in-place methods first detach Python
 * views into the tensor and then overwrite it, while inverse_positive and compare leave their
 * inputs alone and return a new tensor that keeps the context alive. The evaluator itself holds on
 * to the context it was built with.
 */
#include "python/PyBindings.h"

#include "python/PyNumpyConversions.h"
#include "python/PyTileSupport.h"
#include "python/PyTileTensorSupport.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/functions/EvalType.h"
#include "math/functions/SigmoidType.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TileTensor.h"

#include <memory>
#include <utility>
#include <vector>

namespace vostrine {

namespace {

using EvaluatorClass = py::class_<TTFunctionEvaluator, std::unique_ptr<TTFunctionEvaluator>>;

/// The elements of the whole array in C order.
std::vector<double> toDoubleVector(const DoubleArray& array)
{
  // Reads size() consecutive doubles from data(), so the array must be contiguous and in C order.
  // Used as coefficients, [[1, 2], [3, 4]] gives 1, 2, 3, 4, which means 1 + 2x + 3x^2 + 4x^3.
  return std::vector<double>(array.data(), array.data() + array.size());
}

/// A binding of an in-place operation on src: views into src become copies
/// first, since the operation replaces its tiles.
template <typename... A>
auto inPlace(void (TTFunctionEvaluator::*method)(CTileTensor&, A...) const)
{
  return [method](const TTFunctionEvaluator& self, CTileTensor& src, A... args) {
    // This must run before the operation, because afterwards the old tiles are no longer there to
    // copy. If the operation then throws, the views have already become copies.
    detachViewsInto(src);
    (self.*method)(src, std::forward<A>(args)...);
  };
}

} // namespace

// The EvalType enum must be registered before this runs, since the default MIN_DEPTH is converted
// to a Python object during the definition. For sign_in_place, max_abs_val scales the input first:
// with 10, a slot holding 5 is treated as 0.5.
void bindTTFunctionEvaluator(py::module_& m)
{
  EvaluatorClass c(m, "TTFunctionEvaluator", R"(
      Evaluates polynomials and approximations of non-linear functions on every
      slot of an encrypted tile tensor.
      )");
  // Keeps he alive as long as the evaluator, which works on that context in later calls.
  c.def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
       :type he: HeContext
       )")
      .def(
          "inverse_positive",
          [](const TTFunctionEvaluator& self, const CTileTensor& src, double lower, double upper,
             int bitResolution) {
            // The library method works in place, so it is given a copy and src stays as it was. No
            // views need detaching, because nothing in Python can refer to this new tensor yet.
            CTileTensor res(src);
            // With bounds 1 and 9, q is |1 - 2 * 1 / 10| = 0.8. A resolution of 1 gives 0.8^2 =
            // 0.64, which is above the permitted 1/2, while 2 gives 0.8^4, about 0.41, and is
            // enough. The default 5 gives 0.8^32, about 0.0008.
            self.inversePositive(res, lower, upper, bitResolution);
            return res;
          },
          py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"),
          py::arg("bit_resolution") = 5, keep_tensor_context_alive<0, 2>(), R"(
       An approximation of 1/src for values in [lower_bound, upper_bound],
       lower_bound positive; src is unchanged. Its relative error is at most
       q^(2^bit_resolution), q the largest |1 - 2 x / (lower_bound + upper_bound)|
       on the bounds.

       :type src: CTileTensor
       :type lower_bound: float
       :type upper_bound: float
       :param bit_resolution: More steps give a more accurate result at the cost of
           more levels (default 5); it must bring the relative error to at most 1/2.
       :type bit_resolution: int
       :rtype: CTileTensor
       :raises ValueError: when the bounds or the resolution are invalid, or src has
           fewer levels than the approximation needs.
       )")
      .def(
          "poly_eval_in_place",
          [](const TTFunctionEvaluator& self, CTileTensor& src, const DoubleArray& coefs,
             EvalType type) {
            // Written out without the inPlace helper because the numpy coefficients must first
            // become a std::vector. The views are detached here for the same reason as there. The
            // overload with encrypted coefficients shares the Python name, and pybind11 picks
            // between them by the argument types.
            detachViewsInto(src);
            self.polyEvalInPlace(src, toDoubleVector(coefs), type);
          },
          py::arg("src"), py::arg("coefs"), py::arg("type") = MIN_DEPTH, R"(
       Evaluates a polynomial on every slot, in place.

       :type src: CTileTensor
       :param coefs: The coefficients, lowest degree first (read in C order).
       :type coefs: numpy.ndarray[numpy.float64]
       :param type: The evaluation method (default MIN_DEPTH).
       :type type: EvalType
       )")
      .def("poly_eval_in_place",
           inPlace(static_cast<void (TTFunctionEvaluator::*)(
                       CTileTensor&, const std::vector<CTile>&, bool) const>(
               &TTFunctionEvaluator::polyEvalInPlace)),
           py::arg("src"), py::arg("coefs"), py::arg("normalized") = false, R"(
       Evaluates a polynomial with encrypted coefficients on every slot, in place.

       :type src: CTileTensor
       :param coefs: The coefficients, lowest degree first.
       :type coefs: CTileVector
       :param normalized: Whether a leading coefficient 1 follows the given ones
           (default False).
       :type normalized: bool
       )")
      .def("pow_in_place", inPlace(&TTFunctionEvaluator::powInPlace), py::arg("src"),
           py::arg("degree"), R"(
       Raises every slot to a power, in place.

       :type src: CTileTensor
       :param degree: A non-negative power.
       :type degree: int
       )")
      .def("sigmoid_in_place", inPlace(&TTFunctionEvaluator::sigmoidInPlace), py::arg("src"),
           py::arg("type"), R"(
       Applies a polynomial approximation of the sigmoid, in place.

       :type src: CTileTensor
       :type type: SigmoidType
       )")
      .def("sign_in_place", inPlace(&TTFunctionEvaluator::signInPlace), py::arg("src"),
           py::arg("gRep"), py::arg("fRep"), py::arg("max_abs_val") = 1.0,
           py::arg("binary_res") = false, R"(
       Applies an approximation of the sign of src / max_abs_val, in place.

       :type src: CTileTensor
       :param gRep: Repetitions of the first component polynomial.
       :type gRep: int
       :param fRep: Repetitions of the second component polynomial.
       :type fRep: int
       :param max_abs_val: A bound on the absolute values of src (default 1).
       :type max_abs_val: float
       :param binary_res: Whether the result is mapped to [0, 1] (default False).
       :type binary_res: bool
       )")
      .def("compare", &TTFunctionEvaluator::compare, py::arg("a"), py::arg("b"), py::arg("g_rep"),
           py::arg("f_rep"), py::arg("max_diff"), keep_tensor_context_alive<0, 2>(), R"(
       About 1 where a > b and about 0 where a < b.

       :type a: CTileTensor
       :param b: A CTileTensor or a PTileTensor.
       :type b: TileTensor
       :type g_rep: int
       :type f_rep: int
       :param max_diff: A bound on the absolute values of a - b.
       :type max_diff: float
       :rtype: CTileTensor
       )");
}

} // namespace vostrine
