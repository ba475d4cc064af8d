#ifndef VOSTRINE_MATH_DOUBLETENSOR_H
#define VOSTRINE_MATH_DOUBLETENSOR_H

#include "hebase/utils/Printable.h"
#include "math/Padding2d.h"
#include "math/TensorImpl.h"

#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vostrine {

class TensorIterator;

/// A dense n-dimensional tensor of doubles: the plain input and output of
/// encoding and the plaintext reference of every computation.
///
/// Storage order (the order in memory) has dimension 0 varying fastest;
/// logical order is row-major (last dimension fastest), as in C-ordered numpy
/// arrays. Flat lists are in storage order when the caller asks for it and in
/// logical order otherwise. Element access by one index is by storage position.
class DoubleTensor
{
public:
  /// Shape [0]: order 1, no elements.
  DoubleTensor();
  DoubleTensor(std::initializer_list<int> shape);
  explicit DoubleTensor(const std::vector<int>& shape);
  /// A tensor of the shape holding vals: size() values in storage order or
  /// in logical order, copied once (the storage is not zero-filled first).
  DoubleTensor(const std::vector<int>& shape, const double* vals, bool storageOrder);

  // ---- Element access and shape queries ----

  int size() const { return impl.size(); }
  int order() const { return impl.getOrder(); }
  int getOrder() const { return impl.getOrder(); }
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  std::vector<int> getShape() const { return impl.getShape(); }
  /// For example "[2,3]".
  std::string getShapeAsString() const;

  template <typename... Is>
  double& at(int i, Is... is)
  {
    return impl.at(i, is...);
  }
  template <typename... Is>
  const double& at(int i, Is... is) const
  {
    return impl.at(i, is...);
  }

  /// The storage sequence, size() contiguous elements.
  double* data() { return impl.data(); }
  const double* data() const { return impl.data(); }

  const TensorImpl<double>& getImpl() const { return impl; }

  // ---- Construction and filling ----

  /// Reshapes to shape (any element count), then init(vals, storageOrder).
  void init(const std::vector<int>& shape, const std::vector<double>& vals, bool storageOrder);
  /// Fills every element; vals must hold size() values.
  void init(const std::vector<double>& vals, bool storageOrder);
  /// Reshapes to shape (any element count); every element becomes value.
  void init(const std::vector<int>& shape, double value);
  /// Fills an order-2 tensor of matching size from its rows.
  void init(const std::vector<std::vector<double>>& matrix);
  /// initRandom(-0.5, 0.5, 0).
  void initRandom();
  /// Reproducible pseudo-random values in [min, max); each element is zero
  /// with probability sparseRate.
  void initRandom(double min, double max, double sparseRate);

  // ---- Shape changes ----

  /// storageOrder true keeps the storage sequence, false the logical one.
  void reshape(const std::vector<int>& newShape, bool allowSizeChange, bool storageOrder);
  void reshape(std::initializer_list<int> newShape, bool allowSizeChange, bool storageOrder);
  /// The reshape that keeps the logical (row-major) order.
  void reshapeLastOrder(const std::vector<int>& newShape, bool allowSizeChange);
  std::vector<double> getFlattened(bool storageOrder) const;
  /// Writes the size() elements to out, in storage order or in logical order.
  void copyFlattened(double* out, bool storageOrder) const;
  /// Rebuilds the tensor over dst's shape: walking dst, each element takes
  /// this tensor's element at src's position (0 while src is not valid). src
  /// must follow dst through targets; both iterate in first order.
  void reshapeByIterators(TensorIterator& dst, TensorIterator& src);
  /// Dimension i of the result is old dimension dimOrder[i]; dimOrder must be
  /// a permutation of 0..order-1.
  void reorderDims(const std::vector<int>& dimOrder);

  /// Throws std::invalid_argument "[title: ]Tensors shape mismatch: ..." unless
  /// the shapes agree on every dimension but ignoredDim.
  void assertSameShape(const DoubleTensor& other, const std::string& title, int ignoredDim) const;

  // ---- Binary form: int32 order, int32 sizes, float64 elements in storage order ----

  std::streamoff save(std::ostream& out) const;
  /// Sizes and the element data are checked before this tensor changes; a
  /// failed load leaves it as it was.
  std::streamoff load(std::istream& in);

  // ---- Dimension operations and reductions ----

  /// A reducing function receives the values along the reduced dimension.
  using ReduceFunction = double (*)(const std::vector<double>&);

  /// Inserts a dimension of the given size at dim; the old elements form its
  /// slice 0, the other slices are zero.
  void addDim(int dim, int size);
  /// Slices below the old size keep their elements; new slices are zero.
  void resizeDim(int dim, int newSize);
  /// Removes a dimension of size 1.
  void removeDim(int dim);
  /// Every slice along dim becomes a copy of slice 0.
  void duplicateOverDim(int dim);
  /// Each line along dim becomes one value f(line); dim gets size 1.
  void reduceDim(int dim, ReduceFunction f);
  void argMinOverDim(int dim);
  void sumOverDim(int dim);

  // ---- Slicing ----

