#include "hebase/mockup/MockupContext.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/HeContextLoaders.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupMultiPartyUtils.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/mockup/MockupProtocolMessage.h"
#include "hebase/utils/Assert.h"

#include "MockupTestSupport.h"
#include "TestBackend.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace vostrine {
namespace {

using mocktest::bootstrapConfigWith;
using mocktest::makeMockup;
using mocktest::mockupRequirement;
using mocktest::MockupOptions;
using testing::messageOf;
using testing::savedBytes;

const std::string NOT_INITIALIZED = "HE context has not been initialized yet";

/// Whether message is the assertion of the mockup context's function on the condition.
::testing::AssertionResult isMockupAssertion(const std::string& message,
                                             const std::string& function,
                                             const std::string& condition)
{
  return testing::isAssertion(message, "hebase/mockup/MockupContext.cpp", function, condition);
}

MockupOptions bootstrappable(int targetChainIndex = -1, int minChainIndex = -1)
{
  return {.depth = 6, .bootstrap = bootstrapConfigWith(minChainIndex, targetChainIndex)};
}

/// The saved text with the first occurrence of one 32-bit value replaced.
std::string replaceInt32(std::string text, int32_t from, int32_t to)
{
  const std::string needle(reinterpret_cast<const char*>(&from), 4);
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos);
  text.replace(at, 4, std::string(reinterpret_cast<const char*>(&to), 4));
  return text;
}

TEST(MockupContextTest, IsRegisteredUnderItsCode)
{
  EXPECT_TRUE(HeContext::isRegisteredHeContext("Mockup_Mockup"));
  std::shared_ptr<HeContext> he = HeContext::create("Mockup_Mockup", mockupRequirement());
  ASSERT_NE(std::dynamic_pointer_cast<MockupContext>(he), nullptr);
  EXPECT_TRUE(he->isInitialized());
  EXPECT_EQ(he->getLibraryName(), "Mockup");
  EXPECT_EQ(he->getSchemeName(), "Mockup");
}

TEST(MockupContextTest, ConstructorSetsTheMockupTraits)
{
  const HeTraits traits = MockupContext().getTraits();
  const std::vector<std::pair<std::string, bool>> flags = {
    {"supports_bootstrap_utils", traits.getSupportsCKKSBootstrapping()},
    {"supports_explicit_chain_indices", traits.getSupportsExplicitChainIndices()},
    {"supports_complex_numbers", traits.getSupportsComplexNumbers()},
    {"arithmetic_requires_equal_chain_indices", traits.getArithmeticRequiresEqualChainIndices()},
    {"values limitation", traits.getSupportsValuesLimitation()},
    {"bs values limitation", traits.getSupportsBsValuesLimitation()},
    {"is_mockup", traits.getIsMockup()},
    {"!automatically_manages_chain_indices", !traits.getAutomaticallyManagesChainIndices()},
    {"!supports_bootstrapping", !traits.getSupportsBootstrapping()},
    {"!supports_sec_key_seed", !traits.getSupportsSecKeySeed()},
    {"!supports_bootstrap_real", !traits.getSupportsBootstrapReal()}};
  for (const auto& [name, holds] : flags)
    EXPECT_TRUE(holds) << name;
}

