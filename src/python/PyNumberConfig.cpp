/*
 * Registers with Python the two enums that describe a number's size and sign, and the class whose
 * static factories combine them into a bit layout.
 */
#include "python/PyBindings.h"

#include "math/aes/NumberConfig.h"

#include <cstddef>
#include <memory>

namespace vostrine {

void bindNumberConfig(py::module_& m)
{
  // Without export_values the values are reached through the type, as in NumberSize.SIZE_8_BIT,
  // and do not become module attributes.
  py::enum_<NumberSize>(m, "NumberSize", "Number of bits of one number.")
      .value("SIZE_1_BIT", SIZE_1_BIT)
      .value("SIZE_8_BIT", SIZE_8_BIT)
      .value("SIZE_16_BIT", SIZE_16_BIT)
      .value("SIZE_32_BIT", SIZE_32_BIT);

  py::enum_<NumberSigned>(m, "NumberSigned", "Whether a number carries a sign.")
      .value("SIGNED", SIGNED)
      .value("UNSIGNED", UNSIGNED);

  // Both enums are registered above, so the factory signatures in the docstrings show their Python
  // names. The base SaveableBasic must already be registered: pybind11 refuses a class with an
  // unknown base.
  py::class_<NumberConfig, SaveableBasic, std::shared_ptr<NumberConfig>>(
      m, "NumberConfig", "How one number is laid out in plaintext bits.")
      .def(py::init<>(), "A single signed bit: every field zero.")
      .def_static("bit", &NumberConfig::bit, "A single bit.")
      .def_static("integer", &NumberConfig::integer, py::arg("size"), py::arg("sign"),
                  "An integer of the given size and sign.")
      .def_static("fixed_point", &NumberConfig::fixedPoint, py::arg("size"), py::arg("sign"),
                  py::arg("fractional_part_bits"),
                  "A fixed point number with the given number of fractional bits.")
      .def_static("floating_point", &NumberConfig::floatingPoint, py::arg("size"),
                  "A floating point number of 16 or 32 bits.");
}

} // namespace vostrine
