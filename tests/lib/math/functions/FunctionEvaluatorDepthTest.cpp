// The depth each evaluation announces is the depth it consumes, for tiles and
// tensors alike, and a call refused for its depth changes nothing.

#include "CTileTensorOpsTestSupport.h"
#include "FunctionEvaluatorTestSupport.h"
#include "TestUtils.h"

#include "hebase/RunStats.h"
#include "math/functions/PatersonStockmeyerHe.h"
#include "math/functions/PolyRootsSaver.h"
#include "math/functions/TTFunctionEvaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vostrine;
using namespace vostrine::fetest;
using namespace vostrine::tttest;
using vostrine::testing::messageOf;

namespace {

using Coefs = std::vector<double>;

constexpr int DEPTH = 12;
constexpr int SLOTS = 16;
const std::vector<EvalType> TYPES{PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH,
                                  NUMERICAL_STABILITY};
const std::vector<double> XS{-1, -0.83, -0.5, -0.21, 0, 0.125, 0.4, 0.77, 1};

/// A coefficient the method of type skips, at exponent i.
double negligibleFor(EvalType type, int i, std::mt19937& gen)
{
  const double fraction = std::uniform_real_distribution<double>(0.1, 1)(gen);
  switch (type) {
    case PATERSONSTOCKMAYER:
      return fraction * PatersonStockmeyerHe::ZERO_EPS;
    case NUMERICAL_STABILITY:
      return fraction * std::pow(FunctionEvaluator::epsilonMin, i);
    default:
      return fraction * FunctionEvaluator::POLY_EVAL_EPS;
  }
}

/// A random polynomial of degree 2 to 32 for the method of type: integer,
/// uniform or mixed coefficients, some of them negligible for the method, and
/// trailing zeros. clean is the same polynomial with zeros in place of the
/// negligible coefficients and without the trailing zeros.
struct Drawn
{
  Coefs coefs;
  Coefs clean;
};

Drawn draw(EvalType type, std::mt19937& gen)
{
  const int degree = std::uniform_int_distribution<int>(2, 32)(gen);
  const int kind = std::uniform_int_distribution<int>(0, 2)(gen);
  std::uniform_int_distribution<int> integer(-3, 3);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::bernoulli_distribution coin(0.5);
  std::bernoulli_distribution rare(0.15);
  Drawn d;
  for (int i = 0; i <= degree; ++i) {
    const bool isInteger = kind == 0 || (kind == 2 && coin(gen));
    double c = isInteger ? integer(gen) : uniform(gen);
    if (i == degree && c == 0)
      c = 2;
    d.clean.push_back(c);
    d.coefs.push_back(i > 0 && i < degree && rare(gen) ? negligibleFor(type, i, gen) : c);
    if (d.coefs.back() != c)
      d.clean.back() = 0;
  }
  if (coin(gen))
    d.coefs.resize(d.coefs.size() + std::uniform_int_distribution<int>(1, 12)(gen), 0.0);
  return d;
}

/// p(x) to within what the method's rounding leaves, plus the terms it
/// neglects: sum |c| |x|^i over the coefficients of coefs not in clean.
::testing::AssertionResult valuesMatch(const Drawn& d, const std::vector<double>& values)
{
  for (size_t j = 0; j < XS.size(); ++j) {
    double magnitude = 1;
    double neglected = 0;
    for (size_t i = 0; i < d.coefs.size(); ++i) {
      const double term = std::abs(d.coefs[i]) * std::pow(std::abs(XS[j]), i);
      magnitude += term;
      if (i >= d.clean.size() || d.clean[i] != d.coefs[i])
        neglected += term;
    }
    const double expected = evalPoly(d.clean, XS[j]);
    if (!(std::abs(values[j] - expected) <= 1e-11 * magnitude + neglected))
      return ::testing::AssertionFailure()
             << "x = " << XS[j] << ": expected " << expected << ", got " << values[j];
  }
  return ::testing::AssertionSuccess();
}

/// The first XS.size() values of row r.
std::vector<double> rowOf(const DoubleTensor& values, int r)
{
  std::vector<double> out;
  for (size_t j = 0; j < XS.size(); ++j)
    out.push_back(values.at(r, static_cast<int>(j)));
  return out;
}

std::string describe(const Coefs& coefs)
{
  std::string text = "{";
  for (double c : coefs)
    text += std::to_string(c) + ", ";
  return text + "}";
}

} // namespace

