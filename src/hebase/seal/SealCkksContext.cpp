/*
 * Sets up CKKS on Microsoft SEAL: it turns a configuration requirement into encryption parameters,
 * derives keys and worker objects from them, and can write the whole to a stream and read it back.
 * All of this lives in one State member beside the state of the base class. It is filled either by
 * init, which generates keys, or by loadImpl, which reads them through readBody, and both put
 * everything back if a step fails. The secret key travels apart from the rest, so loadSecretKey
 * can run only once the context itself is loaded. Accurate scaling has to be chosen before init,
 * because the scale table is built there. An instance is registered with HeContext during static
 * initialisation.
 */
#include "hebase/seal/SealCkksContext.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/FileUtils.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string.h>

namespace vostrine {

namespace {

const std::string SEAL_LIBRARY_NAME = "SEAL";
const std::string CKKS_SCHEME_NAME = "CKKS";
// Polynomial degree is twice the slot count, so these bounds correspond to degrees 1024 to 32768.
constexpr int MIN_SUPPORTED_NUM_SLOTS = 512;
constexpr int MAX_SUPPORTED_NUM_SLOTS = 16384;
// Sum of the integer and fractional precision that one 60-bit prime can hold.
constexpr int MAX_PRIME_PRECISION = 60;
// The most primes a modulus chain may have in the engine.
constexpr int MAX_CHAIN_PRIMES = 64;
// What getBestFeasibleMulDepth answers when no security bounds the modulus.
constexpr int INSECURE_BEST_MUL_DEPTH = 30;
const std::string RULE(53, '=');

// Called after raw reads, so that a value taken from an input that ended early is rejected before
// it is used.
void requireReadable(const std::istream& in, const char* what)
{
  if (!in)
    throw std::runtime_error(std::string("Failed to load SEAL CKKS ") + what +
                             ": unexpected end of input");
}

// Stricter than roundSecurityLevel: a saved level has already been rounded, so a loaded one must
// match exactly. It is cast straight to seal::sec_level_type afterwards, and these are the values
// that enum has.
bool isSupportedSecurityLevel(int level)
{
  return level == 0 || level == 128 || level == 192 || level == 256;
}

// SEAL keeps rotation and conjugation keys in one GaloisKeys object, so either wish calls for it.
// Saving and loading both decide with this test, which keeps them agreed on whether the object is
// in the stream.
bool asksForGaloisKeys(const PublicFunctions& pf)
{
  return pf.rotate != NO_ROTATIONS || pf.conjugate != FALSE;
}

// log2 of a scale rounded to the nearest integer, halves away from zero.
double roundedLog2(double scale)
{
  return std::round(std::log2(scale));
}

void printFlushedLine(std::ostream& out, const std::string& line)
{
  out << line << std::endl;
}

// Each step of the accurate-scale recurrence doubles the relative rounding of
// the scale above it, so on a chain deeper than about 50 chain indexes the
// low scales leave any usable range (precision lost, or "scale out of
// bounds" at the first encoding). Such a table is refused rather than used.
void requireUsableAccurateScales(const std::vector<double>& table)
{
  // The table must not be empty: its last entry is the top scale. That entry compares with itself
  // and gives ratio 1, unless it is zero, infinite or NaN, which makes the ratio NaN and is
  // refused.
  const double top = table.back();
  for (size_t c = 0; c < table.size(); ++c) {
    const double ratio = table[c] / top;
    // Written so that NaN fails too.
    if (!(ratio > 0.5 && ratio < 2.0))
      throw std::runtime_error("Accurate scaling cannot keep the scale of chain index " +
                               std::to_string(c) +
                               " near the top scale at this multiplication depth; turn "
                               "accurate scaling off");
  }
}

} // namespace

// Everything init and the loads may change, so that a failure can put it back.
struct SealCkksContext::Snapshot
{
  // Both halves are needed, since init and loadImpl change the default scale and requirement in
  // the base as well as the SEAL objects here.
  BaseState base;
  State state;
};

// The seed alone is enough to recompute the secret key, so each State that holds one, snapshots
// included, clears it on destruction. A plain memset on memory about to die could be optimised
// away; explicit_bzero is not.
SealCkksContext::State::~State()
{
  if (seedArray.has_value())
    explicit_bzero(seedArray->data(), sizeof(Seed));
}

// Only announces abilities; no SEAL object exists until init or a load. That makes a new instance
// cheap enough to serve as the blank one in clone and in the registration at the end.
SealCkksContext::SealCkksContext()
{
  traits.setSupportsExplicitRescale(true);
  traits.setArithmeticRequiresEqualChainIndices(true);
  traits.setArithmeticRequiresDefaultScale(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsScaledEncoding(true);
  traits.setSupportsSecKeySeed(true);
  traits.setSupportsHandleTransparentCiphertexts(true);
}

SealCkksContext::~SealCkksContext() = default;

// ----- Snapshots -----

SealCkksContext::Snapshot SealCkksContext::takeSnapshot() const
{
  return Snapshot{captureBaseState(), state};
}

// Consumes the snapshot, so it can be restored once. Keys and contexts created since it was taken
// are released when state is overwritten.
void SealCkksContext::restoreSnapshot(Snapshot&& snapshot)
{
  restoreBaseState(std::move(snapshot.base));
  state = std::move(snapshot.state);
}

// ----- Security and feasibility -----

int SealCkksContext::roundSecurityLevel(int securityLevel)
{
  // Rounds up, so the caller gets at least the strength asked for: 100 becomes 128, 129 becomes
  // 192, and 257 throws. Zero is kept apart because it means no security bound at all.
  if (securityLevel == 0)
    return 0;
  if (securityLevel <= 128)
    return 128;
  if (securityLevel <= 192)
    return 192;
  if (securityLevel <= 256)
    return 256;
  throw std::runtime_error("Security level above 256 not supported");
}

int SealCkksContext::getMaxPolyModulusLength(int securityLevel, int polyDegree) const
{
  // A degree of zero or less is answered here, because the cast to size_t below would turn a
  // negative one into a huge number. Without security nothing limits the modulus; otherwise 0 bits
  // makes every real chain too long.
  const int rounded = roundSecurityLevel(securityLevel);
  if (polyDegree <= 0)
    return rounded == 0 ? std::numeric_limits<int>::max() : 0;
  return seal::CoeffModulus::MaxBitCount(static_cast<size_t>(polyDegree),
                                         static_cast<seal::sec_level_type>(rounded));
}

int SealCkksContext::getMaxBitsForSlots(int securityLevel, int numSlots) const
{
  // A degree beyond int (or below 1) is no supported degree.
  const int64_t polyDegree = 2LL * numSlots;
  // With 2^30 slots the degree would be 2^31, one more than an int holds. Passing -1 instead
  // selects the branch for invalid degrees in getMaxPolyModulusLength.
  const bool representable = polyDegree > 0 && polyDegree <= std::numeric_limits<int>::max();
  return getMaxPolyModulusLength(securityLevel, representable ? static_cast<int>(polyDegree) : -1);
}

bool SealCkksContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  // The outer primes carry integer plus fractional bits, so 50 and 10 just fit the 60-bit limit
  // while 50 and 11 do not. A depth of 62 gives 64 primes and is the deepest chain accepted.
  req.assertComplete();
  // In 64 bits: a precision set or loaded may be any int. No prime has fewer
  // than 0 bits, and the chain (the two outer primes and one per level) has
  // at most the primes the engine takes.
  if (req.fractionalPartPrecision < 0 || req.integerPartPrecision < 0 ||
      static_cast<int64_t>(req.fractionalPartPrecision) + req.integerPartPrecision >
        MAX_PRIME_PRECISION ||
      req.multiplicationDepth + 2LL > MAX_CHAIN_PRIMES)
    return false;
  // Equals the sum of the sizes genParams asks for. Fractional 40, integer 10 and depth 3 need 40
  // * 5 + 20 = 220 bits, the same as 50 + 40 + 40 + 40 + 50. SEAL allows 218 bits for degree 8192
  // at level 128, so 4096 slots are refused.
  const int64_t neededBits =
    static_cast<int64_t>(req.fractionalPartPrecision) * (req.multiplicationDepth + 2LL) +
    2LL * req.integerPartPrecision;
  if (neededBits > getMaxBitsForSlots(req.securityLevel, req.numSlots))
    return false;
  // This context never announces CKKS bootstrapping.
  return !req.bootstrappable;
}

int SealCkksContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  // The assertion above only excludes -1. A depth of -2 would make the divisor below zero.
  if (req.multiplicationDepth < 0)
    throw std::invalid_argument("multiplicationDepth must not be negative");
  const int64_t maxBits = getMaxBitsForSlots(req.securityLevel, req.numSlots);
  // Solves the bit budget of isConfigRequirementFeasible for the fractional precision, rounding
  // down. With 218 bits, integer precision 10 and depth 3 this is 198 / 5 = 39, and 39 * 5 + 20 =
  // 215 fits. If the budget does not even cover the integer bits, the result is zero or negative.
  const int64_t byBits = (maxBits - 2LL * req.integerPartPrecision) / (req.multiplicationDepth + 2LL);
  // The second bound keeps an outer prime within 60 bits. It decides when the budget is large, as
  // at security level 0, where integer precision 10 gives 50.
  return static_cast<int>(std::min<int64_t>(byBits, MAX_PRIME_PRECISION - req.integerPartPrecision));
}

int SealCkksContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  if (req.securityLevel == 0)
    return INSECURE_BEST_MUL_DEPTH;
  // Guards the division below against zero, and against a negative precision that would produce a
  // meaningless prime count.
  if (req.fractionalPartPrecision <= 0)
    throw std::invalid_argument("fractionalPartPrecision must be positive");
  const int64_t maxBits = getMaxBitsForSlots(req.securityLevel, req.numSlots);
  // The same budget solved for the number of primes. With 218 bits, integer precision 10 and
  // fractional precision 40 it is 198 / 40 = 4, hence depth 2. The two outer primes are not
  // available for multiplication, so fewer than two primes is reported as -1.
  const int64_t primes = (maxBits - 2LL * req.integerPartPrecision) / req.fractionalPartPrecision;
  return primes >= 2 ? static_cast<int>(primes - 2) : -1;
}

// ----- Parameters and keys -----

seal::EncryptionParameters SealCkksContext::genParams(int polyDegree,
                                                      int fractionalPartPrecision,
                                                      int multiplicationDepth,
                                                      int integerPartPrecision)
{
  // The depth is used below as an element count, where a negative value would be converted to an
  // enormous unsigned one.
  if (multiplicationDepth < 0)
    throw std::invalid_argument("multiplicationDepth must not be negative");
  if (polyDegree <= 0)
    throw std::invalid_argument("poly_modulus_degree is invalid");
  const int outerBits = integerPartPrecision + fractionalPartPrecision;
  std::vector<int> bitSizes;
  // Depth 2 with fractional 40 and integer 10 gives {50, 40, 40, 50}. The first prime is what
  // remains at chain index 0 and needs room for the integer part, each middle prime is dropped by
  // one rescale and so matches the scale, and the last is reserved for key switching.
  bitSizes.push_back(outerBits);
  bitSizes.insert(bitSizes.end(), multiplicationDepth, fractionalPartPrecision);
  bitSizes.push_back(outerBits);

  seal::EncryptionParameters parameters(seal::scheme_type::ckks);
  parameters.set_poly_modulus_degree(static_cast<size_t>(polyDegree));
  // Create picks distinct primes of exactly these bit sizes that suit the degree, and throws if it
  // cannot find enough of them.
  parameters.set_coeff_modulus(seal::CoeffModulus::Create(static_cast<size_t>(polyDegree), bitSizes));
  return parameters;
}

