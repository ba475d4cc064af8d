// The linear transforms of SealBootstrapUtils: coefficient-to-slot and
// slot-to-coefficient by dense diagonalised matrices or by FFT layers, and the
// preparation of the encoded matrices for complex data.

#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/bootstrap/impl/TraceOutput.h"
#include "math/bootstrap/seal/DecodingMatrix.h"
#include "math/bootstrap/seal/EncodingMatrix.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/linear/RotationTree.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// Longer products are cut into exactly this many jobs, whatever the thread count; products of up
// to this many diagonals run as a single job.
constexpr int MAX_PRODUCT_JOBS = 32;
constexpr int PROGRESS_STEP = 256;

// Turns a null matrix pointer into an error that names the matrix. The returned reference points
// into the vector that the shared pointer owns, so it is valid only while that vector is kept.
const std::vector<PTile>& prepared(const std::shared_ptr<std::vector<PTile>>& diagonals,
                                   const char* name)
{
  if (!diagonals)
    throw std::runtime_error(std::string("SealBootstrapUtils: the ") + name +
                             " is not prepared for this configuration");
  return *diagonals;
}

} // namespace

// ----- Diagonal encoding -----

std::shared_ptr<std::vector<PTile>> SealBootstrapUtils::getEncodedVectorsFromFunctionalMatrix(
  const FunctionalMatrix& m, int chainIndex, double factor, double s) const
{
  TimerSection section("getEncodedVectorsFromFunctionalMatrix");
  Encoder encoder(he);
  // A scale of -1 is a marker that leaves the encoder at its own default scale.
  if (s != -1)
    encoder.setDefaultScale(s);
  const int n = numSlots;
  const int rows = m.numRows();
  const int cols = m.numCols();
  if (cols > n)
    traceWrite("WARNING: Functional matrix is wider than number of slots. Ignoring finals "
               "matrix row entries.");
  auto result = std::make_shared<std::vector<PTile>>();
  result->reserve(rows);
  // All tiles exist before the parallel loop starts, so each iteration writes only its own element
  // and the vector never grows under the threads.
  for (int i = 0; i < rows; ++i)
    result->emplace_back(he);
  const int used = std::min(cols, n);
  parallelFor(rows, [&](int i) {
    // The vector starts at zero and has full slot length, so a matrix narrower than the slots is
    // padded with zeros on the right.
    std::vector<std::complex<double>> v(n);
    {
      // One measure per diagonal: a measure per entry would serialise the
      // threads on the section's lock.
      VostrineTimer timer("get");
      for (int j = 0; j < used; ++j)
        v[j] = factor != 1.0 ? m.get(i, j) * factor : m.get(i, j);
    }
    if (rows > PROGRESS_STEP && i % PROGRESS_STEP == 0)
      traceWrite(std::to_string(i) + " ");
    encoder.encode((*result)[i], v, chainIndex);
  });
  if (rows > PROGRESS_STEP)
    traceWrite("\n");
  return result;
}

double SealBootstrapUtils::getEncodingScale() const
{
  const double s0 = he.getAccurateScale(0);
  if (isMockup())
    return he.getDefaultScale();
  // The scale is built backwards from the wanted result. A tile of scale s0 times a diagonal of
  // this scale, rescaled by the primes at e and e - 1, lands on the accurate scale of index e - 2.
  // This reads index e - 2, so encodingChainIndex must be at least 2.
  const int e = encodingChainIndex;
  return he.getAccurateScale(e - 2) / s0 * static_cast<double>(getPrime(e - 1)) *
         static_cast<double>(getPrime(e));
}

void SealBootstrapUtils::setEncodingMatrices()
{
  if (verbose())
    TraceLine() << "setEncodingMatrices";
  if (!config.supportComplexData) {
    setEncodingRealsMatrices();
    return;
  }
  // A repeated call stops here, so the costly encoding is done once.
  if (encodedEncodingMatrix)
    return;
  TimerSection section("setEncodingMatrices");
  const int n = numSlots;
  EncodingMatrix encoding(*this);
  encoding.crop(0, 0, n - 1, n - 1);
  // Row d must hold diagonal d, because the product pairs entry d of the encoded list with the
  // rotation by d.
  encoding.setDiagonalOrder(true);
  const double encodingScale = getEncodingScale();
  if (verbose()) {
    TraceLine() << "EncodingFactor=" << encodingFactor;
    TraceLine() << "EncodingScale =" << encodingScale;
    TraceLine() << "DecodingFactor=" << decodingFactor;
  }
  DecodingMatrix decoding1(*this);
  decoding1.crop(0, 0, n - 1, n - 1);
  decoding1.setDiagonalOrder(true);
  // The decoding is split in two square halves: slot2coef applies the first to c0 and the second
  // to c1, then adds the results.
  DecodingMatrix decoding2(*this);
  decoding2.crop(0, n, n - 1, 2 * n - 1);
  decoding2.setDiagonalOrder(true);
  // One matrix after the other, each spread over the threads by diagonals.
  encodedEncodingMatrix = getEncodedVectorsFromFunctionalMatrix(encoding, encodingChainIndex,
                                                                encodingFactor, encodingScale);
  encodedDecodingMatrix1 =
    getEncodedVectorsFromFunctionalMatrix(decoding1, decodingChainIndex, decodingFactor, -1);
  encodedDecodingMatrix2 =
    getEncodedVectorsFromFunctionalMatrix(decoding2, decodingChainIndex, decodingFactor, -1);
}