TEST(MockupContextTest, InitAcceptsOnlySecurityLevelZeroAndASlotCount)
{
  struct Case
  {
    std::function<void(HeConfigRequirement&)> change;
    std::string message;
  };
  const std::vector<Case> refused = {
    {[](HeConfigRequirement& r) { r.securityLevel = 128; },
     "Given configuration requirement is not feasible"},
    {[](HeConfigRequirement& r) { r.numSlots = -1; },
     "MockupContext: the number of slots must be set to a positive value, got -1"},
    {[](HeConfigRequirement& r) { r.numSlots = 0; },
     "MockupContext: the number of slots must be set to a positive value, got 0"},
    {[](HeConfigRequirement& r) { r.multiplicationDepth = 100001; },
     "MockupContext: the multiplication depth 100001 is outside the supported range [0, "
     "100000]"},
    {[](HeConfigRequirement& r) { r.multiplicationDepth = -1; },
     "MockupContext: the multiplication depth -1 is outside the supported range [0, 100000]"}};
  for (const Case& c : refused) {
    MockupContext he;
    HeConfigRequirement req = mockupRequirement();
    c.change(req);
    EXPECT_EQ(messageOf<std::exception>([&] { he.init(req); }), c.message);
    EXPECT_FALSE(he.isInitialized());
    EXPECT_FALSE(he.hasSecretKey());
  }
  MockupContext he;
  he.init(mockupRequirement());
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(mockupRequirement()); }),
            "HE context has already been initialized");
}

TEST(MockupContextTest, FiguresAndSignature)
{
  auto he = makeMockup({.slots = 16, .depth = 2});
  EXPECT_EQ(he->slotCount(), 16);
  EXPECT_EQ(he->getTopChainIndex(), 2);
  EXPECT_EQ(he->getSecurityLevel(), 0);
  EXPECT_EQ(he->getSignature(), "Mockup_DEG32_D2");
  he->setDefaultScale(1024);
  EXPECT_EQ(he->getAccurateScale(0), 1024);
  EXPECT_EQ(he->getAccurateScale(2), 1024);
  EXPECT_TRUE(he->publicFunctionsSupported(PublicFunctions()));

  std::ostringstream signature;
  he->printSignature(signature);
  const std::string text = signature.str();
  EXPECT_NE(text.find("Mockup context. Context id="), std::string::npos);
  EXPECT_NE(text.find(" (WITH SECRET KEY)\nSlots = 16\n"), std::string::npos) << text;

  std::ostringstream uninitialised;
  MockupContext().printSignature(uninitialised);
  EXPECT_EQ(uninitialised.str().find("Slots"), std::string::npos);
}

TEST(MockupContextTest, ModulusChainIsCopiedBothWays)
{
  auto he = makeMockup();
  auto chain = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{17, 97});
  he->setModulusChain(chain);
  chain->push_back(5);
  auto got = he->getModulusChain();
  EXPECT_EQ(*got, (std::vector<uint64_t>{17, 97}));
  got->clear();
  EXPECT_EQ(he->getModulusChain()->size(), 2u);
  EXPECT_THROW(he->setModulusChain(nullptr), std::invalid_argument);
}

TEST(MockupContextTest, CloneIsANewUninitialisedMockupContext)
{
  auto he = makeMockup();
  std::shared_ptr<HeContext> copy = he->clone();
  ASSERT_NE(std::dynamic_pointer_cast<MockupContext>(copy), nullptr);
  EXPECT_FALSE(copy->isInitialized());
  EXPECT_FALSE(copy->hasSecretKey());
}

// ----- Magnitude tracking -----

class MagnitudeTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup({.depth = 2});
  std::shared_ptr<AbstractEncoder> enc = he->getEncoder();

  void encrypt(const std::vector<std::complex<double>>& values, int chainIndex)
  {
    auto c = he->createAbstractCipher();
    enc->encodeEncrypt(*c, values, chainIndex);
  }
};

TEST_F(MagnitudeTest, AllowedMaximaDefaultToOneHundred)
{
  EXPECT_EQ(makeMockup({.depth = 3})->getMaxAllowedValues(), std::vector<double>(4, 100.0));
  EXPECT_EQ(messageOf<std::runtime_error>([] { MockupContext().getMaxAllowedValues(); }),
            NOT_INITIALIZED);
}

