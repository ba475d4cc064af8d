#include "math/impl/TTTileBoxes.h"

#include "hebase/utils/Assert.h"
#include "math/shape/TTShape.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vostrine {

bool TTTileBoxes::holdBoxes(const TTShape& shape)
{
  if (shape.isIncomplete() || shape.isDiagonalized() || shape.getNumComplexPackedDims() > 0)
    return false;
  // A dimension of several elements that is also duplicated has no box.
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& dim = shape.getDim(i);
    if (dim.getOriginalSize() > 1 && dim.getNumDuplicated() > 1)
      return false;
  }
  return true;
}

TTTileBoxes::TTTileBoxes(const TTShape& shape, std::vector<std::ptrdiff_t> tensorStrides)
    : dims(shape.getNumDims()), numSlots(shape.getNumSlotsInTile())
{
  always_assert(holdBoxes(shape));
  always_assert(tensorStrides.size() == dims.size());
  std::ptrdiff_t slotStride = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    const TTDim& dim = shape.getDim(static_cast<int>(i));
    Dim& d = dims[i];
    d.logicalSize = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : dim.getOriginalSize();
    d.originalSize = dim.getOriginalSize();
    d.tileSize = dim.getTileSize();
    d.externalSize = dim.getExternalSize();
    d.interleaved = dim.isInterleaved();
    // Slots are in row-major order of the tile sizes.
    d.slotStride = slotStride;
    d.tensorStride = tensorStrides[i];
    slotStride *= d.tileSize;
  }
}

bool TTTileBoxes::holdEveryElement() const
{
  return std::all_of(dims.begin(), dims.end(), [](const Dim& d) {
    return static_cast<long long>(d.externalSize) * d.tileSize >= d.originalSize;
  });
}

std::vector<TTTileBoxes::BoxDim> TTTileBoxes::boxOf(int tile) const
{
  std::vector<BoxDim> box(dims.size());
  // Tiles are numbered in column-major order of the external sizes.
  int rest = tile;
  for (size_t i = 0; i < dims.size(); ++i) {
    const Dim& d = dims[i];
    const int external = rest % d.externalSize;
    rest /= d.externalSize;
    // Tile coordinate c holds element start + c * step along the dimension,
    // when below the logical size.
    const int start = d.interleaved ? external : external * d.tileSize;
    const int step = d.interleaved ? d.externalSize : 1;
    const int used =
        start < d.logicalSize ? std::min(d.tileSize, (d.logicalSize - start + step - 1) / step) : 0;
    // A dimension of one element holds it in every used slot.
    const bool tracked = d.originalSize > 1;
    box[i] = {used, tracked ? start * d.tensorStride : 0, tracked ? step * d.tensorStride : 0};
  }
  if (tile < 0 || rest != 0)
    throw std::out_of_range("TTTileBoxes: tile " + std::to_string(tile) +
                            " outside the tile grid");
  return box;
}

TTTileBoxes::TileCopy TTTileBoxes::copyOf(int tile, bool toTensor) const
{
  const std::vector<BoxDim> box = boxOf(tile);
  TileCopy copy;
  for (size_t i = 0; i < dims.size(); ++i) {
    std::ptrdiff_t used = box[i].used;
    copy.usedSlots *= used;
    if (toTensor && box[i].tensorStride == 0 && used > 1) {
      // Of the slots that hold one element, the last is written.
      copy.slotOffset += (used - 1) * dims[i].slotStride;
      used = 1;
    }
    copy.tensorOffset += box[i].tensorOffset;
    copy.dims.push_back(toTensor ? CopyDim{used, dims[i].slotStride, box[i].tensorStride}
                                 : CopyDim{used, box[i].tensorStride, dims[i].slotStride});
  }
  return copy;
}

void TTTileBoxes::gather(const double* tensor, double* slots, int tile) const
{
  TileCopy copy = copyOf(tile, false);
  if (copy.usedSlots < numSlots)
    std::fill_n(slots, numSlots, 0.0);
  copyStrided(tensor + copy.tensorOffset, slots, std::move(copy.dims));
}

void TTTileBoxes::scatter(const double* slots, double* tensor, int tile) const
{
  TileCopy copy = copyOf(tile, true);
  copyStrided(slots + copy.slotOffset, tensor + copy.tensorOffset, std::move(copy.dims));
}

} // namespace vostrine
