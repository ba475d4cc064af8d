// Preparation of the real-data transforms of SealBootstrapUtils, with the
// cache files of the encoded plaintexts under ./output/<signature>/.

#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/bootstrap/impl/CacheFile.h"
#include "math/bootstrap/impl/TraceOutput.h"
#include "math/bootstrap/seal/DecodingRealsMatrix.h"
#include "math/bootstrap/seal/EncodingMatrix.h"
#include "math/bootstrap/seal/FFTUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// Number of diagonals between two progress figures. With 1024 slots, loading with progress on
// prints 256, 512 and 768; storing prints 0 as well when progressFromZero is set.
constexpr int PROGRESS_STEP = 256;

// The tolerance is relative to the expected scale because CKKS scales are large: for an expected
// scale of 2^40, about 1.1e12, a difference of up to about 1.1 still passes. A NaN scale fails the
// comparison and counts as different.
bool sameScale(double actual, double expected)
{
  return std::abs(actual - expected) <= 1e-12 * std::abs(expected);
}

// Reports a mismatch by throwing. loadMatrixFile catches the exception and turns it into a null
// result, so the long message ends up in the verbose trace as the reason why the file was not
// used.
void checkDiagonal(const PTile& p, int k, int chainIndex, int slots, double scale)
{
  if (p.getChainIndex() != chainIndex || p.slotCount() != slots || !sameScale(p.getScale(), scale))
    throw std::runtime_error("diagonal " + std::to_string(k) + " is at chain index " +
                             std::to_string(p.getChainIndex()) + " with " +
                             std::to_string(p.slotCount()) + " slots and scale " +
                             std::to_string(p.getScale()) + ", expected chain index " +
                             std::to_string(chainIndex) + " with " + std::to_string(slots) +
                             " slots and scale " + std::to_string(scale));
}

} // namespace

void SealBootstrapUtils::setEncodingRealsMatrices()
{
  // The decoding side stands for the whole preparation: once its FFT layers or its dense matrix
  // exist, a further call returns without touching files or matrices.
  if (config.slot2coefViaFFT ? fftUtils && !fftUtils->getSlot2coefLayers().empty()
                             : static_cast<bool>(encodedDecodingRealsMatrix))
    return;
  TimerSection section("setEncodingRealsMatrices");
  const int n = numSlots;
  EncodingMatrix encoding(*this);
  encoding.crop(0, 0, n - 1, n - 1);
  // In diagonal order the first index of get() selects a diagonal and the second a slot, which is
  // how prepareDecodingRealsMatrix reads get(0, j) below. Both matrices need this order because
  // they are stored and multiplied diagonal by diagonal.
  encoding.setDiagonalOrder(true);
  if (verbose()) {
    TraceLine() << "EncodingFactor=" << encodingFactor;
    TraceLine() << "DecodingFactor=" << decodingFactor;
  }
  DecodingRealsMatrix decoding(*this);
  decoding.setDiagonalOrder(true);
  // The FFT layers leave the slots in bit-reversed order.
  decoding.setBitReversedColumns(config.coef2slotViaFFT);

  // The parent directory has to exist before the signature directory, and both before the parallel
  // section, whose tasks write their files there.
  FileUtils::createDir("./output");
  const std::string dir = getCacheDir();
  FileUtils::createDir(dir);

  // The layer lists are light to build and go side by side; the dense
  // matrices then use every thread for their diagonals.
  std::vector<FFTUtils::ListKind> lists;
  if (config.coef2slotViaFFT)
    lists.push_back(FFTUtils::COEF2SLOT);
  if (config.slot2coefViaFFT) {
    lists.push_back(FFTUtils::SLOT2COEF);
    lists.push_back(FFTUtils::SLOT2COEF_MIRROR);
  }
  // Each index has its own ListKind and its own file name, so no two tasks prepare the same list.
  // With both FFT options off, lists is empty and the work is left to the dense matrices below.
  parallelFor(static_cast<int>(lists.size()), [&](int i) {
    const FFTUtils::ListKind kind = lists[i];
    const std::string name = kind == FFTUtils::COEF2SLOT   ? getEncodingLayersFileName()
                             : kind == FFTUtils::SLOT2COEF ? getDecodingLayersFileName()
                                                           : getDecodingMirrorLayersFileName();
    fftUtils->prepare(kind, dir + "/" + name);
  });
  // The two options are independent, so one direction can use FFT layers while the other uses a
  // dense matrix.
  if (!config.coef2slotViaFFT)
    prepareEncodingMatrix(encoding, dir);
  if (!config.slot2coefViaFFT)
    prepareDecodingRealsMatrix(decoding, dir);
}

void SealBootstrapUtils::prepareEncodingMatrix(const FunctionalMatrix& m, const std::string& dir)
{
  const std::string path = dir + "/" + getEncodingMatrixFileName();
  // The same value serves as the scale a cached file must have and as the scale of a fresh
  // encoding, so a file written by this method passes its own check later.
  const double encodingScale = getEncodingScale();
  if (config.loadEncMatrices && FileUtils::fileExists(path)) {
    if (verbose())
      TraceLine() << "loading encoding matrix from " << path;
    // The assignment is intended: a null result makes the condition false and control falls
    // through to the computation, which then replaces the null member.
    if ((encodedEncodingMatrix = loadMatrixFile(path, encodingChainIndex, encodingScale, true)))
      return;
  }
  if (verbose()) {
    TraceLine() << "EncodingScale =" << encodingScale;
    TraceLine() << "computing encoding matrix";
  }
  encodedEncodingMatrix =
    getEncodedVectorsFromFunctionalMatrix(m, encodingChainIndex, encodingFactor, encodingScale);
  if (config.storeEncMatrices) {
    if (verbose())
      TraceLine() << "storing encoding matrix in " << path;
    storeMatrixFile(path, *encodedEncodingMatrix, false);
    TraceLine() << "encoding matrix stored";
  }
}

