/*
 * Makes initialised circuit contexts and a fixed encrypted matrix-vector product to run on them.
 * MatrixProduct prepares shapes and plain values once, and its run method encodes, encrypts and
 * multiplies them under the context it is given. The gate list of a circuit can then be taken as
 * text for comparison.
 */
#ifndef VOSTRINE_TESTS_CIRCUITRECORDINGSUPPORT_H
#define VOSTRINE_TESTS_CIRCUITRECORDINGSUPPORT_H

// Circuit-recording contexts and the recordings the tests and benchmarks share.

#include "circuit/Circuit.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <memory>
#include <sstream>
#include <string>

namespace vostrine::recordtest {

/// An initialised circuit context; bootstrappable with this target when it is not -1.
inline std::shared_ptr<CircuitContext> makeCircuitContext(int slots = 8, int depth = 5,
                                                          int target = -1)
{
  auto he = std::make_shared<CircuitContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth);
  if (target != -1) {
    req.bootstrappable = true;
    BootstrapConfig config;
    config.targetChainIndex = target;
    req.bootstrapConfig = config;
  }
  he->init(req);
  return he;
}

inline std::string gateList(const circuit::Circuit& circuit)
{
  std::ostringstream out;
  circuit.writeGateList(out);
  return out.str();
}

/// M (8 x 4, values i / 8) times V (4 x 1): an encrypted tile-tensor product
/// over two row tiles of 16 slots.
struct MatrixProduct
{
  TTShape matrixShape;
  TTShape vectorShape;
  DoubleTensor m;
  DoubleTensor v;

  MatrixProduct()
  {
    // Both operands use tiles of 4 x 4 = 16 slots, so the context needs 16 slots, not the default
    // 8 of makeCircuitContext. The 8 rows of M split into two tiles.
    matrixShape.addDim(TTDim(8, 4));
    matrixShape.addDim(TTDim(4, 4));
    vectorShape.addDim(TTDim(1, 4, 4));
    vectorShape.addDim(TTDim(4, 4));
    m = DoubleTensor(std::vector<int>{8, 4});
    // The values cycle with period 7: 0, 1/8, up to 6/8, then 0 again at i = 7.
    for (int i = 0; i < m.size(); ++i)
      m.at(i) = (i % 7) / 8.0;
    v = DoubleTensor(std::vector<int>{1, 4});
    for (int i = 0; i < v.size(); ++i)
      v.at(i) = 0.25 * (i + 1);
  }

  CTileTensor run(const HeContext& he, CTileTensor* mOut = nullptr, CTileTensor* vOut = nullptr) const
  {
    const TTEncoder encoder(he);
    CTileTensor cm(he);
    CTileTensor cv(he);
    encoder.encodeEncrypt(cm, matrixShape, m, -1);
    encoder.encodeEncrypt(cv, vectorShape, v, -1);
    // Callers may ask for the encrypted operands as well; a null pointer skips that copy.
    if (mOut != nullptr)
      *mOut = cm;
    if (vOut != nullptr)
      *vOut = cv;
    return cm.getMatrixMultiplication(cv, 1);
  }
};

} // namespace vostrine::recordtest

#endif