TEST_F(MagnitudeTest, SeenMaximaFollowTheComputation)
{
  he->setMaxAllowedValues({10, 10, 10});
  EXPECT_EQ(he->getMaxAllowedValues(), std::vector<double>(3, 10.0));
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1);
  encrypt({3}, 2);
  encrypt({4}, 2);
  EXPECT_EQ(he->getMaxValuesSeen(), (std::vector<double>{-1, -1, 4}));
  EXPECT_DOUBLE_EQ(he->getHighestSeenToMaxRatio(), 0.4);

  he->clearMaxValuesSeen();
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1);
  encrypt({{3, 4}}, 1);
  EXPECT_EQ(he->getMaxValuesSeen(), (std::vector<double>{-1, 5, -1}));
}

TEST_F(MagnitudeTest, SeenMaximaReadWhileThreadsRaiseThem)
{
  // Readers never see a maximum go down, nor one that no thread recorded.
  he->setMaxAllowedValues({10, 10, 10});
  constexpr int RAISES = 2000;
  std::vector<std::thread> raisers;
  for (int t = 0; t < 3; ++t)
    raisers.emplace_back([&, t] {
      for (int i = 1; i <= RAISES; ++i)
        he->updateSeenValues({{static_cast<long double>(i), 0}}, t);
    });
  double lastRatio = -1;
  bool monotone = true;
  bool recorded = true;
  for (int reads = 0; reads < 500; ++reads) {
    const double ratio = he->getHighestSeenToMaxRatio();
    monotone = monotone && ratio >= lastRatio;
    lastRatio = ratio;
    for (double seen : he->getMaxValuesSeen())
      recorded = recorded && (seen == -1 || (seen >= 1 && seen <= RAISES && seen == std::floor(seen)));
  }
  for (std::thread& raiser : raisers)
    raiser.join();
  EXPECT_TRUE(monotone);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(he->getMaxValuesSeen(), std::vector<double>(3, RAISES));
  EXPECT_DOUBLE_EQ(he->getHighestSeenToMaxRatio(), RAISES / 10.0);
}

TEST_F(MagnitudeTest, NanIsNeverHiddenBehindAFiniteMaximum)
{
  he->setMaxAllowedValues({10, 10, 10});
  encrypt({7}, 2);
  encrypt({std::nan(""), 1}, 2);
  encrypt({8}, 2);
  EXPECT_TRUE(std::isnan(he->getMaxValuesSeen()[2]));
  EXPECT_TRUE(std::isnan(he->getHighestSeenToMaxRatio()));
  EXPECT_TRUE(std::isnan(MockupContext::maxMagnitude({{1, 0}, {NAN, 0}})));
  EXPECT_EQ(MockupContext::maxMagnitude({}), -1);
}

TEST_F(MagnitudeTest, ChainIndexesOutsideTheTableAreRefused)
{
  he->setMaxAllowedValues({10, 10, 10});
  for (int chainIndex : {-1, 3, 1000}) {
    EXPECT_THROW(he->updateSeenValues({{1, 0}}, chainIndex), std::out_of_range);
    EXPECT_EQ(he->getMaxValuesSeen(), std::vector<double>(3, -1));
  }
  // An encoding above the top chain index reaches the table too.
  auto p = he->createAbstractPlain();
  EXPECT_EQ(messageOf<std::out_of_range>([&] { enc->encode(*p, std::vector<double>{1}, 3); }),
            "MockupContext::updateSeenValues: chain index 3 is outside the tracked range [0, 2]");
  // Nothing to record: no failure.
  EXPECT_NO_THROW(he->updateSeenValues({}, 7));
}

TEST_F(MagnitudeTest, ConcurrentUpdatesKeepTheLargestValue)
{
  he->setMaxAllowedValues({1000, 1000, 1000});
#pragma omp parallel for num_threads(8)
  for (int i = 1; i <= 800; ++i)
    he->updateSeenValues({{static_cast<long double>(i % 400), 0}}, i % 3);
  EXPECT_EQ(he->getMaxValuesSeen(), (std::vector<double>{399, 399, 398}));
}

