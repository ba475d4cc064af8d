#ifndef VOSTRINE_PYTHON_PYBYTEBUFFERS_H
#define VOSTRINE_PYTHON_PYBYTEBUFFERS_H

#include "python/PyNumberCasters.h"

#include "hebase/utils/MemoryStreams.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>

namespace vostrine {

namespace py = pybind11;

/// A new bytes object of the given size whose content is still to be written
/// (in place, before anything else sees it).
py::bytes makeUnfilledBytes(std::streamsize size);

/// Saves a record into a bytes object made once, at its final size (see
/// saveIntoExactSize).
py::bytes saveToBytes(const std::function<void(std::ostream&)>& save);

/// A read-only view of the bytes of an object with the buffer protocol
/// (bytes, bytearray, memoryview, ...). While it lives, the object stays alive
/// and its memory stays in place (a bytearray cannot be resized meanwhile).
/// A non-contiguous buffer is refused with BufferError.
class HeldPyBuffer
{
public:
  explicit HeldPyBuffer(const py::handle& object);
  /// Releases the view, taking the interpreter lock when this thread lacks it.
  ~HeldPyBuffer();

  HeldPyBuffer(const HeldPyBuffer&) = delete;
  HeldPyBuffer& operator=(const HeldPyBuffer&) = delete;

  const char* data() const { return static_cast<const char*>(view.buf); }
  size_t size() const { return static_cast<size_t>(view.len); }

private:
  Py_buffer view{};
};

/// An input stream that reads the bytes of a Python buffer in place.
class PyBufferIstream : public std::istream
{
public:
  explicit PyBufferIstream(const py::handle& object)
      : std::istream(&buffer), held(object), buffer(held.data(), held.size())
  {}

private:
  HeldPyBuffer held;
  MemoryInStreambuf buffer;
};

} // namespace vostrine

#endif
