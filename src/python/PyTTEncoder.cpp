/*
 * Carries numpy arrays into plaintext or encrypted tile tensors and back. On the way in, a local
 * function creates an empty result on the encoder's own context, converts the array to a double
 * tensor and lets the library fill the result. On the way out, the library writes into an array
 * obtained through newArrayFilledBy. The encrypt and decrypt methods instead write into a tensor
 * that the caller supplies as the first argument. Results stay tied to the context, which
 * therefore has to outlive them.
 */
#include "python/PyBindings.h"
#include "python/PyNumpyConversions.h"
#include "python/PyTileSupport.h"
#include "python/PyTileTensorSupport.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/shape/GenericPackingConfig.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <memory>
#include <string>

namespace vostrine {

namespace {

using EncoderClass = py::class_<TTEncoder, std::unique_ptr<TTEncoder>>;

/// An encoder of the same context with the same settings that owns its
/// backend encoder: a copy of Encoder would share it.
Encoder independentEncoder(const TTEncoder& tt)
{
  const Encoder& own = tt.getEncoder();
  // The new encoder starts with the default settings, and just the default device and the added
  // noise flag are carried over below. A further setting that should follow the tile tensor
  // encoder has to be copied here as well.
  Encoder copy(tt.getHeContext());
  const Device device = own.getDefaultDevice();
  // Setters are called only where the values differ, so an encoder that still has its defaults is
  // reproduced without any setter call.
  if (copy.getDefaultDevice() != device)
    copy.setDefaultDevice(device.first, device.second);
  if (copy.getDecryptAddedNoiseEnabled() != own.getDecryptAddedNoiseEnabled())
    copy.setDecryptAddedNoiseEnabled(own.getDecryptAddedNoiseEnabled());
  return copy;
}

PTileTensor encode(const TTEncoder& e, const TTShape& shape, const DoubleArray& vals, int ci)
{
  // The result must be built on the encoder's own context, since the encoder then fills it. The
  // chain index goes through unchanged, including the default -1.
  PTileTensor res(e.getHeContext());
  e.encode(res, shape, numpyToDoubleTensor(vals), ci);
  return res;
}

CTileTensor encodeEncrypt(const TTEncoder& e, const TTShape& shape, const DoubleArray& vals, int ci)
{
  // Encoding and encryption happen in a single library call, so no plaintext tile tensor is handed
  // back to Python in between.
  CTileTensor res(e.getHeContext());
  e.encodeEncrypt(res, shape, numpyToDoubleTensor(vals), ci);
  return res;
}

// Takes neither a shape nor a chain index, because the library chooses both from the values and
// config.
CTileTensor encodeEncryptGenericPacking(const TTEncoder& e,
                                        const DoubleArray& vals,
                                        const GenericPackingConfig& config)
{
  CTileTensor res(e.getHeContext());
  e.encodeEncryptGenericPacking(res, numpyToDoubleTensor(vals), config);
  return res;
}

} // namespace

void bindTTEncoder(py::module_& m)
{
  // Call policy shared by the methods that return a new tensor; index 0 is the return value in
  // pybind11's numbering. Such a tensor may live on in Python after the encoder is gone, but it
  // still needs the context.
  const auto result = keep_tensor_context_alive<0>();
  EncoderClass c(m, "TTEncoder", R"(
      Encodes numpy arrays into tile tensors by a TTShape, encrypts, decrypts
      and decodes them back into arrays.
      )");
  // In keep_alive, 1 is the encoder under construction and 2 is he. Without it,
  // TTEncoder(make_context()) could leave an encoder whose context Python has already released.
  c.def(py::init([](const HeContext& he) { return std::make_unique<TTEncoder>(he, NONE); }),
        py::arg("he"), py::keep_alive<1, 2>(), R"(
       :type he: HeContext
       )")
      .def("get_encoder", &independentEncoder, keep_tensor_context_alive<0, 1>(), R"(
       A new tile encoder of the same context and settings, independent of
       this one.

       :rtype: Encoder
       )")
      .def("encode", &encode, py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1,
           result, R"(
       Encodes an array into a new plaintext tile tensor laid out by shape
       (incomplete dimensions take the array's sizes).

       :type shape: TTShape
       :param vals: The values, of any memory order.
       :type vals: numpy.ndarray[numpy.float64]
       :param chain_index: The chain index of the tiles; -1 (the default) the top one.
       :type chain_index: int
       :rtype: PTileTensor
       )")
      .def(
          "decode_double",
          [](const TTEncoder& e, const PTileTensor& src) {
            // The binding works out no shape itself: it passes newArray on to decodeDouble, and
            // newArrayFilledBy returns the filled array.
            return newArrayFilledBy([&](const auto& newArray) { e.decodeDouble(src, newArray); });
          },
          py::arg("src"), R"(
       Decodes a plaintext tile tensor into a new array of its original shape.

       :type src: PTileTensor
       :rtype: numpy.ndarray[numpy.float64]
       )")
      .def("encrypt", changingFirstArgument(&TTEncoder::encrypt), py::arg("res"), py::arg("src"),
           R"(
       Encrypts src into res.

       :type res: CTileTensor
       :type src: PTileTensor
       )")
      .def("decrypt", changingFirstArgument(&TTEncoder::decrypt), py::arg("res"), py::arg("src"),
           R"(
       Decrypts src into res.

       :type res: PTileTensor
       :type src: CTileTensor
       )")
      .def("encode_encrypt", &encodeEncrypt, py::arg("shape"), py::arg("vals"),
           py::arg("chain_index") = -1, result, R"(
       Encodes and encrypts an array into a new tile tensor laid out by shape.

       :type shape: TTShape
       :type vals: numpy.ndarray[numpy.float64]
       :param chain_index: The chain index of the tiles; -1 (the default) the top one.
       :type chain_index: int
       :rtype: CTileTensor
       )")
      .def("encode_encrypt_generic_packing", &encodeEncryptGenericPacking, py::arg("vals"),
           py::arg("generic_packing_config") = GenericPackingConfig(), result, R"(
       Encodes and encrypts an array into a new tile tensor whose layout and
       chain index the generic packing rules choose.

       :type vals: numpy.ndarray[numpy.float64]
       :param generic_packing_config: The rules (default: LOW_SPACE, no batch dimension).
       :type generic_packing_config: GenericPackingConfig
       :rtype: CTileTensor
       )")
      .def(
          "decrypt_decode_double",
          [](const TTEncoder& e, const CTileTensor& src) {
            // Follows the same path as decode_double, but starts from an encrypted tensor and
            // leaves src unchanged.
            return newArrayFilledBy(
                [&](const auto& newArray) { e.decryptDecodeDouble(src, newArray); });
          },
          py::arg("src"), R"(
       Decrypts and decodes a tile tensor into a new array of its original shape.

       :type src: CTileTensor
       :rtype: numpy.ndarray[numpy.float64]
       )")
      .def(
          "assert_equals",
          [](const TTEncoder& e, const CTileTensor& c, const std::string& title,
             const DoubleArray& expected, double eps, bool percent) {
            // The expected values get the same conversion as the input of encode, so the array
            // that was encoded can be passed here as it is.
            return e.assertEquals(c, title, numpyToDoubleTensor(expected), eps, percent);
          },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6,
          py::arg("percent") = false, R"(
       Decrypts c and compares it with expected_vals element by element.

       :type c: CTileTensor
       :param title: Names the check in the failure report.
       :type title: str
       :type expected_vals: numpy.ndarray[numpy.float64]
       :param eps: The tolerance (default 1e-6).
       :type eps: float
       :param percent: Whether the difference is relative (default False).
       :type percent: bool
       :return: The largest absolute difference.
       :rtype: float
       :raises RuntimeError: If the values differ.
       )");
}

} // namespace vostrine
