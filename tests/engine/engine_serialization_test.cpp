#include "address_space_limit.h"
#include "crafted_zstd_records.h"
#include "engine_test_util.h"
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <sstream>

using namespace seal;
using engine_test::address_space_limit_works;
using engine_test::CkksSetup;
using engine_test::mebibytes;
using engine_test::message_of;
using engine_test::random_values;
using engine_test::stays_within_address_space;

namespace
{
    using Bytes = std::vector<seal_byte>;

    template <typename T>
    Bytes save_bytes(const T &object, compr_mode_type mode)
    {
        std::stringstream stream;
        const auto written = object.save(stream, mode);
        const std::string text = stream.str();
        EXPECT_EQ(written, static_cast<std::streamoff>(text.size()));
        EXPECT_EQ(object.save_size(mode), written);
        Bytes bytes(text.size());
        std::memcpy(bytes.data(), text.data(), text.size());
        return bytes;
    }

    void put_u64(Bytes &bytes, std::size_t offset, std::uint64_t value)
    {
        std::memcpy(bytes.data() + offset, &value, 8);
    }

    std::uint64_t get_u64(const Bytes &bytes, std::size_t offset)
    {
        std::uint64_t value;
        std::memcpy(&value, bytes.data() + offset, 8);
        return value;
    }

    bool same(const Ciphertext &a, const Ciphertext &b)
    {
        return a.parms_id() == b.parms_id() && a.size() == b.size() && a.scale() == b.scale() &&
               a.is_ntt_form() == b.is_ntt_form() && a.dyn_array().size() == b.dyn_array().size() &&
               std::equal(a.dyn_array().cbegin(), a.dyn_array().cend(), b.dyn_array().cbegin());
    }

    bool same(const KSwitchKeys &a, const KSwitchKeys &b)
    {
        if (a.parms_id() != b.parms_id() || a.data().size() != b.data().size())
        {
            return false;
        }
        for (std::size_t i = 0; i < a.data().size(); ++i)
        {
            if (a.data()[i].size() != b.data()[i].size())
            {
                return false;
            }
            for (std::size_t j = 0; j < a.data()[i].size(); ++j)
            {
                if (!same(a.data()[i][j].data(), b.data()[i][j].data()))
                {
                    return false;
                }
            }
        }
        return true;
    }

    // Ciphertext body offsets after the 16-byte header.
    constexpr std::size_t ct_size_offset = 16 + 32 + 1;
    constexpr std::size_t ct_degree_offset = ct_size_offset + 8;
    constexpr std::size_t ct_scale_offset = ct_degree_offset + 16;
    constexpr std::size_t ct_data_offset = ct_scale_offset + 8;

    class EngineSerializationTest : public ::testing::Test
    {
    protected:
        EngineSerializationTest() : setup_(4096, { 36, 30, 36 })
        {
            encrypted_ = setup_.encrypt(random_values(2048, 1.0, 1), std::pow(2.0, 30));
        }

