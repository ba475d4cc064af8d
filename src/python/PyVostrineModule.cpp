// Entry point of the extension module: checks the interpreter version, then
// registers everything in one fixed sequence. PYBIND11_MODULE turns any failure
// of the body into ImportError.

#include "python/PyBindings.h"

#include "hebase/utils/Constants.h"

namespace vostrine {
namespace {

void registerAll(py::module_& m)
{
  bindVerbosity(m);                // Verbosity (values exported)
  bindPrintable(m);                // Printable
  bindPrintOptions(m);             // PrintOptions, get_print_options
  bindSaveableBasic(m);            // SaveableBasic
  bindSaveable(m);                 // Saveable
  bindBootstrapConfig(m);          // BootstrapConfig
  bindPublicFunctions(m);          // RotationSetType, ConjugationSupport, PublicFunctions
  bindDeviceType(m);               // DeviceType (values exported)
  bindHeTraits(m);                 // HeTraits
  bindHeConfigRequirement(m);      // HeConfigRequirement
  bindHeContext(m);                // HeContext
  bindContextLoaders(m);           // load_he_context[_from_file], load_ctile[_from_file]
  bindLibraryNames(m);             // *_LIBRARY_NAME, *_SCHEME_NAME
  bindSetParameter(m);             // set_parameter
  bindDoubleTensor(m);             // DoubleTensor
  bindTile(m);                     // Tile
  bindPTile(m);                    // PTile
  bindCTile(m);                    // CTile
  bindEncoder(m);                  // Encoder
  bindStorage(m);                  // Storage
  bindFileStorage(m);              // FileStorage
  bindPythonBackedStorage(m);      // PythonBackedStorage
  bindMultiPartyConfig(m);         // MultiPartyRole (exported), MultiPartyConfig
  bindProtocols(m);                // ProtocolType (exported), Protocol, InitProtocol, DecryptProtocol
  bindProtocolMessage(m);          // ProtocolMessageVector, ProtocolMessage
  bindTTDim(m);                    // ActionType (exported), TTDim
  bindTTShape(m);                  // TTShape
  bindTTRemapOps(m);               // TTRemapOps
  declareTileTensorClasses(m);     // TileTensor, CTileTensor, PTileTensor (class objects only)
  bindTileTensor(m);               // LazyMode, members of TileTensor
  bindCTileTensorMethods(m);       // members of CTileTensor
  bindPTileTensorMethods(m);       // members of PTileTensor
  bindGenericPacking(m);           // GenericPackingOption, GenericPackingConfig
  bindTTEncoder(m);                // TTEncoder
  bindEncryptedBatch(m);           // EncryptedBatch
  bindEncryptedData(m);            // EncryptedData
  bindCTileVector(m);              // CTileVector
  bindNativeFunctionEvaluator(m);  // NativeFunctionEvaluator
  bindFunctionEvaluator(m);        // EvalType, SigmoidType, FunctionEvaluator
  bindTTFunctionEvaluator(m);      // TTFunctionEvaluator
  bindNumberConfig(m);             // NumberSize, NumberSigned, NumberConfig
  bindDataPacking(m);              // DataPacking
  bindAesKey(m);                   // AesKey
  bindDataAndAesFunctions(m);      // load_encrypted_data and the two AES block functions
  bindPadding2d(m);                // Padding2d
  bindSealCkksContext(m);          // SealCkksContext
  bindTrackingContext(m);          // TrackingContext
  bindMockupContext(m);            // MockupContext
  bindDebugContext(m);             // DebugContext
}

} // namespace
} // namespace vostrine

PYBIND11_MODULE(_pyvostrinelite_cppwrappers, m)
{
  m.attr("VERSION") = vostrine::LIBRARY_VERSION.getVersionStr();
  vostrine::registerAll(m);
  vostrine::refuseNoneReceivers(m);
}
