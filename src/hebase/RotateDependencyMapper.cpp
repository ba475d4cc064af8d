#include "hebase/RotateDependencyMapper.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/PrintUtils.h"
#include "math/HeUtils.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace vostrine {

namespace {

struct FreeTable
{
  void operator()(int32_t* table) const noexcept { std::free(table); }
};
using Table = std::unique_ptr<int32_t[], FreeTable>;

// Zero-filled. Large blocks come from the system as untouched zero pages, so a
// search that reaches few offsets takes little memory even for many slots.
Table zeroedTable(size_t count)
{
  Table table(static_cast<int32_t*>(std::calloc(count, sizeof(int32_t))));
  if (!table)
    throw std::bad_alloc();
  return table;
}

} // namespace

/// The breadth-first search over the offsets, kept between queries and grown
/// under its lock until the offset asked for is reached. Its answers depend
/// on the slot count and the steps only, so copies of a mapper may share it.
class RotateDependencyMapper::Search
{
public:
  Search(int32_t slots, int32_t reachableCount, std::vector<int32_t> steps,
         std::vector<int32_t> residues)
      : slots(slots), reachableCount(reachableCount), steps(std::move(steps)),
        residues(std::move(residues))
  {
  }

  /// Appends the chain of t, a reachable non-zero offset.
  void appendChain(int32_t t, std::vector<int>& out)
  {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    reach(t);
    // Walk back from the target towards offset 0.
    while (t != 0) {
      const int32_t step = lastStep[t];
      out.push_back(step);
      t = reduce(int64_t(t) - step, slots);
    }
  }

  /// The chain length of t, a reachable non-zero offset.
  int32_t chainLength(int32_t t)
  {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    reach(t);
    return length[t];
  }

private:
  ForkSafeMutex mutex{ForkLockRank::rotationSearch};
  const int32_t slots;
  const int64_t reachableCount;
  /// The steps that can reach an offset first, in the order given, and each
  /// modulo the slot count.
  const std::vector<int32_t> steps;
  const std::vector<int32_t> residues;
  /// By offset, once reached: the step that reached it and the chain length.
  /// A length of 0 marks an offset not reached yet (and offset 0 itself).
  Table lastStep;
  Table length;
  /// The offsets in the order they were reached; released once every
  /// reachable offset is.
  Table queue;
  int64_t head = 0; // next offset of the queue to expand
  int64_t tail = 0; // number of offsets reached

  void reach(int32_t t)
  {
    if (!length)
      start();
    // Breadth first: every offset is first reached by a shortest chain; ties
    // go to the offset expanded first and, within it, to the step listed
    // first. t is reachable, so the queue holds an offset to expand until t
    // is reached.
    while (length[t] == 0)
      expand(queue[head++]);
    if (tail == reachableCount)
      queue.reset();
  }

  void start()
  {
    Table newLastStep = zeroedTable(slots);
    Table newLength = zeroedTable(slots);
    Table newQueue = zeroedTable(reachableCount);
    lastStep = std::move(newLastStep);
    length = std::move(newLength);
    queue = std::move(newQueue);
    // Offset 0, reached by the empty chain, is the queue's first entry.
    head = 0;
    tail = 1;
  }

  void expand(int32_t from)
  {
    const int32_t next = length[from] + 1;
    for (size_t i = 0; i < residues.size(); ++i) {
      int64_t u = int64_t(from) + residues[i];
      if (u >= slots)
        u -= slots;
      if (u == 0 || length[u] != 0)
        continue;
      lastStep[u] = steps[i];
      length[u] = next;
      queue[tail++] = static_cast<int32_t>(u);
    }
  }
};

void RotateDependencyMapper::init(int slots, const std::vector<int>& steps)
{
  if (slots < 1)
    throw std::invalid_argument("Slot count must be positive. Recieved: " +
                                std::to_string(slots));
  // A step that leads where an earlier one does (or to the offset it starts
  // from) never reaches an offset first: the search leaves it out, which
  // changes no chain.
  std::vector<int32_t> searched;
  std::vector<int32_t> residues;
  std::unordered_set<int32_t> seen;
  int32_t stride = slots;
  for (int step : steps) {
    const int32_t residue = reduce(step, slots);
    if (residue == 0 || !seen.insert(residue).second)
      continue;
    searched.push_back(step);
    residues.push_back(residue);
    stride = std::gcd(stride, residue);
  }
  std::vector<int32_t> given = steps;
  auto newSearch =
      std::make_shared<Search>(slots, slots / stride, std::move(searched), std::move(residues));
  // Installed only now, so that a failed call keeps the old state.
  this->slots = slots;
  availableSteps = std::move(given);
  reachableStride = stride;
  search = std::move(newSearch);
  initialized = true;
}

bool RotateDependencyMapper::composeRotate(int rot, std::vector<int>& out) const
{
  assertInitialized();
  const int32_t t = reduce(rot, slots);
  if (!isReachable(t))
    return false;
  if (t != 0)
    search->appendChain(t, out);
  return true;
}

bool RotateDependencyMapper::canComposeRotate(int rot) const
{
  assertInitialized();
  return isReachable(reduce(rot, slots));
}

int RotateDependencyMapper::getNumComposedRotations(int rot) const
{
  assertInitialized();
  const int32_t t = reduce(rot, slots);
  if (!isReachable(t))
    throw std::runtime_error(
        "Insufficient rotation keys: cannot compose a rotation of " + std::to_string(t) +
        " out of the supported rotations: " +
        PrintUtils::vectorToString(availableSteps, false, true));
  return t == 0 ? 0 : search->chainLength(t);
}

std::vector<int> RotateDependencyMapper::getUsedPowersOfTwoRotations(
    int slots,
    const std::vector<int>& rotations)
{
  RotateDependencyMapper rdp;
  rdp.init(slots, HeUtils::getPowerOf2Rotations(slots));
  std::set<int> used;
  for (int rot : rotations) {
    std::vector<int> usedPowers;
    always_assert(rdp.composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return std::vector<int>(used.begin(), used.end());
}

void RotateDependencyMapper::assertInitialized() const
{
  if (!initialized)
    throw std::runtime_error("RotateDependencyMapper not initialized");
}

int32_t RotateDependencyMapper::reduce(int64_t value, int32_t modulus)
{
  const int64_t r = value % modulus;
  return static_cast<int32_t>(r < 0 ? r + modulus : r);
}

} // namespace vostrine
