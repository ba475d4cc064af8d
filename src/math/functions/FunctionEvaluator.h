#ifndef VOSTRINE_MATH_FUNCTIONS_FUNCTIONEVALUATOR_H
#define VOSTRINE_MATH_FUNCTIONS_FUNCTIONEVALUATOR_H

#include "hebase/utils/Printable.h"
#include "math/functions/EvalType.h"
#include "math/functions/SigmoidType.h"

#include <complex>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;
class CTile;
class CTileTensor;
class Tile;
class PolyRootsSaver;

/// Evaluates polynomials and approximations of non-linear functions on
/// ciphertext tiles. Holds no mutable state: its operations may run at the
/// same time on different tiles. The context must outlive the evaluator.
class FunctionEvaluator
{
public:
  // ----- Constants -----

  static const double POLY_EVAL_EPS;
  static const double epsilonMax;
  static const double epsilonMin;
  static const int MAX_NUM_COEFS;
  /// A saved polynomial stands in for a given one that agrees with it to
  /// this relative tolerance.
  static const double SAVED_POLY_REL_EPS;

  /// The tables below are never destroyed: threads may still evaluate while
  /// the process exits.
  static const double sig3Factor;
  static const std::vector<double>& sig3Coeffs;
  static const double sig7Factor;
  static const std::vector<double>& sig7Coeffs;
  static const double sig9Factor;
  static const std::vector<double>& sig9Coeffs;
  static const double SIGMOID_FROM_SIGN_SCALE;
  static const std::vector<std::vector<double>>& sign15Apolys;
  static const std::vector<std::vector<double>>& sign15Bpolys;

  /// Known polynomials with their roots, tried in order by the
  /// NUMERICAL_STABILITY method.
  static const std::vector<PolyRootsSaver>& savedPolynomials;

  FunctionEvaluator(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);

  const HeContext& getHeContext() const { return he; }
  Verbosity getVerbosity() const { return verbosity; }
  bool getLazyEvaluation() const { return lazyEvaluation; }

  // ----- Polynomials -----

  /// res = p(src); for PATERSONSTOCKMAYER src is never changed.
  void polyEval(CTile& res, const CTile& src, const std::vector<double>& coefs, EvalType type) const;
  /// src = p(src), bootstrapping src first when automatic bootstrapping is on
  /// and the levels left do not suffice.
  void polyEvalInPlace(CTile& src, const std::vector<double>& coefs, EvalType type) const;
  /// src = p(src) by the method of type, with no bootstrap check.
  void polyEvalInPlaceWithoutBs(CTile& src, const std::vector<double>& coefs, EvalType type) const;
  /// std::runtime_error "Evaluation type not supported" for a value outside
  /// the four types.
  static void validateEvalType(EvalType type);
  /// p(src) by Paterson-Stockmeyer, with no bootstrap check.
  CTile patersonStockmeyerPolyEval(const CTile& src, const std::vector<double>& coefs) const;
  void efficientPowersPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  void minDepthPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  void numericalStabilityPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;