        // Loading the bytes fails with a logic_error and leaves the target as it was.
        void expect_refused(const Bytes &bytes)
        {
            Ciphertext target = setup_.encrypt(random_values(2048, 1.0, 2), std::pow(2.0, 30));
            const Ciphertext before = target;
            EXPECT_THROW(target.load(setup_.context, bytes.data(), bytes.size()), std::logic_error);
            std::stringstream stream(std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
            stream.exceptions(std::ios::failbit | std::ios::badbit);
            EXPECT_THROW(target.load(setup_.context, stream), std::logic_error);
            EXPECT_EQ(stream.exceptions(), std::ios::failbit | std::ios::badbit);
            EXPECT_TRUE(same(target, before));
        }

        CkksSetup setup_;
        Ciphertext encrypted_;
    };
} // namespace

TEST_F(EngineSerializationTest, RoundTripsAreExactInEveryMode)
{
    RelinKeys relin_keys;
    setup_.keygen.create_relin_keys(relin_keys);
    GaloisKeys galois_keys;
    setup_.keygen.create_galois_keys(std::vector<int>{ 0, 1, -3 }, galois_keys);
    Plaintext plain;
    setup_.encoder.encode(random_values(100, 2.0, 3), std::pow(2.0, 25), plain);

    for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
    {
        SCOPED_TRACE(static_cast<int>(mode));
        EncryptionParameters parms;
        const Bytes parms_bytes = save_bytes(setup_.parms, mode);
        EXPECT_EQ(parms.load(parms_bytes.data(), parms_bytes.size()), static_cast<std::streamoff>(parms_bytes.size()));
        EXPECT_EQ(parms, setup_.parms);
        EXPECT_EQ(parms.coeff_modulus(), setup_.parms.coeff_modulus());

        Ciphertext ct;
        const Bytes ct_bytes = save_bytes(encrypted_, mode);
        ct.load(setup_.context, ct_bytes.data(), ct_bytes.size());
        EXPECT_TRUE(same(ct, encrypted_));

        Plaintext pt;
        const Bytes pt_bytes = save_bytes(plain, mode);
        pt.load(setup_.context, pt_bytes.data(), pt_bytes.size());
        EXPECT_EQ(pt, plain);
        EXPECT_EQ(pt.scale(), plain.scale());

        SecretKey sk;
        const Bytes sk_bytes = save_bytes(setup_.secret_key, mode);
        sk.load(setup_.context, sk_bytes.data(), sk_bytes.size());
        EXPECT_EQ(sk.data(), setup_.secret_key.data());

        PublicKey pk;
        const Bytes pk_bytes = save_bytes(setup_.public_key, mode);
        pk.load(setup_.context, pk_bytes.data(), pk_bytes.size());
        EXPECT_TRUE(same(pk.data(), setup_.public_key.data()));

        RelinKeys rk;
        const Bytes rk_bytes = save_bytes(relin_keys, mode);
        rk.load(setup_.context, rk_bytes.data(), rk_bytes.size());
        EXPECT_TRUE(same(rk, relin_keys));

        GaloisKeys gk;
        const Bytes gk_bytes = save_bytes(galois_keys, mode);
        std::stringstream stream(std::string(reinterpret_cast<const char *>(gk_bytes.data()), gk_bytes.size()));
        EXPECT_EQ(gk.load(setup_.context, stream), static_cast<std::streamoff>(gk_bytes.size()));
        EXPECT_TRUE(same(gk, galois_keys));
        EXPECT_EQ(gk.size(), 3u);

        // The header: magic, header size, version, compression mode, reserved, total size.
        EXPECT_EQ(static_cast<std::uint8_t>(ct_bytes[2]), 16u);
        EXPECT_EQ(static_cast<std::uint8_t>(ct_bytes[5]), static_cast<std::uint8_t>(mode));
        EXPECT_EQ(get_u64(ct_bytes, 8), ct_bytes.size());
    }

    // Loaded keys work.
    Ciphertext rotated;
    GaloisKeys loaded;
    const Bytes bytes = save_bytes(galois_keys, compr_mode_type::zstd);
    loaded.load(setup_.context, bytes.data(), bytes.size());
    setup_.evaluator.rotate_vector(encrypted_, 1, loaded, rotated);
    const auto values = random_values(2048, 1.0, 1);
    EXPECT_LT(std::abs(setup_.decrypt(rotated)[0] - values[1]), 1e-3);
}

TEST_F(EngineSerializationTest, SaveIntoTooSmallBufferFails)
{
    const Bytes bytes = save_bytes(encrypted_, compr_mode_type::none);
    Bytes small(bytes.size() - 1);
    EXPECT_EQ(message_of([&] { encrypted_.save(small.data(), small.size(), compr_mode_type::none); }),
              "insufficient size");
}

TEST_F(EngineSerializationTest, TruncatedAndResizedBlobs)
{
    for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zstd, compr_mode_type::zlib })
    {
        const Bytes bytes = save_bytes(encrypted_, mode);
        for (std::size_t length : { std::size_t(0), std::size_t(10), std::size_t(16), std::size_t(60),
                                    bytes.size() / 2, bytes.size() - 1 })
        {
            SCOPED_TRACE(length);
            expect_refused(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
        }
        Bytes longer = bytes;
        put_u64(longer, 8, bytes.size() + 8);
        longer.resize(bytes.size() + 8);
        expect_refused(longer); // trailing bytes inside the object
        Bytes shorter = bytes;
        put_u64(shorter, 8, bytes.size() - 8);
        expect_refused(shorter);
        Bytes tiny = bytes;
        put_u64(tiny, 8, 3);
        expect_refused(tiny);
    }
}

