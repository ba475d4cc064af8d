/*
 * Gathers what a backend can do, and what it demands of its callers, into one plain value type.
 * The fields are public and independent: a setter stores its argument and touches no other field,
 * so keeping related flags consistent is up to whoever fills them in. Some fields are reachable
 * under two accessor names, and both names then act on the same storage. Comparison covers the
 * whole set of fields.
 */
#ifndef VOSTRINE_HEBASE_HETRAITS_H
#define VOSTRINE_HEBASE_HETRAITS_H

#include <cstdint>

namespace vostrine {

/// Capability flags of a context's backend. Every flag starts false (the
/// modulus 0); each backend's constructor sets its own. The fields carry the
/// names of the Python properties, or the library's own names where Python has
/// none; every field has a getter and a setter.
struct HeTraits
{
  // Reached through the accessors named SupportsCKKSBootstrapping. The similarly named
  // SupportsBootstrapping accessors use the next field instead, so a backend that has both must
  // set both.
  bool supports_bootstrap_utils = false;
  bool supports_bootstrapping = false;
  bool supports_explicit_rescale = false;
  bool automatically_manages_chain_indices = false;
  // Two accessor pairs use this field, one spelled ArithmeticRequiresEqualChainIndices and one
  // RequiresEqualChainIndexes. A value set through either is seen through both.
  bool arithmetic_requires_equal_chain_indices = false;
  bool arithmetic_requires_default_scale = false;
  bool defers_rescale = false;
  bool supports_explicit_chain_indices = false;
  // PTile::reencode chooses its value type by this flag: complex numbers when true, doubles when
  // false.
  bool supports_complex_numbers = false;
  bool supports_bitwise_operations = false;
  // Separate from supports_bs_values_limitation below: setting one says nothing about the other.
  bool supports_values_limitation = false;
  bool supports_bs_values_limitation = false;
  bool is_modular_arithmetic = false;
  bool supports_scaled_encoding = false;
  // The one field that is a number and not a flag. It is not tied to is_modular_arithmetic: after
  // setArithmeticModulus(17) on a fresh object, getIsModularArithmetic() still returns false until
  // its own setter is called.
  uint64_t arithmetic_modulus = 0;
  bool is_debug_empty = false;
  bool supports_decrypt_added_noise = false;
  bool is_mockup = false;
  bool is_circuit = false;
  bool supports_sec_key_seed = false;
  bool supports_gpu = false;
  bool has_gpu_measures = false;
  // Also has two accessor pairs, SupportsBootstrapReal and SupportsTwoCiphertextsBootstrap, so the
  // two capabilities cannot be set to different values.
  bool supports_bootstrap_real = false;
  bool supports_handle_transparent_ciphertexts = false;

  // CKKS bootstrapping utilities (Python: supports_bootstrap_utils).
  bool getSupportsCKKSBootstrapping() const { return supports_bootstrap_utils; }
  void setSupportsCKKSBootstrapping(bool v) { supports_bootstrap_utils = v; }

  // Independent of getSupportsCKKSBootstrapping(): after setSupportsCKKSBootstrapping(true) alone,
  // this still returns false.
  bool getSupportsBootstrapping() const { return supports_bootstrapping; }
  void setSupportsBootstrapping(bool v) { supports_bootstrapping = v; }

  bool getSupportsExplicitRescale() const { return supports_explicit_rescale; }
  void setSupportsExplicitRescale(bool v) { supports_explicit_rescale = v; }

  bool getAutomaticallyManagesChainIndices() const
  {
    return automatically_manages_chain_indices;
  }
  void setAutomaticallyManagesChainIndices(bool v)
  {
    automatically_manages_chain_indices = v;
  }

  // When set, tiles bring two operands to the lower chain index first.
  bool getArithmeticRequiresEqualChainIndices() const
  {
    return arithmetic_requires_equal_chain_indices;
  }
  void setArithmeticRequiresEqualChainIndices(bool v)
  {
    arithmetic_requires_equal_chain_indices = v;
  }
  // Second name for getArithmeticRequiresEqualChainIndices(). It reads the same field, so the two
  // cannot disagree.
  bool getRequiresEqualChainIndexes() const
  {
    return arithmetic_requires_equal_chain_indices;
  }
  // Overwrites whatever setArithmeticRequiresEqualChainIndices() stored, and the other way round;
  // the last call wins.
  void setRequiresEqualChainIndexes(bool v)
  {
    arithmetic_requires_equal_chain_indices = v;
  }

