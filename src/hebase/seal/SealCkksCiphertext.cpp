/*
 * Performs CKKS arithmetic on one SEAL ciphertext with the context's evaluator and keys. In-place
 * methods overwrite the ciphertext, while the get forms write straight into a new one from
 * newResult, which saves copying the source first. Raw multiplications stop after the evaluator's
 * step; the full ones relinearise where needed and then rescale. Rescaling passes through
 * followRescaleRule, which settles the recorded scale, and chain index changes rely on the same
 * accurate scaling. Sums of products are computed in parallel units by computeSums, or by the base
 * class loop when the operands do not fit.
 */
#include "hebase/seal/SealCkksCiphertext.h"

#include "hebase/impl/BackendOperand.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/seal/SealCkksRotationSource.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vostrine {

SealCkksCiphertext::SealCkksCiphertext(const SealCkksContext& he)
    : AbstractCiphertext(he), he(he), ciphertext(seal::MemoryManager::GetPool())
{
}

SealCkksCiphertext::SealCkksCiphertext(const SealCkksCiphertext& src) = default;

SealCkksCiphertext::~SealCkksCiphertext() = default;

const SealCkksCiphertext& SealCkksCiphertext::castCiphertext(const AbstractCiphertext& other) const
{
  return backendOperand<const SealCkksCiphertext>(he, other);
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::doClone() const
{
  VostrineTimer timer("SealCkksCipher::doClone");
  return std::make_shared<SealCkksCiphertext>(*this);
}

// ----- Persistence -----

std::streamoff SealCkksCiphertext::save(std::ostream& out) const
{
  VostrineTimer timer("SealCkksCipher::save");
  // The engine checks each of its writes and returns the bytes written.
  return ciphertext.save(out, seal::compr_mode_type::none);
}

std::streamoff SealCkksCiphertext::load(std::istream& in)
{
  VostrineTimer timer("SealCkksCipher::load");
  // Remembered so that the result is the distance the stream advanced, not a size computed from
  // the ciphertext.
  const std::streamoff start = inPosition(in);
  // SEAL bounds and checks everything it reads; loading aside keeps this
  // ciphertext unchanged when it refuses.
  seal::Ciphertext loaded(seal::MemoryManager::GetPool());
  loaded.load(he.getSealContext(), in);
  ciphertext = std::move(loaded);
  return inPosition(in) - start;
}

// ----- Ciphertext arithmetic -----

void SealCkksCiphertext::add(const AbstractCiphertext& other)
{
  // An addition neither adds polynomials beyond the larger operand nor multiplies scales, so
  // nothing needs to follow the raw step.
  TimerSection section("SealCkksCipher::add");
  addRaw(other);
}

void SealCkksCiphertext::addRaw(const AbstractCiphertext& other)
{
  TimerSection section("SealCkksCipher::addRaw");
  const SealCkksCiphertext& o = castCiphertext(other);
  VostrineTimer timer("SEAL::add");
  he.getEvaluator().add_inplace(ciphertext, o.ciphertext);
}

void SealCkksCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection section("SealCkksCipher::sub");
  subRaw(other);
}

void SealCkksCiphertext::subRaw(const AbstractCiphertext& other)
{
  const SealCkksCiphertext& o = castCiphertext(other);
  VostrineTimer timer("SEAL::sub");
  he.getEvaluator().sub_inplace(ciphertext, o.ciphertext);
}

// Multiplying two ciphertexts of two polynomials gives three, and their scales multiply.
// Relinearising returns to two polynomials, and rescaling divides by one prime: two scales of 2^40
// give 2^80, then about 2^40 after a 40-bit prime, one chain index lower.
void SealCkksCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSection section("SealCkksCipher::multiply");
  multiplyRaw(other);
  relinearize();
  rescale();
}

void SealCkksCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  const SealCkksCiphertext& o = castCiphertext(other);
  VostrineTimer timer("SEAL::multiply");
  // This ciphertext is operand and destination at once; getMultiplyRaw passes a new destination to
  // the same helper.
  multiplyInto(o, ciphertext);
}

// Runs the product and turns one engine error into a message that names the operand at fault.
// Other errors pass through unchanged.
void SealCkksCiphertext::multiplyInto(const SealCkksCiphertext& o,
                                      seal::Ciphertext& destination) const
{
  try {
    he.getEvaluator().multiply(ciphertext, o.ciphertext, destination);
  } catch (const std::invalid_argument& e) {
    // The library gives no separate exception type for this case, so the text is compared. If its
    // wording differs, the library's own exception reaches the caller.
    if (std::string(e.what()) != "scale out of bounds")
      throw;
    // Tested in this order, so when both operands are at chain index 0 the message names 'this'.
    // When neither is, the scale is out of bounds for another reason and the exception is passed
    // on.
    const bool thisAtZero = getChainIndex() == 0;
    if (!thisAtZero && o.getChainIndex() != 0)
      throw;
    throw std::invalid_argument(std::string("SealCkksCiphertext::multiplyRaw - ") +
                                (thisAtZero ? "'this'" : "'other'") +
                                " ciphertext is at chain index 0. Can't multiply "
                                "ciphertexts once they reach chain index 0.");
  }
}

