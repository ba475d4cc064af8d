#include "hebase/utils/parallel/ParallelUtils.h"

#include "hebase/utils/parallel/ChainSteps.h"
#include "hebase/utils/parallel/FreeCoresMeter.h"
#include "hebase/utils/parallel/WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace vostrine::detail {

namespace {

// A loop runs on more than one thread only when its remaining work would take
// at least this long on one thread: below it, waking helpers costs more than
// they win back.
constexpr std::int64_t minParallelNanos = 100'000;
// Every thread of a team gets about this much work at least.
constexpr std::int64_t minNanosPerThread = 50'000;
// Iterations are claimed in chunks of about this length, so that cheap
// iterations do not contend on the shared counter.
constexpr std::int64_t chunkNanos = 10'000;
// Chunks per thread at least, to even out the threads' shares.
constexpr std::int64_t chunksPerThread = 4;
// A team pays at a call site when it takes at most the serial time over this.
constexpr double requiredTeamGain = 1.1;
// Loops between two probes of a team below a site's floor: soon after the
// first loss, which may have been bad luck (a helper preempted, started or
// cold), twice as many after each probe that lost too, and at most this many.
constexpr int firstProbeInterval = 2;
constexpr int lastProbeInterval = 1024;
// Loops that may have a team between two that run serially instead, to check
// what a loop of the site costs the caller alone: soon after the first teams,
// which only a first iteration timed alone judged (iterations may differ),
// twice as many after each check, and at most this many.
constexpr int firstSerialCheck = 4;
constexpr int lastSerialCheck = 1024;
// A loop that has the caller alone reads the caller's CPU clock (a system
// call each read) to note its time for the meter only where its site's last
// such loop cost this much: shorter ones, back to back, add up as well unnoted,
// since the meter credits the process's time that no loop noted to the CPU
// that it samples on, a loop caller's own.
constexpr std::int64_t minNotedAloneNanos = 100'000;
// Only loops of at most this much serial work are checked so: where waking
// helpers and warming their caches weigh against the work, and a check costs a
// call little. Longer loops would turn a call several times slower.
constexpr std::int64_t maxSerialCheckNanos = 1'000'000;

// What tests set in place of the meter's answers.
std::atomic<int> overriddenAllowed{0};
std::atomic<int> overriddenLeft{0};
std::atomic<Helpers> overriddenHelpers{Helpers::leftBe};
std::mutex overriddenFreeMutex;
cpu_set_t overriddenFree{};

std::atomic<LoopClock> wallClock{&steadyClockNanos};
std::atomic<LoopClock> cpuClock{&threadCpuClockNanos};
std::atomic<LoopClock> glanceClock{&steadyClockNanos};

std::int64_t wallNanos() noexcept { return wallClock.load(std::memory_order_relaxed)(); }

std::int64_t threadCpuTime() noexcept { return cpuClock.load(std::memory_order_relaxed)(); }

std::int64_t chunkSize(std::int64_t nanosPerIteration, std::int64_t iterations, int team)
{
  const std::int64_t byCost = chunkNanos / std::max<std::int64_t>(1, nanosPerIteration);
  const std::int64_t byBalance = iterations / (chunksPerThread * team);
  return std::max<std::int64_t>(1, std::min(byCost, byBalance));
}

// Runs [begin, end) on this thread, keeping the first exception in errors.
void runSerially(std::int64_t begin, std::int64_t end, LoopRunner runner, const void* body,
                 OmpExceptionCatcher& errors) noexcept
{
  for (std::int64_t i = begin; i < end; ++i)
    errors.run([&] { runner(body, i); });
}

// As runSerially, and keeps the cost of one iteration: the thread's CPU time,
// which the time it waited for its core does not inflate. start is that time
// as the iterations begin; returns it as they end, and the cost of one in
// perIteration (-1 for no iterations).
std::int64_t runSeriallyTimed(std::int64_t begin, std::int64_t end, std::int64_t start,
                              LoopCost& cost, LoopRunner runner, const void* body,
                              OmpExceptionCatcher& errors, std::int64_t& perIteration) noexcept
{
  perIteration = -1;
  if (begin >= end)
    return start;
  runSerially(begin, end, runner, body, errors);
  const std::int64_t now = threadCpuTime();
  perIteration = (now - start) / (end - begin);
  cost.nanosPerIteration.store(perIteration, std::memory_order_relaxed);
  return now;
}

// Where the helpers of a loop go: over the CPUs the caller may run on, one
// each on those of them that the meter found free for the loops. Where tests
// set the cores, the meter is not asked: helpers go over the caller's CPUs,
// spread over the free ones the test sets, or are left where they are.
HelperPlacement helperPlacement() noexcept
{
  HelperPlacement placement;
  const bool overridden = overriddenAllowed.load(std::memory_order_relaxed) > 0 ||
                          overriddenLeft.load(std::memory_order_relaxed) > 0;
  if ((overridden && overriddenHelpers.load(std::memory_order_relaxed) == Helpers::leftBe) ||
      sched_getaffinity(0, sizeof(placement.cpus), &placement.cpus) != 0) {
    CPU_ZERO(&placement.cpus);
    return placement;
  }
  cpu_set_t metered;
  cpu_set_t free;
  if (overridden) {
    const std::lock_guard<std::mutex> lock(overriddenFreeMutex);
    CPU_AND(&placement.spreadOver, &overriddenFree, &placement.cpus);
  } else if (FreeCoresMeter::ofProcess().cpus(metered, free) &&
             CPU_EQUAL(&metered, &placement.cpus) && CPU_COUNT(&free) >= 2) {
    placement.spreadOver = free;
  }
  placement.callerCpu = sched_getcpu();
  return placement;
}

// Runs [begin, end) with up to team - 1 helpers of the pool beside this thread,
// keeping the first exception of its iterations in errors, and learns from the
// run whether the team paid; returns the cost of an iteration it measured, or
// -1.
std::int64_t runWithHelpers(std::int64_t begin, std::int64_t end, int team, bool probe,
                            LoopCost& cost, LoopRunner runner, const void* body,
                            OmpExceptionCatcher& errors)
{
  const int helpers = team - 1;
  const std::int64_t knownCost = cost.nanosPerIteration.load(std::memory_order_relaxed);
  const auto job = std::make_shared<LoopJob>(begin, end, chunkSize(knownCost, end - begin, team),
                                             runner, body, helpers, cpuClock.load(),
                                             helperPlacement());
  const std::int64_t offeredAt = wallNanos();
  const Offer offer = offerToWorkers(job, helpers);
  const std::int64_t callerLoopStart = threadCpuTime();
  const std::int64_t ranByCaller = job->work(LoopJob::callerSeat);
  const std::int64_t callerLoopNanos = threadCpuTime() - callerLoopStart;
  // Where the caller ran its iterations: it may sleep as it waits.
  noteLoopCpuTimeSoFar();
  job->waitUntilFinished();
  const std::int64_t teamNanos = wallNanos() - offeredAt;
  // What the loop would have cost the caller alone: what its iterations on the
  // caller cost it, for all of them. This loop's own: a call site may run
  // loops of very different costs (a helper that cheap and costly operations
  // share), and the cost of the last one would make a costly team look as if
  // it lost. CPU time, however long the caller waited for its core: wall time
  // would count the time that helpers on its core took from it as the loop's.
  // Helpers' CPU time may be inflated (caches that the caller warmed, memory
  // they share), so it counts only where the caller ran no iteration, and then
  // never above what the site's serial runs cost.
  const std::int64_t iterations = end - begin;
  std::int64_t perIteration = job->cpuNanos() / iterations;
  if (ranByCaller > 0)
    perIteration = callerLoopNanos / ranByCaller;
  else if (knownCost > 0)
    perIteration = std::min(perIteration, knownCost);
  if (perIteration > 0)
    cost.nanosPerIteration.store(perIteration, std::memory_order_relaxed);
  const std::int64_t serialNanos = perIteration * iterations;
  if (offer != Offer::refused) {
    withdrawFromWorkers(job);
    learnFromTeamRun(cost, {team, serialNanos, teamNanos, probe, offer == Offer::woken});
  }
  errors.keep(job->takeError());
  return perIteration > 0 ? perIteration : -1;
}

// The meter's first sample is taken when the library loads: the first loops,
// often well after it (a context and its keys are made first), then find a
// stretch of history to judge the cores by.
[[maybe_unused]] const int meterPrimedAtLoad = FreeCoresMeter::ofProcess().coresLeft();

} // namespace

