/*
 * Checks the CKKS encoder against the mathematical definition of its slots, then through round
 * trips with and without encryption, and finally its error messages. The slot test undoes the NTT
 * of an encoded plaintext and evaluates the resulting polynomial directly at roots of unity, so it
 * does not depend on decode being right. CkksSetup supplies the context, encoder, encryptor and
 * decryptor, and a new one is built in each test.
 */
#include "engine_test_util.h"
#include <gtest/gtest.h>
#include <numbers>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::max_error;
using engine_test::message_of;
using engine_test::random_values;

namespace
{
    // Centred coefficients of an NTT-form plaintext whose values fit the first prime.
    std::vector<double> small_coefficients(const SEALContext &context, const Plaintext &plain)
    {
        // The plaintext stores n residues per prime, one prime after another, so the first n words
        // are the residues modulo the first prime. They determine a coefficient only while its
        // magnitude stays below q / 2.
        auto level = context.get_context_data(plain.parms_id());
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::uint64_t q = level->parms().coeff_modulus()[0].value();
        std::vector<std::uint64_t> block(plain.data(), plain.data() + n);
        util::inverse_ntt_negacyclic_harvey(block.data(), level->small_ntt_tables()[0]);
        std::vector<double> result(n);
        for (std::size_t k = 0; k < n; ++k)
        {
            // Residues above q / 2 stand for negative numbers: q - 3 becomes -3. Subtracting as
            // integers first keeps small magnitudes exact in a double.
            result[k] = block[k] > q / 2 ? -static_cast<double>(q - block[k]) : static_cast<double>(block[k]);
        }
        return result;
    }