void SealCkksCiphertext::square()
{
  // The same steps as a multiplication: the square has three polynomials and a squared scale until
  // both are brought back.
  TimerSection section("SealCkksCipher::square");
  squareRaw();
  relinearize();
  rescale();
}

void SealCkksCiphertext::squareRaw()
{
  VostrineTimer timer("SEAL::square");
  he.getEvaluator().square_inplace(ciphertext);
}

// ----- Plaintext operands -----

namespace {

/// An evaluator operation of a ciphertext and a plaintext, for either form
/// of the plaintext.
struct PlainOperation
{
  // Default arguments do not travel with a pointer to member, so the pool is part of the type and
  // applyPlain must pass it.
  void (seal::Evaluator::*withPolynomial)(const seal::Ciphertext&,
                                          const seal::Plaintext&,
                                          seal::Ciphertext&,
                                          seal::MemoryPoolHandle) const;
  void (seal::Evaluator::*withConstant)(const seal::Ciphertext&,
                                        const seal::ConstantPlaintext&,
                                        seal::Ciphertext&) const;
};

// Each table entry pairs the two evaluator functions of one operation, so the in-place and
// out-of-place methods share applyPlain and cannot choose differently between the forms.
constexpr PlainOperation ADD_PLAIN{&seal::Evaluator::add_plain,
                                   &seal::Evaluator::add_plain_constant};
constexpr PlainOperation SUB_PLAIN{&seal::Evaluator::sub_plain,
                                   &seal::Evaluator::sub_plain_constant};
constexpr PlainOperation MULTIPLY_PLAIN{&seal::Evaluator::multiply_plain,
                                        &seal::Evaluator::multiply_plain_constant};

/// encrypted op plain into destination, which may be encrypted: a constant by
/// its words, which give the polynomial's results in one pass.
void applyPlain(const SealCkksContext& he,
                const PlainOperation& op,
                const seal::Ciphertext& encrypted,
                const AbstractPlaintext& plain,
                seal::Ciphertext& destination)
{
  const SealCkksPlaintext& p = backendOperand<const SealCkksPlaintext>(he, plain);
  const seal::Evaluator& evaluator = he.getEvaluator();
  // The choice depends on the plaintext alone; callers need not know which form the encoder
  // produced.
  if (p.isConstant()) {
    (evaluator.*op.withConstant)(encrypted, p.getConstant(), destination);
    return;
  }
  // The polynomial is lent to the callback, so it is used there and no reference to it is kept.
  p.withPolynomial([&](const seal::Plaintext& polynomial) {
    (evaluator.*op.withPolynomial)(encrypted, polynomial, destination,
                                   seal::MemoryManager::GetPool());
  });
}

} // namespace

void SealCkksCiphertext::addPlain(const AbstractPlaintext& plain)
{
  TimerSection section("SealCkksCipher::addPlain");
  addPlainRaw(plain);
}

void SealCkksCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  VostrineTimer timer("SealCkksCipher::addPlainRaw");
  // Source and destination are the same object here, which makes the operation in place.
  applyPlain(he, ADD_PLAIN, ciphertext, plain, ciphertext);
}

void SealCkksCiphertext::subPlain(const AbstractPlaintext& plain)
{
  TimerSection section("SealCkksCipher::subPlain");
  subPlainRaw(plain);
}

void SealCkksCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  VostrineTimer timer("SealCkksCipher::subPlainRaw");
  applyPlain(he, SUB_PLAIN, ciphertext, plain, ciphertext);
}

void SealCkksCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  // A plaintext factor leaves the number of polynomials as it was, so no relinearisation is
  // needed. The scales still multiply, hence the rescale.
  TimerSection section("SealCkksCipher::multiplyPlain");
  multiplyPlainRaw(plain);
  rescale();
}

void SealCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  VostrineTimer timer("SealCkksCipher::multiplyPlainRaw");
  applyPlain(he, MULTIPLY_PLAIN, ciphertext, plain, ciphertext);
}

// ----- Scalars -----

namespace {

/// Small factors are sums of doublings.
bool multipliesByAdditions(int scalar) { return scalar != 0 && scalar >= -4 && scalar <= 6; }

} // namespace

void SealCkksCiphertext::multiplyScalar(int scalar)
{
  TimerSection section("SealCkksCipher::multiplyScalar(int)");
  // The additive range ends at 6 because multiplyByAdditions keeps a single partial sum: 5 = 4 + 1
  // and 6 = 4 + 2 work, but 7 = 4 + 2 + 1 would need two. Zero has no highest bit and takes the
  // encoded path.
  if (multipliesByAdditions(scalar))
    multiplyByAdditions(scalar);
  else
    multiplyPlainRaw(*encodedFactor(scalar));
}

