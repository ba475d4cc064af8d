#ifndef VOSTRINE_TESTS_TILETENSORTESTSUPPORT_H
#define VOSTRINE_TESTS_TILETENSORTESTSUPPORT_H

// Contexts, shapes and tensors for the tests of the tile tensors.

#include "MockupTestSupport.h"

#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/DoubleTensor.h"
#include "math/impl/TTTileMappingRepository.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vostrine::tttest {

/// A mockup context of 16 slots and top chain index 6.
inline std::shared_ptr<MockupContext> makeMockup16()
{
  return mocktest::makeMockup({.slots = 16, .depth = 6});
}

/// An initialised data-less context of 16 slots and top chain index 6, counting.
inline std::shared_ptr<EmptyContext> makeEmpty16()
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(16, 6));
  he->startOperationCountTrack();
  return he;
}

/// Announces bootstrapping in pairs (bootstrapReal), so that he bootstraps
/// the tiles of a tensor two at a time.
inline void enableBootstrapInPairs(MockupContext& he)
{
  HeTraits traits = he.getTraits();
  traits.setSupportsBootstrapReal(true);
  he.imitateTraits(traits);
}

inline TTShape shapeOf(const std::vector<TTDim>& dims, bool diagonalized = false)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  if (diagonalized)
    shape.setDiagonalized(true);
  return shape;
}

/// Turns the internal flag useTileMappings on or off for one scope; the
/// mappings made meanwhile leave the process-wide cache with it.
class TileMappingsSetTo
{
public:
  explicit TileMappingsSetTo(bool on) : before(vostrineInternalFlags().useTileMappings)
  {
    vostrineInternalFlags().useTileMappings = on;
  }
  ~TileMappingsSetTo()
  {
    vostrineInternalFlags().useTileMappings = before;
    TTTileMappingRepository::get().clear();
  }
  TileMappingsSetTo(const TileMappingsSetTo&) = delete;
  TileMappingsSetTo& operator=(const TileMappingsSetTo&) = delete;

private:
  bool before;
};

/// The bytes of a tile tensor's base record followed by nothing else.
inline std::string baseRecord(const TTShape& shape,
                              bool packed,
                              int32_t lazyMode,
                              int32_t lazyChainIndex,
                              const std::string& file)
{
  std::ostringstream out;
  shape.save(out);
  BinIoUtils::writeBool(out, packed);
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeInt32(out, lazyChainIndex);
  BinIoUtils::writeString(out, file);
  return out.str();
}

/// A tensor holding start, start + 1, ... in storage (column-major) order.
inline DoubleTensor arange(const std::vector<int>& sizes, double start = 0)
{
  DoubleTensor tensor(sizes);
  for (int i = 0; i < tensor.size(); ++i)
    tensor.at(i) = start + i;
  return tensor;
}

inline std::vector<double> valuesOf(const DoubleTensor& tensor)
{
  return tensor.getFlattened(true);
}

/// Expects equal sizes and elements within eps.
inline void expectNear(const DoubleTensor& actual, const DoubleTensor& expected, double eps = 1e-9)
{
  ASSERT_EQ(actual.getShape(), expected.getShape());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual.at(i), expected.at(i), eps) << "element " << i;
}

/// A packed ciphertext tensor of vals laid out by shape.
inline CTileTensor encrypted(const HeContext& he,
                             const TTShape& shape,
                             const DoubleTensor& vals,
                             int chainIndex = -1)
{
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, vals, chainIndex);
  return res;
}

inline DoubleTensor decrypted(const CTileTensor& c)
{
  return TTEncoder(c.getHeContext()).decryptDecodeDouble(c);
}

} // namespace vostrine::tttest

#endif