int coresLeftByOthers() noexcept
{
  const int cores = overriddenLeft.load(std::memory_order_relaxed);
  return cores > 0 ? cores : FreeCoresMeter::ofProcess().coresLeft();
}

void overrideMeter(const MeterOverride& override) noexcept
{
  {
    const std::lock_guard<std::mutex> lock(overriddenFreeMutex);
    overriddenFree = override.freeCpus;
  }
  overriddenHelpers.store(override.helpers, std::memory_order_relaxed);
  overriddenAllowed.store(std::max(override.coresAllowed, 0), std::memory_order_relaxed);
  overriddenLeft.store(std::max(override.coresLeft, 0), std::memory_order_relaxed);
}

void setLoopClocks(LoopClock wall, LoopClock threadCpu, LoopClock glance) noexcept
{
  wallClock.store(wall ? wall : &steadyClockNanos, std::memory_order_relaxed);
  cpuClock.store(threadCpu ? threadCpu : &threadCpuClockNanos, std::memory_order_relaxed);
  glanceClock.store(glance ? glance : &steadyClockNanos, std::memory_order_relaxed);
}

namespace {

// What the calling thread noted of its loop CPU time: up to which reading of
// which clock (a reading of another clock, after tests swapped them, starts
// afresh).
struct LoopCpuNotes
{
  bool noting = false;
  LoopThread who = LoopThread::caller;
  LoopClock clock = nullptr;
  std::int64_t notedUpTo = 0;
};

thread_local LoopCpuNotes loopCpuNotes;

// Notes the noting thread's CPU time up to now, read by clock.
void noteLoopCpuTimeUpTo(LoopClock clock, std::int64_t now) noexcept
{
  LoopCpuNotes& notes = loopCpuNotes;
  if (clock == notes.clock) {
    if (notes.who == LoopThread::caller)
      noteCallerLoopCpuTime(now - notes.notedUpTo);
    else
      noteLoopCpuTime(now - notes.notedUpTo);
  }
  notes.clock = clock;
  notes.notedUpTo = now;
}

// How a loop that has the caller alone is timed.
enum class AloneTiming
{
  none,   // not at all: it is short, or its outer loop's time
  glance, // by the glance clock, to find a site whose loops became costly
  noted,  // by the caller's CPU clock, and noted for the meter
};

// Noted where the site's last such loop cost enough for count iterations, or
// none noted one yet; every aloneLoopsBetweenGlances-th of the site's others
// glanced at. The count is a load and a store, not a locked decrement:
// threads that run the site at the same time may lose a step of it or undo a
// restart, which brings a glance sooner or later but never stops them.
AloneTiming aloneTiming(const LoopCpuNotes& notes, LoopCost& cost, std::int64_t count) noexcept
{
  if (notes.noting)
    return AloneTiming::none;
  const std::int64_t perIteration = cost.aloneNanosPerIteration.load(std::memory_order_relaxed);
  std::int64_t work = 0;
  if (perIteration < 0 || __builtin_mul_overflow(perIteration, count, &work) ||
      work >= minNotedAloneNanos)
    return AloneTiming::noted;
  const int left = cost.aloneLoopsUntilGlance.load(std::memory_order_relaxed) - 1;
  const bool glance = left <= 0;
  cost.aloneLoopsUntilGlance.store(glance ? aloneLoopsBetweenGlances : left,
                                   std::memory_order_relaxed);
  return glance ? AloneTiming::glance : AloneTiming::none;
}

// The caller's loop CPU time from its outermost loop's start to its end: a
// loop inside a loop body is its outer loop's time.
class CallerCpuNotes
{
public:
  CallerCpuNotes() noexcept : outermost(!loopCpuNotes.noting)
  {
    if (outermost)
      startNotingLoopCpuTime(LoopThread::caller);
  }
  ~CallerCpuNotes()
  {
    if (outermost)
      stopNotingLoopCpuTime();
  }
  CallerCpuNotes(const CallerCpuNotes&) = delete;
  CallerCpuNotes& operator=(const CallerCpuNotes&) = delete;

