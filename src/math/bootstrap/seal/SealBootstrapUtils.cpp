/*
 * Derives the numeric plan of a bootstrap from the context and configuration and offers the
 * helpers that use it. The constructor fixes the chain indexes first, then the scaling factors
 * around the modular reduction, then the root tables, the FFT helper, the rotation tree and last
 * the encoding matrices, each step building on the ones before. Later calls read this state to
 * encode constants, look up roots, compute plaintext scales and name cache files.
 */
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/VostrineTimer.h"
#include "math/bootstrap/impl/Chebyshev.h"
#include "math/bootstrap/impl/TraceOutput.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/linear/RotationTree.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// Chain indexes of the default plan: coefficient-to-slot by FFT layers (3),
// the modular reduction (11) and slot-to-coefficient by FFT layers (2). Each
// transform done by one dense matrix instead saves one.
constexpr int FULL_FFT_COST = 16;

constexpr double TWO_PI = 6.283185307179586;
constexpr double FOUR_PI = 12.566370614359172;

} // namespace

const int SealBootstrapUtils::defaultTargetChainIndex = 4;

// Gives 16 with both transforms by FFT layers, 15 with one dense and 14 with two. The evaluator
// uses the same sum to resolve its target, so both must agree on the flags.
int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config, int /*numSlots*/)
{
  int cost = FULL_FFT_COST;
  if (!config.coef2slotViaFFT)
    --cost;
  if (!config.slot2coefViaFFT)
    --cost;
  return cost;
}

int SealBootstrapUtils::getDefaultExpectedBSCost()
{
  return FULL_FFT_COST;
}

// A constant whatever the argument. The encoding factor divides by it and the modular reduction
// multiplies it back, so changing it alters the factors on both sides.
int SealBootstrapUtils::computeR(int /*unused*/)
{
  return 72;
}

// ----- Construction -----

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he)
    : SealBootstrapUtils(he, BootstrapConfig(), 0)
{}

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he, const BootstrapConfig& cfg, uint64_t q)
    : he(he), config(cfg)
{
  // Applies when this class is built directly with an unresolved target; the evaluator passes a
  // target that is already resolved.
  if (config.targetChainIndex == -1)
    config.targetChainIndex = defaultTargetChainIndex;
  chebyshev = std::make_shared<Chebyshev>(13, 50);

  const int n = he.slotCount();
  numSlots = n;
  // n slots belong to ring degree 2n, whose CKKS embedding uses the 4n-th roots of unity: 8192
  // slots give degree 16384 and 32768 roots.
  numRoots = 4 * n;
  polyDegree = 2 * n;
  R = computeR(n);

  cost = getExpectedBSCost(config, n);
  targetChainIndex = config.targetChainIndex;
  encodingChainIndex = targetChainIndex + cost;
  const int top = he.getTopChainIndex();
  if (top < encodingChainIndex)
    throw std::runtime_error("Can't bootstrap. Need chain with at least " +
                             std::to_string(encodingChainIndex) +
                             " primes, but max chain depth was set to " + std::to_string(top));
  // This is where the modular reduction ends. With target 4 and FFT layers on both sides, encoding
  // starts at 20, coefficient-to-slot takes 3, the reduction 11, which leaves 6 = 4 + 2. A dense
  // slot-to-coefficient needs one index, so decoding starts at 5.
  decodingChainIndex = targetChainIndex + 2 - (config.slot2coefViaFFT ? 0 : 1);

  if (const std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain())
    modulusChain = *chain;
  // Zero means the caller gave no prime, as the one-argument constructor does; the prime of chain
  // index 0 is used then.
  if (q == 0) {
    if (modulusChain.empty())
      throw std::runtime_error("SealBootstrapUtils: the context's modulus chain is empty");
    q = modulusChain[0];
  }
  // Only the mockup leaves the primes of the higher chain indexes unread.
  if (!isMockup() && static_cast<int>(modulusChain.size()) <= encodingChainIndex)
    throw std::runtime_error("SealBootstrapUtils: the context's modulus chain holds " +
                             std::to_string(modulusChain.size()) + " primes, chain index " +
                             std::to_string(encodingChainIndex) + " needs more");

  const double qd = static_cast<double>(q);
  // A value x enters the reduction as 2x / (q * R). Multiplying by pi * R inside the sine gives
  // the angle 2 * pi * x / q, and q / (4 pi) turns 2 sin of that angle back into about x for small
  // x. The scale put into encodingFactor is divided out again by decodingFactor, so the two
  // multiply to 1 / (2 * pi * R).
  r1 = 2 / (qd * R);
  scale = he.getAccurateScale(0);
  encodingFactor = r1 * scale;
  qOver4Pi = qd / FOUR_PI;
  decodingFactor = qOver4Pi / scale;
  // Switches off both factors together, since one without the other would leave the result wrongly
  // scaled. r1 and qOver4Pi keep their values.
  if (!config.useFactors) {
    encodingFactor = 1.0;
    decodingFactor = 1.0;
  }

  cosCoefs = chebyshev->getCcos(config.nT);
  sinCoefs = chebyshev->getCsin(config.nT);

  setRootsOfUnity();
  invPolyDegree = std::complex<double>(1.0 / polyDegree, 0);
  // FFTUtils keeps a reference to this object, so it must not be used after this object is gone.
  // It is built once the roots and factors are in place.
  if (config.coef2slotViaFFT || config.slot2coefViaFFT)
    fftUtils = std::make_shared<FFTUtils>(*this);

  if (verbose()) {
    TraceLine() << "R    = " << R;
    TraceLine() << "cost = " << cost;
    TraceLine() << "EncodingChainIndex=" << encodingChainIndex;
    TraceLine() << "DecodingChainIndex=" << decodingChainIndex;
  }

  createRotationDependencyMap();
  // Comes last because chain indexes, factors, roots and rotation tree must be set by then.
  setEncodingMatrices();
}

