#ifndef VOSTRINE_HEBASE_MOCKUP_TRACKINGCONTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_TRACKINGCONTEXT_H

#include "hebase/HeContext.h"
#include "hebase/RunStats.h"

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace vostrine {

/// A context whose ciphertexts and plaintexts count their operations into a
/// RunStats. The common base of the mockup and empty backends; it computes
/// nothing itself.
///
/// The tracking flag and the statistics pointer change only on the calling
/// thread, outside parallel regions; the counts themselves may come from any
/// thread.
class TrackingContext : public HeContext
{
public:
  TrackingContext() = default;
  ~TrackingContext() override = default;

  /// Starts counting from zero with a new RunStats for the slot count and the
  /// rotation keys of the context's public functions.
  void startOperationCountTrack();
  /// Counting on again after stopOperationCountTrack; the counts are kept.
  /// Throws std::runtime_error when counting was never started.
  void resumeOperationCountTrack();
  /// Counting off; the counts are kept.
  void stopOperationCountTrack();
  bool isOperationCountTrackOn() const { return tracking; }

  /// When counting is on, forward to the statistics; otherwise nothing.
  void increaseOpCounter(RunStats::OperationType type,
                         int chainIndex,
                         DeviceType device,
                         int count = 1) const;
  void increaseRotationCounter(int rotation, int chainIndex, DeviceType device) const;
  void increaseDecompositionCounter(int count) const;
  void addChainIndex(int chainIndex) const;

  /// Writes the report of the statistics and zeroes them; without statistics
  /// writes a hint on how to enable counting.
  void printStatsAndClear(std::ostream& out = std::cout) const;
  /// The text printStatsAndClear writes.
  std::string getStatsAndClear() const;

  /// The current statistics; null before startOperationCountTrack.
  std::shared_ptr<const RunStats> getRunStats() const { return stats; }

  void setEstimatedMeasures(const std::map<std::string, int64_t>& measures);
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  /// The stored chain index that opens the saved body of every tracking
  /// ciphertext and plaintext: one 32-bit signed integer, -1 or above.
  static void writeChainIndexField(std::ostream& out, int chainIndex);
  static int32_t readChainIndexField(std::istream& in);
  /// Writes the field, then runs count with the stream written to (it may
  /// write more); returns the number of bytes written.
  static std::streamoff saveChainIndexField(std::ostream& out,
                                            int chainIndex,
                                            const std::function<void(std::ostream&)>& count);
  /// Reads the field into chainIndex, then counts; when counting fails the
  /// previous chain index is restored. Returns the number of bytes read.
  static std::streamoff loadChainIndexField(std::istream& in,
                                            int& chainIndex,
                                            const std::function<void()>& count);

  /// 1 for every device type.
  int getNumDevicesOfType(DeviceType type) const override;

  /// The traits become a copy of the given ones, except that is_circuit is
  /// cleared.
  virtual void imitateTraits(const HeTraits& other);

protected:
  bool tracking = false;
  std::shared_ptr<RunStats> stats;
  std::map<std::string, int64_t> estimatedMeasures;

private:
  std::vector<int> getRotationKeySteps() const;
};

} // namespace vostrine

#endif
