/*
 * Fills in the Python methods of CTileTensor on a class object that the module already has.
 * bindCTileTensorMethods wraps that object once and hands it by reference to seven helpers, each
 * adding one group of methods. Two patterns carry the design: a method that changes the tensor is
 * wrapped so that outstanding views are detached before the C++ call, and a method that returns a
 * new tensor is bound directly with a policy that ties the result to its context. A new binding
 * has to pick the pattern that fits what the C++ method does to the tile array.
 */
#include "python/PyBindings.h"
#include "python/PyTileTensorSupport.h"

#include "hebase/HeContext.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"

#include <memory>

namespace vostrine {

namespace {

using CClass = py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>;

// Every in-place method goes through detachingFirst: the library replaces the
// tile array (and often the shape) in place, so views into them become
// copies first.

void bindConstruction(CClass& c)
{
  // A tensor refers to its context, so both context constructors use keep_alive<1, 2>: the new
  // object (1) holds the context argument (2). The copy constructor can't use the same policy,
  // because its argument 2 is src and not the context; keep_tensor_context_alive ties the context
  // itself, and src may be released. For __copy__ and __deepcopy__ the new tensor is the return
  // value, hence index 0 in place of 1. Both run the copy constructor, so even copy.copy gives
  // independent tiles. The memo dict can be ignored, since copy.deepcopy records the result in it
  // by itself.
  c.def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
       An empty, unpacked tile tensor of the context.

       :type he: HeContext
       )")
      .def(py::init<const HeContext&, const TTShape&>(), py::arg("HeContext"), py::arg("s"),
           py::keep_alive<1, 2>(), R"(
       An unpacked tile tensor of the given (complete) shape.

       :type HeContext: HeContext
       :type s: TTShape
       )")
      .def(py::init<const CTileTensor&>(), py::arg("src"), keep_tensor_context_alive<1>(),
           "A deep copy of src.")
      .def(
          "__copy__", [](const CTileTensor& self) { return CTileTensor(self); },
          keep_tensor_context_alive<0>())
      .def(
          "__deepcopy__", [](const CTileTensor& self, const py::dict&) { return CTileTensor(self); },
          keep_tensor_context_alive<0>());
}

// Binds the in-place arithmetic between two tensors. Ciphertext and plaintext operands have
// separate method names instead of overloads, so the Python caller chooses the operation by name
// and a PTileTensor passed to add is rejected rather than redirected to add_plain.
void bindArithmetic(CClass& c)
{
  // One docstring serves six methods, the raw ones included, so its wording has to stay true for
  // all of them.
  const char* withCipher = R"(
       Element-wise, in place, with broadcasting.

       :type other: CTileTensor
       )";
  // The counterpart for the six _plain methods; only the operand type in it differs in substance
  // from the text above.
  const char* withPlain = R"(
       Element-wise with a plaintext operand, in place, with broadcasting.

       :type other: PTileTensor
       )";
  // The second operand is only read, so detachingFirst is concerned with the tensor the method is
  // called on. Each C++ name here has a single overload, which is why the member pointers need no
  // cast, unlike those of multiplyScalar and setChainIndex.
  c.def("add", detachingFirst(&CTileTensor::add), py::arg("other"), withCipher)
      .def("add_raw", detachingFirst(&CTileTensor::addRaw), py::arg("other"), withCipher)
      .def("sub", detachingFirst(&CTileTensor::sub), py::arg("other"), withCipher)
      .def("sub_raw", detachingFirst(&CTileTensor::subRaw), py::arg("other"), withCipher)
      .def("multiply", detachingFirst(&CTileTensor::multiply), py::arg("other"), withCipher)
      .def("multiply_raw", detachingFirst(&CTileTensor::multiplyRaw), py::arg("other"),
           withCipher)
      .def("add_plain", detachingFirst(&CTileTensor::addPlain), py::arg("other"), withPlain)
      .def("add_plain_raw", detachingFirst(&CTileTensor::addPlainRaw), py::arg("other"),
           withPlain)
      .def("sub_plain", detachingFirst(&CTileTensor::subPlain), py::arg("other"), withPlain)
      .def("sub_plain_raw", detachingFirst(&CTileTensor::subPlainRaw), py::arg("other"),
           withPlain)
      .def("multiply_plain", detachingFirst(&CTileTensor::multiplyPlain), py::arg("other"),
           withPlain)
      .def("multiply_plain_raw", detachingFirst(&CTileTensor::multiplyPlainRaw),
           py::arg("other"), withPlain);
}

