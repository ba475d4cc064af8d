#ifndef VOSTRINE_TESTS_CTILETENSOROPSTESTSUPPORT_H
#define VOSTRINE_TESTS_CTILETENSOROPSTESTSUPPORT_H

// Values and broken tensors for the tests of the tile-tensor operations.

#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"

#include <functional>
#include <memory>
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

/// Distinct values: first + c0 + 100 c1 + 10000 c2 + ... at the coordinates c.
inline DoubleTensor distinctValues(const std::vector<int>& sizes, double first = 1)
{
  return tensorOf(sizes, [&](const std::vector<int>& c) {
    double v = first;
    double scale = 1;
    for (int x : c) {
      v += scale * x;
      scale *= 100;
    }
    return v;
  });
}

/// The decrypted slots of a tile.
inline std::vector<double> slotsOf(const CTile& tile)
{
  return Encoder(tile.getHeContext()).decryptDecodeDouble(tile);
}

/// The decrypted slots of every tile held, in flat order.
inline std::vector<std::vector<double>> tileSlots(const CTileTensor& t)
{
  std::vector<std::vector<double>> slots;
  for (int i = 0; i < t.getNumTilesHeld(); ++i)
    slots.push_back(slotsOf(t.getTileByFlatIndex(i)));
  return slots;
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

/// A mockup of 16 slots and X = first + 4i + j of sizes (rows, 4) on tiles
/// of 4 x 4: shape, values and the encrypted x.
class MatrixOnTiles4x4Test : public ::testing::Test
{
protected:
  MatrixOnTiles4x4Test(int rows, double first)
      : shape(shapeOf({TTDim(rows, 4), TTDim(4, 4)})),
        values(tensorOf({rows, 4}, [first](auto c) { return first + 4 * c[0] + c[1]; })),
        x(encrypted(*he, shape, values))
  {}

  std::shared_ptr<MockupContext> he = makeMockup16();
  const TTShape shape;
  const DoubleTensor values;
  CTileTensor x;
};

} // namespace vostrine::tttest

#endif
