/*
 * Exposes the traits of an HE scheme to Python as properties, each joining a getter and a setter
 * of HeTraits. Objects reach Python by value from HeContext.get_traits, so each one is a snapshot
 * owned by Python. The setters write to that snapshot and not to the context it came from.
 */
#include "python/PyBindings.h"

#include "hebase/HeTraits.h"

namespace vostrine {

// Since each call of get_traits makes a new copy, an assignment such as
// he.get_traits().supports_gpu = False is lost at once; keep the object in a variable to see the
// change. With no constructor bound, HeTraits() raises TypeError in Python. The property names
// mostly follow the C++ accessors, but supports_bootstrap_utils stands for the accessors named
// SupportsCKKSBootstrapping, so search for that name in the C++ code.
void bindHeTraits(py::module_& m)
{
  // No constructor: objects are copies of a context's traits (get_traits).
  py::class_<HeTraits>(m, "HeTraits", "A set of flags characterizing the underlying HE scheme.")
      .def_property("supports_bootstrap_utils", &HeTraits::getSupportsCKKSBootstrapping,
                    &HeTraits::setSupportsCKKSBootstrapping)
      .def_property("supports_bootstrapping", &HeTraits::getSupportsBootstrapping,
                    &HeTraits::setSupportsBootstrapping)
      .def_property("supports_explicit_rescale", &HeTraits::getSupportsExplicitRescale,
                    &HeTraits::setSupportsExplicitRescale)
      .def_property("automatically_manages_chain_indices",
                    &HeTraits::getAutomaticallyManagesChainIndices,
                    &HeTraits::setAutomaticallyManagesChainIndices)
      .def_property("arithmetic_requires_default_scale",
                    &HeTraits::getArithmeticRequiresDefaultScale,
                    &HeTraits::setArithmeticRequiresDefaultScale)
      .def_property("defers_rescale", &HeTraits::getDefersRescale, &HeTraits::setDefersRescale)
      .def_property("supports_explicit_chain_indices",
                    &HeTraits::getSupportsExplicitChainIndices,
                    &HeTraits::setSupportsExplicitChainIndices)
      .def_property("supports_complex_numbers", &HeTraits::getSupportsComplexNumbers,
                    &HeTraits::setSupportsComplexNumbers)
      .def_property("supports_bitwise_operations", &HeTraits::getSupportsBitwiseOperations,
                    &HeTraits::setSupportsBitwiseOperations)
      .def_property("is_modular_arithmetic", &HeTraits::getIsModularArithmetic,
                    &HeTraits::setIsModularArithmetic)
      .def_property("supports_scaled_encoding", &HeTraits::getSupportsScaledEncoding,
                    &HeTraits::setSupportsScaledEncoding)
      .def_property("arithmetic_modulus", &HeTraits::getArithmeticModulus,
                    &HeTraits::setArithmeticModulus)
      .def_property("is_debug_empty", &HeTraits::getIsDebugEmpty, &HeTraits::setIsDebugEmpty)
      .def_property("supports_decrypt_added_noise", &HeTraits::getSupportsDecryptAddedNoise,
                    &HeTraits::setSupportsDecryptAddedNoise)
      .def_property("supports_sec_key_seed", &HeTraits::getSupportsSecKeySeed,
                    &HeTraits::setSupportsSecKeySeed)
      .def_property("supports_gpu", &HeTraits::getSupportsGpu, &HeTraits::setSupportsGpu)
      .def_property("has_gpu_measures", &HeTraits::getHasGpuMeasures,
                    &HeTraits::setHasGpuMeasures)
      .def_property("supports_handle_transparent_ciphertexts",
                    &HeTraits::getSupportsHandleTransparentCiphertexts,
                    &HeTraits::setSupportsHandleTransparentCiphertexts);
}

} // namespace vostrine
