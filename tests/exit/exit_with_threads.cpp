// Starts threads that compute with the library without end, then returns from
// main while they run: the process must end with status 0, not a signal.
// Usage: vostrine_exit_with_threads remap|encrypt

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/layout/TTRemapOps.h"
#include "math/shape/TTShape.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

using namespace vostrine;

namespace {

constexpr int THREADS = 3;

TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  return shape;
}

// Compression plans: the first round of each shape fills the process-wide
// cache, later ones read it.
std::function<void()> remapping()
{
  return [] {
    const std::vector<TTShape> shapes{shapeOf({TTDim(64, 16), TTDim(3, 8), TTDim(1, 2)}),
                                      shapeOf({TTDim(5, 8), TTDim(7, 8)}),
                                      shapeOf({TTDim(2, 4), TTDim(30, 32), TTDim(1, 1)})};
    for (const TTShape& shape : shapes) {
      TTShape compressed;
      FlatIndexPairs mapping;
      TTRemapOps::getCompressInfo(shape, compressed, mapping);
    }
  };
}

// Encryption with SEAL: each thread owns its context, so that nothing of the
// program itself goes away under it.
std::function<void()> encryption()
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(16, 2, 30, 10));
  return [he] {
    const Encoder encoder(*he);
    CTile tile(*he);
    encoder.encodeEncrypt(tile, std::vector<double>{0.5, -0.25, 1});
    tile.square();
    encoder.decryptDecodeDouble(tile);
  };
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2 || (std::strcmp(argv[1], "remap") != 0 && std::strcmp(argv[1], "encrypt") != 0)) {
    std::cerr << "usage: " << argv[0] << " remap|encrypt" << std::endl;
    return 2;
  }
  const bool remap = std::strcmp(argv[1], "remap") == 0;
  // Owned by the threads: returning from main destroys nothing they use.
  auto* rounds = new std::atomic<long>(0);
  for (int i = 0; i < THREADS; ++i) {
    std::thread([work = remap ? remapping() : encryption(), rounds] {
      for (;;) {
        work();
        rounds->fetch_add(1, std::memory_order_relaxed);
      }
    }).detach();
  }
  // Every thread is well into its work.
  while (rounds->load() < 2 * THREADS)
    std::this_thread::yield();
  return 0;
}
