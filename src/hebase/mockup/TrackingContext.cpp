/*
 * Collects operation counts for the tracking backends and reads and writes the chain index field
 * of their saved bodies. Starting creates a RunStats from the slot count and rotation keys;
 * stopping only clears the flag, so the counts remain for a report or a resume. The counting
 * methods forward to the statistics while the flag is set. Saving and loading take a callback,
 * which lets the caller count within the same step.
 */
#include "hebase/mockup/TrackingContext.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/HeUtils.h"

#include <limits>
#include <sstream>
#include <stdexcept>

namespace vostrine {

std::vector<int> TrackingContext::getRotationKeySteps() const
{
  const PublicFunctions& pf = getPublicFunctions();
  switch (pf.rotate) {
  case NO_ROTATIONS:
    return {};
  case DEFAULT_ROTATIONS:
    return HeUtils::getPowerOf2Rotations(slotCount());
  case CUSTOM_ROTATIONS:
    return pf.rotationSteps;
  }
  // Reached only when the policy is none of the three values above.
  throw std::runtime_error("Unknown rotation policy " + std::to_string(pf.rotate));
}

void TrackingContext::startOperationCountTrack()
{
  // Runs first because the slot count and the public functions are read from the context below.
  validateInit();
  // Built completely before it replaces the previous statistics.
  std::shared_ptr<RunStats> fresh = std::make_shared<RunStats>(slotCount(), getRotationKeySteps());
  stats = std::move(fresh);
  tracking = true;
}

void TrackingContext::resumeOperationCountTrack()
{
  // Without statistics, setting the flag would look like counting while the methods below dropped
  // the counts.
  if (!stats)
    throw std::runtime_error("Operation count tracking has not been started: call "
                             "startOperationCountTrack() before resuming it");
  tracking = true;
}

void TrackingContext::stopOperationCountTrack()
{
  tracking = false;
}

void TrackingContext::increaseOpCounter(RunStats::OperationType type,
                                        int chainIndex,
                                        DeviceType device,
                                        int count) const
{
  if (tracking && stats)
    stats->increaseOpCounter(type, chainIndex, device, count);
}

void TrackingContext::increaseRotationCounter(int rotation,
                                              int chainIndex,
                                              DeviceType device) const
{
  if (tracking && stats)
    stats->increaseRotationCounter(rotation, chainIndex, device);
}

void TrackingContext::increaseDecompositionCounter(int count) const
{
  if (tracking && stats)
    stats->increaseDecompositionCounter(count);
}

void TrackingContext::addChainIndex(int chainIndex) const
{
  if (tracking && stats)
    stats->addChainIndex(chainIndex);
}

void TrackingContext::printStatsAndClear(std::ostream& out) const
{
  // Tests the statistics and not the flag, so a report is still possible after counting has been
  // stopped.
  if (!stats) {
    out << "Performance tracking is disabled." << std::endl;
    out << "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable "
           "tracking."
        << std::endl;
    return;
  }
  stats->debugPrint("", VERBOSITY_LOW, out);
  // Zeroes the counts but leaves the flag alone; counting that was on goes on from zero.
  stats->resetAll();
}

std::string TrackingContext::getStatsAndClear() const
{
  std::ostringstream out;
  printStatsAndClear(out);
  return out.str();
}

void TrackingContext::setEstimatedMeasures(const std::map<std::string, int64_t>& measures)
{
  if (&measures != &estimatedMeasures)
    estimatedMeasures = measures;
}

std::map<std::string, int64_t> TrackingContext::getEstimatedMeasures() const
{
  return estimatedMeasures;
}

void TrackingContext::writeChainIndexField(std::ostream& out, int chainIndex)
{
  BinIoUtils::writeInt32(out, chainIndex);
}

int32_t TrackingContext::readChainIndexField(std::istream& in)
{
  // The lower bound admits -1, the initial stored index, and refuses anything below it.
  return BinIoUtils::readInt32Checked(in, -1, std::numeric_limits<int32_t>::max());
}

std::streamoff TrackingContext::saveChainIndexField(std::ostream& out,
                                                    int chainIndex,
                                                    const std::function<void(std::ostream&)>& count)
{
  // The callback runs inside the measured section, so bytes it writes to the counted stream are
  // part of the result.
  return countWrittenBytes(out, [&](std::ostream& counted) {
    writeChainIndexField(counted, chainIndex);
    count(counted);
  });
}

std::streamoff TrackingContext::loadChainIndexField(std::istream& in,
                                                    int& chainIndex,
                                                    const std::function<void()>& count)
{
  const std::streamoff start = in.tellg();
  // Read into a local first: a refused field throws before the caller's chain index is touched.
  const int32_t loaded = readChainIndexField(in);
  const int previous = chainIndex;
  // Set before counting, because the callback may look the index up again. A loaded 7 is thus
  // counted at 7 and not at the previous index.
  chainIndex = loaded;
  try {
    count();
  } catch (...) {
    chainIndex = previous;
    throw;
  }
  return in.tellg() - start;
}

int TrackingContext::getNumDevicesOfType(DeviceType) const
{
  return 1;
}

void TrackingContext::imitateTraits(const HeTraits& other)
{
  // The whole copy comes first; clearing the circuit flag before it would be overwritten.
  traits = other;
  // Only the circuit-recording context records circuits.
  traits.setIsCircuit(false);
}

} // namespace vostrine
