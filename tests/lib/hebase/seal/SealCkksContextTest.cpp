/*
 * Exercises SealCkksContext, and the bootstrap evaluator built on it, with GoogleTest: first the
 * bit arithmetic that decides whether a requirement is feasible, then what init derives from it
 * (primes, scales, keys, signature), then failures and bootstrapping limits. Requirements come
 * from smallRequirement or requirementOf, and initialised turns one into a ready context, while
 * feasibility and failure tests query contexts that are not initialised. Errors are pinned by
 * their text through messageOf, which yields "<no exception>" when the call returns normally.
 * Order matters for a context: accurate scaling has to be chosen before init, and init succeeds at
 * most once.
 */
#include "BootstrapTestSupport.h"
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/HeContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

namespace vostrine {
namespace {

using vostrine::testing::messageOf;
using ::testing::HasSubstr;

// The polynomial degree is twice the slot count, so 64 slots give N = 128. Signatures and bit
// totals are spelled out as literals in several tests, so a change to these four constants has to
// be carried over there.
constexpr int SLOTS = 64;
// One middle prime per level: chain indexes run from 0 to 3.
constexpr int DEPTH = 3;
// Serves as the bit size of the middle primes and as the exponent of the default scale, 2^30.
constexpr int FRAC = 30;
// Added to FRAC for the first and last prime only: 30 + 10 = 40 bits.
constexpr int INT_PART = 10;

// Small insecure parameters: N = 128, primes 40, 30, 30, 30, 40 bits.
HeConfigRequirement smallRequirement(int depth = DEPTH)
{
  return HeConfigRequirement::insecure(SLOTS, depth, FRAC, INT_PART);
}

HeConfigRequirement requirementOf(int slots, int depth, int frac, int intPart, int level)
{
  // The insecure factory is used even for secure cases; the level is overwritten afterwards, and
  // level 0 means no security check. Extreme values such as INT_MIN are passed on unchanged, which
  // the feasibility cases rely on.
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, frac, intPart);
  req.securityLevel = level;
  return req;
}

std::shared_ptr<SealCkksContext> initialised(const HeConfigRequirement& req,
                                             bool accurateScaling = true)
{
  auto he = std::make_shared<SealCkksContext>();
  // Has to come before init: once the context is initialised, the setter throws "This context is
  // already initialized".
  he->setUseAccurateScaling(accurateScaling);
  he->init(req);
  return he;
}

// ----- Registration and traits -----

TEST(SealCkksContextTest, IsRegisteredAsSealCkksWithItsTraits)
{
  ASSERT_TRUE(HeContext::isRegisteredHeContext("SEAL_CKKS"));
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext("SEAL_CKKS");
  // The lookup goes through the base class, so the cast is what proves that the name leads to the
  // SEAL implementation.
  ASSERT_NE(dynamic_cast<SealCkksContext*>(he.get()), nullptr);
  EXPECT_FALSE(he->isInitialized());
  // 128 is the level before any init; the failure tests rely on it to detect a half-applied
  // requirement.
  EXPECT_EQ(he->getSecurityLevel(), 128);

  // The whole struct is compared, so a trait not set here is expected to keep its default value.
  HeTraits expected;
  expected.supports_explicit_rescale = true;
  expected.arithmetic_requires_equal_chain_indices = true;
  expected.arithmetic_requires_default_scale = true;
  expected.supports_explicit_chain_indices = true;
  expected.supports_complex_numbers = true;
  expected.supports_values_limitation = true;
  expected.supports_scaled_encoding = true;
  expected.supports_sec_key_seed = true;
  expected.supports_handle_transparent_ciphertexts = true;
  EXPECT_EQ(he->getTraits(), expected);
  // The limits match the smallest and largest degree with a bit budget, 1024 and 32768, halved
  // because CKKS packs N / 2 slots.
  EXPECT_EQ(he->getMinSupportedNumSlots(), 512);
  EXPECT_EQ(he->getMaxSupportedNumSlots(), 16384);
}

// ----- Feasibility and best feasible figures -----

struct FeasibilityCase
{
  // Printed when the case fails; most names state the bits needed against the bits allowed.
  const char* name;
  HeConfigRequirement req;
  bool feasible;
};

HeConfigRequirement bootstrappable()
{
  HeConfigRequirement req = requirementOf(8192, 10, 40, 20, 128);
  req.bootstrappable = true;
  return req;
}

TEST(SealCkksContextTest, FeasibilityFollowsTheBitBudgetOfTheSecurityLevel)
{
  // The bits needed are 2 * (frac + int) + depth * frac, weighed against the budget for degree 2 *
  // slots. The first case needs 2 * 60 + 10 * 40 = 520, which fits 881 at degree 32768 but not 438
  // at degree 16384. Two limits hold even at level 0: no prime may exceed 60 bits, so 45 + 16 = 61
  // is refused, and the number of primes, depth + 2, is bounded, with 63 accepted and 65 refused.
  const FeasibilityCase cases[] = {
    {"520 of 881 bits", requirementOf(16384, 10, 40, 20, 128), true},
    {"920 of 881 bits", requirementOf(16384, 20, 40, 20, 128), false},
    {"520 of 438 bits", requirementOf(8192, 10, 40, 20, 128), false},
    {"exactly 218 of 218 bits", requirementOf(4096, 3, 40, 9, 128), true},
    {"220 of 218 bits", requirementOf(4096, 3, 40, 10, 128), false},
    {"170 of 152 bits at 192", requirementOf(4096, 3, 30, 10, 192), false},
    {"140 of 152 bits at 192", requirementOf(4096, 2, 30, 10, 192), true},
    {"level 100 uses the 128 row", requirementOf(4096, 3, 40, 9, 100), true},
    {"61-bit outer prime, secure", requirementOf(8192, 1, 45, 16, 128), false},
    {"61-bit outer prime, insecure", requirementOf(8192, 1, 45, 16, 0), false},
    {"unsupported degree, secure", requirementOf(300, 1, 20, 5, 128), false},
    {"any degree, insecure", requirementOf(300, 1, 20, 5, 0), true},
    {"huge slot count, secure", requirementOf(1 << 30, 1, 20, 5, 128), false},
    {"bootstrappable", bootstrappable(), false},
    // Values that only a setter or a loaded record gives: refused without
    // overflowing, and before a vector of one entry per level is made.
    {"largest precisions", requirementOf(8192, 1, INT_MAX, INT_MAX, 0), false},
    {"smallest fractional precision", requirementOf(8192, 1, INT_MIN, 20, 0), false},
    {"smallest integer precision", requirementOf(8192, 1, 40, INT_MIN, 0), false},
    {"63 primes, insecure", requirementOf(8192, 61, 20, 5, 0), true},
    {"65 primes, insecure", requirementOf(8192, 63, 20, 5, 0), false},
    {"largest depth, insecure", requirementOf(8192, INT_MAX, 1, 0, 0), false},
  };
  // Feasibility is answered without init, so one fresh context serves all the cases.
  SealCkksContext he;
  for (const FeasibilityCase& c : cases)
    EXPECT_EQ(he.isConfigRequirementFeasible(c.req), c.feasible) << c.name;
}

TEST(SealCkksContextTest, FeasibilityRefusesIncompleteRequirementsAndLevelsAbove256)
{
  SealCkksContext he;
  EXPECT_EQ(messageOf([&] { he.isConfigRequirementFeasible(requirementOf(8192, 2, 40, 10, 257)); }),
            "Security level above 256 not supported");
  HeConfigRequirement incomplete = requirementOf(8192, 2, 40, 10, 128);
  // -1 marks a field that was never set. It trips an assertion, whereas other nonsense such as
  // INT_MIN just makes the requirement infeasible.
  incomplete.fractionalPartPrecision = -1;
  EXPECT_THAT(messageOf<assert_error>([&] { he.isConfigRequirementFeasible(incomplete); }),
              HasSubstr("fractionalPartPrecision != -1"));
  // init applies the same level check, so the caller sees the same message from either entry
  // point.
  EXPECT_EQ(messageOf([&] { he.init(requirementOf(8192, 2, 40, 10, 257)); }),
            "Security level above 256 not supported");
}

TEST(SealCkksContextTest, MaxPolyModulusLengthTable)
{
  struct Case
  {
    int level;
    int degree;
    int bits;
  };
  // Levels are rounded up to 128, 192 or 256 before the lookup, so 129 reads the 192 row and -7
  // reads the 128 row. Level 0 allows any degree and an unlimited budget. A degree without an
  // entry, such as 65536 or 1000, gives 0, so no prime fits.
  const Case cases[] = {{0, 12345, std::numeric_limits<int>::max()},
                        {1, 1024, 27},   {128, 32768, 881}, {-7, 8192, 218},
                        {129, 2048, 37}, {192, 16384, 305}, {193, 4096, 58},
                        {256, 32768, 476}, {128, 65536, 0}, {256, 1000, 0}};
  SealCkksContext he;
  for (const Case& c : cases)
    EXPECT_EQ(he.getMaxPolyModulusLength(c.level, c.degree), c.bits) << c.level << " " << c.degree;
  EXPECT_EQ(messageOf([&] { he.getMaxPolyModulusLength(300, 8192); }),
            "Security level above 256 not supported");
}

TEST(SealCkksContextTest, BestFeasibleFigures)
{
  struct Case
  {
    HeConfigRequirement req;
    // First case: (881 - 40) / 12 = 70, cut to 60 - 20 = 40 because a prime holds at most 60 bits.
    // Second case: (438 - 40) / 12 = 33 in integer division, so there the budget decides.
    int fractionalPartPrecision;
    // First case: 841 / 40 - 2 = 21 - 2 = 19, the 2 being the outer primes. With 27 bits for
    // 40-bit primes the quotient is 0, and the result is -1 rather than -2. At level 0 the budget
    // is INT_MAX, and the expected 30 lies far below that quotient.
    int mulDepth;
  };
  // Best fraction: min((maxBits - 2 int) / (depth + 2), 60 - int);
  // best depth: (maxBits - 2 int) / frac - 2, or -1 below two primes.
  const Case cases[] = {
    {requirementOf(16384, 10, 40, 20, 128), 40, 19},
    {requirementOf(8192, 10, 40, 20, 128), 33, 7},
    {requirementOf(4096, 3, 40, 10, 128), 39, 2},
    {requirementOf(4096, 3, 30, 10, 192), 26, 2},
    {requirementOf(512, 0, 40, 0, 128), 13, -1},
    {requirementOf(64, 5, 30, 12, 0), 48, 30},
  };
  SealCkksContext he;
  for (const Case& c : cases) {
    EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(c.req), c.fractionalPartPrecision)
      << c.req.numSlots << " " << c.req.securityLevel;
    EXPECT_EQ(he.getBestFeasibleMulDepth(c.req), c.mulDepth)
      << c.req.numSlots << " " << c.req.securityLevel;
  }
}

