/*
 * Maps positions in a movable window to entries computed by getter, and prints them. get applies
 * the diagonal order first, then the column bit reversal, then the window offset. crop moves the
 * window, and both printers read through get, so they show the current view.
 */
#include "math/bootstrap/impl/FunctionalMatrix.h"

#include "math/bootstrap/impl/TraceOutput.h"

#include <cmath>
#include <iomanip>
#include <iostream>

namespace vostrine {

// For size 8, three bits are reversed: index 3 = 011 becomes 110 = 6.
int FunctionalMatrix::bitReverseIndex(int index, int size)
{
  int bits = 0;
  while (static_cast<long long>(size) >= (2LL << bits))
    ++bits;
  if (bits < 1)
    return 0;
  int reversed = 0;
  for (int t = 0; t < bits; ++t)
    if (index & (1 << t))
      reversed |= 1 << (bits - 1 - t);
  return reversed;
}

std::complex<double> FunctionalMatrix::get(int i, int j) const
{
  int row = i;
  int col = j;
  if (diagonalOrder) {
    row = j;
    col = (i + j) % dim;
  }
  if (bitReversedColumns)
    col = bitReverseIndex(col, dim);
  return getter(firstRow + row, firstCol + col);
}

void FunctionalMatrix::crop(int r0, int c0, int r1, int c1)
{
  if (lastRow < firstRow + r1 || lastCol < firstCol + c1) {
    TraceLine() << "WARNING: crop extends previous matrix scope. ";
    TraceLine() << "Was " << "[" << firstRow << "," << firstCol << "]-[" << lastRow << ","
                << lastCol << "], and crop params are " << "[" << r0 << "," << c0 << "]-[" << r1
                << "," << c1 << "]";
  }
  // Both ends count from the old first row and column, so these must be set before those move:
  // rows 2..9 cropped to 1..4 become 3..6.
  lastRow = firstRow + r1;
  lastCol = firstCol + c1;
  firstRow += r0;
  firstCol += c0;
}

void FunctionalMatrix::print() const
{
  std::ostringstream text;
  text << std::setprecision(16);
  for (int i = 0; i <= lastRow - firstRow; ++i) {
    for (int j = 0; j <= lastCol - firstCol; ++j)
      text << get(i, j) << " ";
    text << "\n";
  }
  traceWrite(text.str());
}

void FunctionalMatrix::printLogScale(double factor, std::complex<double> base) const
{
  std::ostringstream text;
  for (int i = 0; i <= lastRow - firstRow; ++i) {
    for (int j = 0; j <= lastCol - firstCol; ++j) {
      const std::complex<double> e = get(i, j);
      // For a positive real base the real part drops the phase: factor 1, base 2 and e = -0.25
      // give -2.
      const double v = (std::log(factor * e) / std::log(base)).real();
      text << std::setw(5) << static_cast<double>(std::round(v)) << " ";
    }
    text << "\n";
  }
  traceWrite(text.str());
}

} // namespace vostrine