// 300 random polynomials per method: the depth is that of the polynomial
// without negligible coefficients and trailing zeros; a tile and a tensor at
// that chain index are accepted and land at chain index 0 with the values, and
// one chain index below they are refused before anything changes.
TEST(FunctionEvaluatorDepthTest, DepthEqualsConsumptionOverRandomPolynomials)
{
  const auto he = mocktest::makeMockup({.slots = SLOTS, .depth = DEPTH});
  const Encoder encoder(*he);
  const FunctionEvaluator fe(*he);
  const TTFunctionEvaluator tfe(*he);
  const TTShape shape = shapeOf({TTDim(2, 1), TTDim(SLOTS, SLOTS)});
  std::vector<double> row = XS;
  row.resize(SLOTS, 0.0);
  const DoubleTensor input =
      tensorOf({2, SLOTS}, [&](const std::vector<int>& c) { return row[c[1]]; });
  std::mt19937 gen(118);
  for (EvalType type : TYPES)
    for (int n = 0; n < 300; ++n) {
      const Drawn d = draw(type, gen);
      SCOPED_TRACE("type " + std::to_string(type) + ", " + describe(d.coefs));
      const int depth = FunctionEvaluator::getPolyEvalMulDepth(d.coefs, type);
      ASSERT_EQ(FunctionEvaluator::getPolyEvalMulDepth(d.clean, type), depth);
      ASSERT_GE(depth, 1);

      CTile tile(*he);
      encoder.encodeEncrypt(tile, row, depth);
      fe.polyEvalInPlace(tile, d.coefs, type);
      EXPECT_EQ(0, tile.getChainIndex());
      EXPECT_TRUE(valuesMatch(d, encoder.decryptDecodeDouble(tile)));
      CTile low(*he);
      encoder.encodeEncrypt(low, row, depth - 1);
      EXPECT_THROW(fe.polyEvalInPlace(low, d.coefs, type), std::invalid_argument);
      EXPECT_EQ(depth - 1, low.getChainIndex());
      EXPECT_EQ(row, encoder.decryptDecodeDouble(low));

      CTileTensor tensor = encrypted(*he, shape, input, depth);
      tfe.polyEvalInPlace(tensor, d.coefs, type);
      EXPECT_EQ(0, tensor.getChainIndex());
      const DoubleTensor values = decrypted(tensor);
      for (int r = 0; r < 2; ++r)
        EXPECT_TRUE(valuesMatch(d, rowOf(values, r))) << "row " << r;
      CTileTensor lowTensor = encrypted(*he, shape, input, depth - 1);
      EXPECT_THROW(tfe.polyEvalInPlace(lowTensor, d.coefs, type), std::invalid_argument);
      EXPECT_EQ(depth - 1, lowTensor.getChainIndex());
      expectNear(decrypted(lowTensor), input, 0);
    }
}

