/*
 * Tests the SEAL CKKS ciphertext by encrypting sample values, running an operation, and comparing
 * the decrypted result with the same arithmetic on plain complex numbers. Most tests use two
 * contexts: one with accurate scaling, where a scale follows a table with one entry per chain
 * index, and a nominal one, where it stays a power of two. Besides values, they check the scale,
 * chain index and polynomial count left by each step, and that refused operations or failed loads
 * leave what they promise. Later tests cover threads, serialisation, timer sections, printing, and
 * a full computation at a secure size.
 */
#include "SealCkksOpsTestSupport.h"
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/VostrineTimer.h"
#include "hebase/utils/parallel/ParallelUtils.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace vostrine {
namespace {

using namespace sealtest;
using testing::contains;
using testing::messageOf;
using testing::PrintOptionsGuard;
using testing::savedBytes;

class SealCkksCiphertextTest : public TwoContextsTest
{};

// Computes the expected slots one by one. The result takes the length of a, so b must be at least
// as long; callers with a unary function pass the same vector twice and ignore the second
// argument.
Complexes apply(const Complexes& a, const Complexes& b,
                const std::function<std::complex<double>(std::complex<double>, std::complex<double>)>& f)
{
  Complexes r(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    r[i] = f(a[i], b[i]);
  return r;
}

// One row of the arithmetic table. The operation changes its first argument in place, and the
// ciphertext and plaintext operands encode the same values, so one expected function serves both
// kinds.
struct BinaryCase
{
  std::string name;
  std::function<void(SealCkksCiphertext&, const SealCkksCiphertext&, const SealCkksPlaintext&)> op;
  std::function<std::complex<double>(std::complex<double>, std::complex<double>)> expected;
  // Levels the operation must consume: 1 where it ends in a rescale, 0 where it does not.
  int chainIndexDrop;
};

TEST_F(SealCkksCiphertextTest, ArithmeticMatchesPlainResults)
{
  using C = SealCkksCiphertext;
  using P = SealCkksPlaintext;
  using Z = std::complex<double>;
  // Rows for unary and scalar operations ignore the second operand, both in the operation and in
  // the expected function. Multiplying by a double or complex scalar costs a level, even for 0.0,
  // while adding a scalar does not.
  const std::vector<BinaryCase> cases = {
    {"add", [](C& a, const C& b, const P&) { a.add(b); }, [](Z x, Z y) { return x + y; }, 0},
    {"addRaw", [](C& a, const C& b, const P&) { a.addRaw(b); }, [](Z x, Z y) { return x + y; }, 0},
    {"sub", [](C& a, const C& b, const P&) { a.sub(b); }, [](Z x, Z y) { return x - y; }, 0},
    {"subRaw", [](C& a, const C& b, const P&) { a.subRaw(b); }, [](Z x, Z y) { return x - y; }, 0},
    {"multiply", [](C& a, const C& b, const P&) { a.multiply(b); }, [](Z x, Z y) { return x * y; }, 1},
    {"addPlain", [](C& a, const C&, const P& p) { a.addPlain(p); }, [](Z x, Z y) { return x + y; }, 0},
    {"addPlainRaw", [](C& a, const C&, const P& p) { a.addPlainRaw(p); }, [](Z x, Z y) { return x + y; }, 0},
    {"subPlain", [](C& a, const C&, const P& p) { a.subPlain(p); }, [](Z x, Z y) { return x - y; }, 0},
    {"subPlainRaw", [](C& a, const C&, const P& p) { a.subPlainRaw(p); }, [](Z x, Z y) { return x - y; }, 0},
    {"multiplyPlain", [](C& a, const C&, const P& p) { a.multiplyPlain(p); }, [](Z x, Z y) { return x * y; }, 1},
    {"square", [](C& a, const C&, const P&) { a.square(); }, [](Z x, Z) { return x * x; }, 1},
    {"negate", [](C& a, const C&, const P&) { a.negate(); }, [](Z x, Z) { return -x; }, 0},
    {"conjugate", [](C& a, const C&, const P&) { a.conjugate(); }, [](Z x, Z) { return std::conj(x); }, 0},
    {"multiplyScalar(2.5)", [](C& a, const C&, const P&) { a.multiplyScalar(2.5); },
     [](Z x, Z) { return 2.5 * x; }, 1},
    {"multiplyScalar(0.0)", [](C& a, const C&, const P&) { a.multiplyScalar(0.0); },
     [](Z, Z) { return Z(0, 0); }, 1},
    {"multiplyScalar(complex)", [](C& a, const C&, const P&) { a.multiplyScalar(Z(0, 1)); },
     [](Z x, Z) { return Z(0, 1) * x; }, 1},
    {"addScalar(1.5)", [](C& a, const C&, const P&) { a.addScalar(1.5); }, [](Z x, Z) { return x + 1.5; }, 0},
  };
  const Complexes a = sampleValues();
  const Complexes b = sampleValues(0.3);
  for (const auto& context : {accurate, nominal}) {
    for (const BinaryCase& c : cases) {
      SCOPED_TRACE(c.name + (context->getUseAccurateScaling() ? " accurate" : " nominal"));
      // Operands are made afresh for each row because the operation overwrites x. Starting at
      // index 2 leaves room for the one level a multiplication takes: 2 - 1 = 1.
      SealCkksCiphertext x = encrypt(*context, a, 2);
      const SealCkksCiphertext y = encrypt(*context, b, 2);
      const SealCkksPlaintext p = encode(*context, b, 2);
      c.op(x, y, p);
      EXPECT_EQ(x.getChainIndex(), 2 - c.chainIndexDrop);
      expectNear(decrypt(*context, x), apply(a, b, c.expected));
    }
  }
}

TEST_F(SealCkksCiphertextTest, OperandMayBeTheCiphertextItself)
{
  const Complexes a = sampleValues();
  SealCkksCiphertext x = encrypt(*accurate, a);
  // The argument aliases the object being written, so an implementation that overwrote its target
  // before reading the operand would fail here. The sum is 2a, and the product below is then 4a².
  x.add(x);
  expectNear(decrypt(*accurate, x), apply(a, a, [](auto u, auto v) { return u + v; }));
  x.multiply(x);
  expectNear(decrypt(*accurate, x), apply(a, a, [](auto u, auto) { return 4.0 * u * u; }), 1e-3);
}

TEST_F(SealCkksCiphertextTest, MultiplyScalarIntKeepsScaleAndChainIndex)
{
  const Complexes a = sampleValues();
  for (int v : {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 100}) {
    // The values cover two routes that the timer test below tells apart: 3 is reached by
    // ciphertext additions, 7 by encoding the integer and multiplying without a rescale. Neither
    // may change the scale or use up a level.
    SCOPED_TRACE(v);
    SealCkksCiphertext x = encrypt(*accurate, a, 2);
    const double scale = x.getScale();
    x.multiplyScalar(v);
    EXPECT_EQ(x.getScale(), scale);
    EXPECT_EQ(x.getChainIndex(), 2);
    expectNear(decrypt(*accurate, x),
               apply(a, a, [v](auto u, auto) { return static_cast<double>(v) * u; }), 1e-3);
  }
  SealCkksCiphertext unchanged = encrypt(*accurate, a);
  // This is a copy of the engine's ciphertext, taken so that multiplying by 1 can be shown to
  // leave each data word alone, not just the decrypted values.
  const seal::Ciphertext before = unchanged.getCiphertext();
  unchanged.multiplyScalar(1);
  EXPECT_TRUE(std::equal(before.data(), before.data() + before.dyn_array().size(),
                         unchanged.getCiphertext().data()));

  // Zero leaves a transparent ciphertext rather than a failure.
  SealCkksCiphertext zero = encrypt(*accurate, a);
  EXPECT_FALSE(zero.isTransparent());
  zero.multiplyScalar(0);
  EXPECT_TRUE(zero.isTransparent());
  // Transparent and empty are different states: after the multiplication by zero the ciphertext
  // still holds its polynomials.
  EXPECT_FALSE(zero.isEmpty());
}

TEST_F(SealCkksCiphertextTest, RawOperationsAndRelinearizeAndRescale)
{
  SealCkksCiphertext x = encrypt(*nominal, sampleValues(), DEPTH);
  const SealCkksCiphertext y = encrypt(*nominal, sampleValues(0.3), DEPTH);
  x.multiplyRaw(y);
  // Multiplying two ciphertexts of two polynomials each gives 2 + 2 - 1 = 3, and relinearizing
  // brings that back to 2 without touching the chain index.
  EXPECT_EQ(x.getCiphertext().size(), 3u);
  // The raw product multiplies the scales and does not rescale, so 2^FRACTION_BITS squared is 2^(2
  // * FRACTION_BITS) exactly.
  EXPECT_EQ(x.getScale(), std::ldexp(1.0, 2 * FRACTION_BITS));
  x.relinearize();
  EXPECT_EQ(x.getCiphertext().size(), 2u);
  EXPECT_EQ(x.getChainIndex(), DEPTH);

  // The raw rescale divides by the dropped prime itself.
  SealCkksCiphertext raw = x;
  // The raw rescale works on a copy so that x keeps the unrescaled product for the comparison with
  // rescale() below.
  raw.rescaleRaw();
  // The modulus chain is indexed by chain index: leaving level DEPTH drops the prime stored at
  // DEPTH.
  const double prime = static_cast<double>((*nominal->getModulusChain())[DEPTH]);
  EXPECT_EQ(raw.getChainIndex(), DEPTH - 1);
  EXPECT_EQ(raw.getScale(), std::ldexp(1.0, 2 * FRACTION_BITS) / prime);

  // Without accurate scaling the rescale lands on the nominal power of two.
  x.rescale();
  EXPECT_EQ(x.getChainIndex(), DEPTH - 1);
  EXPECT_EQ(x.getScale(), std::ldexp(1.0, FRACTION_BITS));

  SealCkksCiphertext sq = encrypt(*nominal, sampleValues(), DEPTH);
  sq.squareRaw();
  EXPECT_EQ(sq.getCiphertext().size(), 3u);
}

TEST_F(SealCkksCiphertextTest, AccurateScalingStaysOnTheTableDownToChainIndexZero)
{
  const Complexes a = sampleValues();
  SealCkksCiphertext x = encrypt(*accurate, a, DEPTH);
  Complexes expected = a;
  // Here c is the index the product lands on, so y is encrypted one above it, where x stands at
  // that moment. Each round multiplies by a once more, and the final value is a to the power DEPTH
  // + 1.
  for (int c = DEPTH - 1; c >= 0; --c) {
    const SealCkksCiphertext y = encrypt(*accurate, a, c + 1);
    x.multiply(y);
    expected = apply(expected, a, [](auto u, auto v) { return u * v; });
    EXPECT_EQ(x.getChainIndex(), c);
    // The comparison is exact on purpose: a scale that is merely close to the table entry would
    // not count as following it.
    EXPECT_EQ(x.getScale(), accurate->getAccurateScale(c)) << "chain index " << c;
    EXPECT_TRUE(x.followsAccurateScaling());
  }
  expectNear(decrypt(*accurate, x), expected, 1e-3);

  // No multiplication is possible at chain index 0.
  const SealCkksCiphertext other = encrypt(*accurate, a, 0);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.multiplyRaw(other); }),
            "SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain index 0. Can't "
            "multiply ciphertexts once they reach chain index 0.");
}

