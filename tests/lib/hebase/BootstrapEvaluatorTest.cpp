/*
 * Covers bootstrapping from two sides: how a context creates and configures its evaluator during
 * init or load, and what the evaluator does with tiles. The context tests use a probe that counts
 * the evaluators created and keeps the configuration handed to the last one. The tile tests put a
 * recording or a minimal backend behind the evaluator, and a context with a chosen GPU count
 * stands in for real devices when tiles move between CPU and GPU.
 */
#include "HeContextTestSupport.h"
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace vostrine {
namespace {

using ctxtest::ProbeContext;
using vostrine::testing::messageOf;
using ctxtest::probeRequirement;
using testbackend::TestContext;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Enables backend support only. A context also needs a requirement with bootstrappable set before
// it gets an evaluator.
ProbeContext::Options withBootstrapUtils()
{
  ProbeContext::Options options;
  options.bootstrapUtils = true;
  return options;
}

HeConfigRequirement bootstrappableRequirement()
{
  HeConfigRequirement req = probeRequirement(64, 6);
  req.bootstrappable = true;
  return req;
}

// A backend that keeps the refusing default of createAbstractBootstrapEvaluator.
class NoEvaluatorContext : public ProbeContext
{
public:
  NoEvaluatorContext() : ProbeContext(withBootstrapUtils()) {}
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override
  {
    // The qualified call bypasses ProbeContext's own override, which would create an evaluator.
    return HeContext::createAbstractBootstrapEvaluator(config);
  }
};

TEST(ContextBootstrapTest, InitCreatesEvaluatorThenFillsChainIndexes)
{
  ProbeContext he(withBootstrapUtils());
  he.init(bootstrappableRequirement());
  EXPECT_EQ(he.evaluatorsCreated, 1);
  // The evaluator saw the record before the context's own figures were filled in.
  EXPECT_EQ(he.lastEvaluatorConfig.minChainIndexForBootstrapping, 2);
  EXPECT_EQ(he.lastEvaluatorConfig.targetChainIndex, 3);
  // The evaluator was given 2 and 3, but the context ends up with 1 and 5. An evaluator that
  // copies the record at construction therefore does not hold the final indexes.
  EXPECT_EQ(he.getBootstrapConfig().minChainIndexForBootstrapping, 1);
  EXPECT_EQ(he.getBootstrapConfig().targetChainIndex, 5);
  // Comparing addresses shows that the evaluator refers to this very context and not to a copy.
  EXPECT_EQ(&he.getBootstrapEvaluator().getAbstractBootstrapEvaluator().getHeContext(), &he);
}

TEST(ContextBootstrapTest, NonBootstrappableContextHasNoEvaluator)
{
  ProbeContext he(withBootstrapUtils());
  he.init(probeRequirement());
  // Backend support alone creates nothing; the requirement did not ask for bootstrapping.
  EXPECT_EQ(he.evaluatorsCreated, 0);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.getBootstrapConfig(); }),
            "This HE context does not support bootstrap");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.getBootstrapEvaluator(); }),
            "This HE context does not support bootstrap");
}

TEST(ContextBootstrapTest, InitAssertions)
{
  // Automatic bootstrapping is requested while bootstrappable stays unset, a combination that init
  // rejects by assertion.
  HeConfigRequirement automaticOnly = probeRequirement();
  automaticOnly.automaticBootstrapping = true;
  ProbeContext automatic(withBootstrapUtils());
  EXPECT_THAT(messageOf<assert_error>([&] { automatic.init(automaticOnly); }),
              AllOf(HasSubstr("initBootstrap"), HasSubstr("!getAutomaticBootstrapping()")));

  // The opposite gap: the requirement asks for bootstrapping, but the default options leave
  // backend support off.
  ProbeContext withoutUtils;
  EXPECT_THAT(messageOf<assert_error>([&] { withoutUtils.init(bootstrappableRequirement()); }),
              AllOf(HasSubstr("initBootstrap"),
                    HasSubstr("traits.getSupportsCKKSBootstrapping()")));
}

TEST(ContextBootstrapTest, ContextThatNeverInitialisesBootstrapHasNoEvaluator)
{
  // As the tracking and debug contexts do: only the base init runs.
  ProbeContext he(withBootstrapUtils());
  // The qualified call skips the probe's init and with it the creation of the evaluator. The
  // requirement is bootstrappable, so the getter gets past its support check and fails on the null
  // evaluator, with an assertion where an unsupported context gives a runtime_error.
  he.HeContext::init(bootstrappableRequirement());
  EXPECT_THAT(messageOf<assert_error>([&] { he.getBootstrapEvaluator(); }),
              AllOf(HasSubstr("getBootstrapEvaluator"), HasSubstr("bootstrapEvaluator != nullptr")));
}

