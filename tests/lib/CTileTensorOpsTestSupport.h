#ifndef VOSTRINE_TESTS_CTILETENSOROPSTESTSUPPORT_H
#define VOSTRINE_TESTS_CTILETENSOROPSTESTSUPPORT_H

// Values and broken tensors for the tests of the tile-tensor operations.

#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"

#include <functional>
#include <vector>

namespace vostrine::tttest {

/// A tensor of the given sizes whose element at the coordinates c is f(c).
inline DoubleTensor tensorOf(const std::vector<int>& sizes,
                             const std::function<double(const std::vector<int>&)>& f)
{
  DoubleTensor tensor(sizes);
  std::vector<int> c(sizes.size(), 0);
  for (int flat = 0; flat < tensor.size(); ++flat) {
    int rest = flat;
    for (size_t d = 0; d < sizes.size(); ++d) {
      c[d] = rest % sizes[d];
      rest /= sizes[d];
    }
    tensor.at(flat) = f(c);
  }
  return tensor;
}

/// The decrypted slots of a tile.
inline std::vector<double> slotsOf(const CTile& tile)
{
  return Encoder(tile.getHeContext()).decryptDecodeDouble(tile);
}

/// vals laid out by shape, then tile `broken` emptied: every tile operation on
/// it throws, so an operation that reaches it fails inside its tile loop.
inline CTileTensor withEmptyTile(const HeContext& he,
                                 const TTShape& shape,
                                 const DoubleTensor& vals,
                                 int broken)
{
  CTileTensor t = encrypted(he, shape, vals);
  CTile taken = std::move(t.getTileByFlatIndexImpl(broken));
  return t;
}

} // namespace vostrine::tttest

#endif