TEST_F(MagnitudeTest, AssertionsAndInitialisationChecks)
{
  MockupContext uninitialised;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { uninitialised.setMaxAllowedValues({}); }),
            NOT_INITIALIZED);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { uninitialised.setMaxAllowedBsValue(1); }),
            NOT_INITIALIZED);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { uninitialised.getMaxAllowedBsValue(); }),
            NOT_INITIALIZED);
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { uninitialised.getChainIndexAfterBootstrapping(); }),
            NOT_INITIALIZED);

  struct Case
  {
    std::function<void()> call;
    std::string function;
    std::string condition;
  };
  const std::vector<Case> cases = {
    {[&] { he->getMaxValuesSeen(); }, "getMaxValuesSeen", "trackingMaxValues"},
    {[&] { he->getHighestSeenToMaxRatio(); }, "getHighestSeenToMaxRatio", "trackingMaxValues"},
    {[&] { he->clearMaxValuesSeen(); }, "clearMaxValuesSeen", "trackingMaxValues"},
    {[&] { he->getHighestBsSeenToMaxRatio(); }, "getHighestBsSeenToMaxRatio",
     "trackingMaxBsValues"},
    {[&] { he->setMaxAllowedValues({1, 2}); }, "setMaxAllowedValues",
     "maxValues.size() == (getTopChainIndex() + 1)"},
    {[&] { he->setMaxAllowedBsValue(1); }, "setMaxAllowedBsValue", "getBootstrappable()"},
    {[&] { he->getMaxAllowedBsValue(); }, "getMaxAllowedBsValue", "getBootstrappable()"},
    {[&] { he->getMinChainIndexForBootstrapping(); }, "getMinChainIndexForBootstrapping",
     "getBootstrappable()"},
    {[&] { he->getChainIndexAfterBootstrapping(); }, "getChainIndexAfterBootstrapping",
     "getBootstrappable()"}};
  for (const Case& c : cases)
    EXPECT_TRUE(isMockupAssertion(messageOf<assert_error>(c.call), c.function, c.condition));

  he->setSupportsChainIndices(false);
  EXPECT_TRUE(isMockupAssertion(messageOf<assert_error>([&] { he->setMaxAllowedValues({1, 2, 3}); }),
                                "setMaxAllowedValues", "supportsChainIndices"));
  EXPECT_TRUE(isMockupAssertion(messageOf<assert_error>([&] { he->getMaxAllowedValues(); }),
                                "getMaxAllowedValues", "traits.getSupportsValuesLimitation()"));
  EXPECT_TRUE(isMockupAssertion(messageOf<assert_error>([&] { he->getMaxAllowedBsValue(); }),
                                "getMaxAllowedBsValue", "traits.getSupportsBsValuesLimitation()"));
}

// ----- Bootstrapping figures -----

TEST(MockupContextTest, BootstrappingFiguresComeFromTheConfiguration)
{
  struct Case
  {
    int target;
    int min;
    int expectedTarget;
    int expectedMin;
  };
  for (const Case& c : std::vector<Case>{{-1, -1, 4, 0}, {5, 2, 5, 2}}) {
    auto he = makeMockup(bootstrappable(c.target, c.min));
    EXPECT_EQ(he->getChainIndexAfterBootstrapping(), c.expectedTarget);
    EXPECT_EQ(he->getMinChainIndexForBootstrapping(), c.expectedMin);
    EXPECT_NO_THROW(he->getBootstrapEvaluator());
  }
}

TEST(MockupContextTest, RefusedBootstrapConfigurationLeavesTheContextUninitialised)
{
  MockupOptions options = bootstrappable();
  options.bootstrap->coef2slotViaFFT = false;
  MockupContext he;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(mockupRequirement(options)); }),
            "!coef2slotViaFFT & slot2coefViaFFT not supported together");
  EXPECT_FALSE(he.isInitialized());
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_FALSE(he.getBootstrappable());
  he.init(mockupRequirement(bootstrappable()));
  EXPECT_TRUE(he.isInitialized());
  EXPECT_NO_THROW(he.getBootstrapEvaluator());
}

