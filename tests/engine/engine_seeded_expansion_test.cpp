/*
 * Pins three deterministic computations to fixed values: the id of a parameter set, the byte
 * stream grown from a seed, and the residues sampled from that stream. The sampler draws from the
 * generator, so a broken stream is likely to fail the sampler test as well. There, a polynomial is
 * expanded from the shared seed and condensed to one digest, which lets a short string stand for
 * thousands of words. Each expansion starts a fresh generator, so the tests share no running state
 * and can run in any order.
 */
#include "engine_test_util.h"
#include "seal/util/blake2.h"
#include "seal/util/polyarith.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <string>

// SEAL's hashes and seed expansion, checked against values that SEAL 4.4.3 computed.
using namespace seal;

namespace
{
    std::string hex(const void *data, std::size_t size)
    {
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
        {
            // Two digits and the terminating null that snprintf writes; the fixed width keeps
            // leading zeros, so byte 0x0c gives "0c".
            char digits[3];
            std::snprintf(digits, sizeof(digits), "%02x", static_cast<const std::uint8_t *>(data)[i]);
            text += digits;
        }
        return text;
    }

    // Hashes the words as they lie in memory, 8 bytes each, so the digest depends on the host's
    // byte order as well as on the values.
    std::string digest_of(const std::vector<std::uint64_t> &words)
    {
        std::uint8_t digest[util::blake2b_256_bytes];
        util::blake2b_256(words.data(), 8 * words.size(), digest);
        return hex(digest, sizeof(digest));
    }

    const prng_seed_type example_seed = { 1, 2, 3, 4, 5, 6, 7, 8 };

    // Returns one run of n residues per prime, in the order of the primes: the values for prime i
    // start at index i * n.
    std::vector<std::uint64_t> expand(const std::vector<std::uint64_t> &primes, std::size_t n)
    {
        std::vector<Modulus> moduli(primes.begin(), primes.end());
        Blake2xbPRNG generator(example_seed);
        std::vector<std::uint64_t> polynomial(n * primes.size());
        util::sample_uniform(generator, n, moduli.data(), moduli.size(), polynomial.data());
        return polynomial;
    }
} // namespace

TEST(EngineSealHashTest, ParmsIdIsSealsBlake2bDigest)
{
    struct Case
    {
        std::size_t degree;
        std::vector<std::uint64_t> primes;
        parms_id_type expected;
    };
    // Within a degree, each entry drops the last prime of the one before. The first three are also
    // the levels of the context built below, which looks them up by index, so they must stay first
    // and in this order.
    const std::vector<Case> cases = {
        { 4096,
          { 1099511390209, 1032193, 1099511480321 },
          { 0x0c361ba09bc0f498, 0x93f53c9e21f5d55e, 0x8194e9020fcbfa3b, 0x9e656394184dd11d } },
        { 4096,
          { 1099511390209, 1032193 },
          { 0xb5f9f64da099cdf8, 0x24c6c07f5a714b36, 0x7e0c2914fc19d201, 0xdc26b3b897dced9a } },
        { 4096, { 1099511390209 }, { 0x35553e5ae298ff33, 0x78201824c5d21893, 0xfb94ebbbd1e7a075, 0x2e8ac6f80509ff90 } },
        { 8192,
          { 1152921504606748673, 1099510890497, 1099511480321, 1152921504606830593 },
          { 0xcfda86153fdda8e2, 0xbab3261f59a402ac, 0xae8fe2601f0b6e53, 0xddc508ab0e037ff5 } },
        { 8192,
          { 1152921504606748673, 1099510890497, 1099511480321 },
          { 0x12a009457dbf8b0f, 0x6364d5f3d4c92b3c, 0x96a841ccd88e440c, 0x1255677018089458 } },
        { 8192,
          { 1152921504606748673, 1099510890497 },
          { 0xdc264f695a81d156, 0x890465c10f20b410, 0xf03d86f8bc932745, 0x2e67b09e17d4a44c } },
        // Parameters alone, which no context accepts.
        { 8, { 17, 97 }, { 0x37ab91d9dc41d433, 0xa5e06d35d1536a8e, 0x3522051acf2f4550, 0x4ac8e5d7d9a115d5 } },
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.primes.size());
        EncryptionParameters parms(scheme_type::ckks);
        parms.set_poly_modulus_degree(c.degree);
        parms.set_coeff_modulus(std::vector<Modulus>(c.primes.begin(), c.primes.end()));
        EXPECT_EQ(parms.parms_id(), c.expected);
    }

    // The context's levels take their ids by the same rule.
    EncryptionParameters parms(scheme_type::ckks);
    parms.set_poly_modulus_degree(4096);
    parms.set_coeff_modulus(std::vector<Modulus>{ 1099511390209, 1032193, 1099511480321 });
    // The primes have 40, 20 and 40 bits, 100 in total, which fits the 109 bits that 128-bit
    // security allows at degree 4096.
    SEALContext context(parms, true, sec_level_type::tc128);
    ASSERT_TRUE(context.parameters_set());
    // The key level holds all three primes, the first data level drops the last of them, and the
    // last level keeps one.
    EXPECT_EQ(context.key_parms_id(), cases[0].expected);
    EXPECT_EQ(context.first_parms_id(), cases[1].expected);
    EXPECT_EQ(context.last_parms_id(), cases[2].expected);
}

