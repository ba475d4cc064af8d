#include "math/functions/SortNetwork.h"

#include "hebase/FileUtils.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

SortNetwork SortNetwork::createBatcherSort(int logN)
{
  if (logN <= 0)
    throw std::invalid_argument("createBatcherSort requires logN to be positive. The given logN is " +
                                std::to_string(logN) + ". ");
  if (logN > MAX_LOG_N)
    throw std::invalid_argument("createBatcherSort supports logN up to " +
                                std::to_string(MAX_LOG_N) + ". The given logN is " +
                                std::to_string(logN) + ". ");
  const int n = 1 << logN;
  int largest = 0;
  std::vector<SortNetworkStage> stages;
  // Pairs (i + j, i + j + k), 0-based, compared within blocks of 2p.
  for (int p = 1; p < n; p *= 2) {
    for (int k = p; k >= 1; k /= 2) {
      std::vector<int> entries;
      for (int j = k % p; j < n - k; j += 2 * k) {
        for (int i = 0; i <= std::min(k - 1, n - j - k - 1); ++i) {
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            entries.push_back(i + j + 1);
            largest = std::max(largest, i + j + k + 1);
          }
        }
      }
      if (!entries.empty())
        stages.push_back(SortNetworkStage(k, std::move(entries)));
    }
  }
  SortNetwork net;
  net.setStages(std::move(stages), largest);
  return net;
}

void SortNetwork::loadFromTxt(const std::string& path)
{
  FileUtils::readFile(path, std::ios::in, std::ios::badbit,
                      [this](std::istream& in) { loadFromTxt(in); });
}

void SortNetwork::loadFromTxt(std::istream& in)
{
  std::vector<SortNetworkStage> next = stages;
  int largest = largestEntry;
  SortNetworkStage stage;
  while (SortNetworkStage::loadFromTxt(stage, in)) {
    // Checked before the stage is kept, so a refused text never grows the network past the caps.
    const long long numStages = static_cast<long long>(next.size()) + 1;
    const int newLargest = std::max(largest, stage.computeLargestEntry());
    if (numStages > MAX_STAGES)
      throw std::runtime_error("SortNetwork::loadFromTxt: more than " +
                               std::to_string(MAX_STAGES) + " stages");
    if (numStages * newLargest > MAX_MASK_CELLS)
      throw std::runtime_error("SortNetwork::loadFromTxt: " + std::to_string(numStages) +
                               " stages of " + std::to_string(newLargest) +
                               " positions need more than " + std::to_string(MAX_MASK_CELLS) +
                               " mask cells");
    largest = newLargest;
    next.push_back(std::move(stage));
  }
  setStages(std::move(next), largest);
}

void SortNetwork::setStages(std::vector<SortNetworkStage> newStages, int newLargestEntry)
{
  // The new stages are set aside, so a refused length keeps the current ones.
  for (SortNetworkStage& stage : newStages)
    stage.computeMasks(newLargestEntry);
  stages.swap(newStages);
  largestEntry = newLargestEntry;
  // Growth while reading may have left up to twice the room needed.
  stages.shrink_to_fit();
}

} // namespace vostrine
