#include "python/PyNumberArrays.h"

#include <bit>
#include <cstring>

namespace vostrine {

namespace {

bool isBuiltinBuffer(py::handle obj)
{
  if (PyMemoryView_Check(obj.ptr()) || PyByteArray_CheckExact(obj.ptr()))
    return true;
  // The array module's type, by its name: only a static type names its module.
  return std::strcmp(Py_TYPE(obj.ptr())->tp_name, "array.array") == 0;
}

bool isNativeOrder(char byteOrder)
{
  constexpr char native = std::endian::native == std::endian::little ? '<' : '>';
  return byteOrder == '=' || byteOrder == '|' || byteOrder == native;
}

bool hasReadableSize(char kind, py::ssize_t size)
{
  switch (kind) {
  case 'b':
    return size == 1;
  case 'i':
  case 'u':
    return size == 1 || size == 2 || size == 4 || size == 8;
  case 'f':
    return size == 4 || size == 8;
  case 'c':
    return size == 8 || size == 16;
  default:
    return false;
  }
}

} // namespace

std::optional<NumberView> NumberView::of(py::handle obj, bool oneDimension)
{
  const bool builtin = isBuiltinBuffer(obj);
  if (!builtin && Py_TYPE(obj.ptr()) != py::detail::npy_api::get().PyArray_Type_)
    return std::nullopt;
  py::array array = builtin ? py::array::ensure(obj) : py::reinterpret_borrow<py::array>(obj);
  if (!array)
    return std::nullopt;
  const py::dtype type = array.dtype();
  const bool aligned = (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
  if (!hasReadableSize(type.kind(), type.itemsize()) || !isNativeOrder(type.byteorder()) ||
      !aligned)
    return std::nullopt;
  const bool flat = array.ndim() == 1 || (!oneDimension && array.ndim() == 0);
  const bool cContiguous = (array.flags() & py::array::c_style) != 0;
  if (!flat && (oneDimension || !cContiguous))
    return std::nullopt;
  return NumberView(std::move(array), builtin);
}

NumberView::NumberView(py::array viewed, bool fromBuiltin)
    : array(std::move(viewed)),
      first(static_cast<const char*>(array.data())),
      stride(array.ndim() == 1 ? array.strides(0) : array.itemsize()),
      size_(array.size()),
      itemSize_(array.itemsize()),
      kind_(array.dtype().kind()),
      builtin(fromBuiltin)
{}

} // namespace vostrine
