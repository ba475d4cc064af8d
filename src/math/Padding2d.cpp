/*
 * Holds the padding on four sides of a 2-d input, derives it for "same" convolutions, and saves
 * and loads it. Rows and columns are computed independently by one helper and then combined. The
 * binary form is four 32-bit integers whose order save and load must share.
 */
#include "math/Padding2d.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/WrittenBytes.h"

#include <stdexcept>

namespace vostrine {

Padding2d::Padding2d(int left, int right, int up, int down)
    : left(left), right(right), up(up), down(down)
{
}

Padding2d Padding2d::same(int inputRows,
                          int inputCols,
                          int filterRows,
                          int filterCols,
                          int strideRows,
                          int strideCols)
{
  const auto [up, down] = sameForDim(inputRows, filterRows, strideRows);
  const auto [left, right] = sameForDim(inputCols, filterCols, strideCols);
  return Padding2d(left, right, up, down);
}

// Pads so that the output size is inputSize / stride rounded up. For input 7, filter 5, stride 3
// the remainder is 1 and the total 4, split 2 and 2. An odd total puts the extra element after.
std::pair<int, int> Padding2d::sameForDim(int inputSize, int filterSize, int stride)
{
  if (stride <= 0)
    throw std::invalid_argument("Padding2d::sameForDim: stride must be positive, got " +
                                std::to_string(stride));
  // The last window starts remainder elements before the end of the input, or a full stride when
  // it divides evenly, so the filter overhangs by filterSize - remainder.
  int remainder = inputSize % stride;
  if (remainder == 0)
    remainder = stride;
  // A filter shorter than the remainder needs no padding, hence the clamp at 0.
  const int total = std::max(filterSize - remainder, 0);
  const int before = total / 2;
  return {before, total - before};
}

void Padding2d::set(int left, int right, int up, int down)
{
  this->left = left;
  this->right = right;
  this->up = up;
  this->down = down;
}

// Any dim other than 0 counts as columns, and any side other than 0 as the far side.
int Padding2d::getPadding(int dim, int side) const
{
  if (dim == 0)
    return side == 0 ? up : down;
  return side == 0 ? left : right;
}

void Padding2d::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Padding-2d", title);
  out << "(left=" << left << ", right=" << right << ", up=" << up << ", down=" << down
      << ")";
}

std::streamoff Padding2d::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    // Right before left: the saved form depends on this order.
    BinIoUtils::writeInt32(out, right);
    BinIoUtils::writeInt32(out, left);
    BinIoUtils::writeInt32(out, up);
    BinIoUtils::writeInt32(out, down);
  });
}

std::streamoff Padding2d::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Reads into locals in the order save writes, so an exception from a read leaves the fields as
  // they were.
  const int newRight = BinIoUtils::readInt32(in);
  const int newLeft = BinIoUtils::readInt32(in);
  const int newUp = BinIoUtils::readInt32(in);
  const int newDown = BinIoUtils::readInt32(in);
  set(newLeft, newRight, newUp, newDown);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

bool operator==(const Padding2d& a, const Padding2d& b)
{
  return a.left == b.left && a.right == b.right && a.up == b.up && a.down == b.down;
}

bool operator!=(const Padding2d& a, const Padding2d& b) { return !(a == b); }

} // namespace vostrine
