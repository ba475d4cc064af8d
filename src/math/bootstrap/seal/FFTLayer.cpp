/*
 * Builds, encodes and applies one sparse layer of a slot transform. Diagonals are filled in the
 * clear through getCoefsForRot and combined by mergeWith; encodeLayer turns them into plaintexts,
 * or loadEncodedLayerFromFile reads plaintexts from a record instead. The dependency tree is then
 * built over the encoded rotations and must exist before a ciphertext is processed, since it
 * supplies the rotated copies that the plaintexts multiply. Encoding or loading again drops the
 * tree, so it has to be rebuilt after either.
 */
#include "math/bootstrap/seal/FFTLayer.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"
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
  // Equivalent amounts share one diagonal: with n = 8, both -3 and 5 give key 5. Later insertions
  // into the map leave the returned reference valid, so callers can hold several diagonals at
  // once.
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
  // The tree is built from the keys of encodedByRot, so the two are dropped together.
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
  // out gives up its contents before the inputs are read, so it must be neither this layer nor
  // next.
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
      // Putting x1[i] = first[i] * x[i + a] into second[j] * x1[j + b] gives second[j] * first[j +
      // b] * x[j + a + b]: the amounts add modulo n, and first is read b slots further on. With n
      // = 8, a = 6 and b = 4 the product lands in diagonal 2, where other pairs may add to it.
      const int key = MathUtils::mod(a + b, n);
      auto slot = out.coefsByRot.find(key);
      if (slot == out.coefsByRot.end()) {
        Diagonal fresh;
        if (!spare.empty()) {
          fresh = std::move(spare.back());
          spare.pop_back();
        }
        // assign keeps the capacity of a reused vector but overwrites its old values; the sums
        // below need to start from zero.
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

std::vector<CTile> FFTLayer::getAllRotationsOf(const CTile& c) const
{
  TimerSection section("getAllRotationsOf");
  const bool traces = verbose > static_cast<int>(VERBOSITY_NONE);
  if (traces)
    TraceLine() << "getAllRotationsOf:";
  if (!rotationTree)
    throw std::runtime_error("FFTLayer: the rotation dependency map is not built");
  if (traces)
    TraceLine() << "max number of threads = " << rotationTree->workerCount();
  std::vector<CTile> out = rotationTree->rotate(c, traceProgress(traces));
  if (traces)
    TraceLine() << "done creating rotations";
  return out;
}

void FFTLayer::processCiphertextByLayer(CTile& c) const
{
  TimerSection section("processCiphertextByLayer");
  if (encodedByRot.empty())
    throw std::runtime_error("empty layer");
  std::vector<CTile> rotated = getAllRotationsOf(c);
  // Every rotation is used once, after all were made: multiply in place, on
  // the team, then add in the order of the rotations.
  std::vector<std::pair<CTile*, const PTile*>> terms;
  // The pointers stay valid because neither rotated nor encodedByRot changes size while terms is
  // in use.
  for (const auto& [r, p] : encodedByRot)
    terms.emplace_back(&rotated.at(rotationTree->indexOf(r)), &p);
  parallelFor(static_cast<int>(terms.size()),
              [&](int i) { terms[i].first->multiplyPlainRaw(*terms[i].second); });
  CTile acc(context());
  for (const auto& [r, p] : encodedByRot) {
    CTile& t = rotated.at(rotationTree->indexOf(r));
    // The first product becomes the accumulator itself, so k diagonals cost k - 1 additions.
    if (acc.isEmpty())
      acc = std::move(t);
    else
      acc.add(t);
  }
  if (acc.isEmpty())
    throw std::runtime_error("empty layer");
  // c is replaced only here, so an exception further up leaves it as it was.
  c = std::move(acc);
}

// ----- Dependency tree -----

void FFTLayer::resetDependencyMap() { rotationTree.reset(); }

// Over the layer's own rotation amounts (and 0) only.
void FFTLayer::createRotationDependencyMap()
{
  TimerSection section("createRotationDependencyMap");
  const bool traces = verbose > static_cast<int>(VERBOSITY_NONE);
  if (traces)
    TraceLine() << "creating dependency DAG";
  if (rotationTree)
    return;
  std::vector<int> amounts;
  for (const auto& entry : encodedByRot) {
    if (entry.first < 0)
      throw std::runtime_error("expecting positive rotations and got " +
                               std::to_string(entry.first));
    amounts.push_back(entry.first);
  }
  RotationTree tree(amounts, numSlots);
  const int unreached = tree.getUnreachedCount();
  if (unreached > 0) {
    // Written even when traces are off, because the exception text carries no counts.
    TraceLine() << unreached << " unreachable rotations in layer out of "
                << tree.getParents().size();
    throw std::runtime_error("unreachable rotations");
  }
  // Stored only once the tree is known to be complete; after a failed build getAllRotationsOf
  // still refuses to run.
  rotationTree = std::move(tree);
  if (traces)
    TraceLine() << "done creating dependency DAG";
}

std::map<int, int> FFTLayer::getRotParent() const
{
  return rotationTree ? rotationTree->getParents() : std::map<int, int>{};
}

std::map<int, int> FFTLayer::getRotStep() const
{
  return rotationTree ? rotationTree->getSteps() : std::map<int, int>{};
}

std::map<int, int> FFTLayer::getRotDepth() const
{
  return rotationTree ? rotationTree->getDepths() : std::map<int, int>{};
}

void FFTLayer::printDependencyDAG() const
{
  if (!rotationTree)
    return;
  for (const auto& [r, parent] : rotationTree->getParents())
    TraceLine() << "[" << r << "]: from " << parent << " by " << rotationTree->getSteps().at(r);
}

// ----- Records -----

void FFTLayer::storeEncodedLayerToFile(std::ostream& out) const
{
  // Neither the clear diagonals nor the tree is recorded, so a new layer filled from a record
  // needs its tree built and has nothing to offer mergeWith.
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
  // Starting from -1 admits rotation 0 as the first key, and the strict ascent also rules out
  // duplicates. An exception midway leaves the diagonals read so far in the layer.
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
    // The scale comparison is negated so that a NaN scale is refused too. The tolerance is
    // relative: for a scale of 2^40 it is about 1.1.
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
  // Level 0 stops at the heading, level 1 lists the rotation amounts, and higher levels also
  // decode and print the values.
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