TEST(SealCkksContextTest, BestFeasibleFiguresCheckTheirInputs)
{
  SealCkksContext he;
  // The figure being searched for may be unset, but the ones it is computed from may not: the best
  // fraction needs the depth, and the best depth needs the fraction.
  HeConfigRequirement noDepth = requirementOf(4096, -1, 40, 10, 128);
  EXPECT_THAT(messageOf<assert_error>([&] { he.getBestFeasibleFractionalPartPrecision(noDepth); }),
              HasSubstr("req.multiplicationDepth != -1"));
  HeConfigRequirement noFrac = requirementOf(4096, 3, -1, 10, 128);
  EXPECT_THAT(messageOf<assert_error>([&] { he.getBestFeasibleMulDepth(noFrac); }),
              HasSubstr("req.fractionalPartPrecision != -1"));
  // Values that would divide by zero are refused instead.
  EXPECT_THROW(he.getBestFeasibleMulDepth(requirementOf(4096, 3, 0, 10, 128)),
               std::invalid_argument);
  // A depth of -2 makes the divisor depth + 2 zero, and it differs from the unset mark -1, so the
  // assertion above does not catch it.
  EXPECT_THROW(he.getBestFeasibleFractionalPartPrecision(requirementOf(4096, -2, 40, 10, 128)),
               std::invalid_argument);

  // These figures help to choose a requirement, so they are refused once the context has its
  // parameters.
  auto initialisedContext = initialised(smallRequirement());
  EXPECT_EQ(messageOf([&] { initialisedContext->getBestFeasibleMulDepth(smallRequirement()); }),
            "HE context has already been initialized");
  EXPECT_EQ(messageOf([&] {
              initialisedContext->getBestFeasibleFractionalPartPrecision(smallRequirement());
            }),
            "HE context has already been initialized");
}

