#ifndef VOSTRINE_HEBASE_MOCKUP_SLOTVALUES_H
#define VOSTRINE_HEBASE_MOCKUP_SLOTVALUES_H

#include "hebase/utils/PooledVector.h"

#include <complex>

namespace vostrine {

// The slot values that the simulation backends hold in the clear. Every
// operation makes and drops a tile's values (8192 slots take 256 KiB as
// complex long doubles, 128 KiB as complex doubles): they live in pooled
// vectors, so that a warm operation faults no page in.

/// The values of the mockup's ciphertexts and plaintexts.
using MockupValues = PooledVector<std::complex<long double>>;
/// The values of the circuit backend's ciphertexts and plaintexts.
using CircuitValues = PooledVector<std::complex<double>>;

} // namespace vostrine

#endif
