#include "python/PyByteBuffers.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// Records up to this size are kept while counted and copied once, so that a
// compressed one (a plaintext tile, a secret key) is not compressed twice.
// Larger ones are saved a second time into their bytes object instead, which
// costs no memory beyond the record.
constexpr size_t SINGLE_PASS_LIMIT = size_t{4} << 20;

} // namespace

py::bytes makeUnfilledBytes(std::streamsize size)
{
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr)
    throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(raw);
}

py::bytes saveToBytes(const std::function<void(std::ostream&)>& save)
{
  CountingOstream counter(SINGLE_PASS_LIMIT);
  save(counter);
  if (!counter)
    throw std::runtime_error("Failed to save into a buffer: the record could not be written");
  const std::streamsize size = counter.count();

  py::bytes result = makeUnfilledBytes(size);
  if (counter.keptAll()) {
    counter.drainInto(PyBytes_AS_STRING(result.ptr()));
    return result;
  }
  FixedMemoryOstream out(PyBytes_AS_STRING(result.ptr()), static_cast<size_t>(size));
  save(out);
  // A record whose second writing differs from the first would leave the
  // object short or cut; never hand that out.
  if (!out || out.written() != size)
    throw std::runtime_error("Failed to save into a buffer: the record's size changed from " +
                             std::to_string(size) + " bytes while it was written");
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
    std::optional<py::gil_scoped_acquire> gil;
    if (!PyGILState_Check())
      gil.emplace();
    PyBuffer_Release(&view);
  } catch (...) {
  }
}

} // namespace vostrine
