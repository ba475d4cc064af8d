#ifndef VOSTRINE_HEBASE_UTILS_POOLEDVECTOR_H
#define VOSTRINE_HEBASE_UTILS_POOLEDVECTOR_H

#include "seal/util/bufferpool.h"

#include <vector>

namespace vostrine {

/// A vector whose large buffers (64 KiB and up) come from the engine's buffer
/// pool: for values that operations make and drop on every call. The system
/// allocator maps such buffers afresh or trims them from its heap, so that the
/// next call faults their pages in again; the pool keeps freed ones for the
/// next call. It is the process's one pool, shared with the engine's
/// polynomials, and keeps what the program asks for again: buffers of a size
/// allocated again after one was freed (at most
/// seal::util::BufferPool::max_retained_bytes, 512 MiB, in all), of other
/// sizes at most max_one_off_bytes (32 MiB), and any buffer only until it has
/// sat unused for idle_ms (ten seconds, or up to 2.5 s more, by the clock its
/// own calls read); the rest goes back to the system. Under AddressSanitizer it
/// keeps none.
template <typename T>
using PooledVector = std::vector<T, seal::util::PoolAllocator<T>>;

} // namespace vostrine

#endif