TEST_F(SealCkksCiphertextTest, AccurateScaleHelpers)
{
  SealCkksCiphertext x = encrypt(*accurate, sampleValues(), 2);
  // A relative change of 1e-12 is enough to leave the table, so the check allows no tolerance of
  // that size. Aligning then puts the table value back.
  x.setScale(x.getScale() * (1 + 1e-12));
  EXPECT_FALSE(x.followsAccurateScaling());
  x.alignWithAccurateScaling();
  EXPECT_EQ(x.getScale(), accurate->getAccurateScale(2));

  const double scale = x.getScale();
  // Multiplying by an encoded one raises the scale by the given factor while the level and the
  // decrypted values stay. It lets a caller steer the scale that a later rescale will produce.
  x.multiplyByOneWithScale(1024.0);
  EXPECT_EQ(x.getScale(), scale * 1024.0);
  EXPECT_EQ(x.getChainIndex(), 2);
  expectNear(decrypt(*accurate, x), sampleValues());

  // Without accurate scaling these helpers are internal errors.
  SealCkksCiphertext n = encrypt(*nominal, sampleValues(), 2);
  // Each helper is wrapped in a function so that one loop can check them all. The message is
  // searched for the source path and the failed condition only, which leaves its other parts free
  // to change.
  for (const std::function<void()>& f : std::vector<std::function<void()>>{
           [&] { n.followsAccurateScaling(); }, [&] { n.alignWithAccurateScaling(); },
           [&] { n.multiplyByOneWithScale(2.0); }}) {
    const std::string message = messageOf<assert_error>(f);
    EXPECT_TRUE(contains(message, "hebase/seal/SealCkksCiphertext")) << message;
    EXPECT_TRUE(contains(message, "Assertion failed: he.getUseAccurateScaling()")) << message;
  }
}

