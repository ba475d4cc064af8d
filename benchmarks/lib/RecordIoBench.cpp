// Saving and loading records of real size through the memory streams that the
// Python binding uses, against string streams and a plain copy of the bytes:
// a public SEAL CKKS context (8192 slots, depth 4, the default public
// functions) and a plaintext and a ciphertext tile over it.

#include "BenchSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContextLoaders.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/MemoryStreams.h"
#include "hebase/utils/MemoryUtils.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using vostrine::bench::benchValues;

namespace {

const HeContext& publicContext()
{
  // The saved record holds the public keys only.
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement(8192, 4, 40, 10, 128));
  return *he;
}

using SaveFunction = std::function<void(std::ostream&)>;

/// The record of each index: 0 the context, 1 a plaintext tile (compressed),
/// 2 a ciphertext tile (not compressed); both tiles at the top chain index.
const SaveFunction& recordSaver(int64_t index)
{
  static const std::vector<SaveFunction> savers = [] {
    const HeContext& he = publicContext();
    auto plain = std::make_shared<PTile>(he);
    Encoder(he).encode(*plain, benchValues(he));
    auto cipher = std::make_shared<CTile>(he);
    Encoder(he).encodeEncrypt(*cipher, benchValues(he));
    return std::vector<SaveFunction>{
        [](std::ostream& out) { publicContext().save(out); },
        [plain](std::ostream& out) { plain->save(out); },
        [cipher](std::ostream& out) { cipher->save(out); },
    };
  }();
  return savers.at(static_cast<size_t>(index));
}

const std::string& savedRecord(int64_t index)
{
  static std::map<int64_t, std::string> records;
  std::string& record = records[index];
  if (record.empty()) {
    std::ostringstream out;
    recordSaver(index)(out);
    record = std::move(out).str();
  }
  return record;
}

/// The resident memory added at its peak since construction, in MiB: VmHWM
/// (reset through /proc/self/clear_refs) minus VmRSS at the start.
class AddedPeak
{
public:
  AddedPeak()
  {
    std::ofstream("/proc/self/clear_refs") << "5";
    start = MemoryUtils::readMemInfoField(MemoryUtils::STATUS_FILE, "VmRSS:");
  }

  double mib() const
  {
    return MemoryUtils::readMemInfoField(MemoryUtils::STATUS_FILE, "VmHWM:") - start;
  }

private:
  int start = 0;
};

/// Bytes per second, the record's size, and the added peak as a multiple of it.
void report(benchmark::State& state, const std::string& record, const AddedPeak& peak)
{
  const double recordMib = static_cast<double>(record.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(record.size()));
  state.counters["MiB"] = recordMib;
  state.counters["peak_x_record"] = peak.mib() / recordMib;
}

// The baseline: one fresh copy of the record's bytes.
void BM_RecordCopy(benchmark::State& state)
{
  const std::string& record = savedRecord(state.range(0));
  const AddedPeak peak;
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[record.size()]);
    std::memcpy(copy.get(), record.data(), record.size());
    benchmark::DoNotOptimize(copy.get());
  }
  report(state, record, peak);
}

void BM_RecordSaveCounted(benchmark::State& state)
{
  const SaveFunction& save = recordSaver(state.range(0));
  const std::string& record = savedRecord(state.range(0));
  const AddedPeak peak;
  for (auto _ : state) {
    CountingOstream out;
    save(out);
    benchmark::DoNotOptimize(out.count());
  }
  report(state, record, peak);
}

// What save_to_buffer does: count, then fill memory made at that size (or
// copy what the counter kept, for a small record).
void BM_RecordSaveExactSize(benchmark::State& state)
{
  const SaveFunction& save = recordSaver(state.range(0));
  const std::string& record = savedRecord(state.range(0));
  const AddedPeak peak;
  for (auto _ : state) {
    std::unique_ptr<char[]> memory;
    saveIntoExactSize(save, [&memory](size_t size) {
      memory = std::make_unique_for_overwrite<char[]>(size);
      return memory.get();
    });
    benchmark::DoNotOptimize(memory.get());
  }
  report(state, record, peak);
}

void BM_RecordSaveStringStream(benchmark::State& state)
{
  const SaveFunction& save = recordSaver(state.range(0));
  const std::string& record = savedRecord(state.range(0));
  const AddedPeak peak;
  for (auto _ : state) {
    std::ostringstream out;
    save(out);
    benchmark::DoNotOptimize(std::move(out).str());
  }
  report(state, record, peak);
}

// The context saved to a file (through a temporary file and a rename).
void BM_ContextSaveToFile(benchmark::State& state)
{
  const std::string fileName = "record_io_bench_context.bin";
  const HeContext& he = publicContext();
  const std::string& record = savedRecord(0);
  const AddedPeak peak;
  for (auto _ : state)
    he.saveToFile(fileName);
  std::remove(fileName.c_str());
  report(state, record, peak);
}

void BM_ContextLoadInPlace(benchmark::State& state)
{
  const std::string& record = savedRecord(0);
  const AddedPeak peak;
  for (auto _ : state) {
    MemoryIstream in(record.data(), record.size());
    benchmark::DoNotOptimize(loadHeContext(in));
  }
  report(state, record, peak);
}

// The former path: the bytes copied into a string stream first.
void BM_ContextLoadStringStream(benchmark::State& state)
{
  const std::string& record = savedRecord(0);
  const AddedPeak peak;
  for (auto _ : state) {
    std::istringstream in{std::string(record)};
    benchmark::DoNotOptimize(loadHeContext(in));
  }
  report(state, record, peak);
}

} // namespace

BENCHMARK(BM_RecordCopy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSaveCounted)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSaveExactSize)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSaveStringStream)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextSaveToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextLoadInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextLoadStringStream)->Unit(benchmark::kMillisecond);