// Binds scalar, unary and multiply-and-sum operations, where the state of the unused slots is what
// tells similar methods apart. Take a tile of 4 slots with 3 in use: add_scalar(5.0) adds to all 4
// and leaves the fourth unknown, while keep_unknowns_clear=True adds to the 3 used ones only. The
// order of the two multiply_scalar definitions matters: pybind11 tries overloads as registered,
// and a double parameter can also take a Python int, so the integer form has to come first. Thus 2
// keeps unknown slots unknown, while 2.0 clears them.
void bindScalarAndUnary(CClass& c)
{
  // The integer form takes a StrictInt: a floating value of any kind reaches
  // the floating form, which also clears unknown unused slots.
  c.def(
       "multiply_scalar",
       [](CTileTensor& self, StrictInt scalar) {
         // Does by hand what detachingFirst does for the other methods, because the lambda has to
         // unwrap the StrictInt before it can call the member. It must precede the multiplication:
         // afterwards the array that the views point into may already be replaced.
         detachViewsInto(self);
         // The integer type of the value selects the integer overload of multiplyScalar.
         // Converting it to double here would select the other one and clear the unused slots.
         self.multiplyScalar(scalar.value);
       },
       py::arg("scalar"), R"(
       Multiplies every slot by an integer, in place; unknown unused slots stay
       unknown.

       :type scalar: int
       )")
      .def("multiply_scalar",
           detachingFirst(static_cast<void (CTileTensor::*)(double)>(&CTileTensor::multiplyScalar)),
           py::arg("scalar"), R"(
       Multiplies the used slots by a scalar and clears the unused ones, in place.

       :type scalar: float
       )")
      .def("multiply_scalar_raw", detachingFirst(&CTileTensor::multiplyScalarRaw),
           py::arg("scalar"), R"(
       Multiplies every slot by a scalar with the raw tile operation, in place.

       :type scalar: float
       )")
      .def("add_scalar", detachingFirst(&CTileTensor::addScalar), py::arg("scalar"),
           py::arg("keep_unknowns_clear") = false, R"(
       Adds a scalar, in place: with keep_unknowns_clear False to every slot
       (the unused slots become unknown), with True to the used slots only.

       :type scalar: float
       :type keep_unknowns_clear: bool
       )")
      .def("square", detachingFirst(&CTileTensor::square), "Squares every slot, in place.")
      .def("square_raw", detachingFirst(&CTileTensor::squareRaw),
           "Squares every slot without relinearization and rescaling, in place.")
      .def("negate", detachingFirst(&CTileTensor::negate), "Negates every slot, in place.")
      .def("multiply_and_sum", detachingFirst(&CTileTensor::multiplyAndSum), py::arg("other"),
           py::arg("sum_dim"), R"(
       Multiplies by other element-wise and sums over dimension sum_dim, in place.

       :type other: CTileTensor
       :type sum_dim: int
       )")
      .def("multiply_plain_and_sum", detachingFirst(&CTileTensor::multiplyPlainAndSum),
           py::arg("other"), py::arg("sum_dim"), R"(
       As multiply_and_sum with a plaintext operand.

       :type other: PTileTensor
       :type sum_dim: int
       )")
      .def("relinearize", detachingFirst(&CTileTensor::relinearize),
           "Relinearizes every tile, in place.")
      .def("rescale", detachingFirst(&CTileTensor::rescale), "Rescales every tile, in place.")
      .def("relinearize_and_rescale", detachingFirst(&CTileTensor::relinearizeAndRescale),
           "Relinearizes and rescales every tile, in place.");
}