// Additions keep the scale and the chain index: x*v as a sum of doublings.
void SealCkksCiphertext::multiplyByAdditions(int value)
{
  if (value < 0) {
    // Negating first leaves a positive factor for the doublings: -3 times x becomes 3 times -x.
    negate();
    value = -value;
  }
  // Splits the factor into its highest bit and the rest. The rest must be zero or a power of two,
  // otherwise the loop finds no partial sum to keep: 6 gives 4 and 2.
  const auto highBit = static_cast<int>(MathUtils::roundDownToPowerOf2(value));
  const int remainder = value - highBit;
  seal::Ciphertext partial(seal::MemoryManager::GetPool());
  for (int d = 1; d < highBit; d *= 2) {
    // At the top of the loop the ciphertext holds d times x. For 6, d = 1 doubles to 2x; d = 2
    // equals the remainder, so 2x is kept before doubling to 4x, and the final addition gives 6x.
    if (d == remainder)
      partial = ciphertext;
    // Adding the ciphertext to itself doubles it.
    add(*this);
  }
  // Skipped for a power of two, where no partial sum was kept and the empty ciphertext could not
  // be added.
  if (value > highBit)
    he.getEvaluator().add_inplace(ciphertext, partial);
}

// The first step, a negation or a doubling, writes the new ciphertext; the
// others change it in place: x*v = (-x)*(-v) = (2x)*(v/2) (+ x when v is odd).
std::shared_ptr<SealCkksCiphertext> SealCkksCiphertext::multipleByAdditions(int value) const
{
  // A factor of one has no first step that would write a new ciphertext, so this is the one case
  // that copies.
  if (value == 1)
    return std::make_shared<SealCkksCiphertext>(*this);
  // Both calls build their result with newResult, which has already checked its type, so the
  // static cast is enough.
  std::shared_ptr<SealCkksCiphertext> result =
      std::static_pointer_cast<SealCkksCiphertext>(value < 0 ? getNegate() : getAdd(*this));
  // For -3 the negated copy is multiplied by 3. For 5 the doubled copy is multiplied by 5 / 2 = 2,
  // giving 4x, and the odd rest is added below.
  result->multiplyByAdditions(value < 0 ? -value : value / 2);
  if (value > 0 && value % 2 == 1)
    result->add(*this);
  return result;
}

// Scale 1 keeps the scale and the chain index; no rescale is needed.
std::shared_ptr<AbstractPlaintext> SealCkksCiphertext::encodedFactor(int value) const
{
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  // An integer is exact at scale 1, whereas a fraction would be rounded. That is why the double
  // overload keeps the encoder's own scale and pays for it with a rescale.
  encoder->setDefaultScale(1.0);
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  // Encoded at this ciphertext's chain index, since the evaluator needs both operands at the same
  // level.
  encoder->encode(*plain, value, getChainIndex());
  return plain;
}

void SealCkksCiphertext::multiplyScalar(double scalar)
{
  TimerSection section("SealCkksCipher::multiplyScalar(double)");
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  encoder->encode(*plain, scalar, getChainIndex());
  // The full form includes a rescale, so unlike the integer overload this one uses up a chain
  // index.
  multiplyPlain(*plain);
}

// ----- Relinearisation and rescaling -----

void SealCkksCiphertext::relinearize()
{
  VostrineTimer timer("SEAL::relinearize");
  // Needs the relinearisation keys, which switch the third polynomial of a product back onto the
  // first two.
  he.getEvaluator().relinearize_inplace(ciphertext, he.getRelinKeys());
}

void SealCkksCiphertext::rescale()
{
  VostrineTimer timer("SEAL::rescale");
  // Both values are read before the rescale, which changes them: the rule needs the index whose
  // prime is dropped and the scale it divides.
  const int chainIndex = getChainIndex();
  const double scaleBefore = getScale();
  rescaleRaw();
  followRescaleRule(chainIndex, scaleBefore);
}

// Settles the scale recorded after a rescale. With accurate scaling, a scale that passes the
// context's test is set to the exact value for its new chain index, and another one stays as SEAL
// computed it. Otherwise the old scale is divided by a power of two instead of the true prime:
// 2^80 over a 40-bit prime becomes exactly 2^40, so ciphertexts at equal levels keep equal scales.
void SealCkksCiphertext::followRescaleRule(int chainIndexBefore, double scaleBefore)
{
  if (he.getUseAccurateScaling()) {
    if (followsAccurateScaling())
      alignWithAccurateScaling();
  } else {
    setScale(scaleBefore / std::ldexp(1.0, he.getBitCountAtChainIndex(chainIndexBefore)));
  }
}

void SealCkksCiphertext::rescaleRaw()
{
  VostrineTimer timer("SEAL::rescaleRaw");
  he.getEvaluator().rescale_to_next_inplace(ciphertext);
}

// Changes the recorded scale and leaves the residues alone, so the decoded values change by the
// inverse ratio: doubling the scale halves them.
void SealCkksCiphertext::setScale(double scale) { ciphertext.scale() = scale; }

double SealCkksCiphertext::getScale() const { return ciphertext.scale(); }

bool SealCkksCiphertext::followsAccurateScaling() const
{
  always_assert(he.getUseAccurateScaling());
  return he.isAccurateScale(getScale(), getChainIndex());
}

void SealCkksCiphertext::alignWithAccurateScaling()
{
  always_assert(he.getUseAccurateScaling());
  // Setting the scale without touching the residues shifts the values slightly, by the ratio of
  // the two scales; callers make sure that the ratio is close to one.
  setScale(he.getAccurateScale(getChainIndex()));
}

