#include "math/impl/StridedCopy.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vostrine {

namespace {

using Index = std::ptrdiff_t;

// The side of the square blocks of a change of layout, in elements: the lines
// a block reads and those it writes stay in the first-level cache together,
// and it touches few enough pages on either side for the TLB.
constexpr Index blockSide = 32;

// Drops dimensions of size 1, orders the rest by destination stride (fastest
// first) and merges a dimension into the one before it where both sides lay
// the two out as one.
std::vector<CopyDim> simplified(std::vector<CopyDim> dims)
{
  std::erase_if(dims, [](const CopyDim& d) { return d.size == 1; });
  std::stable_sort(dims.begin(), dims.end(),
                   [](const CopyDim& a, const CopyDim& b) { return a.dstStride < b.dstStride; });
  std::vector<CopyDim> merged;
  for (const CopyDim& d : dims) {
    if (!merged.empty()) {
      CopyDim& faster = merged.back();
      if (d.srcStride == faster.size * faster.srcStride &&
          d.dstStride == faster.size * faster.dstStride) {
        faster.size *= d.size;
        continue;
      }
    }
    merged.push_back(d);
  }
  return merged;
}

template <typename T>
void copyRun(const T* src, T* dst, const CopyDim& d)
{
  if (d.srcStride == 1 && d.dstStride == 1) {
    std::copy_n(src, d.size, dst);
    return;
  }
  // One element into a run (a tensor of one value): a fill.
  if (d.srcStride == 0 && d.dstStride == 1) {
    std::fill_n(dst, d.size, *src);
    return;
  }
  for (Index i = 0; i < d.size; ++i)
    dst[i * d.dstStride] = src[i * d.srcStride];
}

// One block: element (r, w) of the rectangle from src[r * read.srcStride +
// w * write.srcStride] to dst[r * read.dstStride + w * write.dstStride].
template <typename T>
void copyBlock(const T* src, T* dst, const CopyDim& read, const CopyDim& write, Index rows,
               Index columns)
{
  for (Index r = 0; r < rows; ++r) {
    const T* from = src + r * read.srcStride;
    T* to = dst + r * read.dstStride;
    for (Index w = 0; w < columns; ++w)
      to[w * write.dstStride] = from[w * write.srcStride];
  }
}

#if defined(__SSE2__)
// The same where both sides are contiguous along their fastest dimension, two
// by two: a pair of neighbours read along read becomes, with the next pair,
// two pairs of neighbours along write.
void copyBlock(const double* src, double* dst, const CopyDim& read, const CopyDim& write,
               Index rows, Index columns)
{
  if (read.srcStride != 1 || write.dstStride != 1) {
    copyBlock<double>(src, dst, read, write, rows, columns);
    return;
  }
  const Index across = write.srcStride;
  const Index down = read.dstStride;
  Index r = 0;
  for (; r + 1 < rows; r += 2) {
    const double* from = src + r;
    double* to = dst + r * down;
    Index w = 0;
    for (; w + 1 < columns; w += 2) {
      const __m128d first = _mm_loadu_pd(from + w * across);
      const __m128d second = _mm_loadu_pd(from + (w + 1) * across);
      _mm_storeu_pd(to + w, _mm_unpacklo_pd(first, second));
      _mm_storeu_pd(to + down + w, _mm_unpackhi_pd(first, second));
    }
    for (; w < columns; ++w) {
      to[w] = from[w * across];
      to[down + w] = from[w * across + 1];
    }
  }
  if (r < rows)
    copyBlock<double>(src + r, dst + r * down, read, write, 1, columns);
}
#endif

// Calls copy(srcOffset, dstOffset) for every index of the dimensions in outer,
// the first of them fastest.
template <typename Copy>
void forEachOuterIndex(const std::vector<CopyDim>& outer, const Copy& copy)
{
  std::vector<Index> index(outer.size(), 0);
  Index srcOffset = 0;
  Index dstOffset = 0;
  while (true) {
    copy(srcOffset, dstOffset);
    size_t d = 0;
    for (; d < outer.size(); ++d) {
      srcOffset += outer[d].srcStride;
      dstOffset += outer[d].dstStride;
      if (++index[d] < outer[d].size)
        break;
      srcOffset -= outer[d].size * outer[d].srcStride;
      dstOffset -= outer[d].size * outer[d].dstStride;
      index[d] = 0;
    }
    if (d == outer.size())
      return;
  }
}

// A rectangle whose source is fastest along read and whose destination is
// fastest along write, for every index of the outer dimensions, block by
// block. The blocks follow one another along the longer of the two, and each
// is copied at every outer index before the next: only a block's side of
// lines is open on either side at a time, and where the rectangle is small
// (a short fastest dimension), the outer dimensions continue its runs.
template <typename T>
void copyBlocked(const T* src,
                 T* dst,
                 const CopyDim& read,
                 const CopyDim& write,
                 const std::vector<CopyDim>& outer)
{
  const auto copy = [&](Index r0, Index w0) {
    const Index rows = std::min(blockSide, read.size - r0);
    const Index columns = std::min(blockSide, write.size - w0);
    const T* from = src + r0 * read.srcStride + w0 * write.srcStride;
    T* to = dst + r0 * read.dstStride + w0 * write.dstStride;
    forEachOuterIndex(outer, [&](Index s, Index d) {
      copyBlock(from + s, to + d, read, write, rows, columns);
    });
  };
  if (read.size <= write.size) {
    for (Index r0 = 0; r0 < read.size; r0 += blockSide)
      for (Index w0 = 0; w0 < write.size; w0 += blockSide)
        copy(r0, w0);
  } else {
    for (Index w0 = 0; w0 < write.size; w0 += blockSide)
      for (Index r0 = 0; r0 < read.size; r0 += blockSide)
        copy(r0, w0);
  }
}

std::vector<CopyDim> betweenLayouts(const std::vector<int>& shape,
                                    const std::vector<Index>& srcStrides,
                                    const std::vector<Index>& dstStrides)
{
  std::vector<CopyDim> dims;
  for (size_t d = 0; d < shape.size(); ++d)
    dims.push_back({shape[d], srcStrides[d], dstStrides[d]});
  return dims;
}

} // namespace

