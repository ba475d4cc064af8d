#ifndef VOSTRINE_TESTS_REMODMOCKUPCONTEXT_H
#define VOSTRINE_TESTS_REMODMOCKUPCONTEXT_H

// A mockup whose ciphertexts raise their modulus noise-free (adding chosen
// multiples of q to the coefficients), so that the whole bootstrapping
// pipeline runs on it. Shared by the tests and the benchmarks.

#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"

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
#include <vector>

namespace vostrine::bstest {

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

  /// Counted as the mockup's copies are.
  std::shared_ptr<AbstractCiphertext> doClone() const override
  {
    countCopy();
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