// Changes the scale while keeping the values: the plaintext is 1 at the given scale, so the
// result's scale is the old one times that scale. It does not rescale; setChainIndex does so
// later.
void SealCkksCiphertext::multiplyByOneWithScale(double scale)
{
  VostrineTimer timer("SealCkksCiphertext::multiplyByOneWithScale");
  always_assert(he.getUseAccurateScaling());
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  encoder->setDefaultScale(scale);
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  encoder->encode(*plain, 1, getChainIndex());
  multiplyPlainRaw(*plain);
}

// ----- Rotations and conjugation -----

void SealCkksCiphertext::conjugate() { conjugateRaw(); }

void SealCkksCiphertext::conjugateRaw()
{
  VostrineTimer timer("SEAL::conjugate");
  // Conjugation is a Galois automorphism followed by a key switch, so it needs the Galois keys, as
  // rotations do.
  he.getEvaluator().complex_conjugate_inplace(ciphertext, he.getGalKeys());
}

void SealCkksCiphertext::negate()
{
  VostrineTimer timer("SealCkksCipher::negate");
  he.getEvaluator().negate_inplace(ciphertext);
}

void SealCkksCiphertext::rotate(int n)
{
  // The first key switch works in place, because the destination already holds the source.
  rotateWithKeys(he, n, ciphertext, [this](int step, seal::Ciphertext& destination) {
    he.getEvaluator().rotate_vector_inplace(destination, step, he.getGalKeys());
  });
}

// Carries out a rotation by the context's policy. The caller supplies the first key switch, which
// may read its source from elsewhere, such as a prepared rotation source; later steps work on the
// destination in place.
void SealCkksCiphertext::rotateWithKeys(const SealCkksContext& he,
                                        int n,
                                        seal::Ciphertext& destination,
                                        const FirstKeySwitch& first)
{
  VostrineTimer timer("SealCkksCipher::rotate");
  switch (he.getPublicFunctions().rotate) {
    case NO_ROTATIONS:
      throw std::runtime_error("This SealCkksContext does not support rotations");
    case DEFAULT_ROTATIONS: {
      VostrineTimer rotation("SEAL::rotate");
      // Passed on whole: SEAL splits a step that has no key of its own into steps by powers of
      // two.
      first(n, destination);
      break;
    }
    default: {
      std::vector<int> steps;
      // Finds a sequence of steps with available keys that add up to n, or reports that there is
      // none.
      if (!he.composeRotate(n, steps))
        throw std::runtime_error(
          "The used SealCKKSContext does not support the required rotation.");
      // A rotation by nothing must still fill the destination, which out of place starts without
      // the source's content.
      if (steps.empty())
        steps.push_back(0); // first(0) gives the source itself
      for (size_t i = 0; i < steps.size(); ++i) {
        VostrineTimer rotation("SEAL::rotate");
        // Only the first step reads the source. If 5 is composed of 4 and 1, first rotates by 4
        // into the destination and the evaluator then rotates that by 1.
        if (i == 0)
          first(steps[i], destination);
        else
          he.getEvaluator().rotate_vector_inplace(destination, steps[i], he.getGalKeys());
      }
    }
  }
}

std::shared_ptr<const AbstractRotationSource> SealCkksCiphertext::makeRotationSource() const
{
  // Key switching for a rotation takes exactly two polynomials, so an unrelinearised product gets
  // no source; null tells the caller that there is none.
  if (ciphertext.size() != 2 || he.getPublicFunctions().rotate == NO_ROTATIONS)
    return nullptr;
  return std::make_shared<SealCkksRotationSource>(he, ciphertext);
}

// ----- Chain index -----

void SealCkksCiphertext::setChainIndex(int chainIndex)
{
  TimerSection section("SealCkksCipher::setChainIndex(int)");
  const int current = getChainIndex();
  // Primes that were dropped cannot be brought back, so the index can only fall. The checks come
  // before the ciphertext is touched.
  if (chainIndex > current)
    throw std::runtime_error(
        "can only set the chain index down the prime chain, and asked to go from " +
        std::to_string(current) + " to " + std::to_string(chainIndex));
  if (chainIndex < 0)
    throw std::runtime_error("cannot set the chain index below zero, and asked to set to " +
                             std::to_string(chainIndex));
  if (chainIndex == current)
    return;
  if (he.getUseAccurateScaling() && followsAccurateScaling()) {
    // The multiplication by one uses up the chain index above the target, so
    // that the rescale into the target lands on its accurate scale.
    const double above = he.getAccurateScale(chainIndex + 1);
    // The factor is chosen so that the product has the scale above squared, whatever the present
    // scale. With above = 2^40 and a scale of 2^39 it is 2^41, and 2^39 times 2^41 is 2^80.
    multiplyByOneWithScale(above * above / getScale());
    // Drops the primes between without changing the scale. Going from 8 to 5, the multiplication
    // is at 8, this switches to 6, and the rescale lands on 5. From 6 to 5 there is nothing to
    // drop.
    setChainIndex(he.getParmsId(chainIndex + 1));
    // The raw form is enough, since the exact scale is set right after it.
    rescaleRaw();
    alignWithAccurateScaling();
  } else {
    // Modulus switching alone: primes go, and the values and the recorded scale stay.
    setChainIndex(he.getParmsId(chainIndex));
  }
}

