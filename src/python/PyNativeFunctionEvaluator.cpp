/*
 * Exposes the evaluator to Python, raising powers in place but returning products as new tiles. An
 * evaluator keeps the context it was built from alive through keep_alive<1, 2>, where 1 is the new
 * object and 2 its he argument.
 */
#include "python/PyBindings.h"
#include "python/PyTileSupport.h"

#include "hebase/CTile.h"
#include "hebase/NativeFunctionEvaluator.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace vostrine {

namespace {

// Turns the C++ output parameter into a return value; the evaluator comes first so that pybind11
// can bind this as a method.
CTile totalProduct(const NativeFunctionEvaluator& evaluator,
                   const std::vector<CTile>& v,
                   HeContext& he)
{
  // Checked before any tile is created; pybind11 raises this exception in Python as ValueError.
  if (v.empty())
    throw std::invalid_argument("Empty multiplicands vector");
  // The result is built on the he passed in, not on a context taken from the evaluator.
  CTile result(he);
  evaluator.totalProduct(result, v);
  return result;
}

} // namespace

void bindNativeFunctionEvaluator(py::module_& m)
{
  py::class_<NativeFunctionEvaluator, std::unique_ptr<NativeFunctionEvaluator>>(
      m, "NativeFunctionEvaluator", R"(
      Class for holding functions supplied directly by underlying schemes.
      )")
      .def(py::init<HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
           A constructor from HeContext, constructs an empty object.

           :param he: The heContext.
           :type he: HeContext
           )")
      .def("power_in_place", &NativeFunctionEvaluator::powerInPlace, py::arg("c"), py::arg("p"),
           R"(
           Raises every slot in given CTile to the power of p, in place.

           :param c: CTile to work on.
           :type c: CTile
           :param p: power to raise by.
           :type p: int
           )")
      .def("total_product", &totalProduct, py::arg("v"), py::arg("he"), keep_context_alive<0>(),
           R"(
           Compute product of given vector of CTiles elementwise.
           Does so in a depth-efficient manner.

           :param v: Vector of CTiles to multiply together.
           :type v: CTileVector
           :param he: The HeContext.
           :type he: HeContext
           :return: The multiplication result.
           :rtype: CTile
           )");
}

} // namespace vostrine