TEST(ContextBootstrapTest, BackendRefusalFailsInit)
{
  NoEvaluatorContext he;
  // The exception from the factory method passes through init, so a context cannot finish init
  // claiming support that its backend lacks.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(bootstrappableRequirement()); }),
            "This HE context does not support bootstrap");
}

TEST(ContextBootstrapTest, LoadedContextKeepsItsSavedChainIndexes)
{
  ProbeContext he(withBootstrapUtils());
  he.init(bootstrappableRequirement());
  std::stringstream record;
  he.save(record);

  ProbeContext loaded(withBootstrapUtils());
  loaded.load(record);
  EXPECT_EQ(loaded.evaluatorsCreated, 1);
  // On load the evaluator already receives the saved figures, unlike during init, where it sees
  // the record before they are filled in.
  EXPECT_EQ(loaded.lastEvaluatorConfig, he.getBootstrapConfig());
  EXPECT_EQ(loaded.getBootstrapConfig(), he.getBootstrapConfig());
  EXPECT_NO_THROW(loaded.getBootstrapEvaluator());
}

TEST(BootstrapEvaluatorTest, FrontEndChecksContextAndConfig)
{
  ProbeContext plain;
  BootstrapConfig config;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { BootstrapEvaluator evaluator(plain, config); }),
            "Expecting HeContext that supports CKKS Bootstrapping, and given CtxProbe-Plain");

  ProbeContext he(withBootstrapUtils());
  // Of the four combinations of these two flags, only true with false is refused. The loop below
  // accepts the other three.
  config.slot2coefViaFFT = true;
  config.coef2slotViaFFT = false;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { BootstrapEvaluator evaluator(he, config); }),
            "!coef2slotViaFFT & slot2coefViaFFT not supported together");
  // Refused after the backend evaluator was made.
  EXPECT_EQ(he.evaluatorsCreated, 1);

  struct Case
  {
    bool slot2coef;
    bool coef2slot;
  };
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
    config.slot2coefViaFFT = c.slot2coef;
    config.coef2slotViaFFT = c.coef2slot;
    EXPECT_NO_THROW(BootstrapEvaluator(he, config));
  }

  // Passing a null backend explicitly is an assertion failure. It does not fall back to creating
  // one as the two-argument form does.
  EXPECT_THROW(BootstrapEvaluator(he, BootstrapConfig(), nullptr), assert_error);
}

// ----- Tile-level operations -----

// Records which tiles each operation received.
class CallRecordingEvaluator : public AbstractBootstrapEvaluator
{
public:
  using AbstractBootstrapEvaluator::AbstractBootstrapEvaluator;

  // Mutable because the operations that append to it are const. Tiles are kept by address, so a
  // test can tell the caller's tile from a copy.
  mutable std::vector<std::pair<std::string, std::vector<const CTile*>>> calls;

  void bootstrap(CTile& c) const override { calls.push_back({"bootstrap", {&c}}); }
  void bootstrapReal(CTile& a, CTile& b) const override
  {
    calls.push_back({"bootstrapReal", {&a, &b}});
  }
  void bootstrapMockup(CTile& c) const override { calls.push_back({"bootstrapMockup", {&c}}); }
};

// Keeps the defaults of the optional operations.
class BootstrapOnlyEvaluator : public AbstractBootstrapEvaluator
{
public:
  using AbstractBootstrapEvaluator::AbstractBootstrapEvaluator;
  // bootstrap is the one operation that a backend has to supply; the class could not be
  // instantiated otherwise.
  void bootstrap(CTile&) const override {}
};

// A test context with a chosen number of GPUs.
class GpuContext : public TestContext
{
public:
  explicit GpuContext(int gpus) : gpus(gpus) {}
  int getNumDevicesOfType(DeviceType type) const override
  {
    // Only the reported number of GPUs varies, zero included; any other device type reports one.
    return type == DEVICE_GPU ? gpus : 1;
  }

private:
  int gpus;
};

TEST(BootstrapEvaluatorTest, ForwardsTilesToTheBackend)
{
  std::shared_ptr<TestContext> he = TestContext::create();
  auto backend = std::make_shared<CallRecordingEvaluator>(*he, BootstrapConfig());
  // The backend is passed in, so the context's factory method is not needed and the test keeps a
  // handle on the recorded calls.
  const BootstrapEvaluator evaluator(*he, BootstrapConfig(), backend);
  CTile a(*he);
  CTile b(*he);
  evaluator.bootstrap(a);
  evaluator.bootstrapReal(a, b);
  evaluator.bootstrapMockup(b);
  using Call = std::pair<std::string, std::vector<const CTile*>>;
  // The operations were given different tiles, so a call sent to the wrong operation or with
  // swapped arguments would show up here.
  EXPECT_EQ(backend->calls, (std::vector<Call>{{"bootstrap", {&a}},
                                               {"bootstrapReal", {&a, &b}},
                                               {"bootstrapMockup", {&b}}}));

  // Operations the backend leaves out throw when they are called; building the evaluator with such
  // a backend succeeds.
  const BootstrapEvaluator defaults(
    *he, BootstrapConfig(), std::make_shared<BootstrapOnlyEvaluator>(*he, BootstrapConfig()));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { defaults.bootstrapReal(a, b); }),
            "bootstrapReal not implemented");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { defaults.bootstrapMockup(a); }),
            "bootstrapMockup not implemented");
}