SealCkksContext::Seed SealCkksContext::getRandomSeed()
{
  Seed seed;
  seal::random_bytes(reinterpret_cast<seal::seal_byte*>(seed.data()), sizeof(Seed));
  return seed;
}

std::shared_ptr<seal::SecretKey> SealCkksContext::createSecretKey(
  const seal::EncryptionParameters& parameters,
  seal::sec_level_type securityLevel,
  const Seed& seed)
{
  // The seeded generator goes into a copy of the parameters only. The same seed and parameters
  // then reproduce the same secret key, which seed-only saving depends on, while public keys and
  // encryption keep drawing their own randomness from the caller's context.
  seal::EncryptionParameters seeded = parameters;
  seal::prng_seed_type prngSeed;
  static_assert(sizeof(prngSeed) == sizeof(Seed), "the seed is 64 bytes");
  std::copy(seed.begin(), seed.end(), prngSeed.begin());
  seeded.set_random_generator(std::make_shared<seal::Blake2xbPRNGFactory>(prngSeed));
  // The factory has taken its own copy by now, so this leftover on the stack can be cleared.
  explicit_bzero(prngSeed.data(), sizeof(prngSeed));
  const seal::SEALContext seededContext(seeded, true, securityLevel);
  // This constructor generates a fresh secret key from the seeded source. It throws if SEAL did
  // not accept the parameters at the given level.
  const seal::KeyGenerator generator(seededContext);
  // secret_key returns a reference into the generator, which dies with this function, hence the
  // copy.
  return std::make_shared<seal::SecretKey>(generator.secret_key());
}

seal::sec_level_type SealCkksContext::sealSecurityLevel() const
{
  // The cast is valid because init stores a level rounded by roundSecurityLevel and readBody
  // accepts only the same four values.
  return static_cast<seal::sec_level_type>(state.securityLevel);
}

void SealCkksContext::init(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  const int level = roundSecurityLevel(req.securityLevel);
  validateNotInit();

  // Any failure below (SEAL refusing the parameters or a rotation step, the
  // bootstrap settings) leaves the context as it was: uninitialised.
  Snapshot before = takeSnapshot();
  try {
    // Must come before initHelper, which reads the level through sealSecurityLevel when it builds
    // the SEAL contexts.
    state.securityLevel = level;
    HeContext::init(req);
    // A fractional precision of 40 gives a scale of 2^40, the size of the middle primes, so a
    // rescale after a multiplication lands near the same scale. With accurate scaling,
    // initAccurateScalesTable replaces this value later.
    setDefaultScale(std::ldexp(1.0, req.fractionalPartPrecision));
    const int64_t polyDegree = 2LL * req.numSlots;
    // Without security the feasibility test puts no limit on the slot count, so a degree too large
    // for int can still arrive here and must not reach the cast below.
    if (polyDegree > std::numeric_limits<int>::max())
      throw std::invalid_argument("poly_modulus_degree is invalid");
    const seal::EncryptionParameters parameters =
      genParams(static_cast<int>(polyDegree), req.fractionalPartPrecision, req.multiplicationDepth,
                req.integerPartPrecision);
    initHelper(parameters, req.publicFunctions);
    initBootstrap();
  } catch (...) {
    restoreSnapshot(std::move(before));
    throw;
  }
}

void SealCkksContext::initHelper(const seal::EncryptionParameters& parameters,
                                 const PublicFunctions& functions)
{
  // The order matters: the seed yields the secret key, the key goes into the generator, and the
  // generator makes the public keys. The key comes from a separate seeded SEALContext but fits the
  // one built next, because equal parameters have equal parameter ids.
  state.seedArray = getRandomSeed();
  state.secretKey = createSecretKey(parameters, sealSecurityLevel(), *state.seedArray);
  state.sealContext = std::make_shared<seal::SEALContext>(parameters, true, sealSecurityLevel());
  // Given an existing secret key, this constructor uses it instead of generating another, so the
  // public keys below belong to the key the seed reproduces.
  state.keyGenerator = std::make_shared<seal::KeyGenerator>(*state.sealContext, *state.secretKey);
  seal::KeyGenerator& generator = *state.keyGenerator;

  state.publicKey.reset();
  if (functions.encrypt) {
    state.publicKey = std::make_shared<seal::PublicKey>();
    generator.create_public_key(*state.publicKey);
  }
  state.relinKeys.reset();
  if (functions.relinearize) {
    state.relinKeys = std::make_shared<seal::RelinKeys>();
    generator.create_relin_keys(*state.relinKeys);
  }
  state.galKeys.reset();
  if (asksForGaloisKeys(functions)) {
    state.galKeys = std::make_shared<seal::GaloisKeys>();
    // Without arguments SEAL creates keys for the power-of-two steps in both directions and for
    // conjugation, exactly this combination. Any other one needs the explicit list built below.
    if (functions.rotate == DEFAULT_ROTATIONS && functions.conjugate != FALSE) {
      generator.create_galois_keys(*state.galKeys);
    } else {
      std::vector<int> steps = functions.rotationSteps;
      // Step 0 stands for the conjugation key.
      if (functions.conjugate != FALSE)
        steps.push_back(0);
      if (functions.rotate == DEFAULT_ROTATIONS) {
        const int slots = static_cast<int>(parameters.poly_modulus_degree() / 2);
        // For 8 slots this adds 1, -1, 2, -2, 4 and -4, from which a rotation by any amount can be
        // composed. They come on top of the steps the caller listed.
        for (int t = 1; t < slots; t *= 2) {
          steps.push_back(t);
          steps.push_back(-t);
        }
      }
      generator.create_galois_keys(steps, *state.galKeys);
    }
  }

  state.encryptor.reset();
  if (functions.encrypt)
    state.encryptor = std::make_shared<seal::Encryptor>(*state.sealContext, *state.publicKey);
  state.evaluator = std::make_shared<seal::Evaluator>(*state.sealContext);
  state.decryptor = std::make_shared<seal::Decryptor>(*state.sealContext, *state.secretKey);
  state.ckksEncoder = std::make_shared<seal::CKKSEncoder>(*state.sealContext);
  state.encryptionParameters = std::make_shared<seal::EncryptionParameters>(parameters);

  // Cleared first because initAccurateScalesTable asserts that the table is empty.
  state.accurateScalesTable.clear();
  if (state.useAccurateScaling)
    initAccurateScalesTable();
  // Runs last since it reads the stored parameters. A mismatch throws, and init then discards
  // everything made here.
  checkSignature(buildSignature());
}

