/*
 * Checks the behaviour that HeContext gives its backends, using ProbeContext as a small backend
 * whose limits a test can set. The registry tests look contexts up by name and rely on the probe
 * names being registered before they run. The initialisation tests follow a requirement through
 * init, which may happen once per context and which fixes the device, rotation map and context id.
 * The remaining tests cover settings, the errors of operations a backend does not provide, and the
 * printed signature. Most error texts are compared in full, so rewording one in the library means
 * changing it here too.
 */
#include "HeContextTestSupport.h"
#include "TestUtils.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractFunctionEvaluator.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

namespace vostrine {
namespace {

using ctxtest::PROBE_B_CODE;
using ctxtest::PROBE_CODE;
using ctxtest::ProbeContext;
using vostrine::testing::messageOf;
using ctxtest::probeRequirement;
using ::testing::HasSubstr;

// ----- Registry -----

TEST(HeContextRegistryTest, CreatesFreshContextsByName)
{
  // An assertion is used here because the lookups below would throw if the name were not
  // registered.
  ASSERT_TRUE(HeContext::isRegisteredHeContext(PROBE_CODE));
  EXPECT_FALSE(HeContext::isRegisteredHeContext("CtxProbe_Missing"));

  // Each lookup hands out a separate, uninitialised object, so one caller's init cannot affect
  // another's context.
  std::shared_ptr<HeContext> a = HeContext::getRegisteredHeContext(PROBE_CODE);
  std::shared_ptr<HeContext> b = HeContext::getRegisteredHeContext(PROBE_CODE);
  EXPECT_NE(a.get(), b.get());
  EXPECT_FALSE(a->isInitialized());
  EXPECT_EQ(a->getContextFileHeaderCode(), PROBE_CODE);

  // This form of create combines the lookup with init, which is why the slot count is available at
  // once.
  std::shared_ptr<HeContext> created = HeContext::create(PROBE_CODE, probeRequirement());
  EXPECT_TRUE(created->isInitialized());
  EXPECT_EQ(created->slotCount(), 64);
  // Creating one never initialises the prototype behind it.
  EXPECT_FALSE(HeContext::getRegisteredHeContext(PROBE_CODE)->isInitialized());
}

TEST(HeContextRegistryTest, CreateFromListTakesFirstRegisteredName)
{
  // Both probe names are registered, so getting the second entry shows that list order decides. No
  // requirement is passed, so the context comes back uninitialised and the caller still has to
  // call init.
  std::shared_ptr<HeContext> he =
    HeContext::create(std::vector<std::string>{"Nope_Nope", PROBE_B_CODE, PROBE_CODE});
  EXPECT_EQ(he->getContextFileHeaderCode(), PROBE_B_CODE);
  EXPECT_FALSE(he->isInitialized());

  // An empty list is treated like a list of unknown names: both end in the same exception, and no
  // null pointer is returned.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"Nope_Nope", "Other_Nope"}, std::vector<std::string>{}}) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { HeContext::create(names); }),
              "No suitable HE context found");
  }
}

TEST(HeContextRegistryTest, RefusesUnknownAndDuplicateNames)
{
  EXPECT_EQ(messageOf<std::runtime_error>(
              [] { HeContext::getRegisteredHeContext("CtxProbe_Missing"); }),
            "No registered HE context under the name CtxProbe_Missing");
  EXPECT_EQ(messageOf<std::runtime_error>(
              [] { HeContext::create("CtxProbe_Missing", probeRequirement()); }),
            "No registered HE context under the name CtxProbe_Missing");
  // A default ProbeContext carries the code CtxProbe_Plain, which is already taken. Registering it
  // again must throw, not replace the earlier entry.
  EXPECT_EQ(messageOf<std::runtime_error>(
              [] { HeContext::internalRegisterContext(new ProbeContext()); }),
            "Duplicate context CtxProbe_Plain");
  // The registered prototype is still the first one.
  EXPECT_TRUE(HeContext::isRegisteredHeContext(PROBE_CODE));
}

// ----- Initialisation -----

TEST(HeContextInitTest, InitialisesExactlyOnce)
{
  ProbeContext he;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.validateInit(); }),
            "HE context has not been initialized yet");
  // This call passes by not throwing; the two validate methods accept opposite states.
  he.validateNotInit();

  he.init(probeRequirement());
  EXPECT_TRUE(he.isInitialized());
  he.validateInit();
  // The second init is refused even with an identical requirement, and initForGenericPacking
  // counts as an init too, so neither can reconfigure a live context.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(probeRequirement()); }),
            "HE context has already been initialized");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.initForGenericPacking(true); }),
            "HE context has already been initialized");
}

