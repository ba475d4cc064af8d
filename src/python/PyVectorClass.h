#ifndef VOSTRINE_PYTHON_PYVECTORCLASS_H
#define VOSTRINE_PYTHON_PYVECTORCLASS_H

// The Python list class over a std::vector of library values (CTileVector,
// ProtocolMessageVector): copies in and out, views by index and iteration,
// and views detached into copies before the list changes length.

#include "python/PyTileSupport.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

/// Binds std::vector<T> (declared opaque) as the list class name. Keep ties
/// the lifetimes: Keep(nurse, source) makes nurse keep alive the context
/// objects of source, an element or a list. A slice assignment of another
/// length throws SliceSizeError.
template <typename T, void (*Keep)(py::handle, py::handle),
          typename SliceSizeError = std::invalid_argument>
class VectorClass
{
public:
  using Items = std::vector<T>;
  using Index = py::ssize_t;
  using Class = py::class_<Items, std::unique_ptr<Items>>;

  template <size_t Nurse, size_t Source = Nurse>
  using keep = keep_contexts_by<Keep, Nurse, Source>;

  template <typename... Extra>
  static Class bind(py::module_& m, const char* name, const char* doc, const Extra&... extra)
  {
    Class c(m, name, doc, extra...);
    bindConstructionAndGrowth(c, name);
    bindItemAccess(c);
    return c;
  }

private:
  // Items obtained by index or iteration are views into the list's storage.
  // Before the list changes length (which may move or destroy its items),
  // every live view becomes an independent copy of the item it showed.
  static void detachViews(const Items& items)
  {
    for (const T& item : items)
      detachViewsOf(item);
  }

  /// Python's index rules: a negative index counts from the end.
  static size_t wrapIndex(Index i, size_t size)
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

  static SliceRange sliceRange(const py::slice& slice, size_t size)
  {
    size_t start = 0, stop = 0, step = 0, length = 0;
    if (!slice.compute(size, &start, &stop, &step, &length))
      throw py::error_already_set();
    return {start, step, length};
  }

  static Items copyItems(const py::iterable& source)
  {
    Items items;
    for (py::handle item : source)
      items.push_back(item.cast<const T&>());
    return items;
  }

  static void append(Items& items, const T& x)
  {
    T copy(x);
    detachViews(items);
    items.push_back(std::move(copy));
  }

  static void extend(Items& items, Items added)
  {
    detachViews(items);
    items.reserve(items.size() + added.size());
    for (T& item : added)
      items.push_back(std::move(item));
  }

  static void insert(Items& items, Index i, const T& x)
  {
    const Index size = static_cast<Index>(items.size());
    if (i < 0)
      i += size;
    if (i < 0 || i > size)
      throw py::index_error();
    T copy(x);
    detachViews(items);
    items.insert(items.begin() + i, std::move(copy));
  }

  static T pop(Items& items, Index i)
  {
    const size_t at = wrapIndex(i, items.size());
    detachViews(items);
    T item(std::move(items[at]));
    items.erase(items.begin() + static_cast<Index>(at));
    return item;
  }

  static void clear(Items& items)
  {
    detachViews(items);
    items.clear();
  }

  static void eraseAt(Items& items, Index i)
  {
    const size_t at = wrapIndex(i, items.size());
    detachViews(items);
    items.erase(items.begin() + static_cast<Index>(at));
  }

  static void eraseSlice(Items& items, const py::slice& slice)
  {
    const SliceRange range = sliceRange(slice, items.size());
    if (range.length == 0)
      return;
    detachViews(items);
    // Highest index first: an erase shifts only the items after it, none still to be erased.
    const bool ascending = static_cast<Index>(range.step) > 0;
    for (size_t i = 0; i < range.length; ++i) {
      const size_t k = ascending ? range.length - 1 - i : i;
      items.erase(items.begin() + static_cast<Index>(range.start + k * range.step));
    }
  }