TEST_F(SealCkksCiphertextTest, RescaleOffTheAccurateTableKeepsSealsQuotient)
{
  SealCkksCiphertext x = encrypt(*accurate, sampleValues(), 2);
  // The product of a table scale and 2^FRACTION_BITS is not the square of a table scale, so
  // dividing it by the prime at index 2 does not land on the entry for index 1. The plain quotient
  // must then be kept.
  const double product = accurate->getAccurateScale(2) * std::ldexp(1.0, FRACTION_BITS);
  x.multiplyByOneWithScale(std::ldexp(1.0, FRACTION_BITS));
  x.rescale();
  const double prime = static_cast<double>((*accurate->getModulusChain())[2]);
  EXPECT_EQ(x.getChainIndex(), 1);
  EXPECT_EQ(x.getScale(), product / prime);
  EXPECT_FALSE(x.followsAccurateScaling());
  expectNear(decrypt(*accurate, x), sampleValues());

  // Below chain index 0 SEAL's own refusal comes through.
  SealCkksCiphertext last = encrypt(*accurate, sampleValues(), 0);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { last.rescale(); }),
            "end of modulus switching chain reached");
  // The refused rescale leaves both the chain index and the scale as they were.
  EXPECT_EQ(last.getChainIndex(), 0);
  EXPECT_EQ(last.getScale(), accurate->getAccurateScale(0));
}

TEST_F(SealCkksCiphertextTest, SetChainIndex)
{
  const Complexes a = sampleValues();
  for (const auto& context : {accurate, nominal}) {
    SCOPED_TRACE(context->getUseAccurateScaling() ? "accurate" : "nominal");
    // The first round asks for the index the ciphertext already has, which must succeed as well.
    for (int target = DEPTH; target >= 0; --target) {
      SealCkksCiphertext x = encrypt(*context, a, DEPTH);
      const double scale = x.getScale();
      x.setChainIndex(target);
      EXPECT_EQ(x.getChainIndex(), target);
      // With accurate scaling, lowering the index also moves the scale to the entry of the target
      // level; otherwise only primes are dropped and the scale stays. The decrypted values agree
      // in both cases.
      if (context->getUseAccurateScaling())
        EXPECT_EQ(x.getScale(), context->getAccurateScale(target));
      else
        EXPECT_EQ(x.getScale(), scale);
      expectNear(decrypt(*context, x), a);
    }

    // Starting from 1 leaves room to fail in both directions: 2 would mean going up the chain, and
    // -1 lies below its end. Neither attempt may move the index.
    SealCkksCiphertext x = encrypt(*context, a, 1);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { x.setChainIndex(2); }),
              "can only set the chain index down the prime chain, and asked to go from 1 to 2");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { x.setChainIndex(-1); }),
              "cannot set the chain index below zero, and asked to set to -1");
    EXPECT_EQ(x.getChainIndex(), 1);
  }

  // A ciphertext off the accurate table is only switched, keeping its scale.
  SealCkksCiphertext off = encrypt(*accurate, a, DEPTH);
  // Doubling the recorded scale without touching the data also halves what decoding would give, so
  // this part checks only index and scale.
  off.setScale(off.getScale() * 2);
  off.setChainIndex(1);
  EXPECT_EQ(off.getChainIndex(), 1);
  EXPECT_EQ(off.getScale(), accurate->getAccurateScale(DEPTH) * 2);

  // Switching to a level's parameters id.
  SealCkksCiphertext y = encrypt(*nominal, a, DEPTH);
  // The first call names the level the ciphertext is already on and changes nothing; the second
  // goes all the way down.
  y.setChainIndex(nominal->getParmsId(DEPTH));
  EXPECT_EQ(y.getChainIndex(), DEPTH);
  y.setChainIndex(nominal->getParmsId(0));
  EXPECT_EQ(y.getChainIndex(), 0);
  expectNear(decrypt(*nominal, y), a);

  // The chain index of another ciphertext.
  SealCkksCiphertext z = encrypt(*nominal, a, DEPTH);
  // The qualified name selects the base class overload that takes its target from another
  // ciphertext, here y at index 0.
  z.AbstractCiphertext::setChainIndex(y);
  EXPECT_EQ(z.getChainIndex(), 0);
}

