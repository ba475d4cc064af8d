/*
 * Checks the traits record through a table that ties each listed flag to its field, getters and
 * setters. The tests walk the table instead of naming flags, so a new flag is covered by adding
 * one row. Turning on one flag and then comparing all the listed fields catches an accessor wired
 * to the wrong member. The arithmetic modulus is not a flag and is checked on its own.
 */
#include "hebase/HeTraits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vostrine {
namespace {

// Keeps the record copyable as raw bytes: a std::string member or a hand-written copy constructor
// would stop the build here.
static_assert(std::is_trivially_copyable_v<HeTraits>);

// One row per flag: its field and its accessor pairs (aliases included).
struct FlagAccess
{
  std::string name;
  // A pointer to a data member, applied to an object with .*, which lets one loop read any flag;
  // the field must be accessible to the test.
  bool HeTraits::*field;
  // The element types pin the signatures: a getter that is not const, or a setter that takes
  // something other than bool, does not fit the table.
  std::vector<bool (HeTraits::*)() const> getters;
  std::vector<void (HeTraits::*)(bool)> setters;
};

// Field and accessor names do not always match. For example, supports_bootstrap_utils is reached
// through getSupportsCKKSBootstrapping, next to the separate supports_bootstrapping.
const std::vector<FlagAccess>& allFlags()
{
  using T = HeTraits;
  // Built once on first use and const, so each row keeps its address; the accessor test relies on
  // that when it compares rows by pointer.
  static const std::vector<FlagAccess> flags = {
    {"supports_bootstrap_utils", &T::supports_bootstrap_utils,
     {&T::getSupportsCKKSBootstrapping}, {&T::setSupportsCKKSBootstrapping}},
    {"supports_bootstrapping", &T::supports_bootstrapping, {&T::getSupportsBootstrapping},
     {&T::setSupportsBootstrapping}},
    {"supports_explicit_rescale", &T::supports_explicit_rescale,
     {&T::getSupportsExplicitRescale}, {&T::setSupportsExplicitRescale}},
    {"automatically_manages_chain_indices", &T::automatically_manages_chain_indices,
     {&T::getAutomaticallyManagesChainIndices}, {&T::setAutomaticallyManagesChainIndices}},
    {"arithmetic_requires_equal_chain_indices", &T::arithmetic_requires_equal_chain_indices,
     {&T::getArithmeticRequiresEqualChainIndices, &T::getRequiresEqualChainIndexes},
     {&T::setArithmeticRequiresEqualChainIndices, &T::setRequiresEqualChainIndexes}},
    {"arithmetic_requires_default_scale", &T::arithmetic_requires_default_scale,
     {&T::getArithmeticRequiresDefaultScale}, {&T::setArithmeticRequiresDefaultScale}},
    {"defers_rescale", &T::defers_rescale, {&T::getDefersRescale}, {&T::setDefersRescale}},
    {"supports_explicit_chain_indices", &T::supports_explicit_chain_indices,
     {&T::getSupportsExplicitChainIndices}, {&T::setSupportsExplicitChainIndices}},
    {"supports_complex_numbers", &T::supports_complex_numbers, {&T::getSupportsComplexNumbers},
     {&T::setSupportsComplexNumbers}},
    {"supports_bitwise_operations", &T::supports_bitwise_operations,
     {&T::getSupportsBitwiseOperations}, {&T::setSupportsBitwiseOperations}},
    {"supports_values_limitation", &T::supports_values_limitation,
     {&T::getSupportsValuesLimitation}, {&T::setSupportsValuesLimitation}},
    {"supports_bs_values_limitation", &T::supports_bs_values_limitation,
     {&T::getSupportsBsValuesLimitation}, {&T::setSupportsBsValuesLimitation}},
    {"is_modular_arithmetic", &T::is_modular_arithmetic, {&T::getIsModularArithmetic},
     {&T::setIsModularArithmetic}},
    {"supports_scaled_encoding", &T::supports_scaled_encoding, {&T::getSupportsScaledEncoding},
     {&T::setSupportsScaledEncoding}},
    {"is_debug_empty", &T::is_debug_empty, {&T::getIsDebugEmpty}, {&T::setIsDebugEmpty}},
    {"supports_decrypt_added_noise", &T::supports_decrypt_added_noise,
     {&T::getSupportsDecryptAddedNoise}, {&T::setSupportsDecryptAddedNoise}},
    {"is_mockup", &T::is_mockup, {&T::getIsMockup}, {&T::setIsMockup}},
    {"is_circuit", &T::is_circuit, {&T::getIsCircuit, &T::isCircuit}, {&T::setIsCircuit}},
    {"supports_sec_key_seed", &T::supports_sec_key_seed, {&T::getSupportsSecKeySeed},
     {&T::setSupportsSecKeySeed}},
    {"supports_gpu", &T::supports_gpu, {&T::getSupportsGpu}, {&T::setSupportsGpu}},
    {"has_gpu_measures", &T::has_gpu_measures, {&T::getHasGpuMeasures}, {&T::setHasGpuMeasures}},
    {"supports_bootstrap_real", &T::supports_bootstrap_real,
     {&T::getSupportsBootstrapReal, &T::getSupportsTwoCiphertextsBootstrap},
     {&T::setSupportsBootstrapReal, &T::setSupportsTwoCiphertextsBootstrap}},
    {"supports_handle_transparent_ciphertexts", &T::supports_handle_transparent_ciphertexts,
     {&T::getSupportsHandleTransparentCiphertexts},
     {&T::setSupportsHandleTransparentCiphertexts}},
  };
  return flags;
}

TEST(HeTraitsTest, NewTraitsAreAllClear)
{
  // Created without braces, so the cleared values must come from the type itself and not from
  // value-initialization.
  const HeTraits traits;
  for (const FlagAccess& flag : allFlags())
    EXPECT_FALSE(traits.*flag.field) << flag.name;
  EXPECT_EQ(traits.getArithmeticModulus(), 0u);
}

// Each setter (aliases included) turns on its own flag and no other, and every
// getter of that flag reports it.
TEST(HeTraitsTest, EachAccessorReachesItsOwnFlagOnly)
{
  for (const FlagAccess& flag : allFlags()) {
    for (auto setter : flag.setters) {
      // A fresh object for each setter, so that an alias cannot pass on a flag left on by the
      // setter before it.
      HeTraits traits;
      (traits.*setter)(true);
      // The expected value is true for the row under test and false for the others. After
      // setRequiresEqualChainIndexes(true), only arithmetic_requires_equal_chain_indices may read
      // true, and both of its getters must report it.
      for (const FlagAccess& other : allFlags())
        EXPECT_EQ(traits.*other.field, &other == &flag)
          << "setting " << flag.name << " changed " << other.name;
      for (auto getter : flag.getters)
        EXPECT_TRUE((traits.*getter)()) << flag.name;
      EXPECT_EQ(traits.getArithmeticModulus(), 0u) << flag.name;
      (traits.*setter)(false);
      // Comparing with a new object shows that the setter can also clear its flag and leaves
      // nothing else behind.
      EXPECT_EQ(traits, HeTraits()) << flag.name;
    }
  }
}

TEST(HeTraitsTest, ModulusKeepsFullUnsignedRangeAndCopiesAreIndependent)
{
  HeTraits traits;
  // The largest 64-bit value would not survive being narrowed, for instance to 32 bits.
  traits.setArithmeticModulus(UINT64_MAX);
  traits.setSupportsGpu(true);
  EXPECT_EQ(traits.getArithmeticModulus(), UINT64_MAX);

  HeTraits copy = traits;
  EXPECT_EQ(copy, traits);
  // Clearing the flag in the copy must not reach the original, and the inequality below shows that
  // operator== takes this flag into account.
  copy.setSupportsGpu(false);
  EXPECT_TRUE(traits.getSupportsGpu());
  EXPECT_NE(copy, traits);
}

} // namespace
} // namespace vostrine