  /// A negative dim counts from the end (once).
  static int computeDim(int dim, int order);
  DoubleTensor getSlice(int dim, int startIndex, int sliceDepth) const;
  /// Indices starts[i] .. ends[i]-1 along axes[i] (non-negative axes only).
  DoubleTensor getMultiDimSlice(const std::vector<int>& starts,
                                const std::vector<int>& ends,
                                const std::vector<int>& axes) const;
  /// Consecutive slices of sliceDepth along dim; the last holds the remainder.
  std::vector<std::shared_ptr<DoubleTensor>> getSlices(int dim, int sliceDepth) const;
  /// Writes slice at startIndex along dim (-1 appends), growing this tensor.
  void putSlice(int dim, int startIndex, const DoubleTensor& slice);
  void fillSlice(int dim, int index, double value);
  static std::shared_ptr<DoubleTensor> joinSlices(
      const std::vector<std::shared_ptr<const DoubleTensor>>& slices,
      int dim);
  void removeSlice(int dim, int startIndex, int sliceDepth);
  /// An expected size 0 matches any size.
  void assertShapeEquals(const std::vector<int>& expectedShape) const;

  // ---- Arithmetic ----

  void elementAdd(const DoubleTensor& other);
  void elementSub(const DoubleTensor& other);
  void elementMultiply(const DoubleTensor& other);
  void elementInverse();
  void addScalar(double x);
  void subtractScalar(double x);
  void multiplyScalar(double x);
  void multiplyScalarsDimWise(int dim, const std::vector<double>& vals);
  /// Adds an [n,1] column to every slice of an [n,1,m] tensor.
  void addVector(const DoubleTensor& vector);
  /// coefficients in increasing degree.
  void elementPolyEval(const std::vector<double>& coefficients);
  void sign();
  void castToInt();
  void castToBool();
  double sumOfElements();
  /// Storage position of the last largest element; -1 when none.
  int argmax() const;
  double maxAbs() const;
  void transpose(int dim1, int dim2);
  void rotateAlongDim(int dim);
  /// Pads the shape with trailing 1s or drops trailing 1s.
  void changeOrder(int numDims);

  // ---- Matrix products ----

  /// this = this * other.
  void matrixMultiply(const DoubleTensor& other);
  /// this = other * this.
  void matrixMultiplyLeft(const DoubleTensor& other);
  /// result = this * other, for matrices or batches over dimension 2.
  void getMatrixMultiply(const DoubleTensor& other, DoubleTensor& result) const;
  void getMatrixMultiplyBatch(const DoubleTensor& other, DoubleTensor& result) const;

  // ---- Reference convolution, pooling, batch normalisation ----
  // Everything in this section is implemented in math/DoubleTensorConvolution.cpp.

  void calcConvolution(DoubleTensor& result,
                       const DoubleTensor& filters,
                       const std::optional<DoubleTensor>& biases,
                       int strideRows,
                       int strideCols,
                       const Padding2d& padding,
                       bool sumOverChannels) const;
  double calcConvolutionForPixel(const DoubleTensor& filters,
                                 int rowStart,
                                 int colStart,
                                 int batchIndex,
                                 int filterIndex,
                                 int padLeft,
                                 int padUp,
                                 bool sumOverChannels) const;
  void calcSumPooling(DoubleTensor& result,
                      int filterRows,
                      int filterCols,
                      int strideRows,
                      int strideCols,
                      const Padding2d& padding) const;
  void calcAveragePooling(DoubleTensor& result,
                          int filterRows,
                          int filterCols,
                          int strideRows,
                          int strideCols,
                          const Padding2d& padding) const;
  void calcPooling(DoubleTensor& result,
                   bool average,
                   int filterRows,
                   int filterCols,
                   int strideRows,
                   int strideCols,
                   const Padding2d& padding) const;
  double calcPoolingForPixel(bool average,
                             int filterRows,
                             int filterCols,
                             int rowStart,
                             int colStart,
                             int channel,
                             int batchIndex) const;
  void batchNorm(int dim,
                 const std::vector<double>& means,
                 const std::vector<double>& vars,
                 const std::vector<double>& scales,
                 const std::vector<double>& biases,
                 double epsilon);
  void flatten(int axis, bool storageOrder);

  // ---- Printing ----

  /// Title line (when not empty), the shape line, then at verbosity > 0 the
  /// elements. The stream's flags are restored.
  void debugPrint(const std::string& title = "",
                  int verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const;
  /// An order-2 tensor as a table of cells of the print options' width.
  void printDoubleTable(std::ostream& out, bool withHeader) const;
  /// A table along the dimensions of getDimsFor2dArrayPrint, else debugPrint.
  void nicePrint(std::ostream& out, bool withHeader) const;
  /// The positions of sizes greater than 1, ascending.
  static std::vector<int> getNonTrivialDims(const std::vector<int>& shape);
  std::vector<int> getNonTrivialDims() const;
  /// The 0, 1 or 2 dimensions that print as the rows and columns of a table.
  static std::vector<int> getDimsFor2dArrayPrint(const std::vector<int>& shape);

  // ---- Comparisons and error measures (storage order) ----

  /// Fails with a report on standard output and std::runtime_error "Assert
  /// Equals Failed" at the first element differing by more than eps (or NaN);
  /// a negative eps checks nothing. Returns the mean squared error.
  double assertEquals(const DoubleTensor& other,
                      const std::string& title,
                      double eps,
                      bool relative) const;
  /// The mean squared error; with maxAllowed >= 0 an error above it (or NaN)
  /// throws std::runtime_error.
  double testMse(const DoubleTensor& other, const std::string& title, double maxAllowed) const;
  void calculateError(const DoubleTensor& other,
                      double& mse,
                      double& maxAbsError,
                      int& maxAbsErrorIndex,
                      double& maxRelError,
                      int& maxRelErrorIndex) const;

private:
  TensorImpl<double> impl;
};

/// debugPrint with an empty title at VERBOSITY_LOW.
std::ostream& operator<<(std::ostream& out, const DoubleTensor& tensor);

} // namespace vostrine

#endif