template <typename T>
void copyStrided(const T* src, T* dst, std::vector<CopyDim> dims)
{
  if (std::any_of(dims.begin(), dims.end(), [](const CopyDim& d) { return d.size == 0; }))
    return;
  dims = simplified(std::move(dims));
  if (dims.empty()) {
    *dst = *src;
    return;
  }
  const auto readIt = std::min_element(
      dims.begin(), dims.end(),
      [](const CopyDim& a, const CopyDim& b) { return a.srcStride < b.srcStride; });
  const CopyDim write = dims.front();
  if (readIt == dims.begin()) {
    const std::vector<CopyDim> outer(dims.begin() + 1, dims.end());
    forEachOuterIndex(outer, [&](Index s, Index d) { copyRun(src + s, dst + d, write); });
    return;
  }
  const CopyDim read = *readIt;
  dims.erase(readIt);
  copyBlocked(src, dst, read, write, std::vector<CopyDim>(dims.begin() + 1, dims.end()));
}

std::vector<std::ptrdiff_t> rowMajorStrides(const std::vector<int>& shape)
{
  std::vector<Index> strides(shape.size());
  Index stride = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= shape[d];
  }
  return strides;
}

std::vector<std::ptrdiff_t> columnMajorStrides(const std::vector<int>& shape)
{
  std::vector<Index> strides(shape.size());
  Index stride = 1;
  for (size_t d = 0; d < shape.size(); ++d) {
    strides[d] = stride;
    stride *= shape[d];
  }
  return strides;
}

std::vector<CopyDim> rowMajorToColumnMajor(const std::vector<int>& shape)
{
  return betweenLayouts(shape, rowMajorStrides(shape), columnMajorStrides(shape));
}

std::vector<CopyDim> columnMajorToRowMajor(const std::vector<int>& shape)
{
  return betweenLayouts(shape, columnMajorStrides(shape), rowMajorStrides(shape));
}

template void copyStrided(const double*, double*, std::vector<CopyDim>);
template void copyStrided(const std::complex<double>*,
                          std::complex<double>*,
                          std::vector<CopyDim>);

} // namespace vostrine