// ----- Security level -----

TEST(SealCkksContextTest, SecurityLevelIsRoundedUp)
{
  // Level 0 stays 0, since rounding it up would turn an insecure context into a secure one.
  // Negative levels go to 128, not to 0.
  const std::pair<int, int> cases[] = {{0, 0},     {-5, 128},  {1, 128},   {100, 128},
                                       {128, 128}, {129, 192}, {150, 192}, {192, 192},
                                       {193, 256}, {256, 256}};
  for (const auto& [given, stored] : cases)
    EXPECT_EQ(SealCkksContext::roundSecurityLevel(given), stored) << given;
  EXPECT_EQ(messageOf([] { SealCkksContext::roundSecurityLevel(257); }),
            "Security level above 256 not supported");

  // Secure contexts store the rounded level (N = 4096, two 25-bit primes).
  for (const auto& [given, stored] : {std::pair{100, 128}, {150, 192}, {256, 256}}) {
    // The two primes take 2 * (20 + 5) = 50 bits, which fits even the strictest row used here: 58
    // bits for degree 4096 at level 256.
    HeConfigRequirement req = requirementOf(2048, 0, 20, 5, given);
    // Without public functions, init has no encryption, relinearization or Galois keys to make;
    // the level is all this test reads.
    req.publicFunctions.clear();
    EXPECT_EQ(initialised(req)->getSecurityLevel(), stored) << given;
  }
}

// ----- Parameters and signature -----

TEST(SealCkksContextTest, GenParamsPutsTheIntegerPartOnTheOuterPrimes)
{
  // The first argument is the polynomial degree, not the slot count, followed by fraction, depth
  // and integer part.
  const seal::EncryptionParameters parameters = SealCkksContext::genParams(8192, 40, 3, 10);
  EXPECT_EQ(parameters.scheme(), seal::scheme_type::ckks);
  EXPECT_EQ(parameters.poly_modulus_degree(), 8192u);
  std::vector<int> bits;
  std::set<uint64_t> distinct;
  for (const seal::Modulus& prime : parameters.coeff_modulus()) {
    bits.push_back(prime.bit_count());
    distinct.insert(prime.value());
    // The number theoretic transform for degree N needs a 2N-th root of unity modulo each prime,
    // which exists only if the prime is 1 modulo 2N.
    EXPECT_EQ(prime.value() % (2 * 8192), 1u);
  }
  EXPECT_EQ(bits, (std::vector<int>{50, 40, 40, 40, 50}));
  // The residue number system needs distinct primes, so the two 50-bit outer primes must differ
  // although they have the same size.
  EXPECT_EQ(distinct.size(), 5u);

  // Depth 0 leaves just the two outer primes.
  EXPECT_EQ(SealCkksContext::genParams(128, 30, 0, 10).coeff_modulus().size(), 2u);
}