TEST_F(EngineSerializationTest, HostileHeadersAndFields)
{
    const Bytes good = save_bytes(encrypted_, compr_mode_type::none);
    struct Case
    {
        const char *name;
        std::function<void(Bytes &)> corrupt;
    };
    const std::uint64_t q0 = setup_.parms.coeff_modulus()[0].value();
    const std::vector<Case> cases = {
        { "magic", [](Bytes &b) { b[0] = seal_byte{ 0 }; } },
        { "header size", [](Bytes &b) { b[2] = seal_byte{ 17 }; } },
        { "version", [](Bytes &b) { b[3] = seal_byte{ 9 }; } },
        { "compression mode", [](Bytes &b) { b[5] = seal_byte{ 7 }; } },
        { "reserved", [](Bytes &b) { b[6] = seal_byte{ 1 }; } },
        { "huge total size", [](Bytes &b) { put_u64(b, 8, std::uint64_t(1) << 62); } },
        { "huge polynomial count", [](Bytes &b) { put_u64(b, ct_size_offset, std::uint64_t(1) << 40); } },
        { "size one", [](Bytes &b) { put_u64(b, ct_size_offset, 1); } },
        { "more polynomials than stored", [](Bytes &b) { put_u64(b, ct_size_offset, 3); } },
        { "other degree", [](Bytes &b) { put_u64(b, ct_degree_offset, 2048); } },
        { "huge degree", [](Bytes &b) { put_u64(b, ct_degree_offset, ~std::uint64_t(0)); } },
        { "residue equal to q", [=](Bytes &b) { put_u64(b, ct_data_offset + 8 * 5, q0); } },
        { "residue above q", [](Bytes &b) { put_u64(b, ct_data_offset, ~std::uint64_t(0)); } },
        { "negative scale", [](Bytes &b) { b[ct_scale_offset + 7] |= seal_byte{ 0x80 }; } },
        { "unknown parms_id", [](Bytes &b) { b[16] ^= seal_byte{ 1 }; } },
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        c.corrupt(bytes);
        expect_refused(bytes);
    }
}

TEST_F(EngineSerializationTest, ForeignParmsIdIsRefused)
{
    CkksSetup other(4096, { 36, 36, 36 });
    const Bytes bytes = save_bytes(other.encrypt(random_values(10, 1.0, 4), std::pow(2.0, 30)), compr_mode_type::none);
    expect_refused(bytes);
    SecretKey key;
    const Bytes key_bytes = save_bytes(other.secret_key, compr_mode_type::zstd);
    EXPECT_THROW(key.load(setup_.context, key_bytes.data(), key_bytes.size()), std::logic_error);
    // A ciphertext is not a secret key: wrong level.
    const Bytes ct_as_key = save_bytes(encrypted_, compr_mode_type::none);
    EXPECT_THROW(key.load(setup_.context, ct_as_key.data(), ct_as_key.size()), std::logic_error);
    EXPECT_EQ(key.data().coeff_count(), 0u);
}

TEST_F(EngineSerializationTest, BadCompressedPayloads)
{
    for (compr_mode_type mode : { compr_mode_type::zstd, compr_mode_type::zlib })
    {
        SCOPED_TRACE(static_cast<int>(mode));
        const Bytes good = save_bytes(encrypted_, mode);
        Bytes garbled = good;
        for (std::size_t i = 40; i < 60; ++i)
        {
            garbled[i] = seal_byte{ 0x5a };
        }
        expect_refused(garbled);

        Bytes declared_huge = good;
        put_u64(declared_huge, 16, std::uint64_t(1) << 50);
        expect_refused(declared_huge);

        Bytes declared_small = good;
        put_u64(declared_small, 16, get_u64(good, 16) - 1);
        expect_refused(declared_small);
    }

    // A stream of zeros far larger than its declared size stops at the declared size.
    Ciphertext zero = encrypted_;
    std::fill_n(zero.data(), zero.dyn_array().size(), std::uint64_t(0));
    Bytes bomb = save_bytes(zero, compr_mode_type::zstd);
    put_u64(bomb, 16, 1000);
    expect_refused(bomb);
}

