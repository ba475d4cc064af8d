/*
 * Holds one CKKS plaintext in either of two forms, a full polynomial or a constant, and moves it
 * between levels, saves, loads and reports it. The form is decided by whether the constant has
 * words, and the two hold overloads switch it by filling one member and emptying the other. Level,
 * scale and zero tests read whichever form is current, while getPlaintext expands a constant for
 * work that needs coefficients. Moving to another level either switches the modulus in place or
 * decodes and re-encodes through a fresh encoder from the context.
 */
#include "hebase/seal/SealCkksPlaintext.h"

#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vostrine {

// Starts as an empty polynomial: the default constant has no words, so isConstant() is false and
// getChainIndex() throws until something is encoded, loaded or decrypted into it.
SealCkksPlaintext::SealCkksPlaintext(const SealCkksContext& he)
    : AbstractPlaintext(he), heContext(he), plaintext(seal::MemoryManager::GetPool())
{
}

SealCkksPlaintext::SealCkksPlaintext(const SealCkksPlaintext& src) = default;

SealCkksPlaintext::~SealCkksPlaintext() = default;

std::shared_ptr<AbstractPlaintext> SealCkksPlaintext::doClone() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

// ----- Forms -----

seal::Plaintext SealCkksPlaintext::getPlaintext() const
{
  if (!isConstant())
    return plaintext;
  seal::Plaintext built(seal::MemoryManager::GetPool());
  constant.expand(heContext.getSealContext(), built);
  return built;
}

void SealCkksPlaintext::holdPolynomial()
{
  // getPlaintext() finishes building from the constant before hold clears it, so the source words
  // are still there when they are needed.
  if (isConstant())
    hold(getPlaintext());
}

void SealCkksPlaintext::hold(seal::Plaintext&& polynomial)
{
  plaintext = std::move(polynomial);
  // Emptying the constant is what makes isConstant() false; leaving its words would make the
  // level, scale and values come from the old constant.
  constant = seal::ConstantPlaintext();
}

void SealCkksPlaintext::hold(seal::ConstantPlaintext&& constantForm)
{
  constant = std::move(constantForm);
  // Frees the polynomial's memory and keeps the rule that only one form has data.
  plaintext.release();
}

const seal::parms_id_type& SealCkksPlaintext::parmsId() const
{
  // The reference points into the form currently held, so its value changes when hold or a modulus
  // switch replaces that form.
  return isConstant() ? constant.parms_id() : plaintext.parms_id();
}

// ----- Persistence -----

std::streamoff SealCkksPlaintext::save(std::ostream& out) const
{
  // The engine checks each of its writes and returns the bytes written; a
  // constant's record is its polynomial's, byte for byte.
  return withPolynomial([&out](const seal::Plaintext& polynomial) {
    return polynomial.save(out, seal::compr_mode_type::zstd);
  });
}

std::streamoff SealCkksPlaintext::load(std::istream& in)
{
  // Taken before reading, because the return value is the distance the stream moved: from position
  // 100 to 356 gives 256.
  const std::streamoff start = inPosition(in);
  // SEAL bounds and checks what it reads; loading aside keeps this plaintext
  // unchanged when the data is refused.
  seal::Plaintext loaded(seal::MemoryManager::GetPool());
  loaded.load(heContext.getSealContext(), in);
  // A CKKS plaintext with data is always in NTT form at a level of the context.
  if (!loaded.is_ntt_form() && loaded.coeff_count() != 0)
    throw std::logic_error("SealCkksPlaintext::load - plaintext is not in NTT form");
  // A saved constant (a weight tile loaded lazily, say) is held as one again.
  seal::ConstantPlaintext constantForm;
  if (constantForm.assign_if_constant(loaded, heContext.getSealContext()))
    hold(std::move(constantForm));
  else
    hold(std::move(loaded));
  return inPosition(in) - start;
}

// ----- Chain index and scale -----

void SealCkksPlaintext::setChainIndex(int chainIndex)
{
  // Both bounds are checked here because getParmsId is more lenient: it maps a negative index to
  // the last level and accepts top + 1 as the key level.
  if (chainIndex < 0)
    throw std::runtime_error("cannot set the chain index below zero, and asked to set to " +
                             std::to_string(chainIndex));
  const int top = heContext.getTopChainIndex();
  if (chainIndex > top)
    throw std::runtime_error("cannot set the chain index above the top chain index " +
                             std::to_string(top) + ", and asked to set to " +
                             std::to_string(chainIndex));
  // Throws for an empty plaintext, so a level can only be set once there is data.
  const int current = getChainIndex();
  // The scale is left alone here, even if it is not the accurate one for this chain index.
  if (chainIndex == current)
    return;
  // The order of the operands matters: followsAccurateScaling() asserts that accurate scaling is
  // on, so the flag has to be tested first.
  const bool onAccurateTable = heContext.getUseAccurateScaling() && followsAccurateScaling();
  if (onAccurateTable || chainIndex > current) {
    // Going up needs the values themselves; so does landing on the target's
    // accurate scale.
    std::shared_ptr<AbstractEncoder> encoder = heContext.getEncoder();
    const std::vector<std::complex<double>> values = encoder->decodeComplex(*this);
    // The new encoder has no explicit scale, so the result gets the context's scale for the target
    // and a scale set earlier through setScale is not carried over. The values were decoded into
    // their own vector, so overwriting this plaintext is harmless to the input.
    encoder->encode(*this, values, chainIndex);
  } else if (isConstant()) {
    // Switches the constant itself, so it stays in its compact form instead of being expanded.
    heContext.getEvaluator().mod_switch_constant_to_inplace(constant,
                                                            heContext.getParmsId(chainIndex));
  } else {
    // Only downward moves reach this branch. The scale stays as it was: a plaintext at 2^40 moved
    // from chain index 5 to 2 is still at 2^40, over q_0 to q_2.
    heContext.getEvaluator().mod_switch_to_inplace(plaintext, heContext.getParmsId(chainIndex));
  }
}