  static Items getSlice(const Items& items, const py::slice& slice)
  {
    const SliceRange range = sliceRange(slice, items.size());
    Items out;
    out.reserve(range.length);
    for (size_t i = 0, at = range.start; i < range.length; ++i, at += range.step)
      out.push_back(items[at]);
    return out;
  }

  static void setSlice(Items& items, const py::slice& slice, const Items& values)
  {
    const SliceRange range = sliceRange(slice, items.size());
    if (range.length != values.size())
      throw SliceSizeError(
          "Left and right hand size of slice assignment have different sizes!");
    // Copies first: values may be this very list.
    Items copies(values);
    for (size_t i = 0, at = range.start; i < range.length; ++i, at += range.step)
      items[at] = std::move(copies[i]);
  }

  /// An iterator by position: it stays valid when the list changes, and ends
  /// when it reaches the list's current end.
  struct Cursor
  {
    Items* items;
    size_t index;

    T& operator*() const { return (*items)[index]; }
    Cursor& operator++()
    {
      ++index;
      return *this;
    }
  };

  struct CursorEnd
  {
    friend bool operator==(const Cursor& cursor, const CursorEnd&)
    {
      return cursor.index >= cursor.items->size();
    }
  };

  static void bindConstructionAndGrowth(Class& c, const std::string& name)
  {
    c.def(py::init<>())
        .def(py::init<const Items&>(), keep<1>(), "Copy constructor")
        .def(
            "__repr__",
            [name](const Items& items) {
              std::ostringstream out;
              out << name << '[';
              for (size_t i = 0; i < items.size(); ++i)
                out << (i > 0 ? ", " : "") << items[i];
              out << ']';
              return std::move(out).str();
            },
            "Return the canonical string representation of this list.")
        .def("append", &append, py::arg("x"), keep<1, 2>(), "Add an item to the end of the list")
        .def(py::init([](const py::iterable& source) {
               return std::make_unique<Items>(copyItems(source));
             }),
             keep<1>())
        .def("clear", &clear, "Clear the contents")
        .def(
            "extend", [](Items& items, const Items& added) { extend(items, added); }, py::arg("L"),
            keep<1, 2>(), "Extend the list by appending all the items in the given list")
        .def(
            "extend",
            [](Items& items, const py::iterable& source) { extend(items, copyItems(source)); },
            py::arg("L"), keep<1>(), "Extend the list by appending all the items in the given list")
        .def("insert", &insert, py::arg("i"), py::arg("x"), keep<1, 3>(),
             "Insert an item at a given position.")
        .def(
            "pop", [](Items& items) { return pop(items, -1); }, keep<0>(),
            "Remove and return the last item")
        .def("pop", &pop, py::arg("i"), keep<0>(), "Remove and return the item at index ``i``");
  }

  static void bindItemAccess(Class& c)
  {
    c.def(
         "__setitem__",
         [](Items& items, Index i, const T& x) { items[wrapIndex(i, items.size())] = x; },
         keep<1, 3>())
        .def("__getitem__", &getSlice, py::arg("s"), keep<0>(),
             "Retrieve list elements using a slice object")
        .def("__setitem__", &setSlice, keep<1>(), "Assign list elements using a slice object")
        .def("__delitem__", &eraseAt, "Delete the list elements at index ``i``")
        .def("__delitem__", &eraseSlice, "Delete list elements using a slice object")
        .def(
            "__getitem__",
            [](Items& items, Index i) -> T& { return items[wrapIndex(i, items.size())]; },
            py::return_value_policy::reference_internal)
        .def(
            "__iter__",
            [](Items& items) {
              return py::make_iterator<py::return_value_policy::reference_internal>(
                  Cursor{&items, 0}, CursorEnd{});
            },
            py::keep_alive<0, 1>())
        .def(
            "__bool__", [](const Items& items) { return !items.empty(); },
            "Check whether the list is nonempty")
        .def("__len__", [](const Items& items) { return items.size(); });
  }
};

} // namespace vostrine

#endif
