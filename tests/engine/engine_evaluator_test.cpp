/*
 * Checks CKKS ciphertext arithmetic by encrypting random slot values, running an Evaluator
 * operation, decrypting, and comparing with the same operation done on plain complex numbers.
 * Where rounding noise would hide a wrong word, results are instead compared word for word, with
 * modular arithmetic written out here or with a second run of the operation. The larger tests
 * share one context and one set of keys, built once per suite, and make their own ciphertexts.
 * Refusals are checked by their exact message text, and several tests also check that a refused
 * call left its arguments or destination as they were. The last tests build small contexts of
 * their own for zero operands and key-switching noise.
 */
#include "engine_test_util.h"
#include <gtest/gtest.h>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::max_error;
using engine_test::message_of;
using engine_test::random_values;
using Values = std::vector<std::complex<double>>;

namespace
{
    // The result takes its length from a, so b must have at least as many slots. The plain
    // function pointer accepts a named function such as times or a lambda without captures.
    Values apply(const Values &a, const Values &b, std::complex<double> (*op)(std::complex<double>, std::complex<double>))
    {
        Values result(a.size());
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            result[i] = op(a[i], b[i]);
        }
        return result;
    }

    std::complex<double> times(std::complex<double> x, std::complex<double> y)
    {
        return x * y;
    }

    // Gives the slot order expected after rotate_vector with the same steps: slot j of the result
    // holds values[j + steps], wrapping round the end. Negative steps move values the other way.
    Values rotated(const Values &values, int steps)
    {
        // The count is signed because i - steps may be negative, and % then gives a negative
        // remainder. Adding count and reducing again brings it into range: with 4096 slots, i = 1
        // and steps = 3, -2 becomes 4094.
        const int count = static_cast<int>(values.size());
        Values result(values.size());
        for (int i = 0; i < count; ++i)
        {
            // Slot i moves to slot i - steps.
            result[static_cast<std::size_t>(((i - steps) % count + count) % count)] = values[static_cast<std::size_t>(i)];
        }
        return result;
    }

    // N = 8192 with four data primes and the special prime: 215 bits.
    class EngineEvaluatorTest : public ::testing::Test
    {
    protected:
        // Key generation at this degree is costly, so it runs once for the suite. Tests must not
        // change the shared keys; one that needs a smaller key set makes its own, as
        // RotationWithOnlySomeKeys does.
        static void SetUpTestSuite()
        {
            // The last entry is the special prime used for key switching, so a fresh ciphertext
            // has 45 + 40 + 40 + 40 = 165 bits. Each step down the chain drops a 40-bit prime,
            // giving 125, 85 and at level 0 only 45 bits.
            setup_ = new CkksSetup(8192, { 45, 40, 40, 40, 50 });
            relin_keys_ = new RelinKeys();
            setup_->keygen.create_relin_keys(*relin_keys_);
            galois_keys_ = new GaloisKeys();
            setup_->keygen.create_galois_keys(*galois_keys_);
        }

        // The static pointers own what SetUpTestSuite allocated, so each new there needs its
        // delete here.
        static void TearDownTestSuite()
        {
            delete galois_keys_;
            delete relin_keys_;
            delete setup_;
        }

        // Pointers let construction wait until SetUpTestSuite; they are null before that, so only
        // code that runs inside a test of this suite may dereference them.
        static CkksSetup *setup_;
        static RelinKeys *relin_keys_;
        static GaloisKeys *galois_keys_;
        // The scale matches the 40-bit primes: a product has scale 2^80, and rescaling divides by
        // a prime near 2^40, which brings it back to about 2^40.
        const double scale_ = std::pow(2.0, 40);
    };

    CkksSetup *EngineEvaluatorTest::setup_ = nullptr;
    RelinKeys *EngineEvaluatorTest::relin_keys_ = nullptr;
    GaloisKeys *EngineEvaluatorTest::galois_keys_ = nullptr;
} // namespace

// Spends the whole chain on successive multiplications, checking size, scale, level and value at
// each step, then checks what is refused once no prime is left to drop.
TEST_F(EngineEvaluatorTest, MultiplyRelinearizeRescaleDownToLevelZero)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    Values expected = random_values(slots, 1.0, 10);
    Ciphertext product = s.encrypt(expected, scale_);
    // Four data primes allow three rescales, so the chain index goes 3, 2, 1, 0 over these rounds.
    for (unsigned round = 0; round < 3; ++round)
    {
        const Values factor = random_values(slots, 1.0, 20 + round);
        // The factor is encrypted at the product's present level because multiplication refuses
        // operands of different levels. The scale is taken from the product too, since after a
        // rescale it is no longer exactly 2^40.
        Ciphertext other = s.encrypt(factor, product.scale(), product.parms_id());
        const double old_scale = product.scale();
        // The level and its last prime must be read before the rescale, which moves product to the
        // next parms_id and drops that very prime.
        auto level = s.context.get_context_data(product.parms_id());
        const double last_prime = static_cast<double>(level->parms().coeff_modulus().back().value());

        s.evaluator.multiply_inplace(product, other);
        // Two ciphertexts of size 2 multiply to size 2 + 2 - 1 = 3; relinearisation brings that
        // back to 2 before the next round.
        EXPECT_EQ(product.size(), 3u);
        EXPECT_EQ(product.scale(), old_scale * old_scale);
        s.evaluator.relinearize_inplace(product, *relin_keys_);
        EXPECT_EQ(product.size(), 2u);
        s.evaluator.rescale_to_next_inplace(product);
        // Exact comparison of doubles is meant: the scale has to be the quotient by the real
        // prime, not by a rounded 2^40, or decoding would drift a little with each level.
        EXPECT_EQ(product.scale(), (old_scale * old_scale) / last_prime);
        EXPECT_EQ(s.context.get_context_data(product.parms_id())->chain_index(), level->chain_index() - 1);

        // The reference accumulates as the ciphertext does, so after the last round it is the
        // product of four random vectors.
        expected = apply(expected, factor, times);
        EXPECT_LT(max_error(s.decrypt(product), expected), 1e-4) << "round " << round;
    }
    // With a single prime left, rescaling and modulus switching have nothing to drop, and both
    // report it with the same text.
    EXPECT_EQ(product.parms_id(), s.context.last_parms_id());
    EXPECT_EQ(message_of([&] { s.evaluator.rescale_to_next_inplace(product); }),
              "end of modulus switching chain reached");
    EXPECT_EQ(message_of([&] { s.evaluator.mod_switch_to_next_inplace(product); }),
              "end of modulus switching chain reached");
    // Level 0 has 45 bits: the product of two 40-bit scales does not fit.
    EXPECT_EQ(message_of([&] { s.evaluator.multiply_inplace(product, product); }), "scale out of bounds");
}

