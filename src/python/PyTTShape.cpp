/*
 * Binds TTShape to Python and keeps dimension views valid while the shape under them changes.
 * Python can hold a reference straight into the shape's list of dimensions, so the bindings that
 * alter a shape take it as Changeable and call detachViewsInto before the library runs, which
 * turns those views into owners of copies. bindTTShape creates the class object once and passes it
 * through four binding functions that add to the same Python type.
 */
#include "python/PyBindings.h"
#include "python/PyNumpyConversions.h"
#include "python/PyTileTensorSupport.h"

#include "math/shape/TTDim.h"
#include "math/shape/TTPackingTypes.h"
#include "math/shape/TTShape.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

// Gives each Python view of a dimension its own copy of the current value. detachViewsOf finds
// views by the address of the dimension, so this has to run while the dimensions are still in
// their old places; once an insertion has moved them, the lookup would miss the views and leave
// them dangling. A view of the shape object itself is not touched. The tile tensor overload ends
// by calling this one.
void detachViewsInto(const TTShape& shape)
{
  for (int i = 0; i < shape.getNumDims(); ++i)
    detachViewsOf(shape.getDim(i));
}

namespace {

using ShapeClass = py::class_<TTShape, SaveableBasic, std::shared_ptr<TTShape>>;

/// The library leaves these ranges to its callers.
void checkSubShapeRange(const TTShape& shape, int first, int last)
{
  // With 3 dimensions, [1, 3) passes, while [1, 4) fails on last and [-1, 2) on first. The test
  // applies only when first < last, so an empty or reversed range such as [2, 2) goes on to
  // getSubShape.
  if (first < last && (first < 0 || last > shape.getNumDims()))
    throw std::invalid_argument("Sub shape [" + std::to_string(first) + ", " +
                                std::to_string(last) + ") is outside the " +
                                std::to_string(shape.getNumDims()) + " dimensions of the shape");
}

void checkInsertPosition(const TTShape& shape, int pos)
{
  // A position equal to the number of dimensions is accepted and means appending: a shape of 2
  // dimensions takes 0, 1 and 2.
  if (pos < 0 || pos > shape.getNumDims())
    throw std::invalid_argument("Cannot insert a dimension at position " + std::to_string(pos) +
                                " of a shape of " + std::to_string(shape.getNumDims()) +
                                " dimensions");
}

/// A binding of a member that changes the shape: refuses a tile tensor's
/// shape, and detaches the views of the dimensions first (the library
/// replaces the list of dimensions).
template <typename R, typename... A>
auto changing(R (TTShape::*method)(A...))
{
  // A is deduced from the member's own signature, so a reference parameter stays a reference and
  // std::forward<A> passes it without a copy. The detaching comes first and is not undone: if the
  // member throws, earlier views are already independent copies. Whatever the member returns is
  // dropped, so Python gets None.
  return [method](Changeable<TTShape> s, A... args) {
    detachViewsInto(*s);
    ((*s).*method)(std::forward<A>(args)...);
  };
}

// Both copy hooks go through the copy constructor, so copy.copy and copy.deepcopy give the same
// result; the memo dictionary of __deepcopy__ is not used.
void bindConstruction(ShapeClass& c)
{
  c.def(py::init<>(), "An empty shape: no dimensions, not diagonalized.")
      .def(py::init([](const IntArray& tileSizes) {
             return std::make_shared<TTShape>(toIntVector(tileSizes));
           }),
           py::arg("tshape"), R"(
       One incomplete dimension per tile size, in order.

       :param tshape: The tile sizes (an array of any shape, read in C order).
       :type tshape: numpy.ndarray[numpy.int32]
       :raises ValueError: If a tile size is not a power of 2.
       :raises OverflowError: If a tile size does not fit in an int.
       )")
      .def(py::init<const TTShape&>(), py::arg("src"), "A copy of src.")
      .def("__copy__", [](const TTShape& self) { return TTShape(self); })
      .def("__deepcopy__", [](const TTShape& self, const py::dict&) { return TTShape(self); });
}

void bindDims(ShapeClass& c)
{
  c.def(
       "add_dim",
       [](Changeable<TTShape> s, const TTDim& dim, int place) {
         detachViewsInto(*s);
         s->addDim(dim, place);
       },
       py::arg("dim"), py::arg("place") = -1, R"(
       Inserts a copy of dim before position place; a negative place, or one
       at or past the end, appends it.

       :type dim: TTDim
       :type place: int
       )")
      .def(
          "add_dim",
          [](Changeable<TTShape> s, int originalSize, int tileSize, int numDuplicated,
             bool unknown, bool interleaved, bool complexPacked) {
            // The dimension is built before anything is detached, so arguments that make the TTDim
            // constructor throw leave the shape and its views as they were.
            TTDim dim(originalSize, tileSize, numDuplicated, unknown, interleaved, complexPacked);
            detachViewsInto(*s);
            s->addDim(dim);
          },
          py::arg("original_size"), py::arg("tile_size"), py::arg("num_duplicated") = 1,
          py::arg("are_unused_slots_unkown") = false, py::arg("is_interleaved") = false,
          py::arg("is_complex_packed") = false, R"(
       Appends a dimension built from the arguments (see TTDim).
       )")
      .def(
          "get_dim",
          [](TTShape& s, int dim) -> TTDim& {
            // The index is checked before a reference is formed, because the view keeps pointing
            // at that address. The declared return type TTDim& is needed too: a lambda without it
            // would return by value, and changes made in Python would not reach the shape. The
            // argument is a plain TTShape&, not a Changeable, so reading a dimension also works on
            // the shape of a tile tensor.
            s.validateDimExists(dim);
            return s.getDim(dim);
          },
          py::arg("dim"), py::return_value_policy::reference_internal, R"(
       The dimension at index dim, as a view: changes made through it change
       this shape. The view keeps the shape alive; when the shape's list of
       dimensions changes, the view becomes an independent copy.

       :type dim: int
       :rtype: TTDim
       :raises ValueError: If there is no such dimension.
       )")
      .def(
          "get_sub_shape",
          [](const TTShape& s, int first, int last) {
            checkSubShapeRange(s, first, last);
            return s.getSubShape(first, last);
          },
          py::arg("first"), py::arg("last"), R"(
       A new shape of the dimensions first up to but not including last.

       :type first: int
       :type last: int
       :rtype: TTShape
       :raises ValueError: Unless 0 <= first < last <= the number of dimensions.
       )")
      .def(
          "get_original_sizes",
          [](const TTShape& s, bool withDup) { return toNumpy(s.getOriginalSizes(withDup)); },
          py::arg("include_duplications") = false, R"(
       The original sizes (-1 for incomplete dimensions); with
       include_duplications, the larger of original size and duplicates.

       :rtype: numpy.ndarray[numpy.int32]
       )")
      .def(
          "get_tile_sizes", [](const TTShape& s) { return toNumpy(s.getTileSizes()); },
          "The tile sizes, as a new int32 array.")
      .def(
          "get_external_sizes", [](const TTShape& s) { return toNumpy(s.getExternalSizes()); },
          "The external sizes (tiles per dimension), as a new int32 array.")
      .def("get_with_duplicated_dim", &TTShape::getWithDuplicatedDim, py::arg("dim"),
           "A copy of this shape with dimension dim duplicated over its tile.")
      .def(
          "get_with_duplicated_dims",
          [](const TTShape& s, const IntArray& dims) {
            return s.getWithDuplicatedDims(toIntVector(dims));
          },
          py::arg("dims_to_duplicate"), R"(
       A copy of this shape with each listed dimension duplicated over its tile.

       :type dims_to_duplicate: numpy.ndarray[numpy.int32]
       :rtype: TTShape
       )")
      .def("get_incomplete_tile_sizes_and_interleaved",
           &TTShape::getIncompleteTileSizesAndInterleaved,
           "A new shape of incomplete dimensions with the same tile sizes and interleaving.")
      .def(
          "set_original_sizes",
          [](Changeable<TTShape> s, const IntArray& sizes, bool keep) {
            // A dimension fetched earlier keeps the sizes it had before this call; it has to be
            // fetched again to see the new ones.
            detachViewsInto(*s);
            s->setOriginalSizes(toIntVector(sizes), keep);
          },
          py::arg("org_sizes"), py::arg("keep_interleaved_external_sizes") = false, R"(
       Sets the original size of every dimension.

       :param org_sizes: One size per dimension.
       :type org_sizes: numpy.ndarray[numpy.int32]
       :type keep_interleaved_external_sizes: bool
       )");
}

void bindFlags(ShapeClass& c)
{
  // Queries are bound directly, while the two members that alter the shape go through changing.
  // The default OTHER_ACTION_TYPE is converted to a Python object while this function runs, so the
  // ActionType binding must be registered before bindTTShape is called.
  c.def("is_incomplete", &TTShape::isIncomplete, "Whether any dimension is incomplete.")
      .def("are_all_dims_incomplete", &TTShape::areAllDimsIncomplete,
           "Whether every dimension is incomplete.")
      .def("is_diagonalized", &TTShape::isDiagonalized,
           "Whether the first two dimensions hold a diagonally packed matrix.")
      .def("set_diagonalized", changing(&TTShape::setDiagonalized), py::arg("val"),
           "Turns diagonalization of the first two dimensions on or off.")
      .def("is_compatible", &TTShape::isCompatible, py::arg("other"),
           py::arg("actionType") = OTHER_ACTION_TYPE, R"(
       Whether tile tensors of the two shapes may be combined element-wise.

       :type other: TTShape
       :type actionType: ActionType
       :rtype: bool
       )")
      .def("assert_compatible", &TTShape::assertCompatible, py::arg("other"),
           py::arg("action_type") = OTHER_ACTION_TYPE, py::arg("text") = "", R"(
       Raises ValueError, after a report on standard error, unless the shapes
       are compatible.

       :type other: TTShape
       :type action_type: ActionType
       :param text: A line added to the report.
       :type text: str
       )")
      .def("apply_compatibility_adjustments",
           changing(&TTShape::applyCompatibilityAdjustments), py::arg("other"),
           py::arg("action_type"), R"(
       Turns this shape into the shape of the result of the operation with other.

       :type other: TTShape
       :type action_type: ActionType
       )");
}

void bindCounts(ShapeClass& c)
{
  // Members that only report are bound directly; clear_unknowns and set_all_unused_slots_unknown
  // pass through changing, so a dimension view taken before either call does not follow it.
  c.def("tile_layout_to_string", &TTShape::tileLayoutToString,
        "The tile sizes, as in \"( 2 x 4 )\".")
      .def("get_num_used_tiles", &TTShape::getNumUsedTiles, "The product of the external sizes.")
      .def("get_num_slots_in_tile", &TTShape::getNumSlotsInTile,
           "The product of the tile sizes.")
      .def("get_num_dims", &TTShape::getNumDims, "The number of dimensions.")
      .def("get_rotate_offset_of_dim", &TTShape::getRotateOffsetOfDim, py::arg("i"),
           "The slot distance between neighbours along dimension i.")
      .def("contains_unknown_unused_slots", &TTShape::containsUnknownUnusedSlots,
           "Whether any dimension has unknown unused slots.")
      .def("clear_unknowns", changing(&TTShape::clearUnknowns),
           "Marks every unused slot as known (zero).")
      .def("set_all_unused_slots_unknown", changing(&TTShape::setAllUnusedSlotsUnknown),
           "Marks every unused slot as unknown.")
      .def(
          "insert_dim_at",
          [](Changeable<TTShape> s, const TTDim& dim, int pos) {
            // Checked before detaching, so a refused position leaves existing views attached to
            // the shape.
            checkInsertPosition(*s, pos);
            detachViewsInto(*s);
            s->insertDimAt(dim, pos);
          },
          py::arg("dim"), py::arg("pos"), R"(
       Inserts a copy of dim before position pos.

       :type dim: TTDim
       :type pos: int
       :raises ValueError: Unless 0 <= pos <= the number of dimensions.
       )")
      .def("is_first_non_degenerate_tile_dim", &TTShape::isFirstNonDegenerateTileDim,
           py::arg("dim"),
           "Whether dimension dim has tile size above 1 and every earlier one tile size 1.")
      .def(
          "load_from_buffer",
          [](Changeable<TTShape> s, const py::buffer& buf) {
            // Detaching precedes the load because loading overwrites the dimensions that views
            // point at. If the buffer then fails to load, those views stay independent copies.
            detachViewsInto(*s);
            loadFromPyBuffer(*s, buf);
          },
          py::arg("buf"), R"(
       Loads this object from a buffer.

       :param buf: The memory buffer to load from.
       :type buf: bytes-like (bytes, bytearray, memoryview), read in place
       )");
}

} // namespace

void bindTTShape(py::module_& m)
{
  // SaveableBasic has to be registered before this runs, since pybind11 refuses a class whose base
  // it does not know yet.
  ShapeClass c(m, "TTShape", R"(
      The shape of a tile tensor: one TTDim per dimension, and whether the
      first two dimensions hold a diagonally packed matrix.
      )");
  bindConstruction(c);
  bindDims(c);
  bindFlags(c);
  bindCounts(c);
}

} // namespace vostrine
