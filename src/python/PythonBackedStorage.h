#ifndef VOSTRINE_PYTHON_PYTHONBACKEDSTORAGE_H
#define VOSTRINE_PYTHON_PYTHONBACKEDSTORAGE_H

#include "python/PyNumberCasters.h"

#include "hebase/Storage.h"

#include <pybind11/pybind11.h>

#include <string>

namespace vostrine {

/// A storage that hands every buffer to a Python handler object: the bytes of
/// a buffer opened for reading come from handler.get_buffer_for_read(name);
/// a buffer opened for writing is announced by handler.on_buffer_write_open(name)
/// and delivered whole by handler.on_buffer_write_close(name, data).
/// Must be used on a thread that may hold the interpreter lock.
class PythonBackedStorage : public Storage
{
public:
  /// Takes the three methods from the handler. A missing one raises the
  /// lookup's own Python error; one that is not callable std::invalid_argument.
  explicit PythonBackedStorage(const pybind11::object& handler);

  /// Releases the methods under the interpreter lock; never throws.
  ~PythonBackedStorage() override;

  PythonBackedStorage(const PythonBackedStorage&) = delete;
  PythonBackedStorage& operator=(const PythonBackedStorage&) = delete;

  Buffer openForRead(const std::string& name) override;
  Buffer openForWrite(const std::string& name) override;

  /// Delivers a write buffer's content to the handler. A buffer is delivered
  /// at most once: when the handler raises, its error propagates, and the
  /// buffer's later close (by its destructor) does not call the handler again.
  void onBufferClose(Buffer& buffer) override;

private:
  pybind11::object getBufferForReadFunc;
  pybind11::object onBufferWriteOpenFunc;
  pybind11::object onBufferWriteCloseFunc;

  /// Drops the references in the order close, open, read; needs the lock.
  void releaseHandlerMethods() noexcept;
};

} // namespace vostrine

#endif
