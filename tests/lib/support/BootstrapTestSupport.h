#ifndef VOSTRINE_TESTS_BOOTSTRAPTESTSUPPORT_H
#define VOSTRINE_TESTS_BOOTSTRAPTESTSUPPORT_H

// Contexts and helpers for the tests of the bootstrapping engine: mockup
// contexts with a modulus chain and a scale (RemodMockupContext raises the
// modulus of its ciphertexts noise-free), a private working directory for the
// cache files, and thread-count guards.

#include "MockupTestSupport.h"
#include "RemodMockupContext.h"
#include "TestUtils.h"

#include "hebase/BootstrapConfig.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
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

} // namespace vostrine::bstest

#endif