TEST_F(SealCkksCiphertextTest, RotationsByRotationSetType)
{
  const Complexes a = sampleValues();
  // Expected result of a rotation to the left: the value in slot i moves to slot i - n. In C++ the
  // remainder of a negative number is negative, hence the added SLOTS: with 16 slots, i = 0 and n
  // = 3 give -3, and then slot 13.
  auto rotated = [&](int n) {
    Complexes r(SLOTS);
    for (int i = 0; i < SLOTS; ++i)
      r[((i - n) % SLOTS + SLOTS) % SLOTS] = a[i];
    return r;
  };

  // Default keys: any offset.
  for (int n : {1, 3, -2, 5, 15}) {
    SealCkksCiphertext x = encrypt(*accurate, a);
    x.rotate(n);
    expectNear(decrypt(*accurate, x), rotated(n));
  }

  // Custom keys: offsets composed from the steps, others refused.
  auto custom = makeContext(true, rotations(CUSTOM_ROTATIONS, FALSE, {2, 4}));
  // Each offset is a sum of the steps 2 and 4 modulo 16 slots: 6 = 4 + 2, 10 = 4 + 4 + 2, and -2
  // is the same as 14 = 4 + 4 + 4 + 2. An odd offset such as 1 cannot be reached.
  for (int n : {2, 6, -2, 10}) {
    SealCkksCiphertext x = encrypt(*custom, a);
    x.rotate(n);
    expectNear(decrypt(*custom, x), rotated(n));
  }
  SealCkksCiphertext odd = encrypt(*custom, a);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { odd.rotate(1); }),
            "The used SealCKKSContext does not support the required rotation.");
  // This context does have Galois keys, just none for conjugation, so the refusal comes from SEAL.
  // The context below without any Galois keys fails earlier with the library's own message.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { odd.conjugate(); }), "Galois key not present");
  // Neither refused call has changed the ciphertext.
  expectNear(decrypt(*custom, odd), a);

  // Neither rotations nor conjugation: no Galois keys at all.
  auto noKeys = makeContext(true, rotations(NO_ROTATIONS, FALSE));
  SealCkksCiphertext plain = encrypt(*noKeys, a);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { plain.conjugate(); }),
            "This SealCkksContext doesn't have galois keys");

  // No rotation keys at all; conjugation alone still works.
  auto conjugateOnly = makeContext(true, rotations(NO_ROTATIONS, TRUE));
  SealCkksCiphertext x = encrypt(*conjugateOnly, a);
  // A context without rotation keys is told apart by its message from one that has keys but cannot
  // compose the requested offset.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { x.rotate(1); }),
            "This SealCkksContext does not support rotations");
  x.conjugateRaw();
  expectNear(decrypt(*conjugateOnly, x), apply(a, a, [](auto u, auto) { return std::conj(u); }));
}

TEST_F(SealCkksCiphertextTest, MissingRelinearizationKeysLeaveTheCiphertext)
{
  PublicFunctions noRelin;
  noRelin.relinearize = false;
  auto he = makeContext(true, noRelin);
  SealCkksCiphertext x = encrypt(*he, sampleValues());
  const SealCkksCiphertext y = encrypt(*he, sampleValues());
  // The product is computed before the missing keys are noticed, so the failure is not undone: x
  // is left as the raw product with three polynomials. Callers that catch this exception must not
  // expect the old value.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { x.multiply(y); }),
            "This SealCkksContext doesn't have reliniarization keys");
  EXPECT_EQ(x.getCiphertext().size(), 3u);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { x.relinearize(); }),
            "This SealCkksContext doesn't have reliniarization keys");
  EXPECT_EQ(x.getCiphertext().size(), 3u);
  // A size-3 ciphertext still decrypts.
  expectNear(decrypt(*he, x), apply(sampleValues(), sampleValues(), [](auto u, auto v) { return u * v; }),
             1e-3);
}

// The tile loops share one context and one encoder across threads; a fresh
// context has its lazily built tables made under that load.
TEST_F(SealCkksCiphertextTest, ConcurrentUseThroughOneContextAndEncoder)
{
  // A new context is used instead of the fixture's, whose tables earlier calls may already have
  // built.
  auto he = makeContext(true);
  const SealCkksEncoder encoder(*he);
  // More tasks than slots, so the rotation offsets k % SLOTS go through their whole range,
  // including 0, more than once.
  constexpr int count = 32;
  std::vector<Complexes> results(count);
  // The results vector has its full size beforehand and each task writes only its own element, so
  // the tasks need no lock.
  parallelFor(count, [&](int k) {
    const Complexes a = sampleValues(0.01 * k);
    SealCkksCiphertext x(*he);
    SealCkksCiphertext y(*he);
    encoder.encodeEncrypt(x, a, DEPTH);
    encoder.encodeEncrypt(y, a, DEPTH);
    x.multiply(y);
    x.rotate(k % SLOTS);
    x.conjugate();
    results[k] = encoder.decryptDecodeComplex(x);
  });
  for (int k = 0; k < count; ++k) {
    SCOPED_TRACE(k);
    const Complexes a = sampleValues(0.01 * k);
    Complexes expected(SLOTS);
    // Repeats the steps on plain values: square, rotate left by k, conjugate. The index wraps
    // modulo SLOTS, so k needs no reduction of its own.
    for (int i = 0; i < SLOTS; ++i)
      expected[i] = std::conj(a[(i + k) % SLOTS] * a[(i + k) % SLOTS]);
    expectNear(results[k], expected, 1e-3);
  }
}

