/*
 * Checks that NativeFunctionEvaluator passes its work to the function evaluator that the context
 * supplies, and unwraps tiles into the ciphertexts they hold. One test uses the plain test
 * context, whose evaluator refuses, and compares the tile before and after. The other uses a
 * context whose evaluator just notes the addresses and degree it receives, so object identity is
 * compared instead of computed values.
 */
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/NativeFunctionEvaluator.h"
#include "hebase/impl/AbstractFunctionEvaluator.h"

#include <gtest/gtest.h>

namespace vostrine {
namespace {

using testbackend::TestContext;
using testing::messageOf;

// Records the ciphertext objects each operation received.
class RecordingFunctionEvaluator : public AbstractFunctionEvaluator
{
public:
  using AbstractFunctionEvaluator::AbstractFunctionEvaluator;

  mutable const AbstractCiphertext* target = nullptr;
  mutable int degree = 0;
  // Non-owning pointers, meaningful only while the caller's tiles live; mutable because the
  // overridden operations are const.
  mutable std::vector<const AbstractCiphertext*> factors;

  void powerInPlace(AbstractCiphertext& c, int d) const override
  {
    target = &c;
    degree = d;
  }
  void totalProduct(AbstractCiphertext& result,
                    const std::vector<std::shared_ptr<AbstractCiphertext>>& fs) const override
  {
    target = &result;
    // Without this, a second call would append to the pointers of the first.
    factors.clear();
    for (const auto& f : fs)
      factors.push_back(f.get());
  }
};

class RecordingContext : public TestContext
{
public:
  // Created during construction of the context, so the evaluator receives the context before init
  // has run on it.
  std::shared_ptr<RecordingFunctionEvaluator> evaluator =
    std::make_shared<RecordingFunctionEvaluator>(*this);
  std::shared_ptr<AbstractFunctionEvaluator> getFunctionEvaluator() const override
  {
    return evaluator;
  }
};

TEST(NativeFunctionEvaluatorTest, DefaultEvaluatorRefusesAndLeavesTilesAlone)
{
  std::shared_ptr<TestContext> he = TestContext::create();
  const NativeFunctionEvaluator evaluator(*he);
  CTile c = testbackend::encryptedTile(*he, testbackend::countingSlots(8), 4);
  // A copy taken before the calls, so that the comparison below can reveal a partial change.
  const testbackend::Slots before = testbackend::backendOf(c).values;

  EXPECT_EQ(messageOf<std::runtime_error>([&] { evaluator.powerInPlace(c, 3); }),
            "not implemented");
  // An empty list of factors still reaches the evaluator.
  EXPECT_THROW(evaluator.totalProduct(c, {}), std::runtime_error);
  EXPECT_EQ(testbackend::backendOf(c).values, before);
  EXPECT_EQ(c.getChainIndex(), 4);
}

TEST(NativeFunctionEvaluatorTest, PassesTheTilesOwnCiphertextsInOrder)
{
  RecordingContext he;
  he.init(HeConfigRequirement::insecure(8, 5));
  const NativeFunctionEvaluator evaluator(he);
  CTile result(he);
  std::vector<CTile> factors;
  for (int i = 0; i < 3; ++i)
    factors.push_back(testbackend::encryptedTile(he, testbackend::countingSlots(i + 1), 5));

  evaluator.totalProduct(result, factors);
  EXPECT_EQ(he.evaluator->target, &result.getAbstractCiphertext());
  ASSERT_EQ(he.evaluator->factors.size(), 3u);
  for (size_t i = 0; i < factors.size(); ++i)
    EXPECT_EQ(he.evaluator->factors[i], &factors[i].getAbstractCiphertext()) << i;

  // The middle factor is not the earlier target, so a record left over from totalProduct would
  // fail here.
  evaluator.powerInPlace(factors[1], 7);
  EXPECT_EQ(he.evaluator->target, &factors[1].getAbstractCiphertext());
  EXPECT_EQ(he.evaluator->degree, 7);
}

} // namespace
} // namespace vostrine