    // p(psi^e) with psi = exp(i pi / n), straight from the definition.
    std::complex<double> evaluate(const std::vector<double> &coefficients, std::uint64_t exponent)
    {
        const std::size_t n = coefficients.size();
        std::complex<double> sum = 0;
        for (std::size_t k = 0; k < n; ++k)
        {
            // Since psi^(2n) = 1, the exponent is reduced modulo 2n, which keeps the angle below 2
            // pi and the sine and cosine accurate. For n = 4096, exponent 3 and k = 4095, 12285
            // becomes 4093.
            const double angle = std::numbers::pi * static_cast<double>((exponent * k) % (2 * n)) / static_cast<double>(n);
            sum += coefficients[k] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        return sum;
    }
} // namespace

class EngineEncoderTest : public ::testing::TestWithParam<std::size_t>
{};

TEST_P(EngineEncoderTest, SlotsAreTheCanonicalEmbeddingAtPowersOfThree)
{
    const std::size_t n = GetParam();
    // The 140 modulus bits are over the tc128 limit at degree 4096, so the security check is
    // switched off.
    CkksSetup setup(n, { 50, 40, 50 }, sec_level_type::none);
    const double scale = std::pow(2.0, 30);
    const auto values = random_values(n / 2, 4.0, 1);
    Plaintext plain;
    setup.encoder.encode(values, scale, plain);
    EXPECT_EQ(plain.parms_id(), setup.context.first_parms_id());
    EXPECT_EQ(plain.scale(), scale);

    const auto coefficients = small_coefficients(setup.context, plain);
    const std::uint64_t m = 2 * n;
    std::uint64_t exponent = 1;
    // Slot j belongs to the exponent 3^j modulo 2n: for n = 4096, slot 8 uses 6561 and slot 9 uses
    // 19683 - 16384 = 3299. Each evaluation walks all n coefficients, so only 40 slots are checked
    // this way; the decode below covers the rest.
    for (std::size_t j = 0; j < 40; ++j)
    {
        const std::complex<double> slot = evaluate(coefficients, exponent) / scale;
        EXPECT_LT(std::abs(slot - values[j]), 1e-6) << "slot " << j;
        // The conjugate root holds the conjugate value: the polynomial is real.
        EXPECT_LT(std::abs(evaluate(coefficients, m - exponent) / scale - std::conj(values[j])), 1e-6);
        exponent = (exponent * 3) % m;
    }

    std::vector<std::complex<double>> decoded;
    setup.encoder.decode(plain, decoded);
    EXPECT_LT(max_error(decoded, values), 1e-6);
}

TEST_P(EngineEncoderTest, EncryptDecryptStaysWithinNoise)
{
    const std::size_t n = GetParam();
    CkksSetup setup(n, { 50, 40, 50 }, sec_level_type::none);
    const auto values = random_values(n / 2, 10.0, 2);
    const double scale = std::pow(2.0, 40);
    auto encrypted = setup.encrypt(values, scale);
    EXPECT_EQ(encrypted.size(), 2u);
    EXPECT_EQ(encrypted.scale(), scale);
    EXPECT_TRUE(encrypted.is_ntt_form());
    // A transparent ciphertext has nothing but zeros after its first polynomial and could be read
    // without the secret key.
    EXPECT_FALSE(encrypted.is_transparent());
    EXPECT_LT(max_error(setup.decrypt(encrypted), values), 1e-5);

    // At the last level too.
    auto low = setup.encrypt(values, std::pow(2.0, 30), setup.context.last_parms_id());
    // Of the three primes only the 50-bit one is left here. At scale 2^30 the same absolute noise
    // weighs 1024 times more than at 2^40, hence the looser tolerance.
    EXPECT_EQ(low.coeff_modulus_size(), 1u);
    EXPECT_LT(max_error(setup.decrypt(low), values), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(EngineDegrees, EngineEncoderTest, ::testing::Values(4096, 8192, 16384));

TEST(EngineEncoderScalarTest, ScalarAndShortVectorForms)
{
    CkksSetup setup(4096, { 50, 40, 50 }, sec_level_type::none);
    const double scale = std::pow(2.0, 35);
    const std::size_t slots = setup.encoder.slot_count();
    ASSERT_EQ(slots, 2048u);
    Plaintext plain;
    std::vector<double> decoded;

    setup.encoder.encode(-2.75, scale, plain);
    setup.encoder.decode(plain, decoded);
    ASSERT_EQ(decoded.size(), slots);
    for (double v : decoded)
    {
        ASSERT_NEAR(v, -2.75, 1e-8);
    }

    // An equal imaginary part in all slots is not a constant polynomial: this value corresponds to
    // 1.5 - (0.5 / sqrt(2)) (X^(n/4) + X^(3n/4)), before scaling.
    setup.encoder.encode(std::complex<double>(1.5, -0.5), scale, plain);
    std::vector<std::complex<double>> decoded_complex;
    setup.encoder.decode(plain, decoded_complex);
    EXPECT_LT(max_error(decoded_complex, std::vector<std::complex<double>>(slots, { 1.5, -0.5 })), 1e-8);

    // The cast selects the integer overload, which takes no scale and leaves it at exactly 1.
    setup.encoder.encode(std::int64_t(-7), plain);
    EXPECT_EQ(plain.scale(), 1.0);
    setup.encoder.decode(plain, decoded);
    EXPECT_NEAR(decoded[100], -7.0, 1e-9);

    setup.encoder.encode(std::vector<double>{ 1.0, 2.0, 3.0 }, setup.context.last_parms_id(), scale, plain);
    EXPECT_EQ(plain.parms_id(), setup.context.last_parms_id());
    setup.encoder.decode(plain, decoded);
    EXPECT_NEAR(decoded[2], 3.0, 1e-6);
    // Slots beyond the end of a short input vector are filled with zeros.
    for (std::size_t i = 3; i < slots; ++i)
    {
        ASSERT_NEAR(decoded[i], 0.0, 1e-6);
    }
}

TEST(EngineEncoderScalarTest, CoefficientsBeyondSixtyFourBits)
{
    // At scale 2^100 the coefficients need several primes of the level.
    CkksSetup setup(4096, { 50, 40, 40, 40 }, sec_level_type::none);
    // The first level keeps the primes of 50, 40 and 40 bits, so 130 bits of modulus leave about
    // 30 bits above the scale for the values and their sign.
    const double scale = std::pow(2.0, 100);
    const auto values = random_values(2048, 3.0, 3);
    Plaintext plain;
    setup.encoder.encode(values, scale, plain);
    std::vector<std::complex<double>> decoded;
    setup.encoder.decode(plain, decoded);
    EXPECT_LT(max_error(decoded, values), 1e-9);
    auto encrypted = setup.encrypt(values, scale);
    EXPECT_LT(max_error(setup.decrypt(encrypted), values), 1e-9);

    setup.encoder.encode(-1.25, scale, plain);
    setup.encoder.decode(plain, decoded);
    EXPECT_NEAR(decoded[5].real(), -1.25, 1e-12);
}

TEST(EngineEncoderScalarTest, Errors)
{
    CkksSetup setup(4096, { 40, 20, 40 });
    Plaintext plain;
    const auto first = setup.context.first_parms_id();
    EXPECT_EQ(message_of([&] { setup.encoder.encode(std::vector<double>(2049, 1.0), first, 1e6, plain); }),
              "values_size is too large");
    // The first level has 40 + 20 = 60 modulus bits, and 2^59 is itself a 60-bit number, so it
    // leaves no room.
    EXPECT_EQ(message_of([&] { setup.encoder.encode(std::vector<double>{ 1.0 }, first, std::pow(2.0, 59), plain); }),
              "scale out of bounds");
    // NaN compares false with everything, so a plain test for scale <= 0 would not catch it.
    for (double scale : { 0.0, -1.0, std::nan(""), HUGE_VAL })
    {
        EXPECT_EQ(message_of([&] { setup.encoder.encode(std::vector<double>{ 1.0 }, first, scale, plain); }),
                  "scale out of bounds");
        EXPECT_EQ(message_of([&] { setup.encoder.encode(1.0, first, scale, plain); }), "scale out of bounds");
    }
    // The scale 2^40 is allowed at this level; it is the product, about 2^140, that exceeds the
    // 60-bit modulus.
    EXPECT_EQ(message_of([&] { setup.encoder.encode(std::vector<double>{ 1e30 }, first, std::pow(2.0, 40), plain); }),
              "encoded values are too large");
    EXPECT_EQ(message_of([&] { setup.encoder.encode(std::vector<double>{ std::nan("") }, first, 1e6, plain); }),
              "encoded values are too large");
    EXPECT_EQ(message_of([&] { setup.encoder.encode(1e30, first, std::pow(2.0, 40), plain); }),
              "encoded value is too large");
    // With three primes the key and first levels differ, so the made-up id is the one used;
    // neither choice names a level of the chain.
    EXPECT_EQ(message_of([&] { setup.encoder.encode(1.0, setup.context.key_parms_id() == first ? parms_id_zero : parms_id_type{ 1, 2, 3, 4 }, 1e6, plain); }),
              "parms_id is not valid for encryption parameters");

    std::vector<double> decoded;
    EXPECT_EQ(message_of([&] { setup.encoder.decode(Plaintext(), decoded); }), "plain is not in NTT form");
    Ciphertext encrypted;
    EXPECT_EQ(message_of([&] { setup.encryptor->encrypt(Plaintext(), encrypted); }),
              "plain is not valid for encryption parameters");
    Plaintext decrypted;
    EXPECT_EQ(message_of([&] { setup.decryptor.decrypt(Ciphertext(), decrypted); }),
              "encrypted is not valid for encryption parameters");
}