// Binds the operations along one dimension, several of which put a condition on its sizes:
// multiply_over_dim wants tile size 1, and duplicate_over_dim and flatten want original size 1.
// The three sums differ in reach: sum_tiles_over_dim adds whole tiles to each other,
// sum_in_tiles_over_dim adds slots within each tile, and sum_over_dim covers the dimension as a
// whole.
void bindDimensionOperations(CClass& c)
{
  // Needed by get_pseudo_rotate_along_dim alone, the one method in this group that returns a new
  // tensor.
  const auto result = keep_tensor_context_alive<0>();
  // The end of the range in flatten is exclusive: start_dim 1 with end_dim 3 merges dimensions 1
  // and 2 and leaves 3 alone. As the merge lowers the number of dimensions, indices a caller holds
  // for later dimensions shift down, here 3 to 2. The get_ variant of the rotation skips
  // detachingFirst because it leaves this tensor's tile array in place, so existing views remain
  // valid.
  c.def("rotate_along_dim", detachingFirst(&CTileTensor::rotateAlongDim), py::arg("dim"),
        py::arg("rot"), R"(
       Rotates the elements along a dimension, in place.

       :type dim: int
       :type rot: int
       )")
      .def("pseudo_rotate_along_dim", detachingFirst(&CTileTensor::pseudoRotateAlongDim),
           py::arg("dim"), py::arg("offset"), py::arg("real_rotate") = false, R"(
       Rotates the slots of a dimension, in place; with real_rotate the
       elements that leave one end come back at the other.

       :type dim: int
       :type offset: int
       :type real_rotate: bool
       )")
      .def("get_pseudo_rotate_along_dim", &CTileTensor::getPseudoRotateAlongDim, py::arg("dim"),
           py::arg("offset"), py::arg("real_rotate") = false, result,
           "A rotated copy (see pseudo_rotate_along_dim).")
      .def("sum_over_dim", detachingFirst(&CTileTensor::sumOverDim), py::arg("dim"),
           "Sums over a dimension, in place.")
      .def("multiply_over_dim", detachingFirst(&CTileTensor::multiplyOverDim), py::arg("dim"),
           "Multiplies over a dimension of tile size 1, in place.")
      .def("sum_tiles_over_dim", detachingFirst(&CTileTensor::sumTilesOverDim), py::arg("dim"),
           "Adds the tiles along a dimension together, in place.")
      .def("sum_in_tiles_over_dim", detachingFirst(&CTileTensor::sumInTilesOverDim),
           py::arg("dim"), "Sums the slots of a dimension inside each tile, in place.")
      .def("duplicate_over_dim", detachingFirst(&CTileTensor::duplicateOverDim), py::arg("dim"),
           "Duplicates a dimension of original size 1 over its slots, in place.")
      .def("clear_unknowns", detachingFirst(&CTileTensor::clearUnknowns),
           "Zeroes the unknown unused slots, in place.")
      .def("flatten", detachingFirst(&CTileTensor::flatten), py::arg("start_dim"),
           py::arg("end_dim"), R"(
       Merges the dimensions start_dim up to but not including end_dim, all of
       original size 1, into one, in place.

       :type start_dim: int
       :type end_dim: int
       )");
}

// Binds the control of the chain index. adjust_chain_index is the method to use when the index may
// have to go up: for tiles at 2 and a request for 5 it re-encrypts first, which brings them to the
// top, and then sets 5; for tiles at 7 it only sets 5.
void bindChainIndex(CClass& c)
{
  // setChainIndex has two overloads, so a static_cast names the wanted signature; a bare member
  // pointer would be ambiguous. Their Python arguments, a tensor or an int, can't be confused, so
  // the order of these two definitions is free. get_chain_index only reads a number and needs
  // neither detaching nor a lifetime policy.
  c.def("reduce_chain_index", detachingFirst(&CTileTensor::reduceChainIndex),
        "Lowers the chain index of every tile by one, in place.")
      .def("set_chain_index",
           detachingFirst(
               static_cast<void (CTileTensor::*)(const CTileTensor&)>(&CTileTensor::setChainIndex)),
           py::arg("other"), "Brings every tile to the chain index of other, in place.")
      .def("set_chain_index",
           detachingFirst(static_cast<void (CTileTensor::*)(int)>(&CTileTensor::setChainIndex)),
           py::arg("chain_index"), "Brings every tile to the chain index, in place.")
      .def("adjust_chain_index", detachingFirst(&CTileTensor::adjustChainIndex),
           py::arg("chain_index"),
           "Re-encrypts first when the chain index is below the requested one, then sets it.")
      .def("get_chain_index", &CTileTensor::getChainIndex, "The chain index of the tiles.");
}