SealBootstrapUtils::~SealBootstrapUtils() = default;

bool SealBootstrapUtils::verbose() const
{
  return config.verbose > VERBOSITY_NONE;
}

bool SealBootstrapUtils::isMockup() const
{
  return he.getTraits().getIsMockup();
}

// Checked access: a mockup context may pass the constructor with a chain shorter than the plan, so
// an index can be out of range here.
uint64_t SealBootstrapUtils::getPrime(int i) const
{
  if (i < 0 || i >= static_cast<int>(modulusChain.size()))
    throw std::runtime_error("SealBootstrapUtils: the context's modulus chain holds " +
                             std::to_string(modulusChain.size()) + " primes, chain index " +
                             std::to_string(i) + " needs more");
  return modulusChain[i];
}

void SealBootstrapUtils::setRootsOfUnity()
{
  rootsOfUnity.resize(numRoots);
  for (int k = 0; k < numRoots; ++k) {
    // Computing each angle from k avoids the rounding error that repeated multiplication by one
    // root would build up.
    const double theta = k * TWO_PI / numRoots;
    rootsOfUnity[k] = std::complex<double>(std::cos(theta), std::sin(theta));
  }
  rootExponents.resize(numSlots);
  // Slot j belongs to the root with exponent 5^j, the order in which a CKKS rotation by one slot
  // is the map X -> X^5.
  for (int j = 0; j < numSlots; ++j)
    rootExponents[j] = j == 0 ? 1 % numRoots : powMod(5, j, numRoots);
}

// Square-and-multiply for b >= 0; a negative a is first brought into [0, c). Products are formed
// in long long because two int residues can overflow int. powMod(5, 3, 32): result 5, base 25,
// then 125 % 32 = 29.
int SealBootstrapUtils::powMod(int a, int b, int c)
{
  long long base = ((static_cast<long long>(a) % c) + c) % c;
  if (base == 0)
    return 0;
  long long result = 1 % c;
  for (int e = b; e > 0; e >>= 1) {
    if (e & 1)
      result = result * base % c;
    base = base * base % c;
  }
  return static_cast<int>(result);
}

// The root with exponent k * 5^j; a j of zero or below counts as 0, and one beyond the table is
// computed. A negative k is allowed because the second reduction lifts the index into [0, m): with
// m = 32, j = 2, k = -3, -75 % 32 = -11 becomes 21.
std::complex<double> SealBootstrapUtils::zeta(int j, int k) const
{
  const long long m = numRoots;
  const long long power = j <= 0                                    ? 1 % m
                          : j < static_cast<int>(rootExponents.size()) ? rootExponents[j]
                                                                       : powMod(5, j, numRoots);
  const long long index = ((static_cast<long long>(k) % m) * power % m + m) % m;
  return rootsOfUnity[index];
}

void SealBootstrapUtils::createRotationDependencyMap()
{
  // The tree depends on numSlots alone, so a repeated call keeps the first one.
  if (rotationTree)
    return;
  VostrineTimer timer("createRotationDependencyMap");
  std::vector<int> amounts(numSlots);
  for (int k = 0; k < numSlots; ++k)
    amounts[k] = k;
  rotationTree = std::make_shared<const RotationTree>(amounts, numSlots);
}

namespace {

// A std::map iterates by ascending key, so entry i belongs to the i-th smallest rotation amount.
std::vector<int> byAmount(const std::map<int, int>& values)
{
  std::vector<int> result;
  for (const auto& entry : values)
    result.push_back(entry.second);
  return result;
}

} // namespace

std::vector<int> SealBootstrapUtils::getRotParent() const { return byAmount(rotationTree->getParents()); }

std::vector<int> SealBootstrapUtils::getRotStep() const { return byAmount(rotationTree->getSteps()); }

std::vector<int> SealBootstrapUtils::getRotDepth() const { return byAmount(rotationTree->getDepths()); }