std::string SealCkksContext::buildSignature() const
{
  // Describes the primes SEAL really chose. For degree 16384 at level 128 with prime sizes {50,
  // 40, 40, 50} the text is context_SEAL_KEY_DEG16384_MID40_EXT10_D2_SEC. The layout must stay the
  // same as the one composed in initAndSaveOrLoad, as the two strings are compared.
  const std::vector<seal::Modulus>& primes = state.encryptionParameters->coeff_modulus();
  const int midBits = primes.at(1).bit_count();
  std::ostringstream text;
  text << "context_SEAL_KEY_DEG" << state.encryptionParameters->poly_modulus_degree() << "_MID"
       << midBits << "_EXT" << primes.at(0).bit_count() - midBits << "_D" << primes.size() - 2
       << (state.securityLevel == 0 ? "_INSEC" : "_SEC");
  return text.str();
}

void SealCkksContext::checkSignature(const std::string& generated)
{
  // With no signature set beforehand the generated one is simply adopted; only one placed by
  // initAndSaveOrLoad leads to a real comparison.
  if (state.signature.empty()) {
    state.signature = generated;
    return;
  }
  if (state.signature != generated) {
    std::cout << "old signature = " << state.signature << std::endl;
    std::cout << "new signature = " << generated << std::endl;
    throw std::runtime_error("inconsistent signatures");
  }
}

void SealCkksContext::initAndSaveOrLoad(const HeConfigRequirement& req)
{
  const std::string previous = state.signature;
  std::ostringstream expected;
  expected << "context_SEAL_KEY_DEG" << 2LL * req.numSlots << "_MID" << req.fractionalPartPrecision
           << "_EXT" << req.integerPartPrecision << "_D" << req.multiplicationDepth
           << (req.securityLevel >= 1 ? "_SEC" : "_INSEC");
  // Set ahead of init so that checkSignature compares the parameters generated there with what the
  // requirement promised.
  state.signature = expected.str();
  try {
    init(req);
  } catch (...) {
    // The rollback inside init is not enough: its snapshot was taken after the expected signature
    // had been stored, so it restores that one and not the earlier value.
    state.signature = previous;
    throw;
  }
}

// ----- Accurate scales -----

void SealCkksContext::initAccurateScalesTable()
{
  const std::vector<double>& accurateScalesTable = state.accurateScalesTable;
  always_assert(getUseAccurateScaling() && accurateScalesTable.empty());
  const int top = getTopChainIndex();
  const std::shared_ptr<std::vector<uint64_t>> primes = getModulusChain();

  // The top scale S for which squaring and rescaling from the top down returns
  // to S at chain index 0: S = prod_{i=1..L} q_i^(2^(i-1) / (2^L - 1)).
  // With no rescale in the chain (top 0) the fractional precision stays.
  double topScale = getDefaultScale();
  if (top > 0) {
    topScale = 1.0;
    // For top 2 the scale is q_1^(1/3) * q_2^(2/3). Going down, S^2 / q_2 squared and divided by
    // q_1 is S^4 / (q_2^2 * q_1), which equals S again. The exponents sum to 1, so S is a weighted
    // geometric mean of the primes, and taking powers one by one avoids the overflow a plain
    // product could cause.
    const double denominator = std::ldexp(1.0, top) - 1.0;
    for (int i = top; i >= 1; --i)
      topScale *= std::pow(static_cast<double>(primes->at(i)), std::ldexp(1.0, i - 1) / denominator);
  }

  std::vector<double> table(static_cast<size_t>(top) + 1);
  table[top] = topScale;
  // Entry k - 1 is the scale left when two values at the scale of index k are multiplied and then
  // rescaled by prime k. Each entry depends on the one above, so the loop has to run downwards.
  for (int k = top; k >= 1; --k)
    table[k - 1] = table[k] * table[k] / static_cast<double>(primes->at(k));
  requireUsableAccurateScales(table);
  // From here on the default scale is the top scale and usually no exact power of two, which is
  // why the reports round its logarithm.
  setDefaultScale(topScale);
  state.accurateScalesTable = std::move(table);
}

double SealCkksContext::getAccurateScale(int chainIndex) const
{
  // Works only on an initialised context with accurate scaling on; index 0 is the lowest level and
  // getTopChainIndex the highest.
  if (state.sealContext == nullptr)
    throw std::runtime_error("This context has not been initialized");
  if (!getUseAccurateScaling())
    throw std::runtime_error("Accurate scaling is not enabled");
  const std::vector<double>& accurateScalesTable = state.accurateScalesTable;
  always_assert((chainIndex >= 0) && (chainIndex <= getTopChainIndex()));
  // Spelled out so that the message shows the condition as written; the two
  // sides differ in signedness.
  if (accurateScalesTable.size() != static_cast<size_t>(getTopChainIndex() + 1))
    always_assert_fail("accurateScalesTable.size() == (getTopChainIndex() + 1)", __FILE__,
                       __LINE__, __func__);
  return accurateScalesTable[chainIndex];
}

