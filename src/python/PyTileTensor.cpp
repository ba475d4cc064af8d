/*
 * Binds the operations shared by encrypted and plaintext tile tensors onto a TileTensor class that
 * already exists in the module. Tiles and the shape are handed out as views into the tensor, so
 * loading detaches the tile and dimension views first, and operations that write into another
 * tensor are wrapped by changingFirstArgument. Operations that return a new tensor carry a policy
 * that ties it to its context object. declareTileTensorClasses must have run on the module before
 * bindTileTensor.
 */
#include "python/PyBindings.h"
#include "python/PyTileTensorSupport.h"

#include "hebase/Tile.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/LazyMode.h"
#include "math/tiletensor/TileTensor.h"

#include <memory>
#include <string>

namespace vostrine {

namespace {

using TileTensorClass = py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>>;

// Python views of tiles and dimensions get copies of the old values while the old storage still
// exists. A load that fails afterwards leaves them detached.
void loadFromBuffer(TileTensor& tensor, const py::buffer& buf)
{
  detachViewsInto(tensor);
  loadFromPyBuffer(tensor, buf);
}

void bindLazyMode(py::module_& m)
{
  // export_values is not called, so the names are reached as LazyMode.NONE and so on, not from the
  // module itself.
  py::enum_<LazyMode>(m, "LazyMode", "How a tile tensor holds its tiles.")
      .value("NONE", NONE, "Tiles are encoded and held in memory.")
      .value("LAZY_ENCODING", LAZY_ENCODING,
             "A plaintext tensor keeps its raw values and encodes tiles on demand.")
      .value("LAZY_LOADING", LAZY_LOADING, "Tiles are kept in a file and loaded on demand.");
}

void bindAccess(TileTensorClass& c)
{
  // reference_internal makes each returned view keep the tensor alive, and showsTileTensorShape
  // relies on that record to tell a tensor's shape from a free one. pybind11 does not carry const
  // over to Python, so the guard against altering this shape is the Changeable argument of the
  // TTShape bindings, not the type returned here.
  c.def("validate_packed", &TileTensor::validatePacked, R"(
       :raises RuntimeError: If the tile tensor has not been packed.
       )")
      .def("get_shape", &TileTensor::getShape, py::return_value_policy::reference_internal, R"(
       The shape of this tile tensor, as a view that keeps the tile tensor alive.

       :rtype: TTShape
       )")
      .def(
          "get_tile_at",
          [](TileTensor& self, const IntArray& inds) -> Tile& {
            // The result is declared as Tile&, but pybind11 looks at the dynamic type and wraps it
            // as CTile or PTile when that class is registered. detachViewsOf depends on this, as
            // it looks for views under the concrete class.
            return self.getTileAt(toIntVector(inds));
          },
          py::return_value_policy::reference_internal, R"(
       The tile at the given tile indices, as a view: changing it changes the
       tile tensor. The view keeps the tile tensor alive; before an in-place
       operation of the tile tensor, it becomes an independent copy.

       :param arg0: The tile indices (read in C order).
       :type arg0: numpy.ndarray[numpy.int32]
       :rtype: CTile or PTile
       :raises ValueError: If the indices do not name a tile.
       )")
      .def(
          "get_tile_by_flat_index",
          [](TileTensor& self, int i) -> Tile& { return self.getTileByFlatIndexImpl(i); },
          py::arg("ind"), py::return_value_policy::reference_internal, R"(
       The tile at a flat index of the tile grid, as a view (see get_tile_at).

       :type ind: int
       :rtype: CTile or PTile
       :raises ValueError: If there is no such tile.
       )")
      .def("get_num_used_tiles", &TileTensor::getNumUsedTiles,
           "The number of tiles of the shape.");
}

void bindOperations(TileTensorClass& c)
{
  // Index 0 stands for the result, so the new tensor keeps the Python object of its context alive
  // even after the operands are gone.
  const auto result = keep_tensor_context_alive<0>();
  // The get_ members return a new tensor and need the lifetime policy; the _to and _from members
  // write into other and need the wrapper instead. It acts on the argument, not on self, because
  // other is the tensor that changes: a.sub_from(b) leaves b - a in b.
  c.def("get_multiply", &TileTensor::getMultiply, py::arg("other"), result,
        "A new CTileTensor: this tensor times other (element-wise).")
      .def("get_multiply_raw", &TileTensor::getMultiplyRaw, py::arg("other"), result,
           "As get_multiply, without relinearization and rescaling.")
      .def("get_add", &TileTensor::getAdd, py::arg("other"), result,
           "A new CTileTensor: this tensor plus other.")
      .def("get_add_raw", &TileTensor::getAddRaw, py::arg("other"), result,
           "As get_add, with the raw tile operations.")
      .def("add_to", changingFirstArgument(&TileTensor::addTo), py::arg("other"),
           "other += this tensor, in place on other.")
      .def("add_to_raw", changingFirstArgument(&TileTensor::addToRaw), py::arg("other"),
           "As add_to, with the raw tile operations.")
      .def("sub_from", changingFirstArgument(&TileTensor::subFrom), py::arg("other"),
           "other -= this tensor, in place on other.")
      .def("sub_from_raw", changingFirstArgument(&TileTensor::subFromRaw), py::arg("other"),
           "As sub_from, with the raw tile operations.")
      .def("multiply_to", changingFirstArgument(&TileTensor::multiplyTo), py::arg("other"),
           "other *= this tensor, in place on other.")
      .def("multiply_to_raw", changingFirstArgument(&TileTensor::multiplyToRaw), py::arg("other"),
           "As multiply_to, without relinearization and rescaling.")
      .def("get_multiply_and_sum", &TileTensor::getMultiplyAndSum, py::arg("other"),
           py::arg("dim"), result, R"(
       A new CTileTensor: the element-wise product with other, summed over
       dimension dim.

       :type other: CTileTensor
       :type dim: int
       :rtype: CTileTensor
       )")
      .def("multiply_and_sum_to", changingFirstArgument(&TileTensor::multiplyAndSumTo),
           py::arg("other"), py::arg("dim"), R"(
       As get_multiply_and_sum, in place on other.

       :type other: CTileTensor
       :type dim: int
       )");
}

void bindDeviceAndChecks(TileTensorClass& c)
{
  c.def("to_device", &TileTensor::toDevice, py::arg("type"), py::arg("device_id") = 0, R"(
       Moves every tile to a device.

       :type type: DeviceType
       :param device_id: The device id (default 0).
       :type device_id: int
       )")
      .def("get_current_device", &TileTensor::getCurrentDevice, R"(
       The device of the tiles.

       :rtype: DeviceType, int
       )")
      .def("assert_integrity", &TileTensor::assertIntegrity, py::arg("epsilon") = 1e-06, R"(
       Checks that the slots hold what the shape says they hold (decrypting a
       ciphertext tensor).

       :param epsilon: The tolerance (default 1e-06).
       :type epsilon: float
       :return: The largest difference found.
       :rtype: float
       :raises RuntimeError: If the check fails.
       )")
      .def("get_estimated_memory_usage_bytes", &TileTensor::getEstimatedMemoryUsageBytes,
           "An estimate of the memory of the tiles, or -1 when not supported.")
      // Loading replaces the tiles and the shape.
      .def("load_from_buffer", &loadFromBuffer, py::arg("buf"), R"(
       Loads this object from a buffer.

       :param buf: The memory buffer to load from.
       :type buf: bytes-like (bytes, bytearray, memoryview), read in place
       )")
      .def(
          "load_from_file",
          [](TileTensor& tensor, const std::string& fileName) {
            // Same order as in loadFromBuffer; the result of loadFromFile is passed on to Python.
            detachViewsInto(tensor);
            return tensor.loadFromFile(fileName);
          },
          py::arg("file_name"), R"(
       Loads this object from a file written by save_to_file.

       :param file_name: The name of the file to load from.
       :type file_name: str
       :return: The number of bytes read.
       :rtype: int
       )");
}

} // namespace

void bindTileTensor(py::module_& m)
{
  bindLazyMode(m);
  // Takes hold of the class object already in the module instead of registering TileTensor again,
  // which pybind11 would reject as a duplicate. If the attribute is absent, this raises an
  // AttributeError.
  TileTensorClass c(m.attr("TileTensor"));
  // The class was declared without a docstring, so the text is attached here.
  c.attr("__doc__") = R"(
      A tensor of any order laid out by a TTShape over a grid of tiles: the
      common base of CTileTensor and PTileTensor.
      )";
  bindAccess(c);
  bindOperations(c);
  bindDeviceAndChecks(c);
}

} // namespace vostrine