// Runs each operation on the same two operands, as ciphertexts or with b as a plaintext, and
// compares the decrypted slots with the matching formula on a and b.
TEST_F(EngineEvaluatorTest, LinearOperationsAndPlainOperands)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const Values a = random_values(slots, 5.0, 1), b = random_values(slots, 5.0, 2);
    // Both ciphertexts and the plaintext share one scale and the first level, as addition and
    // subtraction require.
    const Ciphertext ea = s.encrypt(a, scale_), eb = s.encrypt(b, scale_);
    Plaintext pb;
    s.encoder.encode(b, scale_, pb);

    // run writes the encrypted result into its argument; reference gives the expected value of one
    // slot from a and b, ignoring b for operations with one operand.
    struct Case
    {
        const char *name;
        std::function<void(Ciphertext &)> run;
        std::function<std::complex<double>(std::complex<double>, std::complex<double>)> reference;
    };
    const std::vector<Case> cases = {
        { "add", [&](Ciphertext &d) { s.evaluator.add(ea, eb, d); }, [](auto x, auto y) { return x + y; } },
        { "sub", [&](Ciphertext &d) { s.evaluator.sub(ea, eb, d); }, [](auto x, auto y) { return x - y; } },
        { "negate", [&](Ciphertext &d) { s.evaluator.negate(ea, d); }, [](auto x, auto) { return -x; } },
        { "add_plain", [&](Ciphertext &d) { s.evaluator.add_plain(ea, pb, d); }, [](auto x, auto y) { return x + y; } },
        { "sub_plain", [&](Ciphertext &d) { s.evaluator.sub_plain(ea, pb, d); }, [](auto x, auto y) { return x - y; } },
        { "multiply_plain",
          [&](Ciphertext &d) {
              // The product of two operands at scale 2^40 has scale 2^80; the rescale returns it
              // to about 2^40, one level lower.
              s.evaluator.multiply_plain(ea, pb, d);
              s.evaluator.rescale_to_next_inplace(d);
          },
          [](auto x, auto y) { return x * y; } },
        { "square",
          [&](Ciphertext &d) {
              // Squaring gives size 3, so the relinearisation key takes it back to size 2 before
              // the rescale.
              s.evaluator.square(ea, d);
              s.evaluator.relinearize_inplace(d, *relin_keys_);
              s.evaluator.rescale_to_next_inplace(d);
          },
          [](auto x, auto) { return x * x; } },
    };
    for (const auto &c : cases)
    {
        // A new destination for each case keeps one operation's level, scale or size from reaching
        // the next.
        Ciphertext result;
        c.run(result);
        Values expected(slots);
        for (std::size_t i = 0; i < slots; ++i)
        {
            expected[i] = c.reference(a[i], b[i]);
        }
        EXPECT_LT(max_error(s.decrypt(result), expected), 1e-4) << c.name;
    }
}

// An argument may also be the destination. An implementation that wrote the output before it had
// finished reading the input would give wrong slots here.
TEST_F(EngineEvaluatorTest, AliasedArguments)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const Values a = random_values(slots, 2.0, 3), b = random_values(slots, 2.0, 4);
    // Builds the expected slots from the unencrypted a and b, which stay constant while x and y
    // are overwritten.
    auto values_with = [&](auto op) {
        Values r(slots);
        for (std::size_t i = 0; i < slots; ++i)
        {
            r[i] = op(a[i], b[i]);
        }
        return r;
    };

    Ciphertext x = s.encrypt(a, scale_);
    // Both operands and the destination are one object, so the expected result is twice a.
    s.evaluator.add(x, x, x);
    EXPECT_LT(max_error(s.decrypt(x), values_with([](auto p, auto) { return 2.0 * p; })), 1e-5);

    // x is encrypted afresh before each check because the previous one overwrote it.
    x = s.encrypt(a, scale_);
    Ciphertext y = s.encrypt(b, scale_);
    s.evaluator.sub(x, y, y); // destination is the second operand
    EXPECT_LT(max_error(s.decrypt(y), values_with([](auto p, auto q) { return p - q; })), 1e-5);

    x = s.encrypt(a, scale_);
    // Each of the three steps writes over its own source while its shape changes: size 2 to 3,
    // back to 2, then one prime fewer.
    s.evaluator.multiply(x, x, x);
    s.evaluator.relinearize(x, *relin_keys_, x);
    s.evaluator.rescale_to_next(x, x);
    EXPECT_LT(max_error(s.decrypt(x), values_with([](auto p, auto) { return p * p; })), 1e-4);

    x = s.encrypt(a, scale_);
    s.evaluator.sub_inplace(x, x);
    // The transparent result is kept and decrypts to zero.
    EXPECT_TRUE(x.is_transparent());
    // Values(slots) is value-initialised, so the comparison is with zero in each slot.
    EXPECT_LT(max_error(s.decrypt(x), Values(slots)), 1e-5);

    x = s.encrypt(a, scale_);
    s.evaluator.rotate_vector(x, 3, *galois_keys_, x);
    EXPECT_LT(max_error(s.decrypt(x), rotated(a, 3)), 1e-4);
}