TEST(HeContextInitTest, TakesDeviceAndActualRequirement)
{
  // The device values are read back through the context's own getters because equality of
  // requirements ignores them. Device id 3 is accepted although the probe reports one CPU device,
  // so init does not check the id against that count.
  HeConfigRequirement req = probeRequirement();
  req.defaultDeviceType = DEVICE_CPU;
  req.defaultDeviceId = 3;
  req.hybridDeviceUtilization = true;
  req.bootstrappable = false;
  ProbeContext he;
  he.init(req);
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 3));
  EXPECT_TRUE(he.getHybridDeviceUtilization());
  EXPECT_EQ(he.getHeConfigRequirement(), req);
  EXPECT_FALSE(he.isMultiParty());
  EXPECT_FALSE(he.getBootstrappable());
}

TEST(HeContextInitTest, ActualRequirementGetsBackendChainIndexesWhenBootstrappable)
{
  ProbeContext he;
  HeConfigRequirement req = probeRequirement();
  // The method works on a context that is not initialised, and it adds no bootstrap record when
  // bootstrapping was not asked for.
  EXPECT_FALSE(he.getActualConfigRequirement(req).bootstrapConfig.has_value());

  req.bootstrappable = true;
  const HeConfigRequirement actual = he.getActualConfigRequirement(req);
  ASSERT_TRUE(actual.bootstrapConfig.has_value());
  // The indexes 2 and 3 come from the probe backend, since the requirement has no bootstrap record
  // of its own here.
  EXPECT_EQ(actual.bootstrapConfig->minChainIndexForBootstrapping, 2);
  EXPECT_EQ(actual.bootstrapConfig->targetChainIndex, 3);

  // A record given by the caller is kept.
  req.bootstrapConfig.emplace();
  // The value 4 differs from the backend's 3, so the result shows which of the two was used.
  req.bootstrapConfig->targetChainIndex = 4;
  EXPECT_EQ(he.getActualConfigRequirement(req).bootstrapConfig->targetChainIndex, 4);
}

TEST(HeContextInitTest, RefusesBadPublicFunctions)
{
  // Two separate checks are covered. The first request is one this backend does not support, while
  // the second contradicts itself by listing rotation steps without the custom policy. Either way
  // the context must stay uninitialised.
  HeConfigRequirement unsupported = probeRequirement();
  unsupported.publicFunctions.conjugate = TRUE;
  ProbeContext a;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.init(unsupported); }),
            "the given PublicFunctions object is not supported by this HeContext");
  EXPECT_FALSE(a.isInitialized());

  HeConfigRequirement invalid = probeRequirement();
  invalid.publicFunctions.rotationSteps = {1};
  ProbeContext b;
  EXPECT_THAT(messageOf<std::invalid_argument>([&] { b.init(invalid); }),
              HasSubstr("\"rotationSteps\" vector is not empty"));
  EXPECT_FALSE(b.isInitialized());
}

TEST(HeContextInitTest, CustomRotationsBuildTheRotationMap)
{
  HeConfigRequirement req = probeRequirement(16, 3);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, 4};
  ProbeContext he;
  he.init(req);
  std::vector<int> steps;
  // The steps are used largest first: 6 = 4+1+1. A negative rotation wraps around the 16 slots, so
  // -3 equals 13, which is 4+4+4+1.
  EXPECT_TRUE(he.composeRotate(6, steps));
  EXPECT_EQ(steps, (std::vector<int>{4, 1, 1}));
  EXPECT_TRUE(he.canComposeRotate(-3));

  // Explicit steps replace the requirement's.
  he.initRotateDependencyMapper({2});
  EXPECT_FALSE(he.canComposeRotate(3));

  // The rotation map needs the slot count to wrap steps, so custom rotations with numSlots still
  // at -1 make init throw.
  HeConfigRequirement unset = probeRequirement(-1, 3);
  unset.publicFunctions.rotate = CUSTOM_ROTATIONS;
  ProbeContext noSlots;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { noSlots.init(unset); }),
            "Internal error: invalid numSlots: -1");
}

