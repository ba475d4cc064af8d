/*
 * Gives Python access to the process-wide settings of debug prints. Python code calls
 * get_print_options and gets a reference to the one record, so an attribute it sets takes effect
 * in the C++ code that reads the same record. Most settings are bound as plain fields; the
 * precision goes through a setter that limits it.
 */
#include "python/PyBindings.h"

#include "hebase/utils/PrintOptions.h"

#include <string>

namespace vostrine {

namespace {

// A double's exact decimal form has at most 1074 digits after its point: a
// larger precision prints nothing more, and near INT_MAX the standard
// library's conversion buffer overflows its length.
constexpr int maxPrecision = 1074;

// Setter behind the precision property. A precision of 1074 is stored, while 1075 raises
// ValueError in Python.
void setPrecision(PrintOptions& options, int precision)
{
  if (precision > maxPrecision)
    throw py::value_error("precision must be at most " + std::to_string(maxPrecision) +
                          " (the decimal digits a double has after its point), and " +
                          std::to_string(precision) + " was given");
  // Reached only after the check, so a refused value leaves the previous precision in force.
  options.precision = precision;
}

} // namespace

// Registers the class before the function that returns it, so that the function's signature shows
// the Python type name. A new setting that needs a limit should follow precision and use
// def_property, since def_readwrite stores whatever converts to the field's type.
void bindPrintOptions(py::module_& m)
{
  // No constructor: the only instance is the process-wide record, handed out
  // by reference, so Python never owns or deletes it.
  py::class_<PrintOptions>(m, "PrintOptions", R"(
      Settings of debug prints. This is a singleton, obtained by calling
      get_print_options(); changing its members affects all later prints.
      For example, when an encrypted vector is printed, only its first
      numPrintedElements elements (default 4) and its last
      numPrintedLastElements elements (default 1) are shown.
      )")
      .def_readwrite("num_printed_elements", &PrintOptions::numPrintedElements,
                     "How many elements of an array are printed from its beginning.")
      .def_readwrite("num_printed_last_elements", &PrintOptions::numPrintedLastElements,
                     "How many further elements are printed from the end of an array.")
      .def_readwrite("print_complex_numbers", &PrintOptions::printComplexNumbers,
                     "When false, the imaginary part of complex values is discarded in prints "
                     "(useful with CKKS when the imaginary part is unused).")
      .def_readwrite("use_scientific_notation", &PrintOptions::useScientificNotation,
                     "When false, numbers are printed in conventional decimal form (e.g. 1.234).")
      .def_property(
          "precision", [](const PrintOptions& options) { return options.precision; },
          &setPrecision, "Precision of printed floating-point numbers (at most 1074).")
      .def_readwrite("table_cell_width", &PrintOptions::tableCellWidth,
                     "Width of one element when tables of numbers are printed.")
      .def_readwrite("factor", &PrintOptions::factor,
                     "When not 1, some ciphertext prints also show the values multiplied by this "
                     "factor, beside the unscaled ones.")
      .def_readwrite("print_encrypted_content", &PrintOptions::printEncryptedContent,
                     "When true, some ciphertext prints show the ciphertext itself (e.g. the CRT "
                     "residues of its polynomials).")
      .def_readwrite("tt_demo_tiles", &PrintOptions::ttDemoTiles,
                     "When true, tile-tensor prints add a demonstration of the tiles (only for "
                     "two non-trivial tile dimensions).");

  // The reference policy is essential. Under pybind11's default policy a returned reference would
  // be copied, and changes made from Python would reach only the copy; a returned pointer would be
  // taken over and deleted along with its Python object.
  m.def("get_print_options", &getPrintOptions, py::return_value_policy::reference, R"(
      Returns the singleton PrintOptions object that controls the print settings
      (see the documentation of PrintOptions). It can be used to inspect and
      change the settings.

      :return: The process-wide print options.
      :rtype: PrintOptions
      )");
}

} // namespace vostrine
