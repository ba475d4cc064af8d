/*
 * Builds SEAL contexts from one fixed set of parameters and carries complex vectors through them.
 * Input from sampleValues is placed at a chain index by encode or encrypt, brought back by decrypt
 * and compared slot by slot in expectNear. The helpers make a fresh encoder per call and keep no
 * state; what tests share is the pair of contexts in TwoContextsTest, which lives from suite
 * set-up to tear-down.
 */
#ifndef VOSTRINE_TESTS_SEALCKKSOPSTESTSUPPORT_H
#define VOSTRINE_TESTS_SEALCKKSOPSTESTSUPPORT_H

// Small SEAL CKKS contexts (16 slots, security level 0) for the tests of the
// backend's encoder, ciphertext and plaintext.

#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <sstream>
#include <vector>

namespace vostrine::sealtest {

constexpr int SLOTS = 16;
constexpr int DEPTH = 3;
constexpr int FRACTION_BITS = 30;
constexpr int INTEGER_BITS = 10;

using Complexes = std::vector<std::complex<double>>;

inline std::shared_ptr<SealCkksContext> makeContext(bool accurateScaling = true,
                                                    const PublicFunctions& functions = {})
{
  auto he = std::make_shared<SealCkksContext>();
  // Set before init, so that init already runs in the chosen scaling mode.
  he->setUseAccurateScaling(accurateScaling);
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, FRACTION_BITS, INTEGER_BITS);
  // Replaces the whole set of public functions, so a call without functions gets a
  // default-constructed set, not the one insecure chose.
  req.publicFunctions = functions;
  he->init(req);
  return he;
}

/// A suite sharing two contexts, one with accurate scaling and one without.
class TwoContextsTest : public ::testing::Test
{
protected:
  // Runs once per suite, so a change that one test makes to a context is seen by the tests after
  // it.
  static void SetUpTestSuite()
  {
    accurate = makeContext(true);
    nominal = makeContext(false);
  }
  static void TearDownTestSuite()
  {
    accurate.reset();
    nominal.reset();
  }
  inline static std::shared_ptr<SealCkksContext> accurate;
  inline static std::shared_ptr<SealCkksContext> nominal;
};

/// A context holding the public part of he but no secret key.
inline std::shared_ptr<SealCkksContext> publicCopy(const SealCkksContext& he)
{
  std::stringstream saved;
  he.save(saved);
  auto loaded = std::make_shared<SealCkksContext>();
  loaded->load(saved);
  return loaded;
}

inline PublicFunctions rotations(RotationSetType type,
                                 ConjugationSupport conjugate,
                                 std::vector<int> steps = {})
{
  PublicFunctions pf;
  pf.rotate = type;
  pf.conjugate = conjugate;
  pf.rotationSteps = std::move(steps);
  return pf;
}

/// Values with real and imaginary parts, distinct per slot, below 2 in size.
inline Complexes sampleValues(double shift = 0)
{
  // Without a shift, slot 0 holds -0.7 + 0.5i and slot 15 holds 0.8 - 0.25i; shift moves the real
  // parts only.
  Complexes values(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    values[i] = {0.1 * i - 0.7 + shift, 0.05 * (SLOTS - i) - 0.3};
  return values;
}

inline void expectNear(const Complexes& actual, const Complexes& expected, double tolerance = 1e-4)
{
  // Stops the loop from indexing past a shorter actual. A failed ASSERT returns from this helper
  // only, so the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].real(), expected[i].real(), tolerance) << "slot " << i;
    EXPECT_NEAR(actual[i].imag(), expected[i].imag(), tolerance) << "slot " << i;
  }
}

inline SealCkksCiphertext encrypt(const SealCkksContext& he,
                                  const Complexes& values,
                                  int chainIndex = DEPTH)
{
  SealCkksCiphertext c(he);
  SealCkksEncoder(he).encodeEncrypt(c, values, chainIndex);
  return c;
}

inline Complexes decrypt(const SealCkksContext& he, const AbstractCiphertext& c)
{
  return SealCkksEncoder(he).decryptDecodeComplex(c);
}

inline SealCkksPlaintext encode(const SealCkksContext& he,
                                const Complexes& values,
                                int chainIndex = DEPTH)
{
  SealCkksPlaintext p(he);
  SealCkksEncoder(he).encode(p, values, chainIndex);
  return p;
}

} // namespace vostrine::sealtest

#endif