TEST(HeContextInitTest, MultiPartyContextIdIsXorOfKeyOwners)
{
  struct Case
  {
    std::vector<int> owners;
    int expectedId;
  };
  // The id is the XOR of the owner ids, as in 3^5 = 6 (binary 011 and 101 give 110), and an empty
  // list gives 0. The last two cases both give 7, so different owner sets can share an id.
  for (const Case& c : {Case{{3, 5}, 6}, Case{{}, 0}, Case{{7}, 7}, Case{{1, 2, 4}, 7}}) {
    HeConfigRequirement req = probeRequirement();
    req.multiPartyConfig.emplace();
    req.multiPartyConfig->keyOwnersIds = c.owners;
    // Two contexts are built separately from the same owners and must arrive at the same id, which
    // therefore cannot depend on time or chance.
    ProbeContext first;
    ProbeContext second;
    first.init(req);
    second.init(req);
    // A multi-party context is recognised by the presence of the record, so even the case without
    // owners counts as one.
    EXPECT_TRUE(first.isMultiParty());
    EXPECT_EQ(first.getContextId(), c.expectedId);
    EXPECT_EQ(second.getContextId(), c.expectedId);
  }
}

TEST(HeContextInitTest, ContextsMadeTogetherGetDistinctIds)
{
  // Contexts made within the same second must not share an id.
  std::set<int> ids;
  for (int i = 0; i < 16; ++i) {
    ProbeContext he;
    he.init(probeRequirement());
    EXPECT_GE(he.getContextId(), 0);
    ids.insert(he.getContextId());
  }
  // At least 15 different ids among 16 contexts means a single repeat is tolerated, while ids that
  // stay the same over a short time are caught.
  EXPECT_GE(ids.size(), 15u);
}

TEST(HeContextInitTest, GenericPackingRequirement)
{
  ProbeContext light;
  const HeConfigRequirement lightReq = light.getConfigRequirementForGenericPacking(true);
  EXPECT_EQ(lightReq.securityLevel, 128);
  EXPECT_EQ(lightReq.fractionalPartPrecision, 40);
  EXPECT_EQ(lightReq.integerPartPrecision, 10);
  EXPECT_EQ(lightReq.multiplicationDepth, 10);
  EXPECT_EQ(lightReq.numSlots, 32);
  EXPECT_FALSE(lightReq.bootstrappable);

  // This call differs from the first in both its argument and the probe's options, so its larger,
  // bootstrappable result belongs to that combination and not to the argument alone.
  ProbeContext::Options options;
  options.bootstrapUtils = true;
  ProbeContext full(options);
  const HeConfigRequirement fullReq = full.getConfigRequirementForGenericPacking(false);
  EXPECT_EQ(fullReq.numSlots, 1024);
  EXPECT_EQ(fullReq.multiplicationDepth, 7);
  EXPECT_TRUE(fullReq.bootstrappable);
  EXPECT_TRUE(fullReq.automaticBootstrapping);

  ProbeContext infeasible;
  // A minimum of 2^20 slots lies beyond the sizes that are tried, although the probe itself would
  // allow it. The requirement method then throws, whereas getMinFeasibleNumSlots reports the same
  // situation as -1.
  infeasible.minFeasibleSlots = 1 << 20;
  infeasible.maxFeasibleSlots = 1 << 20;
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { infeasible.getConfigRequirementForGenericPacking(true); }),
            "Internal error: no feasible HE context for generic packing for CtxProbe_Plain");
}

TEST(HeContextInitTest, MinFeasibleNumSlots)
{
  ProbeContext he;
  // The slot count is left at -1 because it is the value being searched for; the other fields must
  // be set.
  HeConfigRequirement req = probeRequirement(-1, 4);
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), 32);
  // Sizes are powers of two, so a minimum of 5 gives 8: 4 is too small and 8 is the next one.
  he.minFeasibleSlots = 5;
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), 8);
  // The probe would accept 2^17 slots, but the search ends before that size, and the result is -1
  // instead of an exception.
  he.minFeasibleSlots = 1 << 17;
  he.maxFeasibleSlots = 1 << 18;
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), -1);

  for (int field = 0; field < 3; ++field) {
    HeConfigRequirement partial = probeRequirement(-1, 4);
    // The pointers let the loop unset one field per round while the other two stay valid, so each
    // field is shown to be required by itself.
    int* values[] = {&partial.fractionalPartPrecision, &partial.integerPartPrecision,
                     &partial.multiplicationDepth};
    *values[field] = -1;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.getMinFeasibleNumSlots(partial); }),
              "getMinFeasibleNumSlots() expects all of the requirement's parametrs aside from "
              "\"numSlots\" to be set.");
  }
}

// ----- Devices, scale, flags -----