bool SealCkksContext::isAccurateScale(double scale, int chainIndex) const
{
  const double accurate = getAccurateScale(chainIndex);
  // The tolerance is relative, with a floor for scales below 1. Near 2^40 it is about 2^-12, the
  // distance between neighbouring doubles there, so little more than a rounding difference in the
  // last bit is forgiven.
  const double bound = std::max({1.0, std::fabs(accurate), std::fabs(scale)}) * 0x1p-52;
  return std::fabs(scale - accurate) < bound;
}

void SealCkksContext::setUseAccurateScaling(bool use)
{
  // The flag is read while the keys and the table are built, so changing it later would leave it
  // at odds with the table.
  if (isInitialized())
    throw std::runtime_error("This context is already initialized");
  state.useAccurateScaling = use;
}

// ----- Chain indexes -----

seal::parms_id_type SealCkksContext::getParmsId(int chainIndex) const
{
  validateSealContext();
  // SEAL links its levels from the key level down to the last one, which is chain index 0, so
  // counting up means following the previous links. The walk ends in null once it passes the key
  // level, which sits one above the top chain index.
  std::shared_ptr<const seal::SEALContext::ContextData> level = state.sealContext->last_context_data();
  for (int i = 0; i < chainIndex; ++i) {
    level = level->prev_context_data();
    if (level == nullptr)
      throw std::invalid_argument("illegal chain index count");
  }
  return level->parms_id();
}

int SealCkksContext::getBitCountAtChainIndex(int chainIndex) const
{
  // Primes are stored from chain index 0 upwards, with the key switching prime after the top one.
  // An index outside the list makes at() throw.
  return getEncryptionParameters().coeff_modulus().at(chainIndex).bit_count();
}

int SealCkksContext::getTotalBitCountAtChainIndex(int chainIndex) const
{
  // Counts the primes still present at that level. With sizes {50, 40, 40, 50} index 1 gives 90
  // and the top index 2 gives 130; the key switching prime is not part of it.
  const std::vector<seal::Modulus>& primes = getEncryptionParameters().coeff_modulus();
  int total = 0;
  for (int i = 0; i <= chainIndex; ++i)
    total += primes.at(i).bit_count();
  return total;
}

// ----- SEAL objects -----

void SealCkksContext::validateSealContext() const
{
  // The evaluator, encoder and parameters are set up together with the SEAL context, so this one
  // test covers their getters too. The encryptor, the decryptor and the keys can be absent in a
  // ready context and have tests of their own.
  if (state.sealContext == nullptr)
    throw std::runtime_error("Context not set");
}

std::shared_ptr<const seal::SEALContext::ContextData> SealCkksContext::keyContextData() const
{
  validateSealContext();
  return state.sealContext->key_context_data();
}

const seal::Encryptor& SealCkksContext::getEncryptor() const
{
  // Present only if the requirement asked for encryption, as it needs the public key.
  if (state.encryptor == nullptr)
    throw std::runtime_error("This SealCkksContext doesn't have an encryptor");
  return *state.encryptor;
}

const seal::RelinKeys& SealCkksContext::getRelinKeys() const
{
  if (state.relinKeys == nullptr)
    throw std::runtime_error("This SealCkksContext doesn't have reliniarization keys");
  return *state.relinKeys;
}

const seal::GaloisKeys& SealCkksContext::getGalKeys() const
{
  if (state.galKeys == nullptr)
    throw std::runtime_error("This SealCkksContext doesn't have galois keys");
  return *state.galKeys;
}

const seal::SEALContext& SealCkksContext::getSealContext() const
{
  validateSealContext();
  return *state.sealContext;
}

const std::shared_ptr<seal::SEALContext>& SealCkksContext::getSealContextPtr() const
{
  validateSealContext();
  // Refers to the member itself; a holder that has to outlast this context must copy the pointer.
  return state.sealContext;
}

const seal::Evaluator& SealCkksContext::getEvaluator() const
{
  validateSealContext();
  return *state.evaluator;
}

const seal::CKKSEncoder& SealCkksContext::getCkksEncoder() const
{
  validateSealContext();
  return *state.ckksEncoder;
}

const seal::EncryptionParameters& SealCkksContext::getEncryptionParameters() const
{
  validateSealContext();
  return *state.encryptionParameters;
}

seal::Decryptor& SealCkksContext::getDecryptor() const
{
  // A context read by loadImpl has no decryptor until loadSecretKey succeeds. The reference is not
  // const because decrypting is a non-const operation in SEAL.
  if (state.decryptor == nullptr)
    throw std::runtime_error("This context has no secret key");
  return *state.decryptor;
}

// ----- Factories -----