TEST(SealCkksContextTest, SignatureDescribesTheParameters)
{
  // The expected text shows the degree 2 * 8192 = 16384, then the fraction, integer part and
  // depth, and at the end whether the level is secure.
  HeConfigRequirement req = requirementOf(8192, 5, 40, 10, 128);
  req.publicFunctions.clear();
  EXPECT_EQ(initialised(req)->getSignature(), "context_SEAL_KEY_DEG16384_MID40_EXT10_D5_SEC");
  EXPECT_EQ(initialised(smallRequirement())->getSignature(),
            "context_SEAL_KEY_DEG128_MID30_EXT10_D3_INSEC");
  // At depth 0 the middle prime is the outer one.
  EXPECT_EQ(initialised(smallRequirement(0))->getSignature(),
            "context_SEAL_KEY_DEG128_MID40_EXT0_D0_INSEC");
  EXPECT_EQ(SealCkksContext().getSignature(), "");
}

TEST(SealCkksContextTest, InitAndSaveOrLoadChecksThePresetSignature)
{
  SealCkksContext he;
  he.initAndSaveOrLoad(smallRequirement());
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG128_MID30_EXT10_D3_INSEC");

  // With no integer part the outer primes have 30 bits too, so the signature of the requirement
  // and that of the generated parameters agree even at depth 0.
  SealCkksContext noIntegerPart;
  noIntegerPart.initAndSaveOrLoad(HeConfigRequirement::insecure(SLOTS, 0, FRAC, 0));
  EXPECT_TRUE(noIntegerPart.isInitialized());

  // Depth 0 with an integer part: the generated parameters read MID40_EXT0.
  SealCkksContext mismatch;
  ::testing::internal::CaptureStdout();
  // messageOf swallows the exception, so the capture started above is always ended by the next
  // statement; left open, it would hide the output of later tests.
  const std::string message =
    messageOf([&] { mismatch.initAndSaveOrLoad(smallRequirement(0)); });
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "inconsistent signatures");
  EXPECT_EQ(printed,
            "old signature = context_SEAL_KEY_DEG128_MID30_EXT10_D0_INSEC\n"
            "new signature = context_SEAL_KEY_DEG128_MID40_EXT0_D0_INSEC\n");
  // The failure leaves nothing behind: the context initialises normally.
  EXPECT_FALSE(mismatch.isInitialized());
  EXPECT_EQ(mismatch.getSignature(), "");
  // Plain init does not compare signatures, so the very requirement refused above works here.
  mismatch.init(smallRequirement(0));
  EXPECT_EQ(mismatch.getSignature(), "context_SEAL_KEY_DEG128_MID40_EXT0_D0_INSEC");
}

// ----- Chain indexes -----

TEST(SealCkksContextTest, ChainIndexesMapToSealLevels)
{
  // Chain index c stands for c + 1 remaining data primes. SEAL orders its levels the other way
  // round: its first level is the top index and its last is index 0. Index DEPTH + 1 is the key
  // level, which also holds the special prime.
  auto he = initialised(smallRequirement());
  const seal::SEALContext& sealContext = he->getSealContext();
  EXPECT_EQ(he->getTopChainIndex(), DEPTH);
  EXPECT_EQ(he->slotCount(), SLOTS);
  // -1 is accepted and means the same level as 0.
  EXPECT_EQ(he->getParmsId(-1), sealContext.last_parms_id());
  EXPECT_EQ(he->getParmsId(0), sealContext.last_parms_id());
  EXPECT_EQ(he->getParmsId(DEPTH), sealContext.first_parms_id());
  EXPECT_EQ(he->getParmsId(DEPTH + 1), sealContext.key_parms_id());
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { he->getParmsId(DEPTH + 2); }),
            "illegal chain index count");
  for (int c = 0; c <= DEPTH; ++c)
    EXPECT_EQ(sealContext.get_context_data(he->getParmsId(c))->parms().coeff_modulus().size(),
              static_cast<size_t>(c + 1));

  // The encryption parameters list five primes, but the modulus chain has four: the last prime
  // serves key switching only and carries no data.
  const std::vector<seal::Modulus>& primes = he->getEncryptionParameters().coeff_modulus();
  const std::vector<uint64_t> chain = *he->getModulusChain();
  ASSERT_EQ(chain.size(), static_cast<size_t>(DEPTH + 1));
  for (size_t i = 0; i < chain.size(); ++i)
    EXPECT_EQ(chain[i], primes[i].value());

  EXPECT_EQ(he->getBitCountAtChainIndex(0), FRAC + INT_PART);
  EXPECT_EQ(he->getBitCountAtChainIndex(1), FRAC);
  // Below index 0 no prime is left, hence 0 bits. Index 2 adds up 40 + 30 + 30 = 100.
  EXPECT_EQ(he->getTotalBitCountAtChainIndex(-1), 0);
  EXPECT_EQ(he->getTotalBitCountAtChainIndex(0), 40);
  EXPECT_EQ(he->getTotalBitCountAtChainIndex(2), 100);

  SealCkksContext uninitialised;
  EXPECT_EQ(messageOf([&] { uninitialised.getModulusChain(); }), "Context not set");
}