// Covers steps with either sign and the ends of the permitted range, then conjugation, then the
// first step counts that are refused.
TEST_F(EngineEvaluatorTest, RotationsMoveSlotsLeft)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const Values a = random_values(slots, 3.0, 5);
    const Ciphertext encrypted = s.encrypt(a, scale_);
    // With 4096 slots, 4095 and -4095 are the largest steps accepted; 4095 to the left lands where
    // 1 to the right does. Steps such as 5, -77 and 1000 are not powers of two, and 0 must leave
    // the slots in place.
    for (int steps : { 1, -1, 2, 5, -77, 1000, 4095, -4095, 0 })
    {
        Ciphertext result;
        s.evaluator.rotate_vector(encrypted, steps, *galois_keys_, result);
        EXPECT_LT(max_error(s.decrypt(result), rotated(a, steps)), 1e-4) << steps;
    }

    Ciphertext conjugated;
    // Conjugation is not a rotation by some number of slots, so it is checked apart from the step
    // list, with slot positions unchanged.
    s.evaluator.complex_conjugate(encrypted, *galois_keys_, conjugated);
    Values expected(slots);
    for (std::size_t i = 0; i < slots; ++i)
    {
        expected[i] = std::conj(a[i]);
    }
    EXPECT_LT(max_error(s.decrypt(conjugated), expected), 1e-4);

    // The step count must be smaller in magnitude than the slot count. A step of 4096 would be a
    // full turn, yet it is refused and not treated as 0. conjugated serves only as a destination
    // here.
    EXPECT_EQ(message_of([&] { s.evaluator.rotate_vector(encrypted, 4096, *galois_keys_, conjugated); }),
              "step count too large");
    EXPECT_EQ(message_of([&] { s.evaluator.rotate_vector(encrypted, -4096, *galois_keys_, conjugated); }),
              "step count too large");
}

// A rotation without a key of its own may be put together from other steps, but only when keys for
// all the parts are there.
TEST_F(EngineEvaluatorTest, RotationWithOnlySomeKeys)
{
    auto &s = *setup_;
    GaloisKeys keys;
    s.keygen.create_galois_keys(std::vector<int>{ 3, 1, 4 }, keys);
    const Values a = random_values(s.encoder.slot_count(), 1.0, 6);
    Ciphertext encrypted = s.encrypt(a, scale_);
    Ciphertext result;
    // Step 3 has its own key and is applied directly. Signed powers of two would make it 4 - 1,
    // and no key for -1 was created.
    s.evaluator.rotate_vector(encrypted, 3, keys, result);
    EXPECT_LT(max_error(s.decrypt(result), rotated(a, 3)), 1e-4);
    // 5 = 4 + 1 is composed from keys that exist.
    s.evaluator.rotate_vector(encrypted, 5, keys, result);
    EXPECT_LT(max_error(s.decrypt(result), rotated(a, 5)), 1e-4);
    // 2 and 6 = 8 - 2 need keys that do not exist; the argument stays as it was.
    EXPECT_EQ(message_of([&] { s.evaluator.rotate_vector_inplace(encrypted, 2, keys); }), "Galois key not present");
    EXPECT_EQ(message_of([&] { s.evaluator.rotate_vector_inplace(encrypted, 6, keys); }), "Galois key not present");
    // The list of steps asked for rotations only, so the key for conjugation is absent as well.
    EXPECT_EQ(message_of([&] { s.evaluator.complex_conjugate_inplace(encrypted, keys); }), "Galois key not present");
    // Three refused calls worked in place on this ciphertext; decrypting it to a shows that none
    // of them left a partial rotation behind.
    EXPECT_LT(max_error(s.decrypt(encrypted), a), 1e-5);
}

