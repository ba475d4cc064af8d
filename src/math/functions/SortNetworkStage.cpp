/*
 * Reads one stage of a sorting network from a text line and turns its compare pairs into 0/1
 * column masks. Loading runs from a bounded line read through integer parsing to validation, and
 * the stage's fields are assigned only after all of that succeeds. Entries stay 1-based as read
 * and become 0-based indices only while a mask is filled. computeMasks merely records a length; it
 * must succeed before a mask getter is called, and each getter call builds a new tensor from the
 * entries.
 */
#include "math/functions/SortNetworkStage.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

namespace {

[[noreturn]] void formatError(const std::string& problem)
{
  throw std::runtime_error("Invalid format for SortNetworkStage. " + problem);
}

/// The next line without its newline; false at the end of the stream with
/// nothing read. Refuses lines longer than the limit.
bool readBoundedLine(std::istream& in, std::string& line)
{
  line.clear();
  bool any = false;
  // c stays an int so that a 0xFF byte is not mistaken for the end of the stream.
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    any = true;
    if (c == '\n')
      break;
    // Checked before appending, so line never outgrows the limit, while a line of exactly that
    // length still passes.
    if (static_cast<int>(line.size()) == SortNetworkStage::MAX_LINE_LENGTH)
      formatError("A line is longer than " + std::to_string(SortNetworkStage::MAX_LINE_LENGTH) +
                  " characters.");
    line.push_back(static_cast<char>(c));
  }
  // A failed read also ends the loop; without this check a truncated line would be parsed as a
  // complete one.
  if (in.bad())
    throw std::runtime_error("SortNetworkStage::loadFromTxt: reading the stream failed");
  return any;
}

// '\r' counts as blank because readBoundedLine strips only '\n', so lines ending in "\r\n" parse
// too.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

/// A base-10 int with blanks around it and nothing else.
int parseInt(const std::string& field)
{
  size_t begin = 0;
  size_t end = field.size();
  while (begin < end && isBlank(field[begin]))
    ++begin;
  while (end > begin && isBlank(field[end - 1]))
    --end;
  size_t i = begin;
  const bool negative = i < end && field[i] == '-';
  if (i < end && (field[i] == '-' || field[i] == '+'))
    ++i;
  int64_t value = 0;
  const bool hasDigits = i < end;
  // Stopping once value exceeds INT_MAX keeps the int64_t from overflowing on long digit runs.
  // "-2147483648" ends with i == end and is accepted; "21474836480" stops one digit early, so i !=
  // end refuses it.
  for (; i < end && value <= INT_MAX; ++i) {
    if (field[i] < '0' || field[i] > '9')
      break;
    value = value * 10 + (field[i] - '0');
  }
  if (!hasDigits || i != end || value > static_cast<int64_t>(INT_MAX) + (negative ? 1 : 0))
    formatError("Can't parse \"" + PrintUtils::escapeForMessage(field) + "\" to an int.");
  return static_cast<int>(negative ? -value : value);
}

/// The fields of a line split at commas, as ints; a blank line gives none.
std::vector<int> parseLine(const std::string& line)
{
  std::vector<int> values;
  if (std::all_of(line.begin(), line.end(), isBlank))
    return values;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    // Without a further comma the count wraps to a huge value and substr clamps it to the end of
    // the line. An empty field, as in "1,,2", is refused by parseInt.
    values.push_back(parseInt(line.substr(start, comma - start)));
    // A trailing comma adds no field.
    if (comma == std::string::npos || comma + 1 == line.size())
      return values;
    start = comma + 1;
  }
}

/// Distance and entries positive, positions within the limit, no position
/// in two pairs.
void validateStage(int dist, const std::vector<int>& entries)
{
  if (dist < 1)
    formatError("A positive distance is expected. The read distance is " + std::to_string(dist) +
                ".");
  std::vector<int> positions;
  positions.reserve(2 * entries.size());
  for (int e : entries) {
    if (e < 1)
      formatError("All compare entries must be strictly positive, while the following entry has "
                  "been read: " +
                  std::to_string(e) + ".");
    // Widened because e + dist can exceed an int; once within MAX_POSITION, the cast back below
    // loses nothing.
    const int64_t right = static_cast<int64_t>(e) + dist;
    if (right > SortNetworkStage::MAX_POSITION)
      formatError("Compared positions must be at most " +
                  std::to_string(SortNetworkStage::MAX_POSITION) + ", while entry " +
                  std::to_string(e) + " at distance " + std::to_string(dist) +
                  " reaches position " + std::to_string(right) + ".");
    positions.push_back(e);
    positions.push_back(static_cast<int>(right));
  }
  // Sorting makes repeats adjacent, whether left or right. Distance 2 with entries 1, 3 gives 1,
  // 3, 3, 5, so position 3 is refused.
  std::sort(positions.begin(), positions.end());
  const auto twice = std::adjacent_find(positions.begin(), positions.end());
  if (twice != positions.end())
    formatError("Every position may be compared once in a stage, while position " +
                std::to_string(*twice) + " is used twice.");
}