TEST(SealCkksContextTest, MaxAllowedValuesGrowWithTheChainIndex)
{
  // Accurate scaling is off so that the scale is exactly 2^30 and the limits can be compared
  // without a tolerance. For c = 2 and c = 3 the "- 1" is lost to rounding, as a double holds 53
  // significant bits.
  auto he = initialised(smallRequirement(), false);
  // s = 30, b = 40: entry c = 2^(40 - 30 - 2 + 30 c) - 1.
  const std::vector<double> expected = {std::ldexp(1.0, 8) - 1, std::ldexp(1.0, 38) - 1,
                                        std::ldexp(1.0, 68) - 1, std::ldexp(1.0, 98) - 1};
  EXPECT_EQ(he->getMaxAllowedValues(), expected);
  EXPECT_EQ(messageOf([] { SealCkksContext().getMaxAllowedValues(); }),
            "HE context has not been initialized yet");
}

// ----- Accurate scales -----

TEST(SealCkksContextTest, AccurateScalesFollowTheRescaleRecurrenceExactly)
{
  auto he = initialised(smallRequirement());
  const std::vector<uint64_t> q = *he->getModulusChain();
  EXPECT_EQ(he->getAccurateScale(DEPTH), he->getDefaultScale());
  for (int k = DEPTH; k >= 1; --k) {
    // Multiplying two ciphertexts of scale sk gives sk * sk, and rescaling divides by q[k], the
    // prime dropped on the way from index k to k - 1. The comparison is exact, so the context has
    // to round as this expression does; computing sk * (sk / q) could differ in the last bit.
    const double sk = he->getAccurateScale(k);
    EXPECT_EQ(he->getAccurateScale(k - 1), sk * sk / static_cast<double>(q[k])) << k;
  }
  // The recurrence comes back to the top scale, which is no power of two.
  EXPECT_NEAR(he->getAccurateScale(0) / he->getAccurateScale(DEPTH), 1.0, 1e-9);
  // The top scale is tuned to the actual primes, which are only near 2^30, so it is close to 2^30
  // without being equal to it.
  EXPECT_NEAR(std::log2(he->getDefaultScale()), FRAC, 0.1);
  EXPECT_NE(he->getDefaultScale(), std::ldexp(1.0, FRAC));

  EXPECT_THAT(messageOf<assert_error>([&] { he->getAccurateScale(DEPTH + 1); }),
              HasSubstr("(chainIndex >= 0) && (chainIndex <= getTopChainIndex())"));
  EXPECT_THAT(messageOf<assert_error>([&] { he->getAccurateScale(-1); }),
              HasSubstr("(chainIndex >= 0) && (chainIndex <= getTopChainIndex())"));
  // The scales were derived from this flag during init, so changing it later would leave them
  // inconsistent with it.
  EXPECT_EQ(messageOf([&] { he->setUseAccurateScaling(false); }),
            "This context is already initialized");
  // init has already filled the table, and a second build is refused because the table is no
  // longer empty.
  EXPECT_THAT(messageOf<assert_error>([&] { he->initAccurateScalesTable(); }),
              HasSubstr("getUseAccurateScaling() && accurateScalesTable.empty()"));
}

TEST(SealCkksContextTest, AccurateScalingAtDepthZeroKeepsThePowerOfTwoScale)
{
  // With depth 0 there is no rescale and therefore no recurrence to tune the scale for.
  auto he = initialised(smallRequirement(0));
  EXPECT_EQ(he->getDefaultScale(), std::ldexp(1.0, FRAC));
  EXPECT_EQ(he->getAccurateScale(0), std::ldexp(1.0, FRAC));
}

// The recurrence amplifies the rounding of the top scale 2^L times: at depth
// 60 the scale of chain index 0 would land near 2^280 instead of 2^30.
TEST(SealCkksContextTest, AccurateScalingRefusesAChainTooDeepForItsRecurrence)
{
  HeConfigRequirement deep = HeConfigRequirement::insecure(16, 60, FRAC, INT_PART);
  // Only encryption is enabled, so init makes no relinearization or Galois keys for this chain of
  // 62 primes.
  deep.publicFunctions.clear();
  deep.publicFunctions.encrypt = true;
  SealCkksContext he;
  EXPECT_THAT(messageOf([&] { he.init(deep); }),
              HasSubstr("Accurate scaling cannot keep the scale of chain index"));
  EXPECT_FALSE(he.isInitialized());

  // This setter throws on an initialised context, so reaching init again also shows that the
  // failed attempt left the context open.
  he.setUseAccurateScaling(false);
  he.init(deep);
  EXPECT_EQ(he.getTopChainIndex(), 60);
  EXPECT_EQ(he.getDefaultScale(), std::ldexp(1.0, FRAC));

  // Deep but still sound: every scale stays within a bit of the top one.
  auto fine = initialised(HeConfigRequirement::insecure(16, 40, FRAC, INT_PART));
  // Each step squares the scale and so doubles its relative rounding error. Forty steps turn about
  // 2^-53 into about 2^-13, far less than the one bit allowed here, whereas sixty would pass 1.
  for (int c = 0; c <= 40; ++c)
    EXPECT_NEAR(std::log2(fine->getAccurateScale(c)), std::log2(fine->getDefaultScale()), 1.0) << c;
}

TEST(SealCkksContextTest, WithoutAccurateScalingTheScaleIsAPowerOfTwo)
{
  SealCkksContext he;
  EXPECT_TRUE(he.getUseAccurateScaling());
  // The initialisation check comes before the check of the flag, so the same call gives a
  // different message after init below.
  EXPECT_EQ(messageOf([&] { he.getAccurateScale(0); }), "This context has not been initialized");
  he.setUseAccurateScaling(false);
  he.init(smallRequirement());
  EXPECT_FALSE(he.getUseAccurateScaling());
  EXPECT_EQ(he.getDefaultScale(), std::ldexp(1.0, FRAC));
  EXPECT_EQ(messageOf([&] { he.getAccurateScale(0); }), "Accurate scaling is not enabled");
}

