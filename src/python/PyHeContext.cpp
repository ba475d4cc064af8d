/*
 * Exposes HeContext to Python: creation, queries, devices and scales, and saving and loading of
 * the context and of its secret key. Python never constructs the class directly; it gets an object
 * from create or clone, and an uninitialized one is then initialized or loaded before use. Methods
 * whose C++ form uses streams or shared vectors go through wrappers that return str, bytes or
 * NumPy arrays, and the others are bound as they are. One class object is made in bindHeContext
 * and passed by reference to the helpers, each of which adds a group of methods to it.
 */
#include "python/PyBindings.h"
#include "python/PyNumpyConversions.h"

#include "hebase/HeContext.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vostrine {

namespace {

// The C++ method prints to a stream, which Python can't supply, so the text is collected in memory
// and returned as a str.
std::string printSignature(const HeContext& he)
{
  std::ostringstream out;
  he.printSignature(out);
  // The stream isn't used again, so its text may be moved out instead of copied where the standard
  // library offers that.
  return std::move(out).str();
}

// The chain may be a null pointer, for a context that has none. Python then gets an empty uint64
// array and not None, so len() and loops work without a special case.
py::array_t<uint64_t> modulusChain(const HeContext& he)
{
  const std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  // Both branches yield a temporary vector, a copy of the chain or an empty one, which is gone
  // after this statement. The array therefore needs storage of its own and must not point into the
  // vector.
  return toNumpy(chain ? *chain : std::vector<uint64_t>());
}

// Returns bytes and not str, since the key data is binary and needn't be valid text. An exception
// from the context, such as for having no secret key, leaves through here and reaches Python
// instead of a partial buffer.
py::bytes saveSecretKey(HeContext& he, bool seedOnly)
{
  return saveToBytes([&](std::ostream& out) { he.saveSecretKey(out, seedOnly); });
}

// The stream over buf lives only for this call, and so does its use of the caller's memory.
// seedOnly is passed on as given: nothing here looks into the buffer to tell a seed from a full
// key, so the caller should use the flag the key was saved with.
void loadSecretKey(HeContext& he, const py::buffer& buf, bool seedOnly)
{
  PyBufferIstream in(buf);
  he.loadSecretKey(in, seedOnly);
}

/// Selection is empty (every public function) or one PublicFunctions.
template <typename... Selection>
py::bytes saveToBuffer(const HeContext& he, const Selection&... selection)
{
  // saveToBuffer<> expands to he.save(out), and saveToBuffer<PublicFunctions> to he.save(out,
  // selection), so one body serves both Python overloads. Whatever save returns is dropped, and
  // the size is simply the length of the bytes.
  return saveToBytes([&](std::ostream& out) { he.save(out, selection...); });
}

// Fills the context it is called on and doesn't make a new one. In Python the sequence is to get
// an uninitialized context, from create with a list of names or from clone, and then to load into
// it. The secret key has its own pair of save and load calls.
void loadFromBuffer(HeContext& he, const py::buffer& buf)
{
  PyBufferIstream in(buf);
  he.load(in);
}

// The two overloads of create leave the context in different states. create(name, req) returns one
// ready for use, while create([name1, name2]) returns one that still has to be initialized or
// loaded. pybind11 doesn't convert a str to a vector of strings, so create("SEAL_CKKS") raises
// TypeError and isn't read as a list of single letters.
void bindCreation(py::class_<HeContext, Printable, std::shared_ptr<HeContext>>& cls)
{
  cls.def_static(
         "create",
         py::overload_cast<const std::string&, const HeConfigRequirement&>(&HeContext::create),
         py::arg("context_name"), py::arg("req"), R"(
         Creates and returns an initialized HE context from a context name and a
         configuration requirement.

         :param context_name: The name the context is registered under, e.g. "SEAL_CKKS".
         :type context_name: str
         :param req: The configuration requirement.
         :type req: HeConfigRequirement
         :rtype: HeContext
         )")
      .def_static("create",
                  py::overload_cast<const std::vector<std::string>&>(&HeContext::create),
                  py::arg("prioritized_context_names"), R"(
         Creates an uninitialized HE context instance from the first available
         context name of a prioritized list (highest priority first).

         :param prioritized_context_names: Context names, highest priority first.
         :type prioritized_context_names: List[str]
         :rtype: HeContext
         :raises ValueError: if no name of the list is registered.
         )")
      .def("clone", &HeContext::clone, "Returns an uninitialized context of the same type.")
      .def("init_for_generic_packing", &HeContext::initForGenericPacking,
           py::arg("light") = false, R"(
         Initializes this context for generic packing.

         :param light: Ask for a lighter context with a smaller multiplication depth.
         :type light: bool
         )");
}

// get_traits returns by value, because the return type deduced for the lambda drops a reference.
// Changing a flag on the result thus changes that copy alone and leaves the behaviour of the
// context as it was.
void bindQueries(py::class_<HeContext, Printable, std::shared_ptr<HeContext>>& cls)
{
  cls.def("has_secret_key", &HeContext::hasSecretKey, R"(
         Whether the context holds a secret key. Without one, decryption and the
         operations that rely on it throw.
         )")
      .def("slot_count", &HeContext::slotCount,
           "The number of slots of each ciphertext or plaintext tile made over the context.")
      .def("get_context_id", &HeContext::getContextId,
           "The id of the key set used by the context.")
      .def("get_top_chain_index", &HeContext::getTopChainIndex,
           "The highest chain index available (where the scheme has one).")
      .def("get_security_level", &HeContext::getSecurityLevel,
           "The security level the context supplies.")
      .def("print_signature", &printSignature,
           "Returns a summary of library details and configuration parameters.")
      .def("get_modulus_chain", &modulusChain, R"(
         The value of each prime of the modulus chain, where applicable.

         :rtype: numpy.ndarray[numpy.uint64]
         )")
      .def("get_traits", [](const HeContext& he) { return he.getTraits(); },
           "Returns a copy of the traits of the context.");
}

// The file calls are bound without wrappers, as a file name passes directly from Python to C++.
// Both default to the full key, so a key saved with seed_only=True needs the flag given again when
// it is loaded.
void bindSecretKeyFiles(py::class_<HeContext, Printable, std::shared_ptr<HeContext>>& cls)
{
  cls.def("save_secret_key_to_file", &HeContext::saveSecretKeyToFile, py::arg("file_name"),
          py::arg("seed_only") = false, R"(
         Saves the secret key to the given file.

         :param file_name: The file name.
         :type file_name: str
         :param seed_only: Save only the seed that controls the key's randomness.
         :type seed_only: bool
         :raises RuntimeError: if the context has no secret key.
         )")
      .def("load_secret_key_from_file", &HeContext::loadSecretKeyFromFile, py::arg("file_name"),
           py::arg("seed_only") = false, R"(
         Loads the secret key from the given file.

         :param file_name: The file name.
         :type file_name: str
         :param seed_only: Load only the seed and generate the key from it.
         :type seed_only: bool
         :raises RuntimeError: if the context already has a secret key.
         )");
}

// The setters change the context itself, which is shared by all Python names that refer to it. In
// set_default_device, arguments left out take their defaults and don't keep the current setting:
// after set_default_device(DEVICE_CPU, 0, True), a call with the type alone asks for device 0 with
// hybrid use turned off.
void bindDevicesAndScale(py::class_<HeContext, Printable, std::shared_ptr<HeContext>>& cls)
{
  cls.def("get_num_devices_of_type", &HeContext::getNumDevicesOfType, py::arg("type"),
          "The number of devices of the type available to the context.")
      .def("get_default_device", &HeContext::getDefaultDevice, R"(
         The device (type and id) of the ciphertexts and plaintexts made with the context.

         :rtype: Tuple[DeviceType, int]
         )")
      .def("get_hybrid_device_utilization", &HeContext::getHybridDeviceUtilization,
           "Whether a policy of hybrid use of devices of different types applies.")
      .def("set_default_device", &HeContext::setDefaultDevice, py::arg("type"), py::arg("device_id") = 0,
           py::arg("hybrid_utilization") = false, R"(
         Sets the default device of new ciphertexts and plaintexts and the hybrid
         policy. Hybrid use applies only with DEVICE_CPU as the default type, and
         lets the GPU take parts of the computation such as bootstraps. A refused
         setting leaves the device as it was.

         :param type: The device type.
         :type type: DeviceType
         :param device_id: The id of the device among those of its type.
         :type device_id: int
         :param hybrid_utilization: Whether to use devices of different types.
         :type hybrid_utilization: bool
         )")
      .def("get_default_scale", &HeContext::getDefaultScale,
           "The default scale used in encoding, where applicable.")
      .def("set_default_scale", &HeContext::setDefaultScale, py::arg("v"),
           "Sets the default scale used in encoding, where applicable.")
      .def("get_automatic_bootstrapping", &HeContext::getAutomaticBootstrapping,
           "Whether ciphertexts made with the context are bootstrapped automatically.")
      .def("set_automatic_bootstrapping", &HeContext::setAutomaticBootstrapping, py::arg("v"), R"(
         When set, ciphertexts made with the context are bootstrapped automatically
         when needed.

         :raises RuntimeError: when turned on for a context that does not support
                               bootstrapping.
         )")
      .def("get_signature", &HeContext::getSignature,
           "A signature that tells contexts apart well enough to load previously stored "
           "ones by it.");
}

// The in-memory counterparts of the file calls, bound through wrappers because the C++ methods
// work on streams. The flag has the same default as there.
void bindSecretKeyBuffers(py::class_<HeContext, Printable, std::shared_ptr<HeContext>>& cls)
{
  cls.def("save_secret_key", &saveSecretKey, py::arg("seed_only") = false, R"(
         Saves the secret key into a buffer.

         :param seed_only: Save only the seed that controls the key's randomness.
         :type seed_only: bool
         :rtype: bytes
         :raises RuntimeError: when the context has no secret key, or when seed_only
                               is set and the backend cannot do secret-key I/O by seed.
         )")
      .def("load_secret_key", &loadSecretKey, py::arg("buf"), py::arg("seed_only") = false, R"(
         Loads the secret key from a buffer.

         :param buf: The buffer.
         :type buf: bytes-like (bytes, bytearray, memoryview), read in place
         :param seed_only: Load only the seed and generate the key from it.
         :type seed_only: bool
         :raises RuntimeError: when the context already has a secret key, or when
                               seed_only is set and the backend cannot do secret-key
                               I/O by seed.
         )")
      .def("get_library_name", &HeContext::getLibraryName, "Name of the underlying library.")
      .def("get_scheme_name", &HeContext::getSchemeName, "Name of the underlying scheme.");
}

// Each save call has two overloads, told apart by whether a PublicFunctions is passed. py::const_
// is needed to name the const member functions in the overload casts. The file calls return a byte
// count, while the buffer calls return the data or nothing.
void bindPersistence(py::class_<HeContext, Printable, std::shared_ptr<HeContext>>& cls)
{
  cls.def("save_to_file",
          py::overload_cast<const std::string&>(&HeContext::saveToFile, py::const_),
          py::arg("file_name"), R"(
         Saves the context with all its public functions to a file in binary form.
         A refused save leaves an existing file as it was.

         :param file_name: The file name.
         :type file_name: str
         :return: The number of bytes written.
         :rtype: int
         )")
      // The keyword keeps its historical spelling.
      .def("save_to_file",
           py::overload_cast<const std::string&, const PublicFunctions&>(&HeContext::saveToFile,
                                                                         py::const_),
           py::arg("file_name"), py::arg("public_fuctions"), R"(
         Saves the context to a file in binary form, with only the public keys the
         given PublicFunctions selects.

         :param file_name: The file name.
         :type file_name: str
         :param public_functions: The public functions to save.
         :type public_functions: PublicFunctions
         :return: The number of bytes written.
         :rtype: int
         )")
      .def("load_from_file", &HeContext::loadFromFile, py::arg("file_name"), R"(
         Loads a context saved by save_to_file into this uninitialized context.

         :param file_name: The file name.
         :type file_name: str
         :return: The number of bytes read.
         :rtype: int
         )")
      .def("save_to_buffer", &saveToBuffer<>, R"(
         Saves the context with all its public functions into a buffer.

         :rtype: bytes
         )")
      .def("save_to_buffer", &saveToBuffer<PublicFunctions>, py::arg("public_functions"), R"(
         Saves the context into a buffer, with only the public keys the given
         PublicFunctions selects.

         :param public_functions: The public functions to save.
         :type public_functions: PublicFunctions
         :rtype: bytes
         )")
      .def("load_from_buffer", &loadFromBuffer, py::arg("buf"), R"(
         Loads a context saved by save_to_buffer into this uninitialized context.

         :param buf: The buffer.
         :type buf: bytes-like (bytes, bytearray, memoryview), read in place
         )");
}

// The lambdas copy explicitly, so Python never holds a reference into the context's own records.
// Editing what get_he_config_requirement returns, its public_functions included, changes only that
// copy; it can serve as the starting point of a requirement for another context.
void bindRecords(py::class_<HeContext, Printable, std::shared_ptr<HeContext>>& cls)
{
  cls.def("public_functions_supported", &HeContext::publicFunctionsSupported,
          py::arg("public_functions"), "Whether the context supports the given public functions.")
      .def(
          "get_public_functions",
          [](const HeContext& he) { return PublicFunctions(he.getPublicFunctions()); },
          "Returns a copy of the functionalities the context's public keys support.")
      .def(
          "get_he_config_requirement",
          [](const HeContext& he) { return HeConfigRequirement(he.getHeConfigRequirement()); },
          "Returns a copy of the actual configuration requirement of the context.")
      .def_static("is_registered_context", &HeContext::isRegisteredHeContext,
                  py::arg("context_name"),
                  "Whether a context is registered under the given name.");
}

} // namespace

// Printable must already be registered when this runs, or pybind11 throws. The holder is a
// shared_ptr, so a context can be owned by Python and by C++ code at the same time.
void bindHeContext(py::module_& m)
{
  py::class_<HeContext, Printable, std::shared_ptr<HeContext>> cls(m, "HeContext", R"(
      An abstract main class that represents an underlying HE library and scheme,
      configured, initialized and ready to work. A concrete context class is used
      to create it; code then keeps a generic reference to HeContext so as to stay
      independent of the scheme.

      It bundles all the data structures needed for HE operations, including the
      keys: either a public/private key pair (all operations, decryption included)
      or the public key only (everything but decryption). It is the input of the
      constructors of many other classes (e.g. "CTile c(he);"), and answers queries
      about the underlying scheme and library.
      )");
  // Overloads are tried in the order they are defined. Each overloaded name has all its
  // definitions within one helper, so the order of these calls doesn't affect which overload is
  // chosen, but the order inside a helper can.
  bindCreation(cls);
  bindQueries(cls);
  bindSecretKeyFiles(cls);
  bindDevicesAndScale(cls);
  bindSecretKeyBuffers(cls);
  bindPersistence(cls);
  bindRecords(cls);
}

} // namespace vostrine