// ----- Dense products -----

void SealBootstrapUtils::getAllRotationsOf(const CTile& c, std::vector<CTile>& out) const
{
  // The caller must size the vector beforehand, although its tiles are then replaced as a whole.
  if (static_cast<int>(out.size()) != numSlots)
    throw std::invalid_argument("getAllRotationsOf: expected " + std::to_string(numSlots) +
                                " tiles, got " + std::to_string(out.size()));
  // The tree holds every amount, so its places are the amounts.
  out = allRotationsOf(c);
}

std::vector<CTile> SealBootstrapUtils::allRotationsOf(const CTile& c) const
{
  TimerSection section("getAllRotationsOf");
  const bool traces = verbose();
  if (traces) {
    TraceLine() << "getAllRotationsOf:";
    TraceLine() << "max number of threads = " << rotationTree->workerCount();
  }
  std::vector<CTile> rotations = rotationTree->rotate(c, traceProgress(traces));
  if (traces)
    traceWrite("\ndone creating rotations\n");
  return rotations;
}

// Computes the matrix product as the sum over d of diagonals[d] times c rotated by d. The products
// are raw and the sum is returned without a rescale, which is left to the callers so that they can
// add further terms first.
CTile SealBootstrapUtils::getMulCipherWithDiagonalizedMatrix(
  const CTile& c, const std::vector<PTile>& diagonals) const
{
  TimerSection section("getMulCipherWithDiagonalizedMatrix");
  const int count = static_cast<int>(diagonals.size());
  if (count < 1 || count > numSlots)
    throw std::invalid_argument("getMulCipherWithDiagonalizedMatrix: expected 1 to " +
                                std::to_string(numSlots) + " diagonals, got " +
                                std::to_string(count));
  std::vector<CTile> rotations = allRotationsOf(c);

  // With 100 diagonals there are 32 jobs of 3, and the last job runs from 93 to 100 and so takes
  // 7, picking up the remainder of the division.
  const int jobs = count <= MAX_PRODUCT_JOBS ? 1 : MAX_PRODUCT_JOBS;
  const int jobSize = count / jobs;
  // Each job adds into its own partial sum, so the threads share no accumulator. An empty tile
  // means that the job has no term yet.
  std::vector<CTile> partials(jobs, CTile(he));
  const int ci = rotations[0].getChainIndex();
  const bool traces = verbose();
  if (traces)
    TraceLine() << "chainIndex = " << ci;
  {
    TimerSection check("setChainIndex");
    // Only the first diagonal is compared, which stands for the list because
    // getEncodedVectorsFromFunctionalMatrix encodes all its rows at one chain index.
    if (diagonals[0].getChainIndex() != ci) {
      TraceLine() << "Expecting chain-index = " << diagonals[0].getChainIndex() << " and got "
                  << ci << ".";
      TraceLine() << "May need to fix default enc/decodingChainIndex indices in "
                     "setEncodingMatrices().";
      throw std::runtime_error("Unexpected chain-index");
    }
  }
  if (traces)
    TraceLine() << count << ": jobs=" << jobs << ", jobSize=" << jobSize << " : ";

  auto job = [&](int t) {
    const int from = t * jobSize;
    const int to = t == jobs - 1 ? count : from + jobSize;
    for (int d = from; d < to; ++d) {
      if (traces && t == 0 && (d == 0 || d % 25 == 0))
        traceWrite(std::string(1, ' ').append(std::to_string(d)));
      // Each rotation is used once: multiply it in place.
      CTile& term = rotations[d];
      term.multiplyPlainRaw(diagonals[d]);
      if (partials[t].isEmpty())
        partials[t] = std::move(term);
      else
        partials[t].add(term);
    }
    if (traces && t == 0)
      traceWrite("\n");
  };
  if (jobs == 1)
    job(0);
  else
    parallelFor(jobs, job);

  // No partial is empty here: a single job has at least one diagonal, and 32 jobs are used only
  // for more than 32 diagonals.
  CTile result = std::move(partials[0]);
  for (int t = 1; t < jobs; ++t)
    result.add(partials[t]);
  return result;
}