// ----- Keys -----

struct KeyCase
{
  const char* name;
  bool encrypt;
  bool relinearize;
  RotationSetType rotate;
  ConjugationSupport conjugate;
  // Filled only for CUSTOM_ROTATIONS; the other cases leave it empty.
  std::vector<int> steps;
  // True if either rotation or conjugation is wanted, since both are Galois automorphisms and
  // share one key set.
  bool galois;
};

TEST(SealCkksContextTest, KeysFollowThePublicFunctions)
{
  const KeyCase cases[] = {
    {"everything", true, true, DEFAULT_ROTATIONS, DEFAULT, {}, true},
    {"encryption only", true, false, NO_ROTATIONS, FALSE, {}, false},
    {"conjugation only", false, true, NO_ROTATIONS, TRUE, {}, true},
    {"custom rotations", true, false, CUSTOM_ROTATIONS, FALSE, {3, -5}, true},
  };
  for (const KeyCase& c : cases) {
    HeConfigRequirement req = smallRequirement();
    req.publicFunctions.encrypt = c.encrypt;
    req.publicFunctions.relinearize = c.relinearize;
    req.publicFunctions.rotate = c.rotate;
    req.publicFunctions.conjugate = c.conjugate;
    req.publicFunctions.rotationSteps = c.steps;
    auto he = initialised(req);
    // The secret key and the decryptor are expected in every case, whatever the public functions
    // say.
    EXPECT_TRUE(he->hasSecretKey()) << c.name;
    EXPECT_NO_THROW(he->getDecryptor()) << c.name;
    EXPECT_EQ(messageOf([&] { he->getEncryptor(); }),
              c.encrypt ? "<no exception>" : "This SealCkksContext doesn't have an encryptor")
      << c.name;
    EXPECT_EQ(messageOf([&] { he->getRelinKeys(); }),
              c.relinearize ? "<no exception>"
                            : "This SealCkksContext doesn't have reliniarization keys")
      << c.name;
    EXPECT_EQ(messageOf([&] { he->getGalKeys(); }),
              c.galois ? "<no exception>" : "This SealCkksContext doesn't have galois keys")
      << c.name;
  }
}

TEST(SealCkksContextTest, GaloisKeysHoldExactlyTheAskedSteps)
{
  // 2N for N = 2 * SLOTS = 128, that is 256. Galois elements are odd numbers modulo this value.
  const uint32_t twoN = 2 * 2 * SLOTS;
  // Maps a rotation step to the element SEAL files its key under: 3^k modulo 2N, so step 1 gives 3
  // and step 3 gives 27.
  auto elementOf = [&](int step) {
    uint64_t element = 1;
    // The remainder of a negative number is negative or zero in C++, so SLOTS is added and the
    // remainder taken again: -1 becomes 63.
    const int k = ((step % SLOTS) + SLOTS) % SLOTS;
    for (int i = 0; i < k; ++i)
      element = element * 3 % twoN;
    return static_cast<uint32_t>(element);
  };
  // Conjugation maps X to its inverse, which is the power 2N - 1 = 255.
  const uint32_t conjugation = twoN - 1;

  HeConfigRequirement conjugateOnly = smallRequirement();
  conjugateOnly.publicFunctions.rotate = NO_ROTATIONS;
  conjugateOnly.publicFunctions.conjugate = TRUE;
  auto he = initialised(conjugateOnly);
  EXPECT_TRUE(he->getGalKeys().has_key(conjugation));
  EXPECT_FALSE(he->getGalKeys().has_key(elementOf(1)));

  HeConfigRequirement custom = smallRequirement();
  custom.publicFunctions.rotate = CUSTOM_ROTATIONS;
  custom.publicFunctions.rotationSteps = {3};
  custom.publicFunctions.conjugate = FALSE;
  he = initialised(custom);
  EXPECT_TRUE(he->getGalKeys().has_key(elementOf(3)));
  EXPECT_FALSE(he->getGalKeys().has_key(elementOf(1)));
  EXPECT_FALSE(he->getGalKeys().has_key(conjugation));

  // Default rotations without conjugation: every power of two both ways.
  HeConfigRequirement powers = smallRequirement();
  powers.publicFunctions.conjugate = FALSE;
  he = initialised(powers);
  // For t = 32 both directions are the same rotation, because -32 modulo 64 is 32.
  for (int t = 1; t < SLOTS; t *= 2) {
    EXPECT_TRUE(he->getGalKeys().has_key(elementOf(t))) << t;
    EXPECT_TRUE(he->getGalKeys().has_key(elementOf(-t))) << t;
  }
  EXPECT_FALSE(he->getGalKeys().has_key(conjugation));
  // 3 is neither a power of two nor the negative of one modulo 64, so the default set has no key
  // of its own for it.
  EXPECT_FALSE(he->getGalKeys().has_key(elementOf(3)));
}