  // The caller's CPU time by the loops' clock, without reading it again where
  // the notes just started.
  std::int64_t startTime() const noexcept
  {
    return outermost ? loopCpuNotes.notedUpTo : threadCpuTime();
  }

  // Ends the notes at now, the caller's CPU time just read by the loops' clock.
  void endAt(std::int64_t now) noexcept
  {
    if (!outermost)
      return;
    noteLoopCpuTimeUpTo(cpuClock.load(std::memory_order_relaxed), now);
    loopCpuNotes.noting = false;
    outermost = false;
  }

private:
  bool outermost;
};

} // namespace

void startNotingLoopCpuTime(LoopThread who) noexcept
{
  const LoopClock clock = cpuClock.load(std::memory_order_relaxed);
  LoopCpuNotes& notes = loopCpuNotes;
  notes.noting = true;
  notes.who = who;
  notes.clock = clock;
  notes.notedUpTo = clock();
}

void noteLoopCpuTimeSoFar() noexcept
{
  if (!loopCpuNotes.noting)
    return;
  const LoopClock clock = cpuClock.load(std::memory_order_relaxed);
  noteLoopCpuTimeUpTo(clock, clock());
}

void stopNotingLoopCpuTime() noexcept
{
  noteLoopCpuTimeSoFar();
  loopCpuNotes.noting = false;
}

