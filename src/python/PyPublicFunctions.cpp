/*
 * Exposes to Python the choice of what a context's public keys support, including a custom list of
 * rotation steps. Most options are plain fields, but steps arrive as any array-like and need care:
 * they are flattened, turned into Python numbers, checked one by one against the 32-bit range and
 * only then stored. Reading them back gives a fresh int32 array.
 */
#include "python/PyBindings.h"
#include "python/PyNumberArrays.h"
#include "python/PyNumpyConversions.h"

#include "hebase/PublicFunctions.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

namespace {

// Kept as long long so that a step is compared at full width, before it is narrowed. Both bounds
// are also exact as doubles, which the float branch relies on.
constexpr long long MIN_STEP = std::numeric_limits<int32_t>::min();
constexpr long long MAX_STEP = std::numeric_limits<int32_t>::max();

// pybind11 turns std::invalid_argument into ValueError. The step is shown by its repr, so the
// message holds the value as Python sees it.
[[noreturn]] void refuseStepOutOfRange(const py::handle& step)
{
  throw std::invalid_argument("Rotation step " + py::repr(step).cast<std::string>() +
                              " is outside the range of a 32-bit signed integer");
}

// Checks the Python value itself: a cast to int32 would silently wrap 2**32 + 1
// into 1.
int rotationStepFrom(const py::handle& step)
{
  // Python's bool is a subclass of int, so True and False are taken here as 1 and 0.
  if (py::isinstance<py::int_>(step)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(step.ptr(), &overflow);
    // The overflow flag must be tested as well as the value: for 2**64 the conversion returns -1
    // and sets the flag, and -1 alone would pass as a valid step.
    if (overflow != 0 || value < MIN_STEP || value > MAX_STEP)
      refuseStepOutOfRange(step);
    return static_cast<int>(value);
  }
  if (py::isinstance<py::float_>(step)) {
    // Floats are truncated, as numpy's forced cast to int32 does.
    const double value = std::trunc(step.cast<double>());
    // The range applies to the truncated value: 2147483647.9 becomes 2147483647 and is accepted,
    // while 2147483648.0 is refused. The isfinite test catches NaN, for which both comparisons are
    // false.
    if (!std::isfinite(value) || value < static_cast<double>(MIN_STEP) ||
        value > static_cast<double>(MAX_STEP))
      refuseStepOutOfRange(step);
    return static_cast<int>(value);
  }
  // An element that is neither an int nor a float raises TypeError, whereas a number out of range
  // raises ValueError.
  throw py::type_error("set_rotation_steps(): cannot convert " +
                       py::repr(step).cast<std::string>() + " to a 32-bit rotation step");
}

// Any array-like (nested lists, arrays of any shape and dtype, a scalar),
// flattened in C order, as NumberInput reads it for a cast into reals (no
// complex numbers, datetimes or timedeltas). Elements become Python ints and
// floats through tolist, so their exact values are checked before narrowing.
std::vector<int> rotationStepsFrom(const py::object& steps)
{
  const std::optional<py::array> numbers = NumberInput::forRealCast(steps);
  if (!numbers)
    throw py::type_error("set_rotation_steps(): cannot convert " +
                         py::repr(steps).cast<std::string>() + " to 32-bit rotation steps");
  // ravel comes first so that tolist gives one flat list: [[1, 2], [3, 4]] becomes 1, 2, 3, 4. It
  // also turns a scalar into a list of one element, where tolist on a 0-d array would return a
  // bare number.
  py::list elements = numbers->attr("ravel")().attr("tolist")();
  std::vector<int> result;
  result.reserve(elements.size());
  for (const py::handle& element : elements)
    result.push_back(rotationStepFrom(element));
  // Returned only once every element has passed; one bad element throws and discards the steps
  // gathered so far.
  return result;
}

// The array owns a copy, so writing into it leaves the stored steps as they are; a change has to
// go through set_rotation_steps.
py::array_t<int32_t> rotationStepsArray(const PublicFunctions& pf)
{
  return toNumpy(pf.rotationSteps);
}

} // namespace

void bindPublicFunctions(py::module_& m)
{
  py::enum_<RotationSetType>(
      m, "RotationSetType", "A type describing the set of rotations supported by an HeContext.")
      .value("NO_ROTATIONS", NO_ROTATIONS, "Rotations are not supported.")
      .value("DEFAULT_ROTATIONS", DEFAULT_ROTATIONS,
             "The default rotation set of the used HeContext is supported.")
      .value("CUSTOM_ROTATIONS", CUSTOM_ROTATIONS, "A user-specified rotation set is supported.");

  py::enum_<ConjugationSupport>(m, "ConjugationSupport",
                                "A type describing the conjugation support of an HeContext.")
      .value("FALSE", FALSE, "Conjugation is not supported.")
      .value("DEFAULT", DEFAULT,
             "Conjugation support is set to the default option for the used library.")
      .value("TRUE", TRUE, "Conjugation is supported.");

  // Registered after both enums, so that docstring signatures can show their Python names.
  // SaveableBasic must already be known as the base.
  py::class_<PublicFunctions, SaveableBasic, std::shared_ptr<PublicFunctions>>(
      m, "PublicFunctions",
      "A struct specifying the functionalities that should be supported by the public keys of "
      "an HeContext.")
      .def(py::init<>(),
           "Constructor. Creates a PublicFunctions with support for default functionalities.")
      .def_readwrite("encrypt", &PublicFunctions::encrypt,
                     "Whether the public keys should support encryption.")
      .def_readwrite("relinearize", &PublicFunctions::relinearize,
                     "Whether the public keys should support relinearization.")
      .def_readwrite("rotate", &PublicFunctions::rotate,
                     "The type of the supported rotation set (see RotationSetType).")
      .def_readwrite("conjugate", &PublicFunctions::conjugate,
                     "Whether the public keys should support conjugation.")
      .def(
          "set_rotation_steps",
          [](PublicFunctions& pf, const py::object& steps) {
            // The conversion finishes before the assignment, so an error keeps the earlier steps.
            // Only the steps change: rotate is left alone, and the caller sets it to
            // CUSTOM_ROTATIONS separately.
            pf.rotationSteps = rotationStepsFrom(steps);
          },
          py::arg("rotation_steps"), R"(
           Sets the set of rotation offsets that can be performed with one step.
           A non-empty set is supported only if rotate is CUSTOM_ROTATIONS.

           :param rotation_steps: The rotation offsets; each must fit a 32-bit
                                  signed integer (ValueError otherwise).
           :type rotation_steps: numpy.ndarray[numpy.int32]
           )")
      .def("get_rotation_steps", &rotationStepsArray, R"(
           When rotate is CUSTOM_ROTATIONS, returns the set of rotation offsets
           that can be performed with one step.

           :rtype: numpy.ndarray[numpy.int32]
           )")
      .def("clear", &PublicFunctions::clear, "Turns off support for all functionalities.");
}

} // namespace vostrine