void SealCkksCiphertext::setChainIndex(const std::array<uint64_t, 4>& parmsId)
{
  const int current = getChainIndex();
  if (parmsId == he.getParmsId(current))
    return;
  VostrineTimer timer("SEAL::mod_switch_to");
  // The test for a positive index comes first, so no parameters are looked up for index -1. One
  // level down uses the evaluator's single-step call, further levels its general one.
  if (current > 0 && parmsId == he.getParmsId(current - 1))
    he.getEvaluator().mod_switch_to_next_inplace(ciphertext);
  else
    he.getEvaluator().mod_switch_to_inplace(ciphertext, parmsId);
}

int SealCkksCiphertext::getChainIndex() const
{
  // SEAL returns null for parameters it does not know, as with a ciphertext that has not been
  // filled yet. Methods that ask for the chain index therefore throw on an empty ciphertext.
  auto contextData = he.getSealContext().get_context_data(ciphertext.parms_id());
  if (!contextData)
    throw std::runtime_error(
        "SealCkksCiphertext: the ciphertext is empty or not of this context");
  return static_cast<int>(contextData->chain_index());
}

void SealCkksCiphertext::remod(int) {}

int SealCkksCiphertext::slotCount() const { return he.slotCount(); }

bool SealCkksCiphertext::isEmpty() const { return ciphertext.size() == 0; }

bool SealCkksCiphertext::isTransparent() const
{
  VostrineTimer timer("SealCkksCiphertext::isTransparent");
  return ciphertext.is_transparent();
}

// Residues add and subtract exactly modulo each prime.
bool SealCkksCiphertext::addsInPlaceSafely(const AbstractCiphertext& other) const
{
  const auto* o = dynamic_cast<const SealCkksCiphertext*>(&other);
  // Contexts are compared by address: two contexts with equal parameters still count as different.
  return o != nullptr && &o->he == &he && he.getEvaluator().can_add_inplace(ciphertext, o->ciphertext);
}

int64_t SealCkksCiphertext::getEstimatedMemoryUsageBytes() const
{
  // An empty ciphertext has no level and holds nothing.
  if (isEmpty())
    return 0;
  // A polynomial has twice as many coefficients as slots, and each takes 8 bytes per prime, hence
  // 16. With 8192 slots at chain index 3 that is 8192 * 4 * 16 = 524288 bytes, or 1 MiB for two
  // polynomials. The 64-bit first factor keeps the product from overflowing an int.
  const int64_t perPolynomial = int64_t{slotCount()} * (getChainIndex() + 1) * 16;
  return perPolynomial * static_cast<int64_t>(ciphertext.size());
}

// ----- Out-of-place forms -----

bool SealCkksCiphertext::sumsPlainProductsAtOnce(const AbstractPlaintext& weight) const
{
  const auto* p = dynamic_cast<const SealCkksPlaintext*>(&weight);
  return p != nullptr && &p->getHeContext() == &he;
}

namespace {

/// Words of a prime one worker computes for all outputs at once: each such
/// block reads its part of every input once.
constexpr std::size_t PRODUCT_SUM_CHUNK_WORDS = 1024;

} // namespace

// Builds the outputs of a sum object and fills them in units. It needs output_count, shape,
// word_count, prime_count and compute from its argument, so plaintext, constant and ciphertext
// sums share it.
template <typename Sums>
std::vector<std::shared_ptr<AbstractCiphertext>> SealCkksCiphertext::computeSums(const Sums& sums,
                                                                                 bool parallel) const
{
  std::vector<std::shared_ptr<SealCkksCiphertext>> results(sums.output_count());
  std::vector<seal::Ciphertext*> destinations(results.size());
  for (size_t o = 0; o < results.size(); ++o) {
    results[o] = newResult();
    // Shaped here, before the parallel part, so that the workers write into storage that is
    // already in place.
    sums.shape(o, results[o]->ciphertext);
    destinations[o] = &results[o]->ciphertext;
  }
  // Units of a prime and a chunk of words, every output in each.
  const std::size_t n = sums.word_count();
  const std::size_t chunk = std::min(n, PRODUCT_SUM_CHUNK_WORDS);
  // Rounded up, so a shorter last chunk still gets a unit. With 16384 words there are 16 chunks,
  // and three primes make 48 units.
  const std::size_t chunks = (n + chunk - 1) / chunk;
  parallelFor(sums.prime_count() * chunks, parallel, [&](std::size_t unit) {
    // With 16 chunks, unit 35 is prime 35 / 16 = 2 and chunk 3, which starts at word 3072. Units
    // cover separate words, so they can run in parallel without locks.
    const std::size_t prime = unit / chunks;
    const std::size_t begin = (unit % chunks) * chunk;
    sums.compute(destinations.data(),
                 {0, results.size(), prime, prime + 1, begin, std::min(n, begin + chunk)});
  });
  return {results.begin(), results.end()};
}