TEST(BootstrapEvaluatorTest, HybridUtilisationMovesTilesToAGpuAndBack)
{
  GpuContext he(2);
  he.init(HeConfigRequirement::insecure(8, 5));
  const BootstrapOnlyEvaluator evaluator(he, BootstrapConfig());
  CTile tile = testbackend::encryptedTile(he, testbackend::countingSlots(8), 3);

  // Without hybrid utilisation nothing moves.
  EXPECT_EQ(evaluator.moveToGpuIfHybrid(tile), Device(DEVICE_CPU, 0));
  EXPECT_EQ(tile.getCurrentDevice(), Device(DEVICE_CPU, 0));

  // The last argument turns hybrid utilisation on while the default device remains the CPU.
  he.setDefaultDevice(DEVICE_CPU, 0, true);
  // CPU 1 differs from the default CPU 0, so the way back has to use the recorded device and not
  // the default.
  tile.toDevice(DEVICE_CPU, 1);
  const Device previous = evaluator.moveToGpuIfHybrid(tile);
  EXPECT_EQ(previous, Device(DEVICE_CPU, 1));
  EXPECT_EQ(tile.getCurrentDevice().first, DEVICE_GPU);
  // Either of the two GPUs is acceptable, so the test checks the range 0 to 1 and not a particular
  // number.
  EXPECT_GE(tile.getCurrentDevice().second, 0);
  EXPECT_LE(tile.getCurrentDevice().second, 1);
  evaluator.switchBackFromGpuIfHybrid(tile, previous);
  EXPECT_EQ(tile.getCurrentDevice(), Device(DEVICE_CPU, 1));

  // A tile already on a GPU stays where it is.
  tile.toDevice(DEVICE_GPU, 1);
  // The returned device equals the current one, so handing it to switchBackFromGpuIfHybrid later
  // would leave the tile in place.
  EXPECT_EQ(evaluator.moveToGpuIfHybrid(tile), Device(DEVICE_GPU, 1));
  EXPECT_EQ(tile.getCurrentDevice(), Device(DEVICE_GPU, 1));
}

TEST(BootstrapEvaluatorTest, SwitchBackOnlyWhenTheDeviceTypeChanged)
{
  GpuContext he(1);
  he.init(HeConfigRequirement::insecure(8, 5));
  const BootstrapOnlyEvaluator evaluator(he, BootstrapConfig());
  CTile tile = testbackend::encryptedTile(he, testbackend::countingSlots(8), 3);

  tile.toDevice(DEVICE_GPU, 0);
  // Only the device type is compared: GPU 3 against GPU 0 counts as no change, so nothing moves
  // and the hybrid setting is not even asserted.
  evaluator.switchBackFromGpuIfHybrid(tile, Device(DEVICE_GPU, 3));
  EXPECT_EQ(tile.getCurrentDevice(), Device(DEVICE_GPU, 0));

  // Going back to the CPU is a change of type, which is allowed only with hybrid utilisation on.
  // Here it is off, so the assertion fires.
  EXPECT_THAT(messageOf<assert_error>(
                [&] { evaluator.switchBackFromGpuIfHybrid(tile, Device(DEVICE_CPU, 0)); }),
              AllOf(HasSubstr("switchBackFromGpuIfHybrid"),
                    HasSubstr("he.getHybridDeviceUtilization()")));
}

TEST(BootstrapEvaluatorTest, HybridUtilisationWithoutGpusIsRefused)
{
  GpuContext he(0);
  he.init(HeConfigRequirement::insecure(8, 5));
  // Turning hybrid utilisation on succeeds without any GPU. The problem is reported only when a
  // tile is to be moved.
  he.setDefaultDevice(DEVICE_CPU, 0, true);
  const BootstrapOnlyEvaluator evaluator(he, BootstrapConfig());
  CTile tile = testbackend::encryptedTile(he, testbackend::countingSlots(8), 3);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { evaluator.moveToGpuIfHybrid(tile); }),
            "Hybrid device utilization requires at least one GPU device");
  // The refusal comes before any move, so the tile remains usable where it was.
  EXPECT_EQ(tile.getCurrentDevice(), Device(DEVICE_CPU, 0));
}

} // namespace
} // namespace vostrine
