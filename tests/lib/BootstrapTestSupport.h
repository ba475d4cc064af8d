#ifndef VOSTRINE_TESTS_BOOTSTRAPTESTSUPPORT_H
#define VOSTRINE_TESTS_BOOTSTRAPTESTSUPPORT_H

// Contexts and helpers for the tests of the bootstrapping engine: mockup
// contexts with a modulus chain and a scale, a mockup whose ciphertexts raise
// their modulus noise-free (adding chosen multiples of q to the coefficients),
// a private working directory for the cache files, and thread-count guards.

#include "MockupTestSupport.h"
#include "TestUtils.h"

#include "hebase/BootstrapConfig.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine::bstest {

constexpr double SCALE = 1099511627776.0;     // 2^40
constexpr uint64_t Q = 1125899906842624ULL;   // 2^50
constexpr int SLOTS = 16;
constexpr int DEPTH = 20;

/// The current directory is a fresh folder of its own while this lives, so
/// that the cache files of parallel test processes never meet.
class ScopedWorkDir
{
public:
  ScopedWorkDir() : dir(uniqueName())
  {
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer))
      throw std::runtime_error("getcwd failed");
    previous = buffer;
    if (::chdir(dir.path.c_str()) != 0)
      throw std::runtime_error("chdir failed");
  }
  ~ScopedWorkDir()
  {
    if (::chdir(previous.c_str()) != 0)
      ADD_FAILURE() << "could not return to " << previous;
  }
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  std::string cachePath(const std::string& name, const std::string& signature) const
  {
    return dir.path + "/output/" + signature + "/" + name;
  }

private:
  static std::string uniqueName()
  {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "bs-work";
    if (info)
      name += std::string("-") + info->test_suite_name() + "-" + info->name();
    for (char& ch : name)
      if (ch == '/')
        ch = '_';
    return name;
  }

  testing::ScratchDir dir;
  std::string previous;
};

using testing::ThreadCount;

/// A configuration with the two FFT flags, target 4 and no cache files.
inline BootstrapConfig configWith(bool coef2slotViaFFT, bool slot2coefViaFFT)
{
  BootstrapConfig config;
  config.coef2slotViaFFT = coef2slotViaFFT;
  config.slot2coefViaFFT = slot2coefViaFFT;
  config.targetChainIndex = 4;
  config.storeEncMatrices = false;
  config.loadEncMatrices = false;
  return config;
}

/// A mockup context with a modulus chain starting at q and a default scale.
template <typename Context = MockupContext>
std::shared_ptr<Context> bootstrapContext(int slots = SLOTS,
                                          int depth = DEPTH,
                                          uint64_t q = Q,
                                          double scale = SCALE)
{
  auto he = std::make_shared<Context>();
  mocktest::MockupOptions options;
  options.slots = slots;
  options.depth = depth;
  he->init(mocktest::mockupRequirement(options));
  he->setModulusChain(std::make_shared<std::vector<uint64_t>>(depth + 1, q));
  he->setDefaultScale(scale);
  return he;
}

/// x_j = (j - (n - 1) / 2) / (n / 2): real values spread over (-1, 1).
inline std::vector<double> rampValues(int n)
{
  std::vector<double> values(n);
  for (int j = 0; j < n; ++j)
    values[j] = (j - (n - 1) / 2.0) / (n / 2.0);
  return values;
}

inline double maxDifference(const std::vector<std::complex<double>>& actual,
                            const std::vector<std::complex<double>>& expected)
{
  double largest = 0;
  for (size_t j = 0; j < expected.size(); ++j) {
    const double d = std::abs(actual.at(j) - expected[j]);
    if (!(d <= largest))
      largest = d;
  }
  return largest;
}

inline std::vector<std::complex<double>> asComplex(const std::vector<double>& values)
{
  return {values.begin(), values.end()};
}

class RemodMockupContext;