TEST(EngineSealHashTest, Blake2xbStreamIsSeals)
{
    Blake2xbPRNG generator(example_seed);
    // One 4096-byte block and 32 bytes of the next, so the checks below can compare both sides of
    // the boundary.
    std::vector<seal_byte> stream(4128);
    // Requests of odd sizes cross the 4096-byte blocks as one stream.
    for (std::size_t done = 0; done < stream.size();)
    {
        // The requests are 1000, 1006, 1004, 1000 and 118 bytes; the last starts at 4010 and runs
        // across the boundary at 4096.
        const std::size_t piece = std::min<std::size_t>(1000 + done % 7, stream.size() - done);
        generator.generate(piece, stream.data() + done);
        done += piece;
    }
    EXPECT_EQ(hex(stream.data(), 32), "3984716049ea22d4f590de50b2754c4c00597ab596e217ce34399b37770b2813");
    EXPECT_EQ(hex(stream.data() + 4064, 32), "cc723a62c4a35ef7e6784a77d5612ce48b664c62619c1956e38f27040c85f46e");
    EXPECT_EQ(hex(stream.data() + 4096, 32), "463a034a88ee479600bb040a07caccfbb483419ca15770276c80902d468b2ab2");

    // A new generator with the same seed starts the stream again, so a single request must give
    // the same bytes as the pieces did.
    Blake2xbPRNG whole(example_seed);
    std::vector<seal_byte> at_once(stream.size());
    whole.generate(at_once.size(), at_once.data());
    EXPECT_EQ(at_once, stream);
}

TEST(EngineSealHashTest, UniformSamplerIsSeals)
{
    struct Case
    {
        std::size_t degree;
        std::vector<std::uint64_t> primes;
        // Per prime index, its first four values.
        std::vector<std::pair<std::size_t, std::vector<std::uint64_t>>> first_values;
        // Covers the whole polynomial, while first_values helps locate a mismatch and may list
        // some of the primes or none.
        std::string digest;
    };
    const std::vector<Case> cases = {
        { 4096,
          { 1099511390209, 1032193, 1099511480321 },
          { { 0, { 319408341324, 854257960063, 557461430555, 810283954473 } },
            { 1, { 736051, 292861, 729717, 803815 } },
            { 2, { 803888864463, 2325396888, 336768944693, 737530188685 } } },
          "ffa074fa587ef288d5b82d4344838bb3bcde96f025fbcbe9b0db58cb27623054" },
        { 8192,
          { 1152921504606748673, 1099510890497, 1099511480321, 1152921504606830593 },
          { { 0, { 298058126232716332, 886212635406930161, 1015529377914181876, 227444387844241715 } },
            { 3, { 81645733899481458, 745063772606812646, 42278143513397281, 34759706608255837 } } },
          "66624c17047ccac296c7c1e13da785799d88581734a76c82fb189c78e9256e69" },
        // Just above 2^60: words 34, 36 and 52 are rejected and replaced by stream words 4096, 4097 and 4098.
        { 4096,
          { 1152921504606904321 },
          {},
          "0c346b82fc516535cf88eed6226df01ea03ca5a9a8a94ab84540065c7ff12967" },
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.digest);
        const std::vector<std::uint64_t> polynomial = expand(c.primes, c.degree);
        for (const auto &[prime, values] : c.first_values)
        {
            // For prime 3 at degree 8192 this compares indices 24576 to 24579.
            EXPECT_EQ(std::vector<std::uint64_t>(
                          polynomial.begin() + static_cast<std::ptrdiff_t>(prime * c.degree),
                          polynomial.begin() + static_cast<std::ptrdiff_t>(prime * c.degree + 4)),
                      values);
        }
        EXPECT_EQ(digest_of(polynomial), c.digest);
    }
    // Sixteen times this prime is just over 2^64, so only fifteen whole multiples fit in a word,
    // and reducing the words above them would favour small residues. The three positions pin where
    // replacements come from: after the first 4096 stream words, in order of rejection. Redrawing
    // on the spot would shift the values that follow.
    const std::vector<std::uint64_t> rejected = expand({ 1152921504606904321 }, 4096);
    EXPECT_EQ(rejected[34], 40123860840933219u);
    EXPECT_EQ(rejected[36], 1066347605224790128u);
    EXPECT_EQ(rejected[52], 1039330177525420327u);
}