// Modulus switching drops primes without dividing the message, unlike a rescale, so the scale must
// stay exactly the same for ciphertexts and plaintexts.
TEST_F(EngineEvaluatorTest, ModulusSwitchingKeepsValuesAndScale)
{
    auto &s = *setup_;
    const Values a = random_values(s.encoder.slot_count(), 1.0, 7);
    Ciphertext encrypted = s.encrypt(a, scale_);
    Plaintext plain;
    s.encoder.encode(a, scale_, plain);
    const auto last = s.context.last_parms_id();

    Ciphertext switched;
    // Goes from 165 bits to 45 in one call, past two levels between. A scale of 2^40 still fits
    // there because the values are small.
    s.evaluator.mod_switch_to(encrypted, last, switched);
    EXPECT_EQ(switched.parms_id(), last);
    EXPECT_EQ(switched.scale(), scale_);
    EXPECT_LT(max_error(s.decrypt(switched), a), 1e-4);

    s.evaluator.mod_switch_to_inplace(plain, last);
    EXPECT_EQ(plain.parms_id(), last);
    // A plaintext in NTT form holds one residue polynomial per prime: 4 * 8192 = 32768 words
    // before the switch and 8192 once a single prime is left.
    EXPECT_EQ(plain.coeff_count(), 8192u);
    std::vector<std::complex<double>> decoded;
    s.encoder.decode(plain, decoded);
    EXPECT_LT(max_error(decoded, a), 1e-6);

    // The addition is possible only because both operands were taken to the same level and kept
    // the same scale.
    s.evaluator.add_plain_inplace(switched, plain);
    EXPECT_LT(max_error(s.decrypt(switched), apply(a, a, [](auto x, auto y) { return x + y; })), 1e-4);

    // Dropped primes cannot be restored, so a target above the present level is refused. The key
    // level, which includes the special prime, lies above the first data level and is refused
    // likewise.
    EXPECT_EQ(message_of([&] { s.evaluator.mod_switch_to_inplace(switched, s.context.first_parms_id()); }),
              "cannot switch to higher level modulus");
    EXPECT_EQ(message_of([&] { s.evaluator.mod_switch_to_inplace(switched, s.context.key_parms_id()); }),
              "cannot switch to higher level modulus");
    EXPECT_EQ(message_of([&] { s.evaluator.mod_switch_to_next_inplace(plain); }),
              "end of modulus switching chain reached");
    // A default-constructed plaintext carries no parms_id, which marks it as being in coefficient
    // form; without a level it cannot be switched.
    Plaintext coefficient_form;
    EXPECT_EQ(message_of([&] { s.evaluator.mod_switch_to_next_inplace(coefficient_form); }), "plain is not in NTT form");
}

// rescale_to must give the very words that repeated single rescales give, whichever form is called
// and whether or not the destination is also the source.
TEST_F(EngineEvaluatorTest, RescaleToEqualsSingleRescales)
{
    auto &s = *setup_;
    const Values a = random_values(s.encoder.slot_count(), 1.0, 12);
    // Two 40-bit primes come off: 2^120 ends near 2^40.
    const Ciphertext encrypted = s.encrypt(a, std::pow(2.0, 120));
    // Two steps down the chain, from index 3 to index 1. This is the level that two calls of
    // rescale_to_next_inplace reach.
    const auto target = s.context.first_context_data()->next_context_data()->next_context_data()->parms_id();
    Ciphertext stepped = encrypted;
    s.evaluator.rescale_to_next_inplace(stepped);
    s.evaluator.rescale_to_next_inplace(stepped);
    ASSERT_EQ(stepped.parms_id(), target);
    EXPECT_LT(max_error(s.decrypt(stepped), a), 1e-4);
    // Compares level, scale, size and then each word. The array sizes are compared before
    // std::equal because that overload takes no end for its second range and would read past a
    // shorter one.
    auto equals_stepped = [&](const Ciphertext &c) {
        return c.parms_id() == target && c.scale() == stepped.scale() && c.size() == stepped.size() &&
               c.dyn_array().size() == stepped.dyn_array().size() &&
               std::equal(c.dyn_array().cbegin(), c.dyn_array().cend(), stepped.dyn_array().cbegin());
    };

    Ciphertext rescaled;
    s.evaluator.rescale_to(encrypted, target, rescaled);
    EXPECT_TRUE(equals_stepped(rescaled));
    Ciphertext in_place = encrypted;
    s.evaluator.rescale_to_inplace(in_place, target);
    EXPECT_TRUE(equals_stepped(in_place));
    Ciphertext aliased = encrypted;
    s.evaluator.rescale_to(aliased, target, aliased);
    EXPECT_TRUE(equals_stepped(aliased));
    Ciphertext unchanged;
    // The source is at the target already, so nothing is divided and the result must be a plain
    // copy.
    s.evaluator.rescale_to(stepped, target, unchanged);
    EXPECT_TRUE(equals_stepped(unchanged));

    // Refused targets leave the destination as it was.
    EXPECT_EQ(message_of([&] { s.evaluator.rescale_to(encrypted, s.context.key_parms_id(), rescaled); }),
              "cannot switch to higher level modulus");
    // rescaled stands two levels below the first one, and rescaling can only go down.
    EXPECT_EQ(message_of([&] { s.evaluator.rescale_to_inplace(rescaled, s.context.first_parms_id()); }),
              "cannot switch to higher level modulus");
    // This id names no level of the context, so it gets a different message from a target that is
    // merely too high.
    EXPECT_EQ(message_of([&] { s.evaluator.rescale_to_inplace(rescaled, parms_id_zero); }),
              "parms_id is not valid for encryption parameters");
    EXPECT_EQ(message_of([&] { s.evaluator.rescale_to(Ciphertext(), target, rescaled); }),
              "encrypted is not valid for encryption parameters");
    // Each refused call above had rescaled as its destination or its argument, so one comparison
    // covers them all.
    EXPECT_TRUE(equals_stepped(rescaled));
}

