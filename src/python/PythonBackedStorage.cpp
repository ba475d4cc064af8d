#include "python/PythonBackedStorage.h"
#include "python/PyByteBuffers.h"

#include <memory>
#include <optional>
#include <stdexcept>

namespace py = pybind11;

namespace vostrine {

namespace {

/// The in-memory stream behind a write buffer, which remembers whether its
/// content has been handed to the handler.
class PendingWrite : public std::ostream
{
public:
  PendingWrite() : std::ostream(&chunks) {}

  /// The bytes written, moved into a new bytes object.
  py::bytes takeBytes()
  {
    py::bytes data = makeUnfilledBytes(chunks.size());
    chunks.drainInto(PyBytes_AS_STRING(data.ptr()));
    return data;
  }

  bool delivered = false;

private:
  ChunkedMemoryOutStreambuf chunks;
};

py::object takeHandlerMethod(const py::object& handler, const char* name)
{
  py::object method = handler.attr(name);
  if (!PyCallable_Check(method.ptr()))
    throw std::invalid_argument(std::string("Handler object doesn't have method ") + name);
  return method;
}

/// The buffer name as a Python str; a name that is not UTF-8 raises the
/// interpreter's UnicodeDecodeError.
py::str toPythonName(const std::string& name)
{
  PyObject* decoded =
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
  if (decoded == nullptr)
    throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

} // namespace

PythonBackedStorage::PythonBackedStorage(const py::object& handler)
    : getBufferForReadFunc(takeHandlerMethod(handler, "get_buffer_for_read")),
      onBufferWriteOpenFunc(takeHandlerMethod(handler, "on_buffer_write_open")),
      onBufferWriteCloseFunc(takeHandlerMethod(handler, "on_buffer_write_close"))
{}

PythonBackedStorage::~PythonBackedStorage()
{
  try {
    if (Py_IsInitialized()) {
      // The last owner may be a library object dropped on a thread without the lock.
      std::optional<py::gil_scoped_acquire> gil;
      if (!PyGILState_Check())
        gil.emplace();
      releaseHandlerMethods();
      return;
    }
  } catch (...) {
    // The lock could not be taken: fall through to leaking.
  }
  // Without an interpreter the references cannot be dropped, only leaked.
  onBufferWriteCloseFunc.release();
  onBufferWriteOpenFunc.release();
  getBufferForReadFunc.release();
}

void PythonBackedStorage::releaseHandlerMethods() noexcept
{
  onBufferWriteCloseFunc = py::object();
  onBufferWriteOpenFunc = py::object();
  getBufferForReadFunc = py::object();
}

Buffer PythonBackedStorage::openForRead(const std::string& name)
{
  py::gil_scoped_acquire gil;
  // Converting to py::bytes refuses any other type with TypeError. The stream
  // reads the object in place and holds it until the buffer is dropped.
  const py::bytes data = getBufferForReadFunc(toPythonName(name));
  return Buffer(*this, name, std::shared_ptr<std::istream>(std::make_shared<PyBufferIstream>(data)));
}

Buffer PythonBackedStorage::openForWrite(const std::string& name)
{
  py::gil_scoped_acquire gil;
  onBufferWriteOpenFunc(toPythonName(name));
  return Buffer(*this, name, std::shared_ptr<std::ostream>(std::make_shared<PendingWrite>()));
}

void PythonBackedStorage::onBufferClose(Buffer& buffer)
{
  if (buffer.getMode() != Buffer::OPEN_OUT)
    return;
  auto* pending = dynamic_cast<PendingWrite*>(&buffer.out());
  if (pending == nullptr)
    throw std::logic_error("Buffer " + buffer.getName() +
                           " was not opened by this PythonBackedStorage");
  if (pending->delivered)
    return;
  py::gil_scoped_acquire gil;
  py::str name = toPythonName(buffer.getName());
  py::bytes data = pending->takeBytes();
  pending->delivered = true;
  onBufferWriteCloseFunc(name, data);
}

} // namespace vostrine
