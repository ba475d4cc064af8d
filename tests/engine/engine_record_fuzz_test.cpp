/*
 * Builds one small CKKS setup, saves seven kinds of object in three compression modes, and feeds
 * damaged copies of those bytes back to the matching load. A table of type-erased save and load
 * functions lets one loop treat the kinds alike. One random generator drives the whole run, so the
 * damage done in any round depends on every draw before it. Loading alternates between a buffer
 * and a stream, and an object that loads is saved once more to show that it is usable.
 */
#include "engine_test_util.h"
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <sstream>

// Saved records of every kind and mode, mutated deterministically: a load either succeeds or refuses with
// std::logic_error (std::invalid_argument for arguments); it never crashes, and what loads saves again.
using namespace seal;
using engine_test::CkksSetup;
using engine_test::random_values;

namespace
{
    using Bytes = std::string;

    template <typename T>
    Bytes saved(const T &object, compr_mode_type mode)
    {
        std::ostringstream out;
        object.save(out, mode);
        return out.str();
    }

    // Overwrites eight bytes in host byte order and never grows the record. A word that would not
    // fit is dropped: with 10 bytes and offset 8, 16 exceeds 10 and nothing is written.
    void put_u64(Bytes &bytes, std::size_t offset, std::uint64_t value)
    {
        if (offset + 8 <= bytes.size())
        {
            std::memcpy(bytes.data() + offset, &value, 8);
        }
    }

    class Mutator
    {
    public:
        explicit Mutator(unsigned seed) : rng_(seed)
        {}

        // Takes the record by value, so the caller's good copy survives each round. The record
        // must be longer than 32 bytes, because the overwriting case subtracts a length of up to
        // 32 from an unsigned size.
        Bytes mutate(Bytes bytes, std::uint64_t degree)
        {
            const std::size_t size = bytes.size();
            // Draws 0 to 6; 6 has no label of its own and lands in the default case.
            switch (pick(7))
            {
            case 0: // one bit
                bytes[pick(size)] ^= static_cast<char>(1u << pick(8));
                break;
            case 1: // one byte, mostly in the fields before the data
                bytes[pick(std::min<std::size_t>(size, 256))] = static_cast<char>(pick(256));
                break;
            case 2: // a field-sized word at a field's place
            {
                const std::uint64_t values[] = { 0,      1,           2,          3,          16,         17,
                                                 degree, degree * 3,  size,       size - 1,   size + 1,   1u << 31,
                                                 ~0ull,  1ull << 63,  1ull << 40, 0x3ff0000000000000ull };
                // Offsets are multiples of 8, from 0 to 312 once the record has 320 bytes or more.
                // Shorter records narrow the range, so the word stays inside.
                put_u64(bytes, 8 * pick(std::min<std::size_t>(size, 320) / 8), values[pick(std::size(values))]);
                break;
            }
            case 3: // cut
                // The new length is below the old one and may be 0, so loading from an empty input
                // is covered too.
                bytes.resize(pick(size));
                break;
            case 4: // more at the end
                bytes += Bytes(1 + pick(64), static_cast<char>(pick(256)));
                break;
            case 5: // a stretch overwritten with another part of the record
            {
                const std::size_t length = 1 + pick(32);
                const std::size_t from = pick(size - length);
                const std::size_t to = pick(size - length);
                // Source and target may overlap, which memmove allows and memcpy does not. Both
                // starts are below size - length, so neither stretch runs past the end.
                std::memmove(bytes.data() + to, bytes.data() + from, length);
                break;
            }
            default: // several bytes anywhere
                for (std::size_t i = 0, count = 1 + pick(8); i < count; ++i)
                {
                    bytes[pick(size)] = static_cast<char>(pick(256));
                }
                break;
            }
            // Often the header's size follows, so that the change reaches the body.
            if (pick(2) == 0)
            {
                put_u64(bytes, 8, bytes.size());
            }
            return bytes;
        }

    private:
        std::size_t pick(std::size_t bound)
        {
            // A bound of 0 would make bound - 1 wrap to the largest value, so it yields 0 without
            // drawing from the generator.
            return bound ? std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng_) : 0;
        }

