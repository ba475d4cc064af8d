// The out-of-place forms of the ciphertext operations (getAdd and its kin)
// against their in-place forms on a clone, on every backend that has forms
// of its own (SEAL CKKS, the mockup, a mockup of a derived kind) and on one
// that keeps the defaults (the empty backend): the same result, word for word
// or value for value, of the same kind, counted and tracked as the clone and
// the operation are, the source unchanged.

#include "BootstrapTestSupport.h"
#include "MockupTestSupport.h"
#include "RemodMockupContext.h"
#include "SealCkksOpsTestSupport.h"

#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupCiphertext.h"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace vostrine {
namespace {

using Cipher = std::shared_ptr<AbstractCiphertext>;
using Complexes = std::vector<std::complex<double>>;

/// Everything a ciphertext holds that an operation sets.
struct State
{
  std::string kind;
  int chainIndex = 0;
  double scale = 0;
  std::string sealWords;
  std::vector<std::complex<long double>> mockupValues;

  bool operator==(const State&) const = default;
};

void PrintTo(const State& s, std::ostream* out)
{
  *out << s.kind << " at chain index " << s.chainIndex << ", scale " << s.scale << ", "
       << s.sealWords.size() << " bytes, " << s.mockupValues.size() << " values";
}

State stateOf(const AbstractCiphertext& c)
{
  State s{typeid(c).name(), c.getChainIndex(), c.getScale(), "", {}};
  if (const auto* seal = dynamic_cast<const SealCkksCiphertext*>(&c)) {
    std::ostringstream out;
    seal->save(out);
    s.sealWords = out.str();
  }
  if (const auto* mockup = dynamic_cast<const MockupCiphertext*>(&c))
    s.mockupValues.assign(mockup->getValues().begin(), mockup->getValues().end());
  return s;
}

/// A context of a backend and what it reports of the work done on it.
struct Backend
{
  std::string name;
  std::shared_ptr<HeContext> he;

  /// The operation counts and the largest values seen by chain index since
  /// the last call; nothing on a backend that does not track them.
  std::string report() const
  {
    std::string text;
    if (const auto* tracking = dynamic_cast<const TrackingContext*>(he.get()))
      text = tracking->getStatsAndClear();
    if (const auto* mockup = dynamic_cast<const MockupContext*>(he.get())) {
      for (double seen : mockup->getMaxValuesSeen())
        text += " " + std::to_string(seen);
      const_cast<MockupContext*>(mockup)->clearMaxValuesSeen();
    }
    return text;
  }

  Cipher encrypted(const Complexes& values, int chainIndex) const
  {
    Cipher c = he->createAbstractCipher();
    he->getEncoder()->encodeEncrypt(*c, values, chainIndex);
    return c;
  }

  std::shared_ptr<AbstractPlaintext> encoded(const Complexes& values, int chainIndex) const
  {
    std::shared_ptr<AbstractPlaintext> p = he->createAbstractPlain();
    he->getEncoder()->encode(*p, values, chainIndex);
    return p;
  }
};

/// A tracking context that counts and follows the largest values.
template <typename Context>
std::shared_ptr<Context> tracking(std::shared_ptr<Context> he)
{
  he->startOperationCountTrack();
  if constexpr (std::is_base_of_v<MockupContext, Context>)
    he->setMaxAllowedValues(std::vector<double>(he->getTopChainIndex() + 1, 1e6));
  return he;
}

std::vector<Backend> backends()
{
  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(sealtest::SLOTS, 4));
  return {
      {"SEAL accurate", sealtest::makeContext(true)},
      {"SEAL nominal", sealtest::makeContext(false)},
      {"mockup", tracking(mocktest::makeMockup({.slots = sealtest::SLOTS}))},
      {"mockup of a derived kind",
       tracking(bstest::bootstrapContext<bstest::RemodMockupContext>(sealtest::SLOTS))},
      {"empty", tracking(empty)},
  };
}