// Binds the element-wise operations that leave this tensor as it is and return the outcome as a
// new one. The scalar versions offer less choice than the in-place ones: get_add_scalar has no
// keep_unknowns_clear and matches its False setting, and get_multiply_scalar clears the unused
// slots even when given the int 2, where multiply_scalar(2) would not.
void bindCopyingArithmetic(CClass& c)
{
  // A returned tensor refers to the context without having received it as an argument, so the
  // policy works on the return value. Without it, Python could release the context while the
  // result is still in use.
  const auto result = keep_tensor_context_alive<0>();
  // Any method added to this chain that returns a tensor needs the result policy as well; leaving
  // it out still compiles and shows up only once the context is gone.
  c.def("get_sub", &CTileTensor::getSub, py::arg("other"), result,
        "A new tensor: this minus other.")
      .def("get_sub_raw", &CTileTensor::getSubRaw, py::arg("other"), result,
           "As get_sub, with the raw tile operations.")
      .def("get_add_plain", &CTileTensor::getAddPlain, py::arg("plain"), result,
           "A new tensor: this plus a plaintext tensor.")
      .def("get_add_plain_raw", &CTileTensor::getAddPlainRaw, py::arg("plain"), result,
           "As get_add_plain, with the raw tile operations.")
      .def("get_sub_plain", &CTileTensor::getSubPlain, py::arg("plain"), result,
           "A new tensor: this minus a plaintext tensor.")
      .def("get_sub_plain_raw", &CTileTensor::getSubPlainRaw, py::arg("plain"), result,
           "As get_sub_plain, with the raw tile operations.")
      .def("get_multiply_plain", &CTileTensor::getMultiplyPlain, py::arg("plain"), result,
           "A new tensor: this times a plaintext tensor.")
      .def("get_multiply_plain_raw", &CTileTensor::getMultiplyPlainRaw, py::arg("plain"), result,
           "As get_multiply_plain, without relinearization and rescaling.")
      .def("get_add_scalar", &CTileTensor::getAddScalar, py::arg("val"), result,
           "A copy with val added to every slot (the unused slots become unknown).")
      .def("get_multiply_scalar", &CTileTensor::getMultiplyScalar, py::arg("val"), result,
           "A copy with the used slots multiplied by val and the unused ones cleared.")
      .def("get_square", &CTileTensor::getSquare, result, "A squared copy.")
      .def("get_square_raw", &CTileTensor::getSquareRaw, result,
           "A squared copy, without relinearization and rescaling.");
}

