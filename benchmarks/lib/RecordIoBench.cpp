// Saving and loading a public SEAL CKKS context of real size (8192 slots,
// depth 4, the default public functions) through the memory streams that the
// Python binding uses, against string streams and a plain copy of the bytes.

#include "hebase/HeContextLoaders.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/MemoryStreams.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;

namespace {

const HeContext& publicContext()
{
  // The saved record holds the public keys only.
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement(8192, 4, 40, 10, 128));
  return *he;
}

const std::string& savedRecord()
{
  static const std::string record = [] {
    std::ostringstream out;
    publicContext().save(out);
    return std::move(out).str();
  }();
  return record;
}

void setBytes(benchmark::State& state)
{
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(savedRecord().size()));
  state.counters["MiB"] = static_cast<double>(savedRecord().size()) / (1 << 20);
}

// The baseline: one fresh copy of the record's bytes.
void BM_RecordCopy(benchmark::State& state)
{
  const std::string& record = savedRecord();
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[record.size()]);
    std::memcpy(copy.get(), record.data(), record.size());
    benchmark::DoNotOptimize(copy.get());
  }
  setBytes(state);
}

void BM_ContextSaveCounted(benchmark::State& state)
{
  for (auto _ : state) {
    CountingOstream out;
    publicContext().save(out);
    benchmark::DoNotOptimize(out.count());
  }
  setBytes(state);
}

// What save_to_buffer does: count, then fill a region made at that size.
void BM_ContextSaveCountThenFill(benchmark::State& state)
{
  for (auto _ : state) {
    CountingOstream counter;
    publicContext().save(counter);
    std::unique_ptr<char[]> region(new char[counter.count()]);
    FixedMemoryOstream out(region.get(), static_cast<size_t>(counter.count()));
    publicContext().save(out);
    benchmark::DoNotOptimize(region.get());
  }
  setBytes(state);
}

void BM_ContextSaveStringStream(benchmark::State& state)
{
  for (auto _ : state) {
    std::ostringstream out;
    publicContext().save(out);
    benchmark::DoNotOptimize(std::move(out).str());
  }
  setBytes(state);
}

void BM_ContextLoadInPlace(benchmark::State& state)
{
  const std::string& record = savedRecord();
  for (auto _ : state) {
    MemoryIstream in(record.data(), record.size());
    benchmark::DoNotOptimize(loadHeContext(in));
  }
  setBytes(state);
}

// The former path: the bytes copied into a string stream first.
void BM_ContextLoadStringStream(benchmark::State& state)
{
  const std::string& record = savedRecord();
  for (auto _ : state) {
    std::istringstream in{std::string(record)};
    benchmark::DoNotOptimize(loadHeContext(in));
  }
  setBytes(state);
}

} // namespace

BENCHMARK(BM_RecordCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextSaveCounted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextSaveCountThenFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextSaveStringStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextLoadInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextLoadStringStream)->Unit(benchmark::kMillisecond);
