#ifndef VOSTRINE_MATH_IMPL_TILEARRAY_H
#define VOSTRINE_MATH_IMPL_TILEARRAY_H

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

/// The tile grid of a tile tensor: cells over extents of any rank >= 1, stored
/// column-major (the first index varies fastest, strides 1, e0, e0*e1, ...).
/// An array without extents holds no cells. T needs no default constructor:
/// new cells are copies of a given fill value.
template <typename T>
class TileArray
{
public:
  TileArray() = default;
  TileArray(const std::vector<int>& extents, const T& fill) { reshape(extents, fill); }
  /// Takes the cells in flat order; their count must match the extents
  /// (std::invalid_argument otherwise).
  TileArray(const std::vector<int>& newExtents, std::vector<T>&& newCells)
  {
    if (countOf(newExtents) != newCells.size())
      throw std::invalid_argument("TileArray: " + std::to_string(newCells.size()) +
                                  " cells for extents of " +
                                  std::to_string(countOf(newExtents)));
    extents = newExtents;
    strides = stridesOf(newExtents);
    cells = std::move(newCells);
  }
  /// Cells made one by one by make(), for cells that cost more to copy than
  /// to make; every extent must be at least 1 (std::invalid_argument).
  template <typename Make>
  static TileArray madeBy(const std::vector<int>& newExtents, const Make& make)
  {
    const size_t count = countOf(newExtents);
    std::vector<T> newCells;
    newCells.reserve(count);
    for (size_t i = 0; i < count; ++i)
      newCells.push_back(make());
    return TileArray(newExtents, std::move(newCells));
  }
  /// The source is left empty.
  TileArray(TileArray&& other) noexcept { swap(other); }
  TileArray& operator=(TileArray&& other) noexcept
  {
    if (this != &other) {
      TileArray taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  TileArray(const TileArray&) = default;
  TileArray& operator=(const TileArray&) = default;

  /// New extents; cells keep their flat index up to the new count, new cells
  /// are copies of fill, surplus cells are dropped. Every extent must be at
  /// least 1 (std::invalid_argument); an empty list clears the array. A
  /// refused reshape changes nothing.
  void reshape(const std::vector<int>& newExtents, const T& fill)
  {
    const size_t count = countOf(newExtents);
    std::vector<int> nextExtents = newExtents;
    std::vector<size_t> nextStrides = stridesOf(newExtents);
    cells.resize(count, fill);
    extents.swap(nextExtents);
    strides.swap(nextStrides);
  }

  /// New extents with the same cell count (std::invalid_argument otherwise);
  /// every cell keeps its flat index.
  void setExtents(const std::vector<int>& newExtents)
  {
    if (countOf(newExtents) != cells.size())
      throw std::invalid_argument("TileArray: new extents hold " +
                                  std::to_string(countOf(newExtents)) + " cells, the array " +
                                  std::to_string(cells.size()));
    std::vector<int> nextExtents = newExtents;
    std::vector<size_t> nextStrides = stridesOf(newExtents);
    extents.swap(nextExtents);
    strides.swap(nextStrides);
  }

  /// No extents, no cells.
  void clear()
  {
    cells.clear();
    extents.clear();
    strides.clear();
  }

  bool empty() const { return cells.empty(); }
  int size() const { return static_cast<int>(cells.size()); }
  int getRank() const { return static_cast<int>(extents.size()); }
  const std::vector<int>& getExtents() const { return extents; }
  const std::vector<size_t>& getStrides() const { return strides; }

  /// The cell at a flat index; std::out_of_range outside [0, size()).
  T& at(int flat) { return cells.at(checkedFlat(flat)); }
  const T& at(int flat) const { return cells.at(checkedFlat(flat)); }

  /// The cell at one index per dimension; std::out_of_range otherwise.
  T& at(const std::vector<int>& inds) { return cells[flatIndex(inds)]; }
  const T& at(const std::vector<int>& inds) const { return cells[flatIndex(inds)]; }

  /// The flat index of one index per dimension; std::out_of_range otherwise.
  size_t flatIndex(const std::vector<int>& inds) const
  {
    if (inds.size() != extents.size())
      throw std::out_of_range("TileArray: " + std::to_string(inds.size()) +
                              " indices for an array of rank " +
                              std::to_string(extents.size()));
    size_t flat = 0;
    for (size_t d = 0; d < inds.size(); ++d) {
      if (inds[d] < 0 || inds[d] >= extents[d])
        throw std::out_of_range("TileArray: index " + std::to_string(inds[d]) +
                                " outside dimension " + std::to_string(d) + " of extent " +
                                std::to_string(extents[d]));
      flat += static_cast<size_t>(inds[d]) * strides[d];
    }
    return flat;
  }

  /// Unchecked flat access, for loops over [0, size()).
  T& operator[](size_t flat) { return cells[flat]; }
  const T& operator[](size_t flat) const { return cells[flat]; }

  void swap(TileArray& other) noexcept
  {
    cells.swap(other.cells);
    extents.swap(other.extents);
    strides.swap(other.strides);
  }

private:
  std::vector<T> cells;
  std::vector<int> extents;
  std::vector<size_t> strides;

  static size_t countOf(const std::vector<int>& newExtents)
  {
    if (newExtents.empty())
      return 0;
    long long count = 1;
    for (int e : newExtents) {
      if (e < 1)
        throw std::invalid_argument("TileArray: extent " + std::to_string(e) +
                                    " is not positive");
      count *= e;
      if (count > INT_MAX)
        throw std::invalid_argument("TileArray: more than " + std::to_string(INT_MAX) +
                                    " cells");
    }
    return static_cast<size_t>(count);
  }

  size_t checkedFlat(int flat) const
  {
    if (flat < 0 || static_cast<size_t>(flat) >= cells.size())
      throw std::out_of_range("TileArray: flat index " + std::to_string(flat) +
                              " outside an array of " + std::to_string(cells.size()) + " cells");
    return static_cast<size_t>(flat);
  }

  static std::vector<size_t> stridesOf(const std::vector<int>& newExtents)
  {
    std::vector<size_t> result(newExtents.size());
    size_t stride = 1;
    for (size_t d = 0; d < newExtents.size(); ++d) {
      result[d] = stride;
      stride *= static_cast<size_t>(newExtents[d]);
    }
    return result;
  }
};

} // namespace vostrine

#endif