TEST_F(SealCkksCiphertextTest, OperandsOfAnotherBackendAreRefused)
{
  // These operands share the abstract base types, so the calls compile and the mismatch can only
  // be found at run time.
  auto other = testbackend::TestContext::create();
  testbackend::TestCiphertext foreignCipher(*other);
  testbackend::TestPlaintext foreignPlain(*other);
  SealCkksCiphertext x = encrypt(*accurate, sampleValues());
  EXPECT_THROW(x.add(foreignCipher), std::invalid_argument);
  EXPECT_THROW(x.multiplyRaw(foreignCipher), std::invalid_argument);
  EXPECT_THROW(x.multiplyPlain(foreignPlain), std::invalid_argument);
}

TEST_F(SealCkksCiphertextTest, SimpleQueries)
{
  SealCkksCiphertext empty(*accurate);
  EXPECT_TRUE(empty.isEmpty());
  // An empty ciphertext also counts as transparent and reports a scale of 1.0, but asking for its
  // chain index throws, so check isEmpty() first.
  EXPECT_TRUE(empty.isTransparent());
  EXPECT_EQ(empty.getScale(), 1.0);
  EXPECT_THROW(empty.getChainIndex(), std::runtime_error);
  EXPECT_EQ(empty.getEstimatedMemoryUsageBytes(), 0);

  SealCkksCiphertext x = encrypt(*accurate, sampleValues(), 2);
  EXPECT_FALSE(x.isEmpty());
  EXPECT_EQ(x.slotCount(), SLOTS);
  // Index 2 means three primes. Two polynomials of 2 * SLOTS coefficients for each prime, at 8
  // bytes per coefficient, make SLOTS * 3 * 16 * 2; for 16 slots that is 1536 bytes.
  EXPECT_EQ(x.getEstimatedMemoryUsageBytes(), int64_t{SLOTS} * 3 * 16 * 2);

  const seal::Ciphertext before = x.getCiphertext();
  // Here remod(0) must be a no-op, down to the data words.
  x.remod(0);
  EXPECT_EQ(x.getChainIndex(), 2);
  EXPECT_TRUE(std::equal(before.data(), before.data() + before.dyn_array().size(),
                         x.getCiphertext().data()));

  // Negating x afterwards shows that the clone owns its data and does not share the original's.
  std::shared_ptr<AbstractCiphertext> clone = x.doClone();
  x.negate();
  expectNear(decrypt(*accurate, *clone), sampleValues());
}

TEST_F(SealCkksCiphertextTest, SaveAndLoad)
{
  const SealCkksCiphertext x = encrypt(*accurate, sampleValues(), 2);
  std::stringstream saved;
  const std::streamoff written = x.save(saved);
  EXPECT_EQ(written, static_cast<std::streamoff>(saved.str().size()));
  // Byte 5 of SEAL's serialisation header holds the compression mode, so this pins ciphertexts as
  // saved uncompressed.
  EXPECT_EQ(saved.str()[5], static_cast<char>(seal::compr_mode_type::none));

  SealCkksCiphertext loaded(*accurate);
  // Load reports the same number of bytes that save returned, so a reader of several records in
  // one stream can keep count.
  EXPECT_EQ(loaded.load(saved), written);
  EXPECT_EQ(loaded.getChainIndex(), 2);
  EXPECT_EQ(loaded.getScale(), x.getScale());
  EXPECT_EQ(loaded.getCiphertext().dyn_array().size(), x.getCiphertext().dyn_array().size());
  EXPECT_TRUE(std::equal(x.getCiphertext().data(),
                         x.getCiphertext().data() + x.getCiphertext().dyn_array().size(),
                         loaded.getCiphertext().data()));

  // An empty ciphertext round-trips too.
  std::stringstream emptySaved;
  SealCkksCiphertext(*accurate).save(emptySaved);
  SealCkksCiphertext emptyLoaded(*accurate);
  emptyLoaded.load(emptySaved);
  EXPECT_TRUE(emptyLoaded.isEmpty());
}

TEST_F(SealCkksCiphertextTest, TilesComputeSaveAndLoadOnTheBackend)
{
  const Encoder encoder(*accurate);
  const Complexes a = sampleValues();
  CTile c(*accurate);
  encoder.encodeEncrypt(c, a);
  CTile other(*accurate);
  // The second operand starts lower, at index 1. The first is brought down to 1 as well, and the
  // product then lands on 0.
  encoder.encodeEncrypt(other, a, 1);
  // The tile aligns the chain indexes before multiplying.
  c.multiply(other);
  EXPECT_EQ(c.getChainIndex(), 0);
  EXPECT_EQ(c.getScale(), accurate->getAccurateScale(0));

  std::stringstream saved;
  c.save(saved);
  CTile loaded(*accurate);
  loaded.load(saved);
  EXPECT_EQ(loaded.getChainIndex(), 0);
  EXPECT_EQ(loaded.getScale(), c.getScale());
  expectNear(encoder.decryptDecodeComplex(loaded),
             apply(a, a, [](auto u, auto v) { return u * v; }), 1e-3);
}