void validateLength(int n, const char* operation)
{
  if (n < 1 || n > SortNetworkStage::MAX_POSITION)
    throw std::invalid_argument(std::string(operation) + ": the length " + std::to_string(n) +
                                " is outside [1, " +
                                std::to_string(SortNetworkStage::MAX_POSITION) + "]");
}

} // namespace

// Checks nothing: the caller must supply pairs that already meet the rules of validateStage.
SortNetworkStage::SortNetworkStage(int dist, std::vector<int> leftEntries)
    : leftEntries(std::move(leftEntries)), dist(dist)
{}

bool SortNetworkStage::loadFromTxt(SortNetworkStage& stage, std::istream& in)
{
  std::string line;
  if (!readBoundedLine(in, line))
    return false;
  std::vector<int> values = parseLine(line);
  // A blank line yields no values and is refused here, not skipped; a distance without entries is
  // refused too.
  if (values.size() < 2)
    formatError("Expected format is: dist, ind_1, ..., ind_m.");
  const int dist = values.front();
  std::vector<int> entries(values.begin() + 1, values.end());
  validateStage(dist, entries);
  // maskLength is kept, so until computeMasks runs again masks use the earlier length, and
  // buildMask omits new pairs that exceed it.
  stage.dist = dist;
  stage.leftEntries = std::move(entries);
  return true;
}

int SortNetworkStage::computeLargestEntry() const
{
  // max_element returns end() for an empty list, which must not be dereferenced.
  if (leftEntries.empty())
    return 0;
  return dist + *std::max_element(leftEntries.begin(), leftEntries.end());
}

void SortNetworkStage::computeMasks(int n)
{
  validateLength(n, "SortNetworkStage::computeMasks");
  // With distance 2 and entries 1, 2 the largest position is 4: n = 3 throws and leaves the
  // previous length, n = 4 is accepted.
  if (n < computeLargestEntry())
    throw std::invalid_argument("SortNetworkStage::computeMasks: the length " +
                                std::to_string(n) + " is below the largest compared position " +
                                std::to_string(computeLargestEntry()));
  maskLength = n;
}

DoubleTensor SortNetworkStage::buildMask(MaskKind kind, int n) const
{
  DoubleTensor mask;
  mask.init(std::vector<int>{n, 1}, kind == MaskKind::NOT_TOUCHED ? 1.0 : 0.0);
  for (int e : leftEntries) {
    const int left = e - 1;
    const int right = left + dist;
    // A pair is dropped whole, so its left position then counts as not touched. With distance 2,
    // entries 1, 2 and n = 3, only indices 0 and 2 pair up: LEFT is 1,0,0, RIGHT 0,0,1 and
    // NOT_TOUCHED 0,1,0.
    if (right >= n)
      continue;
    if (kind == MaskKind::LEFT) {
      mask.at(left) = 1;
    } else if (kind == MaskKind::RIGHT) {
      mask.at(right) = 1;
    } else {
      mask.at(left) = 0;
      mask.at(right) = 0;
    }
  }
  return mask;
}

DoubleTensor SortNetworkStage::getMask(MaskKind kind, std::optional<int> n) const
{
  // Required even when n is given, although n then replaces maskLength.
  always_assert(maskLength > 0);
  if (!n)
    return buildMask(kind, maskLength);
  // Unlike in computeMasks, n may be below the largest compared position.
  validateLength(*n, "SortNetworkStage::getMask");
  return buildMask(kind, *n);
}

DoubleTensor SortNetworkStage::getLeftEntriesMask(std::optional<int> n) const
{
  return getMask(MaskKind::LEFT, n);
}

DoubleTensor SortNetworkStage::getRightEntriesMask(std::optional<int> n) const
{
  return getMask(MaskKind::RIGHT, n);
}

DoubleTensor SortNetworkStage::getNotTouchedMask(std::optional<int> n) const
{
  return getMask(MaskKind::NOT_TOUCHED, n);
}

} // namespace vostrine
