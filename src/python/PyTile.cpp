/*
 * Ties Python tiles to the lifetime of the Python object that wraps their context, and binds the
 * common Tile interface. The path runs from keepContextsAlive, which picks the contexts out of a
 * tile or a tile list, through keepContextAlive, which looks up the wrapping object with
 * findContextObject, to keepAliveOnce, which records the tie. A context without a Python object
 * adds no tie.
 */
#include "python/PyBindings.h"
#include "python/PyTileSupport.h"

#include "hebase/Tile.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

namespace vostrine {

py::object findContextObject(const HeContext& he)
{
  // Contexts are registered under their concrete classes; one that came to
  // Python as a bare HeContext is found under the base.
  const std::type_info* const types[] = {&typeid(he), &typeid(HeContext)};
  // The concrete class is tried first, then the base; a class that is not registered with pybind11
  // is skipped.
  for (const std::type_info* type : types) {
    const py::detail::type_info* tinfo = py::detail::get_type_info(*type);
    if (tinfo == nullptr)
      continue;
    // pybind11 files an instance under the address of the object as its registered class.
    // dynamic_cast to void* gives the start of the most derived object, which can differ from the
    // address of its HeContext part, so each class is looked up with its own address.
    const void* address =
        *type == typeid(HeContext) ? static_cast<const void*>(&he) : dynamic_cast<const void*>(&he);
    py::handle found =
        py::detail::find_registered_python_instance(const_cast<void*>(address), tinfo);
    // The lookup returns a new reference, so it is stolen here; borrowing would leave one
    // reference too many and the context would never be freed.
    if (found)
      return py::reinterpret_steal<py::object>(found);
  }
  return py::object();
}

void keepAliveOnce(py::handle nurse, py::handle patient)
{
  auto& patients = py::detail::get_internals().patients;
  const auto kept = patients.find(nurse.ptr());
  // keep_alive_impl adds the patient without looking for an earlier entry, so repeated calls with
  // the same pair would grow the list and hold one more reference each time.
  if (kept != patients.end() &&
      std::find(kept->second.begin(), kept->second.end(), patient.ptr()) != kept->second.end())
    return;
  py::detail::keep_alive_impl(nurse, patient);
}

void keepContextAlive(py::handle nurse, const HeContext& he)
{
  if (py::object context = findContextObject(he))
    keepAliveOnce(nurse, context);
}

void keepContextsAlive(py::handle nurse, py::handle source)
{
  if (py::isinstance<CTile>(source)) {
    keepContextAlive(nurse, source.cast<const CTile&>().getHeContext());
  } else if (py::isinstance<PTile>(source)) {
    keepContextAlive(nurse, source.cast<const PTile&>().getHeContext());
  } else if (py::isinstance<std::vector<CTile>>(source)) {
    // Tiles that share a context add it once, since keepAliveOnce skips the repeats.
    for (const CTile& tile : source.cast<const std::vector<CTile>&>())
      keepContextAlive(nurse, tile.getHeContext());
  }
}

void bindTile(py::module_& m)
{
  // No constructor is bound, so calling Tile() from Python raises a TypeError. Saveable must
  // already be registered, as the base.
  py::class_<Tile, Saveable, std::shared_ptr<Tile>>(m, "Tile", R"(
      A class representing a tile: a vector of numbers, either encrypted or
      encoded.
      )")
      .def("set_scale", &Tile::setScale, py::arg("scale"), R"(
           Sets the attached meta data scale of the plaintext / ciphertext.
           This may change the way its content are interpreted.

           :param scale: The new scale.
           :type scale: double
           :raises RuntimeError: If not supported.
           )")
      .def("get_scale", &Tile::getScale, R"(
           Returns the attached meta data scale of the plaintext / ciphertext.

           :rtype: double
           )")
      .def("reduce_chain_index", &Tile::reduceChainIndex, R"(
           Reduces the chain-index property of the plaintext / ciphertext by 1.
           Ignored if not supported.

           :raises RuntimeError: If chain index is already at lowest value
           )")
      .def("set_chain_index", &Tile::setChainIndex, py::arg("chain_index"), R"(
           Sets the chain-index property of this object to equal the specified value.
           Can only be used if the specified value is less than or equal to
           the chain index of this object.
           Ignored if not supported.

           :param chain_index: The target value to set the chain index to.
           :type chain_index: int
           :raises RuntimeError: If the specified value is higher than the current
                                 chain index.
           )")
      .def("get_chain_index", &Tile::getChainIndex, R"(
           Returns the value of the chain-index property of this object, which is a
           non-negative integer.
           Returns a negative value if not supported.

           :rtype: int
           )")
      .def("slot_count", &Tile::slotCount, R"(
           A Tile represents a plaintext / ciphertext consisting of multiple slots.
           This method returns the number of slots in this object.

           :rtype: int
           )");
}

} // namespace vostrine
