/*
 * Exposes a single tile tensor dimension to Python, together with the enum that says which kind of
 * operation two dimensions must match for. The class object is created first, and helper functions
 * then add the setters and the queries to it. Calls that change a dimension take it as
 * Changeable<TTDim>, while plain queries bind straight to the library's methods. Most setters go
 * through copyAfter, so they change the dimension and also return a separate copy, whereas
 * set_incomplete, duplicate and apply_compatibility_adjustments change it and return None.
 */
#include "python/PyBindings.h"
#include "python/PyTileTensorSupport.h"

#include "math/shape/TTDim.h"
#include "math/shape/TTPackingTypes.h"

#include <pybind11/operators.h>

#include <memory>
#include <utility>

namespace vostrine {

namespace {

using DimClass = py::class_<TTDim, SaveableBasic, std::shared_ptr<TTDim>>;

void bindActionType(py::module_& m)
{
  // export_values also puts the names on the module itself, so Python may write
  // ADDITIVE_ACTION_TYPE with or without the ActionType prefix. A plain int is not converted to
  // this enum, so callers must pass one of its values.
  py::enum_<ActionType>(m, "ActionType",
                        "The kind of an element-wise operation between two tile tensors, which "
                        "decides how their dimensions must match.")
      .value("ADDITIVE_ACTION_TYPE", ADDITIVE_ACTION_TYPE, "Addition and subtraction.")
      .value("MULTIPLICATIVE_ACTION_TYPE", MULTIPLICATIVE_ACTION_TYPE, "Multiplication.")
      .value("OTHER_ACTION_TYPE", OTHER_ACTION_TYPE, "Any other operation.")
      .export_values();
}

// The library's setters return the dimension itself; Python gets an
// independent copy of it after the change. A dimension of a tile tensor's
// shape is not changed through its view.
template <typename... A>
auto copyAfter(TTDim& (TTDim::*setter)(A...))
{
  // The member pointer is captured by value because copyAfter has returned by the time Python
  // calls the lambda. A... is deduced from the setter's own parameters, so the binding follows its
  // signature. For example, if d has original size 5 and is not interleaved, e =
  // d.set_original_size(3) leaves both at 3, and a later d.set_original_size(2) leaves e at 3.
  return [setter](Changeable<TTDim> d, A... args) {
    return TTDim(((*d).*setter)(std::forward<A>(args)...));
  };
}

// Adds the methods that change a dimension. A member pointer does not carry C++ default arguments,
// so each default that Python callers may rely on has to be given here with py::arg. The last two,
// set_incomplete and duplicate, skip copyAfter and return None, so d = d.duplicate() would lose
// the dimension.
void bindSetters(DimClass& c)
{
  c.def(
       "reduce_original_size",
       copyAfter(&TTDim::reduceOriginalSize),
       py::arg("new_original_size"), py::arg("new_interleaved_external_size") = false, R"(
       Reduces the original size. For an interleaved dimension, a second
       argument above 0 also sets the external size; otherwise it is kept.

       :param new_original_size: The new original size, not above the current one.
       :type new_original_size: int
       :param new_interleaved_external_size: The new external size of an
           interleaved dimension; 0 (the default) keeps it.
       :type new_interleaved_external_size: int
       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_original_size",
          copyAfter(&TTDim::setOriginalSize),
          py::arg("size"), py::arg("keep_interleaved_external_size") = false, R"(
       Sets the original size.

       :param size: The new original size (-1 makes the dimension incomplete).
       :type size: int
       :param keep_interleaved_external_size: Whether an interleaved dimension
           keeps its external size (default False).
       :type keep_interleaved_external_size: bool
       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_tile_size", copyAfter(&TTDim::setTileSize),
          py::arg("size"), R"(
       Sets the tile size (a power of 2).

       :type size: int
       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_num_duplicated", copyAfter(&TTDim::setNumDuplicated),
          py::arg("num"), R"(
       Sets the number of duplicated slots.

       :type num: int
       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_are_unused_slots_unknown",
          copyAfter(&TTDim::setAreUnusedSlotsUnknown),
          py::arg("are_unknown"), R"(
       Sets whether the unused slots hold unknown values.

       :type are_unknown: bool
       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_unused_slots_unknown", copyAfter(&TTDim::setUnusedSlotsUnknown),
          R"(
       Marks the unused slots as unknown, when there are any.

       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_interleaved",
          copyAfter(&TTDim::setInterleaved),
          py::arg("is_interleaved"), py::arg("external_size_divisor") = 1, R"(
       Sets whether the dimension is interleaved. The external size becomes the
       minimal one, rounded up to a multiple of external_size_divisor.

       :type is_interleaved: bool
       :type external_size_divisor: int
       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_interleaved_external_size",
          copyAfter(&TTDim::setInterleavedExternalSize),
          py::arg("new_size"), R"(
       Sets the external size of an interleaved dimension.

       :type new_size: int
       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_is_complex_packed",
          copyAfter(&TTDim::setIsComplexPacked), py::arg("val"),
          R"(
       Sets whether two real elements share each slot.

       :type val: bool
       :return: A copy of this dimension after the change.
       :rtype: TTDim
       )")
      .def(
          "set_incomplete", [](Changeable<TTDim> d) { d->setIncomplete(); },
          "Makes the dimension incomplete (original size -1).")
      .def(
          "duplicate", [](Changeable<TTDim> d, int dup) { d->duplicate(dup); }, py::arg("dup") = -1, R"(
       Turns a dimension of original size 1 (or incomplete) into one duplicated
       over dup slots.

       :param dup: The number of duplicates; -1 (the default) fills the tile.
       :type dup: int
       )");
}

// Adds the read-only queries, equality and loading. load_from_buffer is defined again although
// SaveableBasic has one: the definition on the derived class hides the inherited one in Python, so
// loading takes the dimension as Changeable<TTDim>, just as the setters do.
void bindQueries(DimClass& c)
{
  // py::self == py::self becomes __eq__, which answers NotImplemented for a foreign type, so
  // comparing a dimension with a string gives False and does not raise. It compares every field,
  // while is_equal_on_original_slots looks only at how the original elements are laid out.
  c.def("get_are_unused_slots_unknown", &TTDim::getAreUnusedSlotsUnknown,
        "Whether the unused slots hold unknown values.")
      .def("is_fully_duplicated", &TTDim::isFullyDuplicated,
           "Whether the one element is duplicated over the whole tile.")
      .def("get_original_size", &TTDim::getOriginalSize,
           "The original size (-1 when incomplete).")
      .def("get_original_size_slots", &TTDim::getOriginalSizeSlots,
           "The slots the elements need (about half the original size when complex packed).")
      .def("get_tile_size", &TTDim::getTileSize, "The tile size.")
      .def("get_num_duplicated", &TTDim::getNumDuplicated, "The number of duplicates.")
      .def("get_num_duplicated_slots", &TTDim::getNumDuplicatedSlots,
           "The slots holding the duplicated element.")
      .def("get_is_complex_packed", &TTDim::getIsComplexPacked,
           "Whether two real elements share each slot.")
      .def("get_external_size", &TTDim::getExternalSize,
           "The number of tiles along this dimension (-1 when incomplete).")
      .def("get_num_used_slots", &TTDim::getNumUsedSlots,
           "The used slots (-1 when incomplete).")
      .def("get_num_unused_slots", &TTDim::getNumUnusedSlots,
           "The unused slots over all tiles (-1 when incomplete).")
      .def("is_degenerate_tile", &TTDim::isDegenerateTile, "Whether the tile size is 1.")
      .def("is_interleaved", &TTDim::isInterleaved, "Whether the dimension is interleaved.")
      .def("get_max_used_slots_in_tile", &TTDim::getMaxUsedSlotsInTile,
           "A bound on the used slots of this dimension in one tile.")
      .def("is_equal_on_original_slots", &TTDim::isEqualOnOriginalSlots, py::arg("other"),
           py::arg("enforceInterleavedExternalSize") = true, R"(
       Whether both dimensions are complete and lay their original elements out
       alike.

       :type other: TTDim
       :param enforceInterleavedExternalSize: Whether interleaved dimensions
           must also have equal external sizes (default True).
       :type enforceInterleavedExternalSize: bool
       :rtype: bool
       )")
      .def(py::self == py::self, "Whether every field of the two dimensions is equal.")
      .def(
          "load_from_buffer",
          [](Changeable<TTDim> d, const py::buffer& buf) { loadFromPyBuffer(*d, buf); },
          py::arg("buf"), R"(
       Loads this object from a buffer.

       :param buf: The memory buffer to load from.
       :type buf: bytes-like (bytes, bytearray, memoryview), read in place
       )");
}

} // namespace

// Registers ActionType and TTDim in the module. SaveableBasic must be registered before this is
// called, because it is the declared base of TTDim.
void bindTTDim(py::module_& m)
{
  // This has to come first: the default OTHER_ACTION_TYPE of is_compatible is converted to a
  // Python object while that method is being defined, and the conversion fails if the enum is not
  // yet registered.
  bindActionType(m);

  // The helpers below receive this same object by reference, so whatever they define lands on the
  // one Python class.
  DimClass c(m, "TTDim", R"(
      One dimension of a tile tensor shape: original_size elements laid out in
      chunks of tile_size slots, one chunk per tile. A dimension may be
      incomplete (original size -1), duplicated, interleaved or complex packed,
      and may mark its unused slots as unknown.
      )");
  // For example, TTDim(10, 4) lays 10 elements out in chunks of 4 slots, so it takes three tiles
  // with 12 slots, 2 of them unused. The argument names are part of the Python interface: changing
  // the spelling of are_unused_slots_unkown would break callers that pass it by keyword.
  c.def(py::init<int, int, int, bool, bool, bool>(), py::arg("original_size"),
        py::arg("tile_size"), py::arg("num_duplicated") = 1,
        py::arg("are_unused_slots_unkown") = false, py::arg("is_interleaved") = false,
        py::arg("is_complex_packed") = false, R"(
       :param original_size: The number of elements (-1 for an incomplete dimension).
       :type original_size: int
       :param tile_size: The slots of a tile along this dimension (a power of 2).
       :type tile_size: int
       :param num_duplicated: The number of duplicates (default 1).
       :type num_duplicated: int
       :param are_unused_slots_unkown: Whether the unused slots hold unknown values.
       :type are_unused_slots_unkown: bool
       :param is_interleaved: Whether the dimension is interleaved.
       :type is_interleaved: bool
       :param is_complex_packed: Whether two real elements share each slot.
       :type is_complex_packed: bool
       :raises ValueError: If the values break a dimension's rules.
       )")
      .def("is_incomplete", &TTDim::isIncomplete, "Whether the original size is unknown (-1).")
      .def("is_compatible", &TTDim::isCompatible, py::arg("other"),
           py::arg("action_type") = OTHER_ACTION_TYPE, R"(
       Whether this dimension and other may be combined slot by slot.

       :type other: TTDim
       :type action_type: ActionType
       :rtype: bool
       )")
      .def(
          "apply_compatibility_adjustments",
          [](Changeable<TTDim> d, const TTDim& other, ActionType action) {
            // Only this dimension changes; other is taken as const. Unlike in is_compatible, the
            // action has no default here and its keyword is actionType, not action_type.
            d->applyCompatibilityAdjustments(other, action);
          },
          py::arg("other"), py::arg("actionType"), R"(
       Turns this dimension into the dimension of the result of the operation
       with other.

       :type other: TTDim
       :type actionType: ActionType
       )");
  // Both helpers only add methods under different names to the finished class, so their relative
  // order does not matter.
  bindSetters(c);
  bindQueries(c);
}

} // namespace vostrine