// EFFICIENT_POWERS skips a coefficient of at most 1e-8, and so does its
// depth: x^4 + 1e-9 x^3 + x takes the 2 levels of x^4 + x, at tensor level
// and for automatic bootstrapping alike.
TEST(FunctionEvaluatorDepthTest, EfficientPowersDepthSkipsNegligibleCoefficients)
{
  const Coefs coefs{0, 1, 0, 1e-9, 1};
  EXPECT_EQ(2, FunctionEvaluator::getPolyEvalMulDepth(coefs, EFFICIENT_POWERS));
  EXPECT_EQ(3, FunctionEvaluator::getPolyEvalMulDepth({0, 1, 0, 2e-8, 1}, EFFICIENT_POWERS));

  const auto he = mocktest::makeMockup({.slots = SLOTS, .depth = DEPTH});
  const TTShape shape = shapeOf({TTDim(2, 1), TTDim(SLOTS, SLOTS)});
  const DoubleTensor x =
      tensorOf({2, SLOTS}, [](const std::vector<int>& c) { return c[1] / 8.0 - 1; });
  CTileTensor t = encrypted(*he, shape, x, 2);
  TTFunctionEvaluator(*he).polyEvalInPlace(t, coefs, EFFICIENT_POWERS);
  EXPECT_EQ(0, t.getChainIndex());
  const DoubleTensor values = decrypted(t);
  for (int j = 0; j < SLOTS; ++j) {
    const double v = x.at(1, j);
    EXPECT_NEAR(v + v * v * v * v, values.at(1, j), 1e-12);
  }

  // Two levels left: no bootstrap.
  HeConfigRequirement req = mocktest::mockupRequirement(
      {.slots = SLOTS, .depth = DEPTH, .bootstrap = mocktest::bootstrapConfigWith(0, 8)});
  req.automaticBootstrapping = true;
  MockupContext automatic;
  automatic.init(req);
  CTile tile(automatic);
  Encoder(automatic).encodeEncrypt(tile, std::vector<double>{0.5}, 2);
  automatic.startOperationCountTrack();
  FunctionEvaluator(automatic).polyEvalInPlace(tile, coefs, EFFICIENT_POWERS);
  EXPECT_EQ(0, automatic.getRunStats()->getOperationCount(RunStats::bootstrap));
  EXPECT_EQ(0, tile.getChainIndex());
}

// Paterson-Stockmeyer chooses its baby steps from the polynomial without its
// trailing zeros: they change neither the levels nor the values. At these
// degrees the baby steps of the degree itself took a level more than those
// of some padding.
TEST(FunctionEvaluatorDepthTest, PatersonStockmeyerTrailingZerosChangeNothing)
{
  struct Case
  {
    int degree;
    int depth;
  };
  const auto he = mocktest::makeMockup({.slots = SLOTS, .depth = DEPTH});
  const Encoder encoder(*he);
  const FunctionEvaluator fe(*he);
  std::mt19937 gen(14);
  std::uniform_real_distribution<double> uniform(-1, 1);
  // 54, 55 and 234 take the baby steps of a padding past n + 2 zeros.
  for (const Case& c : {Case{14, 4}, Case{24, 5}, Case{25, 5}, Case{46, 6}, Case{54, 6},
                        Case{55, 6}, Case{110, 7}, Case{113, 7}, Case{234, 8}}) {
    SCOPED_TRACE("degree " + std::to_string(c.degree));
    Coefs coefs;
    for (int i = 0; i <= c.degree; ++i)
      coefs.push_back(uniform(gen));
    std::vector<double> expected;
    for (int zeros : {0, 1, 2, 12, c.degree + 2}) {
      SCOPED_TRACE(std::to_string(zeros) + " zeros");
      Coefs padded = coefs;
      padded.resize(coefs.size() + zeros, 0.0);
      EXPECT_EQ(c.depth, FunctionEvaluator::getPolyEvalMulDepth(padded, PATERSONSTOCKMAYER));
      CTile x(*he);
      encoder.encodeEncrypt(x, XS, c.depth);
      fe.polyEvalInPlace(x, padded, PATERSONSTOCKMAYER);
      EXPECT_EQ(0, x.getChainIndex());
      const std::vector<double> values = encoder.decryptDecodeDouble(x);
      if (expected.empty())
        expected = values;
      EXPECT_EQ(expected, values);
    }
  }
}