TEST(MockupContextTest, AutomaticBootstrappingWithoutBootstrappingIsRefusedAtInit)
{
  HeConfigRequirement automaticOnly = mockupRequirement();
  automaticOnly.automaticBootstrapping = true;
  MockupContext he;
  const std::string message = messageOf<assert_error>([&] { he.init(automaticOnly); });
  EXPECT_NE(message.find(": initBootstrap: Assertion failed: !getAutomaticBootstrapping()"),
            std::string::npos)
    << message;
  EXPECT_FALSE(he.isInitialized());
  he.init(mockupRequirement());
  EXPECT_TRUE(he.isInitialized());
}

TEST(MockupContextTest, BootstrapInputsAreComparedWithTheirMaximum)
{
  auto he = makeMockup(bootstrappable());
  EXPECT_EQ(he->getMaxAllowedBsValue(), 1.0);
  auto c = he->createAbstractCipher();
  he->getEncoder()->encodeEncrypt(*c, std::vector<double>{-3, 1}, 4);
  he->updateBsSeenValues(*c); // not tracking: ignored
  he->setMaxAllowedBsValue(2);
  EXPECT_EQ(he->getHighestBsSeenToMaxRatio(), -1);
  he->updateBsSeenValues(*c);
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), 1.5);

  auto other = testbackend::TestContext::create();
  auto foreign = other->createAbstractCipher();
  EXPECT_THROW(he->updateBsSeenValues(*foreign), std::bad_cast);
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), 1.5);

  he->setMaxAllowedValues(std::vector<double>(7, 10));
  he->clearMaxValuesSeen();
  EXPECT_EQ(he->getHighestBsSeenToMaxRatio(), -1);
}

// ----- Chain indexes switched off -----

TEST(MockupContextTest, SwitchingChainIndexesOffFlipsTheTraitsAndSurvivesSaving)
{
  auto he = makeMockup();
  he->setSupportsChainIndices(false);
  const HeTraits& t = he->getTraits();
  EXPECT_FALSE(t.getSupportsExplicitChainIndices());
  EXPECT_TRUE(t.getAutomaticallyManagesChainIndices());
  EXPECT_FALSE(t.getSupportsValuesLimitation());
  EXPECT_FALSE(t.getSupportsBsValuesLimitation());
  EXPECT_FALSE(t.getArithmeticRequiresEqualChainIndices());

  std::istringstream in(savedBytes(*he));
  std::shared_ptr<HeContext> loaded = loadHeContext(in);
  auto mockup = std::dynamic_pointer_cast<MockupContext>(loaded);
  ASSERT_NE(mockup, nullptr);
  EXPECT_FALSE(mockup->getSupportsChainIndices());
  EXPECT_EQ(mockup->getTraits(), he->getTraits());
}

// ----- Persistence -----

TEST(MockupContextTest, SavedContextLoadsWithoutSecretKey)
{
  auto he = makeMockup(bootstrappable(5, 2));
  const std::string text = savedBytes(*he);
  EXPECT_EQ(text.back(), '\x01'); // the chain-index flag closes the body

  MockupContext loaded;
  std::istringstream in(text);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(text.size()));
  EXPECT_TRUE(loaded.isInitialized());
  EXPECT_FALSE(loaded.hasSecretKey());
  EXPECT_EQ(loaded.getContextId(), he->getContextId());
  EXPECT_EQ(loaded.getSignature(), he->getSignature());
  EXPECT_EQ(loaded.getChainIndexAfterBootstrapping(), 5);
  EXPECT_NO_THROW(loaded.getBootstrapEvaluator());
}

