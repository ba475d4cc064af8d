/*
 * Completes the Python class of plaintext tile tensors with constructors, copies and chain index
 * operations. The type itself must exist in the module before this runs, because it is looked up
 * there and not created. Chain index changes come in two forms: in-place methods, bound through
 * detachingFirst, and get_ methods that return a new tensor and carry a policy keeping its context
 * alive.
 */
#include "python/PyBindings.h"
#include "python/PyTileTensorSupport.h"

#include "hebase/HeContext.h"
#include "math/tiletensor/PTileTensor.h"

#include <memory>

namespace vostrine {

void bindPTileTensorMethods(py::module_& m)
{
  using PClass = py::class_<PTileTensor, TileTensor, std::shared_ptr<PTileTensor>>;
  // Index 0 is the returned object. Every method below that returns a new tensor needs this
  // policy; one added without it could hand out a tensor that outlives its context.
  const auto result = keep_tensor_context_alive<0>();
  // Wraps the existing type object, so the def calls extend that class. The lookup raises an error
  // if PTileTensor is not yet in the module.
  PClass c(m.attr("PTileTensor"));
  // Set as an attribute because no class is created here that could take a docstring.
  c.attr("__doc__") = R"(
      A plaintext tile tensor: a tensor laid out over fixed-size plaintext
      tiles, the plain operand of the operations of CTileTensor.
      )";
  // The two set_chain_index overloads are tried in the order they are registered, the tensor form
  // before the int form.
  c.def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
       An empty, unpacked plaintext tile tensor of the context.

       :type he: HeContext
       )")
      .def(py::init<const PTileTensor&>(), py::arg("src"), keep_tensor_context_alive<1>(),
           "A deep copy of src.")
      .def(
          "__copy__", [](const PTileTensor& self) { return PTileTensor(self); }, result)
      .def(
          "__deepcopy__", [](const PTileTensor& self, const py::dict&) { return PTileTensor(self); },
          result)
      .def("reduce_chain_index", detachingFirst(&PTileTensor::reduceChainIndex),
           "Lowers the chain index of every tile by one, in place.")
      .def("set_chain_index",
           detachingFirst(
               static_cast<void (PTileTensor::*)(const PTileTensor&)>(&PTileTensor::setChainIndex)),
           py::arg("other"), "Sets every tile to the chain index of other, in place.")
      .def("set_chain_index",
           detachingFirst(static_cast<void (PTileTensor::*)(int)>(&PTileTensor::setChainIndex)),
           py::arg("chain_index"), "Sets every tile to the chain index, in place.")
      .def("get_chain_index", &PTileTensor::getChainIndex, R"(
       The chain index of the tiles.

       :raises RuntimeError: If the tile tensor has not been packed.
       )")
      .def("get_reduce_chain_index", &PTileTensor::getReduceChainIndex, result,
           "A copy one chain index lower.")
      .def("get_set_chain_index",
           py::overload_cast<const PTileTensor&>(&PTileTensor::getSetChainIndex, py::const_),
           py::arg("other"), result, "A copy at the chain index of other.")
      .def("get_set_chain_index", py::overload_cast<int>(&PTileTensor::getSetChainIndex, py::const_),
           py::arg("chain_index"), result, "A copy at the given chain index.");
}

} // namespace vostrine