struct FormCase
{
  std::string name;
  std::function<void(AbstractCiphertext&, const AbstractCiphertext&, const AbstractPlaintext&)>
      inPlace;
  std::function<Cipher(const AbstractCiphertext&,
                       const AbstractCiphertext&,
                       const AbstractPlaintext&)>
      outOfPlace;
  /// The receiver is its own operand.
  bool itself = false;
};

using C = AbstractCiphertext;
using P = AbstractPlaintext;

FormCase binary(std::string name,
                void (C::*inPlace)(const C&),
                Cipher (C::*outOfPlace)(const C&) const)
{
  return {std::move(name), [=](C& r, const C& o, const P&) { (r.*inPlace)(o); },
          [=](const C& r, const C& o, const P&) { return (r.*outOfPlace)(o); }};
}

FormCase withPlain(std::string name,
                   void (C::*inPlace)(const P&),
                   Cipher (C::*outOfPlace)(const P&) const)
{
  return {std::move(name), [=](C& r, const C&, const P& p) { (r.*inPlace)(p); },
          [=](const C& r, const C&, const P& p) { return (r.*outOfPlace)(p); }};
}

FormCase unary(std::string name, void (C::*inPlace)(), Cipher (C::*outOfPlace)() const)
{
  return {std::move(name), [=](C& r, const C&, const P&) { (r.*inPlace)(); },
          [=](const C& r, const C&, const P&) { return (r.*outOfPlace)(); }};
}

FormCase byInt(int factor)
{
  return {"multiplyScalar(" + std::to_string(factor) + ")",
          [=](C& r, const C&, const P&) { r.multiplyScalar(factor); },
          [=](const C& r, const C&, const P&) { return r.getMultiplyScalar(factor); }};
}

const std::vector<FormCase>& formCases()
{
  using Z = std::complex<double>;
  static const std::vector<FormCase> cases = [] {
    std::vector<FormCase> all = {
        binary("add", &C::add, &C::getAdd),
        binary("addRaw", &C::addRaw, &C::getAddRaw),
        binary("sub", &C::sub, &C::getSub),
        binary("subRaw", &C::subRaw, &C::getSubRaw),
        binary("multiply", &C::multiply, &C::getMultiply),
        binary("multiplyRaw", &C::multiplyRaw, &C::getMultiplyRaw),
        withPlain("addPlain", &C::addPlain, &C::getAddPlain),
        withPlain("addPlainRaw", &C::addPlainRaw, &C::getAddPlainRaw),
        withPlain("subPlain", &C::subPlain, &C::getSubPlain),
        withPlain("subPlainRaw", &C::subPlainRaw, &C::getSubPlainRaw),
        withPlain("multiplyPlain", &C::multiplyPlain, &C::getMultiplyPlain),
        withPlain("multiplyPlainRaw", &C::multiplyPlainRaw, &C::getMultiplyPlainRaw),
        unary("square", &C::square, &C::getSquare),
        unary("squareRaw", &C::squareRaw, &C::getSquareRaw),
        unary("negate", &C::negate, &C::getNegate),
        unary("conjugate", &C::conjugate, &C::getConjugate),
        unary("rescale", &C::rescale, &C::getRescale),
        {"addScalar(double)", [](C& r, const C&, const P&) { r.addScalar(0.25); },
         [](const C& r, const C&, const P&) { return r.getAddScalar(0.25); }},
        {"addScalar(complex)", [](C& r, const C&, const P&) { r.addScalar(Z(0.25, -0.5)); },
         [](const C& r, const C&, const P&) { return r.getAddScalar(Z(0.25, -0.5)); }},
        {"multiplyScalarRaw(double)", [](C& r, const C&, const P&) { r.multiplyScalarRaw(0.75); },
         [](const C& r, const C&, const P&) { return r.getMultiplyScalarRaw(0.75); }},
    };
    // SEAL CKKS multiplies by small factors with additions, by others encoded.
    for (int factor : {-3, -1, 1, 2, 5, 6, 9})
      all.push_back(byInt(factor));
    for (FormCase itself : {binary("add", &C::add, &C::getAdd), binary("sub", &C::sub, &C::getSub),
                            binary("multiply", &C::multiply, &C::getMultiply)}) {
      itself.name += " itself";
      itself.itself = true;
      all.push_back(itself);
    }
    return all;
  }();
  return cases;
}

} // namespace