TEST(MockupContextTest, FailedLoadLeavesTheContextAsItWas)
{
  auto he = makeMockup({.slots = 0x5a5a, .depth = 0x7ab1});
  const std::string good = savedBytes(*he);
  const std::vector<std::pair<std::string, std::string>> bad = {
    {"truncated", good.substr(0, good.size() - 1)},
    {"unset slots", replaceInt32(good, 0x5a5a, -1)},
    {"huge depth", replaceInt32(good, 0x7ab1, std::numeric_limits<int32_t>::max())}};
  for (const auto& [name, text] : bad) {
    MockupContext target;
    target.setSupportsChainIndices(false);
    const HeTraits traitsBefore = target.getTraits();
    std::istringstream in(text);
    EXPECT_ANY_THROW(target.load(in)) << name;
    EXPECT_FALSE(target.isInitialized()) << name;
    EXPECT_FALSE(target.getSupportsChainIndices()) << name;
    EXPECT_EQ(target.getTraits(), traitsBefore) << name;
    EXPECT_EQ(target.getContextId(), 0) << name;

    std::istringstream retry(good);
    EXPECT_NO_THROW(target.load(retry)) << name;
    EXPECT_TRUE(target.getSupportsChainIndices()) << name;
  }
}

TEST(MockupContextTest, SecretKeyRecords)
{
  auto he = makeMockup();
  std::ostringstream key;
  he->saveSecretKey(key, false);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::istringstream in(key.str());
              he->loadSecretKey(in, false);
            }),
            "this HeContext already has a secret key");
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::ostringstream out;
              he->saveSecretKey(out, true);
            }),
            "this HeContext does not support secret key I/O using seeds");

  MockupContext loaded;
  std::istringstream in(savedBytes(*he));
  loaded.load(in);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::ostringstream out;
              loaded.saveSecretKey(out, false);
            }),
            "this HeContext does not have a secret key");
  std::istringstream keyIn(key.str());
  loaded.loadSecretKey(keyIn, false);
  EXPECT_TRUE(loaded.hasSecretKey());
}

// ----- Multi-party utilities -----

TEST(MockupContextTest, MultiPartyUtilitiesHoldTheFormThatMadeThem)
{
  auto he = makeMockup();
  const MockupContext& constHe = *he;

  auto modifiable = std::dynamic_pointer_cast<MockupMultiPartyUtils>(he->getMultiPartyUtils());
  auto readOnly = std::dynamic_pointer_cast<MockupMultiPartyUtils>(constHe.getMultiPartyUtils());
  ASSERT_NE(modifiable, nullptr);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(modifiable->getModifiableHeContext(), he.get());
  EXPECT_EQ(modifiable->getConstHeContext(), nullptr);
  EXPECT_EQ(readOnly->getConstHeContext(), he.get());
  EXPECT_EQ(readOnly->getModifiableHeContext(), nullptr);
  EXPECT_NE(he->getMultiPartyUtils(), he->getMultiPartyUtils());

  // Protocols need a multi-party configuration; messages do not.
  const std::string notMultiParty = "This HE context is not multi-party";
  EXPECT_EQ(messageOf<std::runtime_error>([&] { modifiable->createAbstractInitProtocol(); }),
            notMultiParty);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { readOnly->createAbstractDecryptProtocol(); }),
            notMultiParty);
  const auto message = readOnly->createAbstractProtocolMessage();
  ASSERT_NE(std::dynamic_pointer_cast<MockupProtocolMessage>(message), nullptr);
  EXPECT_EQ(&message->getHeContext(), he.get());
  EXPECT_EQ(message->getContextId(), 0);
  EXPECT_EQ(message->getCTile(), nullptr);
  EXPECT_NE(messageOf<std::runtime_error>([&] { readOnly->createAbstractInitProtocol(); })
              .find("modifiable getMultiPartyUtils()"),
            std::string::npos);
  EXPECT_NE(messageOf<std::runtime_error>([&] { modifiable->createAbstractDecryptProtocol(); })
              .find("constant getMultiPartyUtils()"),
            std::string::npos);
}

} // namespace
} // namespace vostrine
