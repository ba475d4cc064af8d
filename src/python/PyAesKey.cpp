/*
 * Lets Python build an empty AesKey on a context and then fill it through he_encrypt, with saving
 * and loading inherited from Saveable.
 */
#include "python/PyBindings.h"
#include "python/PyDataSupport.h"

#include "math/aes/AesKey.h"

#include <memory>

namespace vostrine {

void bindAesKey(py::module_& m)
{
  // Saveable must be registered before this call. keep_alive<1, 2> keeps the context alive as long
  // as the key.
  py::class_<AesKey, Saveable, std::shared_ptr<AesKey>>(
      m, "AesKey", "An AES key encrypted under the homomorphic scheme.")
      .def(py::init([](const HeContext& he) { return std::make_shared<AesKey>(he); }),
           py::arg("he"), py::keep_alive<1, 2>(), "An empty key bound to the context.")
      .def(
          "he_encrypt",
          [](AesKey& key, const py::bytes& plainKey, bool compress) {
            key.heEncrypt(bytesToVector(plainKey), compress);
          },
          py::arg("plain_key"), py::arg("compress") = true,
          "Expands the key and encrypts its round keys, compressed into one tile by default.");
}

} // namespace vostrine