TEST_F(SealCkksCiphertextTest, FailedLoadsChangeNothing)
{
  const std::string good = savedBytes(encrypt(*accurate, sampleValues(), 2));

  // Eight bytes of 0xff make the count 2^64 - 1. It starts at byte 16 + 32 + 1 = 49 of the record.
  std::string hugeCount = good;
  // The polynomial count follows the 16-byte header, the parameters id and the NTT flag.
  for (int i = 0; i < 8; ++i)
    hugeCount[16 + 32 + 1 + i] = static_cast<char>(0xff);
  // The total size is the last field of the 16-byte header, in bytes 8 to 15.
  std::string hugeTotal = good;
  for (int i = 0; i < 8; ++i)
    hugeTotal[8 + i] = static_cast<char>(0x7f);
  std::stringstream foreign;
  encrypt(*makeContext(true), sampleValues()).save(foreign);
  // One more level gives a different chain of primes, hence another parameters id than the
  // receiving context knows.
  std::stringstream otherParameters;
  {
    auto he = std::make_shared<SealCkksContext>();
    he->init(HeConfigRequirement::insecure(SLOTS, DEPTH + 1, FRACTION_BITS, INTEGER_BITS));
    encrypt(*he, sampleValues(), 1).save(otherParameters);
  }

  const std::vector<std::pair<std::string, std::string>> cases = {
    {"truncated", good.substr(0, good.size() / 2)},
    {"header only", good.substr(0, 16)},
    {"huge polynomial count", hugeCount},
    {"huge total size", hugeTotal},
    {"other parameters", otherParameters.str()},
    {"empty", ""},
  };
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    // The receiver stands at index 1 while most of the records were saved at index 2, so a load
    // that had stored part of its input before failing would show up in the checks below.
    SealCkksCiphertext x = encrypt(*accurate, sampleValues(), 1);
    const seal::Ciphertext before = x.getCiphertext();
    std::stringstream in(blob);
    EXPECT_ANY_THROW(x.load(in));
    EXPECT_EQ(x.getChainIndex(), 1);
    EXPECT_EQ(x.getScale(), before.scale());
    EXPECT_TRUE(std::equal(before.data(), before.data() + before.dyn_array().size(),
                           x.getCiphertext().data()));
  }
  // Another context with the same parameters: the data loads (same primes).
  SealCkksCiphertext y(*accurate);
  EXPECT_NO_THROW(y.load(foreign));
}

/// How many measures the section at the dotted path below the current one
/// holds; 0 before it exists.
long long countOf(const std::string& path)
{
  try {
    return VostrineTimer::getCurrentSection().find(path).getCount();
  } catch (const std::invalid_argument&) {
    // An unknown path counts as zero, which lets a caller take its starting value before the
    // operation has run for the first time.
    return 0LL;
  }
}

TEST_F(SealCkksCiphertextTest, OperationsFeedTheirTimerSections)
{
  SealCkksCiphertext x = encrypt(*accurate, sampleValues());
  const SealCkksCiphertext y = encrypt(*accurate, sampleValues());
  // Earlier operations may have fed the same sections, so the test compares counts before and
  // after, not absolute numbers. The dotted path follows the nesting of calls: add() runs
  // addRaw(), which runs SEAL's addition.
  const long long adds = countOf("SealCkksCipher::add.SealCkksCipher::addRaw.SEAL::add");
  const long long multiplies = countOf("SealCkksCipher::multiply.SEAL::multiply");
  const long long rescales = countOf("SealCkksCipher::multiply.SEAL::rescale");
  x.add(y);
  x.multiply(y);
  EXPECT_EQ(countOf("SealCkksCipher::add.SealCkksCipher::addRaw.SEAL::add"), adds + 1);
  EXPECT_EQ(countOf("SealCkksCipher::multiply.SEAL::multiply"), multiplies + 1);
  EXPECT_EQ(countOf("SealCkksCipher::multiply.SEAL::rescale"), rescales + 1);
}

// One row of the timer table: an operation and the sections it must feed. A row need not name all
// the sections that the operation touches.
struct TimedCase
{
  std::string name;
  std::function<void(SealCkksCiphertext&, const SealCkksCiphertext&, const SealCkksPlaintext&)> op;
  // Dotted paths below the current section that gain exactly one measure.
  std::vector<std::string> sections;
};