std::pair<CTile, CTile> SealBootstrapUtils::getMulCipherWithDiagonalizedEncodingMatrix(
  const CTile& c, const std::vector<PTile>& diagonals) const
{
  TimerSection section("getMulCipherWithDiagonalizedEncodingMatrix");
  CTile a = getMulCipherWithDiagonalizedMatrix(c, diagonals);
  // Adding the conjugate cancels the imaginary part and doubles the real one: a slot of 3+4i
  // becomes 6.
  const CTile b = a.getConjugate();
  if (config.supportComplexData) {
    // Multiplying by -i first moves the imaginary part into the real place: 3+4i becomes 4-3i, and
    // adding its conjugate gives 8, twice the imaginary part.
    PTile minusI = getScale1Encoding(std::complex<double>(0, -1), -1);
    minusI.setChainIndex(a.getChainIndex());
    CTile t = a;
    t.multiplyPlainRaw(minusI);
    const CTile u = t.getConjugate();
    a.add(b);
    t.add(u);
    // Two rescales remove the two primes that getEncodingScale puts into the scale of the
    // diagonals.
    a.rescaleRaw();
    a.rescaleRaw();
    t.rescaleRaw();
    t.rescaleRaw();
    return {std::move(a), std::move(t)};
  }
  a.add(b);
  a.rescaleRaw();
  a.rescaleRaw();
  // Without complex data there is no imaginary part to return, so the second tile stays empty.
  return {std::move(a), CTile(he)};
}

CTile SealBootstrapUtils::getMulCipherWithDiagonalizedDecodingMatrix(
  const CTile& c, const std::vector<PTile>& diagonals) const
{
  TimerSection section("getMulCipherWithDiagonalizedDecodingMatrix");
  return getMulCipherWithDiagonalizedMatrix(c, diagonals);
}

// ----- Entry points -----

std::pair<CTile, CTile> SealBootstrapUtils::coef2slot(const CTile& c) const
{
  TimerSection section("coef2slot");
  if (config.coef2slotViaFFT)
    return coef2slotFFT(c);
  return getMulCipherWithDiagonalizedEncodingMatrix(
    c, prepared(encodedEncodingMatrix, "encoding matrix"));
}

CTile SealBootstrapUtils::slot2coef(const CTile& c0, const CTile& c1) const
{
  TimerSection section("slot2coef");
  // Complex data is tested first, so slot2coefViaFFT has no effect when it is supported.
  if (config.supportComplexData) {
    CTile r = getMulCipherWithDiagonalizedDecodingMatrix(
      c0, prepared(encodedDecodingMatrix1, "first decoding matrix"));
    // Both products are still unscaled when added, so one rescale serves the sum.
    r.add(getMulCipherWithDiagonalizedDecodingMatrix(
      c1, prepared(encodedDecodingMatrix2, "second decoding matrix")));
    r.rescaleRaw();
    return r;
  }
  if (config.slot2coefViaFFT)
    return slot2coefFFT(c0);
  CTile r = getMulCipherWithDiagonalizedDecodingMatrix(
    c0, prepared(encodedDecodingRealsMatrix, "decoding matrix"));
  r.rescaleRaw();
  return r;
}

// ----- FFT transforms -----

std::pair<CTile, CTile> SealBootstrapUtils::coef2slotFFT(const CTile& c) const
{
  if (verbose())
    TraceLine() << "coef2slotFFT";
  if (!fftUtils || fftUtils->getCoef2slotLayers().empty())
    throw std::runtime_error("SealBootstrapUtils: the coef2slot FFT layers are not prepared");
  CTile t = c;
  fftUtils->processCiphertextByLayers(fftUtils->getCoef2slotLayers(), t);
  // As in the dense transform, the sum with the conjugate keeps twice the real part. It is taken
  // before the rescales, so they run on one tile only.
  t.add(t.getConjugate());
  t.rescaleRaw();
  t.rescaleRaw();
  t.rescaleRaw();
  if (!isMockup())
    t.assertCorrectScale("coef2slot out", 1e-20, 1e-10, true,
                         he.getAccurateScale(t.getChainIndex()));
  return {std::move(t), CTile(he)};
}

CTile SealBootstrapUtils::slot2coefFFT(const CTile& c) const
{
  const bool traces = verbose();
  if (traces)
    TraceLine() << "slot2coefFFT";
  if (!fftUtils || fftUtils->getSlot2coefLayers().empty())
    throw std::runtime_error("SealBootstrapUtils: the slot2coef FFT layers are not prepared");
  // Both layer lists must start from the same input, hence two copies; the result is the sum of
  // the two passes.
  CTile r = c;
  CTile m = c;
  fftUtils->processCiphertextByLayers(fftUtils->getSlot2coefLayers(), r);
  fftUtils->processCiphertextByLayers(fftUtils->getSlot2coefMirrorLayers(), m);
  if (traces) {
    tracePrint(r, "FFT1", config.verbose);
    tracePrint(m, "FFT2", config.verbose);
  }
  r.add(m);
  if (traces)
    tracePrint(r, "FFT1+FFT2", config.verbose);
  r.rescaleRaw();
  r.rescaleRaw();
  // Checks that the two rescales brought the sum to the accurate scale of the chain index it ended
  // at.
  r.assertCorrectScale("bootstrap out", 0, 1e-10, true, he.getAccurateScale(r.getChainIndex()));
  return r;
}

} // namespace vostrine
