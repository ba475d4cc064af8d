/*
 * Runs a bootstrap as a fixed sequence of stages on one tile and leaves the arithmetic of the
 * transforms and of the real modular reduction to SealBootstrapUtils. The constructor adjusts its
 * own copy of the configuration, rejects unsupported settings and then builds utils from the
 * result, so both work from the same chain-index plan. The real pipeline carries one tile through
 * the stages, the complex one carries the pair that coefficient-to-slot returns. With tracing on,
 * some stages also decrypt the tile in order to print it.
 */
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"
#include "math/MathUtils.h"
#include "math/bootstrap/impl/TraceGuard.h"
#include "math/bootstrap/impl/TraceOutput.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {
uint64_t firstPrimeOf(const HeContext& he);
void checkPlan(const BootstrapConfig& config);
} // namespace

// The members are built first, then the capability is checked: a context
// without CKKS bootstrapping fails whatever the configuration asks. The target
// is resolved after the complex-data adjustment (dense coefficient-to-slot).
SealBootstrapEvaluator::SealBootstrapEvaluator(const HeContext& he,
                                               const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config), utils(), encoder(he), numSlots(he.slotCount()),
      firstPrime(firstPrimeOf(he))
{
  // Only a context that announces CKKS bootstrapping can run it.
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
  if (this->config.range != DEFAULT_RANGE)
    throw std::invalid_argument("Seal supports only default BootstrapRange");
  // These checks come before utils is built, so a plan that cannot work fails without any matrix
  // or layer preparation.
  checkPlan(this->config);
  if (firstPrime == 0)
    throw std::runtime_error("SealBootstrapEvaluator: the context's modulus chain is empty");
  if (this->config.supportComplexData)
    this->config.coef2slotViaFFT = false;
  else if (!this->config.coef2slotViaFFT && this->config.slot2coefViaFFT)
    // The FFT slot-to-coefficient layers expect the bit-reversed slot order
    // of the FFT coefficient-to-slot layers.
    throw std::invalid_argument("!coef2slotViaFFT & slot2coefViaFFT not supported together");
  // The target is what remains once the cost is paid from the top: with both transforms by FFT
  // layers and a top of 20, 20 - 16 = 4. A target given explicitly is kept, and the raise then
  // stops at target + cost, which may lie below the top.
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex =
      he.getTopChainIndex() - SealBootstrapUtils::getExpectedBSCost(this->config, numSlots);
  const TraceGuard guard(traces());
  utils = std::make_unique<SealBootstrapUtils>(he, this->config, firstPrime);
  if (traces()) {
    std::ostringstream signature;
    utils->printSignature(signature);
    traceWrite(signature.str());
  }
}

namespace {

// q, the prime of chain index 0; 0 when the chain is empty (refused above).
uint64_t firstPrimeOf(const HeContext& he)
{
  // Runs in the initializer list, before the capability check. Returning 0 for a null or empty
  // chain instead of throwing lets that check speak first.
  const std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  return chain && !chain->empty() ? chain->front() : 0;
}

// The plan reserves 11 chain indexes for the modular reduction: Chebyshev
// entries above 14 and the reduction's own scaling need more.
void checkPlan(const BootstrapConfig& config)
{
  // Only the upper bound is tested here; a smaller nT passes on to the Chebyshev tables that utils
  // reads.
  if (config.nT > 14)
    throw std::invalid_argument(
      "SealBootstrapEvaluator: nT=" + std::to_string(config.nT) +
      " needs more chain indexes than the bootstrap plan reserves; use 13 or 14");
  if (config.scaleInMod)
    throw std::invalid_argument("SealBootstrapEvaluator: scaleInMod needs three chain indexes "
                                "more than the bootstrap plan reserves");
}

void printRule()
{
  traceWrite(std::string(53, '=') + "\n");
}

void line(const std::string& text)
{
  TraceLine() << text;
}

} // namespace

SealBootstrapEvaluator::~SealBootstrapEvaluator() = default;

bool SealBootstrapEvaluator::traces() const
{
  return config.verbose > VERBOSITY_NONE;
}

// ----- Pipelines -----