// Operands that differ in one property at a time show which check answers; the size limits and the
// decryption of a size 4 ciphertext follow.
TEST_F(EngineEvaluatorTest, ErrorTextsOfMismatchedOperands)
{
    auto &s = *setup_;
    const Values a = random_values(s.encoder.slot_count(), 1.0, 8);
    Ciphertext x = s.encrypt(a, scale_);
    // y differs from x in scale only, low in level only, and plain has twice the scale of x at the
    // first level.
    Ciphertext y = s.encrypt(a, scale_ * 2);
    Ciphertext low = s.encrypt(a, scale_, s.context.last_parms_id());
    Plaintext plain;
    s.encoder.encode(a, scale_ * 2, plain);

    EXPECT_EQ(message_of([&] { s.evaluator.add_inplace(x, y); }), "scale mismatch");
    EXPECT_EQ(message_of([&] { s.evaluator.sub_inplace(x, y); }), "scale mismatch");
    EXPECT_EQ(message_of([&] { s.evaluator.add_plain_inplace(x, plain); }), "scale mismatch");
    EXPECT_EQ(message_of([&] { s.evaluator.add_inplace(x, low); }), "encrypted1 and encrypted2 parameter mismatch");
    EXPECT_EQ(message_of([&] { s.evaluator.multiply_inplace(x, low); }), "encrypted1 and encrypted2 parameter mismatch");
    // Multiplication does not need equal scales, so although these differ as well, the level is
    // what gets reported.
    EXPECT_EQ(message_of([&] { s.evaluator.multiply_plain_inplace(low, plain); }),
              "encrypted_ntt and plain_ntt parameter mismatch");
    // The call needs a modifiable lvalue; dereferencing the temporary unique_ptr gives one that
    // lives until the end of the full expression.
    EXPECT_EQ(message_of([&] { s.evaluator.negate_inplace(*std::make_unique<Ciphertext>()); }),
              "encrypted is not valid for encryption parameters");

    // Size 3 and 4 ciphertexts: rotation needs size 2, and one relinearisation key handles size 3 only.
    Ciphertext three, four;
    // Without relinearisation the sizes grow from 2 to 3 to 4 and the scale from 2^40 to 2^80 to
    // 2^120, which still fits the 165 bits of the first level.
    s.evaluator.multiply(x, x, three);
    s.evaluator.multiply(three, x, four);
    EXPECT_EQ(four.size(), 4u);
    EXPECT_EQ(message_of([&] { s.evaluator.rotate_vector_inplace(three, 1, *galois_keys_); }),
              "encrypted size must be 2");
    EXPECT_EQ(message_of([&] { s.evaluator.relinearize_inplace(four, *relin_keys_); }),
              "not enough relinearization keys");

    // Decryption of larger ciphertexts.
    Values cubes(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        cubes[i] = a[i] * a[i] * a[i];
    }
    Plaintext decrypted;
    s.decryptor.decrypt(four, decrypted);
    // The scale is a power of two, so its cube is exact in a double and can be compared for
    // equality.
    EXPECT_EQ(decrypted.scale(), scale_ * scale_ * scale_);
    std::vector<std::complex<double>> decoded;
    s.encoder.decode(decrypted, decoded);
    EXPECT_LT(max_error(decoded, cubes), 1e-3);
}

namespace
{

    // Word k of prime i of polynomial j of a result, from the operands' words there (0 past an operand's size)
    // and the prime: the modular arithmetic written out, independent of the evaluator's loops.
    using WordRule = std::function<std::uint64_t(std::uint64_t a, std::uint64_t b, std::uint64_t q, std::size_t j)>;

    // Computes the expected ciphertext one word at a time. The operands must be at the same level,
    // since a's primes and degree index all of them. When plain is given, b's words are not read.
    Ciphertext reference_result(
        const SEALContext &context, const Ciphertext &a, const Ciphertext *b, const Plaintext *plain, double scale,
        const WordRule &rule)
    {
        const auto level = context.get_context_data(a.parms_id());
        const auto &moduli = level->parms().coeff_modulus();
        const std::size_t n = a.poly_modulus_degree();
        // The result is as large as the larger operand. Polynomials that one operand lacks count
        // as zero, so 2 + 3 copies the third polynomial and 2 - 3 negates it.
        const std::size_t size = std::max(a.size(), b ? b->size() : 0);
        // Starting from a copy takes over a's level and form. Its words do not matter, because the
        // loops below write each one.
        Ciphertext result = a;
        result.resize(context, a.parms_id(), size);
        result.scale() = scale;
        for (std::size_t j = 0; j < size; ++j)
        {
            for (std::size_t i = 0; i < moduli.size(); ++i)
            {
                for (std::size_t k = 0; k < n; ++k)
                {
                    // Words lie prime after prime within a polynomial: with n = 8192, word 5 of
                    // prime 2 is at 2 * 8192 + 5 = 16389.
                    const std::size_t at = i * n + k;
                    const std::uint64_t x = j < a.size() ? a.data(j)[at] : 0;
                    std::uint64_t y = 0;
                    if (plain)
                    {
                        // A plaintext is a single polynomial, so the same word is offered for
                        // every j. The rule receives j to decide whether it applies.
                        y = plain->data()[at];
                    }
                    else if (b && j < b->size())
                    {
                        y = b->data(j)[at];
                    }
                    result.data(j)[at] = rule(x, y, moduli[i].value(), j);
                }
            }
        }
        return result;
    }

    using u128 = unsigned __int128;
} // namespace

