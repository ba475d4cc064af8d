/*
 * Exposes the generic packing options and their configuration object to Python. The option is a
 * plain read-write field, while the batch dimension goes through a getter and a setter that map
 * its unset state to None and check the type of what is assigned.
 */
#include "python/PyBindings.h"

#include "math/shape/GenericPackingConfig.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vostrine {

void bindGenericPacking(py::module_& m)
{
  py::enum_<GenericPackingOption>(m, "GenericPackingOption",
                                  "How a tensor is laid out over tiles when no layout is given.")
      .value("LOW_SPACE", LOW_SPACE, "Tile sizes spread over the dimensions to use few tiles.")
      .value("SEPARATE_ELEMENTS", SEPARATE_ELEMENTS,
             "As LOW_SPACE, but every element of the batch dimension gets its own tiles.")
      .value("BATCH_PACKING", BATCH_PACKING, "The whole tile lies along the batch dimension.");

  py::class_<GenericPackingConfig, std::shared_ptr<GenericPackingConfig>>(
      m, "GenericPackingConfig", "Configuration by which to pack data generically.")
      .def(py::init<>(), "Option LOW_SPACE and no batch dimension.")
      .def_readwrite("option", &GenericPackingConfig::option, "The packing rule.")
      .def_property(
          "batch_dim",
          [](const GenericPackingConfig& c) -> py::object {
            // Tests whether a value is set, not whether it is non-zero: dimension 0 comes back as
            // 0 and not as None.
            if (!c.batchDim)
              return py::none();
            return py::int_(*c.batchDim);
          },
          [](GenericPackingConfig& c, const py::object& value) {
            if (value.is_none()) {
              c.batchDim.reset();
              return;
            }
            // An int of 32 bits only, never a float.
            py::detail::make_caster<int32_t> caster;
            // The check comes before the assignment, so a refused value leaves the old batchDim in
            // place. For example, 2147483648 is one above the largest 32-bit int and raises
            // TypeError instead of wrapping to a negative number.
            if (!caster.load(value, false))
              throw py::type_error("batch_dim must be an int of 32 bits or None, not " +
                                   py::repr(value).cast<std::string>());
            c.batchDim = py::detail::cast_op<int32_t>(caster);
          },
          "The dimension of the tensor that indexes the batch, or None.");
}

} // namespace vostrine