/// A mockup ciphertext whose remod(ci) is the noise-free modulus raise of
/// CKKS: the 2n real coefficients scale * Emb^-1(z), in long double, plus
/// q * I_k, embedded back at chain index ci. I_k is drawn in [-K, K] from a
/// generator seeded by the context's seed and the values (so equal tiles
/// get equal multiples in any order), unless the context forces it.
class RemodMockupCiphertext : public MockupCiphertext
{
public:
  explicit RemodMockupCiphertext(const RemodMockupContext& he);
  RemodMockupCiphertext(const RemodMockupCiphertext&) = default;

  std::shared_ptr<AbstractCiphertext> doClone() const override
  {
    return std::make_shared<RemodMockupCiphertext>(*this);
  }
  void remod(int chainIndex) override;
  void rotate(int n) override;

private:
  const RemodMockupContext& remodHe;
};

class RemodMockupContext : public MockupContext
{
public:
  /// Multiples are drawn in [-K, K].
  int K = 0;
  uint64_t seed = 1;
  /// Coefficient index -> multiple of q, instead of a drawn one.
  std::map<int, long long> forced;
  /// The rotation at this count (0 = the next one) throws; -1 never.
  mutable std::atomic<long long> rotationsBeforeFailure{-1};

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override
  {
    return std::make_shared<RemodMockupCiphertext>(*this);
  }
  uint64_t firstPrime() const { return getModulusChain()->at(0); }
};

inline RemodMockupCiphertext::RemodMockupCiphertext(const RemodMockupContext& he)
    : MockupCiphertext(he), remodHe(he)
{}

inline void RemodMockupCiphertext::rotate(int n)
{
  if (remodHe.rotationsBeforeFailure.fetch_sub(1) == 0)
    throw std::runtime_error("rotation refused by the test context");
  MockupCiphertext::rotate(n);
}

inline void RemodMockupCiphertext::remod(int chainIndex)
{
  using LD = long double;
  const Values& z = getValues();
  const int n = static_cast<int>(z.size());
  const int N = 2 * n;
  const int M = 4 * n;
  const LD s = getScale();
  const LD pi = std::numbers::pi_v<long double>;
  std::vector<int> power(n);
  for (int j = 0, p = 1; j < n; ++j, p = p * 5 % M)
    power[j] = p;
  auto root = [&](int j, int k) {
    const LD angle = 2 * pi * ((static_cast<long long>(power[j]) * k) % M) / M;
    return std::complex<LD>(std::cos(angle), std::sin(angle));
  };

  uint64_t hash = 1469598103934665603ULL ^ remodHe.seed;
  for (const std::complex<LD>& v : z) {
    for (double part : {static_cast<double>(v.real()), static_cast<double>(v.imag())}) {
      uint64_t bits;
      std::memcpy(&bits, &part, sizeof bits);
      hash = (hash ^ bits) * 1099511628211ULL;
    }
  }
  std::mt19937_64 generator(hash);
  std::uniform_int_distribution<int> draw(-remodHe.K, remodHe.K);
  const LD q = static_cast<LD>(remodHe.firstPrime());

  std::vector<LD> coefs(N);
  for (int k = 0; k < N; ++k) {
    LD sum = 0;
    for (int j = 0; j < n; ++j)
      sum += 2 * (z[j] * std::conj(root(j, k))).real();
    coefs[k] = s * sum / N;
    const auto forced = remodHe.forced.find(k);
    const long long multiple = forced != remodHe.forced.end() ? forced->second : draw(generator);
    coefs[k] += q * multiple;
  }
  Values raised(n);
  for (int j = 0; j < n; ++j) {
    std::complex<LD> sum = 0;
    for (int k = 0; k < N; ++k)
      sum += coefs[k] * root(j, k);
    raised[j] = sum / s;
  }
  setValues(std::move(raised));
  setStoredChainIndex(chainIndex);
}

} // namespace vostrine::bstest

#endif