void SealBootstrapEvaluator::bootstrap(CTile& c) const
{
  const bool on = traces();
  const TraceGuard guard(on);
  std::optional<TimerSection> section;
  if (on)
    section.emplace("bootstrap");
  // duplicateRealInput is tested first, so it wins when complex data is enabled as well.
  if (config.duplicateRealInput)
    bootstrapDuplicateReals(c);
  else if (config.supportComplexData)
    internalBootstrapComplex(c);
  else
    internalBootstrapReal(c);
  if (on) {
    tracePrint(c, "final ciphertext", VERBOSITY_LOW);
    // Destroys the timer section before the summaries are collected, so the measurement of this
    // run is closed by the time it is printed.
    section.reset();
    std::ostringstream summary;
    VostrineTimer::printMeasuresSummary(summary);
    VostrineTimer::printMeasuresSummaryFlat(summary);
    VostrineTimer::printMeasureSummary("bootstrap", summary, true, 0);
    traceWrite(summary.str());
  }
}

// Duplicated real input takes the real pipeline.
void SealBootstrapEvaluator::bootstrapDuplicateReals(CTile& c) const
{
  internalBootstrapReal(c);
}

void SealBootstrapEvaluator::internalBootstrapReal(CTile& c) const
{
  dropChainIndexTo0(c);
  remod(c);
  std::pair<CTile, CTile> slots = coef2slot(c);
  // Real input needs just the first tile of the pair; the second is dropped.
  c = std::move(slots.first);
  mod(c);
  slot2coef(c);
}

void SealBootstrapEvaluator::internalBootstrapComplex(CTile& c) const
{
  dropChainIndexTo0(c);
  remod(c);
  std::pair<CTile, CTile> slots = coef2slot(c);
  // Both tiles carry data here, so both are reduced and both go into the decoding step.
  modComplex(slots.first, slots.second);
  c = std::move(slots.first);
  slot2coefComplex(c, slots.second);
  // The two dense decoding matrices rescale once, and the plan reserves two
  // chain indexes when slot-to-coefficient would go by FFT layers.
  if (c.getChainIndex() > utils->getTargetChainIndex())
    c.setChainIndex(utils->getTargetChainIndex());
}

// Follows the real pipeline whatever the configuration says about complex data.
void SealBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  const TraceGuard guard(traces());
  std::pair<CTile, CTile> slots = coef2slot(c);
  c = std::move(slots.first);
  mod(c);
  slot2coef(c);
}

// ----- Stages -----

void SealBootstrapEvaluator::dropChainIndexTo0(CTile& c) const
{
  // Leaves q as the sole modulus. After the raise that follows, the plaintext is the message plus
  // an unknown multiple of q, and the mod stage exists to remove that multiple.
  c.setChainIndex(0);
  if (!traces())
    return;
  printRule();
  line("1. Input");
  printRule();
  tracePrint(c, "c1 pre BS", config.verbose);
  if (config.verbose == VERBOSITY_LOW)
    line("");
  printRule();
  PTile p(he);
  encoder.decrypt(p, c);
  tracePrint(p, "p1 pre BS", config.verbose);
  if (config.verbose == VERBOSITY_LOW)
    line("");
}

void SealBootstrapEvaluator::remod(CTile& c) const
{
  if (traces()) {
    printRule();
    line("2. Remod");
    line("raising chain-index from 0 to " + std::to_string(he.getTopChainIndex()));
  }
  // Stops at the index where the coefficient-to-slot plaintexts are encoded, which is target +
  // cost.
  c.getAbstractCiphertext().remod(utils->getEncodingChainIndex());
  if (traces() && config.verbose >= VERBOSITY_EXTRA_DETAILED) {
    PTile p(he);
    encoder.decrypt(p, c);
    tracePrint(p, "p2: post remod to " + std::to_string(c.getChainIndex()),
                 VERBOSITY_EXTRA_DETAILED);
  }
  if (auto* debug = dynamic_cast<DebugCiphertext*>(&c.getAbstractCiphertext()))
    debug->copyFirstToSecond();
}

std::pair<CTile, CTile> SealBootstrapEvaluator::coef2slot(CTile& c) const
{
  const Verbosity lower = PrintUtils::lowerVerbosity(config.verbose);
  if (traces()) {
    printRule();
    tracePrint(c, "pre coef2slot", lower);
    if (config.verbose == VERBOSITY_REGULAR)
      line("");
    line("3. Coef2Slot");
  }
  std::pair<CTile, CTile> result = utils->coef2slot(c);
  if (traces()) {
    // Scales the printed values back. With the factors in use, encodingFactor is 2 * scale / (q *
    // R), so this equals q * R / 2.
    getPrintOptions().factor = utils->getScale() / utils->getEncodingFactor();
    tracePrint(result.first, "post coef2slot", lower);
    if (config.verbose <= VERBOSITY_REGULAR)
      line("");
  }
  return result;
}

