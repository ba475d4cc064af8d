// Model weights repeated over a batch in the slots, on SEAL CKKS (4096 slots,
// N = 8192, depth 6, scale 2^26, primes [31, 26 x 6, 31]): every weight is a
// plaintext tile of one value duplicated over the batch dimension.
//
// A small MNIST network over a batch of images [28/1, 28/1, batch/4096]:
// convolution of 4 filters 7 x 7 with stride 3 (filters [7, 7, 4, *1/4096]),
// square, dense 256 -> 64 (weights [64/1, 256/1, *1/4096], 16,384 tiles),
// square, dense 64 -> 10 (weights [64/1, 10/1, *1/4096]).
//
// The CryptoNets network (Boemer et al.'s nGraph-HE2 figure of 1,998 images a
// second) on SEAL CKKS (4096 slots, N = 8192, depth 5, primes [31, 26 x 5,
// 31]): images 28 x 28 padded to [29/1, 29/1, batch/4096], convolution of 5
// filters 5 x 5 with stride 2 (filters [5, 5, 5, *1/4096], encrypted or
// plaintext), square, dense 845 -> 100 (weights [100/1, 845/1, *1/4096]),
// square, dense 100 -> 10 (weights [100/1, 10/1, *1/4096], summed over dim 0).
//
// The whole-process rows run one iteration each; run each in a fresh process
// (--benchmark_filter) so that vmhwm_mb, the process's peak resident memory,
// is its own. benchmarks/python/constant_weights_rounds.py runs them in
// rounds, alternating between builds.

#include "BenchSupport.h"

#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTConvolution.h"
#include "math/tiletensor/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace vostrine;

namespace {

constexpr int SLOTS = 4096;
constexpr int SIDE = 28;
constexpr int KERNEL = 7;
constexpr int STRIDE = 3;
constexpr int FILTERS = 4;
constexpr int OUT_SIDE = (SIDE - KERNEL) / STRIDE + 1; // 8
constexpr int FEATURES = OUT_SIDE * OUT_SIDE * FILTERS; // 256
constexpr int HIDDEN = 64;
constexpr int CLASSES = 10;
/// The dense 256 -> 64 layer's chain index: after the convolution and a square.
constexpr int DENSE_CHAIN_INDEX = 4;

const SealCkksContext& issueContext()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    HeConfigRequirement req(SLOTS, 6, 26, 5, 128);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = FALSE;
    auto context = std::make_shared<SealCkksContext>();
    context->init(req);
    return context;
  }();
  return *he;
}

/// The process's peak resident memory so far, in MiB.
double peakResidentMib()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

