// Operations on tensors of a few full tiles, once warm, fault no pages in:
// their values go to buffers that earlier calls freed. A mockup tile of 8192
// slots holds 256 KiB, and a SEAL ciphertext of 8192 slots 256 KiB a prime of
// each of its two polynomials, which the system allocator maps afresh (or trims
// from its heap) on every call, 64 page faults each.

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include "MockupTestSupport.h"
#include "TestUtils.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vostrine {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr int SLOTS = 8192;
constexpr int WARM_UP_CALLS = 5;
constexpr int BATCHES = 3;
constexpr int BATCH_CALLS = 10;

long minorFaults()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

DoubleTensor ramp(const std::vector<int>& sizes)
{
  DoubleTensor values(sizes);
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = 1e-4 * (i % 1000);
  return values;
}

/// A SEAL CKKS context of 8192 slots with the keys that a product needs.
std::shared_ptr<HeContext> makeSealContext()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 5, 40, 10);
  req.publicFunctions.rotate = NO_ROTATIONS;
  req.publicFunctions.conjugate = FALSE;
  auto he = std::make_shared<SealCkksContext>();
  he->init(req);
  return he;
}

/// Tensors of `tiles` tiles of 8192 slots on a context.
struct Operands
{
  Operands(std::shared_ptr<HeContext> context, int tiles)
      : he(std::move(context)), encoder(*he), rowValues(ramp({tiles, SLOTS}))
  {
    encoder.encodeEncrypt(a, rows, rowValues);
    encoder.encodeEncrypt(b, rows, rowValues);
    // Two rows of tiles, each tile 64 x 128: a sum over dim 0 adds tiles,
    // then rotates within them.
    encoder.encodeEncrypt(grid, TTShape({64, 128}), ramp({128, tiles / 2 * 128}));
  }

  std::shared_ptr<HeContext> he;
  TTEncoder encoder;
  // One tile a row of 8192 values.
  const TTShape rows{1, SLOTS};
  const DoubleTensor rowValues;
  CTileTensor a{*he};
  CTileTensor b{*he};
  CTileTensor grid{*he};
  CTileTensor encrypted{*he};
};

struct Operation
{
  std::string name;
  std::function<void(Operands&)> call;
};

const Operation ADD{"add", [](Operands& o) { o.a.add(o.b); }};
// The sum is a tensor of its own: its tiles' values are new ones.
const Operation GET_ADD{"get_add", [](Operands& o) { CTileTensor sum = o.a.getAdd(o.b); }};
// A product uses up a chain index: each call multiplies a copy.
const Operation MULTIPLY{"multiply", [](Operands& o) {
                           CTileTensor product(o.a);
                           product.multiply(o.b);
                         }};

const std::vector<Operation>& mockupOperations()
{
  static const std::vector<Operation> all{
      ADD,
      GET_ADD,
      MULTIPLY,
      {"encode_encrypt",
       [](Operands& o) { o.encoder.encodeEncrypt(o.encrypted, o.rows, o.rowValues); }},
      {"sum over a dimension",
       [](Operands& o) {
         CTileTensor sum(o.grid);
         sum.sumOverDim(0);
       }},
  };
  return all;
}

/// The fewest minor faults of the process in a batch of calls, of a few
/// batches: a fault that comes once (a helper's first tile) lands in one
/// batch, one that the operation makes in every call in all of them.
long fewestFaultsOfABatch(const Operation& op, Operands& operands)
{
  long fewest = std::numeric_limits<long>::max();
  for (int batch = 0; batch < BATCHES; ++batch) {
    const long before = minorFaults();
    for (int i = 0; i < BATCH_CALLS; ++i)
      op.call(operands);
    fewest = std::min(fewest, minorFaults() - before);
  }
  return fewest;
}

/// Checks that each operation, once warm, faults fewer pages in than a call
/// would map afresh, at one thread and at the default team.
void expectWarmOperationsFaultNoPagesIn(const std::function<std::shared_ptr<HeContext>()>& makeContext,
                                        const std::vector<int>& tileCounts,
                                        const std::vector<Operation>& ops)
{
  const std::shared_ptr<HeContext> he = makeContext();
  // 0 keeps the default team.
  for (const int threads : {1, 0}) {
    testing::ThreadCount team(threads);
    for (const int tiles : tileCounts) {
      Operands operands(he, tiles);
      for (const Operation& op : ops) {
        SCOPED_TRACE(op.name + ", " + std::to_string(tiles) + " tiles, " +
                     (threads == 1 ? "one thread" : "the default team"));
        for (int i = 0; i < WARM_UP_CALLS; ++i)
          op.call(operands);
        // A tile's values mapped afresh fault 64 pages a call.
        EXPECT_LT(fewestFaultsOfABatch(op, operands), BATCH_CALLS);
      }
    }
  }
}

TEST(MockupBufferReuseTest, WarmOperationsOnAFewTilesFaultNoPagesIn)
{
  if (SANITIZED)
    GTEST_SKIP() << "a sanitizer's allocator decides when memory is mapped";
  expectWarmOperationsFaultNoPagesIn([] { return mocktest::makeMockup({.slots = SLOTS, .depth = 5}); },
                                     {2, 4}, mockupOperations());
}

TEST(SealBufferReuseTest, WarmAddAndProductOfAFewTilesFaultNoPagesIn)
{
  if (SANITIZED)
    GTEST_SKIP() << "a sanitizer's allocator decides when memory is mapped";
  expectWarmOperationsFaultNoPagesIn(makeSealContext, {2, 8}, {ADD, GET_ADD, MULTIPLY});
}

} // namespace
} // namespace vostrine
