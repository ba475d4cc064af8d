// A method bound without py::arg annotations has no argument records, and
// pybind11 then lets None through as its receiver: called through its class
// (vm.TTShape.get_num_dims(None)) it would run on a null object. An annotated
// method carries a record for self that refuses None; this gives every method
// of the module that record.

#include "python/PyBindings.h"

#include <cstring>

namespace vostrine {

namespace {

py::detail::function_record* functionRecord(py::handle function)
{
  function = py::detail::get_function(function);
  if (!function || !PyCFunction_Check(function.ptr()))
    return nullptr;
  py::handle self = PyCFunction_GET_SELF(function.ptr());
  if (!self || !py::isinstance<py::capsule>(self))
    return nullptr;
  auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule))
    return nullptr;
  return capsule.get_pointer<py::detail::function_record>();
}

void refuseNoneSelf(py::handle function)
{
  for (auto* record = functionRecord(function); record != nullptr; record = record->next) {
    // Constructors check their receiver's type themselves. pybind11 frees the
    // names of argument records, so the name is a copy of its own.
    if (record->is_method && !record->is_constructor && record->args.empty())
      record->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true,
                                /*none=*/false);
  }
}

} // namespace

void refuseNoneReceivers(py::module_& m)
{
  const py::handle property = reinterpret_cast<PyObject*>(&PyProperty_Type);
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    if (!PyType_Check(value.ptr()))
      continue;
    // The type's own dict: its __dict__ attribute is a read-only proxy.
    py::handle members = reinterpret_cast<PyTypeObject*>(value.ptr())->tp_dict;
    for (auto [attribute, member] : py::reinterpret_borrow<py::dict>(members)) {
      if (py::isinstance(member, property)) {
        refuseNoneSelf(member.attr("fget"));
        refuseNoneSelf(member.attr("fset"));
      } else {
        refuseNoneSelf(member);
      }
    }
  }
}

} // namespace vostrine