template <typename F>
double secondsOf(F&& f)
{
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double medianSecondsOf(int runs, F&& f)
{
  std::vector<double> times;
  for (int i = 0; i < runs; ++i)
    times.push_back(secondsOf(f));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

DoubleTensor uniform(const std::vector<int>& shape, double low, double high, unsigned seed)
{
  size_t count = 1;
  for (int size : shape)
    count *= size;
  std::vector<double> values(count);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(low, high);
  for (double& v : values)
    v = dist(rng);
  return DoubleTensor(shape, values.data(), false);
}

/// Weights of one value over the batch: [a/1, b/1, *1/4096].
TTShape weightShape()
{
  TTShape shape({1, 1, SLOTS});
  shape.getDim(2).duplicate();
  return shape;
}

/// The largest difference of the slots from the plain result, relative to
/// the plain result's largest magnitude.
double relativeError(const DoubleTensor& actual, const std::vector<double>& expected)
{
  double worst = 0;
  double largest = 0;
  const std::vector<double> values = actual.getFlattened(false);
  for (size_t i = 0; i < expected.size(); ++i) {
    worst = std::max(worst, std::fabs(values.at(i) - expected[i]));
    largest = std::max(largest, std::fabs(expected[i]));
  }
  return worst / largest;
}

/// x [1, 256, batch] times w [64, 256, 1], summed over dim 1: [64, 1, batch].
std::vector<double> plainDense(const std::vector<double>& x,
                               const DoubleTensor& w,
                               int inputs,
                               int outputs,
                               int batch,
                               bool inputsFirst)
{
  std::vector<double> out(static_cast<size_t>(outputs) * batch, 0.0);
  for (int o = 0; o < outputs; ++o)
    for (int i = 0; i < inputs; ++i) {
      const double weight = inputsFirst ? w.at(i, o, 0) : w.at(o, i, 0);
      for (int b = 0; b < batch; ++b)
        out[static_cast<size_t>(o) * batch + b] += weight * x[static_cast<size_t>(i) * batch + b];
    }
  return out;
}

struct Network
{
  explicit Network(int batch)
      : batch(batch), images(uniform({SIDE, SIDE, batch}, 0.0, 1.0, 1)),
        filters(uniform({KERNEL, KERNEL, FILTERS, 1}, -0.3, 0.3, 2)),
        dense1(uniform({HIDDEN, FEATURES, 1}, -0.15, 0.15, 3)),
        dense2(uniform({HIDDEN, CLASSES, 1}, -0.2, 0.2, 4))
  {}

  /// The network on plain numbers: [10, batch], class major.
  std::vector<double> plainResult() const
  {
    std::vector<double> features(static_cast<size_t>(FEATURES) * batch, 0.0);
    for (int i = 0; i < OUT_SIDE; ++i)
      for (int j = 0; j < OUT_SIDE; ++j)
        for (int k = 0; k < FILTERS; ++k) {
          double* out = &features[static_cast<size_t>((i * OUT_SIDE + j) * FILTERS + k) * batch];
          for (int r = 0; r < KERNEL; ++r)
            for (int c = 0; c < KERNEL; ++c) {
              const double w = filters.at(r, c, k, 0);
              for (int b = 0; b < batch; ++b)
                out[b] += w * images.at(i * STRIDE + r, j * STRIDE + c, b);
            }
        }
    for (double& v : features)
      v *= v;
    std::vector<double> hidden = plainDense(features, dense1, FEATURES, HIDDEN, batch, false);
    for (double& v : hidden)
      v *= v;
    return plainDense(hidden, dense2, HIDDEN, CLASSES, batch, true);
  }

  int batch;
  DoubleTensor images;
  DoubleTensor filters;
  DoubleTensor dense1;
  DoubleTensor dense2;
};

struct EncodedWeights
{
  explicit EncodedWeights(const HeContext& he)
      : filters(he), dense1(he), dense2(he)
  {}
  PTileTensor filters;
  PTileTensor dense1;
  PTileTensor dense2;
};

void encodeWeights(const HeContext& he, const Network& net, EncodedWeights& w)
{
  const TTEncoder encoder(he);
  TTShape filterShape({1, 1, 1, SLOTS});
  filterShape.getDim(3).duplicate();
  const int top = he.getTopChainIndex();
  encoder.encode(w.filters, filterShape, net.filters, top);
  encoder.encode(w.dense1, weightShape(), net.dense1, DENSE_CHAIN_INDEX);
  encoder.encode(w.dense2, weightShape(), net.dense2, DENSE_CHAIN_INDEX - 2);
}

CTileTensor runNetwork(const CTileTensor& images, const EncodedWeights& w)
{
  CTileTensor x = TTConvolution::getConvolution(images, w.filters, nullptr, STRIDE, STRIDE);
  x.square();
  x.multiplyPlainAndSum(w.dense1, 1);
  x.square();
  x.multiplyPlainAndSum(w.dense2, 0);
  return x;
}

} // namespace

/// The dense 256 -> 64 layer over a batch of 4096 in one process: encodes
/// its 16,384 weight tiles (encode_s), multiplies an encrypted [1, 256, 4096]
/// input by them and sums (product_s at the default team and product_1t_s on
/// one thread, each the median of 3), and reports the
/// error against the plain result relative to its largest value and the
/// process's peak memory.
static void BM_ConstantWeightsDenseLayer(benchmark::State& state)
{
  const HeContext& he = issueContext();
  const TTEncoder encoder(he);
  const DoubleTensor input = uniform({1, FEATURES, SLOTS}, -1.0, 1.0, 5);
  const DoubleTensor weights = uniform({HIDDEN, FEATURES, 1}, -0.1, 0.1, 6);
  CTileTensor x(he);
  encoder.encodeEncrypt(x, TTShape({1, 1, SLOTS}), input, DENSE_CHAIN_INDEX);
  for (auto _ : state) {
    PTileTensor w(he);
    const double encodeSeconds =
        secondsOf([&] { encoder.encode(w, weightShape(), weights, DENSE_CHAIN_INDEX); });
    CTileTensor product(he);
    const double productSeconds =
        medianSecondsOf(3, [&] { product = x.getMultiplyPlainAndSum(w, 1); });
    // On one thread too: a figure that other work on the machine moves less.
    double oneThreadSeconds = 0;
    {
      const bench::ThreadScope oneThread(1);
      oneThreadSeconds = medianSecondsOf(3, [&] { product = x.getMultiplyPlainAndSum(w, 1); });
    }
    const std::vector<double> expected =
        plainDense(input.getFlattened(false), weights, FEATURES, HIDDEN, SLOTS, false);
    state.counters["encode_s"] = encodeSeconds;
    state.counters["product_s"] = productSeconds;
    state.counters["product_1t_s"] = oneThreadSeconds;
    state.counters["rel_error"] = relativeError(encoder.decryptDecodeDouble(product), expected);
    state.counters["tiles"] = w.getNumTilesHeld();
  }
  state.counters["vmhwm_mb"] = peakResidentMib();
}
BENCHMARK(BM_ConstantWeightsDenseLayer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

/// The whole network over a batch of range(0) images: encoding of every
/// weight (encode_s), the encrypted network (network_s, the median of 3),
/// the error against the plain network relative to its largest output, and
/// the process's peak memory.
static void BM_ConstantWeightsNetwork(benchmark::State& state)
{
  const HeContext& he = issueContext();
  const TTEncoder encoder(he);
  const Network net(static_cast<int>(state.range(0)));
  CTileTensor images(he);
  encoder.encodeEncrypt(images, TTShape({1, 1, SLOTS}), net.images);
  for (auto _ : state) {
    EncodedWeights weights(he);
    const double encodeSeconds = secondsOf([&] { encodeWeights(he, net, weights); });
    CTileTensor out(he);
    const double networkSeconds = medianSecondsOf(3, [&] { out = runNetwork(images, weights); });
    state.counters["encode_s"] = encodeSeconds;
    state.counters["network_s"] = networkSeconds;
    state.counters["rel_error"] =
        relativeError(encoder.decryptDecodeDouble(out), net.plainResult());
    state.counters["chain_index"] = out.getChainIndex();
    state.counters["largest_output"] = [&] {
      const std::vector<double> plain = net.plainResult();
      double largest = 0;
      for (double v : plain)
        largest = std::max(largest, std::fabs(v));
      return largest;
    }();
  }
  state.counters["vmhwm_mb"] = peakResidentMib();
}
BENCHMARK(BM_ConstantWeightsNetwork)
    ->Arg(4096)
    ->Arg(64)
    ->ArgName("batch")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

namespace {

namespace cryptonets {

constexpr int SIDE = 29;
constexpr int KERNEL = 5;
constexpr int STRIDE = 2;
constexpr int FILTERS = 5;
constexpr int OUT_SIDE = (SIDE - KERNEL) / STRIDE + 1; // 13
constexpr int FEATURES = OUT_SIDE * OUT_SIDE * FILTERS; // 845
constexpr int HIDDEN = 100;
constexpr int CLASSES = 10;

const SealCkksContext& context()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    HeConfigRequirement req(SLOTS, 5, 26, 5, 128);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = FALSE;
    auto made = std::make_shared<SealCkksContext>();
    made->init(req);
    return made;
  }();
  return *he;
}

/// Images 28 x 28 in [0, 1] padded with a zero row and column.
DoubleTensor paddedImages(int batch)
{
  const DoubleTensor inner = uniform({SIDE - 1, SIDE - 1, batch}, 0.0, 1.0, 11);
  DoubleTensor images(std::vector<int>{SIDE, SIDE, batch});
  for (int r = 0; r + 1 < SIDE; ++r)
    for (int c = 0; c + 1 < SIDE; ++c)
      for (int b = 0; b < batch; ++b)
        images.at(r, c, b) = inner.at(r, c, b);
  return images;
}

/// The encrypted images and the filters, encrypted or plaintext, at the top
/// chain index.
struct ConvOperands
{
  explicit ConvOperands(const HeContext& he, bool encrypted)
      : images(he), encryptedFilters(he), plainFilters(he), encrypted(encrypted)
  {
    const TTEncoder encoder(he);
    const int top = he.getTopChainIndex();
    encoder.encodeEncrypt(images, TTShape({1, 1, SLOTS}), paddedImages(SLOTS), top);
    TTShape filterShape({1, 1, 1, SLOTS});
    filterShape.getDim(3).duplicate();
    const DoubleTensor filterValues = uniform({KERNEL, KERNEL, FILTERS, 1}, -0.2, 0.2, 12);
    if (encrypted)
      encoder.encodeEncrypt(encryptedFilters, filterShape, filterValues, top);
    else
      encoder.encode(plainFilters, filterShape, filterValues, top);
  }

  const TileTensor& filters() const
  {
    return encrypted ? static_cast<const TileTensor&>(encryptedFilters) : plainFilters;
  }

  CTileTensor convolution() const
  {
    return TTConvolution::getConvolution(images, filters(), nullptr, STRIDE, STRIDE);
  }

  CTileTensor images;
  CTileTensor encryptedFilters;
  PTileTensor plainFilters;
  bool encrypted;
};

} // namespace cryptonets

} // namespace