TEST_F(SealCkksCiphertextTest, EveryOperationFeedsItsNamedSections)
{
  using C = SealCkksCiphertext;
  using P = SealCkksPlaintext;
  const std::string multiply = "SealCkksCipher::multiply.";
  const std::string square = "SealCkksCipher::square.";
  const std::string byInt = "SealCkksCipher::multiplyScalar(int).";
  const std::string byDouble = "SealCkksCipher::multiplyScalar(double).";
  const std::string lower = "SealCkksCipher::setChainIndex(int).";
  // A record saved once and captured by reference in the load row, which copies it into a stream
  // of its own on each call.
  std::stringstream saved;
  encrypt(*accurate, sampleValues()).save(saved);
  // Rows differ where the code takes different routes: the integer 3 is expected under additions,
  // 7 under an encoding and a raw plain product, and 2.5 under a plain product with a rescale. The
  // setChainIndex row goes down two levels and expects a modulus switch and a raw rescale, each
  // measured once.
  const std::vector<TimedCase> cases = {
    {"doClone", [](C& x, const C&, const P&) { x.doClone(); }, {"SealCkksCipher::doClone"}},
    {"save", [](C& x, const C&, const P&) { std::ostringstream out; x.save(out); }, {"SealCkksCipher::save"}},
    {"load", [&](C& x, const C&, const P&) { std::stringstream in(saved.str()); x.load(in); },
     {"SealCkksCipher::load"}},
    {"addRaw", [](C& x, const C& y, const P&) { x.addRaw(y); },
     {"SealCkksCipher::addRaw", "SealCkksCipher::addRaw.SEAL::add"}},
    {"sub", [](C& x, const C& y, const P&) { x.sub(y); }, {"SealCkksCipher::sub", "SealCkksCipher::sub.SEAL::sub"}},
    {"subRaw", [](C& x, const C& y, const P&) { x.subRaw(y); }, {"SEAL::sub"}},
    {"multiply", [](C& x, const C& y, const P&) { x.multiply(y); },
     {"SealCkksCipher::multiply", multiply + "SEAL::multiply", multiply + "SEAL::relinearize",
      multiply + "SEAL::rescale", multiply + "SEAL::rescaleRaw"}},
    {"multiplyRaw", [](C& x, const C& y, const P&) { x.multiplyRaw(y); }, {"SEAL::multiply"}},
    {"addPlain", [](C& x, const C&, const P& p) { x.addPlain(p); },
     {"SealCkksCipher::addPlain", "SealCkksCipher::addPlain.SealCkksCipher::addPlainRaw"}},
    {"subPlain", [](C& x, const C&, const P& p) { x.subPlain(p); },
     {"SealCkksCipher::subPlain", "SealCkksCipher::subPlain.SealCkksCipher::subPlainRaw"}},
    {"multiplyPlain", [](C& x, const C&, const P& p) { x.multiplyPlain(p); },
     {"SealCkksCipher::multiplyPlain", "SealCkksCipher::multiplyPlain.SealCkksCipher::multiplyPlainRaw",
      "SealCkksCipher::multiplyPlain.SEAL::rescale"}},
    {"square", [](C& x, const C&, const P&) { x.square(); },
     {"SealCkksCipher::square", square + "SEAL::square", square + "SEAL::relinearize", square + "SEAL::rescale"}},
    {"multiplyScalar(3)", [](C& x, const C&, const P&) { x.multiplyScalar(3); },
     {"SealCkksCipher::multiplyScalar(int)", byInt + "SealCkksCipher::add.SealCkksCipher::addRaw.SEAL::add"}},
    {"multiplyScalar(7)", [](C& x, const C&, const P&) { x.multiplyScalar(7); },
     {byInt + "SEAL::encode", byInt + "SealCkksCipher::multiplyPlainRaw"}},
    {"multiplyScalar(2.5)", [](C& x, const C&, const P&) { x.multiplyScalar(2.5); },
     {byDouble + "SEAL::encode", byDouble + "SealCkksCipher::multiplyPlain.SealCkksCipher::multiplyPlainRaw",
      byDouble + "SealCkksCipher::multiplyPlain.SEAL::rescale"}},
    {"negate", [](C& x, const C&, const P&) { x.negate(); }, {"SealCkksCipher::negate"}},
    {"conjugate", [](C& x, const C&, const P&) { x.conjugate(); }, {"SEAL::conjugate"}},
    {"rotate", [](C& x, const C&, const P&) { x.rotate(3); }, {"SealCkksCipher::rotate", "SEAL::rotate"}},
    {"setChainIndex", [](C& x, const C&, const P&) { x.setChainIndex(DEPTH - 2); },
     {"SealCkksCipher::setChainIndex(int)", lower + "SealCkksCiphertext::multiplyByOneWithScale",
      lower + "SEAL::mod_switch_to", lower + "SEAL::rescaleRaw"}},
    {"isTransparent", [](C& x, const C&, const P&) { x.isTransparent(); }, {"SealCkksCiphertext::isTransparent"}},
    {"debugPrint", [](C& x, const C&, const P&) { std::ostringstream out; x.debugPrint("", VERBOSITY_LOW, out); },
     {"SealCkksCiphertext::debugPrint"}},
    {"encode", [](C&, const C&, const P&) { encode(*accurate, sampleValues()); }, {"SEAL::encode"}},
    {"decode", [](C&, const C&, const P& p) { SealCkksEncoder(*accurate).decodeComplex(p); }, {"SEAL::decode"}},
    {"encrypt", [](C& x, const C&, const P& p) { SealCkksEncoder(*accurate).encrypt(x, p); }, {"SEAL::encrypt"}},
    {"decrypt", [](C& x, const C&, const P&) {
       // The row's plaintext operand is const, so the decrypted result needs an object of its own.
       SealCkksPlaintext out(*accurate);
       SealCkksEncoder(*accurate).decrypt(out, x);
     }, {"SEAL::decrypt"}},
  };
  for (const TimedCase& c : cases) {
    SCOPED_TRACE(c.name);
    SealCkksCiphertext x = encrypt(*accurate, sampleValues());
    const SealCkksCiphertext y = encrypt(*accurate, sampleValues(0.3));
    const SealCkksPlaintext p = encode(*accurate, sampleValues(0.3));
    // The starting counts must be taken after the operands are built, because encoding and
    // encrypting them feed sections that some rows check, such as SEAL::encode and SEAL::encrypt.
    std::vector<long long> before;
    for (const std::string& path : c.sections)
      before.push_back(countOf(path));
    c.op(x, y, p);
    for (size_t i = 0; i < c.sections.size(); ++i)
      EXPECT_EQ(countOf(c.sections[i]), before[i] + 1) << c.sections[i];
  }
}