// The forms with a destination write it in one pass over the arguments, whatever it held: a fresh one, one of
// another level and size with other words in it, or either argument.
TEST_F(EngineEvaluatorTest, DestinationFormsMatchTheirArithmeticWordForWord)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const Ciphertext x = s.encrypt(random_values(slots, 2.0, 31), scale_);
    const Ciphertext y = s.encrypt(random_values(slots, 2.0, 32), scale_);
    // Size 3 at the same scale: x times an encryption of ones at scale 1.
    Ciphertext three;
    s.evaluator.multiply(x, s.encrypt(Values(slots, 1.0), 1.0), three);
    ASSERT_EQ(three.size(), 3u);
    Plaintext plain;
    // Encoded at x's level and scale, so that the plain additions pass their checks.
    s.encoder.encode(random_values(slots, 2.0, 33), x.parms_id(), scale_, plain);
    // Size 3 at the last level, at a scale that fits there.
    const double small_scale = std::pow(2.0, 20);
    // The scale is 2^20 * 2^20 = 2^40, which fits the 45 bits of level 0. As a destination it has
    // the wrong level, and the wrong size for results of size 2.
    Ciphertext used;
    s.evaluator.multiply(s.encrypt(random_values(slots, 1.0, 34), small_scale, s.context.last_parms_id()),
                         s.encrypt(random_values(slots, 1.0, 35), small_scale, s.context.last_parms_id()), used);

    const WordRule add = [](auto a, auto b, auto q, auto) { return (a + b) % q; };
    // q is added first because the words are unsigned and a - b could wrap: with q = 7, a = 2 and
    // b = 5, (2 + 7 - 5) % 7 = 4.
    const WordRule sub = [](auto a, auto b, auto q, auto) { return (a + q - b) % q; };
    // The outer reduction matters for a = 0, where q - a is q itself and must become 0.
    const WordRule negate = [](auto a, auto, auto q, auto) { return (q - a) % q; };
    // Decryption adds the first polynomial unmultiplied by the secret key, so a plaintext is added
    // there alone and the others are copied.
    const WordRule plain_to_first = [&](auto a, auto b, auto q, auto j) { return j == 0 ? (a + b) % q : a; };
    const WordRule plain_from_first = [&](auto a, auto b, auto q, auto j) { return j == 0 ? (a + q - b) % q : a; };
    // Two residues of 45 bits give a product of up to 90 bits, which needs the 128-bit type before
    // the reduction.
    const WordRule product = [](auto a, auto b, auto q, auto) {
        return static_cast<std::uint64_t>(static_cast<u128>(a) * b % q);
    };
    // first is a reference and second and plain are pointers, so the operands must outlive the
    // case list. A null second means an operation with one ciphertext operand.
    struct Case
    {
        std::string name;
        const Ciphertext &first;
        const Ciphertext *second;
        std::function<void(const Ciphertext &, const Ciphertext &, Ciphertext &)> run;
        const Plaintext *plain;
        double scale;
        WordRule rule;
    };
    const Evaluator &e = s.evaluator;
    // Turns a pointer to a member function into a run function. op is captured by value since the
    // parameter is gone when the case runs. The trailing {} is needed because default arguments do
    // not apply to calls through a member pointer.
    const auto plain_op = [&](auto op) {
        return [&e, &plain, op](const Ciphertext &c, const Ciphertext &, Ciphertext &d) { (e.*op)(c, plain, d, {}); };
    };
    const std::vector<Case> cases = {
        { "add", x, &y, [&](auto &a, auto &b, auto &d) { e.add(a, b, d); }, nullptr, scale_, add },
        { "add 2 + 3", x, &three, [&](auto &a, auto &b, auto &d) { e.add(a, b, d); }, nullptr, scale_, add },
        { "add 3 + 2", three, &y, [&](auto &a, auto &b, auto &d) { e.add(a, b, d); }, nullptr, scale_, add },
        { "add x + x", x, &x, [&](auto &a, auto &b, auto &d) { e.add(a, b, d); }, nullptr, scale_, add },
        { "sub", x, &y, [&](auto &a, auto &b, auto &d) { e.sub(a, b, d); }, nullptr, scale_, sub },
        { "sub 2 - 3", x, &three, [&](auto &a, auto &b, auto &d) { e.sub(a, b, d); }, nullptr, scale_, sub },
        { "sub 3 - 2", three, &y, [&](auto &a, auto &b, auto &d) { e.sub(a, b, d); }, nullptr, scale_, sub },
        { "negate", three, nullptr, [&](auto &a, auto &, auto &d) { e.negate(a, d); }, nullptr, scale_, negate },
        { "add_plain", three, nullptr, plain_op(&Evaluator::add_plain), &plain, scale_, plain_to_first },
        { "sub_plain", x, nullptr, plain_op(&Evaluator::sub_plain), &plain, scale_, plain_from_first },
        { "multiply_plain", three, nullptr, plain_op(&Evaluator::multiply_plain), &plain, scale_ * scale_, product },
    };
    for (const Case &c : cases)
    {
        // The reference comes from the untouched constant operands, before any aliased run can
        // overwrite a copy.
        const Ciphertext expected = reference_result(s.context, c.first, c.second, c.plain, c.scale, c.rule);
        Ciphertext fresh;
        // run takes two ciphertexts in any case; an operation with one operand gets the first
        // again and ignores it.
        c.run(c.first, c.second ? *c.second : c.first, fresh);
        engine_test::expect_same_words(expected, fresh, c.name + " into a fresh destination");
        Ciphertext reused = used;
        c.run(c.first, c.second ? *c.second : c.first, reused);
        engine_test::expect_same_words(expected, reused, c.name + " into a used destination");
        Ciphertext first = c.first;
        // When second is the same object as first, the copy is passed for both, so in the x + x
        // case all three arguments alias.
        c.run(first, c.second && c.second != &c.first ? *c.second : first, first);
        engine_test::expect_same_words(expected, first, c.name + " into the first argument");
        // Skipped when there is no second operand or it is the first again, as the run above has
        // covered that.
        if (c.second && c.second != &c.first)
        {
            Ciphertext second = *c.second;
            c.run(c.first, second, second);
            engine_test::expect_same_words(expected, second, c.name + " into the second argument");
        }
    }
}