TEST_F(EngineSerializationTest, HostileKeySwitchingKeys)
{
    RelinKeys relin_keys;
    setup_.keygen.create_relin_keys(relin_keys);
    const Bytes good = save_bytes(relin_keys, compr_mode_type::none);
    auto refused = [&](const Bytes &bytes) {
        RelinKeys target = relin_keys;
        EXPECT_THROW(target.load(setup_.context, bytes.data(), bytes.size()), std::logic_error);
        EXPECT_TRUE(same(target, relin_keys));
    };
    Bytes huge_slots = good;
    put_u64(huge_slots, 16 + 32, std::uint64_t(1) << 60);
    refused(huge_slots);
    Bytes many_slots = good;
    put_u64(many_slots, 16 + 32, 4096);
    refused(many_slots);
    Bytes wrong_key_count = good;
    put_u64(wrong_key_count, 16 + 40, 1);
    refused(wrong_key_count);
    Bytes truncated(good.begin(), good.end() - 100);
    refused(truncated);

    // Parameters: a modulus count above the limit.
    Bytes parms = save_bytes(setup_.parms, compr_mode_type::none);
    put_u64(parms, 16 + 9, 1000);
    EncryptionParameters target(setup_.parms);
    EXPECT_THROW(target.load(parms.data(), parms.size()), std::logic_error);
    EXPECT_EQ(target, setup_.parms);
}

TEST_F(EngineSerializationTest, DeclaredExpansionIsBoundedBeforeDecompressing)
{
    GaloisKeys keys;
    setup_.keygen.create_galois_keys(std::vector<int>{ 1 }, keys);
    Bytes bytes = save_bytes(keys, compr_mode_type::zstd);
    // Within what Galois keys of this context may hold, but far beyond what the blob can expand to.
    put_u64(bytes, 16, std::uint64_t(300) << 20);
    GaloisKeys target;
    EXPECT_EQ(message_of([&] { target.load(setup_.context, bytes.data(), bytes.size()); }),
              "decompressed size is out of bounds");
    EXPECT_EQ(target.size(), 0u);
}

namespace
{
    // A compressed payload: the declared raw size, then the zstd frame or zlib stream.
    constexpr std::size_t frame_offset = 16 + 8;

    // The frame asks for a 2^27-byte window and declares no content size.
    void ask_for_large_window(Bytes &bytes)
    {
        bytes[frame_offset + 4] = seal_byte{ 0x00 };
        bytes[frame_offset + 5] = seal_byte{ 0x88 };
    }

    // The zlib header asks for a 64 KiB window, one step beyond what zlib defines.
    void ask_for_large_zlib_window(Bytes &bytes)
    {
        const unsigned cmf = 0x88;
        unsigned flg = static_cast<unsigned>(bytes[frame_offset + 1]) & 0xe0;
        flg += (31 - (cmf * 256 + flg) % 31) % 31;
        bytes[frame_offset] = seal_byte{ cmf };
        bytes[frame_offset + 1] = static_cast<seal_byte>(flg);
    }

    // Magic, descriptor, window descriptor unless a single segment, dictionary id, content size.
    std::size_t zstd_frame_header_size(std::uint8_t descriptor)
    {
        const bool single_segment = (descriptor >> 5) & 1;
        const std::size_t dictionary_id_sizes[] = { 0, 1, 2, 4 };
        const std::size_t content_size_sizes[] = { single_segment ? 1u : 0u, 2, 4, 8 };
        return 4 + 1 + (single_segment ? 0 : 1) + dictionary_id_sizes[descriptor & 3] +
               content_size_sizes[descriptor >> 6];
    }