  /// The chain indexes the evaluation consumes: computed for EFFICIENT_POWERS,
  /// MIN_DEPTH and PATERSONSTOCKMAYER (its plan), measured on a data-less
  /// context for NUMERICAL_STABILITY. Coefficients the method neglects cost
  /// nothing.
  static int getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type);
  /// ceil(log2(numCoefs + normalized)).
  static int getPolyEvalMulDepth(int numCoefs, bool normalized);
  /// The chain indexes that evaluate consumes, run once on a tile of a
  /// data-less context of depth 100.
  static int measureMulDepth(const std::function<CTile(const CTile&)>& evaluate);
  /// The chain indexes powInPlace consumes: ceil(log2(degree)), 0 below 2.
  static int getPowMulDepth(int degree);
  /// The chain indexes of signInPlace: 3 per giant or baby step, and 1 for
  /// the scaling when maxAbsVal is not 1.
  static int getSignMulDepth(int gRep, int fRep, double maxAbsVal);
  /// Whether the method of type skips the term coef * x^exponent (exponent
  /// at least 1): |coef| at most POLY_EVAL_EPS for EFFICIENT_POWERS and
  /// MIN_DEPTH, at most PatersonStockmeyerHe::ZERO_EPS for
  /// PATERSONSTOCKMAYER, |coef|^(1/exponent) at most epsilonMin for
  /// NUMERICAL_STABILITY.
  static bool isNegligible(double coef, int exponent, EvalType type);
  /// The highest i with |coefs[i]| > POLY_EVAL_EPS; a zero polynomial throws.
  static int polyEvalGetMaxExponent(const std::vector<double>& coefs);
  bool polyEvalNeedBs(const CTile& src, const std::vector<double>& coefs, EvalType type) const;
  bool polyEvalNeedBs(const CTile& src, int numCoefs, bool normalized) const;

  /// A polynomial with ciphertext coefficients, plus x^m when normalized,
  /// without coefs[0] when ignoreFreeCoef.
  void polyEvalInPlace(CTile& src,
                       const std::vector<CTile>& coefs,
                       bool normalized,
                       bool ignoreFreeCoef) const;
  /// As above, with no bootstrap check.
  void polyEvalInPlaceWithoutBs(CTile& src,
                                const std::vector<CTile>& coefs,
                                bool normalized,
                                bool ignoreFreeCoef) const;

  /// coef * x^exp, building and caching the powers in powersStore (whose
  /// entry 1 holds x).
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, double coef) const;
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, const CTile& coef) const;

  /// res = coef * src^degree as (coef^(1/degree) * src)^degree; false when
  /// the monomial vanished. In lazy mode the last product is raw, at
  /// chainIndex when that is not 0.
  bool numericallyStableComputeMonomial(CTile& res,
                                        double coef,
                                        const CTile& src,
                                        int degree,
                                        bool rescaleFirst,
                                        bool lazy,
                                        int chainIndex) const;
  /// 1 changes nothing; other scalars of magnitude at least epsilonMax are
  /// multiplied as scalars (raw or not), smaller ones as encoded
  /// plaintexts. False only for 0, whose product vanishes.
  bool multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& src, double scalar, bool raw) const;

  /// src = src^degree by square-and-multiply, consuming ceil(log2 degree)
  /// levels; degree 0 gives ones at src's chain index.
  void powInPlace(CTile& src, int degree, bool rescaleFirst, bool lazy, int chainIndex) const;
  void pow(CTile& res, const CTile& src, int degree) const;

  /// Flags in deps the powers needed to build x^exp.
  static void polyEvalPowerDeps(int exp, std::vector<int>& deps);
  /// c0 + c1 x + c2 x^2 + c3 x^3 in depth 2.
  static void deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs);
  /// On a bootstrappable context, bootstraps src when fewer than depth
  /// levels are left.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& src, int depth);

  /// The polynomials applied one after the other, the first one first.
  void compositePolynomialEvaluation(CTile& res,
                                     const CTile& src,
                                     const std::vector<std::vector<double>>& polys,
                                     EvalType type) const;
  void compositePolynomialEvaluationInPlace(CTile& src,
                                            const std::vector<std::vector<double>>& polys,
                                            EvalType type) const;

  // ----- Roots and saved polynomials -----

  /// Copies into out the first saved polynomial that agrees with coefs
  /// (after division by its leading coefficient) to SAVED_POLY_REL_EPS.
  static bool findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs);
  /// The monic polynomial with these roots (at most 30), lowest degree first.
  static std::vector<std::complex<double>> expandPoly(
      const std::vector<std::complex<double>>& roots);
  /// res = sum of coefs[i] * powersStore[i].
  static void polyEvalInPlace(CTile& res,
                              const std::vector<std::complex<double>>& coefs,
                              const std::vector<CTile>& powersStore);
  /// src = leadingCoef * product of (src - r), in blocks of blockSize roots
  /// (round(sqrt(n)), at most 16, when below 1).
  void polyEvalByRootsInPlace(CTile& src,
                              const std::vector<std::complex<double>>& roots,
                              double leadingCoef,
                              int blockSize) const;
  void polyEvalByRoots(CTile& res,
                       const CTile& src,
                       const std::vector<std::complex<double>>& roots,
                       double leadingCoef,
                       int blockSize) const;

  // ----- Sigmoid, ReLU, GELU -----

  void sigmoid3InPlace(CTile& src) const;
  void sigmoid7InPlace(CTile& src) const;
  void sigmoid9InPlace(CTile& src) const;
  void sigmoidInPlace(CTile& src, SigmoidType type) const;
  void sigmoid(CTile& res, const CTile& src, SigmoidType type) const;
  /// src = product of the polynomials (cubics, or monic quartics) on src.
  static void evalProductOfPolyDeg4Or3(CTile& src, const std::vector<std::vector<double>>& polys);
  /// src ~ ReLU(src) for src in [-range, range].
  static void reluBySign15(CTile& src, double range);
  /// src ~ sigmoid(scale * src); range must be 30, and |scale| * range at
  /// most SIGMOID_FROM_SIGN_SCALE.
  static void sigmoidBySignScaled(CTile& src, double range, double scale);
  /// Refuses (std::invalid_argument, naming operation) a scale that is NaN,
  /// infinite, or takes [-range, range] beyond the [-1, 1] on which the sign
  /// polynomials of the sigmoid hold: |scale| * range must stay at most
  /// SIGMOID_FROM_SIGN_SCALE.
  static void validateSigmoidScale(double range, double scale, const char* operation);
  /// src ~ src * sigmoid(1.702 * src); range must be 30.
  static void geluBySigmoid(CTile& src, double range);

  // ----- Sign, comparison, absolute value, minimum -----

  /// src ~ sign(src) for src in [-maxAbsVal, maxAbsVal], or (sign + 1) / 2
  /// with binaryRes. gRep and fRep must be non-negative and not both 0, and
  /// maxAbsVal positive (std::invalid_argument before src changes).
  void signInPlace(CTile& src, int gRep, int fRep, double maxAbsVal = 1, bool binaryRes = false) const;
  CTile sign(const CTile& src, int gRep, int fRep, double maxAbsVal = 1, bool binaryRes = false) const;
  /// |src| ~ sign(src) * src.
  CTile abs(const CTile& src, int gRep, int fRep, double maxAbsVal) const;
  /// About 1 where a > b, 0 where a < b, 0.5 where equal.
  CTile compare(const CTile& a, const Tile& b, int gRep, int fRep, double maxAbsDiff) const;
  void compareInPlace(CTile& a, const Tile& b, int gRep, int fRep, double maxAbsDiff) const;
  /// Giant step g1 or g3 (index 1 or 3).
  void signGiant(CTile& src, int index, bool binaryRes) const;
  /// Baby step f3 (index 3).
  void signBaby(CTile& src, int index, bool binaryRes) const;
  CTile compositeRemezDepth12Sign(const CTile& src, double maxAbsVal, bool binaryRes) const;
  /// Sign by three minimax polynomials in 12 levels (13 when scaling).
  void compositeRemezDepth12SignInPlace(CTile& src, double maxAbsVal, bool binaryRes) const;
  static void compositeRemezDepth12Poly1(CTile& src);
  static void compositeRemezDepth12Poly2(CTile& src);
  static void compositeRemezDepth12Poly3(CTile& src, bool binaryRes);
  /// Through MinMaxEvaluator::min.
  void min(CTile& res,
           CTile& ind,
           const CTile& a,
           const CTile& b,
           int gRep,
           int fRep,
           double maxAbsVal,
           bool skipHalving) const;
  void min(CTile& res,
           std::vector<CTile>& indicators,
           const std::vector<CTile>& cs,
           int gRep,
           int fRep,
           double maxAbsVal) const;

  // ----- Inverse, square root, one-hot -----

  /// Throws std::invalid_argument unless 0 < lowerBound <= upperBound, both
  /// finite, and the scaling 2 / (lowerBound + upperBound) brings them
  /// strictly inside (0, 2), where the iteration converges, in double
  /// precision.
  static void inverseValidateBounds(double lowerBound, double upperBound);
  /// The bounds, then a bitResolution of at least 1 that also keeps the
  /// relative error on the bounds, q^(2^bitResolution) with q the largest
  /// |1 - x s| there, at most 1/2 (std::invalid_argument naming the least
  /// resolution that does).
  static void inverseValidateArguments(double lowerBound, double upperBound, int bitResolution);
  /// Refuses (std::invalid_argument, naming operation) a bitResolution below
  /// 1: the iteration forms at least its first factor, 2 - x.
  static void inverseValidateResolution(int bitResolution, const std::string& operation);
  /// The chain indexes inversePositive consumes: bitResolution for the
  /// factors (none for a single one), and one for each of its two scalings
  /// unless the scale is an integer.
  static int getInverseMulDepth(double lowerBound, double upperBound, int bitResolution);
  /// The chain indexes of the factors alone: bitResolution, 0 below 2.
  static int getInverseWithoutScalingMulDepth(int bitResolution);
  /// src ~ 1/src for src in [lowerBound, upperBound]; arguments and depth
  /// (unless automatic bootstrapping regains levels) are checked before src
  /// changes.
  void inversePositive(CTile& src, double lowerBound, double upperBound, int bitResolution = 5) const;
  /// src ~ 1/src for src in (0, 2), with a relative error of
  /// |1 - src|^(2^bitResolution); bitResolution at least 1.
  void inversePositiveWithoutScaling(CTile& src, int bitResolution) const;
  /// src ~ sqrt(src).
  void sqrt(CTile& src, int iterations) const;
  /// res[i] ~ 1 where src equals possibleValues[i], 0 where it equals another
  /// listed value. The values must be finite and distinct
  /// (std::invalid_argument).
  void oneHot(std::vector<CTile>& res,
              const CTile& src,
              const std::vector<double>& possibleValues) const;
  /// The product of all tensors, multiplied as a balanced tree (depth
  /// ceil(log2 n)). An empty list throws std::invalid_argument.
  static CTileTensor multiplyMany(const std::vector<CTileTensor>& tensors);
  /// res = the product of tensors[start .. end - 1] as above; the range must
  /// be a non-empty part of the list (std::invalid_argument). res changes only
  /// on success and may be one of the tensors.
  static void multiplyMany(CTileTensor& res,
                           const std::vector<CTileTensor>& tensors,
                           int start,
                           int end);
  /// coefs[i] *= s^i: the list then describes x -> p(s x).
  void scalePolyInput(std::vector<double>& coefs, double s) const;
  /// Every coefficient *= s.
  void scalePolyRes(std::vector<double>& coefs, double s) const;

  /// Refuses (std::invalid_argument) a bound of a sign evaluation that is
  /// not a positive finite number.
  static void validateMaxAbsVal(double maxAbsVal, const char* operation);
  /// The depth check of a sign evaluation named operation, whose steps
  /// bootstrap on a bootstrappable context; scales: its input scaling takes
  /// a level.
  static void validateSignDepth(const HeContext& he,
                                int chainIndex,
                                int gRep,
                                int fRep,
                                bool scales,
                                const std::string& operation,
                                const std::string& what = "tile");
  /// Refuses negative repetition counts or both 0.
  static void validateSignRepetitions(int gRep, int fRep);
  /// Both checks of a sign evaluation: the repetitions, then the bound
  /// (named after operation in its error).
  static void validateSignArguments(int gRep, int fRep, double maxAbsVal, const char* operation);
  /// Refuses (std::invalid_argument, naming operation and the index) a
  /// coefficient that is NaN or infinite: the size thresholds of the
  /// evaluations would read NaN as a zero coefficient.
  static void validateFiniteCoefficients(std::span<const double> coefs, const char* operation);
  static void validateFiniteCoefficients(std::span<const std::complex<double>> coefs,
                                         const char* operation);
  /// Refuses (std::invalid_argument, naming operation) a polynomial given by
  /// an empty coefficient list or with a coefficient that is not finite.
  static void validatePolynomial(std::span<const double> coefs, const char* operation);
  /// What may regain levels on the way of an operation: automatic
  /// bootstrapping only (polynomials, powers, the inverse, the sigmoids), or
  /// also the bootstraps it makes itself on a bootstrappable context (sign).
  enum class LevelsRegainedBy
  {
    AUTOMATIC_BOOTSTRAPPING,
    BOOTSTRAPPING
  };
  /// The one depth check of the evaluators. Unless levels may be regained on
  /// the way, an operand (what: "tile", "tensor") must hold the levels the
  /// operation consumes, asked of needed only then: std::invalid_argument
  /// "<operation> needs a <what> at chain index <needed> or above; the <what>
  /// given is at chain index <chainIndex>".
  static void validateDepth(const HeContext& he,
                            int chainIndex,
                            const std::function<int()>& needed,
                            const std::string& operation,
                            const std::string& what,
                            LevelsRegainedBy regained = LevelsRegainedBy::AUTOMATIC_BOOTSTRAPPING);
  static void validateDepth(const HeContext& he,
                            int chainIndex,
                            int needed,
                            const std::string& operation,
                            const std::string& what,
                            LevelsRegainedBy regained = LevelsRegainedBy::AUTOMATIC_BOOTSTRAPPING);
  /// The chain indexes sigmoidInPlace consumes: the input factor, then the
  /// polynomial by MIN_DEPTH. An unknown type throws std::invalid_argument.
  static int getSigmoidMulDepth(SigmoidType type);
  /// Every polynomial of the list, before any is applied.
  static void validateFiniteCoefficients(const std::vector<std::vector<double>>& polys,
                                         const char* operation);
  /// Refuses non-finite roots or a non-finite leading coefficient.
  static void validateFiniteRoots(std::span<const std::complex<double>> roots,
                                  double leadingCoef,
                                  const char* operation);

private:
  const HeContext& he;
  Verbosity verbosity;
  bool lazyEvaluation = true;

  void signBootstrapIfNeeded(CTile& src) const;
};

} // namespace vostrine

#endif