  bool getArithmeticRequiresDefaultScale() const
  {
    return arithmetic_requires_default_scale;
  }
  void setArithmeticRequiresDefaultScale(bool v)
  {
    arithmetic_requires_default_scale = v;
  }

  bool getDefersRescale() const { return defers_rescale; }
  void setDefersRescale(bool v) { defers_rescale = v; }

  bool getSupportsExplicitChainIndices() const
  {
    return supports_explicit_chain_indices;
  }
  void setSupportsExplicitChainIndices(bool v)
  {
    supports_explicit_chain_indices = v;
  }

  bool getSupportsComplexNumbers() const { return supports_complex_numbers; }
  void setSupportsComplexNumbers(bool v) { supports_complex_numbers = v; }

  bool getSupportsBitwiseOperations() const
  {
    return supports_bitwise_operations;
  }
  void setSupportsBitwiseOperations(bool v) { supports_bitwise_operations = v; }

  bool getSupportsValuesLimitation() const { return supports_values_limitation; }
  void setSupportsValuesLimitation(bool v) { supports_values_limitation = v; }

  bool getSupportsBsValuesLimitation() const
  {
    return supports_bs_values_limitation;
  }
  void setSupportsBsValuesLimitation(bool v)
  {
    supports_bs_values_limitation = v;
  }

  bool getIsModularArithmetic() const { return is_modular_arithmetic; }
  void setIsModularArithmetic(bool v) { is_modular_arithmetic = v; }

  bool getSupportsScaledEncoding() const { return supports_scaled_encoding; }
  void setSupportsScaledEncoding(bool v) { supports_scaled_encoding = v; }

  uint64_t getArithmeticModulus() const { return arithmetic_modulus; }
  // Takes the full unsigned 64-bit range without a check. A negative argument would convert to a
  // large positive modulus, -1 becoming 18446744073709551615.
  void setArithmeticModulus(uint64_t v) { arithmetic_modulus = v; }

  bool getIsDebugEmpty() const { return is_debug_empty; }
  void setIsDebugEmpty(bool v) { is_debug_empty = v; }

  bool getSupportsDecryptAddedNoise() const
  {
    return supports_decrypt_added_noise;
  }
  void setSupportsDecryptAddedNoise(bool v) { supports_decrypt_added_noise = v; }

  bool getIsMockup() const { return is_mockup; }
  void setIsMockup(bool v) { is_mockup = v; }

  // Set only by the circuit-recording context.
  bool getIsCircuit() const { return is_circuit; }
  void setIsCircuit(bool v) { is_circuit = v; }
  // Shorter name for getIsCircuit(), with no setter of its own; setIsCircuit() changes what both
  // return.
  bool isCircuit() const { return is_circuit; }

  bool getSupportsSecKeySeed() const { return supports_sec_key_seed; }
  void setSupportsSecKeySeed(bool v) { supports_sec_key_seed = v; }

  bool getSupportsGpu() const { return supports_gpu; }
  void setSupportsGpu(bool v) { supports_gpu = v; }

  bool getHasGpuMeasures() const { return has_gpu_measures; }
  void setHasGpuMeasures(bool v) { has_gpu_measures = v; }

  // Bootstrapping real-valued tiles in pairs through bootstrapReal.
  bool getSupportsBootstrapReal() const { return supports_bootstrap_real; }
  void setSupportsBootstrapReal(bool v) { supports_bootstrap_real = v; }
  bool getSupportsTwoCiphertextsBootstrap() const
  {
    return supports_bootstrap_real;
  }
  // Clearing this also clears getSupportsBootstrapReal(), as there is one field behind both names.
  void setSupportsTwoCiphertextsBootstrap(bool v) { supports_bootstrap_real = v; }

  bool getSupportsHandleTransparentCiphertexts() const
  {
    return supports_handle_transparent_ciphertexts;
  }
  void setSupportsHandleTransparentCiphertexts(bool v)
  {
    supports_handle_transparent_ciphertexts = v;
  }

  // The defaulted form compares field by field, so a newly added field takes part without an edit
  // here. Two objects that differ only in arithmetic_modulus, say 0 and 17, are unequal.
  // operator!= follows from this one by the C++20 rewriting rules.
  bool operator==(const HeTraits& other) const = default;
};

} // namespace vostrine

#endif