namespace {

// Whether this loop of a site, which may have a team, runs serially instead
// to check what the site's loops cost the caller alone.
bool serialCheckDue(LoopCost& cost) noexcept
{
  if (cost.loopsUntilSerialCheck.fetch_sub(1, std::memory_order_relaxed) > 1)
    return false;
  const int next = std::min(2 * std::max(cost.serialCheckInterval.load(std::memory_order_relaxed),
                                         firstSerialCheck),
                            lastSerialCheck);
  cost.serialCheckInterval.store(next, std::memory_order_relaxed);
  cost.loopsUntilSerialCheck.store(next, std::memory_order_relaxed);
  return true;
}

} // namespace

int siteTeamSize(LoopCost& cost, std::int64_t work, int team, bool& probe) noexcept
{
  probe = false;
  const std::int64_t floor = cost.teamFloorNanos.load(std::memory_order_relaxed);
  int size = team;
  if (floor > 0 && work / team < floor) {
    if (cost.loopsUntilProbe.fetch_sub(1, std::memory_order_relaxed) <= 1) {
      cost.loopsUntilProbe.store(
          std::max(cost.probeInterval.load(std::memory_order_relaxed), firstProbeInterval),
          std::memory_order_relaxed);
      probe = true;
      return team;
    }
    size = static_cast<int>(std::clamp<std::int64_t>(work / floor, 1, team));
  }
  return size >= 2 && work <= maxSerialCheckNanos && serialCheckDue(cost) ? 1 : size;
}