std::vector<std::shared_ptr<AbstractCiphertext>> SealCkksCiphertext::getPlainProductSumsRaw(
    const std::vector<const AbstractCiphertext*>& inputs,
    const std::vector<const AbstractPlaintext*>& weights,
    bool parallel) const
{
  VostrineTimer timer("SealCkksCipher::getPlainProductSumsRaw");
  // One weight of another kind or context sends the whole call to the loop. The same test answers
  // sumsPlainProductsAtOnce, so the announcement and the behaviour agree.
  if (!std::all_of(weights.begin(), weights.end(),
                   [&](const AbstractPlaintext* w) { return sumsPlainProductsAtOnce(*w); }))
    return AbstractCiphertext::getPlainProductSumsRaw(inputs, weights, parallel);
  std::vector<const seal::Ciphertext*> encrypted;
  for (const AbstractCiphertext* input : inputs)
    encrypted.push_back(&backendOperand<const SealCkksCiphertext>(he, *input).ciphertext);
  // Inputs of several sizes (or levels) take the loop, which adds them as they are.
  const auto differs = [&](const seal::Ciphertext* c) {
    // Compared with the first input; with no inputs the lambda is not called, so element 0 is not
    // read.
    return c->size() != encrypted[0]->size() || c->parms_id() != encrypted[0]->parms_id();
  };
  if (std::any_of(encrypted.begin(), encrypted.end(), differs))
    return AbstractCiphertext::getPlainProductSumsRaw(inputs, weights, parallel);
  std::vector<const SealCkksPlaintext*> plains;
  for (const AbstractPlaintext* weight : weights)
    plains.push_back(&dynamic_cast<const SealCkksPlaintext&>(*weight));
  const auto isConstant = [](const SealCkksPlaintext* p) { return p->isConstant(); };
  std::vector<std::shared_ptr<AbstractCiphertext>> made;
  // The two sum classes take a uniform list of one form of plaintext, so the weights must be all
  // constants or all polynomials.
  if (std::all_of(plains.begin(), plains.end(), isConstant)) {
    std::vector<const seal::ConstantPlaintext*> constants;
    for (const SealCkksPlaintext* plain : plains)
      constants.push_back(&plain->getConstant());
    made = computeSums(seal::ConstantProductSums(he.getSealContext(), encrypted, constants), parallel);
  } else if (std::none_of(plains.begin(), plains.end(), isConstant)) {
    std::vector<const seal::Plaintext*> polynomials;
    for (const SealCkksPlaintext* plain : plains)
      polynomials.push_back(&plain->getPolynomial());
    made = computeSums(seal::PlainProductSums(he.getSealContext(), encrypted, polynomials), parallel);
  } else {
    // Constants beside polynomials: the loop.
    return AbstractCiphertext::getPlainProductSumsRaw(inputs, weights, parallel);
  }
  // The loop encrypts transparent products afresh: its sum of all-zero
  // weights is an encryption of zero, never transparent.
  for (const auto& result : made)
    result->encryptZeroIfTransparent();
  return made;
}

bool SealCkksCiphertext::sumsProductsAtOnce(const AbstractCiphertext& weight) const
{
  const auto* c = dynamic_cast<const SealCkksCiphertext*>(&weight);
  return c != nullptr && &c->he == &he;
}

std::vector<std::shared_ptr<AbstractCiphertext>> SealCkksCiphertext::getProductSumsRaw(
    const std::vector<const AbstractCiphertext*>& inputs,
    const std::vector<const AbstractCiphertext*>& weights,
    bool parallel) const
{
  VostrineTimer timer("SealCkksCipher::getProductSumsRaw");
  // The qualified name calls the base class version directly; a virtual call would come back here
  // without end.
  const auto loop = [&] { return AbstractCiphertext::getProductSumsRaw(inputs, weights, parallel); };
  if (inputs.empty() || !std::all_of(weights.begin(), weights.end(), [&](const AbstractCiphertext* w) {
        return sumsProductsAtOnce(*w);
      }))
    return loop();
  std::vector<const seal::Ciphertext*> encrypted;
  for (const AbstractCiphertext* input : inputs)
    encrypted.push_back(&backendOperand<const SealCkksCiphertext>(he, *input).ciphertext);
  std::vector<const seal::Ciphertext*> factors;
  for (const AbstractCiphertext* weight : weights)
    factors.push_back(&dynamic_cast<const SealCkksCiphertext&>(*weight).ciphertext);
  // Operands of other sizes or levels take the loop, which multiplies and
  // adds them as they are.
  const auto differs = [&](const seal::Ciphertext* c) {
    // Inputs and weights alike must have two polynomials and the level of the first input, which
    // exists because an empty list has already left.
    return c->size() != 2 || c->parms_id() != encrypted[0]->parms_id();
  };
  if (std::any_of(encrypted.begin(), encrypted.end(), differs) ||
      std::any_of(factors.begin(), factors.end(), differs))
    return loop();
  // The optional lets the object be built inside the try block and used after it. Only refusals at
  // construction lead to the loop; errors from the computation itself reach the caller.
  std::optional<seal::CiphertextProductSums> sums;
  try {
    sums.emplace(he.getSealContext(), encrypted, factors);
  } catch (const std::invalid_argument&) {
    // What the engine refuses, the loop refuses with the library's messages.
    return loop();
  }
  std::vector<std::shared_ptr<AbstractCiphertext>> made = computeSums(*sums, parallel);
  // The loop's additions encrypt a transparent sum afresh; a single product
  // is not added.
  if (inputs.size() > 1) {
    for (const auto& result : made)
      result->encryptZeroIfTransparent();
  }
  return made;
}