int SealCkksPlaintext::getChainIndex() const
{
  // An empty plaintext, or one not in NTT form, carries SEAL's zero parameters id, which matches
  // no level and gives a null result.
  auto contextData = heContext.getSealContext().get_context_data(parmsId());
  if (!contextData)
    throw std::runtime_error(
        "SealCkksPlaintext: the plaintext is empty or not of this context");
  return static_cast<int>(contextData->chain_index());
}

void SealCkksPlaintext::setScale(double scale)
{
  // Changes only the recorded scale, not the encoded words, so the decoded values change
  // inversely: 3.0 encoded at 2^40 reads as 1.5 after setScale(2^41).
  if (isConstant())
    constant.scale() = scale;
  else
    plaintext.scale() = scale;
}

double SealCkksPlaintext::getScale() const
{
  return isConstant() ? constant.scale() : plaintext.scale();
}

int SealCkksPlaintext::slotCount() const { return heContext.slotCount(); }

bool SealCkksPlaintext::isAllZeroes() const
{
  // A constant holds no polynomial, yet it is zero only when its words are.
  if (isConstant())
    return constant.is_zero();
  const seal::DynArray<uint64_t>& data = plaintext.dyn_array();
  if (plaintext.coeff_count() == 0 || data.size() == 0)
    return true;
  // The NTT is linear and invertible, so zero words in NTT form mean a zero polynomial. Values too
  // small for the scale, which round to zero coefficients, count as zero too.
  return std::all_of(data.cbegin(), data.cbegin() + data.size(),
                     [](uint64_t word) { return word == 0; });
}

int64_t SealCkksPlaintext::getEstimatedMemoryUsageBytes() const
{
  // An empty plaintext has no level and holds nothing.
  if (!isConstant() && plaintext.coeff_count() == 0)
    return 0;
  // 16 bytes a slot is 8 bytes for each of the N coefficients, times the number of primes at this
  // level: 4096 slots at chain index 2 give 4096 * 3 * 16 = 196608. The count is widened first so
  // the product is computed in 64 bits.
  return int64_t{slotCount()} * (getChainIndex() + 1) * 16;
}

bool SealCkksPlaintext::followsAccurateScaling() const
{
  always_assert(heContext.getUseAccurateScaling());
  return heContext.isAccurateScale(getScale(), getChainIndex());
}

// ----- Report -----

void SealCkksPlaintext::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  if (verbosity < VERBOSITY_DETAILED) {
    AbstractPlaintext::debugPrint(title, verbosity, out);
    return;
  }
  // The report works from decoded slots, so it needs a plaintext with data.
  const std::vector<std::complex<double>> values = heContext.getEncoder()->decodeComplex(*this);
  const double maxValue = slotreport::maxModulus(values);

  PrintUtils::printLargeTitle(out, "SEAL-CKKS Plaintext", title);
  const double scale = getScale();
  out << "chain index        : " << getChainIndex() << std::endl;
  out << "max value          : " << maxValue << std::endl;
  // Size in bits of the largest slot once scaled: a maximum of 8 at scale 2^40 gives 43.
  out << "bit usage          : " << std::log2(maxValue * scale) << std::endl;
  out << "scale              : " << scale << "=2^" << std::log2(scale) << std::endl;
  out << "slots              : " << values.size() << std::endl;
  // Built once here and shared by the NTT figures and the coefficient report below, so a constant
  // is shown as the polynomial it stands for.
  const seal::Plaintext polynomial = getPlaintext();
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "is_ntt_form : " << polynomial.is_ntt_form() << std::endl;
    out << "coeff_count        : " << polynomial.coeff_count() << std::endl;
    out << "data_.size         : " << polynomial.dyn_array().size() << std::endl;
  }
  PrintUtils::printComplexArray(out, values);
  out << std::endl;
  debugPrintPlaintext(heContext.getCkksEncoder(), heContext, polynomial, title, verbosity, out);
  printLongCoefs(getPrintOptions().numPrintedElements, out);
  PrintUtils::printSeparator(out);
}

} // namespace vostrine
