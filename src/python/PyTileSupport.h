#ifndef VOSTRINE_PYTHON_PYTILESUPPORT_H
#define VOSTRINE_PYTHON_PYTILESUPPORT_H

// Shared pieces of the tile, encoder and tile-list bindings: lifetime ties
// between Python tiles and their context object, and a strict integer
// argument.

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

#include <pybind11/pybind11.h>

#include <cstddef>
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

/// Call policy: after a successful call, the object at argument Nurse keeps
/// alive the context objects of the one at argument Source (1 is self, also
/// for constructors; 0 is the result). Tiles that reach Python through these
/// bindings never outlive their context.
template <size_t Nurse, size_t Source = Nurse>
struct keep_context_alive
{};

/// An int argument that never truncates: in both overload passes it takes
/// only int, bool and objects with an index conversion, so a float of any kind
/// (Python or numpy) moves on to a floating overload.
struct StrictInt
{
  int value = 0;
};

} // namespace vostrine

namespace pybind11::detail {

template <size_t Nurse, size_t Source>
struct process_attribute<vostrine::keep_context_alive<Nurse, Source>>
    : process_attribute_default<vostrine::keep_context_alive<Nurse, Source>>
{
  static void postcall(function_call& call, handle ret)
  {
    vostrine::keepContextsAlive(argument(call, ret, Nurse), argument(call, ret, Source));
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