void learnFromTeamRun(LoopCost& cost, const TeamRun& run) noexcept
{
  if (run.team < 2 || run.serialNanos <= 0 || run.teamNanos <= 0)
    return;
  const std::int64_t perThread = run.serialNanos / run.team;
  const std::int64_t floor = cost.teamFloorNanos.load(std::memory_order_relaxed);
  const bool paid = static_cast<double>(run.serialNanos) >=
                    requiredTeamGain * static_cast<double>(run.teamNanos);
  const bool retried = cost.retryingWarm.exchange(false, std::memory_order_relaxed);
  if (paid) {
    // Teams pay with this much work per thread, whatever a loss before said:
    // a probe that pays opens the site to teams again, and so does a team
    // whose iterations turned out cheaper than the site expected (it may have
    // been let in by a cost that moving the data between cores had
    // inflated), so that the site keeps the team that pays instead of falling
    // back to serial runs, each of which moves the data back. But one lucky
    // run does not undo what the probes before it learned: their spacing
    // holds until a team pays outside a probe too, and a loss after it waits
    // as long.
    if (floor > 0 && perThread < floor)
      cost.teamFloorNanos.store(perThread, std::memory_order_relaxed);
    if (!run.probe && cost.probeInterval.load(std::memory_order_relaxed) > firstProbeInterval)
      cost.probeInterval.store(firstProbeInterval, std::memory_order_relaxed);
    return;
  }
  // Teams of this size or smaller stay away until a probe finds otherwise;
  // probes that keep losing come ever more rarely.
  cost.teamFloorNanos.store(std::max(floor, 2 * perThread), std::memory_order_relaxed);
  if (run.woke && !retried) {
    cost.retryingWarm.store(true, std::memory_order_relaxed);
    cost.loopsUntilProbe.store(1, std::memory_order_relaxed);
    return;
  }
  const int interval = std::max(cost.probeInterval.load(std::memory_order_relaxed),
                                firstProbeInterval);
  const int next = run.probe ? std::min(2 * interval, lastProbeInterval) : interval;
  cost.probeInterval.store(next, std::memory_order_relaxed);
  cost.loopsUntilProbe.store(next, std::memory_order_relaxed);
}

int loopTeamSize(std::int64_t nanosPerIteration, std::int64_t iterations, int maxThreads)
{
  if (nanosPerIteration < 0 || iterations < 2 || maxThreads < 2)
    return 1;
  const long double work = static_cast<long double>(nanosPerIteration) * iterations;
  if (work < minParallelNanos)
    return 1;
  const long double byWork = std::max<long double>(1, work / minNanosPerThread);
  return static_cast<int>(std::min<long double>({static_cast<long double>(maxThreads),
                                                 static_cast<long double>(iterations), byWork}));
}

namespace {

// Runs a loop that has the caller alone, timed as aloneTiming says.
void runAlone(std::int64_t count, LoopCost& cost, LoopRunner runner, const void* body,
              OmpExceptionCatcher& errors) noexcept
{
  const AloneTiming timing = aloneTiming(loopCpuNotes, cost, count);
  if (timing == AloneTiming::noted) {
    CallerCpuNotes notes;
    const ParallelLoopScope scope;
    const std::int64_t start = notes.startTime();
    runSerially(0, count, runner, body, errors);
    const std::int64_t now = threadCpuTime();
    cost.aloneNanosPerIteration.store((now - start) / count, std::memory_order_relaxed);
    notes.endAt(now);
    return;
  }
  const ParallelLoopScope scope;
  if (timing == AloneTiming::none) {
    runSerially(0, count, runner, body, errors);
    return;
  }
  const LoopClock clock = glanceClock.load(std::memory_order_relaxed);
  const std::int64_t start = clock();
  runSerially(0, count, runner, body, errors);
  // Wall time, which may be inflated: the site's next loop notes what its
  // iterations really cost.
  const std::int64_t lapse = clock() - start;
  if (lapse >= minNotedAloneNanos)
    cost.aloneNanosPerIteration.store(lapse / count, std::memory_order_relaxed);
}

} // namespace

