/*
 * Exposes FunctionEvaluator to Python along with the two enums EvalType and SigmoidType. An
 * evaluator is built from an HeContext, which has to outlive it, and its methods then take CTiles
 * and plain numbers. Where the C++ method writes through an output argument, as for the inverse
 * and the one-hot indicators, a small wrapper supplies the output object and returns it, so Python
 * sees an ordinary return value. compareInPlace is bound directly and leaves its result in the
 * first operand. The comparison docs are assembled from shared strings when the library is loaded,
 * before the binding function runs.
 */
#include "python/PyBindings.h"
#include "python/PyNumpyConversions.h"
#include "python/PyTileSupport.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/functions/EvalType.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/SigmoidType.h"

#include <memory>
#include <string>
#include <vector>

namespace vostrine {

namespace {

// Without export_values(), the values are reached through the type, as EvalType.MIN_DEPTH, and
// don't become names of the module itself. The enum hangs on the module and not on
// FunctionEvaluator, so other bindings can use it without going through that class.
void bindEvalType(py::module_& m)
{
  py::enum_<EvalType>(m, "EvalType", "The type specifies a polynomial evaluation algorithm.")
      .value("PATERSONSTOCKMAYER", PATERSONSTOCKMAYER,
             "Evaluation by the Paterson-Stockmeyer algorithm. Internal measurements found "
             "the other methods faster in the tested scenarios.")
      .value("EFFICIENT_POWERS", EFFICIENT_POWERS,
             "Reuses computed powers. Needs fewer multiplications than MIN_DEPTH, but may "
             "consume one more chain index.")
      .value("MIN_DEPTH", MIN_DEPTH,
             "Minimises the multiplication depth. May need more multiplications than "
             "EFFICIENT_POWERS. The default method, recommended in most cases.")
      .value("NUMERICAL_STABILITY", NUMERICAL_STABILITY,
             "Better numerical stability at the cost of slower computation. May consume one "
             "more chain index than MIN_DEPTH. Recommended for high-degree polynomials or "
             "very small coefficients.");
}

void bindSigmoidType(py::module_& m)
{
  py::enum_<SigmoidType>(m, "SigmoidType",
                         "The type specifies the polynomial degree of a sigmoid approximation.")
      .value("SIGMOID_DEGREE_3_POLYNOMIAL", SIGMOID_DEGREE_3_POLYNOMIAL,
             "Degree-3 polynomial approximation of the sigmoid for the range [-7, 7].")
      .value("SIGMOID_DEGREE_7_POLYNOMIAL", SIGMOID_DEGREE_7_POLYNOMIAL,
             "Degree-7 polynomial approximation of the sigmoid for the range [-7.7, 7.7].")
      .value("SIGMOID_DEGREE_9_POLYNOMIAL", SIGMOID_DEGREE_9_POLYNOMIAL,
             "Degree-9 polynomial approximation of the sigmoid for the range [-7.8, 7.8].");
}

/// The operands of the two comparisons, documented once.
const std::string compareOperandsDoc = R"(
           :type a: CTile
           :param b: The second operand.
           :type b: Tile
           :param g_rep: Repetitions of the giant-step sign polynomial (see sign).
           :type g_rep: int
           :param f_rep: Repetitions of the baby-step sign polynomial (see sign).
           :type f_rep: int
           :param max_possible_abs_of_diff: An upper bound on the absolute value of a - b;
               a tighter bound gives a more accurate result.
           :type max_possible_abs_of_diff: float
)";

// Must stay below compareOperandsDoc: strings at namespace scope in one source file are
// initialized in order of definition, and this one reads the other while being built. The shared
// text starts with a line break and the type of a, so the text put before it has to end with the
// param line of a.
const std::string compareInPlaceDoc = R"(
           Compares two numbers by computing sign(a - b), in place of a: the result is 1
           where a > b, 0 where a < b and 0.5 where they are equal.

           :param a: The first operand; receives the result.)" +
                                      compareOperandsDoc + "           ";

// The same order of definition applies here. The shared part ends with a line break, so the return
// section continues on a line of its own and carries its own indentation.
const std::string compareDoc = R"(
           Compares two numbers by computing sign(a - b): the result is 1 where a > b, 0
           where a < b and 0.5 where they are equal. a is left unchanged.

           :param a: The first operand.)" + compareOperandsDoc +
                               R"(           :return: The comparison result.
           :rtype: CTile
           )";

// The C++ call replaces its argument by the inverse, so the work is done on a copy and the
// caller's src keeps its values. By the bound given in the Python doc, bounds 1 and 3 give q = |1
// - 2/4| = 0.5, and bit_resolution 5 gives a relative error of at most 0.5^32, about 2.3e-10. The
// scaling 2 / (1 + 3) = 0.5 is no integer, so this takes 5 + 2 = 7 levels.
CTile inversePositive(const FunctionEvaluator& fe,
                      const CTile& src,
                      double lowerBound,
                      double upperBound,
                      int bitResolution)
{
  CTile res(src);
  fe.inversePositive(res, lowerBound, upperBound, bitResolution);
  return res;
}