std::shared_ptr<AbstractCiphertext> SealCkksContext::createAbstractCipher() const
{
  return std::make_shared<SealCkksCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> SealCkksContext::createAbstractPlain() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> SealCkksContext::getEncoder() const
{
  return std::make_shared<SealCkksEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator> SealCkksContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<SealBootstrapEvaluator>(*this, config);
}

std::shared_ptr<HeContext> SealCkksContext::clone() const
{
  // The result is blank: parameters, keys and the accurate scaling choice are not carried over, so
  // it still needs init or a load.
  return std::make_shared<SealCkksContext>();
}

// ----- Figures -----

bool SealCkksContext::hasSecretKey() const
{
  return state.secretKey != nullptr;
}

int SealCkksContext::slotCount() const
{
  return static_cast<int>(getCkksEncoder().slot_count());
}

int SealCkksContext::getTopChainIndex() const
{
  validateSealContext();
  // The first data level lies just below the key level. Prime sizes {50, 40, 40, 50} give 2 here,
  // the multiplication depth, while the key level has index 3.
  return static_cast<int>(state.sealContext->first_context_data()->chain_index());
}

int SealCkksContext::getSecurityLevel() const
{
  return state.securityLevel;
}

std::shared_ptr<std::vector<uint64_t>> SealCkksContext::getModulusChain() const
{
  // Read from the key level because it lists the primes of the whole chain. After dropping the
  // last one, entry k is the prime removed by a rescale from chain index k to k - 1.
  const std::vector<seal::Modulus>& primes = keyContextData()->parms().coeff_modulus();
  auto chain = std::make_shared<std::vector<uint64_t>>();
  // The last prime of the key level is the special prime of key switching.
  for (size_t i = 0; i + 1 < primes.size(); ++i)
    chain->push_back(primes[i].value());
  return chain;
}

std::string SealCkksContext::getLibraryName() const
{
  return SEAL_LIBRARY_NAME;
}

std::string SealCkksContext::getSchemeName() const
{
  return CKKS_SCHEME_NAME;
}

std::vector<double> SealCkksContext::getMaxAllowedValues() const
{
  validateInit();
  // Rounding matters for both figures: a 50-bit prime lies just below 2^50, and truncation would
  // make it 49.
  const int scaleBits = static_cast<int>(roundedLog2(getDefaultScale()));
  const int firstPrimeBits = static_cast<int>(roundedLog2(static_cast<double>(getModulusChain()->at(0))));
  std::vector<double> maxValues;
  // With a first prime of 50 bits and a scale of 2^40, index 0 allows 2^(50 - 40 - 2) - 1 = 255.
  // Each higher index adds another 40 bits, counting a middle prime as large as the scale.
  for (int c = 0; c <= getTopChainIndex(); ++c)
    maxValues.push_back(std::ldexp(1.0, firstPrimeBits - scaleBits - 2 + c * scaleBits) - 1.0);
  return maxValues;
}

int SealCkksContext::getMinSupportedNumSlots() const
{
  return MIN_SUPPORTED_NUM_SLOTS;
}

int SealCkksContext::getMaxSupportedNumSlots() const
{
  return MAX_SUPPORTED_NUM_SLOTS;
}

bool SealCkksContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

// ----- Bootstrapping queries -----

int SealCkksContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return 0;
}

int SealCkksContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const BootstrapConfig& config = getBootstrapConfig();
  // An explicitly configured target wins; -1 means none was set, and the index then follows from
  // the expected cost in levels.
  if (config.targetChainIndex != -1)
    return config.targetChainIndex;
  return getTopChainIndex() - SealBootstrapUtils::getExpectedBSCost(config, slotCount());
}

BootstrapConfig SealCkksContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  validateNotInit();
  req.assertComplete();
  always_assert(req.bootstrappable);
  always_assert(!req.bootstrapConfig.has_value());
  // Never holds here: a bootstrappable requirement is not feasible.
  always_assert(isConfigRequirementFeasible(req));
  BootstrapConfig config;
  config.minChainIndexForBootstrapping = 0;
  config.targetChainIndex =
    req.multiplicationDepth - SealBootstrapUtils::getExpectedBSCost(config, req.numSlots);
  return config;
}

// ----- Persistence -----

void SealCkksContext::assertSavePublicFunctionsSupported(const PublicFunctions& toSave) const
{
  HeContext::assertSavePublicFunctionsSupported(toSave);
  // The Galois keys are written as one object that is not split up here. A save therefore either
  // leaves them out altogether or asks for the same conjugation and rotation steps the context
  // has.
  if (!asksForGaloisKeys(toSave))
    return;
  const PublicFunctions& own = getPublicFunctions();
  if (toSave.conjugate != own.conjugate || !toSave.sameRotationSteps(own))
    throw std::invalid_argument("SealCkksContext does not support saving a non-trivial subset "
                                "of the conjugation and rotation keys");
}

void SealCkksContext::saveImpl(std::ostream& out, const PublicFunctions& toSave) const
{
  // The order of writes is a format shared with readBody: base part, parameters, scale, level, the
  // requested keys, then the accurate scaling flag and table. A change here needs the same change
  // there. The secret key is not included; saveSecretKey writes it separately.
  HeContext::saveImpl(out, toSave);
  getEncryptionParameters().save(out, seal::compr_mode_type::none);
  BinIoUtils::writeDouble(out, getDefaultScale());
  BinIoUtils::writeInt32(out, state.securityLevel);

  const std::shared_ptr<seal::PublicKey>& publicKey = state.publicKey;
  const std::shared_ptr<seal::RelinKeys>& relinKeys = state.relinKeys;
  const std::shared_ptr<seal::GaloisKeys>& galKeys = state.galKeys;
  if (toSave.encrypt) {
    always_assert(publicKey != nullptr);
    publicKey->save(out, seal::compr_mode_type::none);
  }
  if (toSave.relinearize) {
    always_assert(relinKeys != nullptr);
    relinKeys->save(out, seal::compr_mode_type::none);
  }
  if (asksForGaloisKeys(toSave)) {
    always_assert(galKeys != nullptr);
    galKeys->save(out, seal::compr_mode_type::none);
  }

  // No table length is written, since the reader derives it from the multiplication depth.
  BinIoUtils::writeBool(out, getUseAccurateScaling());
  if (getUseAccurateScaling())
    for (int c = 0; c <= getTopChainIndex(); ++c)
      BinIoUtils::writeDouble(out, getAccurateScale(c));
}

