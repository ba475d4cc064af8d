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
/// polynomials. Sizes round up to classes 14% to 25% apart, and a kept buffer
/// serves its class and those below it down to half its size, so that values
/// whose shapes change within a factor of two share the larger buffers. What
/// it keeps and what the program holds in it together stay within the most
/// the program held in it at once over the last ten seconds
/// (seal::util::BufferPool::idle_ms, or up to 2.5 s more, by the clock its own
/// calls read) and 8 MiB (kept_beyond_peak_bytes), and at most 16 MiB more
/// (max_headroom_bytes) while steady operations whose sizes peak at different
/// times need it: a program whose sizes change
/// keeps about its largest buffers, never one of each size, and one that drops
/// what it holds and makes it again keeps all of it. Within that, at most
/// 512 MiB (max_retained_bytes), of sizes not allocated again after one was
/// freed at most 32 MiB (max_one_off_bytes), and any buffer only until it has
/// sat unused for idle_ms; the rest goes back to the system. Under
/// AddressSanitizer it keeps none.
template <typename T>
using PooledVector = std::vector<T, seal::util::PoolAllocator<T>>;

} // namespace vostrine

#endif