TEST(HeContextSettingsTest, HybridUtilisationOnlyFromCpu)
{
  ProbeContext he;
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_CPU), 1);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 0);

  // The refusal has to come before any assignment, because the device and the hybrid flag are
  // checked for their old values right after it.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.setDefaultDevice(DEVICE_GPU, 2, true); }),
            "Hybrid utilization of different device types is applicable only for DEVICE_CPU "
            "as the default device type");
  // A refused call leaves the device as it was.
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_FALSE(he.getHybridDeviceUtilization());

  he.setDefaultDevice(DEVICE_CPU, 1, true);
  EXPECT_TRUE(he.getHybridDeviceUtilization());
  // Moving to the GPU is allowed once hybrid use is switched off in the same call.
  he.setDefaultDevice(DEVICE_GPU, 0, false);
  EXPECT_FALSE(he.getHybridDeviceUtilization());

  EXPECT_EQ(he.getDefaultScale(), 1.0);
  // The hexadecimal literal is exactly 2^40, so comparing the doubles for equality needs no
  // tolerance.
  he.setDefaultScale(0x1p40);
  EXPECT_EQ(he.getDefaultScale(), 0x1p40);
}

TEST(HeContextSettingsTest, AutomaticBootstrappingNeedsBootstrappableContext)
{
  ProbeContext he;
  he.init(probeRequirement());
  // The requirement used for init is not bootstrappable, so turning the flag on is refused.
  // Turning it off is accepted on the same context, so callers can do that without checking first.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.setAutomaticBootstrapping(true); }),
            "This HeContext does not support bootstrapping.");
  EXPECT_FALSE(he.getAutomaticBootstrapping());
  he.setAutomaticBootstrapping(false);
  EXPECT_FALSE(he.getAutomaticBootstrapping());
}

TEST(HeContextSettingsTest, AbortFlagIsRaisedOnce)
{
  // The context is const on purpose: code that holds only a const reference must be able to raise
  // the flag. Raising it twice has no further effect.
  const ProbeContext he;
  EXPECT_FALSE(he.wasAbortFlagRaised());
  he.raiseAbortFlag();
  he.raiseAbortFlag();
  EXPECT_TRUE(he.wasAbortFlagRaised());
}

TEST(HeContextSettingsTest, MaxAllowedValueByRange)
{
  ProbeContext he;
  he.maxAllowedValues = {1.0, 7.0, 3.0, 5.0, 9.0};
  struct Case
  {
    int high;
    int low;
    double expected;
  };
  // The result is the largest table entry from low up to but not including high, or the entry
  // itself when both are equal. For high 4 and low 2 the entries are 3 and 5, giving 5; the 9 at
  // index 4 is left out. That is also why high 5 is valid for a table of five.
  for (const Case& c : {Case{3, 3, 5.0}, Case{3, 1, 7.0}, Case{4, 2, 5.0}, Case{1, 0, 1.0},
                        Case{5, 0, 9.0}, Case{4, 4, 9.0}}) {
    EXPECT_EQ(he.getMaxAllowedValueByRange(c.high, c.low), c.expected)
      << "high " << c.high << " low " << c.low;
  }
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.getMaxAllowedValueByRange(1, 3); }),
            "When getting max allowed values by range, the lower chain index must not be "
            "higher than the higher chain index");
  EXPECT_EQ(he.getMaxAllowedValue(4), 9.0);
  // Chain indexes beyond the table fail an assertion instead of reading past it.
  EXPECT_THROW(he.getMaxAllowedValueByRange(5, 5), assert_error);
  EXPECT_THROW(he.getMaxAllowedValueByRange(6, 2), assert_error);
  EXPECT_THROW(he.getMaxAllowedValue(5), assert_error);
  EXPECT_THROW(he.getMaxAllowedValue(-1), assert_error);
}