// Entry d lists the amounts at depth d in ascending order; a depth that has none yet is an empty
// list.
std::vector<std::vector<int>> SealBootstrapUtils::getRotsByDepth() const
{
  std::vector<std::vector<int>> result;
  for (const auto& [amount, depth] : rotationTree->getDepths()) {
    if (depth >= static_cast<int>(result.size()))
      result.resize(depth + 1);
    result[depth].push_back(amount);
  }
  return result;
}

std::ostream& SealBootstrapUtils::printSignature(std::ostream& out) const
{
  PrintUtils::printSeparator(out);
  out << std::flush;
  he.debugPrint("", VERBOSITY_REGULAR, out);
  out << "BS config: " << std::endl;
  out << "R=" << R << std::endl;
  out << "nT=" << config.nT << std::endl;
  PrintUtils::printSeparator(out);
  out << std::flush;
  return out;
}

// ----- Constant plaintexts -----

PTile SealBootstrapUtils::encode(int value, int chainIndex, double s) const
{
  // A fresh Encoder per call keeps the changed default scale local, so the threads that
  // PatersonStockmeyerChHe starts do not share that setting.
  Encoder encoder(he);
  encoder.setDefaultScale(s);
  PTile p(he);
  encoder.encode(p, value, chainIndex);
  return p;
}

PTile SealBootstrapUtils::encode(double value, int chainIndex, double s) const
{
  Encoder encoder(he);
  encoder.setDefaultScale(s);
  PTile p(he);
  encoder.encode(p, value, chainIndex);
  return p;
}

// At scale 1 a product keeps its scale and needs no rescale, but plaintext coefficients are
// rounded to integers. That suits values such as 2 or i; a fraction like 0.3 would be lost.
PTile SealBootstrapUtils::getScale1Encoding(std::complex<double> value, int chainIndex) const
{
  Encoder encoder(he);
  encoder.setDefaultScale(1.0);
  PTile p(he);
  encoder.encode(p, std::vector<std::complex<double>>(he.slotCount(), value), chainIndex);
  return p;
}

// Solves for the plaintext scale that lands on the accurate scale of chainIndex - 2 after one
// multiplication and two rescales, so chainIndex must be at least 2. If s, both primes and the
// accurate scale are all 2^40, the result is 2^80. The last parameter is not used.
double SealBootstrapUtils::getRequiredScaleOfMultipliedPTile(double s, int chainIndex, double) const
{
  if (isMockup())
    return he.getDefaultScale();
  return he.getAccurateScale(chainIndex - 2) * static_cast<double>(getPrime(chainIndex - 1)) *
         static_cast<double>(getPrime(chainIndex)) / s;
}

// ----- Cache file names -----

std::string SealBootstrapUtils::getCacheDir() const
{
  std::string signature = he.getSignature();
  // A colon is not permitted in Windows file names.
  std::replace(signature.begin(), signature.end(), ':', '_');
  return "./output/" + signature;
}

// Turns a positive factor into a short integer for file names, truncated toward zero: 1.0 gives 0,
// 0.5 gives 693. Factors less than about 0.1 percent apart can share a tag.
int SealBootstrapUtils::factorTag(double factor)
{
  return static_cast<int>(-1000.0 * std::log(factor));
}

// Chain index and factor are part of the name because both change the encoded plaintexts. With
// index 20 and factor 1 it is ENC_FFT_CI20_F0.bin.
std::string SealBootstrapUtils::getEncodingLayersFileName() const
{
  return "ENC_FFT_CI" + std::to_string(encodingChainIndex) + "_F" +
         std::to_string(factorTag(encodingFactor)) + ".bin";
}

std::string SealBootstrapUtils::getDecodingLayersFileName() const
{
  return "DEC_FFT_CI" + std::to_string(decodingChainIndex) + "_F" +
         std::to_string(factorTag(decodingFactor)) + ".bin";
}

std::string SealBootstrapUtils::getDecodingMirrorLayersFileName() const
{
  return "DEC_FFT_CI_MIRROR" + std::to_string(decodingChainIndex) + "_F" +
         std::to_string(factorTag(decodingFactor)) + ".bin";
}

std::string SealBootstrapUtils::getEncodingMatrixFileName() const
{
  return "ENC_CI" + std::to_string(encodingChainIndex) + "_F" +
         std::to_string(factorTag(encodingFactor)) + ".bin";
}

std::string SealBootstrapUtils::getDecodingMatrixFileName() const
{
  // The prefix follows coef2slotViaFFT, not the decoding method: FFT coefficient-to-slot leaves
  // the slots bit-reversed, so the dense decoding matrix differs from the one for natural order
  // and needs its own name.
  return (config.coef2slotViaFFT ? "DEC_FFT_CI" : "DEC_CI") + std::to_string(decodingChainIndex) +
         ".bin";
}

} // namespace vostrine
