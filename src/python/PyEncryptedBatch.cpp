/*
 * Binds a list of ciphertext tensors to Python and supplies the shared routine that ties a Python
 * object to the context of its data. Tensors are copied on the way into a batch but shared on the
 * way out, so changing a fetched item in place changes the batch.
 */
#include "python/PyBindings.h"
#include "python/PyDataSupport.h"
#include "python/PyTileTensorSupport.h"

#include "math/EncryptedData.h"
#include "math/aes/AesKey.h"
#include "math/tiletensor/CTileTensor.h"

#include <memory>

namespace vostrine {

// Tests the three data classes first and leaves other sources to the tensor routine. The casts to
// const references read the context without copying the object.
void keepDataContextsAlive(py::handle nurse, py::handle source)
{
  if (py::isinstance<EncryptedBatch>(source))
    keepContextAlive(nurse, source.cast<const EncryptedBatch&>().getHeContext());
  else if (py::isinstance<EncryptedData>(source))
    keepContextAlive(nurse, source.cast<const EncryptedData&>().getHeContext());
  else if (py::isinstance<AesKey>(source))
    keepContextAlive(nurse, source.cast<const AesKey&>().getHeContext());
  else
    keepTensorContextsAlive(nurse, source);
}

void bindEncryptedBatch(py::module_& m)
{
  py::class_<EncryptedBatch, Saveable, std::shared_ptr<EncryptedBatch>>(
      m, "EncryptedBatch",
      "A list of ciphertext tile tensors (items); all items should have the same number of "
      "elements along the batch dimension.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "An empty batch on the context.")
      .def("get_num_items", &EncryptedBatch::getNumItems, "The number of items.")
      .def(
          "get_item",
          [](const EncryptedBatch& batch, size_t i) {
            // Shared with the batch, not copied.
            return std::const_pointer_cast<CTileTensor>(batch.getItem(i));
          },
          py::arg("i"), keep_tensor_context_alive<0>(),
          "Item i, sharing its tensor with the batch; IndexError when out of range.")
      .def(
          "add_item",
          [](EncryptedBatch& batch, const CTileTensor& item) {
            // The copy separates the batch from later changes to the caller's tensor.
            batch.addItem(std::make_shared<const CTileTensor>(item));
          },
          py::arg("item"), keep_tensor_context_alive<1, 2>(), "Appends a copy of the tensor.");
}

} // namespace vostrine