    // The record with its zstd frame header rewritten to ask for a window of 2^window_log bytes and to
    // leave out the content size: a frame that declares a content size the output can hold is decoded
    // straight into the output, without a window.
    Bytes with_window_log(const Bytes &record, int window_log)
    {
        const std::size_t header_size =
            zstd_frame_header_size(static_cast<std::uint8_t>(record[frame_offset + 4]));
        Bytes rewritten(record.begin(), record.begin() + frame_offset + 4);
        rewritten.push_back(seal_byte{ 0x00 });
        rewritten.push_back(static_cast<seal_byte>((window_log - 10) << 3));
        rewritten.insert(
            rewritten.end(), record.begin() + static_cast<std::ptrdiff_t>(frame_offset + header_size), record.end());
        put_u64(rewritten, 8, rewritten.size());
        return rewritten;
    }

    // Random bytes whose second half repeats the first, so the decoder copies across half the body.
    util::SecureBytes half_repeated_body(std::size_t size)
    {
        std::mt19937 rng(static_cast<unsigned>(size));
        util::SecureBytes body(size);
        const std::size_t half = size / 2;
        for (std::size_t i = 0; i < size - half; ++i)
        {
            body[i] = static_cast<std::uint8_t>(rng() % 16);
        }
        std::copy_n(body.begin(), half, body.begin() + static_cast<std::ptrdiff_t>(size - half));
        return body;
    }

    Bytes save_body(const util::SecureBytes &body, compr_mode_type mode)
    {
        std::stringstream stream;
        util::save_object(
            [&](util::ByteWriter &w) {
                for (std::uint8_t byte : body)
                {
                    w.put_u8(byte);
                }
            },
            stream, mode);
        const std::string text = stream.str();
        Bytes bytes(text.size());
        std::memcpy(bytes.data(), text.data(), text.size());
        return bytes;
    }

    util::SecureBytes load_body(const Bytes &bytes, std::size_t max_body_size)
    {
        util::SecureBytes body;
        util::load_object(
            [&](util::ByteReader &r) {
                while (r.remaining() != 0)
                {
                    body.push_back(r.get_u8());
                }
            },
            bytes.data(), bytes.size(), max_body_size);
        return body;
    }

    std::string refusal_of(const std::function<void()> &load)
    {
        try
        {
            load();
        }
        catch (const std::logic_error &e)
        {
            return e.what();
        }
        return "<loaded>";
    }
} // namespace

// Sizes on both sides of zstd's smallest window, of a block, and of the window level 3 writes.
TEST(EngineCompressedBodyTest, RoundTripsAcrossWindowSizes)
{
    for (std::size_t size : { std::size_t(0), std::size_t(1), std::size_t(1023), std::size_t(1024), std::size_t(1025),
                              std::size_t(1) << 17, (std::size_t(1) << 17) + 1, std::size_t(1) << 21,
                              (std::size_t(1) << 21) + 1, (std::size_t(1) << 22) + 5 })
    {
        const util::SecureBytes body = half_repeated_body(size);
        for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
        {
            SCOPED_TRACE(::testing::Message() << size << " bytes, mode " << static_cast<int>(mode));
            EXPECT_TRUE(load_body(save_body(body, mode), size) == body);
        }
    }
}

// The window may cover the declared size, rounded up to a power of two and at least zstd's smallest, but no
// more than the 2^21 bytes that compress() writes larger bodies in.
TEST(EngineCompressedBodyTest, FrameWindowIsBoundedByTheDeclaredSize)
{
    struct Case
    {
        std::size_t size;
        int largest_log;
    };
    for (const Case &c : { Case{ 100, 10 }, Case{ 1024, 10 }, Case{ 1025, 11 }, Case{ std::size_t(1) << 20, 20 },
                           Case{ (std::size_t(1) << 20) + 1, 21 }, Case{ (std::size_t(1) << 22) + 5, 21 } })
    {
        SCOPED_TRACE(c.size);
        const util::SecureBytes body = half_repeated_body(c.size);
        const Bytes record = save_body(body, compr_mode_type::zstd);
        EXPECT_TRUE(load_body(with_window_log(record, c.largest_log), c.size) == body);
        const Bytes wider = with_window_log(record, c.largest_log + 1);
        EXPECT_EQ(refusal_of([&] { load_body(wider, c.size); }), "compressed data is invalid");
    }
}

