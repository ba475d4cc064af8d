#ifndef VOSTRINE_PYTHON_PYDATASUPPORT_H
#define VOSTRINE_PYTHON_PYDATASUPPORT_H

// Shared pieces of the AES key, encrypted-data and AES function bindings.

#include "python/PyTileSupport.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrine {

namespace py = pybind11;

/// nurse keeps alive the context object of source: an AesKey, an
/// EncryptedBatch, an EncryptedData, or what keepTensorContextsAlive knows.
void keepDataContextsAlive(py::handle nurse, py::handle source);

template <size_t Nurse, size_t Source = Nurse>
using keep_data_context_alive = keep_contexts_by<&keepDataContextsAlive, Nurse, Source>;

/// The bytes of a bytes object.
std::vector<uint8_t> bytesToVector(const py::bytes& bytes);

/// The items of obj, a sequence that is not a str or bytes object, read by
/// index and owned; TypeError otherwise, and the sequence's own
/// exception when reading its length or an item raises.
std::vector<py::object> nonTextSequence(const py::handle& obj, const char* argument);

} // namespace vostrine

#endif
