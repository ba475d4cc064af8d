/*
 * Connects AES-encrypted input with homomorphic data for Python. prepareBlocks turns arrays of
 * numbers into plaintext AES blocks, and decryptBlocks takes the encrypted blocks and decrypts
 * them under encryption into an EncryptedData. Both read their Python sequences through
 * nonTextSequence and finish all type checks before calling the math library. The same
 * NumberConfig has to be used on both sides, since it governs how numbers are laid out in the
 * blocks.
 */
#include "python/PyBindings.h"
#include "python/PyDataSupport.h"
#include "python/PyNumpyConversions.h"

#include "math/DataPacking.h"
#include "math/EncryptedData.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesPipeline.h"
#include "math/aes/NumberConfig.h"

#include <memory>
#include <string>
#include <vector>

namespace vostrine {

// Copies by length and not up to a terminator, so zero bytes inside keys or blocks are kept.
std::vector<uint8_t> bytesToVector(const py::bytes& bytes)
{
  const std::string_view view(bytes);
  return std::vector<uint8_t>(view.begin(), view.end());
}

// Returns the items as owned references, which keeps them alive even if the sequence creates them
// on access.
std::vector<py::object> nonTextSequence(const py::handle& obj, const char* argument)
{
  // str and bytes also satisfy the sequence protocol: without this test, b"ab" would be read as
  // the two items 97 and 98.
  if (!py::isinstance<py::sequence>(obj) || py::isinstance<py::str>(obj) ||
      py::isinstance<py::bytes>(obj))
    throw py::type_error(std::string(argument) + " must be a sequence, not a str or bytes object");
  // Not pybind11's range-for over a py::sequence: it reads the length without
  // checking it, and a __len__ that raises left its exception set while the
  // items were read (SystemError).
  const auto sequence = py::reinterpret_borrow<py::sequence>(obj);
  const size_t size = sequence.size();
  std::vector<py::object> items;  // no reserve: a __len__ may claim any size
  // If the sequence holds fewer items than its length claims, the indexing raises and the
  // exception reaches the caller.
  for (size_t i = 0; i < size; ++i)
    items.push_back(sequence[i]);
  return items;
}

namespace {

py::list prepareBlocks(const py::object& inputs, const NumberConfig& config)
{
  std::vector<std::shared_ptr<const DoubleTensor>> tensors;
  // Each item owned while it is read: a sequence may make its items as they
  // are read (numpy arrays, array.array), and hold none of them.
  for (const py::object& input : nonTextSequence(inputs, "inputs")) {
    DoubleArray array = DoubleArray::ensure(input);
    // ensure reports a failed conversion by an empty result and not by an exception, so it has to
    // be tested before use.
    if (!array)
      throw py::type_error("inputs must hold arrays of numbers");
    tensors.push_back(std::make_shared<DoubleTensor>(numpyToDoubleTensor(array)));
  }
  py::list blocks;
  for (const std::vector<uint8_t>& block : prepareDefaultPlainBlocksForAesEncryption(tensors, config)) {
    py::list bytes;
    // Each block goes out as a list of ints from 0 to 255, whereas decryptBlocks accepts bytes
    // objects only.
    for (uint8_t b : block)
      bytes.append(static_cast<int>(b));
    blocks.append(std::move(bytes));
  }
  return blocks;
}

void decryptBlocks(EncryptedData& res,
                   const py::object& encryptedBlocks,
                   const AesKey& aesKey,
                   const py::bytes& iv,
                   const NumberConfig& config,
                   const DataPacking& dataPacking)
{
  std::vector<std::vector<uint8_t>> blocks;
  for (const py::object& block : nonTextSequence(encryptedBlocks, "encrypted_blocks")) {
    // reinterpret_borrow below does no check of its own, so the type has to be established here.
    if (!py::isinstance<py::bytes>(block))
      throw py::type_error("encrypted_blocks must hold bytes objects only");
    blocks.push_back(bytesToVector(py::reinterpret_borrow<py::bytes>(block)));
  }
  // Reached only when every block has passed, so a wrong item raises TypeError with res still
  // unchanged.
  decryptDefaultAesEncryptedBlocksUnderFhe(res, blocks, aesKey, bytesToVector(iv), config,
                                           dataPacking);
}

} // namespace

void bindDataAndAesFunctions(py::module_& m)
{
  // The loaded data depends on the context, so keep_alive<0, 1> makes the result hold it.
  m.def(
      "load_encrypted_data",
      [](const HeContext& context, const py::buffer& buf) {
        PyBufferIstream in(buf);
        return loadEncryptedData(context, in);
      },
      py::arg("context"), py::arg("buf"), py::keep_alive<0, 1>(),
      "Loads an EncryptedData from the bytes (or any bytes-like object) that its "
      "save_to_buffer gave.");
  m.def("prepare_default_plain_blocks_for_aes_encryption", &prepareBlocks, py::arg("inputs"),
        py::arg("number_config"),
        "Lays the numbers of the arrays into plaintext AES blocks of 16 ints each, in the "
        "default layout.");
  m.def("decrypt_default_aes_encrypted_blocks_under_fhe", &decryptBlocks, py::arg("res"),
        py::arg("encrypted_blocks"), py::arg("aes_key"), py::arg("iv"), py::arg("number_config"),
        py::arg("data_packing"),
        "Decrypts AES-CTR blocks under encryption into res, packed by the data packing.");
}

} // namespace vostrine