/// The CryptoNets network over a batch of 4096 images, range(0) 1 with
/// encrypted filters and 0 with plaintext ones: the time of each stage
/// (conv_s, square1_s, dense1_s, square2_dense2_s) and of the network
/// (network_s, images_per_s), the median of 3, on the default team.
static void BM_CryptoNets(benchmark::State& state)
{
  namespace cn = cryptonets;
  const HeContext& he = cn::context();
  const TTEncoder encoder(he);
  const int top = he.getTopChainIndex();
  const cn::ConvOperands operands(he, state.range(0) != 0);
  PTileTensor dense1(he);
  PTileTensor dense2(he);
  encoder.encode(dense1, weightShape(), uniform({cn::HIDDEN, cn::FEATURES, 1}, -0.1, 0.1, 13), top - 2);
  encoder.encode(dense2, weightShape(), uniform({cn::HIDDEN, cn::CLASSES, 1}, -0.5, 0.5, 14), top - 4);
  for (auto _ : state) {
    std::vector<double> conv, square1, dense, tail, network;
    for (int run = 0; run < 3; ++run) {
      CTileTensor x(he);
      conv.push_back(secondsOf([&] { x = operands.convolution(); }));
      square1.push_back(secondsOf([&] { x.square(); }));
      dense.push_back(secondsOf([&] { x.multiplyPlainAndSum(dense1, 1); }));
      tail.push_back(secondsOf([&] {
        x.square();
        x.multiplyPlainAndSum(dense2, 0);
      }));
      network.push_back(conv.back() + square1.back() + dense.back() + tail.back());
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.counters["conv_s"] = median(conv);
    state.counters["square1_s"] = median(square1);
    state.counters["dense1_s"] = median(dense);
    state.counters["square2_dense2_s"] = median(tail);
    state.counters["network_s"] = median(network);
    state.counters["images_per_s"] = SLOTS / median(network);
  }
  state.SetLabel(state.range(0) != 0 ? "encrypted filters" : "plaintext filters");
}
BENCHMARK(BM_CryptoNets)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

/// The CryptoNets convolution on one thread, range(0) 1 with encrypted
/// filters and 0 with plaintext ones (conv_s), and the square that follows it
/// (square_s: 845 tiles of 5 primes, multiplied, relinearized and rescaled),
/// each the median of 3.
static void BM_CryptoNetsConvOneThread(benchmark::State& state)
{
  namespace cn = cryptonets;
  const cn::ConvOperands operands(cn::context(), state.range(0) != 0);
  const bench::ThreadScope oneThread(1);
  for (auto _ : state) {
    CTileTensor x(cn::context());
    state.counters["conv_s"] = medianSecondsOf(3, [&] { x = operands.convolution(); });
    // Each square on a copy made outside its time.
    std::vector<double> squares;
    for (int run = 0; run < 3; ++run) {
      CTileTensor squared = x;
      squares.push_back(secondsOf([&] { squared.square(); }));
    }
    std::sort(squares.begin(), squares.end());
    state.counters["square_s"] = squares[1];
  }
  state.SetLabel(state.range(0) != 0 ? "encrypted filters" : "plaintext filters");
}
BENCHMARK(BM_CryptoNetsConvOneThread)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

/// The encode of one tile at the dense layer's chain index (5 primes):
/// range(0) 0 values that differ, 1 values equal but the last (the longest
/// look for a repeated value), 2 one value in every slot.
static void BM_ConstantWeightsEncodeTile(benchmark::State& state)
{
  const HeContext& he = issueContext();
  const Encoder encoder(he);
  std::vector<double> values(SLOTS, 0.125);
  if (state.range(0) == 0)
    values = bench::benchValues(he);
  else if (state.range(0) == 1)
    values.back() = 0.25;
  PTile p(he);
  for (auto _ : state)
    encoder.encode(p, values, DENSE_CHAIN_INDEX);
  const char* const labels[] = {"values differ", "all equal but the last", "one value"};
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_ConstantWeightsEncodeTile)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