// The forms that had a destination of their own already no longer zero it first: each word is written.
TEST_F(EngineEvaluatorTest, DestinationsOfProductsRescalesAndRotationsHoldNoOldWords)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const Ciphertext x = s.encrypt(random_values(slots, 2.0, 41), scale_);
    const Ciphertext y = s.encrypt(random_values(slots, 2.0, 42), scale_);
    Ciphertext used;
    s.evaluator.multiply(x, y, used);
    // Doubling makes the old words differ from those of x times y, so the multiply case cannot
    // pass by leaving them in place.
    s.evaluator.add_inplace(used, used);
    const std::vector<std::pair<std::string, std::function<void(Ciphertext &)>>> cases = {
        { "multiply", [&](Ciphertext &d) { s.evaluator.multiply(x, y, d); } },
        { "square", [&](Ciphertext &d) { s.evaluator.square(x, d); } },
        { "rescale_to_next", [&](Ciphertext &d) { s.evaluator.rescale_to_next(x, d); } },
        { "complex_conjugate", [&](Ciphertext &d) { s.evaluator.complex_conjugate(x, *galois_keys_, d); } },
        { "rotate_vector", [&](Ciphertext &d) { s.evaluator.rotate_vector(x, 1, *galois_keys_, d); } },
    };
    for (const auto &[name, run] : cases)
    {
        Ciphertext zeroed(s.context, x.parms_id());
        // Size 3 is the size of used, so both destinations start in the same shape and differ in
        // their old words. A word the operation fails to write can then show up as a difference.
        zeroed.resize(s.context, x.parms_id(), 3);
        run(zeroed);
        Ciphertext reused = used;
        run(reused);
        engine_test::expect_same_words(zeroed, reused, name);
    }
}

// A refused operation leaves its destination as it was, whichever it is.
TEST_F(EngineEvaluatorTest, RefusedDestinationFormsChangeNothing)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const Ciphertext x = s.encrypt(random_values(slots, 1.0, 51), scale_);
    const Ciphertext doubled = s.encrypt(random_values(slots, 1.0, 52), scale_ * 2);
    const Ciphertext low = s.encrypt(random_values(slots, 1.0, 53), scale_, s.context.last_parms_id());
    // A ciphertext with a level but no polynomials. Its form and scale are set to match plain, so
    // that the missing polynomials are the reason for the refusal.
    Ciphertext empty(s.context, x.parms_id());
    empty.is_ntt_form() = true;
    empty.scale() = scale_;
    Plaintext plain;
    s.encoder.encode(random_values(slots, 1.0, 54), x.parms_id(), scale_, plain);
    Plaintext doubled_plain;
    s.encoder.encode(random_values(slots, 1.0, 54), x.parms_id(), scale_ * 2, doubled_plain);
    Plaintext low_plain;
    s.encoder.encode(random_values(slots, 1.0, 55), s.context.last_parms_id(), scale_, low_plain);
    const Ciphertext used = s.encrypt(random_values(slots, 1.0, 56), scale_);

    const Evaluator &e = s.evaluator;
    const std::vector<std::pair<std::string, std::function<void(Ciphertext &)>>> cases = {
        { "add, scale mismatch", [&](Ciphertext &d) { e.add(x, doubled, d); } },
        { "sub, level mismatch", [&](Ciphertext &d) { e.sub(low, x, d); } },
        { "add_plain, scale mismatch", [&](Ciphertext &d) { e.add_plain(x, doubled_plain, d); } },
        { "sub_plain, no polynomials", [&](Ciphertext &d) { e.sub_plain(empty, plain, d); } },
        { "add_plain, no polynomials", [&](Ciphertext &d) { e.add_plain(empty, plain, d); } },
        { "multiply_plain, level mismatch", [&](Ciphertext &d) { e.multiply_plain(x, low_plain, d); } },
        { "negate, not valid", [&](Ciphertext &d) { e.negate(Ciphertext(), d); } },
    };
    for (const auto &[name, run] : cases)
    {
        Ciphertext destination = used;
        // The kind of exception is left open here; the comparison after it is what matters, as it
        // would catch a destination resized or partly written before the check.
        EXPECT_ANY_THROW(run(destination)) << name;
        engine_test::expect_same_words(used, destination, name);
    }
    // Refused in place: the argument stays.
    Ciphertext in_place = used;
    EXPECT_EQ(message_of([&] { e.add_plain_inplace(in_place, doubled_plain); }), "scale mismatch");
    EXPECT_EQ(message_of([&] { e.multiply_plain_inplace(in_place, low_plain); }),
              "encrypted_ntt and plain_ntt parameter mismatch");
    engine_test::expect_same_words(used, in_place, "in place");
}

