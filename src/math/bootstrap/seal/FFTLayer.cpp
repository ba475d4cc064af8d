#include "math/bootstrap/seal/FFTLayer.h"

#include "hebase/CTile.h"
#include "hebase/CTileRotations.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/bootstrap/impl/RotationWorkQueue.h"
#include "math/bootstrap/impl/TraceOutput.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

FFTLayer::FFTLayer(const SealBootstrapUtils& utils)
    : utils(&utils), numSlots(utils.getNumSlots()), verbose(utils.getConfig().verbose)
{}

const HeContext& FFTLayer::context() const
{
  return utils->getHeContext();
}

FFTLayer::Diagonal& FFTLayer::getCoefsForRot(int r)
{
  const int key = MathUtils::mod(r, numSlots);
  auto it = coefsByRot.find(key);
  if (it == coefsByRot.end())
    it = coefsByRot.emplace(key, Diagonal(numSlots)).first;
  return it->second;
}

void FFTLayer::encodeLayer(int chainIndex, double scale)
{
  Encoder encoder(context());
  encoder.setDefaultScale(scale);
  encodedByRot.clear();
  resetDependencyMap();
  for (const auto& [r, diagonal] : coefsByRot) {
    PTile p(context());
    encoder.encode(p, diagonal, chainIndex);
    encodedByRot.emplace(r, std::move(p));
  }
}

void FFTLayer::mergeWith(const FFTLayer& next, FFTLayer& out) const
{
  // out's old diagonals are reused: fresh ones would each be a zeroed
  // allocation of n values.
  std::vector<Diagonal> spare;
  for (auto& entry : out.coefsByRot)
    spare.push_back(std::move(entry.second));
  out.coefsByRot.clear();
  out.encodedByRot.clear();
  out.resetDependencyMap();
  if (coefsByRot.empty() || next.coefsByRot.empty())
    return;
  const int n = numSlots;
  for (const auto& [a, first] : coefsByRot) {
    for (const auto& [b, second] : next.coefsByRot) {
      const int key = MathUtils::mod(a + b, n);
      auto slot = out.coefsByRot.find(key);
      if (slot == out.coefsByRot.end()) {
        Diagonal fresh;
        if (!spare.empty()) {
          fresh = std::move(spare.back());
          spare.pop_back();
        }
        fresh.assign(n, 0.0);
        slot = out.coefsByRot.emplace(key, std::move(fresh)).first;
      }
      Diagonal& target = slot->second;
      for (int j = 0; j < n; ++j)
        target[j] += second[j] * first[(j + b) % n];
    }
  }
}

// ----- Application -----

void FFTLayer::getAllRotationsOf(const CTile& c,
                                 std::vector<std::shared_ptr<CTile>>& rotations) const
{
  TimerSection section("getAllRotationsOf");
  const bool traces = verbose > static_cast<int>(VERBOSITY_NONE);
  if (traces)
    TraceLine() << "getAllRotationsOf:";
  if (rotParent.empty())
    throw std::runtime_error("FFTLayer: the rotation dependency map is not built");
  const RotationWorkQueue queue(rotChildren, static_cast<int>(rotParent.size()));
  if (traces)
    TraceLine() << "max number of threads = " << queue.workerCount();
  // The children of the root share one decomposition of the ciphertext.
  const CTileRotations fromRoot(c);
  queue.run(
    [&](int k) {
      const int parent = rotParent.at(k);
      std::shared_ptr<CTile> t;
      if (parent != 0) {
        t = std::make_shared<CTile>(*rotations.at(parent));
        t->rotate(rotStep.at(k));
      } else {
        t = std::make_shared<CTile>(fromRoot.rotated(k));
      }
      rotations.at(k) = std::move(t);
    },
    traces);
  if (traces)
    TraceLine() << "done creating rotations";
}

void FFTLayer::processCiphertextByLayer(CTile& c) const
{
  TimerSection section("processCiphertextByLayer");
  std::vector<std::shared_ptr<CTile>> rotations(numSlots);
  if (encodedByRot.empty())
    throw std::runtime_error("empty layer");
  getAllRotationsOf(c, rotations);
  // Every rotation is used once, after all were made: multiply in place, on
  // the team, then add in the order of the rotations.
  std::vector<std::pair<CTile*, const PTile*>> terms;
  for (const auto& [r, p] : encodedByRot)
    terms.emplace_back(rotations.at(r).get(), &p);
  parallelFor(static_cast<int>(terms.size()),
              [&](int i) { terms[i].first->multiplyPlainRaw(*terms[i].second); });
  CTile acc(context());
  for (const auto& [r, p] : encodedByRot) {
    CTile& t = *rotations.at(r);
    if (acc.isEmpty())
      acc = std::move(t);
    else
      acc.add(t);
  }
  if (acc.isEmpty())
    throw std::runtime_error("empty layer");
  c = std::move(acc);
}

// ----- Dependency tree -----

void FFTLayer::resetDependencyMap()
{
  rotParent.clear();
  rotStep.clear();
  rotDepth.clear();
  rotChildren.clear();
}