std::int64_t runLoop(std::int64_t count, bool parallel, LoopCost& cost, LoopRunner runner,
                     const void* body, int threadsAtMost)
{
  if (count <= 0)
    return -1;
  const int maxThreads = !parallel || count < 2 ? 1
                         : threadsAtMost > 0    ? std::min(maxTeamSize(), threadsAtMost)
                                                : maxTeamSize();
  OmpExceptionCatcher errors;
  if (maxThreads < 2) {
    runAlone(count, cost, runner, body, errors);
    errors.rethrow();
    return -1;
  }

  // The caller's CPU time is read once at each end of its serial stretches:
  // the notes and the site's cost share the readings.
  CallerCpuNotes notes;
  const ParallelLoopScope scope;
  std::int64_t cpuTime = notes.startTime();
  std::int64_t begin = 0;
  std::int64_t measured = -1;
  int team = loopTeamSize(cost.nanosPerIteration.load(std::memory_order_relaxed), count, maxThreads);
  if (team < 2) {
    // Not known to be worth it: time the first iteration and decide for the rest.
    cpuTime = runSeriallyTimed(0, 1, cpuTime, cost, runner, body, errors, measured);
    begin = 1;
    team = loopTeamSize(cost.nanosPerIteration.load(std::memory_order_relaxed), count - begin,
                        maxThreads);
  }
  if (team >= 2)
    team = std::min(team, coresLeftByOthers());
  bool probe = false;
  if (team >= 2) {
    const std::int64_t perIteration = cost.nanosPerIteration.load(std::memory_order_relaxed);
    team = siteTeamSize(cost, perIteration * (count - begin), team, probe);
  }
  std::int64_t rest = -1;
  if (team >= 2) {
    rest = runWithHelpers(begin, count, team, probe, cost, runner, body, errors);
  } else {
    cpuTime = runSeriallyTimed(begin, count, cpuTime, cost, runner, body, errors, rest);
    notes.endAt(cpuTime);
  }
  errors.rethrow();
  return rest >= 0 ? rest : measured;
}

namespace {

// Steps shorter than this run as whole chains: a step handed to another
// thread waits for it to wake (tens of microseconds on a virtual machine) and
// for the chain's data to reach its cache.
constexpr std::int64_t minSharedStepNanos = 200'000;

} // namespace

void runChains(int count, int steps, bool parallel, ChainSiteCost& cost, ChainRunner runner,
               const void* body)
{
  if (count <= 0 || steps <= 0)
    return;
  // Serially too: a chain's data stays in the cache from one step to the next.
  const int threads = parallel ? maxTeamSize() : 1;
  // -1 before the site's first loop measured it.
  const std::int64_t perStep = cost.steps.nanosPerIteration.load(std::memory_order_relaxed);
  if (threads < 2 || count >= chainsPerThreadForWholeChains * threads ||
      perStep < minSharedStepNanos) {
    const auto wholeChain = [&](std::int64_t chain) {
      for (int step = 0; step < steps; ++step)
        runner(body, static_cast<int>(chain), step);
    };
    const std::int64_t perChain = runLoop(count, parallel, cost.wholeChains,
                                          &runLoopBody<std::int64_t, decltype(wholeChain)>,
                                          &wholeChain);
    // Steps that became costly share out again at the site's next loop.
    if (perChain >= 0)
      cost.steps.nanosPerIteration.store(perChain / steps, std::memory_order_relaxed);
    return;
  }
  ChainSteps chains(count, steps);
  const auto runStep = [&](std::int64_t) {
    chains.runIteration(
        [&](const ChainSteps::Step& step) { runner(body, step.chain, step.step); });
  };
  // A thread for each chain at most: more would only wait for a chain.
  runLoop(static_cast<std::int64_t>(count) * steps, parallel, cost.steps,
          &runLoopBody<std::int64_t, decltype(runStep)>, &runStep, count);
}

} // namespace vostrine::detail

namespace vostrine {

int maxTeamSize() noexcept
{
  if (inParallelLoop())
    return 1;
  const int overridden = detail::overriddenAllowed.load(std::memory_order_relaxed);
  const int allowed =
      overridden > 0 ? overridden : detail::FreeCoresMeter::ofProcess().coresAllowed();
  return std::max(1, std::min(detail::ompMaxThreads(), allowed));
}

} // namespace vostrine
