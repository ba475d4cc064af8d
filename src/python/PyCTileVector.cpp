#include "python/PyBindings.h"
#include "python/PyTileSupport.h"

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

#include <cstddef>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

namespace {

using Tiles = std::vector<CTile>;
using TilesClass = py::class_<Tiles, std::unique_ptr<Tiles>>;
using Index = py::ssize_t;

// Items obtained by index or iteration are views into the list's storage.
// Before the list changes length (which may move or destroy its items), every
// live view is turned into an independent copy of the tile it showed, so no
// Python object ever refers to a moved or destroyed tile.

void detachViews(const Tiles& tiles)
{
  for (const CTile& tile : tiles)
    detachViewsOf(tile);
}

/// Python's index rules: a negative index counts from the end.
size_t wrapIndex(Index i, size_t size)
{
  if (i < 0)
    i += static_cast<Index>(size);
  if (i < 0 || static_cast<size_t>(i) >= size)
    throw py::index_error();
  return static_cast<size_t>(i);
}

struct SliceRange
{
  size_t start, step, length;
};

SliceRange sliceRange(const py::slice& slice, size_t size)
{
  size_t start = 0, stop = 0, step = 0, length = 0;
  if (!slice.compute(size, &start, &stop, &step, &length))
    throw py::error_already_set();
  return {start, step, length};
}

Tiles copyTiles(const py::iterable& items)
{
  Tiles tiles;
  for (py::handle item : items)
    tiles.push_back(item.cast<const CTile&>());
  return tiles;
}

void append(Tiles& tiles, const CTile& x)
{
  CTile copy(x);
  detachViews(tiles);
  tiles.push_back(std::move(copy));
}

void extend(Tiles& tiles, Tiles added)
{
  detachViews(tiles);
  tiles.reserve(tiles.size() + added.size());
  for (CTile& tile : added)
    tiles.push_back(std::move(tile));
}

void insert(Tiles& tiles, Index i, const CTile& x)
{
  const Index size = static_cast<Index>(tiles.size());
  if (i < 0)
    i += size;
  if (i < 0 || i > size)
    throw py::index_error();
  CTile copy(x);
  detachViews(tiles);
  tiles.insert(tiles.begin() + i, std::move(copy));
}

CTile pop(Tiles& tiles, Index i)
{
  const size_t at = wrapIndex(i, tiles.size());
  detachViews(tiles);
  CTile tile(std::move(tiles[at]));
  tiles.erase(tiles.begin() + static_cast<Index>(at));
  return tile;
}

void clear(Tiles& tiles)
{
  detachViews(tiles);
  tiles.clear();
}

void eraseAt(Tiles& tiles, Index i)
{
  const size_t at = wrapIndex(i, tiles.size());
  detachViews(tiles);
  tiles.erase(tiles.begin() + static_cast<Index>(at));
}

void eraseSlice(Tiles& tiles, const py::slice& slice)
{
  const SliceRange range = sliceRange(slice, tiles.size());
  if (range.length == 0)
    return;
  detachViews(tiles);
  // Highest index first: an erase shifts only the items after it, none still to be erased.
  const bool ascending = static_cast<Index>(range.step) > 0;
  for (size_t i = 0; i < range.length; ++i) {
    const size_t k = ascending ? range.length - 1 - i : i;
    tiles.erase(tiles.begin() + static_cast<Index>(range.start + k * range.step));
  }
}

Tiles getSlice(const Tiles& tiles, const py::slice& slice)
{
  const SliceRange range = sliceRange(slice, tiles.size());
  Tiles out;
  out.reserve(range.length);
  for (size_t i = 0, at = range.start; i < range.length; ++i, at += range.step)
    out.push_back(tiles[at]);
  return out;
}

void setSlice(Tiles& tiles, const py::slice& slice, const Tiles& values)
{
  const SliceRange range = sliceRange(slice, tiles.size());
  if (range.length != values.size())
    throw std::invalid_argument(
        "Left and right hand size of slice assignment have different sizes!");
  // Copies first: values may be this very list.
  Tiles copies(values);
  for (size_t i = 0, at = range.start; i < range.length; ++i, at += range.step)
    tiles[at] = std::move(copies[i]);
}

std::string repr(const Tiles& tiles)
{
  std::ostringstream out;
  out << "CTileVector[";
  for (size_t i = 0; i < tiles.size(); ++i)
    out << (i > 0 ? ", " : "") << tiles[i];
  out << ']';
  return std::move(out).str();
}

/// An iterator by position: it stays valid when the list changes, and ends
/// when it reaches the list's current end.
struct TileCursor
{
  Tiles* tiles;
  size_t index;

