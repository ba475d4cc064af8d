#ifndef VOSTRINE_PYTHON_PYTILESUPPORT_H
#define VOSTRINE_PYTHON_PYTILESUPPORT_H

// Shared pieces of the tile, encoder and tile-list bindings: lifetime ties
// between Python tiles and their context object, the detaching of views
// before their storage changes, and a strict integer argument.

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

// CTileVector is the Python list class of std::vector<CTile>; every unit that
// passes such a vector must see this before any use of it.
PYBIND11_MAKE_OPAQUE(std::vector<vostrine::CTile>)

namespace vostrine {

namespace py = pybind11;

/// The live Python object that wraps he (under its most-derived registered
/// class, or as a bare HeContext), or an empty object when there is none.
py::object findContextObject(const HeContext& he);

/// nurse keeps patient alive; a patient already kept by nurse is not added
/// a second time.
void keepAliveOnce(py::handle nurse, py::handle patient);

/// nurse keeps the Python object of he alive, when there is one.
void keepContextAlive(py::handle nurse, const HeContext& he);

/// nurse keeps alive the context objects of source: a CTile, a PTile or a
/// CTileVector (every tile in it). Other objects add nothing.
void keepContextsAlive(py::handle nurse, py::handle source);

/// Every Python view of value (an instance that shows value without owning
/// it, registered under the class of T, held by std::shared_ptr<T>) becomes
/// the owner of a copy of value. Run before value moves or is destroyed.
template <typename T>
void detachViewsOf(const T& value)
{
  const py::detail::type_info* type = py::detail::get_type_info(typeid(T));
  if (type == nullptr)
    return;
  auto& registered = py::detail::get_internals().registered_instances;
  std::vector<py::detail::instance*> views;
  const auto range = registered.equal_range(&value);
  for (auto it = range.first; it != range.second; ++it)
    views.push_back(it->second);
  for (py::detail::instance* view : views) {
    py::detail::value_and_holder vh = view->get_value_and_holder(type, false);
    if (!vh || vh.holder_constructed() || vh.value_ptr() != &value)
      continue;
    auto copy = std::make_shared<T>(value);
    py::detail::deregister_instance(view, vh.value_ptr(), type);
    vh.value_ptr() = copy.get();
    new (std::addressof(vh.holder<std::shared_ptr<T>>())) std::shared_ptr<T>(std::move(copy));
    vh.set_holder_constructed();
    view->owned = true;
    py::detail::register_instance(view, vh.value_ptr(), type);
  }
}

/// Call policy: after a successful call, Keep(nurse, source) makes the object
/// at argument Nurse keep alive the context objects of the one at argument
/// Source (1 is self, also for constructors; 0 is the result).
template <void (*Keep)(py::handle, py::handle), size_t Nurse, size_t Source>
struct keep_contexts_by
{};

/// keep_contexts_by through keepContextsAlive. Tiles that reach Python
/// through these bindings never outlive their context.
template <size_t Nurse, size_t Source = Nurse>
using keep_context_alive = keep_contexts_by<&keepContextsAlive, Nurse, Source>;

/// An int argument that never truncates: in both overload passes it takes
/// only int, bool and objects with an index conversion, so a float of any kind
/// (Python or numpy) moves on to a floating overload.
struct StrictInt
{
  int value = 0;
};

} // namespace vostrine

namespace pybind11::detail {

template <void (*Keep)(handle, handle), size_t Nurse, size_t Source>
struct process_attribute<vostrine::keep_contexts_by<Keep, Nurse, Source>>
    : process_attribute_default<vostrine::keep_contexts_by<Keep, Nurse, Source>>
{
  static void postcall(function_call& call, handle ret)
  {
    Keep(argument(call, ret, Nurse), argument(call, ret, Source));
  }

private:
  static handle argument(function_call& call, handle ret, size_t n)
  {
    if (n == 0)
      return ret;
    if (n == 1 && call.init_self)
      return call.init_self;
    return call.args[n - 1];
  }
};

template <>
struct type_caster<vostrine::StrictInt>
{
  PYBIND11_TYPE_CASTER(vostrine::StrictInt, const_name("int"));

  bool load(handle src, bool /*convert*/)
  {
    make_caster<int> inner;
    if (!inner.load(src, false))
      return false;
    value.value = cast_op<int>(inner);
    return true;
  }

  static handle cast(vostrine::StrictInt src, return_value_policy, handle)
  {
    return PyLong_FromLong(src.value);
  }
};

} // namespace pybind11::detail

#endif
