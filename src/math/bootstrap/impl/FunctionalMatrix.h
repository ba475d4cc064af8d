#ifndef VOSTRINE_MATH_BOOTSTRAP_IMPL_FUNCTIONALMATRIX_H
#define VOSTRINE_MATH_BOOTSTRAP_IMPL_FUNCTIONALMATRIX_H

#include <complex>

namespace vostrine {

/// A matrix whose entries are computed on demand by getter(row, col), seen
/// through a window [firstRow, lastRow] x [firstCol, lastCol] (inclusive).
/// In diagonal order get(i, j) is element j of generalised diagonal i, the
/// window entry (j, (i + j) mod dim). With bit-reversed columns the column
/// index is bit-reversed (over log2(dim) bits) before the window offset.
/// Built as local objects only: there is no virtual destructor.
class FunctionalMatrix
{
public:
  FunctionalMatrix(int dim, int numRows, int numCols)
      : dim(dim), firstRow(0), firstCol(0), lastRow(numRows - 1), lastCol(numCols - 1)
  {}

  virtual std::complex<double> getter(int row, int col) const = 0;

  /// index with its lowest floor(log2(size)) bits reversed; 0 below 2.
  static int bitReverseIndex(int index, int size);

  std::complex<double> get(int i, int j) const;

  /// Narrows the window; the values are relative to the current window, the
  /// last row and column inclusive. A crop beyond the window warns on
  /// standard output and is applied anyway.
  void crop(int r0, int c0, int r1, int c1);

  int numRows() const { return lastRow - firstRow + 1; }
  int numCols() const { return lastCol - firstCol + 1; }

  void setDiagonalOrder(bool v) { diagonalOrder = v; }
  void setBitReversedColumns(bool v) { bitReversedColumns = v; }
  bool getDiagonalOrder() const { return diagonalOrder; }
  bool getBitReversedColumns() const { return bitReversedColumns; }

  /// Debugging printers on standard output.
  void print() const;
  void printLogScale(double factor, std::complex<double> base) const;

protected:
  ~FunctionalMatrix() = default;

  int dim;
  int firstRow;
  int firstCol;
  int lastRow;
  int lastCol;
  bool diagonalOrder = false;
  bool bitReversedColumns = false;
};

} // namespace vostrine

#endif