        std::mt19937_64 rng_;
    };

    // Loads from a buffer or a stream; a refusal is fine, anything else fails the test.
    template <typename T, typename Load>
    void load_mutated(const Bytes &bytes, bool from_stream, Load &&load)
    {
        T object;
        try
        {
            if (from_stream)
            {
                std::istringstream in(bytes);
                load(object, in);
            }
            else
            {
                load(object, reinterpret_cast<const seal_byte *>(bytes.data()), bytes.size());
            }
        }
        catch (const std::logic_error &)
        {
            // std::invalid_argument derives from std::logic_error and is caught here as well. Any
            // other exception type leaves the function, and the test framework reports it as a
            // failure.
            return;
        }
        std::ostringstream out;
        object.save(out, compr_mode_type::none);
        EXPECT_TRUE(out.good());
    }
} // namespace

TEST(EngineRecordFuzzTest, MutatedRecordsAreRefusedOrLoad)
{
    // Degree 1024 with 85 bits of primes is far above the 27 bits that the 128-bit level permits,
    // so the security check has to be off.
    CkksSetup setup(1024, { 30, 25, 30 }, sec_level_type::none);
    Plaintext plain;
    setup.encoder.encode(random_values(8, 1.0, 1), std::pow(2.0, 25), plain);
    const Ciphertext encrypted = setup.encrypt(random_values(8, 1.0, 2), std::pow(2.0, 25));
    RelinKeys relin_keys;
    setup.keygen.create_relin_keys(relin_keys);
    const auto seeded_public_key = setup.keygen.create_public_key();
    const auto seeded_galois_keys = setup.keygen.create_galois_keys(std::vector<int>{ 1 });
    const SEALContext &context = setup.context;

    // Both adapters forward either one stream or a pointer and a size, so load_mutated needs no
    // knowledge of which types want a context.
    auto in_context = [&context](auto &object, auto &&...input) { object.load(context, input...); };
    auto alone = [](auto &object, auto &&...input) { object.load(input...); };
    struct Kind
    {
        const char *name;
        std::function<Bytes(compr_mode_type)> save;
        std::function<void(const Bytes &, bool)> load;
    };
    // The lambdas hold references to the objects above and must not outlive this test. The seeded
    // entries save what the key generator returned but load into the ordinary key types.
    const std::vector<Kind> kinds = {
        { "parameters", [&](auto mode) { return saved(setup.parms, mode); },
          [&](const Bytes &b, bool s) { load_mutated<EncryptionParameters>(b, s, alone); } },
        { "plaintext", [&](auto mode) { return saved(plain, mode); },
          [&](const Bytes &b, bool s) { load_mutated<Plaintext>(b, s, in_context); } },
        { "ciphertext", [&](auto mode) { return saved(encrypted, mode); },
          [&](const Bytes &b, bool s) { load_mutated<Ciphertext>(b, s, in_context); } },
        { "secret key", [&](auto mode) { return saved(setup.secret_key, mode); },
          [&](const Bytes &b, bool s) { load_mutated<SecretKey>(b, s, in_context); } },
        { "seeded public key", [&](auto mode) { return saved(seeded_public_key, mode); },
          [&](const Bytes &b, bool s) { load_mutated<PublicKey>(b, s, in_context); } },
        { "relinearization keys", [&](auto mode) { return saved(relin_keys, mode); },
          [&](const Bytes &b, bool s) { load_mutated<RelinKeys>(b, s, in_context); } },
        { "seeded Galois keys", [&](auto mode) { return saved(seeded_galois_keys, mode); },
          [&](const Bytes &b, bool s) { load_mutated<GaloisKeys>(b, s, in_context); } },
    };
    // Shared by all kinds and modes: adding a kind or changing the number of rounds changes the
    // mutations of everything that comes after it.
    Mutator mutator(20240601);
    for (const Kind &kind : kinds)
    {
        for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
        {
            SCOPED_TRACE(::testing::Message() << kind.name << ", mode " << static_cast<int>(mode));
            const Bytes good = kind.save(mode);
            for (int round = 0; round < 300; ++round)
            {
                // Even rounds load from the buffer, odd ones from a stream. The degree passed here
                // has to match the setup's, or the degree-based field values lose their point.
                kind.load(mutator.mutate(good, 1024), round % 2 == 1);
            }
        }
    }
}
