#ifndef VOSTRINE_PYTHON_PYBINDINGS_H
#define VOSTRINE_PYTHON_PYBINDINGS_H

// The module's casters of numbers come before anything that could read a number.
#include "python/PyNumberCasters.h"

#include "python/PyByteBuffers.h"

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace vostrine {

namespace py = pybind11;

/// Loads object from the bytes that save_to_buffer gives, read in place from
/// any object with the buffer protocol.
template <typename T>
void loadFromPyBuffer(T& object, const py::buffer& buf)
{
  PyBufferIstream in(buf);
  object.load(in);
  // A reader that ran past the end leaves the stream failed; never accept that.
  if (in.fail())
    throw std::runtime_error("Buffer ended before the object was fully loaded");
}


// Registration functions of the module, one per binding unit, listed in the
// order the module initialiser calls them. That order is fixed: a class must
// follow its Python base, and an enumeration must precede every function that
// takes one of its values as a default.

void bindVerbosity(py::module_& m);
void bindPrintable(py::module_& m);
void bindPrintOptions(py::module_& m);
void bindSaveableBasic(py::module_& m);
void bindSaveable(py::module_& m);
void bindBootstrapConfig(py::module_& m);
void bindPublicFunctions(py::module_& m);
void bindDeviceType(py::module_& m);
void bindHeTraits(py::module_& m);
void bindHeConfigRequirement(py::module_& m);
void bindHeContext(py::module_& m);
void bindContextLoaders(py::module_& m);
void bindLibraryNames(py::module_& m);
void bindSetParameter(py::module_& m);
void bindDoubleTensor(py::module_& m);
void bindTile(py::module_& m);
void bindPTile(py::module_& m);
void bindCTile(py::module_& m);
void bindEncoder(py::module_& m);
void bindStorage(py::module_& m);
void bindFileStorage(py::module_& m);
void bindPythonBackedStorage(py::module_& m);
void bindMultiPartyConfig(py::module_& m);
void bindProtocols(py::module_& m);
void bindProtocolMessage(py::module_& m);
void bindTTDim(py::module_& m);
void bindTTShape(py::module_& m);
void bindTTRemapOps(py::module_& m);
void declareTileTensorClasses(py::module_& m);
void bindTileTensor(py::module_& m);
void bindCTileTensorMethods(py::module_& m);
void bindPTileTensorMethods(py::module_& m);
void bindGenericPacking(py::module_& m);
void bindTTEncoder(py::module_& m);
void bindEncryptedBatch(py::module_& m);
void bindEncryptedData(py::module_& m);
void bindCTileVector(py::module_& m);
void bindNativeFunctionEvaluator(py::module_& m);
void bindFunctionEvaluator(py::module_& m);
void bindTTFunctionEvaluator(py::module_& m);
void bindNumberConfig(py::module_& m);
void bindDataPacking(py::module_& m);
void bindAesKey(py::module_& m);
void bindDataAndAesFunctions(py::module_& m);
void bindPadding2d(py::module_& m);
void bindSealCkksContext(py::module_& m);
void bindTrackingContext(py::module_& m);
void bindMockupContext(py::module_& m);
void bindDebugContext(py::module_& m);

/// Run after every registration: the methods of the module's classes refuse
/// None as their receiver (TypeError), annotated with py::arg or not.
void refuseNoneReceivers(py::module_& m);

} // namespace vostrine

#endif