namespace
{
    // Every object kind whose loader reads the compression mode from the record's own header.
    class EngineLargeWindowTest : public ::testing::Test
    {
    protected:
        EngineLargeWindowTest() : setup_(1024, { 30, 25, 30 }, sec_level_type::none)
        {
            setup_.encoder.encode(random_values(8, 1.0, 5), std::pow(2.0, 25), plain_);
            cipher_ = setup_.encrypt(random_values(8, 1.0, 6), std::pow(2.0, 25));
            setup_.keygen.create_relin_keys(relin_keys_);
            setup_.keygen.create_galois_keys(std::vector<int>{ 1 }, galois_keys_);
        }

        struct Kind
        {
            const char *name;
            std::function<Bytes(compr_mode_type)> save;
            // Loads into a receiver that holds the saved object: the refusal's message, "<loaded>",
            // or a note that the receiver changed.
            std::function<std::string(const Bytes &)> refusal;
        };

        template <typename T, typename Load, typename Same>
        static Kind kind(const char *name, const T &object, Load load, Same same)
        {
            return { name, [&object](compr_mode_type mode) { return save_bytes(object, mode); },
                     [&object, load, same](const Bytes &bytes) {
                         T receiver = object;
                         const std::string outcome = refusal_of([&] { load(receiver, bytes); });
                         return same(receiver, object) ? outcome : outcome + ", and the receiver changed";
                     } };
        }

        template <typename T>
        auto load_in_context() const
        {
            return [this](T &receiver, const Bytes &bytes) {
                receiver.load(setup_.context, bytes.data(), bytes.size());
            };
        }

        std::vector<Kind> kinds() const
        {
            auto equal = [](const auto &a, const auto &b) { return a == b; };
            auto load_parms = [](EncryptionParameters &receiver, const Bytes &bytes) {
                receiver.load(bytes.data(), bytes.size());
            };
            auto same_keys = [](const KSwitchKeys &a, const KSwitchKeys &b) { return same(a, b); };
            return {
                kind("encryption parameters", setup_.parms, load_parms, equal),
                kind("plaintext", plain_, load_in_context<Plaintext>(),
                     [](const Plaintext &a, const Plaintext &b) { return a == b && a.scale() == b.scale(); }),
                kind("ciphertext", cipher_, load_in_context<Ciphertext>(),
                     [](const Ciphertext &a, const Ciphertext &b) { return same(a, b); }),
                kind("secret key", setup_.secret_key, load_in_context<SecretKey>(),
                     [](const SecretKey &a, const SecretKey &b) { return a.data() == b.data(); }),
                kind("public key", setup_.public_key, load_in_context<PublicKey>(),
                     [](const PublicKey &a, const PublicKey &b) { return same(a.data(), b.data()); }),
                kind("relinearization keys", relin_keys_, load_in_context<RelinKeys>(), same_keys),
                kind("Galois keys", galois_keys_, load_in_context<GaloisKeys>(), same_keys),
            };
        }

        CkksSetup setup_;
        Plaintext plain_;
        Ciphertext cipher_;
        RelinKeys relin_keys_;
        GaloisKeys galois_keys_;
    };
} // namespace