TEST(SealCkksContextTest, SameSeedGivesTheSameSecretKey)
{
  const seal::EncryptionParameters parameters = SealCkksContext::genParams(128, 30, 1, 10);
  const SealCkksContext::Seed seed = SealCkksContext::getRandomSeed();
  SealCkksContext::Seed other = seed;
  // Flipping a single bit of one seed word must already give another key.
  other[7] ^= 1;
  auto key = [&](const SealCkksContext::Seed& s) {
    std::ostringstream out;
    // Keys are compared by their serialised bytes; compression is turned off so that the bytes are
    // the plain key data.
    SealCkksContext::createSecretKey(parameters, seal::sec_level_type::none, s)
      ->save(out, seal::compr_mode_type::none);
    return out.str();
  };
  EXPECT_EQ(key(seed), key(seed));
  EXPECT_NE(key(seed), key(other));
  EXPECT_NE(SealCkksContext::getRandomSeed(), SealCkksContext::getRandomSeed());
}

// ----- Failures of init -----

struct InitFailureCase
{
  const char* name;
  HeConfigRequirement req;
  // Matched as a substring, because assertion texts also carry a source position.
  std::string message;
};

// With 64 slots the steps may run from -63 to 63, so SLOTS itself is the first one too large. Keys
// can be made only for valid parameters, so this case fails later than the ones with bad primes or
// degrees.
HeConfigRequirement withRotationStep(int step)
{
  HeConfigRequirement req = smallRequirement();
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {step};
  return req;
}

HeConfigRequirement withAutomaticBootstrapping()
{
  HeConfigRequirement req = smallRequirement();
  req.automaticBootstrapping = true;
  return req;
}

TEST(SealCkksContextTest, AFailedInitLeavesTheContextUninitialisedAndReusable)
{
  // The 12-bit case needs six distinct primes equal to 1 modulo 256. Of the eight candidates from
  // 2049 to 3841 only 3329 is prime, so the search fails. 48 slots give degree 96, no power of
  // two, and twice the largest int does not even fit an int, yet it ends in the same message.
  const InitFailureCase cases[] = {
    {"too few 12-bit primes", HeConfigRequirement::insecure(SLOTS, 4, 12, 0),
     "failed to find enough qualifying primes"},
    {"rotation step out of range", withRotationStep(SLOTS), "step count too large"},
    {"slot count not a power of two", HeConfigRequirement::insecure(48, DEPTH, FRAC, INT_PART),
     "poly_modulus_degree is invalid"},
    {"slot count beyond any degree",
     HeConfigRequirement::insecure(std::numeric_limits<int>::max(), DEPTH, FRAC, INT_PART),
     "poly_modulus_degree is invalid"},
    {"automatic bootstrapping", withAutomaticBootstrapping(), "!getAutomaticBootstrapping()"},
    {"bootstrappable", bootstrappable(), "Given configuration requirement is not feasible"},
  };
  for (const InitFailureCase& c : cases) {
    SealCkksContext he;
    // Taken before the attempt, because a failed init must not give the context a new identity.
    const int idBefore = he.getContextId();
    EXPECT_THAT(messageOf([&] { he.init(c.req); }), HasSubstr(c.message)) << c.name;
    EXPECT_FALSE(he.isInitialized()) << c.name;
    EXPECT_FALSE(he.hasSecretKey()) << c.name;
    EXPECT_EQ(he.getContextId(), idBefore) << c.name;
    // The cases built as insecure ask for level 0, so a level stored before the failure would show
    // up here.
    EXPECT_EQ(he.getSecurityLevel(), 128) << c.name;
    EXPECT_EQ(he.getSignature(), "") << c.name;
    EXPECT_EQ(messageOf([&] { he.getModulusChain(); }), "Context not set") << c.name;

    // The same object is used again on purpose: anything left over from the failure would disturb
    // this second init.
    he.init(smallRequirement());
    EXPECT_TRUE(he.isInitialized()) << c.name;
    EXPECT_EQ(he.getTopChainIndex(), DEPTH) << c.name;
    EXPECT_EQ(he.getSecurityLevel(), 0) << c.name;
  }
}

TEST(SealCkksContextTest, InitRunsOnce)
{
  auto he = initialised(smallRequirement());
  const std::string signature = he->getSignature();
  // Asks for another depth, so that a partial overwrite would show in the top chain index and the
  // signature.
  EXPECT_EQ(messageOf([&] { he->init(smallRequirement(1)); }),
            "HE context has already been initialized");
  EXPECT_EQ(he->getTopChainIndex(), DEPTH);
  EXPECT_EQ(he->getSignature(), signature);
  EXPECT_TRUE(he->hasSecretKey());
}

// ----- Factories -----

TEST(SealCkksContextTest, FactoriesMakeNewObjects)
{
  auto he = initialised(smallRequirement());
  // Both results stay alive until the comparison is done, so different addresses mean two separate
  // objects.
  EXPECT_NE(he->getEncoder(), he->getEncoder());
  EXPECT_NE(he->createAbstractCipher(), nullptr);
  EXPECT_NE(he->createAbstractPlain(), nullptr);
  // A clone has the same type but not the state: it has to be initialised itself.
  std::shared_ptr<HeContext> fresh = he->clone();
  EXPECT_FALSE(fresh->isInitialized());
  EXPECT_NE(dynamic_cast<SealCkksContext*>(fresh.get()), nullptr);
  EXPECT_TRUE(he->publicFunctionsSupported(PublicFunctions()));
}

