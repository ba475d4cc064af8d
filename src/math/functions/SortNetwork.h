#ifndef VOSTRINE_MATH_FUNCTIONS_SORTNETWORK_H
#define VOSTRINE_MATH_FUNCTIONS_SORTNETWORK_H

#include "math/functions/SortNetworkStage.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace vostrine {

/// A comparator network in plain data: stages applied in order, each with
/// its masks for largestEntry positions. Built as Batcher's odd-even merge
/// sort or read from a text file of one stage per line.
class SortNetwork
{
public:
  /// The largest logN of createBatcherSort.
  static constexpr int MAX_LOG_N = 16;
  /// The most mask cells (stages times largestEntry) a loaded network may
  /// span. A stage holds only its entries, at most half its cells, and builds
  /// its masks when asked, so this bounds the entries a loaded network stores;
  /// every network createBatcherSort makes fits.
  static constexpr long long MAX_MASK_CELLS = 1LL << 24;
  /// The most stages a loaded network may have. Each stage holds a few dozen
  /// bytes besides its entries, which the cell cap alone would allow millions
  /// of on a short network.
  static constexpr long long MAX_STAGES = 1LL << 18;

  SortNetwork() = default;

  /// Batcher's odd-even merge sort of 2^logN positions, masks computed;
  /// logN in [1, MAX_LOG_N] (std::invalid_argument).
  static SortNetwork createBatcherSort(int logN);

  /// Reads the file (see the stream form).
  void loadFromTxt(const std::string& path);
  /// Appends the stages of the stream, one per line, raises largestEntry to
  /// cover them and recomputes the masks of all stages. The text is
  /// untrusted: a refused line, or a network beyond MAX_MASK_CELLS or
  /// MAX_STAGES, throws std::runtime_error and leaves the network as it was.
  /// The caps are checked at each line, before its stage is kept.
  void loadFromTxt(std::istream& in);

  /// The length the masks are built for: the largest compared position.
  int getLargestEntry() const { return largestEntry; }
  const std::vector<SortNetworkStage>& getStages() const { return stages; }

private:
  int largestEntry = 0;
  std::vector<SortNetworkStage> stages;

  /// Takes these stages and largest entry, their masks set to its length; on
  /// failure nothing changes.
  void setStages(std::vector<SortNetworkStage> newStages, int newLargestEntry);
};

} // namespace vostrine

#endif