// The k of the plan: fewest levels, then fewest products, the smaller k on
// a tie; and what it announces is what the evaluation spends.
TEST(FunctionEvaluatorDepthTest, PatersonStockmeyerPlanIsWhatTheEvaluationSpends)
{
  const auto he = mocktest::makeMockup({.slots = SLOTS, .depth = DEPTH});
  const Encoder encoder(*he);
  for (int n = 2; n <= 40; ++n) {
    SCOPED_TRACE("degree " + std::to_string(n));
    const Coefs coefs(n + 1, 0.5);
    const PatersonStockmeyerHe::Plan plan = PatersonStockmeyerHe::plan(coefs);
    CTile x(*he);
    encoder.encodeEncrypt(x, XS, DEPTH);
    he->startOperationCountTrack();
    PatersonStockmeyerHe ps(*he);
    const CTile y = ps.sp(x, coefs);
    he->stopOperationCountTrack();
    const auto stats = he->getRunStats();
    EXPECT_EQ(plan.k, ps.getK());
    EXPECT_EQ(DEPTH - plan.levels, y.getChainIndex());
    EXPECT_EQ(plan.products, stats->getOperationCount(RunStats::multiplyRaw) +
                                 stats->getOperationCount(RunStats::squareRaw));
  }
}

// A trailing zero keeps NUMERICAL_STABILITY on the roots of a saved
// polynomial: the same chain index and the same values.
TEST(FunctionEvaluatorDepthTest, TrailingZeroKeepsASavedPolynomialOnItsRoots)
{
  const auto he = mocktest::makeMockup({.slots = SLOTS, .depth = DEPTH});
  const Encoder encoder(*he);
  const FunctionEvaluator fe(*he);
  const Coefs saved = FunctionEvaluator::savedPolynomials.at(3).getCoefficients();
  Coefs padded = saved;
  padded.push_back(0);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(saved, NUMERICAL_STABILITY),
            FunctionEvaluator::getPolyEvalMulDepth(padded, NUMERICAL_STABILITY));
  CTile a(*he);
  encoder.encodeEncrypt(a, XS, DEPTH);
  CTile b(a);
  fe.polyEvalInPlace(a, saved, NUMERICAL_STABILITY);
  fe.polyEvalInPlace(b, padded, NUMERICAL_STABILITY);
  EXPECT_EQ(a.getChainIndex(), b.getChainIndex());
  EXPECT_EQ(encoder.decryptDecodeDouble(a), encoder.decryptDecodeDouble(b));
}

namespace {

struct Refusal
{
  std::string name;
  int chainIndex;
  std::function<void(CTileTensor&)> call;
  std::string message;
};

std::string needs(const std::string& operation, const std::string& what, int needed, int given)
{
  return operation + " needs a " + what + " at chain index " + std::to_string(needed) +
         " or above; the " + what + " given is at chain index " + std::to_string(given);
}

} // namespace

