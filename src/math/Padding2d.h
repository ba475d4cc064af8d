#ifndef VOSTRINE_MATH_PADDING2D_H
#define VOSTRINE_MATH_PADDING2D_H

#include "hebase/utils/SaveableBasic.h"

#include <algorithm>
#include <string>
#include <utility>

namespace vostrine {

/// Rows and columns of zeros around a two-dimensional image: up and down pad
/// dimension 0 (rows), left and right pad dimension 1 (columns).
class Padding2d : public SaveableBasic
{
public:
  int left = 0;
  int right = 0;
  int up = 0;
  int down = 0;

  Padding2d() = default;
  Padding2d(int left, int right, int up, int down);

  /// The padding that keeps ceil(input / stride) outputs of a sliding window.
  /// Non-positive strides throw std::invalid_argument.
  static Padding2d same(int inputRows,
                        int inputCols,
                        int filterRows,
                        int filterCols,
                        int strideRows,
                        int strideCols);

  /// The same padding of one dimension as (before, after); an odd total puts
  /// the extra unit after.
  static std::pair<int, int> sameForDim(int inputSize, int filterSize, int stride);

  bool allZero() const { return left == 0 && right == 0 && up == 0 && down == 0; }

  void set(int left, int right, int up, int down);

  /// dim 0 selects (up, down), any other dim (left, right); side 0 selects the
  /// first of the pair, any other side the second.
  int getPadding(int dim, int side) const;

  int getMaxLeftRight() const { return std::max(left, right); }
  int getMaxUpDown() const { return std::max(up, down); }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// 16 bytes: right, left, up, down as int32.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the form save writes; a truncated stream throws and leaves this
  /// padding unchanged.
  std::streamoff load(std::istream& in) override;
};

bool operator==(const Padding2d& a, const Padding2d& b);
bool operator!=(const Padding2d& a, const Padding2d& b);

} // namespace vostrine

#endif
