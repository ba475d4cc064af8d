#include "python/PyBindings.h"
#include "python/PyDataSupport.h"

#include "math/EncryptedData.h"

#include <memory>

namespace vostrine {

void bindEncryptedData(py::module_& m)
{
  py::class_<EncryptedData, Saveable, std::shared_ptr<EncryptedData>>(
      m, "EncryptedData", "A list of encrypted batches, held in memory or in a storage.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "An empty object on the context.")
      .def("get_num_batches", &EncryptedData::getNumBatches, "The number of batches.")
      .def(
          "get_batch",
          [](const EncryptedData& data, size_t i) {
            return std::make_shared<EncryptedBatch>(data.getBatch(i));
          },
          py::arg("i"), keep_data_context_alive<0>(),
          "A copy of batch i (its items shared), read from the input storage when attached.")
      // The batches appended refer to their own contexts, which may be others
      // than this object's: it keeps what it appended from alive, and so the
      // contexts that keeps alive.
      .def("add_batch", &EncryptedData::addBatch, py::arg("batch"), py::keep_alive<1, 2>(),
           "Appends the batch.")
      .def("add_encrypted_data", &EncryptedData::addEncryptedData, py::arg("other"),
           py::keep_alive<1, 2>(), "Appends the batches of other.");
}

} // namespace vostrine