TEST(OutOfPlaceCiphertextTest, FormsEqualTheInPlaceFormOnAClone)
{
  const Complexes a = sealtest::sampleValues();
  const Complexes b = sealtest::sampleValues(0.3);
  // At chain index 1 a rescale drops a prime of another size than at 2.
  for (const Backend& backend : backends())
    for (const FormCase& c : formCases())
      for (int chainIndex : {2, 1}) {
        SCOPED_TRACE(backend.name + ": " + c.name + " at chain index " +
                     std::to_string(chainIndex));
        const Cipher x = backend.encrypted(a, chainIndex);
        const Cipher y = backend.encrypted(b, chainIndex);
        const std::shared_ptr<AbstractPlaintext> p = backend.encoded(b, chainIndex);
        const AbstractCiphertext& operand = c.itself ? *x : *y;
        const State before = stateOf(*x);
        backend.report();

        const Cipher expected = x->doClone();
        c.inPlace(*expected, c.itself ? *expected : operand, *p);
        const std::string expectedReport = backend.report();

        const Cipher result = c.outOfPlace(*x, operand, *p);
        EXPECT_EQ(backend.report(), expectedReport);
        EXPECT_EQ(stateOf(*result), stateOf(*expected));
        EXPECT_EQ(stateOf(*x), before);
        EXPECT_NE(result.get(), x.get());
      }
}

namespace {

/// The kind and text of the exception that f throws; empty when none.
std::string failureOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
  return "";
}

} // namespace

// A refused out-of-place form fails as the in-place form on a clone does and
// leaves its operands as they were.
TEST(OutOfPlaceCiphertextTest, RefusedFormsFailAsTheInPlaceFormAndChangeNothing)
{
  for (const Backend& backend : backends()) {
    if (backend.name == "empty")
      continue;
    const Cipher x = backend.encrypted(sealtest::sampleValues(), 2);
    const Cipher lower = backend.encrypted(sealtest::sampleValues(), 1);
    const Cipher bottom = backend.encrypted(sealtest::sampleValues(), 0);
    struct Refused
    {
      std::string name;
      const AbstractCiphertext& receiver;
      std::function<void(AbstractCiphertext&)> inPlace;
      std::function<Cipher(const AbstractCiphertext&)> outOfPlace;
    };
    const std::vector<Refused> cases = {
        {"chain indexes differ", *x, [&](C& r) { r.add(*lower); },
         [&](const C& r) { return r.getAdd(*lower); }},
        {"rescaled below the chain", *bottom, [](C& r) { r.rescale(); },
         [](const C& r) { return r.getRescale(); }},
        {"multiplied below the chain", *bottom, [&](C& r) { r.multiply(*bottom); },
         [&](const C& r) { return r.getMultiply(*bottom); }},
    };
    for (const Refused& c : cases) {
      SCOPED_TRACE(backend.name + ": " + c.name);
      const State before = stateOf(c.receiver);
      const std::string expected = failureOf([&] { c.inPlace(*c.receiver.doClone()); });
      EXPECT_NE(expected, "");
      EXPECT_EQ(failureOf([&] { c.outOfPlace(c.receiver); }), expected);
      EXPECT_EQ(stateOf(c.receiver), before);
    }
    EXPECT_EQ(lower->getChainIndex(), 1);
  }
}

} // namespace vostrine