TEST_F(SealCkksCiphertextTest, DebugPrint)
{
  // Kept alive for the whole test, because the options changed below are reached through a shared
  // accessor and would otherwise affect other tests.
  PrintOptionsGuard guard;
  const SealCkksCiphertext x = encrypt(*accurate, sampleValues(), 2);

  std::ostringstream detailed;
  x.debugPrint("T", VERBOSITY_DETAILED, detailed);
  const std::string text = detailed.str();
  // The sizes follow from 16 slots and index 2: the polynomial degree is 2 * 16 = 32, there are
  // three primes, and two polynomials hold 2 * 3 * 32 = 192 words.
  for (const std::string& line :
       {std::string("SEAL-CKKS Ciphertext"), std::string("chain index         : 2\n"),
        std::string("size (polys)        : 2\n"), std::string("slots               : 16\n"),
        std::string("poly_modulus_degree_: 32\n"), std::string("coeff_modulus_size_ : 3\n"),
        std::string("is_ntt_form         : 1\n"), std::string("data_               : size=192 capacity=2\n"),
        std::string("SEAL-CKKS Plaintext"), std::string("T: plaintext")})
    EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
  EXPECT_FALSE(contains(text, "Poly[0]:"));

  // With a limit of 2, coefficients 0 and 1 are printed, then a colon line for those skipped, then
  // the last one, 31. Coefficient 2 must therefore be absent.
  getPrintOptions().numPrintedElements = 2;
  std::ostringstream extra;
  x.debugPrint("T", VERBOSITY_EXTRA_DETAILED, extra);
  const std::string words = extra.str();
  EXPECT_TRUE(contains(words, "ciphertext polynomials: \nPoly[0]:\ncoef[0]= ")) << words;
  EXPECT_TRUE(contains(words, "\n:\ncoef[31]= ")) << words;
  EXPECT_TRUE(contains(words, "Poly[1]:")) << words;
  EXPECT_FALSE(contains(words, "coef[2]= ")) << words;

  // This option replaces the report, even at the detailed level, with the content on a single line
  // between brackets.
  getPrintOptions().printEncryptedContent = true;
  std::ostringstream raw;
  x.debugPrint("T", VERBOSITY_DETAILED, raw);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(raw.str().rfind("CIPHERTEXT [", 0), 0u) << raw.str();
  EXPECT_EQ(raw.str().substr(raw.str().size() - 2), " ]");
  EXPECT_FALSE(contains(raw.str(), "\n"));

  getPrintOptions().printEncryptedContent = false;
  std::ostringstream regular;
  // At regular verbosity the title is still printed, but the ciphertext's internal fields are not.
  x.debugPrint("T", VERBOSITY_REGULAR, regular);
  EXPECT_FALSE(contains(regular.str(), "SEAL-CKKS Ciphertext"));
  EXPECT_TRUE(contains(regular.str(), "T")) << regular.str();
}

// The library end to end at a real size: 128-bit security, 8192 slots, 40-bit
// scales. Two vectors are encrypted, multiplied, rotated and added, and the
// decrypted result must match the plain one to about 2^-20 or better.
TEST(SealCkksEndToEndTest, SecureContextComputesWithSmallError)
{
  constexpr int slots = 8192;
  constexpr int rotation = 5;
  // Through the registry, as the library's users reach it.
  const std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext("SEAL_CKKS")->clone();
  // The clone is initialised, not the registered object itself. The arguments are slots, depth,
  // fraction bits, integer bits and security level.
  he->init(HeConfigRequirement(slots, 2, 40, 20, 128));
  ASSERT_EQ(he->getSecurityLevel(), 128);
  // The degree in the signature is twice the slot count: 2 * 8192 = 16384.
  EXPECT_EQ(he->getSignature(), "context_SEAL_KEY_DEG16384_MID40_EXT20_D2_SEC");
  ASSERT_EQ(he->slotCount(), slots);

  std::vector<double> a(slots), b(slots), c(slots);
  // Smooth inputs that differ from slot to slot, so a wrong rotation offset would show as an
  // error. Their magnitudes stay below 1.25, far inside the 20 integer bits.
  for (int i = 0; i < slots; ++i) {
    a[i] = std::sin(0.001 * i + 0.3);
    b[i] = std::cos(0.0007 * i) - 0.25;
    c[i] = 0.5 - 0.0001 * i;
  }
  const Encoder encoder(*he);
  CTile x(*he), y(*he), z(*he);
  encoder.encodeEncrypt(x, a);
  encoder.encodeEncrypt(y, b);
  encoder.encodeEncrypt(z, c);

  // The product takes x from index 2 to 1 while z stays at 2, so the addition has to align the two
  // before adding. That is why the sum must sit at index 1 with that level's accurate scale.
  x.multiply(y);
  x.rotate(rotation);
  x.add(z);
  EXPECT_EQ(x.getChainIndex(), 1);
  EXPECT_EQ(x.getScale(), he->getAccurateScale(1));

  const std::vector<double> actual = encoder.decryptDecodeDouble(x);
  ASSERT_EQ(actual.size(), static_cast<size_t>(slots));
  double maxError = 0;
  double maxMagnitude = 0;
  for (int i = 0; i < slots; ++i) {
    // The rotation is to the left, so slot i holds the product from slot i + 5, wrapping at the
    // end: slot 8191 takes it from slot 4. z was added after the rotation, so c keeps index i.
    const int from = (i + rotation) % slots;
    const double expected = a[from] * b[from] + c[i];
    const double error = std::fabs(actual[i] - expected);
    // Written so that a NaN is kept and fails the check below.
    if (!(error <= maxError))
      maxError = error;
    maxMagnitude = std::max(maxMagnitude, std::fabs(expected));
  }
  // The bound is relative to the largest expected value: a magnitude of 1 would allow an error of
  // about 9.5e-7.
  EXPECT_LT(maxError, std::ldexp(maxMagnitude, -20)) << "log2 of the error: " << std::log2(maxError);
}

} // namespace
} // namespace vostrine