  CTile& operator*() const { return (*tiles)[index]; }
  TileCursor& operator++()
  {
    ++index;
    return *this;
  }
};

struct TileCursorEnd
{};

bool operator==(const TileCursor& cursor, const TileCursorEnd&)
{
  return cursor.index >= cursor.tiles->size();
}

void bindConstructionAndGrowth(TilesClass& c)
{
  c.def(py::init<>())
      .def(py::init<const Tiles&>(), keep_context_alive<1>(), "Copy constructor")
      .def("__repr__", &repr, "Return the canonical string representation of this list.")
      .def("append", &append, py::arg("x"), keep_context_alive<1, 2>(),
           "Add an item to the end of the list")
      .def(py::init([](const py::iterable& items) {
             return std::make_unique<Tiles>(copyTiles(items));
           }),
           keep_context_alive<1>())
      .def("clear", &clear, "Clear the contents")
      .def(
          "extend", [](Tiles& tiles, const Tiles& added) { extend(tiles, added); }, py::arg("L"),
          keep_context_alive<1, 2>(),
          "Extend the list by appending all the items in the given list")
      .def(
          "extend",
          [](Tiles& tiles, const py::iterable& items) { extend(tiles, copyTiles(items)); },
          py::arg("L"), keep_context_alive<1>(),
          "Extend the list by appending all the items in the given list")
      .def("insert", &insert, py::arg("i"), py::arg("x"), keep_context_alive<1, 3>(),
           "Insert an item at a given position.")
      .def(
          "pop", [](Tiles& tiles) { return pop(tiles, -1); }, keep_context_alive<0>(),
          "Remove and return the last item")
      .def("pop", &pop, py::arg("i"), keep_context_alive<0>(),
           "Remove and return the item at index ``i``");
}

void bindItemAccess(TilesClass& c)
{
  c.def(
       "__setitem__",
       [](Tiles& tiles, Index i, const CTile& x) { tiles[wrapIndex(i, tiles.size())] = x; },
       keep_context_alive<1, 3>())
      .def("__getitem__", &getSlice, py::arg("s"), keep_context_alive<0>(),
           "Retrieve list elements using a slice object")
      .def("__setitem__", &setSlice, keep_context_alive<1>(),
           "Assign list elements using a slice object")
      .def("__delitem__", &eraseAt, "Delete the list elements at index ``i``")
      .def("__delitem__", &eraseSlice, "Delete list elements using a slice object")
      .def(
          "__getitem__",
          [](Tiles& tiles, Index i) -> CTile& { return tiles[wrapIndex(i, tiles.size())]; },
          py::return_value_policy::reference_internal)
      .def(
          "__iter__",
          [](Tiles& tiles) {
            return py::make_iterator<py::return_value_policy::reference_internal>(
                TileCursor{&tiles, 0}, TileCursorEnd{});
          },
          py::keep_alive<0, 1>())
      .def(
          "__bool__", [](const Tiles& tiles) { return !tiles.empty(); },
          "Check whether the list is nonempty")
      .def("__len__", [](const Tiles& tiles) { return tiles.size(); });
}

} // namespace

void bindCTileVector(py::module_& m)
{
  TilesClass c(m, "CTileVector", "A vector (list) of CTile objects.");
  bindConstructionAndGrowth(c);
  bindItemAccess(c);
}

} // namespace vostrine