// Makes an empty ciphertext for an out-of-place result. The context creates it, and the cast
// checks that it is of this class, so callers can write to it without a test.
std::shared_ptr<SealCkksCiphertext> SealCkksCiphertext::newResult() const
{
  const std::shared_ptr<AbstractCiphertext> made = he.createAbstractCipher();
  std::shared_ptr<SealCkksCiphertext> result = std::dynamic_pointer_cast<SealCkksCiphertext>(made);
  if (!result)
    throw std::logic_error("SealCkksCiphertext: the context makes ciphertexts of another kind");
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getAdd(
    const AbstractCiphertext& other) const
{
  TimerSection section("SealCkksCipher::add");
  return getAddRaw(other);
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getAddRaw(
    const AbstractCiphertext& other) const
{
  TimerSection section("SealCkksCipher::addRaw");
  const SealCkksCiphertext& o = castCiphertext(other);
  VostrineTimer timer("SEAL::add");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  // The evaluator writes the sum straight into the new ciphertext, and both operands stay
  // unchanged.
  he.getEvaluator().add(ciphertext, o.ciphertext, result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getSub(
    const AbstractCiphertext& other) const
{
  TimerSection section("SealCkksCipher::sub");
  return getSubRaw(other);
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getSubRaw(
    const AbstractCiphertext& other) const
{
  const SealCkksCiphertext& o = castCiphertext(other);
  VostrineTimer timer("SEAL::sub");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  he.getEvaluator().sub(ciphertext, o.ciphertext, result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getMultiply(
    const AbstractCiphertext& other) const
{
  TimerSection section("SealCkksCipher::multiply");
  // The raw product is a new ciphertext, so relinearising and rescaling it in place leaves this
  // one unchanged.
  std::shared_ptr<AbstractCiphertext> result = getMultiplyRaw(other);
  result->relinearize();
  result->rescale();
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getMultiplyRaw(
    const AbstractCiphertext& other) const
{
  const SealCkksCiphertext& o = castCiphertext(other);
  VostrineTimer timer("SEAL::multiply");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  multiplyInto(o, result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getAddPlain(
    const AbstractPlaintext& plain) const
{
  TimerSection section("SealCkksCipher::addPlain");
  return getAddPlainRaw(plain);
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getAddPlainRaw(
    const AbstractPlaintext& plain) const
{
  VostrineTimer timer("SealCkksCipher::addPlainRaw");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  applyPlain(he, ADD_PLAIN, ciphertext, plain, result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getSubPlain(
    const AbstractPlaintext& plain) const
{
  TimerSection section("SealCkksCipher::subPlain");
  return getSubPlainRaw(plain);
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getSubPlainRaw(
    const AbstractPlaintext& plain) const
{
  VostrineTimer timer("SealCkksCipher::subPlainRaw");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  applyPlain(he, SUB_PLAIN, ciphertext, plain, result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getMultiplyPlain(
    const AbstractPlaintext& plain) const
{
  TimerSection section("SealCkksCipher::multiplyPlain");
  std::shared_ptr<AbstractCiphertext> result = getMultiplyPlainRaw(plain);
  // Applied to the new ciphertext, so this one keeps its chain index and scale.
  result->rescale();
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getMultiplyPlainRaw(
    const AbstractPlaintext& plain) const
{
  VostrineTimer timer("SealCkksCipher::multiplyPlainRaw");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  applyPlain(he, MULTIPLY_PLAIN, ciphertext, plain, result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getSquare() const
{
  TimerSection section("SealCkksCipher::square");
  std::shared_ptr<AbstractCiphertext> result = getSquareRaw();
  result->relinearize();
  result->rescale();
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getSquareRaw() const
{
  VostrineTimer timer("SEAL::square");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  he.getEvaluator().square(ciphertext, result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getNegate() const
{
  VostrineTimer timer("SealCkksCipher::negate");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  he.getEvaluator().negate(ciphertext, result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getConjugate() const
{
  VostrineTimer timer("SEAL::conjugate");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  he.getEvaluator().complex_conjugate(ciphertext, he.getGalKeys(), result->ciphertext);
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getRescale() const
{
  VostrineTimer timer("SEAL::rescale");
  std::shared_ptr<SealCkksCiphertext> result = newResult();
  {
    VostrineTimer raw("SEAL::rescaleRaw");
    he.getEvaluator().rescale_to_next(ciphertext, result->ciphertext);
  }
  // This ciphertext was not rescaled, so its own chain index and scale are still the values from
  // before, and no copies need to be taken first as in rescale.
  result->followRescaleRule(getChainIndex(), getScale());
  return result;
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getAddScalar(double scalar) const
{
  return getAddEncodedScalar(scalar);
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getAddScalar(
    const std::complex<double>& scalar) const
{
  return getAddEncodedScalar(scalar);
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getMultiplyScalar(int scalar) const
{
  TimerSection section("SealCkksCipher::multiplyScalar(int)");
  // The same test as in the in-place form, so both take the same path for a given factor and agree
  // in scale and chain index.
  if (!multipliesByAdditions(scalar))
    return getMultiplyPlainRaw(*encodedFactor(scalar));
  return multipleByAdditions(scalar);
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::getMultiplyScalarRaw(double scalar) const
{
  return getMultiplyRawByEncodedScalar(scalar);
}

// ----- Reports -----

void SealCkksCiphertext::printRawContent(std::ostream& out) const
{
  const seal::DynArray<uint64_t>& data = ciphertext.dyn_array();
  // Copied because the printing helper is given a vector, while SEAL keeps the words in its own
  // array type.
  const std::vector<uint64_t> words(data.cbegin(), data.cbegin() + data.size());
  out << "CIPHERTEXT [";
  PrintUtils::printVectorShortened(out, words, false);
  out << " ]";
}

void SealCkksCiphertext::printPolynomials(std::ostream& out) const
{
  const size_t n = ciphertext.poly_modulus_degree();
  const size_t primes = ciphertext.coeff_modulus_size();
  const int shown = getPrintOptions().numPrintedElements;
  out << "ciphertext polynomials: " << std::endl;
  for (size_t p = 0; p < ciphertext.size(); ++p) {
    out << "Poly[" << p << "]:" << std::endl;
    const uint64_t* poly = ciphertext.data(p);
    for (size_t i = 0; i < n; ++i) {
      // -1 prints every coefficient. Otherwise the first ones and the last are printed with a
      // colon line between: with 3 shown out of 8, these are 0, 1, 2 and 7.
      if (shown != -1) {
        if (i == static_cast<size_t>(shown))
          out << ":" << std::endl;
        if (i >= static_cast<size_t>(shown) && i + 1 < n)
          continue;
      }
      out << "coef[" << i << "]=";
      // A polynomial stores all its words for the first prime, then those for the next.
      // Coefficient i under prime j is at j * n + i, so one line gathers its residues: with n = 8,
      // coefficient 2 under prime 1 is word 10.
      for (size_t j = 0; j < primes; ++j)
        out << " " << poly[j * n + i];
      out << std::endl;
    }
    out << std::endl;
  }
}

void SealCkksCiphertext::debugPrint(const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const
{
  VostrineTimer timer("SealCkksCiphertext::debugPrint");
  const PrintOptions& options = getPrintOptions();
  // Tested first, so this option prints the encrypted words at whatever verbosity and nothing is
  // decrypted.
  if (options.printEncryptedContent) {
    printRawContent(out);
    return;
  }
  if (verbosity < VERBOSITY_DETAILED) {
    AbstractCiphertext::debugPrint(title, verbosity, out);
    return;
  }
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  // From here on the report needs decrypted values, unlike the raw print above.
  const std::vector<std::complex<double>> values = encoder->decryptDecodeComplex(*this);
  const double maxValue = slotreport::maxModulus(values);

  PrintUtils::printLargeTitle(out, "SEAL-CKKS Ciphertext", title);
  const double scale = getScale();
  const size_t wordsPerPoly = ciphertext.poly_modulus_degree() * ciphertext.coeff_modulus_size();
  out << "chain index         : " << getChainIndex() << std::endl;
  out << "max value           : " << maxValue << std::endl;
  // The bits that the largest scaled value takes up in the modulus: a maximum of 8 at scale 2^40
  // gives 43.
  out << "bit usage           : " << std::log2(maxValue * scale) << std::endl;
  out << "slots               : " << values.size() << std::endl;
  out << "size (polys)        : " << ciphertext.size() << std::endl;
  out << "scale               : " << scale << " = 2^" << slotreport::logScale(scale) << std::endl;
  out << "poly_modulus_degree_: " << ciphertext.poly_modulus_degree() << std::endl;
  out << "coeff_modulus_size_ : " << ciphertext.coeff_modulus_size() << std::endl;
  out << "is_ntt_form         : " << ciphertext.is_ntt_form() << std::endl;
  out << "data_               : size=" << static_cast<int32_t>(ciphertext.dyn_array().size())
      << " capacity=" << (wordsPerPoly == 0 ? 0 : ciphertext.size_capacity()) << std::endl;

  PrintUtils::printComplexArray(out, values);
  out << std::endl;
  // A factor of 1 would print the same values twice.
  if (options.factor != 1.0)
    PrintUtils::printFactoredComplexArray(out, values, options.factor);
  out << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED)
    printPolynomials(out);

  // Decrypted again without decoding, so that the plaintext can report its own content after the
  // slot values.
  SealCkksPlaintext plain(he);
  encoder->decrypt(plain, *this);
  plain.debugPrint(title + ": plaintext", verbosity, out);
  PrintUtils::printSeparator(out);
}

} // namespace vostrine
