// The casters include this unit's own header first, then define the casters.
#include "python/PyNumberCasters.h"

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

/// An object array as numpy makes an array of the list of its elements, in
/// its shape, so that numpy scalars among them count by their kind as they
/// do in a list; the array itself where numpy makes no array of that list
/// with one element per object (objects that are sequences).
py::array relistedObjects(const py::array& objects)
{
  const auto elements =
      py::reinterpret_steal<py::object>(PySequence_List(objects.attr("ravel")().ptr()));
  if (!elements) {
    PyErr_Clear();
    return objects;
  }
  const py::array listed = py::array::ensure(elements);
  if (!listed || listed.ndim() != 1)
    return objects;
  return listed.attr("reshape")(objects.attr("shape"));
}

/// Whether an object array holds object arrays: numpy's cast reads them
/// element by element, without end for one that holds itself (numpy's own
/// stack overflows).
bool holdsObjectArrays(const py::array& objects)
{
  const auto elements =
      py::reinterpret_steal<py::object>(PySequence_Tuple(objects.attr("ravel")().ptr()));
  if (!elements) {
    PyErr_Clear();
    return true;
  }
  const auto& api = py::detail::npy_api::get();
  for (py::handle element : py::reinterpret_borrow<py::tuple>(elements))
    if (api.PyArray_Check_(element.ptr()) &&
        py::reinterpret_borrow<py::array>(element).dtype().kind() == 'O')
      return true;
  return false;
}

/// The array numpy makes of obj; a built-in buffer that numpy cannot read
/// (memoryview formats 'n', 'N', 'P') as the list of its items, an object
/// array as relistedObjects reads it. Null if numpy makes none.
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
  if (array && array.dtype().kind() == 'O')
    return relistedObjects(array);
  return array;
}

/// numpy's scalar classes that NumberInput::single tells apart.
struct NumpyScalarTypes
{
  PyTypeObject* generic = nullptr;
  PyTypeObject* boolean = nullptr;
  PyTypeObject* integer = nullptr;
  PyTypeObject* timedelta = nullptr; ///< an integer class too
  PyTypeObject* floating = nullptr;
  PyTypeObject* complex = nullptr;
};

/// numpy's scalar classes, once numpy is imported; null before, when no
/// numpy object exists (a call that takes a number does not import numpy).
/// Read and written under the GIL; kept for the process's life.
const NumpyScalarTypes* numpyScalarTypes()
{
  static NumpyScalarTypes types;
  if (types.generic == nullptr) {
    const auto numpy =
        py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
    if (!numpy) {
      PyErr_Clear();
      return nullptr;
    }
    const auto type = [&](const char* name) {
      return reinterpret_cast<PyTypeObject*>(py::object(numpy.attr(name)).release().ptr());
    };
    types.boolean = type("bool_");
    types.integer = type("integer");
    types.timedelta = type("timedelta64");
    types.floating = type("floating");
    types.complex = type("complexfloating");
    types.generic = type("generic");
  }
  return &types;
}

