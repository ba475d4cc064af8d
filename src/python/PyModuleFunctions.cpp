/*
 * Publishes library and scheme names as module attributes, and a function that changes internal
 * flags by name. The two binders are independent of each other and hold no state of their own.
 */
#include "python/PyBindings.h"

#include "hebase/utils/Constants.h"
#include "hebase/utils/InternalFlags.h"

namespace vostrine {

void bindLibraryNames(py::module_& m)
{
  // Each constant is converted to a Python object once, when the binder runs, so rebinding the
  // attribute in Python leaves the C++ constant as it was.
  m.attr("SEAL_LIBRARY_NAME") = SEAL_LIBRARY_NAME;
  m.attr("HEAAN_LIBRARY_NAME") = HEAAN_LIBRARY_NAME;
  m.attr("OPENFHE_LIBRARY_NAME") = OPENFHE_LIBRARY_NAME;
  m.attr("PALISADE_LIBRARY_NAME") = PALISADE_LIBRARY_NAME;
  m.attr("LATTIGO_LIBRARY_NAME") = LATTIGO_LIBRARY_NAME;
  m.attr("MOCKUP_LIBRARY_NAME") = MOCKUP_LIBRARY_NAME;
  m.attr("EMPTY_LIBRARY_NAME") = EMPTY_LIBRARY_NAME;
  m.attr("CKKS_SCHEME_NAME") = CKKS_SCHEME_NAME;
  m.attr("TFHE_SCHEME_NAME") = TFHE_SCHEME_NAME;
  m.attr("BGV_SCHEME_NAME") = BGV_SCHEME_NAME;
  m.attr("MOCKUP_SCHEME_NAME") = MOCKUP_SCHEME_NAME;
  m.attr("EMPTY_SCHEME_NAME") = EMPTY_SCHEME_NAME;
}

void bindSetParameter(py::module_& m)
{
  // Bound directly, without a wrapper: errors reach Python through pybind11's exception
  // translation, which turns std::invalid_argument into ValueError.
  m.def("set_parameter", &InternalFlags::setParameter, py::arg("param_name"), py::arg("val"),
        R"(
        Sets a parameter of the library's internal flags.

        :param param_name: The name of the parameter.
        :type param_name: str
        :param val: The value of the parameter.
        :type val: str
        :raises ValueError: if the name is unknown or the value is illegal for it.
        )");
}

} // namespace vostrine
