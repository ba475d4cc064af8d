/*
 * Declares the tile tensor classes and does the lifetime work behind their bindings: it finds the
 * context object a tensor or encoder must keep alive, tells whether a shape or dimension view
 * belongs to a tensor, and detaches views before a tensor's storage changes.
 */
#include "python/PyBindings.h"
#include "python/PyTileTensorSupport.h"

#include "hebase/HeContext.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"
#include "math/tiletensor/TileTensor.h"

#include <memory>

namespace vostrine {

void keepTensorContextsAlive(py::handle nurse, py::handle source)
{
  // A HeContext passed as source is already the Python object to keep, so it skips the lookup that
  // tensors and encoders need.
  if (py::isinstance<TileTensor>(source))
    keepContextAlive(nurse, source.cast<const TileTensor&>().getHeContext());
  else if (py::isinstance<TTEncoder>(source))
    keepContextAlive(nurse, source.cast<const TTEncoder&>().getHeContext());
  else if (py::isinstance<HeContext>(source))
    keepAliveOnce(nurse, source);
  else
    keepContextsAlive(nurse, source);
}

bool showsTileTensorShape(py::handle obj)
{
  // A view owns nothing and keeps what it shows alive: a tile tensor (the
  // shape from get_shape) or such a shape (a dimension from its get_dim).
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  // detachViewsOf sets owned when it gives a view its own copy, so a detached dimension no longer
  // counts as part of a tensor, though its patient entry remains.
  if (inst->owned)
    return false;
  auto& patients = py::detail::get_internals().patients;
  const auto kept = patients.find(obj.ptr());
  if (kept == patients.end())
    return false;
  // A dimension is resolved in two steps, from dimension to shape to tensor. For a dimension of a
  // standalone shape the recursion ends in false, because that shape owns its value.
  for (PyObject* patient : kept->second) {
    if (py::isinstance<TileTensor>(patient))
      return true;
    if (py::isinstance<TTShape>(patient) && showsTileTensorShape(patient))
      return true;
  }
  return false;
}

void detachViewsInto(const TileTensor& tensor)
{
  // The concrete type is needed because detachViewsOf copies a T and looks up views under the
  // class of T.
  if (const auto* c = dynamic_cast<const CTileTensor*>(&tensor)) {
    for (int i = 0; i < c->getNumTilesHeld(); ++i)
      detachViewsOf(c->getTileByFlatIndex(i));
  } else if (const auto* p = dynamic_cast<const PTileTensor*>(&tensor)) {
    for (int i = 0; i < p->getNumTilesHeld(); ++i)
      detachViewsOf(p->getTileByFlatIndex(i));
  }
  // This detaches the dimensions only; a view from get_shape stays tied to the tensor.
  detachViewsInto(tensor.getShape());
}

void declareTileTensorClasses(py::module_& m)
{
  // The base comes first, as pybind11 requires. Methods bound after these declarations can show
  // the Python class names in their signatures.
  py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>>(m, "TileTensor");
  py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>(m, "CTileTensor");
  py::class_<PTileTensor, TileTensor, std::shared_ptr<PTileTensor>>(m, "PTileTensor");
}

} // namespace vostrine