/// The Python bool, int, float or complex of a numpy scalar's kind and
/// value (a long double rounded as float() and complex() round it); none
/// for scalars of other kinds: datetimes, timedeltas, text, bytes, records.
std::optional<py::object> pythonNumberOf(py::handle scalar, const NumpyScalarTypes& types)
{
  PyObject* const s = scalar.ptr();
  PyObject* number = nullptr;
  if (PyObject_TypeCheck(s, types.boolean)) {
    const int truth = PyObject_IsTrue(s);
    number = truth < 0 ? nullptr : PyBool_FromLong(truth);
  } else if (PyObject_TypeCheck(s, types.timedelta)) {
    return std::nullopt;
  } else if (PyObject_TypeCheck(s, types.integer)) {
    number = PyNumber_Index(s);
  } else if (PyObject_TypeCheck(s, types.floating)) {
    number = PyNumber_Float(s);
  } else if (PyObject_TypeCheck(s, types.complex)) {
    const Py_complex value = PyComplex_AsCComplex(s);
    number = PyErr_Occurred() ? nullptr : PyComplex_FromCComplex(value);
  } else {
    return std::nullopt;
  }
  if (number == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return py::reinterpret_steal<py::object>(number);
}

/// The Python bool, int, float or complex of the first number of a view.
std::optional<py::object> pythonNumberOf(const NumberView& numbers)
{
  PyObject* const number = numbers.visit([](auto elements) -> PyObject* {
    using E = typename decltype(elements)::value_type;
    const E e = elements[0];
    if constexpr (std::is_same_v<E, bool>)
      return PyBool_FromLong(e);
    else if constexpr (std::is_integral_v<E> && std::is_signed_v<E>)
      return PyLong_FromLongLong(e);
    else if constexpr (std::is_integral_v<E>)
      return PyLong_FromUnsignedLongLong(e);
    else if constexpr (std::is_floating_point_v<E>)
      return PyFloat_FromDouble(e);
    else
      return PyComplex_FromDoubles(e.real(), e.imag());
  });
  if (number == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return py::reinterpret_steal<py::object>(number);
}

/// NumberInput::single; within an object array (held), an object array is
/// not read further.
std::optional<py::object> singleNumber(py::handle obj, bool convert, bool held)
{
  const auto itself = py::reinterpret_borrow<py::object>(obj);
  if (NumberInput::isPythonNumber(obj))
    return itself;
  const NumpyScalarTypes* const types = numpyScalarTypes();
  if (types == nullptr)
    return itself;
  if (PyObject_TypeCheck(obj.ptr(), types->generic))
    return pythonNumberOf(obj, *types);
  const auto& api = py::detail::npy_api::get();
  if (!api.PyArray_Check_(obj.ptr()))
    return itself;
  // A subclass as its data.
  const py::array array = Py_TYPE(obj.ptr()) == api.PyArray_Type_
                              ? py::reinterpret_borrow<py::array>(obj)
                              : py::array::ensure(obj);
  if (!array || array.size() != 1 || (array.ndim() > 0 && !convert))
    return std::nullopt;
  const char kind = array.dtype().kind();
  const bool objects = kind == 'O';
  if ((!isNumberKind(kind) && !objects) || (objects && held))
    return std::nullopt;
  if (const std::optional<NumberView> numbers = NumberView::of(array, false))
    return pythonNumberOf(*numbers);
  // Long doubles, another byte order, or the object held: a numpy scalar,
  // a Python number or any object.
  const auto element =
      py::reinterpret_steal<py::object>(PyObject_CallMethod(array.ptr(), "item", nullptr));
  if (!element) {
    PyErr_Clear();
    return std::nullopt;
  }
  return singleNumber(element, convert, held || objects);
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

py::ssize_t NumberInput::firstNotInt() const
{
  return view->visit([&](auto elements) -> py::ssize_t {
    using E = typename decltype(elements)::value_type;
    if constexpr (std::is_same_v<E, bool>) {
      return -1;
    } else if constexpr (std::is_integral_v<E>) {
      for (py::ssize_t i = 0; i < view->size(); ++i)
        if (!std::in_range<int>(elements[i]))
          return i;
      return -1;
    } else {
      return view->size() == 0 ? -1 : 0;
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

std::optional<py::object> NumberInput::single(py::handle obj, bool convert)
{
  return singleNumber(obj, convert, false);
}

std::optional<py::array> NumberInput::forRealCast(py::handle obj)
{
  py::array array = numpyArrayOf(obj);
  if (!array)
    return std::nullopt;
  const char kind = array.dtype().kind();
  if (isTimeKind(kind) || holdsComplex(kind, array.size()) ||
      (kind == 'O' && holdsObjectArrays(array)))
    return std::nullopt;
  return array;
}

} // namespace vostrine