// Every depth-checked tensor call refuses a tensor one level short, by the one
// checker, before any tile changes.
TEST(FunctionEvaluatorDepthTest, TensorRefusalsLeaveTheTensorUnchanged)
{
  const auto he = mocktest::makeMockup({.slots = SLOTS, .depth = DEPTH});
  const TTFunctionEvaluator tfe(*he);
  const TTShape shape = shapeOf({TTDim(2, 1), TTDim(SLOTS, SLOTS)});
  const DoubleTensor x =
      tensorOf({2, SLOTS}, [](const std::vector<int>& c) { return c[1] / 32.0 + 0.25; });
  const std::string poly =
      "TTFunctionEvaluator::polyEvalInPlace of this polynomial by this evaluation type";
  const std::vector<Refusal> cases{
      {"sigmoid 3", 1, [&](CTileTensor& t) { tfe.sigmoidInPlace(t, SIGMOID_DEGREE_3_POLYNOMIAL); },
       needs("TTFunctionEvaluator::sigmoidInPlace of degree 3", "tensor", 2, 1)},
      {"sigmoid 7", 3, [&](CTileTensor& t) { tfe.sigmoidInPlace(t, SIGMOID_DEGREE_7_POLYNOMIAL); },
       needs("TTFunctionEvaluator::sigmoidInPlace of degree 7", "tensor", 4, 3)},
      {"sigmoid 9", 4, [&](CTileTensor& t) { tfe.sigmoidInPlace(t, SIGMOID_DEGREE_9_POLYNOMIAL); },
       needs("TTFunctionEvaluator::sigmoidInPlace of degree 9", "tensor", 5, 4)},
      {"pow 5", 2, [&](CTileTensor& t) { tfe.powInPlace(t, 5); },
       needs("TTFunctionEvaluator::powInPlace of degree 5", "tensor", 3, 2)},
      {"sign", 5, [&](CTileTensor& t) { tfe.signInPlace(t, 1, 1); },
       needs("TTFunctionEvaluator::signInPlace with gRep 1 and fRep 1", "tensor", 6, 5)},
      {"inverse", 6,
       [&](CTileTensor& t) { tfe.inversePositive(t, 0.2, 1.0, 5); },
       needs("TTFunctionEvaluator::inversePositive with bitResolution 5", "tensor", 7, 6)},
      {"paterson-stockmeyer", 3,
       [&](CTileTensor& t) { tfe.polyEvalInPlace(t, Coefs(9, 0.5), PATERSONSTOCKMAYER); },
       needs(poly, "tensor", 4, 3)},
      {"efficient powers", 1,
       [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {0, 1, 0, 1e-9, 1}, EFFICIENT_POWERS); },
       needs(poly, "tensor", 2, 1)},
      {"min depth", 2,
       [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {1, 0.5, 0.25, 0.125, 0.3}, MIN_DEPTH); },
       needs(poly, "tensor", 3, 2)},
      {"numerical stability", 2,
       [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {1, 0.5, 0.25, 0.125}, NUMERICAL_STABILITY); },
       needs(poly, "tensor", 3, 2)},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor t = encrypted(*he, shape, x, c.chainIndex);
    EXPECT_EQ(c.message, messageOf<std::invalid_argument>([&] { c.call(t); }));
    EXPECT_EQ(c.chainIndex, t.getChainIndex());
    EXPECT_EQ(shape, t.getShape());
    expectNear(decrypted(t), x, 0);
    // One level more computes.
    CTileTensor enough = encrypted(*he, shape, x, c.chainIndex + 1);
    c.call(enough);
    EXPECT_GE(enough.getChainIndex(), 0);
  }

  // compare signs a - b, at the lower of the two chain indexes.
  const CTileTensor a = encrypted(*he, shape, x, DEPTH);
  const CTileTensor b = encrypted(*he, shape, x, 5);
  EXPECT_EQ(needs("TTFunctionEvaluator::compare with gRep 1 and fRep 1", "tensor", 6, 5),
            messageOf<std::invalid_argument>([&] { tfe.compare(a, b, 1, 1, 1.0); }));
}