// Breadth first over the layer's own rotation amounts (and 0): each amount
// gets the parent from which one power-of-two step reaches it, preferring
// the smallest step within a level.
void FFTLayer::createRotationDependencyMap()
{
  TimerSection section("createRotationDependencyMap");
  const bool traces = verbose > static_cast<int>(VERBOSITY_NONE);
  if (traces)
    TraceLine() << "creating dependency DAG";
  if (!rotParent.empty())
    return;

  for (const auto& entry : encodedByRot) {
    const int r = entry.first;
    if (r < 0)
      throw std::runtime_error("expecting positive rotations and got " + std::to_string(r));
    rotParent.emplace(r, -1);
    rotStep.emplace(r, -1);
    rotDepth.emplace(r, -1);
  }
  rotParent[0] = 0;
  rotStep[0] = 0;
  rotDepth[0] = 0;

  // Every node, 0 included, must be reached (the queue waits for each).
  const int total = static_cast<int>(rotParent.size());
  const int n = numSlots;
  if (total >= 2) {
    int reached = 1;
    for (int d = 0;; ++d) {
      const int prev = reached;
      for (const auto& [z, depth] : rotDepth) {
        if (depth != d)
          continue;
        if (n < 2 || reached >= total)
          break;
        for (long long f = 1; f < n && reached < total; f *= 2) {
          const int step = static_cast<int>(f);
          for (int sign : {1, -1}) {
            const int t = MathUtils::mod(z + sign * step, n);
            auto parent = rotParent.find(t);
            if (parent == rotParent.end())
              continue;
            const bool fresh = parent->second == -1;
            if (fresh || (step < std::abs(rotStep[t]) && rotDepth[t] == d + 1)) {
              parent->second = z;
              rotStep[t] = sign * step;
              rotDepth[t] = d + 1;
              if (fresh)
                ++reached;
            }
          }
        }
      }
      if (reached >= total)
        break;
      if (reached == prev) {
        TraceLine() << total - reached << " unreachable rotations in layer out of " << total;
        resetDependencyMap();
        throw std::runtime_error("unreachable rotations");
      }
    }
  }

  rotChildren.assign(n > 0 ? n : 1, {});
  for (const auto& [r, parent] : rotParent)
    if (r != parent)
      rotChildren.at(parent).push_back(r);
  if (traces)
    TraceLine() << "done creating dependency DAG";
}

void FFTLayer::printDependencyDAG() const
{
  for (const auto& [r, parent] : rotParent)
    TraceLine() << "[" << r << "]: from " << parent << " by " << rotStep.at(r);
}

// ----- Records -----

void FFTLayer::storeEncodedLayerToFile(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(encodedByRot.size()));
  for (const auto& [r, p] : encodedByRot) {
    BinIoUtils::writeInt32(out, r);
    p.save(out);
  }
}

void FFTLayer::loadEncodedLayerFromFile(std::istream& in)
{
  encodedByRot.clear();
  resetDependencyMap();
  const int32_t count = BinIoUtils::readInt32(in);
  if (count < 1 || count > numSlots)
    throw std::runtime_error("FFTLayer: the layer record holds " + std::to_string(count) +
                             " diagonals, expected 1 to " + std::to_string(numSlots));
  int32_t previous = -1;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t r = BinIoUtils::readInt32(in);
    if (r <= previous || r >= numSlots)
      throw std::runtime_error("FFTLayer: rotation " + std::to_string(r) +
                               " of a layer record is out of order or outside [0, " +
                               std::to_string(numSlots) + ")");
    previous = r;
    PTile p(context());
    p.load(in);
    encodedByRot.emplace(r, std::move(p));
  }
}

void FFTLayer::checkEncoded(int chainIndex, double scale) const
{
  for (const auto& [r, p] : encodedByRot) {
    if (p.getChainIndex() != chainIndex || p.slotCount() != numSlots ||
        !(std::abs(p.getScale() - scale) <= 1e-12 * std::abs(scale)))
      throw std::runtime_error(
        "FFTLayer: diagonal " + std::to_string(r) + " is at chain index " +
        std::to_string(p.getChainIndex()) + " with " + std::to_string(p.slotCount()) +
        " slots and scale " + std::to_string(p.getScale()) + ", expected chain index " +
        std::to_string(chainIndex) + " with " + std::to_string(numSlots) + " slots and scale " +
        std::to_string(scale));
  }
}

void FFTLayer::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  out << "Layer " << title << " with " << encodedByRot.size() << " rotations" << std::endl;
  if (verbosity == 0)
    return;
  Encoder encoder(context());
  for (const auto& [r, p] : encodedByRot) {
    out << "rotation " << r;
    if (verbosity > 1) {
      out << " coefs = ";
      const std::vector<std::complex<double>> values = encoder.decodeComplex(p);
      for (size_t j = 0; j < values.size(); ++j)
        out << (j == 0 ? "" : ", ") << values[j];
    }
    out << std::endl;
  }
}

} // namespace vostrine
