#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H

#include "hebase/BootstrapConfig.h"

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

class HeContext;
class CTile;
class PTile;
class Chebyshev;
class FFTUtils;
class FunctionalMatrix;
class RotationTree;

/// The ciphertext-independent part of a CKKS bootstrap: the chain-index plan,
/// the constants of the modular reduction, the Chebyshev coefficients of cosine
/// and sine, the roots of unity, the rotation dependency map and the encoded
/// linear transforms (dense diagonals or FFT layers, with their cache files).
/// Everything is built by the constructor; afterwards the object is only read,
/// so bootstraps of different tiles may use it at the same time.
///
/// Plan of one bootstrap: the ciphertext is set to chain index 0, raised to
/// encodingChainIndex (= target + cost); coefficient-to-slot and the modular
/// reduction bring it to decodingChainIndex; slot-to-coefficient ends at the
/// target.
class SealBootstrapUtils
{
public:
  /// Target chain index used when a configuration leaves it at -1.
  static const int defaultTargetChainIndex;

  /// q = 0 takes the first prime of the context's modulus chain.
  SealBootstrapUtils(const HeContext& he, const BootstrapConfig& config, uint64_t q = 0);
  explicit SealBootstrapUtils(const HeContext& he);
  ~SealBootstrapUtils();

  SealBootstrapUtils(const SealBootstrapUtils&) = delete;
  SealBootstrapUtils& operator=(const SealBootstrapUtils&) = delete;

  // ----- Parameters -----

  /// Chain indexes one bootstrap consumes: 16, less one for each of the two
  /// FFT options that is off. The slot count does not enter the cost.
  static int getExpectedBSCost(const BootstrapConfig& config, int numSlots);
  /// The cost of the default configuration.
  static int getDefaultExpectedBSCost();
  /// 72, whatever the argument.
  static int computeR(int unused);

  /// The root e^(2 pi i t / M) with t = k * 5^j mod M.
  std::complex<double> zeta(int j, int k) const;
  /// a^b mod c by square-and-multiply; 1 for b <= 0.
  static int powMod(int a, int b, int c);

  /// The context's description and the configuration's R and nT.
  std::ostream& printSignature(std::ostream& out) const;

  /// value in every slot at chainIndex, encoded with default scale scale.
  PTile encode(int value, int chainIndex, double scale) const;
  PTile encode(double value, int chainIndex, double scale) const;
  /// value in every slot at chainIndex with scale 1.0.
  PTile getScale1Encoding(std::complex<double> value, int chainIndex) const;
  /// The plaintext scale that brings a ciphertext of scale s at chainIndex,
  /// after the product and two rescales, onto the accurate scale of
  /// chainIndex - 2 (the default scale on a mockup context).
  double getRequiredScaleOfMultipliedPTile(double s, int chainIndex, double unused = 0) const;

  void setRootsOfUnity();
  void createRotationDependencyMap();

  // ----- Dense linear transforms -----

  void setEncodingMatrices();
  void setEncodingRealsMatrices();
  std::shared_ptr<std::vector<PTile>> getEncodedVectorsFromFunctionalMatrix(
    const FunctionalMatrix& m, int chainIndex, double factor, double scale) const;
  /// Plaintext scale of the dense coefficient-to-slot diagonals.
  double getEncodingScale() const;

  /// The coefficients of c (at encodingChainIndex) moved to slots: for real
  /// data (2 Re, empty); for complex data (2 Re, 2 Im) of the product.
  std::pair<CTile, CTile> coef2slot(const CTile& c) const;
  /// The slots moved back to coefficients; c1 is used for complex data only.
  CTile slot2coef(const CTile& c0, const CTile& c1) const;
  std::pair<CTile, CTile> getMulCipherWithDiagonalizedEncodingMatrix(
    const CTile& c, const std::vector<PTile>& diagonals) const;
  CTile getMulCipherWithDiagonalizedDecodingMatrix(const CTile& c,
                                                   const std::vector<PTile>& diagonals) const;
  /// The product of c with the matrix given by its encoded diagonals, without
  /// rescale.
  CTile getMulCipherWithDiagonalizedMatrix(const CTile& c,
                                           const std::vector<PTile>& diagonals) const;
  /// rotations[k] = c rotated by k for every k in [0, n); rotations must hold
  /// n tiles.
  void getAllRotationsOf(const CTile& c, std::vector<CTile>& rotations) const;
  /// c rotated by every k in [0, n), at index k.
  std::vector<CTile> allRotationsOf(const CTile& c) const;

  // ----- FFT transforms -----

  std::pair<CTile, CTile> coef2slotFFT(const CTile& c) const;
  CTile slot2coefFFT(const CTile& c) const;

  // ----- Modular reduction -----

  /// EvalMod: every slot x becomes approximately (q / 2 pi) sin(2 pi x / q)
  /// in the scaled domain of the bootstrap. R = -1 uses the members.
  void modInPlace(CTile& c, double q, bool verbose, int R = -1) const;
  void modInPlaceForBootstrap(CTile& c, double q, bool verbose) const;
  void powInPlace(CTile& x, int d) const;
  CTile pow(const CTile& x, int d) const;
  CTile polyEval(const std::vector<double>& coefs, const CTile& x) const;
  void polyEvalInPlace(const std::vector<double>& coefs, CTile& x) const;
  void polyEvalInPlace2(const std::vector<double>& coefs, CTile& x) const;
  CTile polyEvalCoefFirst(const std::vector<double>& coefs, const CTile& x) const;
  CTile polyEvalHorner(const std::vector<double>& coefs, const CTile& x) const;
  static double polyEvalPlainHorner(std::vector<double> coefs, double x);
  /// From encryptions of cos A and sin A, encryptions of cos nA and sin nA
  /// (n a power of two).
  void multiplyAngleInPlace(CTile& cosA, CTile& sinA, int n) const;
  /// Not available: throws std::runtime_error.
  void modInPlaceViaPolyEstimate(CTile& c, double q) const;
  /// The reference values of a debug ciphertext; empty for other ciphertexts.
  std::vector<std::complex<double>> decryptDecodeComplexMockup(const CTile& c) const;
  /// Diagnostic scan of modInPlace over m * q + y; writes a CSV file and
  /// returns the largest difference (-1 when nothing was compared).
  double searchMods(double q, double Z, int M, int R, int b, const std::string& fileName) const;