void SealBootstrapEvaluator::mod(CTile& c) const
{
  const double q = static_cast<double>(firstPrime);
  if (traces()) {
    printRule();
    TraceLine() << "4. Mod firstMod=" << firstPrime << " = " << std::log2(q);
    line("Mod 1st part");
  }
  // useMockSin takes precedence over useMockMod. Both mocks decrypt, so they are no homomorphic
  // computation.
  if (config.useMockSin)
    modByMockSin(c);
  else if (config.useMockMod)
    modByMockMod(c);
  else
    utils->modInPlaceForBootstrap(c, q, traces());
  if (traces()) {
    printRule();
    // Here the factor works out to q / (4 pi) when the factors are in use: the q * R / 2 of the
    // previous stage divided by 2 * pi * R. It is the same constant that decodingFactor applies.
    getPrintOptions().factor =
      utils->getScale() / (2 * std::numbers::pi * utils->getR() * utils->getEncodingFactor());
    tracePrint(c, "post mod", PrintUtils::lowerVerbosity(config.verbose));
    if (config.verbose == VERBOSITY_REGULAR)
      line("");
  }
}

// Goes straight to the homomorphic reduction: the mock switches that mod reads have no effect
// here. b is left alone unless complex data is enabled.
void SealBootstrapEvaluator::modComplex(CTile& a, CTile& b) const
{
  const double q = static_cast<double>(firstPrime);
  if (traces()) {
    printRule();
    TraceLine() << "4. Mod firstMod=" << firstPrime << " = " << std::log2(q);
    line("Mod 1st part");
  }
  utils->modInPlaceForBootstrap(a, q, traces());
  if (config.supportComplexData) {
    if (traces())
      line("Mod 2nd part");
    utils->modInPlaceForBootstrap(b, q, traces());
  }
  if (traces()) {
    printRule();
    tracePrint(a, "post mod", PrintUtils::lowerVerbosity(config.verbose));
  }
}

void SealBootstrapEvaluator::slot2coef(CTile& c) const
{
  if (traces()) {
    printRule();
    line("5. Slot2Coef");
  }
  // The empty tile takes the place of the second half, which real input does not have.
  c = utils->slot2coef(c, CTile(he));
  if (traces())
    tracePrint(c, "final", config.verbose);
}

void SealBootstrapEvaluator::slot2coefComplex(CTile& a, CTile& b) const
{
  if (traces()) {
    printRule();
    line("5. Slot2Coef");
  }
  a = utils->slot2coef(a, b);
}

// ----- Mock reductions -----

void SealBootstrapEvaluator::modByMockSin(CTile& c) const
{
  std::vector<std::complex<double>> values = encoder.decryptDecodeComplex(c);
  const double r = utils->getR();
  // A plaintext x arrives as v = 2x / (q * R), so the angle is 2 * pi * x / q and whole multiples
  // of q drop out. The result 2 sin(2 * pi * x / q) times q / (4 pi) is close to x mod q when that
  // remainder is small. Imaginary parts pass through unchanged.
  for (std::complex<double>& v : values)
    v.real(2 * std::sin(r * (v.real() * std::numbers::pi)));
  encoder.encodeEncrypt(c, values, utils->getDecodingChainIndex());
}

void SealBootstrapEvaluator::modByMockMod(CTile& c) const
{
  std::vector<std::complex<double>> values = encoder.decryptDecodeComplex(c);
  const double r = utils->getR();
  for (std::complex<double>& v : values) {
    // r * v = 2x / q, so one period of q has length 2. The two folds bring a remainder of either
    // sign into [-1, 1], and the factor 2 pi matches the slope of the sine version near zero. For
    // r * v = 2.01 the remainder 0.01 gives about 0.0628, as does 2 sin(2.01 pi); for r * v = 1.5
    // the fold gives -0.5 and the result is -pi, where the sine gives -2.
    double m = MathUtils::mod(r * v.real(), 2.0);
    if (m > 1)
      m -= 2;
    if (m < -1)
      m += 2;
    v.real(m * 6.283185307179586);
  }
  // Re-encrypts where the homomorphic reduction would have ended, so slot-to-coefficient finds the
  // chain index its plaintexts were made for.
  encoder.encodeEncrypt(c, values, utils->getDecodingChainIndex());
}

} // namespace vostrine
