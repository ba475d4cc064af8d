#ifndef VOSTRINE_MATH_FUNCTIONS_SORTNETWORKSTAGE_H
#define VOSTRINE_MATH_FUNCTIONS_SORTNETWORKSTAGE_H

#include <iosfwd>
#include <optional>
#include <vector>

namespace vostrine {

class DoubleTensor;

/// One stage of a comparator network: disjoint compare-and-swap pairs at one
/// distance. Entry e (1-based) pairs positions e and e + dist. The masks, of
/// shape [n, 1], mark the left positions, the right positions and the
/// positions no pair touches. They are built when asked for, so a stage holds
/// only its entries whatever the length of its masks.
class SortNetworkStage
{
public:
  /// The largest position a pair may reach.
  static constexpr int MAX_POSITION = 1 << 16;
  /// The longest line loadFromTxt reads, in characters.
  static constexpr int MAX_LINE_LENGTH = 1 << 20;

  /// Distance 0, no entries, no masks: a stage to read into.
  SortNetworkStage() = default;

  /// Reads one line "dist, ind_1, ..., ind_m" into stage (masks untouched);
  /// false, leaving stage as it was, when no line is left. The line is
  /// untrusted: a malformed one, a distance or entry below 1, a position used
  /// twice or beyond MAX_POSITION throw std::runtime_error and leave stage as
  /// it was.
  static bool loadFromTxt(SortNetworkStage& stage, std::istream& in);

  /// Sets the length n of the masks; n must cover every pair and be at most
  /// MAX_POSITION (std::invalid_argument).
  void computeMasks(int n);
  /// dist + the largest left entry; 0 without entries.
  int computeLargestEntry() const;

  /// The mask for the length set by computeMasks (called first), or for
  /// length n (1 to MAX_POSITION) when given, leaving out the pairs whose
  /// right position lies beyond n.
  DoubleTensor getLeftEntriesMask(std::optional<int> n = std::nullopt) const;
  DoubleTensor getRightEntriesMask(std::optional<int> n = std::nullopt) const;
  DoubleTensor getNotTouchedMask(std::optional<int> n = std::nullopt) const;

  int getDist() const { return dist; }
  const std::vector<int>& getLeftEntries() const { return leftEntries; }

private:
  friend class SortNetwork;

  /// A stage of valid pairs, without masks.
  SortNetworkStage(int dist, std::vector<int> leftEntries);

  std::vector<int> leftEntries;
  int dist = 0;
  /// The length set by computeMasks; 0 before.
  int maskLength = 0;

  enum class MaskKind
  {
    LEFT,
    RIGHT,
    NOT_TOUCHED
  };
  /// The mask of one kind for length n, pairs beyond n left out.
  DoubleTensor buildMask(MaskKind kind, int n) const;
  /// buildMask for n, or for maskLength when n is not given.
  DoubleTensor getMask(MaskKind kind, std::optional<int> n) const;
};

} // namespace vostrine

#endif