// Turns the output argument of FunctionEvaluator::oneHot into a returned list, and the NumPy input
// into the vector it expects.
std::vector<CTile> oneHot(const FunctionEvaluator& fe,
                          const CTile& src,
                          const DoubleArray& possibleValues)
{
  // Reads size() consecutive doubles from data(), so DoubleArray has to be contiguous. size()
  // counts the elements over all dimensions: a 2 by 3 array is taken as six values in memory
  // order. An empty array gives an empty vector.
  const std::vector<double> values(possibleValues.data(),
                                   possibleValues.data() + possibleValues.size());
  std::vector<CTile> res;
  fe.oneHot(res, src, values);
  return res;
}

} // namespace

void bindFunctionEvaluator(py::module_& m)
{
  bindEvalType(m);
  bindSigmoidType(m);

  // The holder is a unique_ptr, so the Python object is the sole owner of its evaluator; the
  // factory below has to return the same kind of pointer.
  py::class_<FunctionEvaluator, std::unique_ptr<FunctionEvaluator>>(m, "FunctionEvaluator", R"(
      Evaluates the available functions on CTiles, such as the approximate inverse.
      )")
      .def(py::init([](const HeContext& he) {
             // The verbosity is fixed here and isn't a parameter in Python. keep_alive<1, 2> ties
             // the context, argument 2, to the new evaluator, argument 1, so dropping the last
             // Python name of the context doesn't destroy it under the evaluator.
             return std::make_unique<FunctionEvaluator>(he, VERBOSITY_NONE);
           }),
           py::arg("he"), py::keep_alive<1, 2>(), R"(
           A constructor from HeContext.

           :param he: The heContext.
           :type he: HeContext
           )")
      .def("inverse_positive", &inversePositive, py::arg("src"), py::arg("lower_bound"),
           py::arg("upper_bound"), py::arg("bit_resolution") = 5, keep_context_alive<0>(), R"(
           Computes an approximation of 1/src. src must lie between lower_bound and
           upper_bound, and lower_bound must be positive. The tighter the bounds, the
           more accurate the result: its relative error is at most q^(2^bit_resolution),
           q the largest |1 - 2 x / (lower_bound + upper_bound)| on the bounds.

           :param src: The ciphertext to invert.
           :type src: CTile
           :param lower_bound: A lower bound on the values of src.
           :type lower_bound: float
           :param upper_bound: An upper bound on the values of src.
           :type upper_bound: float
           :param bit_resolution: A higher value gives a more accurate result at the cost
               of more multiplication depth (bit_resolution levels, and one for each of
               the two scalings unless 2 / (lower_bound + upper_bound) is an integer). It
               must bring the relative error to at most 1/2. Defaults to 5.
           :type bit_resolution: int
           :return: The approximate inverse.
           :rtype: CTile
           :raises ValueError: when the bounds or the resolution are invalid, or src has
               fewer levels than the approximation needs.
           )")
      .def("compareInPlace", &FunctionEvaluator::compareInPlace, py::arg("a"), py::arg("b"),
           py::arg("g_rep"), py::arg("f_rep"), py::arg("max_possible_abs_of_diff"), compareInPlaceDoc.c_str())
      .def("compare", &FunctionEvaluator::compare, py::arg("a"), py::arg("b"), py::arg("g_rep"),
           py::arg("f_rep"), py::arg("max_possible_abs_of_diff"), keep_context_alive<0>(), compareDoc.c_str())
      .def("sign", &FunctionEvaluator::sign, py::arg("a"), py::arg("g_rep"), py::arg("f_rep"),
           py::arg("max_abs_val") = 1.0, py::arg("binary_res") = false, keep_context_alive<0>(),
           R"(
           The approximate sign of a, computed by composing two degree-7 polynomials: g
           repeated g_rep times and f repeated f_rep times.

           :param a: The values, in [-max_abs_val, max_abs_val].
           :type a: CTile
           :param g_rep: Repetitions of g.
           :type g_rep: int
           :param f_rep: Repetitions of f.
           :type f_rep: int
           :param max_abs_val: An upper bound on the absolute values of a. Defaults to 1.
           :type max_abs_val: float
           :param binary_res: When true the result is close to 0 for negative and close to
               1 for positive values; when false (the default) close to -1 and 1.
           :type binary_res: bool
           :return: The approximate sign.
           :rtype: CTile
           )")
      .def("one_hot", &oneHot, py::arg("src"), py::arg("possible_values"),
           keep_context_alive<0>(), R"(
           Given a ciphertext src and a list of the values it may hold, computes one
           indicator ciphertext per possible value: the i-th indicator holds 1 in slot j
           only if src[j] equals possible_values[i], and 0 otherwise.

           :param src: The ciphertext.
           :type src: CTile
           :param possible_values: The distinct values src may hold.
           :type possible_values: numpy.ndarray
           :return: The indicators, one per possible value.
           :rtype: CTileVector
           )");
}

} // namespace vostrine