TEST_F(EngineLargeWindowTest, EveryKindRefusesWithinBoundedMemory)
{
    struct Alteration
    {
        const char *name;
        compr_mode_type mode;
        std::function<void(Bytes &)> apply;
    };
    const std::vector<Alteration> alterations = {
        { "zstd frame asking for a 2^27-byte window", compr_mode_type::zstd, ask_for_large_window },
        // The legacy decoders take their window from the frame whatever the limit.
        { "legacy zstd frame asking for a 2^27-byte window", compr_mode_type::zstd,
          [](Bytes &bytes) {
              ask_for_large_window(bytes);
              bytes[frame_offset] = seal_byte{ 0x27 };
          } },
        { "zlib stream asking for a 64 KiB window", compr_mode_type::zlib, ask_for_large_zlib_window },
    };
    for (const Kind &kind : kinds())
    {
        for (const Alteration &alteration : alterations)
        {
            SCOPED_TRACE(::testing::Message() << kind.name << ", " << alteration.name);
            Bytes bytes = kind.save(alteration.mode);
            ASSERT_EQ(kind.refusal(bytes), "<loaded>");
            alteration.apply(bytes);
            EXPECT_EQ(kind.refusal(bytes), "compressed data is invalid");
            if (address_space_limit_works)
            {
                EXPECT_TRUE(stays_within_address_space([&] { kind.refusal(bytes); }, 32 * mebibytes));
            }
        }
    }
}

// Key-switching key records at real sizes that declare 2^28 bytes and hold a few: refused before the window
// or the output grows toward the declared size. Relinearization keys have one size for a context; Galois keys
// may be far larger, so theirs is checked against the record's own leading fields.
TEST_F(EngineLargeWindowTest, KeySwitchingRecordsDeclaringMoreThanTheyHold)
{
    auto to_bytes = [](const std::string &text) {
        Bytes bytes(text.size());
        std::memcpy(bytes.data(), text.data(), text.size());
        return bytes;
    };
    auto same_keys = [](const KSwitchKeys &a, const KSwitchKeys &b) { return same(a, b); };
    ASSERT_EQ(engine_test::window_bomb_record().size(), 34u);
    ASSERT_LT(engine_test::zero_blocks_record().size(), 8400u);
    for (std::size_t degree : { 4096, 8192, 16384 })
    {
        CkksSetup setup(degree, { 30, 25, 30 }, sec_level_type::none);
        RelinKeys relin_keys;
        setup.keygen.create_relin_keys(relin_keys);
        GaloisKeys galois_keys;
        setup.keygen.create_galois_keys(std::vector<int>{ 1 }, galois_keys);
        auto load = [&setup](auto &receiver, const Bytes &bytes) {
            receiver.load(setup.context, bytes.data(), bytes.size());
        };
        const std::vector<Kind> kinds = { kind("relinearization keys", relin_keys, load, same_keys),
                                          kind("Galois keys", galois_keys, load, same_keys) };
        // The parameters' id and the slot count that start a Galois key record's body.
        const Bytes saved = save_bytes(galois_keys, compr_mode_type::none);
        const std::string leading(reinterpret_cast<const char *>(saved.data()) + 16, 40);

        struct Record
        {
            const char *name;
            Bytes bytes;
            std::size_t address_space;
            // Per kind, in the order above.
            std::vector<std::string> refusals;
        };
        const std::vector<Record> records = {
            { "34 bytes asking for a 2^28-byte window", to_bytes(engine_test::window_bomb_record()),
              32 * mebibytes, { "decompressed size is out of bounds", "compressed data is invalid" } },
            { "8 KiB of blocks holding 2^28 zero bytes", to_bytes(engine_test::zero_blocks_record()),
              64 * mebibytes,
              { "decompressed size is out of bounds", "key switching keys are not valid for encryption parameters" } },
            { "the keys' own leading fields, then zero bytes", to_bytes(engine_test::zero_blocks_record(leading)),
              64 * mebibytes,
              { "decompressed size is out of bounds", "key switching keys do not match their declared size" } },
        };
        for (std::size_t k = 0; k < kinds.size(); ++k)
        {
            SCOPED_TRACE(::testing::Message() << "N = " << degree << ", " << kinds[k].name);
            ASSERT_EQ(kinds[k].refusal(kinds[k].save(compr_mode_type::zstd)), "<loaded>");
            for (const Record &record : records)
            {
                SCOPED_TRACE(record.name);
                EXPECT_EQ(kinds[k].refusal(record.bytes), record.refusals[k]);
                if (address_space_limit_works)
                {
                    EXPECT_TRUE(
                        stays_within_address_space([&] { kinds[k].refusal(record.bytes); }, record.address_space));
                }
            }
        }
    }
}