void SealBootstrapUtils::prepareDecodingRealsMatrix(const FunctionalMatrix& m,
                                                    const std::string& dir)
{
  const std::string path = dir + "/" + getDecodingMatrixFileName();
  // Only the check of loaded diagonals uses this value; the computation below passes -1 as its
  // scale. A stored file is accepted later only if its diagonals came out at this default scale.
  const double decodingScale = Encoder(he).getDefaultScale(decodingChainIndex);
  if (config.loadEncMatrices && FileUtils::fileExists(path)) {
    TimerSection section("load decoding matrix");
    if (verbose())
      TraceLine() << "loading decoding matrix from " << path;
    std::shared_ptr<std::vector<PTile>> loaded =
      loadMatrixFile(path, decodingChainIndex, decodingScale, false);
    if (loaded) {
      // The name carries no factor: a file of another first prime would
      // fit every other check, so diagonal 0 is compared with a fresh one.
      Encoder encoder(he);
      std::vector<std::complex<double>> fresh(numSlots);
      // The decoding factor is applied here just as the computation would apply it, because this
      // factor is what the comparison has to detect.
      for (int j = 0; j < numSlots; ++j)
        fresh[j] = decodingFactor != 1.0 ? m.get(0, j) * decodingFactor : m.get(0, j);
      PTile freshTile(he);
      encoder.encode(freshTile, fresh, decodingChainIndex);
      // Both sides are decoded from encoded plaintexts, so the fresh diagonal carries encoding
      // rounding like the loaded one and is not compared in exact form.
      const std::vector<std::complex<double>> a = encoder.decodeComplex((*loaded)[0]);
      const std::vector<std::complex<double>> b = encoder.decodeComplex(freshTile);
      // Starting at 1 keeps the tolerance from shrinking towards zero for small entries. If the
      // largest entry is 0.01 the limit stays 1e-9; if it is 50 the limit is 5e-8.
      double largest = 1;
      for (const std::complex<double>& v : b)
        largest = std::max(largest, std::abs(v));
      // The size test comes first because the loop indexes both vectors by j. A NaN in either one
      // makes the comparison false and so leads to recomputation.
      bool same = a.size() == b.size();
      for (size_t j = 0; same && j < a.size(); ++j)
        same = std::abs(a[j] - b[j]) <= 1e-9 * largest;
      if (same) {
        encodedDecodingRealsMatrix = loaded;
        return;
      }
      if (verbose())
        TraceLine() << "cache file " << path << " belongs to other parameters, recomputing";
    }
  }
  TraceLine() << "computing decoding matrix";
  encodedDecodingRealsMatrix =
    getEncodedVectorsFromFunctionalMatrix(m, decodingChainIndex, decodingFactor, -1);
  if (config.storeEncMatrices) {
    if (verbose())
      TraceLine() << "storing decoding matrix in " << path;
    storeMatrixFile(path, *encodedDecodingRealsMatrix, true);
    TraceLine() << "decoding matrix stored";
  }
}

// Never lets a standard exception out: a read error, a failed check or a wrong diagonal gives
// null, and both callers answer that by recomputing. The partly filled vector is dropped with the
// try block.
std::shared_ptr<std::vector<PTile>> SealBootstrapUtils::loadMatrixFile(const std::string& path,
                                                                       int chainIndex,
                                                                       double expectedScale,
                                                                       bool progress) const
{
  try {
    auto diagonals = std::make_shared<std::vector<PTile>>();
    diagonals->reserve(numSlots);
    loadCacheFile(path, [&](std::istream& in) {
      for (int k = 0; k < numSlots; ++k) {
        if (progress && k != 0 && k % PROGRESS_STEP == 0)
          traceWrite(std::to_string(k) + " ");
        // The tile is constructed in place for this context and then filled from the stream. The
        // position in the file is the diagonal number, as storeMatrixFile writes them in index
        // order.
        diagonals->emplace_back(he);
        diagonals->back().load(in);
        // Checking straight after each read rejects a file of other parameters at its first
        // diagonal instead of after reading all of them.
        checkDiagonal(diagonals->back(), k, chainIndex, numSlots, expectedScale);
      }
    });
    if (progress)
      traceWrite("\n");
    return diagonals;
  } catch (const std::exception& e) {
    // A damaged or foreign file is replaced by a fresh computation.
    if (progress)
      traceWrite("\n");
    if (verbose())
      TraceLine() << "cache file " << path << " is not usable (" << e.what()
                  << "), recomputing";
    return nullptr;
  }
}

void SealBootstrapUtils::storeMatrixFile(const std::string& path,
                                         const std::vector<PTile>& diagonals,
                                         bool progressFromZero) const
{
  // Writes the diagonals back to back without a count of its own; loadMatrixFile relies on
  // numSlots to know how many to read.
  storeCacheFile(path, [&](std::ostream& out) {
    for (size_t k = 0; k < diagonals.size(); ++k) {
      if (k % PROGRESS_STEP == 0 && (progressFromZero || k != 0))
        traceWrite(std::to_string(k) + " ");
      diagonals[k].save(out);
    }
  });
  traceWrite("\n");
}

} // namespace vostrine