// ----- Bootstrapping -----

TEST(SealCkksContextTest, ExpectedBootstrapCostCountsTheFftStages)
{
  struct Case
  {
    bool coef2slotViaFFT;
    bool slot2coefViaFFT;
    int cost;
  };
  // The cost is 14 levels plus one for each transform done by FFT. It is checked for 1024 and for
  // 8 slots, and both must agree.
  for (const Case& c : {Case{true, true, 16}, {false, true, 15}, {true, false, 15}, {false, false, 14}}) {
    BootstrapConfig config;
    config.coef2slotViaFFT = c.coef2slotViaFFT;
    config.slot2coefViaFFT = c.slot2coefViaFFT;
    EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(config, 1024), c.cost);
    EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(config, 8), c.cost);
  }
  EXPECT_EQ(SealBootstrapUtils::getDefaultExpectedBSCost(), 16);
  EXPECT_EQ(SealBootstrapUtils::defaultTargetChainIndex, 4);
}

TEST(SealCkksContextTest, SealContextNeverBootstraps)
{
  auto he = initialised(smallRequirement());
  // The whole message is compared, including the source position of the assertion, so edits that
  // move it within SealBootstrapEvaluator.cpp require this text to be updated.
  EXPECT_EQ(messageOf<assert_error>([&] { he->createAbstractBootstrapEvaluator(BootstrapConfig()); }),
            "math/bootstrap/seal/SealBootstrapEvaluator.cpp:39: SealBootstrapEvaluator: "
            "Assertion failed: getHeContext().getTraits().getSupportsCKKSBootstrapping()");
  EXPECT_THAT(messageOf<assert_error>([&] { he->getMinChainIndexForBootstrapping(); }),
              HasSubstr("getBootstrappable()"));
  EXPECT_THAT(messageOf<assert_error>([&] { he->getChainIndexAfterBootstrapping(); }),
              HasSubstr("getBootstrappable()"));

  SealCkksContext fresh;
  HeConfigRequirement req = smallRequirement();
  // The flag alone turns a feasible requirement into an infeasible one, so the feasibility
  // assertion fires. Without it the next call passes that check and stops at the missing flag, so
  // no requirement gets through on this context.
  req.bootstrappable = true;
  EXPECT_THAT(messageOf<assert_error>([&] { fresh.getBootstrapChainIndexes(req); }),
              HasSubstr("isConfigRequirementFeasible(req)"));
  EXPECT_THAT(messageOf<assert_error>([&] { fresh.getBootstrapChainIndexes(smallRequirement()); }),
              HasSubstr("req.bootstrappable"));
}

// A context that announces CKKS bootstrapping, with a prime for every chain
// index (the engine reads them while it prepares its transforms).
class BootstrappingContext : public testbackend::TestContext
{
public:
  using TestContext::TestContext;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override
  {
    // One entry per chain index, 21 for the options used below. The first is replaced by a
    // distinct value so that getFirstPrime can be checked against it.
    auto chain = std::make_shared<std::vector<uint64_t>>(getTopChainIndex() + 1, 7);
    chain->front() = 1099511922689ULL;
    return chain;
  }
};

TEST(SealCkksContextTest, BootstrapEvaluatorResolvesItsTargetOnCapableContexts)
{
  // The engine creates its cache folder in the current directory, and
  // prepares its transforms on several threads, which the test backend's
  // call log does not allow.
  bstest::ScopedWorkDir workDir;
  // Declared before the evaluators, so it is destroyed after them and the single thread holds for
  // as long as they exist.
  const bstest::ThreadCount oneThread(1);
  testbackend::TestOptions options;
  // High enough for the default bootstrap cost of 16 levels, with 4 left over.
  options.topChainIndex = 20;
  BootstrappingContext he(options);
  he.init(HeConfigRequirement::insecure(options.slots, options.topChainIndex));

  SealBootstrapEvaluator byDefault(he, BootstrapConfig());
  // No target was given, so it is what remains after the cost: 20 - 16 = 4.
  EXPECT_EQ(byDefault.getConfig().targetChainIndex, 4);
  EXPECT_EQ(byDefault.getNumSlots(), options.slots);
  EXPECT_EQ(byDefault.getFirstPrime(), 1099511922689ULL);

  // Complex data takes the dense coefficient-to-slot matrix: cost 15.
  BootstrapConfig complex;
  complex.supportComplexData = true;
  SealBootstrapEvaluator complexEvaluator(he, complex);
  EXPECT_FALSE(complexEvaluator.getConfig().coef2slotViaFFT);
  // One FFT stage fewer saves a level: 20 - 15 = 5.
  EXPECT_EQ(complexEvaluator.getConfig().targetChainIndex, 5);

  BootstrapConfig explicitTarget;
  // A target set by the caller is kept, although more levels would remain.
  explicitTarget.targetChainIndex = 2;
  EXPECT_EQ(SealBootstrapEvaluator(he, explicitTarget).getConfig().targetChainIndex, 2);

  BootstrapConfig otherRange;
  // The cast yields a range other than the default, which the constructor rejects.
  otherRange.range = static_cast<BootstrapRange>(1);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { SealBootstrapEvaluator(he, otherRange); }),
            "Seal supports only default BootstrapRange");
}

} // namespace
} // namespace vostrine
