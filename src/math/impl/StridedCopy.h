#ifndef VOSTRINE_MATH_IMPL_STRIDEDCOPY_H
#define VOSTRINE_MATH_IMPL_STRIDEDCOPY_H

#include <complex>
#include <cstddef>
#include <vector>

namespace vostrine {

/// One dimension of a box of elements copied between two layouts: its size,
/// and the distance in elements between neighbours along it on either side.
struct CopyDim
{
  std::ptrdiff_t size = 1;
  std::ptrdiff_t srcStride = 0;
  std::ptrdiff_t dstStride = 0;
};

/// Copies every element of a box from src to dst: element (i0, ..., ik-1) goes
/// from src[sum of i_d * dims[d].srcStride] to dst[sum of i_d *
/// dims[d].dstStride]. Destination strides are positive and give every
/// element a place of its own; a source stride may be 0 (one element copied
/// to several places). The two sides do not overlap.
/// Each element is read and written once: in runs along the dimension both
/// sides have fastest, or, where their fastest dimensions differ (a change of
/// layout), in square blocks small enough for the first-level cache, so that
/// every cache line and page is used whole while it is in the cache.
template <typename T>
void copyStrided(const T* src, T* dst, std::vector<CopyDim> dims);

/// The strides of the row-major (last dimension fastest) and column-major
/// (first dimension fastest) layouts of a shape.
std::vector<std::ptrdiff_t> rowMajorStrides(const std::vector<int>& shape);
std::vector<std::ptrdiff_t> columnMajorStrides(const std::vector<int>& shape);

/// The dimensions of the row-major (last dimension fastest) and column-major
/// (first dimension fastest) layouts of a shape, from one to the other.
std::vector<CopyDim> rowMajorToColumnMajor(const std::vector<int>& shape);
std::vector<CopyDim> columnMajorToRowMajor(const std::vector<int>& shape);

extern template void copyStrided(const double*, double*, std::vector<CopyDim>);
extern template void copyStrided(const std::complex<double>*,
                                 std::complex<double>*,
                                 std::vector<CopyDim>);

} // namespace vostrine

#endif