void SealCkksContext::loadImpl(std::istream& in)
{
  if (state.sealContext != nullptr)
    throw std::runtime_error("This context is already initialized");
  // The body is read into a separate state and installed only when all of it
  // is read and checked; on failure the HeContext part is put back as well.
  Snapshot before = takeSnapshot();
  try {
    // Has to come first: readBody takes the slot count, the depth and the list of expected keys
    // from the requirement this call restores.
    HeContext::loadImpl(in);
    State loaded;
    const double scale = readBody(in, loaded);
    setDefaultScale(scale);
    // Replaces the state as a whole, so an accurate scaling choice made before the load gives way
    // to the one in the stream.
    state = std::move(loaded);
    initBootstrapEvaluator();
  } catch (...) {
    restoreSnapshot(std::move(before));
    throw;
  }
}

namespace {

double readScale(std::istream& in)
{
  // The stream is tested before the value, so a short input is reported as such and not as a bad
  // scale. Zero, negative, infinite and NaN scales are refused for the default scale and for each
  // table entry alike.
  const double scale = BinIoUtils::readDouble(in);
  requireReadable(in, "context");
  if (!std::isfinite(scale) || scale <= 0)
    throw std::runtime_error("Failed to load SEAL CKKS context: invalid scale");
  return scale;
}

} // namespace

double SealCkksContext::readBody(std::istream& in, State& loaded) const
{
  // Writes only to the passed State, never to this object, so an exception at any point loses
  // nothing but the partly built copy.
  auto parameters = std::make_shared<seal::EncryptionParameters>();
  parameters->load(in);
  if (parameters->scheme() != seal::scheme_type::ckks)
    throw std::runtime_error("Failed to load SEAL CKKS context: the parameters are not CKKS");
  const double scale = readScale(in);
  const int32_t level = BinIoUtils::readInt32(in);
  requireReadable(in, "context");
  if (!isSupportedSecurityLevel(level))
    throw std::runtime_error("Failed to load SEAL CKKS context: unsupported security level " +
                             std::to_string(level));

  auto sealContext =
    std::make_shared<seal::SEALContext>(*parameters, true, static_cast<seal::sec_level_type>(level));
  // SEALContext does not throw on unusable parameters but records the reason, including a modulus
  // too long for the security level. The levels must not be used before this test.
  if (!sealContext->parameters_set())
    throw std::runtime_error(std::string("Failed to load SEAL CKKS context: ") +
                             sealContext->parameter_error_message());
  // The requirement read before must describe these parameters: its slot
  // count sizes the rotation map and its depth is the top chain index.
  const HeConfigRequirement& req = getHeConfigRequirement();
  // For 4096 slots and depth 2 the degree must be 8192, the top data level 2 and the key level 3.
  // The last condition also ensures that a separate key switching prime exists.
  if (static_cast<size_t>(req.numSlots) * 2 != parameters->poly_modulus_degree() ||
      sealContext->first_context_data()->chain_index() != static_cast<size_t>(req.multiplicationDepth) ||
      sealContext->key_context_data()->chain_index() != static_cast<size_t>(req.multiplicationDepth) + 1)
    throw std::runtime_error(
      "Failed to load SEAL CKKS context: the parameters do not match the requirement");

  const PublicFunctions& functions = req.publicFunctions;
  if (functions.encrypt) {
    loaded.publicKey = std::make_shared<seal::PublicKey>();
    // Loading against the context makes SEAL check that the key fits these parameters, which is
    // why the context is built before any key is read.
    loaded.publicKey->load(*sealContext, in);
  }
  if (functions.relinearize) {
    loaded.relinKeys = std::make_shared<seal::RelinKeys>();
    loaded.relinKeys->load(*sealContext, in);
  }
  if (asksForGaloisKeys(functions)) {
    loaded.galKeys = std::make_shared<seal::GaloisKeys>();
    loaded.galKeys->load(*sealContext, in);
  }
  // No decryptor or key generator is made, since the stream holds no secret key.
  if (loaded.publicKey != nullptr)
    loaded.encryptor = std::make_shared<seal::Encryptor>(*sealContext, *loaded.publicKey);
  loaded.evaluator = std::make_shared<seal::Evaluator>(*sealContext);
  loaded.ckksEncoder = std::make_shared<seal::CKKSEncoder>(*sealContext);

  loaded.useAccurateScaling = BinIoUtils::readBool(in);
  requireReadable(in, "context");
  if (loaded.useAccurateScaling)
    for (int c = 0; c <= req.multiplicationDepth; ++c)
      loaded.accurateScalesTable.push_back(readScale(in));

  loaded.securityLevel = level;
  loaded.encryptionParameters = std::move(parameters);
  // Moved last, because the keys and worker objects above are built from these two local pointers.
  loaded.sealContext = std::move(sealContext);
  return scale;
}

void SealCkksContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  // Checked before anything is written, so a refused save writes nothing.
  const std::optional<Seed>& seedArray = state.seedArray;
  // A context whose secret key was loaded in full has no seed, and so cannot save in the short
  // form.
  if (seedOnly)
    always_assert(seedArray.has_value());
  HeContext::saveSecretKey(out, seedOnly);
  if (seedOnly) {
    // Writes eight 64-bit words, 64 bytes in total, in place of the whole key polynomial;
    // loadSecretKey recomputes the key from them.
    for (uint64_t word : *seedArray)
      BinIoUtils::writeUint64(out, word);
  } else {
    state.secretKey->save(out, seal::compr_mode_type::zstd);
  }
}

void SealCkksContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  // Replacing a key could leave it out of step with the public keys, so only a context without one
  // accepts it. The parameters must already be there, as both forms below depend on them.
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  validateSealContext();
  HeContext::loadSecretKey(in, seedOnly);

  // Built aside: a failed load leaves the context without a secret key.
  std::optional<Seed> seed;
  std::shared_ptr<seal::SecretKey> key;
  if (seedOnly) {
    seed.emplace();
    for (uint64_t& word : *seed)
      word = BinIoUtils::readUint64(in);
    requireReadable(in, "secret key");
    // Repeats the derivation used in initHelper, so the result is the original key as long as the
    // parameters are the same.
    key = createSecretKey(getEncryptionParameters(), sealSecurityLevel(), *seed);
  } else {
    key = std::make_shared<seal::SecretKey>();
    key->load(*state.sealContext, in);
  }
  // The last step that can fail on the key itself, done before any member changes.
  auto decryptor = std::make_shared<seal::Decryptor>(*state.sealContext, *key);

  // Stays empty after loading a full key, which later makes saveSecretKey refuse the seed-only
  // form.
  state.seedArray = seed;
  if (seed.has_value())
    explicit_bzero(seed->data(), sizeof(Seed));
  state.secretKey = std::move(key);
  state.decryptor = std::move(decryptor);
}

// ----- Signature, measures and reports -----

std::string SealCkksContext::getSignature() const
{
  return state.signature;
}

void SealCkksContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (!isInitialized())
    return;
  out << "PolyDegree=" << getEncryptionParameters().poly_modulus_degree() << std::endl;
  out << "SecurityLevel=" << getSecurityLevel() << std::endl;
  out << "Default scale=2^" << roundedLog2(getDefaultScale()) << std::endl;
}

std::map<std::string, int64_t> SealCkksContext::getEstimatedMeasures() const
{
  // The figures come from a JSON resource and not from this object, so they are available before
  // init and are read again on each call.
  const std::string path = getResourcesDir() + "/optimizer/seal.json";
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("SEAL measures file not found at: " + path);
  return FileUtils::readFile(path, std::ios::binary, std::ios::badbit | std::ios::failbit,
                             [](std::istream& in) {
                               JsonWrapper json;
                               json.load(in);
                               return json.getAsIntMap();
                             });
}

void SealCkksContext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (state.sealContext == nullptr) {
    printFlushedLine(out, "uninitialized SEAL CKKS context");
    return;
  }
  // Relies on the order of the verbosity values: up to regular one line is printed, above it the
  // full table, and from extra detailed on also the modulus product.
  if (verbosity <= VERBOSITY_REGULAR) {
    out << "context SealCkksContext";
    if (!title.empty())
      out << " " << title;
    out << ": slots=" << slotCount() << ", security=" << getSecurityLevel() << std::endl;
    return;
  }

  // Reports the key level, so the key switching prime is counted. A chain of depth 2 is shown with
  // chain index 3 and four primes.
  const auto keyLevel = keyContextData();
  const seal::EncryptionParameters& parameters = keyLevel->parms();
  const std::vector<seal::Modulus>& primes = parameters.coeff_modulus();
  printFlushedLine(out, RULE);
  printFlushedLine(out, title.empty() ? "SEAL-CKKS-SDK Context" : "SEAL-CKKS-SDK Context: " + title);
  printFlushedLine(out, RULE);
  out << "polyDegree                   : " << parameters.poly_modulus_degree() << std::endl;
  out << "Default scale                : 2^" << roundedLog2(getDefaultScale()) << std::endl;
  out << "slots                        : " << slotCount() << std::endl;
  out << "SecurityLevel                : " << getSecurityLevel() << std::endl;
  out << "chain index                  : " << keyLevel->chain_index() << std::endl;
  out << "coeff_modulus_size           : " << primes.size() << std::endl;
  out << "total_coeff_modulus_bit_count: " << keyLevel->total_coeff_modulus_bit_count() << std::endl;
  out << "modulusChainBits={";
  for (const seal::Modulus& prime : primes)
    out << " " << prime.bit_count();
  out << " }" << std::endl;
  out << "coeff_modulus={";
  for (size_t i = 0; i < primes.size(); ++i)
    out << (i > 0 ? "," : "") << " " << primes[i].value();
  out << " }" << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    // The product of all primes, least significant word first.
    out << "total_coeff_modulus={";
    // SEAL stores the product in as many 64-bit words as there are primes, which is enough since
    // each prime is below 2^64.
    for (size_t i = 0; i < primes.size(); ++i)
      out << (i > 0 ? "," : "") << " " << keyLevel->total_coeff_modulus()[i];
    out << " }" << std::endl;
  }
  printFlushedLine(out, RULE);
}

void SealCkksContext::print(std::ostream& out) const
{
  if (state.sealContext == nullptr) {
    out << "Context not set";
    return;
  }
  const auto keyLevel = keyContextData();
  const seal::EncryptionParameters& parameters = keyLevel->parms();
  if (parameters.scheme() != seal::scheme_type::ckks)
    throw std::runtime_error("expecting CKKS");
  out << "CKKS" << std::endl;
  out << "\tpoly_modulus_degree: " << parameters.poly_modulus_degree() << std::endl;
  // Both the total and the listed sizes include the key switching prime, so the total is larger
  // than what a ciphertext at the top index uses.
  out << "\tcoeff_modulus size: " << keyLevel->total_coeff_modulus_bit_count() << " (";
  const std::vector<seal::Modulus>& primes = parameters.coeff_modulus();
  for (size_t i = 0; i < primes.size(); ++i)
    out << (i > 0 ? " + " : "") << primes[i].bit_count();
  out << ") bits" << std::endl;
  out << "\tslot count: " << slotCount() << std::endl;
}

// ----- Registration -----

namespace {

// The variable exists only so that the call runs during static initialisation. The name strings at
// the top are defined earlier in the same file and are therefore already constructed should the
// registration ask for them.
const bool sealCkksRegistered = HeContext::internalRegisterContext(new SealCkksContext());

} // namespace

} // namespace vostrine