// The tile evaluations check their depth too, before the tile changes.
TEST(FunctionEvaluatorDepthTest, TileRefusalsLeaveTheTileUnchanged)
{
  const auto he = mocktest::makeMockup({.slots = SLOTS, .depth = DEPTH});
  const Encoder encoder(*he);
  const FunctionEvaluator fe(*he);
  struct Case
  {
    std::string name;
    int chainIndex;
    std::function<void(CTile&)> call;
    std::string message;
  };
  const std::string poly = " of this polynomial by this evaluation type";
  const std::vector<Case> cases{
      {"polynomial", 2,
       [&](CTile& t) { fe.polyEvalInPlace(t, {0, 1, 0, 0.5}, EFFICIENT_POWERS); },
       needs("FunctionEvaluator::polyEvalInPlace" + poly, "tile", 3, 2)},
      {"paterson-stockmeyer copy", 3,
       [&](CTile& t) { fe.polyEval(t, CTile(t), Coefs(9, 0.5), PATERSONSTOCKMAYER); },
       needs("FunctionEvaluator::polyEval" + poly, "tile", 4, 3)},
      {"composition", 3,
       [&](CTile& t) { fe.compositePolynomialEvaluationInPlace(t, {{0, 0.5, 0.5}, {0, 0.5, 0, 0.5}}, MIN_DEPTH); },
       needs("FunctionEvaluator::compositePolynomialEvaluationInPlace of these polynomials by "
             "this evaluation type",
             "tile", 4, 3)},
      {"sign", 6, [&](CTile& t) { fe.signInPlace(t, 1, 1, 3.0); },
       needs("FunctionEvaluator::signInPlace with gRep 1 and fRep 1", "tile", 7, 6)},
      {"compare", 5,
       [&](CTile& t) {
         const CTile b(t);
         fe.compareInPlace(t, b, 2, 0, 1.0);
       },
       needs("FunctionEvaluator::compareInPlace with gRep 2 and fRep 0", "tile", 6, 5)},
      {"sigmoid 3", 2, [&](CTile& t) { fe.sigmoidInPlace(t, SIGMOID_DEGREE_3_POLYNOMIAL); },
       needs("FunctionEvaluator::sigmoidInPlace of degree 3", "tile", 3, 2)},
      {"sigmoid 9", 4, [&](CTile& t) { fe.sigmoidInPlace(t, SIGMOID_DEGREE_9_POLYNOMIAL); },
       needs("FunctionEvaluator::sigmoidInPlace of degree 9", "tile", 5, 4)},
      {"pow", 2, [&](CTile& t) { fe.pow(t, CTile(t), 7); },
       needs("FunctionEvaluator::pow of degree 7", "tile", 3, 2)},
  };
  const std::vector<double> values{0.25, -0.5, 0.75};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile t(*he);
    encoder.encodeEncrypt(t, values, c.chainIndex);
    EXPECT_EQ(c.message, messageOf<std::invalid_argument>([&] { c.call(t); }));
    EXPECT_EQ(c.chainIndex, t.getChainIndex());
    std::vector<double> after = encoder.decryptDecodeDouble(t);
    after.resize(values.size());
    EXPECT_EQ(values, after);
    // One level more computes.
    CTile enough(*he);
    encoder.encodeEncrypt(enough, values, c.chainIndex + 1);
    c.call(enough);
    EXPECT_GE(enough.getChainIndex(), 0);
  }
  // A scaling by an integer takes no level on a tile: the sign of maxAbsVal
  // 0.5 takes the 6 levels of its steps.
  CTile t(*he);
  encoder.encodeEncrypt(t, values, 6);
  fe.signInPlace(t, 1, 1, 0.5);
  EXPECT_EQ(0, t.getChainIndex());
}

// Where the sign bootstraps on its own, a bootstrappable context lifts its
// check; nothing bootstraps a power there, so that check holds.
TEST(FunctionEvaluatorDepthTest, BootstrappableContextChecksWhatDoesNotBootstrap)
{
  const auto he = mocktest::makeMockup(
      {.slots = SLOTS, .depth = DEPTH, .bootstrap = mocktest::bootstrapConfigWith(0, 8)});
  const TTFunctionEvaluator tfe(*he);
  const TTShape shape = shapeOf({TTDim(2, 1), TTDim(SLOTS, SLOTS)});
  const DoubleTensor x =
      tensorOf({2, SLOTS}, [](const std::vector<int>& c) { return c[1] / 32.0 + 0.25; });
  CTileTensor t = encrypted(*he, shape, x, 2);
  EXPECT_EQ(needs("TTFunctionEvaluator::powInPlace of degree 8", "tensor", 3, 2),
            messageOf<std::invalid_argument>([&] { tfe.powInPlace(t, 8); }));
  expectNear(decrypted(t), x, 0);
  tfe.signInPlace(t, 1, 1);
  EXPECT_NEAR(1, decrypted(t).at(1, 3), 0.5);
}

// The measured depths are kept per thread: threads asking for different
// polynomials at once each get their own (run under ThreadSanitizer).
TEST(FunctionEvaluatorDepthTest, MeasuredDepthsFromSeveralThreads)
{
  const std::vector<Coefs> polys{Coefs(8, 0.5), {1, 2.5}, {0, 0, 0, 0, 0.3}, Coefs(17, 0.25)};
  std::vector<int> expected;
  for (const Coefs& p : polys)
    expected.push_back(FunctionEvaluator::getPolyEvalMulDepth(p, NUMERICAL_STABILITY));
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const size_t i = (t + round) % polys.size();
        if (FunctionEvaluator::getPolyEvalMulDepth(polys[i], NUMERICAL_STABILITY) != expected[i])
          ++wrong[t];
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(std::vector<int>(4, 0), wrong);
}
