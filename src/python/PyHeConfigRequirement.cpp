/*
 * Exposes HeConfigRequirement, the description of what an HeContext must provide, to Python. An
 * object comes from the constructor or from insecure(), and its fields can then be changed one by
 * one before it is handed to HeContext.create. The multi-party configuration is optional and goes
 * through a set and get pair instead of a field, so that reading it while unset gives a clear
 * error.
 */
#include "python/PyBindings.h"

#include "hebase/HeConfigRequirement.h"

#include <memory>
#include <stdexcept>

namespace vostrine {

namespace {

// Stores a copy of config, replacing an earlier one, so later changes to the caller's object don't
// reach the requirement. The parameter is a reference, which pybind11 can't bind to None, so
// passing None raises TypeError and can't be used to clear the configuration.
void setMultiPartyConfig(HeConfigRequirement& req, const MultiPartyConfig& config)
{
  req.multiPartyConfig = config;
}

// Returns by value, so Python gets an object of its own. To change the stored configuration, get
// it, edit it and pass it to set_multi_party_config again; editing the returned object alone has
// no effect on the requirement.
MultiPartyConfig getMultiPartyConfig(const HeConfigRequirement& req)
{
  // The dereference below needs a value to be set. pybind11 turns this exception into a Python
  // RuntimeError, as the doc of get_multi_party_config promises.
  if (!req.multiPartyConfig)
    throw std::runtime_error("This HeConfigRequirement does not have multi-party configuration.");
  return *req.multiPartyConfig;
}

} // namespace

// The fields bound with def_readwrite are written straight into the object, and no check runs here
// on assignment.
void bindHeConfigRequirement(py::module_& m)
{
  // Printable has to be registered with pybind11 before this class, since a base that isn't yet
  // known makes the registration throw and the import fail. The two ways to build an object differ
  // in their defaults: HeConfigRequirement(8192, 10, 40, 20) gets security level 128, while
  // insecure(8192, 10) takes no level at all and passes -1 for both precisions.
  py::class_<HeConfigRequirement, Printable, std::shared_ptr<HeConfigRequirement>>(
      m, "HeConfigRequirement", R"(
      Used to construct an HeContext with certain requirements, for example
      security_level and integer_part_precision.
      )")
      .def(py::init<int, int, int, int, int>(), py::arg("num_slots"),
           py::arg("multiplication_depth"), py::arg("fractional_part_precision"),
           py::arg("integer_part_precision"), py::arg("security_level") = 128, R"(
           Constructor.

           :param num_slots: The required number of slots.
           :type num_slots: int
           :param multiplication_depth: The required multiplication depth.
           :type multiplication_depth: int
           :param fractional_part_precision: The required fractional part precision.
           :type fractional_part_precision: int
           :param integer_part_precision: The required integer part precision.
           :type integer_part_precision: int
           :param security_level: The required security level (at least 128).
           :type security_level: int
           )")
      .def_static("insecure", &HeConfigRequirement::insecure, py::arg("num_slots"),
                  py::arg("multiplication_depth"), py::arg("fractional_part_precision") = -1,
                  py::arg("integer_part_precision") = -1, R"(
           Returns an object with an insecure configuration (security level 0).

           :param num_slots: The required number of slots.
           :type num_slots: int
           :param multiplication_depth: The required multiplication depth.
           :type multiplication_depth: int
           :param fractional_part_precision: The required fractional part precision.
           :type fractional_part_precision: int
           :param integer_part_precision: The required integer part precision.
           :type integer_part_precision: int
           :rtype: HeConfigRequirement
           )")
      .def_readwrite("num_slots", &HeConfigRequirement::numSlots, "The required number of slots.")
      .def_readwrite("multiplication_depth", &HeConfigRequirement::multiplicationDepth,
                     "The required multiplication depth.")
      .def_readwrite("fractional_part_precision", &HeConfigRequirement::fractionalPartPrecision,
                     "The required fractional part precision.")
      .def_readwrite("integer_part_precision", &HeConfigRequirement::integerPartPrecision,
                     "The required integer part precision.")
      .def_readwrite("security_level", &HeConfigRequirement::securityLevel,
                     "The required security level.")
      .def_readwrite("bootstrappable", &HeConfigRequirement::bootstrappable, R"(
           Whether CTiles created by the HeContext will be bootstrappable. Setting
           it to true leads to the creation of a BootstrapEvaluator when the
           HeContext is initialized, which lengthens the initialization.
           )")
      .def_readwrite("automatic_bootstrapping", &HeConfigRequirement::automaticBootstrapping, R"(
           Whether bootstrapping is applied automatically to prevent errors from a
           chain-index-consuming operation on a ciphertext whose chain index is too
           small. The choice of bootstrapping points is scheme and library specific;
           in general bootstrappings are delayed as much as possible. Can only be
           set to true if the HeContext supports bootstrapping.
           )")
      // Reading gives the set inside this requirement (no copy); writing copies.
      .def_readwrite("public_functions", &HeConfigRequirement::publicFunctions,
                     "Specifies which functionalities will be supported by the public keys of "
                     "the HeContext.")
      .def("set_multi_party_config", &setMultiPartyConfig, py::arg("mp_config"), R"(
           Sets optional configuration related to multi-party HE setups.

           :param mp_config: The multi-party configuration object.
           :type mp_config: MultiPartyConfig
           )")
      .def("get_multi_party_config", &getMultiPartyConfig, R"(
           Gets the optional configuration related to multi-party HE setups.

           :rtype: MultiPartyConfig
           :raises RuntimeError: if the HeConfigRequirement object does not have a
                                 MultiPartyConfig object.
           )");
}

} // namespace vostrine