TEST(HeContextSettingsTest, DefaultsOfUnprovidedOperations)
{
  ProbeContext he;
  // A call written as base.HeContext::name skips virtual dispatch and runs the base body even
  // where ProbeContext overrides it. The calls without that qualifier depend on the probe having
  // no override, so adding one means qualifying the call here. The const reference selects the
  // const overload of getMultiPartyUtils, and he selects the other.
  const HeContext& base = he;
  const HeConfigRequirement req = probeRequirement();
  BootstrapConfig config;
  struct Case
  {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
    {[&] { base.HeContext::getBestFeasibleFractionalPartPrecision(req); },
     "getBestFeasibleFractionalPartPrecision is not implemented"},
    {[&] { base.HeContext::getBestFeasibleMulDepth(req); },
     "getBestFeasibleMulDepth is not implemented"},
    {[&] { base.getBitwiseEvaluator(); }, "This HeContext cannot provide BitwiseEvaluator"},
    {[&] { he.getMultiPartyUtils(); }, "This HeContext cannot provide MultiPartyUtils"},
    {[&] { base.getMultiPartyUtils(); }, "This HeContext cannot provide MultiPartyUtils"},
    {[&] { base.HeContext::createAbstractBootstrapEvaluator(config); },
     "This HE context does not support bootstrap"},
    {[&] { base.getModulusChain(); }, "getModulusChain() not implemented"},
    {[&] { he.setModulusChain(nullptr); }, "setModulusChain() not implemented"},
    {[&] { base.getEstimatedMeasures(); }, "HeContext::getEstimatedMeasures is not implemented"},
    {[&] { base.HeContext::getMaxAllowedValues(); },
     "HeContext::getMaxAllowedValues not implemented"},
    {[&] { base.getMaxAllowedBsValue(); }, "HeContext::getMaxAllowedBsValue not implemented"},
    {[&] { base.HeContext::clone(); }, "clone not implemented for this context"},
    {[&] { base.getAccurateScale(0); }, "getAccurateScale not implemented for this context"},
    {[&] { base.HeContext::getMinChainIndexForBootstrapping(); },
     "getMinChainIndexForBootstrapping is not implemented"},
    {[&] { base.HeContext::getChainIndexAfterBootstrapping(); },
     "getChainIndexAfterBootstrapping is not implemented"},
    {[&] { base.HeContext::getBootstrapChainIndexes(req); },
     "getBootstrapChainIndexes given HeConfigRequirement is not implemented"},
    {[&] { base.getMinSupportedNumSlots(); }, "getMinSupportedNumSlots is not implemented"},
    {[&] { base.HeContext::getMaxSupportedNumSlots(); },
     "HeContext::getMaxSupportedNumSlots is not implemented"},
    {[&] { base.isRotationExist(1); }, "HeContext::isRotationExist is not implemented"},
    {[&] { he.genRotKeysFromHierarchicalKeys(); }, "genHierarchicalRotKeys is not implemented"},
  };
  // The lambdas capture locals by reference, which is fine because they run before this function
  // returns.
  for (const Case& c : cases)
    EXPECT_EQ(messageOf<std::runtime_error>(c.call), c.message);
}

TEST(HeContextSettingsTest, DefaultFactoriesMakeNewObjects)
{
  ProbeContext he;
  he.init(probeRequirement(8, 2));
  std::shared_ptr<AbstractMessage> m1 = he.createAbstractMessage();
  std::shared_ptr<AbstractMessage> m2 = he.createAbstractMessage();
  // The cast must succeed before the message is used. The new message has 0 slots, not the
  // context's 8, because nothing has been stored in it yet.
  ASSERT_NE(dynamic_cast<VectorMessage*>(m1.get()), nullptr);
  EXPECT_NE(m1.get(), m2.get());
  EXPECT_EQ(m1->slotCount(), 0);

  std::shared_ptr<AbstractFunctionEvaluator> f1 = he.getFunctionEvaluator();
  // f1 is still alive during this comparison, so the second evaluator cannot reuse its address,
  // and different pointers prove different objects.
  EXPECT_NE(f1.get(), he.getFunctionEvaluator().get());
  EXPECT_EQ(he.getSignature(), "Plain");
}

// ----- Printing -----

TEST(HeContextPrintTest, SignatureNamesLibrarySchemeIdAndKeyState)
{
  ProbeContext he;
  std::ostringstream fresh;
  // An uninitialised context can be printed; it shows id 0 and says so in place of the key state.
  // The library version is part of the expected text, so it has to follow a version change.
  he.printSignature(fresh);
  EXPECT_EQ(fresh.str(), "vostrine 1.5.4.0\nCtxProbe Plain context. Context id=0 (not initialized)\n");

  HeConfigRequirement req = probeRequirement();
  req.multiPartyConfig.emplace();
  // A single key owner fixes the id at 9. Without the multi-party record the id would not be
  // predictable enough to compare as text.
  req.multiPartyConfig->keyOwnersIds = {9};
  he.init(req);
  std::ostringstream initialised;
  he.debugPrint("Title", VERBOSITY_LOW, initialised);
  EXPECT_EQ(initialised.str(),
            "Title\nvostrine 1.5.4.0\nCtxProbe Plain context. Context id=9 (WITH SECRET KEY)\n");

  // A backend whose scheme is its library prints the name once.
  ProbeContext same(ctxtest::probeOptions("Same", "Same"));
  std::ostringstream once;
  // The empty title adds no blank line, and for this context the regular verbosity prints nothing
  // beyond the signature.
  same.debugPrint("", VERBOSITY_REGULAR, once);
  EXPECT_EQ(once.str(), "vostrine 1.5.4.0\nSame context. Context id=0 (not initialized)\n");

  std::ostringstream none;
  // With no verbosity even the title is suppressed, so nothing reaches the stream.
  he.debugPrint("Title", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

} // namespace
} // namespace vostrine