// can_add_inplace holds exactly where add_inplace and sub_inplace succeed without growing their first argument.
TEST_F(EngineEvaluatorTest, CanAddInPlaceWhereAdditionPassesItsChecksAndKeepsItsSize)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const Ciphertext x = s.encrypt(random_values(slots, 1.0, 61), scale_);
    const Ciphertext y = s.encrypt(random_values(slots, 1.0, 62), scale_);
    const Ciphertext doubled = s.encrypt(random_values(slots, 1.0, 63), scale_ * 2);
    const Ciphertext low = s.encrypt(random_values(slots, 1.0, 64), scale_, s.context.last_parms_id());
    Ciphertext three;
    s.evaluator.multiply(x, y, three);
    // The multiplication left scale 2^80. Setting it back makes size the only difference from x,
    // and nothing here decrypts the result, so its value is irrelevant.
    three.scale() = scale_;
    Ciphertext not_ntt = y;
    // Only the flag changes; words, level and scale remain those of y.
    not_ntt.is_ntt_form() = false;
    const Ciphertext invalid;

    struct Case
    {
        std::string name;
        const Ciphertext &first;
        const Ciphertext &second;
        bool can;
    };
    const std::vector<Case> cases = {
        { "same level and scale", x, y, true },
        { "itself", x, x, true },
        { "a larger first argument", three, y, true },
        { "a larger second argument", x, three, false },
        { "scale mismatch", x, doubled, false },
        { "level mismatch", x, low, false },
        { "not in NTT form", x, not_ntt, false },
        { "not valid", x, invalid, false },
    };
    for (const auto &c : cases)
    {
        // The prediction is checked first, then the real operation runs on a copy, so the shared
        // operands stay intact for later cases.
        EXPECT_EQ(s.evaluator.can_add_inplace(c.first, c.second), c.can) << c.name;
        Ciphertext sum = c.first;
        if (c.can)
        {
            s.evaluator.add_inplace(sum, c.second);
            EXPECT_EQ(sum.size(), c.first.size()) << c.name;
        }
        else
        {
            // Refused, or grown.
            bool refused = false;
            // Only std::invalid_argument counts as a refusal; another exception type escapes and
            // fails the test.
            try
            {
                s.evaluator.sub_inplace(sum, c.second);
            }
            catch (const std::invalid_argument &)
            {
                refused = true;
            }
            // The larger second argument is the case that succeeds, yet can_add_inplace is false
            // for it because the sum grows from size 2 to 3.
            EXPECT_TRUE(refused || sum.size() > c.first.size()) << c.name;
        }
    }
}

// The product with zero no longer depends on the secret key. It must be returned as it is and not
// refused.
TEST(EngineEvaluatorZeroTest, MultiplyingByZeroReturnsTheTransparentResult)
{
    CkksSetup s(4096, { 40, 20, 40 });
    const double scale = std::pow(2.0, 20);
    Ciphertext x = s.encrypt(random_values(2048, 1.0, 9), scale);
    // One block of 4096 words for each of the two data primes, 8192 words in all.
    Plaintext zero(x.coeff_modulus_size() * 4096);
    // Setting the parms_id declares the plaintext to be in NTT form at x's level. No transform is
    // needed, because zero is zero in either form.
    zero.parms_id() = x.parms_id();
    s.evaluator.multiply_plain_inplace(x, zero);
    EXPECT_TRUE(x.is_transparent());
    EXPECT_LT(max_error(s.decrypt(x), Values(2048)), 1e-9);
}

// Key-switching digits are centred: digits in [0, q) would add a fixed, key-dependent error that is
// largest on the slot whose root is nearest 1 (slot 0), about 0.17 here.
TEST(EngineKeySwitchNoiseTest, RotationAddsNoBiasOnSlotZero)
{
    CkksSetup s(4096, { 40, 20, 40 });
    GaloisKeys keys;
    s.keygen.create_galois_keys(std::vector<int>{ 1 }, keys);
    const double scale = std::pow(2.0, 20);
    // After a rotation by 1, slot 0 should hold 2.0, the value that was in slot 1.
    const Values values = { 1.0, 2.0, 3.0 };
    const int trials = 8;
    std::complex<double> mean_error = 0;
    for (int trial = 0; trial < trials; ++trial)
    {
        Ciphertext encrypted = s.encrypt(values, scale);
        s.evaluator.rotate_vector_inplace(encrypted, 1, keys);
        // Fresh encryption noise varies between trials and shrinks in the mean by about the square
        // root of 8, while an error fixed by the shared key would remain in full.
        mean_error += (s.decrypt(encrypted)[0] - values[1]) / static_cast<double>(trials);
    }
    EXPECT_LT(std::abs(mean_error), 0.03);
}

// Forty 60-bit primes: long key-switching sums of products near 2^122, reduced on the way.
TEST(EngineKeySwitchNoiseTest, ManyLargePrimes)
{
    // Forty data primes and one special prime make 41 * 60 = 2460 bits, far beyond what the
    // standard security levels permit at degree 1024, hence sec_level_type::none.
    CkksSetup s(1024, std::vector<int>(41, 60), sec_level_type::none);
    RelinKeys relin_keys;
    s.keygen.create_relin_keys(relin_keys);
    GaloisKeys galois_keys;
    s.keygen.create_galois_keys(std::vector<int>{ 1 }, galois_keys);
    const Values a = random_values(512, 1.0, 12);
    const double scale = std::pow(2.0, 40);
    Ciphertext encrypted = s.encrypt(a, scale);
    Ciphertext result;
    s.evaluator.rotate_vector(encrypted, 1, galois_keys, result);
    EXPECT_LT(max_error(s.decrypt(result), rotated(a, 1)), 1e-4);
    // result still holds the rotated ciphertext and is overwritten. No rescale follows, so
    // decoding happens at scale 2^80.
    s.evaluator.square(encrypted, result);
    s.evaluator.relinearize_inplace(result, relin_keys);
    EXPECT_LT(max_error(s.decrypt(result), apply(a, a, times)), 1e-4);
}
