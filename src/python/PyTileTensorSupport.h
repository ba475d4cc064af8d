#ifndef VOSTRINE_PYTHON_PYTILETENSORSUPPORT_H
#define VOSTRINE_PYTHON_PYTILETENSORSUPPORT_H

// Shared pieces of the shape, tile-tensor and tile-tensor encoder bindings:
// int32 array arguments, lifetime ties to contexts, and the detaching of views
// before their storage changes.

#include "python/PyNumpyConversions.h"
#include "python/PyTileSupport.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace vostrine {

namespace py = pybind11;

class TileTensor;
class TTShape;

/// An int32 array parameter (lists, numbers, other dtypes cast into a new
/// one), as CastArray reads it.
using IntArray = CastArray<int>;

/// The elements of the whole array in C order.
inline std::vector<int> toIntVector(const IntArray& array)
{
  return std::vector<int>(array.data(), array.data() + array.size());
}

/// nurse keeps alive the context objects of source: a tile tensor, a TTEncoder,
/// an HeContext itself, or what keepContextsAlive handles.
void keepTensorContextsAlive(py::handle nurse, py::handle source);

/// Call policy as keep_context_alive (1 is self, 0 the result), for sources
/// that keepTensorContextsAlive knows.
template <size_t Nurse, size_t Source = Nurse>
using keep_tensor_context_alive = keep_contexts_by<&keepTensorContextsAlive, Nurse, Source>;

/// Detaches the views of the shape's dimensions (from get_dim).
void detachViewsInto(const TTShape& shape);

/// Detaches the views of the tensor's tiles (from get_tile_at and
/// get_tile_by_flat_index) and of its shape's dimensions.
void detachViewsInto(const TileTensor& tensor);

/// Whether obj is a view that shows the shape of a tile tensor (from
/// get_shape) or one of its dimensions (get_dim of such a view). Changing
/// such a shape would leave the tensor's tiles out of step with it.
bool showsTileTensorShape(py::handle obj);

/// The receiver of a method that changes a shape or a dimension: any object
/// of class T, except one that shows part of a tile tensor's shape (refused
/// with ValueError).
template <typename T>
struct Changeable
{
  T* object = nullptr;
  T* operator->() const { return object; }
  T& operator*() const { return *object; }
};

/// A binding of an in-place member of a tile tensor or a shape: detaches the
/// views into the receiver, then calls the member.
template <typename C, typename R, typename... A>
auto detachingFirst(R (C::*method)(A...))
{
  return [method](C& self, A... args) {
    detachViewsInto(self);
    (self.*method)(std::forward<A>(args)...);
  };
}

/// A binding of a const member that writes into its first argument (an
/// operation of self on other that changes other, an encryption into res):
/// detaches the views into that argument, then calls the member.
template <typename C, typename Res, typename... A>
auto changingFirstArgument(void (C::*method)(Res&, A...) const)
{
  return [method](const C& self, Res& res, A... args) {
    detachViewsInto(res);
    (self.*method)(res, std::forward<A>(args)...);
  };
}

} // namespace vostrine

namespace pybind11::detail {

template <typename T>
struct type_caster<vostrine::Changeable<T>>
{
  PYBIND11_TYPE_CASTER(vostrine::Changeable<T>, make_caster<T>::name);

  bool load(handle src, bool convert)
  {
    make_caster<T> inner;
    if (!inner.load(src, convert))
      return false;
    if (vostrine::showsTileTensorShape(src))
      throw value_error("The shape of a tile tensor cannot be changed through its view; "
                        "change a copy of it instead");
    value.object = &cast_op<T&>(inner);
    return true;
  }

  static handle cast(const vostrine::Changeable<T>&, return_value_policy, handle)
  {
    return handle();
  }
};

} // namespace pybind11::detail

#endif
