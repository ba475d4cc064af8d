#ifndef VOSTRINE_TESTS_FUNCTIONEVALUATORTESTSUPPORT_H
#define VOSTRINE_TESTS_FUNCTIONEVALUATORTESTSUPPORT_H

// A mockup context of 16 slots and top chain index 10 with an evaluator, and
// helpers to encrypt and read a few values.

#include "MockupTestSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/functions/FunctionEvaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vostrine::fetest {

constexpr int TOP = 10;

class FunctionEvaluatorFixture : public ::testing::Test
{
protected:
  explicit FunctionEvaluatorFixture(int depth = TOP)
      : he(mocktest::makeMockup({.slots = 16, .depth = depth})), encoder(*he), fe(*he)
  {}

  std::shared_ptr<MockupContext> he;
  Encoder encoder;
  FunctionEvaluator fe;

  CTile encrypt(const std::vector<double>& values, int chainIndex = -1) const
  {
    CTile c(*he);
    encoder.encodeEncrypt(c, values, chainIndex);
    return c;
  }

  /// The first n slots.
  std::vector<double> decrypt(const CTile& c, size_t n) const
  {
    std::vector<double> values = encoder.decryptDecodeDouble(c);
    values.resize(n);
    return values;
  }
};

/// Every value within tolerance of the expected one, relative to the larger
/// magnitude (absolute near 0).
inline ::testing::AssertionResult near(const std::vector<double>& expected,
                                       const std::vector<double>& actual,
                                       double tolerance)
{
  if (expected.size() != actual.size())
    return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < expected.size(); ++i) {
    const double scale = std::max({1.0, std::abs(expected[i]), std::abs(actual[i])});
    if (!(std::abs(expected[i] - actual[i]) <= tolerance * scale))
      return ::testing::AssertionFailure()
             << "slot " << i << ": expected " << expected[i] << ", got " << actual[i];
  }
  return ::testing::AssertionSuccess();
}

/// p(x) in long double, coefficients lowest degree first.
inline double evalPoly(const std::vector<double>& coefs, double x)
{
  long double r = 0;
  for (size_t i = coefs.size(); i-- > 0;)
    r = r * x + coefs[i];
  return static_cast<double>(r);
}

} // namespace vostrine::fetest

#endif
