/*
 * Moves bytes between C++ streams and Python objects: saving fills a new bytes object in place,
 * loading reads through a held buffer view.
 */
#include "python/PyByteBuffers.h"

#include <optional>

namespace vostrine {

py::bytes makeUnfilledBytes(std::streamsize size)
{
  // A null source makes CPython allocate the object without initialising its content.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr)
    throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(raw);
}

py::bytes saveToBytes(const std::function<void(std::ostream&)>& save)
{
  py::bytes result;
  saveIntoExactSize(save, [&result](size_t size) {
    result = makeUnfilledBytes(static_cast<std::streamsize>(size));
    return PyBytes_AS_STRING(result.ptr());
  });
  return result;
}

HeldPyBuffer::HeldPyBuffer(const py::handle& object)
{
  if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0)
    throw py::error_already_set();
}

HeldPyBuffer::~HeldPyBuffer()
{
  // Without an interpreter, or its lock, the view cannot be released, only leaked.
  try {
    if (!Py_IsInitialized())
      return;
    // Stays empty when this thread already has the lock; otherwise it holds the lock until
    // PyBuffer_Release is done.
    std::optional<py::gil_scoped_acquire> gil;
    if (!PyGILState_Check())
      gil.emplace();
    PyBuffer_Release(&view);
  } catch (...) {
  }
}

} // namespace vostrine