// Binds the copying products, sums, chain index changes, convolution and slicing. Two methods in
// the chain, add_dim and re_encrypt, change the tensor in place instead, so they go through
// detachingFirst and carry no result policy.
void bindCopyingProducts(CClass& c)
{
  const auto result = keep_tensor_context_alive<0>();
  // Operand order matters in get_matrix_multiplication: other is the left factor, and its base
  // type TileTensor lets one binding take both kinds of matrix. The biases of get_convolution have
  // no default, so a caller without biases passes None explicitly. In get_slice, start_index 2
  // with slice_depth 3 takes elements 2, 3 and 4. add_dim with place 1 makes the new dimension
  // number 1 and moves the old 1 to 2, while place 0 puts it in front.
  c.def("get_matrix_multiplication", &CTileTensor::getMatrixMultiplication, py::arg("other"),
        py::arg("sum_dim"), result, R"(
       The product of other (a matrix, ciphertext or plaintext) and this tensor,
       summed over dimension sum_dim.

       :type other: TileTensor
       :type sum_dim: int
       :rtype: CTileTensor
       )")
      .def("get_multiply_and_sum", &CTileTensor::getMultiplyAndSum, py::arg("other"),
           py::arg("sum_dim"), result, R"(
       A new tensor: the element-wise product with other, summed over sum_dim.

       :type other: CTileTensor
       :type sum_dim: int
       )")
      .def("get_multiply_plain_and_sum", &CTileTensor::getMultiplyPlainAndSum, py::arg("other"),
           py::arg("sum_dim"), result, R"(
       As get_multiply_and_sum with a plaintext operand.

       :type other: PTileTensor
       :type sum_dim: int
       )")
      .def("get_relinearize", &CTileTensor::getRelinearize, result, "A relinearized copy.")
      .def("get_rescale", &CTileTensor::getRescale, result, "A rescaled copy.")
      .def("get_sum_over_dim", &CTileTensor::getSumOverDim, py::arg("dim"), result,
           "A copy summed over a dimension.")
      .def("get_sum_tiles_over_dim", &CTileTensor::getSumTilesOverDim, py::arg("dim"), result,
           "A copy with the tiles along a dimension added together.")
      .def("get_sum_in_tiles_over_dim", &CTileTensor::getSumInTilesOverDim, py::arg("dim"),
           result, "A copy with the slots of a dimension summed inside each tile.")
      .def("get_duplicate_over_dim", &CTileTensor::getDuplicateOverDim, py::arg("dim"), result,
           "A copy with a dimension of original size 1 duplicated over its slots.")
      .def("get_clear_unknowns", &CTileTensor::getClearUnknowns, result,
           "A copy with the unknown unused slots zeroed.")
      .def("add_dim", detachingFirst(&CTileTensor::addDim), py::arg("place") = -1, R"(
       Inserts a dimension of original size 1 and tile size 1 before position
       place, in place; -1 (the default) appends it.

       :type place: int
       )")
      .def("get_reduce_chain_index", &CTileTensor::getReduceChainIndex, result,
           "A copy one chain index lower.")
      .def("get_set_chain_index",
           py::overload_cast<const CTileTensor&>(&CTileTensor::getSetChainIndex, py::const_),
           py::arg("other"), result, "A copy at the chain index of other.")
      .def("get_set_chain_index", py::overload_cast<int>(&CTileTensor::getSetChainIndex, py::const_),
           py::arg("chain_index"), result, "A copy at the given chain index.")
      .def("get_convolution", &CTileTensor::getConvolution, py::arg("filters"),
           py::arg("biases"), py::arg("stride_rows"), py::arg("stride_cols"), result, R"(
       The two-dimensional convolution of this image with filters.

       :type filters: CTileTensor
       :param biases: The biases, or None.
       :type biases: CTileTensor
       :type stride_rows: int
       :type stride_cols: int
       :rtype: CTileTensor
       )")
      .def("get_slice", &CTileTensor::getSlice, py::arg("dim"), py::arg("start_index"),
           py::arg("slice_depth"), result, R"(
       A new tensor of the slice_depth elements of dimension dim from
       start_index on (a negative dim counts from the last one).

       :type dim: int
       :type start_index: int
       :type slice_depth: int
       )")
      .def("re_encrypt", detachingFirst(&CTileTensor::reEncrypt),
           "Decrypts every tile and encrypts it again at the top chain index, in place.");
}

} // namespace

// Entry point for the methods; it has to run after CTileTensor has been registered in m.
void bindCTileTensorMethods(py::module_& m)
{
  // Wraps the existing class object instead of creating a class. If the module has no such
  // attribute yet, the lookup raises AttributeError.
  CClass c(m.attr("CTileTensor"));
  // The docstring is assigned as an attribute because py::class_ takes one only when it creates
  // the class.
  c.attr("__doc__") = R"(
      An encrypted tile tensor: a tensor laid out over fixed-size ciphertext
      tiles. Methods named get_... return a new tensor and leave this one
      unchanged; the others change it in place.
      )";
  // All overloads of a name sit within one helper, so the order of these seven calls doesn't
  // affect which overload is tried first.
  bindConstruction(c);
  bindArithmetic(c);
  bindScalarAndUnary(c);
  bindDimensionOperations(c);
  bindChainIndex(c);
  bindCopyingArithmetic(c);
  bindCopyingProducts(c);
}

} // namespace vostrine
