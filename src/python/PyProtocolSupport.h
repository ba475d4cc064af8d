#ifndef VOSTRINE_PYTHON_PYPROTOCOLSUPPORT_H
#define VOSTRINE_PYTHON_PYPROTOCOLSUPPORT_H

// Shared pieces of the protocol and message bindings.

#include "hebase/ProtocolMessage.h"

#include <pybind11/pybind11.h>

#include <vector>

// ProtocolMessageVector is the Python list class of std::vector<ProtocolMessage>;
// every unit that passes such a vector must see this before any use of it.
PYBIND11_MAKE_OPAQUE(std::vector<vostrine::ProtocolMessage>)

namespace vostrine {

namespace py = pybind11;

/// nurse keeps alive the context objects of source: a ProtocolMessage or a
/// ProtocolMessageVector (every message in it). Other objects add nothing.
void keepMessageContextsAlive(py::handle nurse, py::handle source);

} // namespace vostrine

#endif
