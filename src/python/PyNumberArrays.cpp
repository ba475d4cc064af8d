#include "python/PyNumberArrays.h"

#include <bit>
#include <string_view>
#include <utility>

namespace vostrine {

namespace {

/// The array module's type: the object itself, since a Python class can take
/// its name. Read and written under the GIL; kept for the process's life.
PyTypeObject* arrayModuleType()
{
  static PyObject* type = nullptr;
  if (type == nullptr)
    type = py::object(py::module_::import("array").attr("array")).release().ptr();
  return reinterpret_cast<PyTypeObject*>(type);
}

bool isBuiltinBuffer(py::handle obj)
{
  return PyMemoryView_Check(obj.ptr()) || PyByteArray_CheckExact(obj.ptr()) ||
         Py_TYPE(obj.ptr()) == arrayModuleType();
}

/// Whether Python reads the items of a built-in buffer: a memoryview of a
/// format that Python does not unpack ('Zd', '<d') has a length but no
/// items, and one of no dimension has neither.
bool pythonReadsItems(py::handle buffer)
{
  const Py_ssize_t size = PySequence_Size(buffer.ptr());
  if (size <= 0) {
    PyErr_Clear();
    return size == 0;
  }
  const py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(buffer.ptr(), 0));
  if (!first)
    PyErr_Clear();
  return static_cast<bool>(first);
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

bool isNumberKind(char kind)
{
  return std::string_view("biufc").find(kind) != std::string_view::npos;
}

/// Datetimes and timedeltas, which numpy casts to numbers as counts of
/// their unit.
bool isTimeKind(char kind) { return kind == 'M' || kind == 'm'; }

bool holdsComplex(char kind, py::ssize_t size) { return kind == 'c' && size > 0; }

/// The array numpy makes of obj; a built-in buffer that numpy cannot read
/// (memoryview formats 'n', 'N', 'P') as the list of its items. Null if
/// numpy makes none.
py::array numpyArrayOf(py::handle obj)
{
  py::array array = py::array::ensure(obj);
  if (!array && isBuiltinBuffer(obj) && pythonReadsItems(obj)) {
    const auto items = py::reinterpret_steal<py::object>(PySequence_List(obj.ptr()));
    if (!items)
      PyErr_Clear();
    else
      array = py::array::ensure(items);
  }
  return array;
}

/// The widest element type that a view reads of a numeric kind.
py::dtype widestReadableType(char kind)
{
  switch (kind) {
  case 'b':
    return py::dtype::of<bool>();
  case 'i':
    return py::dtype::of<std::int64_t>();
  case 'u':
    return py::dtype::of<std::uint64_t>();
  case 'f':
    return py::dtype::of<double>();
  default:
    return py::dtype::of<std::complex<double>>();
  }
}

/// A native, aligned, C-ordered copy of an array of numbers in the widest
/// type of their kind (float16 and long doubles as numpy casts them to
/// double); null if numpy fails.
py::array readableCopy(const py::array& array)
{
  using api = py::detail::npy_api;
  constexpr int flags = api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_ |
                        api::NPY_ARRAY_FORCECAST_ | api::NPY_ARRAY_ENSUREARRAY_;
  PyObject* type = widestReadableType(array.dtype().kind()).release().ptr();
  auto copy = py::reinterpret_steal<py::array>(
      api::get().PyArray_FromAny_(array.ptr(), type, 0, 0, flags, nullptr));
  if (!copy)
    PyErr_Clear();
  return copy;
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

NumberInput::NumberInput(NumberView numbers) : reading_(Reading::InPlace), view(std::move(numbers))
{}

NumberInput::NumberInput(py::object items) : reading_(Reading::ByElement), sequence(std::move(items))
{}

bool NumberInput::integersFitInt() const
{
  return view->visit([&](auto elements) {
    using E = typename decltype(elements)::value_type;
    if constexpr (std::is_same_v<E, bool>) {
      return true;
    } else if constexpr (std::is_integral_v<E>) {
      for (py::ssize_t i = 0; i < view->size(); ++i)
        if (!std::in_range<int>(elements[i]))
          return false;
      return true;
    } else {
      return view->size() == 0;
    }
  });
}

NumberInput NumberInput::ofList(py::handle obj)
{
  if (isBuiltinBuffer(obj) && !pythonReadsItems(obj))
    return NumberInput();
  if (auto numbers = NumberView::of(obj, true))
    return NumberInput(std::move(*numbers));
  return NumberInput(py::reinterpret_borrow<py::object>(obj));
}

bool NumberInput::holdsComplexNumbers() const { return holdsComplex(view->kind(), view->size()); }

NumberInput NumberInput::ofArray(py::handle obj)
{
  const py::array array = numpyArrayOf(obj);
  if (!array)
    return NumberInput();
  const char kind = array.dtype().kind();
  if (kind == 'O')
    return NumberInput(array.attr("ravel")());
  if (!isNumberKind(kind))
    return NumberInput();
  auto numbers = NumberView::of(array, false);
  if (!numbers) {
    if (const py::array copy = readableCopy(array))
      numbers = NumberView::of(copy, false);
  }
  if (!numbers)
    return NumberInput();
  return NumberInput(std::move(*numbers));
}

std::optional<py::array> NumberInput::forRealCast(py::handle obj)
{
  py::array array = numpyArrayOf(obj);
  if (!array)
    return std::nullopt;
  const char kind = array.dtype().kind();
  if (isTimeKind(kind) || holdsComplex(kind, array.size()))
    return std::nullopt;
  return array;
}

} // namespace vostrine
