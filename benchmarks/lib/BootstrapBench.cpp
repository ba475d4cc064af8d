// The bootstrapping engine on the mockup backend: preparation of the encoded
// transforms (computed, or loaded from the cache files), the pipeline without
// the modulus raise (bootstrapMockup), with FFT layers at 8192 slots and dense
// diagonalised matrices at 1024 slots, and whole bootstraps on a mockup that
// raises the modulus noise-free.

#include "../../tests/engine/exit_child.h"
#include "BenchSupport.h"
#include "RemodMockupContext.h"

#include "hebase/BootstrapConfig.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

using namespace vostrine;

namespace {

constexpr int DEPTH = 20;
constexpr double SCALE = 1099511627776.0;   // 2^40
constexpr uint64_t Q = 1125899906842624ULL; // 2^50

template <typename Context = MockupContext>
std::shared_ptr<Context> bootstrapContext(int slots)
{
  auto he = std::make_shared<Context>();
  he->init(HeConfigRequirement::insecure(slots, DEPTH, 40, 10));
  he->setModulusChain(std::make_shared<std::vector<uint64_t>>(DEPTH + 1, Q));
  he->setDefaultScale(SCALE);
  return he;
}

BootstrapConfig configFor(bool fft, bool cache)
{
  BootstrapConfig config;
  config.coef2slotViaFFT = fft;
  config.slot2coefViaFFT = fft;
  config.targetChainIndex = 4;
  config.storeEncMatrices = cache;
  config.loadEncMatrices = cache;
  return config;
}

/// Discards what is written to standard output while it lives (the dense
/// preparation prints its progress).
class QuietStdout
{
public:
  QuietStdout() : previous(std::cout.rdbuf(&sink)) {}
  ~QuietStdout() { std::cout.rdbuf(previous); }

private:
  struct NullBuffer : std::streambuf
  {
    int overflow(int c) override { return c; }
  } sink;
  std::streambuf* previous;
};

/// A fresh current directory for the cache files, removed afterwards.
class TempWorkDir
{
public:
  TempWorkDir() : dir(FileUtils::createUniqueTempDir()), previous(boost::filesystem::current_path())
  {
    boost::filesystem::current_path(dir);
  }
  ~TempWorkDir()
  {
    boost::filesystem::current_path(previous);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir, ignored);
  }

private:
  std::string dir;
  boost::filesystem::path previous;
};

using bench::ThreadScope;

} // namespace

// Arg 0: slot count; arg 1: FFT layers (1) or dense matrices (0); arg 2:
// cache files on (loaded, after one preparation that stores them) or off;
// arg 3: threads (0 = all).
static void BM_BootstrapPreparation(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  const BootstrapConfig config = configFor(state.range(1) != 0, state.range(2) != 0);
  const ThreadScope threads(static_cast<int>(state.range(3)));
  TempWorkDir workDir;
  QuietStdout quiet;
  auto he = bootstrapContext(slots);
  if (config.storeEncMatrices)
    SealBootstrapEvaluator first(*he, config);
  for (auto _ : state) {
    SealBootstrapEvaluator evaluator(*he, config);
    benchmark::DoNotOptimize(&evaluator);
  }
  state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_BootstrapPreparation)
  ->ArgNames({"slots", "fft", "cache", "threads"})
  ->Args({8192, 1, 0, 0})
  ->Args({8192, 1, 1, 0})
  ->Args({8192, 1, 0, 1})
  ->Args({1024, 0, 0, 0})
  ->Args({1024, 0, 1, 0})
  ->Args({1024, 0, 0, 1})
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

namespace {

/// Forks a child that ends at once, and waits for it: what a process that
/// started workers by fork earlier has been through.
void forkAndReap()
{
  const pid_t child = fork();
  if (child == 0)
    engine_test::exit_child(0);
  if (child < 0 || waitpid(child, nullptr, 0) != child)
    throw std::runtime_error("fork failed");
}

/// Times whole bootstraps (the modulus raise included) or the pipeline without
/// the raise of a ramp of values on he, each on a fresh copy of the input.
/// Arg 0: slot count; arg 1: FFT layers (1) or dense matrices (0); arg 2:
/// threads (0 = all). With forked, the process forks once before the timing.
void timeBootstraps(benchmark::State& state, const MockupContext& he, bool whole,
                    bool forked = false)
{
  const int slots = static_cast<int>(state.range(0));
  const ThreadScope threads(static_cast<int>(state.range(2)));
  TempWorkDir workDir;
  std::unique_ptr<SealBootstrapEvaluator> evaluator;
  {
    QuietStdout quiet;
    const BootstrapConfig config = configFor(state.range(1) != 0, false);
    evaluator = std::make_unique<SealBootstrapEvaluator>(he, config);
  }
  std::vector<double> values(slots);
  for (int j = 0; j < slots; ++j)
    values[j] = (j - slots / 2.0) / slots;
  CTile input(he);
  Encoder(he).encodeEncrypt(input, values,
                            whole ? 1 : evaluator->getUtils().getEncodingChainIndex());
  if (forked)
    forkAndReap();
  for (auto _ : state) {
    CTile tile = input;
    if (whole)
      evaluator->bootstrap(tile);
    else
      evaluator->bootstrapMockup(tile);
    benchmark::DoNotOptimize(tile);
  }
  state.counters["threads"] = omp_get_max_threads();
}

} // namespace

static void BM_BootstrapMockup(benchmark::State& state)
{
  timeBootstraps(state, *bootstrapContext(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_BootstrapMockup)
  ->ArgNames({"slots", "fft", "threads"})
  ->Args({8192, 1, 0})
  ->Args({8192, 1, 1})
  ->Args({1024, 0, 0})
  ->Args({1024, 0, 1})
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

// A whole bootstrap on a mockup that raises the modulus noise-free: at 256
// slots its raise (a serial dense transform) takes most of the time. Arg 3:
// 1 to fork once before the timing.
static void BM_BootstrapRemod(benchmark::State& state)
{
  auto he = bootstrapContext<bstest::RemodMockupContext>(static_cast<int>(state.range(0)));
  he->K = 3;
  timeBootstraps(state, *he, true, state.range(3) != 0);
}
BENCHMARK(BM_BootstrapRemod)
  ->ArgNames({"slots", "fft", "threads", "forked"})
  ->Args({64, 0, 0, 0})
  ->Args({64, 0, 1, 0})
  ->Args({64, 0, 0, 1})
  ->Args({64, 0, 1, 1})
  ->Args({256, 1, 0, 0})
  ->Args({256, 1, 1, 0})
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
