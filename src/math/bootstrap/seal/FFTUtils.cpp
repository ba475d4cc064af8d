/*
 * Prepares and applies the FFT between coefficients and slots as lists of sparse layers. prepare
 * first tries a cache file if the config asks for it; otherwise it calculates the butterfly stages
 * in the clear, joins them into two layers, encodes these, stores them if wanted and builds their
 * dependency trees. A loaded list must show the chain index and scales that encoding would have
 * given it, or it is calculated afresh. A list has to be prepared before processCiphertextByLayers
 * can apply its layers in order.
 */
#include "math/bootstrap/seal/FFTUtils.h"

#include "hebase/CTile.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"
#include "math/bootstrap/impl/CacheFile.h"
#include "math/bootstrap/impl/TraceOutput.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <stdexcept>
#include <sstream>
#include <string>

namespace vostrine {

FFTUtils::FFTUtils(const SealBootstrapUtils& utils)
    : utils(utils), numSlots(utils.getNumSlots()), verbose(utils.getConfig().verbose)
{}

// A kind other than the two named gets the mirror list.
FFTUtils::Layers& FFTUtils::getLayers(ListKind kind)
{
  switch (kind) {
  case COEF2SLOT:
    return coef2slotLayers;
  case SLOT2COEF:
    return slot2coefLayers;
  default:
    return slot2coefMirrorLayers;
  }
}

// ----- Butterfly stages -----

std::complex<double> FFTUtils::butterflyRoot(int i, int s) const
{
  // The power is taken modulo 4s and then stretched by n / s, so the index stays below 4n before
  // the last reduction. With n = 8 and s = 2, t is below 8 and is multiplied by 4.
  const int t = SealBootstrapUtils::powMod(generator, i, 4 * s);
  const int index = t * (numSlots / s) % utils.getNumRoots();
  return utils.getRootsOfUnity()[index];
}

// Goes from the widest butterfly to the narrowest, n = 8 giving s = 8, 4, 2. A stage maps a pair
// (x, y) to ((x + y) / 2, (x - y) / (2z)), which undoes the stage of the same s in
// calculateLayersSlot2Coef apart from the factors.
void FFTUtils::calculateLayersCoef2Slot(Layers& layers, double factor) const
{
  layers.clear();
  const int n = numSlots;
  for (int s = n; s >= 2; s /= 2) {
    const int e = s / 2;
    FFTLayer layer(utils);
    // The three diagonals are created before references to them are taken. For s == n, e equals n
    // - e, so dUp and dDown are the same diagonal; that works because one is written in the top
    // half and the other in the bottom half.
    layer.getCoefsForRot(0);
    layer.getCoefsForRot(e);
    layer.getCoefsForRot(n - e);
    FFTLayer::Diagonal& d0 = layer.getCoefsForRot(0);
    FFTLayer::Diagonal& dUp = layer.getCoefsForRot(e);
    FFTLayer::Diagonal& dDown = layer.getCoefsForRot(n - e);
    for (int l = 0; l < n; l += s) {
      for (int i = 0; i < e; ++i) {
        const std::complex<double> z = butterflyRoot(i, s);
        std::complex<double> a = 0.5 / z;
        double b = 0.5;
        // The overall factor goes into the widest stage only, as an extra factor / 2 on both
        // weights: 0.5 becomes factor / 4.
        if (s == n) {
          a = a * (factor / 2);
          b = factor / 4;
        }
        // For n = 8 and s = 4, top runs over 0, 1, 4, 5 and bottom over 2, 3, 6, 7. Bottom reaches
        // its partner by rotating n - e = 6 slots: slot 2 reads slot (2 + 6) mod 8 = 0.
        const int top = l + i;
        const int bottom = l + e + i;
        d0[top] += b;
        dUp[top] += b;
        dDown[bottom] += a;
        d0[bottom] -= a;
      }
    }
    layers.push_back(std::move(layer));
  }
}

// Goes from the narrowest butterfly to the widest, mapping a pair (x, y) to (x + zy, x - zy). The
// factor is applied once, in the last stage, where s == n.
void FFTUtils::calculateLayersSlot2Coef(Layers& layers, double factor) const
{
  layers.clear();
  const int n = numSlots;
  for (int s = 2; s <= n; s *= 2) {
    const int e = s / 2;
    FFTLayer layer(utils);
    layer.getCoefsForRot(0);
    layer.getCoefsForRot(e);
    layer.getCoefsForRot(n - e);
    FFTLayer::Diagonal& d0 = layer.getCoefsForRot(0);
    FFTLayer::Diagonal& dUp = layer.getCoefsForRot(e);
    FFTLayer::Diagonal& dDown = layer.getCoefsForRot(n - e);
    for (int l = 0; l < n; l += s) {
      for (int i = 0; i < e; ++i) {
        std::complex<double> u = butterflyRoot(i, s);
        double v = 1;
        if (s == n) {
          u = u * factor;
          v = factor;
        }
        const int top = l + i;
        const int bottom = l + e + i;
        d0[top] += v;
        dUp[top] += u;
        dDown[bottom] += v;
        d0[bottom] -= u;
      }
    }
    layers.push_back(std::move(layer));
  }
}

// Produces two more layers than the other calculations: a diagonal one before the butterflies and
// one after them. For n = 8 that makes 5 layers instead of 3.
void FFTUtils::calculateLayersSlot2CoefMirror(Layers& layers, double factor) const
{
  layers.clear();
  const int n = numSlots;
  FFTLayer first(utils);
  FFTLayer::Diagonal& firstD0 = first.getCoefsForRot(0);
  // Starts at 1, so slot 0 keeps weight 0. DecodingRealsMatrix has the same exception: its column
  // 0 lacks the term with -i.
  for (int j = 1; j < n; ++j)
    firstD0[j] = std::complex<double>(0, -1);
  layers.push_back(std::move(first));

  for (int s = 2; s <= n; s *= 2) {
    const int e = s / 2;
    FFTLayer layer(utils);
    layer.getCoefsForRot(0);
    layer.getCoefsForRot(e);
    layer.getCoefsForRot(n - e);
    FFTLayer::Diagonal& d0 = layer.getCoefsForRot(0);
    FFTLayer::Diagonal& dUp = layer.getCoefsForRot(e);
    FFTLayer::Diagonal& dDown = layer.getCoefsForRot(n - e);
    for (int l = 0; l < n; l += s) {
      for (int i = 0; i < e; ++i) {
        const std::complex<double> z = butterflyRoot(i, s);
        const int top = l + i;
        const int bottom = l + e + i;
        // The halves swap roles compared with calculateLayersSlot2Coef: the root multiplies the
        // top input, so (x, y) becomes (zx + y, y - zx).
        d0[top] += z;
        dUp[top] += 1.0;
        dDown[bottom] -= z;
        d0[bottom] += 1.0;
      }
    }
    layers.push_back(std::move(layer));
  }

  FFTLayer last(utils);
  FFTLayer::Diagonal& lastD0 = last.getCoefsForRot(0);
  // The factor sits in this closing diagonal, so the butterflies above need no special case for s
  // == n.
  for (int j = 0; j < n; ++j)
    lastD0[j] = factor * utils.zeta(j, 1);
  layers.push_back(std::move(last));
}

void FFTUtils::joinLayers(Layers& layers) const
{
  VostrineTimer timer("joinLayers");
  const int count = static_cast<int>(layers.size());
  if (count < 2)
    throw std::invalid_argument("joinLayers needs at least two layers (a slot count of at "
                                "least 4), got " + std::to_string(count));
  // An odd count gives the second half the extra layer: 3 layers split into [0,0] and [1,2], and 5
  // into [0,1] and [2,4].
  const int k = count / 2;
  if (verbose > static_cast<int>(VERBOSITY_NONE))
    TraceLine() << "Merging [" << 0 << "," << k - 1 << "], [" << k << "," << count - 1 << "]";
  auto mergeRange = [&](int from, int to) {
    FFTLayer acc = layers[from];
    FFTLayer out(utils);
    for (int j = from + 1; j < to; ++j) {
      acc.mergeWith(layers[j], out);
      // The swap keeps source and destination of mergeWith distinct, and hands the previous
      // product back as out so that its diagonals are reused.
      std::swap(acc, out);
    }
    return acc;
  };
  FFTLayer first = mergeRange(0, k);
  FFTLayer second = mergeRange(k, count);
  // The list can be cleared only now, because both merges read from it.
  layers.clear();
  layers.push_back(std::move(first));
  layers.push_back(std::move(second));
}

// ----- Encoding -----

double FFTUtils::layerScale(int i, int chainIndex, bool forCoef2Slot) const
{
  // encodeLayers and tryLoad both take scales from here, so a stored layer is checked against the
  // value it was encoded with. The first coef2slot layer gets d * d on a mockup context as well.
  const HeContext& he = utils.getHeContext();
  const double d = he.getDefaultScale();
  const bool mockup = he.getTraits().getIsMockup();
  if (forCoef2Slot && i == 0)
    return d * d;
  if (mockup)
    return d;
  // The quotient corrects for primes and accurate scales that differ from d. If they all equalled
  // d, it would be d^4 / d^3 = d.
  if (forCoef2Slot && i == 1) {
    const int ci = chainIndex;
    return he.getAccurateScale(ci - 3) * static_cast<double>(utils.getPrime(ci - 2)) *
           static_cast<double>(utils.getPrime(ci - 1)) * static_cast<double>(utils.getPrime(ci)) /
           d / d / he.getAccurateScale(0);
  }
  return he.getAccurateScale(chainIndex - i);
}

void FFTUtils::encodeLayers(Layers& layers, int chainIndex, bool forCoef2Slot) const
{
  TimerSection section("encodeLayers");
  for (size_t i = 0; i < layers.size(); ++i)
    layers[i].encodeLayer(chainIndex, layerScale(static_cast<int>(i), chainIndex, forCoef2Slot));
}

void FFTUtils::createRotationDependencyMaps(Layers& layers) const
{
  for (FFTLayer& layer : layers)
    layer.createRotationDependencyMap();
}

// ----- Cache files -----

void FFTUtils::storeEncodedLayersToFile(const Layers& layers, const std::string& path) const
{
  if (verbose > static_cast<int>(VERBOSITY_NONE))
    TraceLine() << "storing encoding FFT layers in " << path;
  // The file holds two records without a layer count, and loadEncodedLayersFromFile reads exactly
  // two.
  if (layers.size() != 2)
    throw std::runtime_error("storeEncodedLayersToFile expects two joined layers, got " +
                             std::to_string(layers.size()));
  storeCacheFile(path, [&](std::ostream& out) {
    layers[0].storeEncodedLayerToFile(out);
    layers[1].storeEncodedLayerToFile(out);
  });
  if (verbose > static_cast<int>(VERBOSITY_NONE))
    TraceLine() << "encoding FFT layers stored";
}

bool FFTUtils::loadEncodedLayersFromFile(Layers& layers, const std::string& path) const
{
  TimerSection section("loadEncodedLayersFromFile");
  if (!FileUtils::fileExists(path))
    return false;
  if (verbose > static_cast<int>(VERBOSITY_NONE))
    TraceLine() << "loading encoding FFT layers from " << path;
  // Reading into locals leaves the caller's list untouched when a record is refused.
  FFTLayer first(utils);
  FFTLayer second(utils);
  loadCacheFile(path, [&](std::istream& in) {
    first.loadEncodedLayerFromFile(in);
    second.loadEncodedLayerFromFile(in);
  });
  layers.clear();
  layers.push_back(std::move(first));
  layers.push_back(std::move(second));
  return true;
}

bool FFTUtils::tryLoad(ListKind kind, const std::string& path)
{
  Layers& layers = getLayers(kind);
  const bool forCoef2Slot = kind == COEF2SLOT;
  const int chainIndex =
    forCoef2Slot ? utils.getEncodingChainIndex() : utils.getDecodingChainIndex();
  try {
    if (!loadEncodedLayersFromFile(layers, path))
      return false;
    // Checked before the trees are built, so a file written for another chain index or scale is
    // turned down here by an exception.
    for (size_t i = 0; i < layers.size(); ++i)
      layers[i].checkEncoded(chainIndex, layerScale(static_cast<int>(i), chainIndex, forCoef2Slot));
    createRotationDependencyMaps(layers);
    return true;
  } catch (const std::exception& e) {
    // A damaged or foreign file is replaced by a fresh computation.
    layers.clear();
    if (verbose > static_cast<int>(VERBOSITY_NONE))
      TraceLine() << "cache file " << path << " is not usable (" << e.what()
                  << "), recomputing";
    return false;
  }
}

void FFTUtils::prepare(ListKind kind, const std::string& path)
{
  const BootstrapConfig& config = utils.getConfig();
  if (config.loadEncMatrices && tryLoad(kind, path))
    return;

  Layers& layers = getLayers(kind);
  const bool traces = verbose > static_cast<int>(VERBOSITY_NONE);
  const bool forCoef2Slot = kind == COEF2SLOT;
  const char* what = kind == COEF2SLOT  ? "computing encoding FFT layers"
                     : kind == SLOT2COEF ? "computing decoding FFT slot2coef layers"
                                         : "computing decoding FFT slot2coef mirror layers";
  if (traces)
    traceWrite(std::string(what) + "\ncalculating layers\n");
  if (kind == COEF2SLOT)
    calculateLayersCoef2Slot(layers, utils.getEncodingFactor());
  else if (kind == SLOT2COEF)
    calculateLayersSlot2Coef(layers, utils.getDecodingFactor());
  else
    calculateLayersSlot2CoefMirror(layers, utils.getDecodingFactor());
  if (traces)
    TraceLine() << "joining layers";
  // Joining works on the clear diagonals, so it has to come before encoding.
  joinLayers(layers);
  const int chainIndex =
    forCoef2Slot ? utils.getEncodingChainIndex() : utils.getDecodingChainIndex();
  if (traces) {
    const char* name = kind == COEF2SLOT  ? "coef2slot"
                       : kind == SLOT2COEF ? "slot2coef"
                                           : "slot2coefMirror";
    TraceLine() << "encoding " << name << " layers at " << chainIndex;
  }
  encodeLayers(layers, chainIndex, forCoef2Slot);
  if (config.storeEncMatrices)
    storeEncodedLayersToFile(layers, path);
  // Must follow encodeLayers, which drops existing trees. The trees are not part of the cache
  // file, so tryLoad builds them as well.
  createRotationDependencyMaps(layers);
}

// ----- Application -----

void FFTUtils::processCiphertextByLayers(const Layers& layers, CTile& c) const
{
  TimerSection section("processCiphertextByLayers");
  const bool traces = verbose > static_cast<int>(VERBOSITY_NONE);
  if (traces)
    TraceLine() << "Processing ciphertext by FT layers";
  // The order matters: a layer works on the result of the one before it. A layer without a
  // dependency tree throws.
  for (size_t i = 0; i < layers.size(); ++i) {
    if (traces)
      TraceLine() << "Processing ciphertext by FT layer " << i;
    layers[i].processCiphertextByLayer(c);
  }
  if (traces)
    TraceLine() << "Done processing ciphertext by FT layers";
}

void FFTUtils::printLayers(const Layers& layers) const
{
  for (size_t i = 0; i < layers.size(); ++i) {
    std::ostringstream text;
    // Verbosity 0 prints the heading with the rotation count and decodes nothing.
    layers[i].debugPrint("----- layer-" + std::to_string(i), 0, text);
    traceWrite(text.str() + "\n");
  }
}

} // namespace vostrine
