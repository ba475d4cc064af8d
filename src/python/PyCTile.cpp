/*
 * Gives Python the ciphertext class CTile. bindCTile registers the class over its base Tile and
 * passes the one class object through a series of helpers, each adding a group of methods:
 * construction and copying, arithmetic between tiles, arithmetic with scalars, ciphertext upkeep,
 * and device and state queries. Most entries are pointers to CTile members, so a Python call lands
 * directly in the C++ method; lambdas appear only where arguments or results need adapting.
 * In-place operations change the receiver, while copies and the get_ forms of conjugation and
 * multiplication yield a new CTile and carry a lifetime policy for its context.
 */
#include "python/PyBindings.h"
#include "python/PyTileSupport.h"

#include "hebase/CTile.h"
#include "hebase/PTile.h"

#include <pybind11/complex.h>

#include <complex>
#include <memory>
#include <string>

namespace vostrine {

namespace {

using Complex = std::complex<double>;

// CTile(src), copy.copy and copy.deepcopy all run the C++ copy constructor, so what two copies
// share is decided there and not in these bindings. The deepcopy binding ignores the memo
// dictionary it receives. That loses nothing under copy.deepcopy, which records the result in the
// memo itself: a tile that occurs twice in one list is copied once, and both places in the new
// list refer to that copy.
void bindConstruction(py::class_<CTile, Tile, std::shared_ptr<CTile>>& c)
{
  // In keep_alive<1, 2>, 1 is the object under construction and 2 the first argument, so the
  // Python context lives at least as long as the tile made from it. The copying forms receive a
  // source tile and no context, so this policy has nothing to name there and they use
  // keep_context_alive instead: 1 on the constructor and 0 on functions that return the tile,
  // matching pybind11's numbering. A new binding that returns a fresh CTile needs such a policy
  // too.
  c.def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
       A constructor from HeContext, constructs an empty object.

       :param he: The heContext.
       :type he: HeContext
       )")
      .def(py::init([](const CTile& src) { return std::make_shared<CTile>(src); }),
           py::arg("src"), keep_context_alive<1>(), R"(
       Copy constructor.

       :param src: Object to copy.
       :type src: CTile
       )")
      .def("__copy__", [](const CTile& self) { return CTile(self); }, keep_context_alive<0>())
      .def(
          "__deepcopy__", [](const CTile& self, const py::dict&) { return CTile(self); },
          keep_context_alive<0>());
}

// The typed methods and the _tile forms differ in what Python may pass. One that takes a CTile
// turns a PTile away with TypeError while pybind11 is still converting arguments, before the C++
// method runs; the _tile forms accept the base class and leave the choice to C++. The _raw names
// bind C++ members of their own, not a flag on the plain ones. Code that switches from multiply to
// multiply_raw has to consider relinearize and rescale itself, since only the non-raw
// multiplication is documented as doing both.
void bindTileArithmetic(py::class_<CTile, Tile, std::shared_ptr<CTile>>& c)
{
  // Only get_conjugate and get_multiply in this chain carry keep_context_alive<0>, because they
  // hand a new tile to Python; the others work on a receiver whose lifetime was settled when it
  // was created. As an example of the direction of rotate, take 8 slots and n = 3: slot 5 moves to
  // slot 2, and slot 0 wraps round to slot 5, since 0 - 3 + 8 = 5.
  c.def("conjugate", &CTile::conjugate, R"(
       Conjugates contents of this CTile in place, elementwise.
       For non-complex numbers this has no effect.
       See conjugate_raw() for the raw operation of the scheme.
       )")
      .def("get_conjugate", &CTile::getConjugate, keep_context_alive<0>(), R"(
       Returns the result of conjugating contents of this CTile,
       elementwise. This CTile is left unchanged.

       :rtype: CTile
       )")
      .def("conjugate_raw", &CTile::conjugateRaw, "See conjugate().")
      .def("add", &CTile::add, py::arg("other"), R"(
       Add content of another ciphertext to this one, elementwise.
       Result is stored in place.
       See add_raw() for the raw operation of the scheme.

       :param other: Other ciphertext to add.
       :type other: CTile
       )")
      .def("add_raw", &CTile::addRaw, py::arg("other"), R"(
       See add().

       :param other: Other ciphertext to add.
       :type other: CTile
       )")
      .def("add_tile", &CTile::addTile, py::arg("other"), R"(
       Calls add(CTile) or add_plain(PTile) depending on
       argument type.

       :param other: Other object to add.
       :type other: Tile
       )")
      .def("add_tile_raw", &CTile::addTileRaw, py::arg("other"), R"(
       See add_tile().

       :param other: Other object to add.
       :type other: Tile
       )")
      .def("sub_tile", &CTile::subTile, py::arg("other"), R"(
       Calls sub(CTile) or sub_plain(PTile) depending on
       argument type.

       :param other: Other object to subtract.
       :type other: Tile
       )")
      .def("sub_tile_raw", &CTile::subTileRaw, py::arg("other"), R"(
       See sub_tile().

       :param other: Other object to subtract.
       :type other: Tile
       )")
      .def("multiply_tile", &CTile::multiplyTile, py::arg("other"), R"(
       Calls multiply(CTile) or multiply_plain(PTile) depending on
       argument type.

       :param other: Other object to multiply.
       :type other: Tile
       )")
      .def("multiply_tile_raw", &CTile::multiplyTileRaw, py::arg("other"), R"(
       See multiply_tile().

       :param other: Other object to multiply.
       :type other: Tile
       )")
      .def("multiply", &CTile::multiply, py::arg("other"), R"(
       Multiply another ciphertext with this one, elementwise.
       Result is stored in place.
       See multiply_raw() for the raw operation of the scheme.

       :param other: Other ciphertext to multiply.
       :type other: CTile
       )")
      .def("multiply_raw", &CTile::multiplyRaw, py::arg("other"), R"(
       See multiply().

       :param other: Other ciphertext to multiply.
       :type other: CTile
       )")
      .def("get_multiply", &CTile::getMultiply, py::arg("other"), keep_context_alive<0>(), R"(
       Returns the result of multiplication of this and other
       CTile. Relies on CTile::multiply(). Both operands are left unchanged.

       :param other: Other ciphertext to multiply.
       :type other: CTile
       :rtype: CTile
       )")
      .def("sub", &CTile::sub, py::arg("other"), R"(
       Subtract the content of another CTile from this one, element-wise.
       Result is stored in place.
       See sub_raw() for the raw operation of the scheme.

       :param other: Other ciphertext to sub.
       :type other: CTile
       )")
      .def("sub_raw", &CTile::subRaw, py::arg("other"), R"(
       See sub().

       :param other: Other ciphertext to sub.
       :type other: CTile
       )")
      .def("add_plain", &CTile::addPlain, py::arg("other"), R"(
       Add content of another PTile to this one, elementwise.
       Result is stored in place.
       See add_plain_raw() for the raw operation of the scheme.

       :param other: Other PTile to add.
       :type other: PTile
       )")
      .def("add_plain_raw", &CTile::addPlainRaw, py::arg("other"), R"(
       See add_plain().

       :param other: Other PTile to add.
       :type other: PTile
       )")
      .def("sub_plain", &CTile::subPlain, py::arg("other"), R"(
       Subtract the content of a PTile from this one, elementwise.
       Result is stored in place.
       See sub_plain_raw() for the raw operation of the scheme.

       :param other: Other PTile to sub.
       :type other: PTile
       )")
      .def("sub_plain_raw", &CTile::subPlainRaw, py::arg("other"), R"(
       See sub_plain().

       :param other: Other PTile to sub.
       :type other: PTile
       )")
      .def("multiply_plain", &CTile::multiplyPlain, py::arg("other"), R"(
       Multiply this CTile by a PTile, elementwise.
       Result is stored in place.
       See multiply_plain_raw() for the raw operation of the scheme.

       :param other: Other PTile to multiply.
       :type other: PTile
       )")
      .def("multiply_plain_raw", &CTile::multiplyPlainRaw, py::arg("other"), R"(
       See multiply_plain().

       :param other: Other PTile to multiply.
       :type other: PTile
       )")
      .def("square", &CTile::square, R"(
       squares contents of this CTile in place, elementwise.
       See square_raw() for the raw operation of the scheme.
       )")
      .def("square_raw", &CTile::squareRaw, "See square().")
      .def("rotate", &CTile::rotate, py::arg("n"), R"(
       Rotate left.
       For an offset of n, the element at slots 10 will move to slot 10-n.
       The first n elements are rotated back to be last.

       :param n: Rotate offset.
       :type n: int
       )")
      .def("multiply_by_changing_scale", &CTile::multiplyByChangingScale, py::arg("factor"), R"(
       Multiply this ciphertext by a scalar double value, elementwise, by a
       light-weight scale changing. This operation is extremely fast, but it
       is not available for all schemes, and may cause mismatching scales in
       later operations.

       :param factor: factor to multiply with.
       :type factor: float
       :raises RuntimeError: If not supported.
       )");
}

// pybind11 tries the overloads of a name in the order they are registered, first without implicit
// conversions and then, if none fits, once more with them. The order in this chain therefore
// matters for a number that several overloads could accept after conversion, and it is not the
// same for both names: add_scalar lists complex, double, integer, while multiply_scalar lists
// integer, complex, double. multiply_scalar_raw has no integer form, so a Python int can reach it
// only as a complex or double value. overload_cast picks the C++ overload by its parameter list;
// in the lambdas the type of scalar.value picks it.
void bindScalarArithmetic(py::class_<CTile, Tile, std::shared_ptr<CTile>>& c)
{
  // The integer forms take a StrictInt, so that no floating value (a numpy
  // float32 included) is ever truncated on its way to an integer operation.
  c.def("add_scalar", py::overload_cast<const Complex&>(&CTile::addScalar), py::arg("scalar"),
        R"(
       Adds a complex scalar value to all slots in this ciphertext.

       :param scalar: complex value to add.
       :type scalar: complex
       )")
      .def("add_scalar", py::overload_cast<double>(&CTile::addScalar), py::arg("scalar"), R"(
       Adds a double scalar value to all slots in this ciphertext.

       :param scalar: double value to add.
       :type scalar: float
       )")
      .def(
          "add_scalar", [](CTile& self, StrictInt scalar) { self.addScalar(scalar.value); },
          py::arg("scalar"), R"(
       Adds an integer scalar value to all slots in this ciphertext.

       :param scalar: integer value to add.
       :type scalar: int
       )")
      .def(
          "multiply_scalar",
          [](CTile& self, StrictInt scalar) { self.multiplyScalar(scalar.value); },
          py::arg("scalar"), R"(
       Multiplies all slots in this ciphertext with an integer scalar value.

       :param scalar: integer value to multiply with.
       :type scalar: int
       )")
      .def("multiply_scalar", py::overload_cast<const Complex&>(&CTile::multiplyScalar),
           py::arg("scalar"), R"(
       Multiplies all slots in this ciphertext with a complex scalar value.

       :param scalar: complex value to multiply with.
       :type scalar: complex
       )")
      .def("multiply_scalar", py::overload_cast<double>(&CTile::multiplyScalar),
           py::arg("scalar"), R"(
       Multiplies all slots in this ciphertext with a double scalar value.

       :param scalar: double value to multiply with.
       :type scalar: float
       )")
      .def("multiply_scalar_raw", py::overload_cast<const Complex&>(&CTile::multiplyScalarRaw),
           py::arg("scalar"), R"(
       See multiply_scalar().

       :param scalar: complex value to multiply with.
       :type scalar: complex
       )")
      .def("multiply_scalar_raw", py::overload_cast<double>(&CTile::multiplyScalarRaw),
           py::arg("scalar"), R"(
       See multiply_scalar().

       :param scalar: double value to multiply with.
       :type scalar: float
       )")
      .def("multiply_imaginary_unit", &CTile::multiplyImaginaryUnit,
           "Multiplies all slots in this ciphertext with the imaginary unit (i).")
      .def("nullify_imaginary_part", &CTile::nullifyImaginaryPart,
           "Nullify the imaginary part of each slot in this ciphertext.");
}

// The two inner_sum overloads differ in their number of arguments, none against two or three, so
// their order does not matter. With 8 slots the short form rotates by 1, 2 and 4: slot 0 holds
// a0+a1 after the first step, a0 to a3 after the second and all eight values after the third. With
// rot1 = 2 and rot2 = 16 the rotations are 2, 4 and 8, so slot i gathers the eight slots i, i+2,
// ..., i+14, counted cyclically; reverse gathers i, i-2, ..., i-14 instead.
void bindMaintenance(py::class_<CTile, Tile, std::shared_ptr<CTile>>& c)
{
  // Both sum_exp_by_squaring forms promise the same sums and differ in how they build them. For n
  // = 5 on 8 slots, slot 6 becomes the sum of slots 6, 7, 0, 1 and 2. In the usual scheme, left to
  // right grows one running sum over 1, 2, 4 and then 5 slots, while right to left doubles a block
  // through 1, 2 and 4 slots and combines the blocks for the set bits of 5, which are 1 and 4. No
  // binding here releases the interpreter lock, so a long bootstrap holds it unless the C++ side
  // lets go.
  c.def("relinearize", &CTile::relinearize, R"(
       Performs a relinearize operation (reducing ciphertext size after
       multiplication). The non-raw multiplication already does this when
       needed. Ignored if not needed or not supported.
       )")
      .def("rescale", &CTile::rescale, R"(
       Performs a rescale operation (reducing ciphertext modulus bits and
       attached meta data scale). The non-raw multiplication already does this
       automatically. Ignored if not needed or not supported.
       See rescale_raw() for the raw operation of the scheme.
       )")
      .def("rescale_raw", &CTile::rescaleRaw, "See rescale().")
      .def("negate", &CTile::negate, "Negates content of this ciphertext.")
      .def("inner_sum", py::overload_cast<>(&CTile::innerSum), R"(
       Computes the inner sum of all of the ciphertext's slots.
       Uses rotate-and-add with rotations 1, 2, 4, ... up to the number of
       slots (exclusive); the result is duplicated in all slots.
       )")
      .def("inner_sum", py::overload_cast<int, int, bool>(&CTile::innerSum), py::arg("rot1"),
           py::arg("rot2"), py::arg("reverse") = false, R"(
       Computes the inner sum of some of the ciphertext's slots.
       Uses rotate-and-add with rotations rot1, 2*rot1, 4*rot1, ... up to rot2
       (exclusive).
       Using this method properly is complicated, and is used by some higher
       level algorithms.

       :param rot1: First rotation in the rotate-and-add loop.
       :type rot1: int
       :param rot2: Last rotation (exclusive) in the rotate-and-add loop.
       :type rot2: int
       :param reverse: If true, flips all rotations (left to right and vice versa).
                       Defaults to False.
       :type reverse: bool
       :raises ValueError: If rot1 or rot2 is not positive.
       )")
      .def("sum_exp_by_squaring_left_to_right", &CTile::sumExpBySquaringLeftToRight,
           py::arg("n"), R"(
       Sums n slots of this ciphertext: slot i becomes the sum of slots
       i, ..., i+n-1 (cyclically).
       Summation is done similar to left-to-right repeated squaring algorithm.

       :param n: number of elements to summarize.
       :type n: int
       )")
      .def("sum_exp_by_squaring_right_to_left", &CTile::sumExpBySquaringRightToLeft,
           py::arg("n"), R"(
       Sums n slots of this ciphertext: slot i becomes the sum of slots
       i, ..., i+n-1 (cyclically).
       Summation is done similar to right-to-left repeated squaring algorithm.

       :param n: number of elements to summarize.
       :type n: int
       )")
      .def("clear_last_n_slots", &CTile::clearLastNSlots, R"(
       Sets the last n slots of this CTile to 0, by multiplying it with a
       relevant mask. If n is 0, does nothing.

       :param n: The number of slots to clear.
       :type n: int
       :raises ValueError: If n is negative or greater than the number of
                           slots.
       )")
      .def("bootstrap", &CTile::bootstrap, R"(
       Bootstrap this CTile, if this is supported by the underlying
       HeContext. Bootstrapping will raise the chain index of this CTile,
       allowing more multiplications. It is a costly operation, and it adds
       some noise. Only a context initialized as bootstrappable supports it.

       :raises RuntimeError: If the HeContext used to create this CTile is
                             not bootstrappable.
       )");
}

// Not everything in this group is a plain query: to_device moves the tile, and
// assert_correct_scale may change its scale. The default arguments are converted to Python objects
// once, while the module is being set up, and not at each call.
void bindDeviceAndInfo(py::class_<CTile, Tile, std::shared_ptr<CTile>>& c)
{
  // The two thresholds of assert_correct_scale split differences into three ranges. With the
  // defaults, a difference of 1e-15 lies above 1e-20 but not above 1e-10, so it prints a warning
  // and raises nothing; 1e-9 raises the error. Because fix defaults to true, a caller who wants a
  // pure check has to pass fix=False. The value -1 for target_scale is a marker for the level's
  // usual scale, never a scale to compare with.
  c.def("to_device", &CTile::toDevice, py::arg("type"), py::arg("device_id") = 0, R"(
       Move this CTile to another device.

       :param type: The device type to move to.
       :type type: DeviceType
       :param device_id: The id of the device, from 0 to n-1 where n is the
                         number of devices of that type (default=0).
       :type device_id: int
       )")
      .def("get_current_device", &CTile::getCurrentDevice, R"(
       Returns the current device of this CTile.

       :rtype: DeviceType, int
       )")
      .def("get_size", &CTile::getSize, R"(
       Returns the number of polynomials in the ciphertext
       (as reduced via relinearization).

       :rtype: int
       )")
      .def("is_empty", &CTile::isEmpty, R"(
       Returns true if this CTile does not include an encryption of any value,
       and false otherwise.

       :rtype: bool
       )")
      .def("get_estimated_memory_usage_bytes", &CTile::getEstimatedMemoryUsageBytes, R"(
       Returns an estimation of the memory usage, or -1 if not supported.

       :rtype: int
       )")
      .def("get_he_context", &CTile::getHeContext, R"(
       Returns the HE context used to initialize this CTile.

       :rtype: HeContext
       )")
      .def("assert_correct_scale", &CTile::assertCorrectScale, py::arg("message") = "",
           py::arg("warn_epsilon") = 1e-20, py::arg("error_epsilon") = 1e-10,
           py::arg("fix") = true, py::arg("target_scale") = -1.0, R"(
       Verify this CTile has a correct scale, and optionally correct it.

       :param message: A message to include in the warning or error.
                       Defaults to an empty string.
       :type message: str
       :param warn_epsilon: A difference above it prints a warning.
                            Defaults to 1e-20.
       :type warn_epsilon: float
       :param error_epsilon: A difference above it raises an error.
                             Defaults to 1e-10.
       :type error_epsilon: float
       :param fix: Whether to set the scale to the expected one.
                   Defaults to True.
       :type fix: bool
       :param target_scale: The scale to test with and to fix. If set to
                            -1, the usual accurate scale for this level is used. Defaults
                            to -1.
       :type target_scale: float
       :raises RuntimeError: If the scale differs by more than error_epsilon.
       )");
}

} // namespace

// Must run after the registration of Tile: pybind11 refuses a class whose base it does not know
// yet, and the import of the module would fail. The shared_ptr holder has to agree with the one
// Tile is registered with, as pybind11 also checks that a class and its base use matching holders.
void bindCTile(py::module_& m)
{
  py::class_<CTile, Tile, std::shared_ptr<CTile>> c(m, "CTile", R"(
      A class representing a ciphertext.
      It's called a CTile because from a high-level point of view we'll
      usually use several of these combined for holding a more
      complicated object such as a matrix.
      For a lower level documentation of different functionalities (such as the
      effect on chainIndex), see documentation of the underlying encryption
      scheme.
      )");
  // The helpers receive c by reference and extend the same Python type. All overloads of any one
  // name are registered within a single helper, so the order of these five calls does not affect
  // which overload a call picks.
  bindConstruction(c);
  bindTileArithmetic(c);
  bindScalarArithmetic(c);
  bindMaintenance(c);
  bindDeviceAndInfo(c);
}

} // namespace vostrine
