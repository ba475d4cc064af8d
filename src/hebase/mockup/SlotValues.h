#ifndef VOSTRINE_HEBASE_MOCKUP_SLOTVALUES_H
#define VOSTRINE_HEBASE_MOCKUP_SLOTVALUES_H

#include "seal/util/bufferpool.h"

#include <complex>
#include <vector>

namespace vostrine {

/// The slot values that the simulation backends hold in the clear. Every
/// operation makes and drops a tile's values (8192 slots take 256 KiB as
/// complex long doubles, 128 KiB as complex doubles), which the system
/// allocator maps afresh or trims from its heap, so that each call faulted
/// them in again. They come from the engine's buffer pool instead, whose freed
/// buffers serve the next call. The pool is the process's one: these values
/// and the engine's polynomials together keep at most
/// seal::util::BufferPool::max_retained_bytes (512 MiB) of freed buffers, the
/// rest goes back to the system; under AddressSanitizer it keeps none.
template <typename T>
using SlotValues = std::vector<T, seal::util::PoolAllocator<T>>;

/// The values of the mockup's ciphertexts and plaintexts.
using MockupValues = SlotValues<std::complex<long double>>;
/// The values of the circuit backend's ciphertexts and plaintexts.
using CircuitValues = SlotValues<std::complex<double>>;

} // namespace vostrine

#endif