  // ----- Accessors -----

  const HeContext& getHeContext() const { return he; }
  const BootstrapConfig& getConfig() const { return config; }
  int getCost() const { return cost; }
  int getNumSlots() const { return numSlots; }
  int getNumRoots() const { return numRoots; }
  int getPolyDegree() const { return polyDegree; }
  int getR() const { return R; }
  double getR1() const { return r1; }
  double getScale() const { return scale; }
  double getQOver4Pi() const { return qOver4Pi; }
  double getEncodingFactor() const { return encodingFactor; }
  double getDecodingFactor() const { return decodingFactor; }
  int getTargetChainIndex() const { return targetChainIndex; }
  int getEncodingChainIndex() const { return encodingChainIndex; }
  int getDecodingChainIndex() const { return decodingChainIndex; }
  std::complex<double> getInvPolyDegree() const { return invPolyDegree; }
  const std::vector<std::complex<double>>& getRootsOfUnity() const { return rootsOfUnity; }
  const std::vector<long double>& getCosCoefs() const { return cosCoefs; }
  const std::vector<long double>& getSinCoefs() const { return sinCoefs; }
  /// The dense path's rotation tree over every amount in [0, n): parents,
  /// steps and depths by amount, and the amounts of each depth.
  std::vector<int> getRotParent() const;
  std::vector<int> getRotStep() const;
  std::vector<int> getRotDepth() const;
  std::vector<std::vector<int>> getRotsByDepth() const;
  const std::shared_ptr<FFTUtils>& getFftUtils() const { return fftUtils; }
  const std::shared_ptr<std::vector<PTile>>& getEncodedEncodingMatrix() const
  {
    return encodedEncodingMatrix;
  }
  const std::shared_ptr<std::vector<PTile>>& getEncodedDecodingMatrix1() const
  {
    return encodedDecodingMatrix1;
  }
  const std::shared_ptr<std::vector<PTile>>& getEncodedDecodingMatrix2() const
  {
    return encodedDecodingMatrix2;
  }
  const std::shared_ptr<std::vector<PTile>>& getEncodedDecodingRealsMatrix() const
  {
    return encodedDecodingRealsMatrix;
  }

  /// Prime i of the context's modulus chain; std::runtime_error when the
  /// chain is shorter.
  uint64_t getPrime(int i) const;

  // ----- Cache files -----

  /// "./output/" followed by the context's signature with ':' replaced by '_'.
  std::string getCacheDir() const;
  /// The decimal of -1000 ln(factor), truncated toward zero.
  static int factorTag(double factor);
  /// Cache file names (without directory).
  std::string getEncodingLayersFileName() const;
  std::string getDecodingLayersFileName() const;
  std::string getDecodingMirrorLayersFileName() const;
  std::string getEncodingMatrixFileName() const;
  std::string getDecodingMatrixFileName() const;

private:
  const HeContext& he;
  std::shared_ptr<Chebyshev> chebyshev;
  int numRoots = 0;
  int polyDegree = 0;
  std::vector<std::complex<double>> rootsOfUnity;
  std::shared_ptr<std::vector<PTile>> encodedEncodingMatrix;
  std::shared_ptr<std::vector<PTile>> encodedDecodingMatrix1;
  std::shared_ptr<std::vector<PTile>> encodedDecodingMatrix2;
  std::shared_ptr<std::vector<PTile>> encodedDecodingRealsMatrix;
  BootstrapConfig config;
  int cost = 0;
  int numSlots = 0;
  std::vector<long double> cosCoefs;
  std::vector<long double> sinCoefs;
  std::shared_ptr<const RotationTree> rotationTree;
  std::shared_ptr<FFTUtils> fftUtils;
  int R = 72;
  double r1 = 0;
  double encodingFactor = 1;
  double scale = 1;
  double qOver4Pi = 0;
  double decodingFactor = 1;
  int targetChainIndex = 0;
  int encodingChainIndex = 0;
  int decodingChainIndex = 0;
  std::complex<double> invPolyDegree;
  std::vector<uint64_t> modulusChain;
  /// 5^j mod M for j in [0, n): the exponents zeta uses.
  std::vector<int> rootExponents;

  bool verbose() const;
  bool isMockup() const;

  /// Loads (when allowed and usable) or computes (and stores) a dense matrix.
  void prepareEncodingMatrix(const FunctionalMatrix& m, const std::string& dir);
  void prepareDecodingRealsMatrix(const FunctionalMatrix& m, const std::string& dir);
  /// Reads n diagonals and their digest from path and checks them; null
  /// when unusable.
  std::shared_ptr<std::vector<PTile>> loadMatrixFile(const std::string& path,
                                                     int chainIndex,
                                                     double expectedScale,
                                                     bool progress) const;
  void storeMatrixFile(const std::string& path,
                       const std::vector<PTile>& diagonals,
                       bool progressFromZero) const;
};

} // namespace vostrine

#endif
