#include "address_space_limit.h"
#include "crafted_zstd_records.h"
#include "engine_test_util.h"
#include "record_versions.h"
#include "seal/util/recordio.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>
#include <unistd.h>

using namespace seal;
using engine_test::address_space_limit_works;
using engine_test::CkksSetup;
using engine_test::mebibytes;
using engine_test::message_of;
using engine_test::random_values;
using engine_test::RecordKind;
using engine_test::RecordVersion;
using engine_test::stays_within_address_space;

namespace
{
    using Bytes = std::vector<seal_byte>;

    Bytes to_bytes(const std::string &text)
    {
        Bytes bytes(text.size());
        std::memcpy(bytes.data(), text.data(), text.size());
        return bytes;
    }

    std::string to_text(const Bytes &bytes)
    {
        return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    // Saved through a stream and through a buffer, which must agree; save_size is exact uncompressed and the
    // compressor's bound otherwise.
    template <typename T>
    Bytes save_bytes(const T &object, compr_mode_type mode)
    {
        std::stringstream stream;
        const auto written = object.save(stream, mode);
        const std::string text = stream.str();
        EXPECT_EQ(written, static_cast<std::streamoff>(text.size()));
        const std::streamoff size = object.save_size(mode);
        if (mode == compr_mode_type::none)
        {
            EXPECT_EQ(size, written);
        }
        else
        {
            EXPECT_GE(size, written);
        }
        Bytes buffer(static_cast<std::size_t>(size));
        EXPECT_EQ(object.save(buffer.data(), buffer.size(), mode), written);
        buffer.resize(static_cast<std::size_t>(written));
        EXPECT_TRUE(buffer == to_bytes(text));
        return buffer;
    }

    // A record whose body the writer gives.
    template <typename Write>
    Bytes save_bytes_of(const Write &write, compr_mode_type mode)
    {
        std::stringstream stream;
        util::save_record(write, stream, mode);
        return to_bytes(stream.str());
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

    // A ciphertext record as the engine writes it (3.6): the header, the body's fields, then the nested array
    // record. A 4.x record holds a correction factor where 3.6's array begins.
    constexpr std::size_t ct_ntt_offset = 16 + 32;
    constexpr std::size_t ct_size_offset = ct_ntt_offset + 1;
    constexpr std::size_t ct_degree_offset = ct_size_offset + 8;
    constexpr std::size_t ct_count_offset = ct_degree_offset + 8;
    constexpr std::size_t ct_scale_offset = ct_count_offset + 8;
    constexpr std::size_t ct_correction_offset = ct_scale_offset + 8;
    constexpr std::size_t ct_array_offset = ct_scale_offset + 8;
    constexpr std::size_t ct_data_offset = ct_array_offset + 16 + 8;

    // Streams that cannot seek: tellp and tellg fail, as on a pipe.
    class SequentialBuffer : public std::stringbuf
    {
    public:
        using std::stringbuf::stringbuf;

    protected:
        pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
        {
            return pos_type(off_type(-1));
        }

        pos_type seekpos(pos_type, std::ios_base::openmode) override
        {
            return pos_type(off_type(-1));
        }
    };

    class EngineSerializationTest : public ::testing::Test
    {
    protected:
        EngineSerializationTest() : setup_(4096, { 36, 30, 36 })
        {
            encrypted_ = setup_.encrypt(random_values(2048, 1.0, 1), std::pow(2.0, 30));
        }

        // Loading the bytes from a buffer and from a stream fails with the refusal and leaves the target as it was.
        void expect_refused(const Bytes &bytes, const std::string &refusal = "")
        {
            Ciphertext target = setup_.encrypt(random_values(2048, 1.0, 2), std::pow(2.0, 30));
            const Ciphertext before = target;
            const std::string from_buffer =
                refusal_of([&] { target.load(setup_.context, bytes.data(), bytes.size()); });
            EXPECT_NE(from_buffer, "<loaded>");
            if (!refusal.empty())
            {
                EXPECT_EQ(from_buffer, refusal);
            }
            std::stringstream stream(to_text(bytes));
            stream.exceptions(std::ios::failbit | std::ios::badbit);
            EXPECT_NE(refusal_of([&] { target.load(setup_.context, stream); }), "<loaded>");
            EXPECT_EQ(stream.exceptions(), std::ios::failbit | std::ios::badbit);
            EXPECT_TRUE(same(target, before));
        }

        void expect_loads(const Bytes &bytes)
        {
            Ciphertext target;
            EXPECT_EQ(target.load(setup_.context, bytes.data(), bytes.size()), static_cast<std::streamoff>(bytes.size()));
            EXPECT_TRUE(same(target, encrypted_));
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
    const Modulus modulus = setup_.parms.coeff_modulus()[1];

    for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
    {
        SCOPED_TRACE(static_cast<int>(mode));
        EncryptionParameters parms;
        const Bytes parms_bytes = save_bytes(setup_.parms, mode);
        EXPECT_EQ(parms.load(parms_bytes.data(), parms_bytes.size()), static_cast<std::streamoff>(parms_bytes.size()));
        EXPECT_EQ(parms, setup_.parms);
        EXPECT_EQ(parms.coeff_modulus(), setup_.parms.coeff_modulus());

        Modulus loaded_modulus;
        const Bytes modulus_bytes = save_bytes(modulus, mode);
        loaded_modulus.load(modulus_bytes.data(), modulus_bytes.size());
        EXPECT_EQ(loaded_modulus, modulus);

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
        std::stringstream stream(to_text(gk_bytes));
        EXPECT_EQ(gk.load(setup_.context, stream), static_cast<std::streamoff>(gk_bytes.size()));
        EXPECT_TRUE(same(gk, galois_keys));
        EXPECT_EQ(gk.size(), 3u);

        // SEAL's header: magic, header size, version 3.6, compression mode, reserved, total size.
        const std::uint8_t expected_header[] = { 0x5e, 0xa1, 0x10, 0x03, 0x06, static_cast<std::uint8_t>(mode), 0, 0 };
        EXPECT_EQ(std::memcmp(ct_bytes.data(), expected_header, sizeof(expected_header)), 0);
        EXPECT_EQ(get_u64(ct_bytes, 8), ct_bytes.size());
    }

    // Sizes as SEAL 3.6 writes them, uncompressed: a ciphertext is 105 bytes and its words.
    EXPECT_EQ(save_bytes(encrypted_, compr_mode_type::none).size(), 105 + 8 * encrypted_.dyn_array().size());
    EXPECT_EQ(save_bytes(setup_.parms, compr_mode_type::none).size(), 33 + 24 * 4u);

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
    for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
    {
        SCOPED_TRACE(static_cast<int>(mode));
        const Bytes bytes = save_bytes(encrypted_, mode);
        Bytes small(bytes.size() - 1);
        EXPECT_EQ(message_of([&] { encrypted_.save(small.data(), small.size(), mode); }), "insufficient size");
    }
    Bytes room(1 << 20);
    EXPECT_THROW(encrypted_.save(room.data(), room.size(), static_cast<compr_mode_type>(3)), std::invalid_argument);
}

// Every record, outer and nested, is read by the version in its own header: 3.6, or 4.0 to 4.4 with a 4.x
// ciphertext's correction factor; a 4.x record may hold 3.6 records and the reverse, in every compression mode.
TEST_F(EngineSerializationTest, EachRecordIsReadByItsOwnVersion)
{
    RelinKeys relin_keys;
    setup_.keygen.create_relin_keys(relin_keys);
    Plaintext plain;
    setup_.encoder.encode(random_values(100, 2.0, 3), std::pow(2.0, 25), plain);
    // Loads a record of the kind and saves it again as the engine writes it.
    const auto reloaded = [this](auto object, const std::string &record) {
        const Bytes bytes = to_bytes(record);
        object.load(setup_.context, bytes.data(), bytes.size());
        return to_text(save_bytes(object, compr_mode_type::none));
    };
    struct Kind
    {
        const char *name;
        RecordKind layout;
        std::string saved;
        std::function<std::string(const std::string &)> reload;
    };
    const std::vector<Kind> kinds = {
        { "ciphertext", RecordKind::ciphertext, to_text(save_bytes(encrypted_, compr_mode_type::none)),
          [&](const std::string &r) { return reloaded(Ciphertext(), r); } },
        { "public key", RecordKind::ciphertext, to_text(save_bytes(setup_.public_key, compr_mode_type::none)),
          [&](const std::string &r) { return reloaded(PublicKey(), r); } },
        { "seeded public key", RecordKind::ciphertext,
          to_text(save_bytes(setup_.keygen.create_public_key(), compr_mode_type::none)),
          [&](const std::string &r) { return reloaded(PublicKey(), r); } },
        { "relinearization keys", RecordKind::kswitch_keys, to_text(save_bytes(relin_keys, compr_mode_type::none)),
          [&](const std::string &r) { return reloaded(RelinKeys(), r); } },
        { "plaintext", RecordKind::plaintext, to_text(save_bytes(plain, compr_mode_type::none)),
          [&](const std::string &r) { return reloaded(Plaintext(), r); } },
        { "parameters", RecordKind::parms, to_text(save_bytes(setup_.parms, compr_mode_type::none)),
          [](const std::string &r) {
              EncryptionParameters parms;
              const Bytes bytes = to_bytes(r);
              parms.load(bytes.data(), bytes.size());
              return to_text(save_bytes(parms, compr_mode_type::none));
          } },
    };
    struct Versions
    {
        const char *name;
        engine_test::VersionAt at;
    };
    const std::vector<Versions> readable = {
        { "4.0", [](int) { return RecordVersion{ 4, 0 }; } },
        { "4.4", [](int) { return RecordVersion{ 4, 4 }; } },
        { "4.4 holding 3.6", [](int depth) { return depth == 0 ? RecordVersion{ 4, 4 } : RecordVersion{ 3, 6 }; } },
        { "3.6 holding 4.3", [](int depth) { return depth == 0 ? RecordVersion{ 3, 6 } : RecordVersion{ 4, 3 }; } },
        { "3.6, 4.1, 3.6 by depth",
          [](int depth) { return depth == 1 ? RecordVersion{ 4, 1 } : RecordVersion{ 3, 6 }; } },
    };
    const std::vector<RecordVersion> refused = { { 3, 5 }, { 3, 4 }, { 3, 0 }, { 3, 7 }, { 4, 5 }, { 5, 0 }, { 2, 6 } };
    for (const Kind &kind : kinds)
    {
        // A seeded key loads expanded: it saves again in the full form.
        const std::string expected = kind.reload(kind.saved);
        for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
        {
            const auto framed = [&](const std::string &record) {
                return mode == compr_mode_type::none ? record : engine_test::compressed(record, mode);
            };
            for (const Versions &versions : readable)
            {
                SCOPED_TRACE(::testing::Message() << kind.name << ", " << versions.name << ", mode " << int(mode));
                EXPECT_TRUE(kind.reload(framed(engine_test::relabelled(kind.saved, kind.layout, versions.at))) ==
                            expected);
            }
            for (const RecordVersion version : refused)
            {
                for (int depth : { 0, 1, 2 })
                {
                    SCOPED_TRACE(::testing::Message() << kind.name << ", " << int(version.major) << "."
                                                      << int(version.minor) << " at depth " << depth << ", mode "
                                                      << int(mode));
                    const std::string record = engine_test::relabelled(kind.saved, kind.layout, [&](int d) {
                        return d == depth ? version : RecordVersion{ 3, 6 };
                    });
                    const bool has_depth = record != kind.saved;
                    EXPECT_EQ(refusal_of([&] { kind.reload(framed(record)); }),
                              has_depth ? "incompatible version" : "<loaded>");
                }
            }
        }
    }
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
        expect_refused(longer, "invalid data size"); // trailing bytes inside the record
        Bytes shorter = bytes;
        put_u64(shorter, 8, bytes.size() - 8);
        expect_refused(shorter);
        Bytes tiny = bytes;
        put_u64(tiny, 8, 3);
        expect_refused(tiny, "loaded SEALHeader is invalid");
    }
}

TEST_F(EngineSerializationTest, HostileHeadersAndFields)
{
    const Bytes good = save_bytes(encrypted_, compr_mode_type::none);
    struct Case
    {
        const char *name;
        std::function<void(Bytes &)> corrupt;
        const char *refusal;
    };
    const std::uint64_t q0 = setup_.parms.coeff_modulus()[0].value();
    const std::uint64_t words = encrypted_.dyn_array().size();
    const std::vector<Case> cases = {
        { "magic", [](Bytes &b) { b[0] = seal_byte{ 0 }; }, "loaded SEALHeader is invalid" },
        { "header size", [](Bytes &b) { b[2] = seal_byte{ 17 }; }, "loaded SEALHeader is invalid" },
        { "version", [](Bytes &b) { b[3] = seal_byte{ 9 }; }, "incompatible version" },
        { "compression mode", [](Bytes &b) { b[5] = seal_byte{ 7 }; }, "loaded SEALHeader is invalid" },
        { "huge total size", [](Bytes &b) { put_u64(b, 8, std::uint64_t(1) << 62); }, "loaded data is truncated" },
        { "huge polynomial count", [](Bytes &b) { put_u64(b, ct_size_offset, std::uint64_t(1) << 40); },
          "ciphertext data is invalid" },
        { "size one", [](Bytes &b) { put_u64(b, ct_size_offset, 1); }, "ciphertext data is invalid" },
        { "more polynomials than stored", [](Bytes &b) { put_u64(b, ct_size_offset, 3); },
          "ciphertext data is invalid" },
        { "other degree", [](Bytes &b) { put_u64(b, ct_degree_offset, 2048); }, "ciphertext data is invalid" },
        { "huge degree", [](Bytes &b) { put_u64(b, ct_degree_offset, ~std::uint64_t(0)); },
          "ciphertext data is invalid" },
        { "other prime count", [](Bytes &b) { put_u64(b, ct_count_offset, 3); }, "ciphertext data is invalid" },
        { "not in NTT form", [](Bytes &b) { b[ct_ntt_offset] = seal_byte{ 0 }; }, "ciphertext data is invalid" },
        { "array count beyond the data", [=](Bytes &b) { put_u64(b, ct_array_offset + 16, words + 1); },
          "ciphertext data is invalid" },
        { "array count of one polynomial of three", [=](Bytes &b) {
              put_u64(b, ct_size_offset, 3);
              put_u64(b, ct_array_offset + 16, words / 2);
          },
          "ciphertext data is invalid" },
        { "array record size", [](Bytes &b) { put_u64(b, ct_array_offset + 8, get_u64(b, ct_array_offset + 8) - 8); },
          "invalid data size" },
        { "array record compressed", [](Bytes &b) { b[ct_array_offset + 5] = seal_byte{ 2 }; },
          "loaded SEALHeader is invalid" },
        { "array record version", [](Bytes &b) { b[ct_array_offset + 4] = seal_byte{ 5 }; }, "incompatible version" },
        { "residue equal to q", [=](Bytes &b) { put_u64(b, ct_data_offset + 8 * 5, q0); },
          "ciphertext data is invalid" },
        { "residue above q", [](Bytes &b) { put_u64(b, ct_data_offset, ~std::uint64_t(0)); },
          "ciphertext data is invalid" },
        { "negative scale", [](Bytes &b) { b[ct_scale_offset + 7] |= seal_byte{ 0x80 }; },
          "ciphertext data is invalid" },
        { "unknown parms_id", [](Bytes &b) { b[16] ^= seal_byte{ 1 }; },
          "ciphertext is not valid for encryption parameters" },
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        c.corrupt(bytes);
        expect_refused(bytes, c.refusal);
    }
    // A 4.x body's correction factor is 1 in CKKS.
    Bytes as_4x = to_bytes(engine_test::relabelled(to_text(good), RecordKind::ciphertext, RecordVersion{ 4, 4 }));
    expect_loads(as_4x);
    put_u64(as_4x, ct_correction_offset, 2);
    expect_refused(as_4x, "ciphertext data is invalid");

    // SEAL does not check the reserved field, and reads any non-zero NTT flag as true.
    Bytes reserved = good;
    reserved[6] = seal_byte{ 1 };
    expect_loads(reserved);
    Bytes flag = good;
    flag[ct_ntt_offset] = seal_byte{ 7 };
    expect_loads(flag);
}

TEST_F(EngineSerializationTest, KeyLevelsAndEmptyObjects)
{
    // A ciphertext at the key level is a key's business: the ordinary loader refuses it.
    const Bytes public_key = save_bytes(setup_.public_key, compr_mode_type::none);
    expect_refused(public_key, "ciphertext is not valid for encryption parameters");
    // A plaintext beyond the first data level neither.
    const Bytes key_as_plaintext = save_bytes(setup_.secret_key, compr_mode_type::none);
    Plaintext plain;
    EXPECT_EQ(refusal_of([&] { plain.load(setup_.context, key_as_plaintext.data(), key_as_plaintext.size()); }),
              "plaintext is not valid for encryption parameters");

    // Empty objects round-trip.
    Ciphertext empty;
    const Bytes empty_bytes = save_bytes(empty, compr_mode_type::none);
    EXPECT_EQ(empty_bytes.size(), 105u);
    Ciphertext loaded = encrypted_;
    loaded.load(setup_.context, empty_bytes.data(), empty_bytes.size());
    EXPECT_EQ(loaded.size(), 0u);
    EXPECT_EQ(loaded.parms_id(), parms_id_zero);
    Plaintext empty_plain;
    const Bytes empty_plain_bytes = save_bytes(empty_plain, compr_mode_type::zstd);
    Plaintext loaded_plain;
    loaded_plain.load(setup_.context, empty_plain_bytes.data(), empty_plain_bytes.size());
    EXPECT_EQ(loaded_plain.coeff_count(), 0u);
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
    // The body followed by more bytes, compressed as one: what the compressed stream holds beyond the body.
    const auto body_and_more = [this](compr_mode_type mode) {
        return save_bytes_of([this](auto &sink) {
            encrypted_.write_members(sink);
            util::put_u64(sink, 0);
        }, mode);
    };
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

        Bytes cut_short(good.begin(), good.end() - 10);
        put_u64(cut_short, 8, cut_short.size());
        expect_refused(cut_short, "compressed data is invalid");

        Bytes trailing = good;
        trailing.insert(trailing.end(), 4, seal_byte{ 0 });
        put_u64(trailing, 8, trailing.size());
        expect_refused(trailing, "invalid data size");

        expect_refused(body_and_more(mode), "invalid data size");
    }
    // Not a zstd frame: legacy and skippable frames included.
    Bytes skippable = save_bytes(encrypted_, compr_mode_type::zstd);
    skippable[16] = seal_byte{ 0x50 };
    skippable[17] = seal_byte{ 0x2a };
    skippable[18] = seal_byte{ 0x4d };
    skippable[19] = seal_byte{ 0x18 };
    expect_refused(skippable, "compressed data is invalid");
}

TEST_F(EngineSerializationTest, HostileKeySwitchingKeys)
{
    RelinKeys relin_keys;
    setup_.keygen.create_relin_keys(relin_keys);
    const Bytes good = save_bytes(relin_keys, compr_mode_type::none);
    auto refusal = [&](const Bytes &bytes) {
        RelinKeys target = relin_keys;
        const std::string message = refusal_of([&] { target.load(setup_.context, bytes.data(), bytes.size()); });
        EXPECT_TRUE(same(target, relin_keys));
        return message;
    };
    Bytes huge_slots = good;
    put_u64(huge_slots, 16 + 32, std::uint64_t(1) << 60);
    EXPECT_EQ(refusal(huge_slots), "loaded count is out of bounds");
    Bytes many_slots = good;
    put_u64(many_slots, 16 + 32, 4096);
    EXPECT_EQ(refusal(many_slots), "loaded count is out of bounds");
    Bytes wrong_key_count = good;
    put_u64(wrong_key_count, 16 + 40, 1);
    EXPECT_EQ(refusal(wrong_key_count), "key switching keys are not valid for encryption parameters");
    Bytes truncated(good.begin(), good.end() - 100);
    EXPECT_EQ(refusal(truncated), "loaded data is truncated");
    // An inner key that is a ciphertext of the first data level.
    Bytes inner_level = good;
    const parms_id_type first = setup_.context.first_parms_id();
    std::memcpy(inner_level.data() + 16 + 48 + 16, first.data(), sizeof(first));
    EXPECT_NE(refusal(inner_level), "<loaded>");

    // Parameters: a modulus count above the limit.
    Bytes parms = save_bytes(setup_.parms, compr_mode_type::none);
    put_u64(parms, 16 + 9, 1000);
    EncryptionParameters target(setup_.parms);
    EXPECT_THROW(target.load(parms.data(), parms.size()), std::logic_error);
    EXPECT_EQ(target, setup_.parms);
}

TEST_F(EngineSerializationTest, SeededKeysSaveHalfAndExpandOnLoad)
{
    const auto &key_parms = setup_.context.key_context_data()->parms();
    const std::size_t key_words = key_parms.poly_modulus_degree() * key_parms.coeff_modulus().size();

    const Bytes public_bytes = save_bytes(setup_.keygen.create_public_key(), compr_mode_type::none);
    EXPECT_EQ(public_bytes.size(), 186 + 8 * key_words);
    PublicKey public_key;
    public_key.load(setup_.context, public_bytes.data(), public_bytes.size());
    // The expanded key encrypts what the secret key decrypts.
    const auto values = random_values(2048, 1.0, 5);
    Plaintext plain;
    setup_.encoder.encode(values, std::pow(2.0, 30), plain);
    Ciphertext encrypted;
    Encryptor(setup_.context, public_key).encrypt(plain, encrypted);
    EXPECT_LT(engine_test::max_error(setup_.decrypt(encrypted), values), 1e-4);
    // The full form is twice the size.
    PublicKey full;
    setup_.keygen.create_public_key(full);
    EXPECT_EQ(save_bytes(full, compr_mode_type::none).size(), 105 + 16 * key_words);

    const Bytes relin_bytes = save_bytes(setup_.keygen.create_relin_keys(), compr_mode_type::zstd);
    RelinKeys relin_keys;
    relin_keys.load(setup_.context, relin_bytes.data(), relin_bytes.size());
    const Bytes galois_bytes = save_bytes(setup_.keygen.create_galois_keys(std::vector<int>{ 3, 1 }), compr_mode_type::none);
    EXPECT_EQ(galois_bytes.size(), 56 + 8 * 4096 + 2 * 2 * (186 + 8 * key_words));
    GaloisKeys galois_keys;
    galois_keys.load(setup_.context, galois_bytes.data(), galois_bytes.size());

    Ciphertext result;
    setup_.evaluator.square(encrypted_, result);
    setup_.evaluator.relinearize_inplace(result, relin_keys);
    setup_.evaluator.rescale_to_next_inplace(result);
    setup_.evaluator.rotate_vector_inplace(result, 1, galois_keys);
    setup_.evaluator.rotate_vector_inplace(result, 3, galois_keys);
    const auto squared = random_values(2048, 1.0, 1);
    EXPECT_LT(std::abs(setup_.decrypt(result)[0] - squared[4] * squared[4]), 1e-3);

    // With a seeded factory the seeded records repeat.
    EncryptionParameters seeded(setup_.parms);
    seeded.set_random_generator(std::make_shared<Blake2xbPRNGFactory>(prng_seed_type{ 9, 8, 7 }));
    SEALContext seeded_context(seeded, true, sec_level_type::tc128);
    KeyGenerator a(seeded_context), b(seeded_context);
    EXPECT_TRUE(save_bytes(a.create_relin_keys(), compr_mode_type::none) ==
                save_bytes(b.create_relin_keys(), compr_mode_type::none));
}

TEST_F(EngineSerializationTest, StreamsThatCannotSeekAndRecordsInARow)
{
    for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
    {
        SCOPED_TRACE(static_cast<int>(mode));
        SequentialBuffer out_buffer;
        std::ostream out(&out_buffer);
        const std::streamoff written = encrypted_.save(out, mode);
        ASSERT_TRUE(out);
        EXPECT_EQ(to_bytes(out_buffer.str()), save_bytes(encrypted_, mode));

        // Three records in one stream that cannot seek, the last followed by other data.
        std::string row = out_buffer.str() + to_text(save_bytes(setup_.public_key, mode)) + out_buffer.str() + "next";
        SequentialBuffer in_buffer(row);
        std::istream in(&in_buffer);
        Ciphertext first, third;
        PublicKey second;
        EXPECT_EQ(first.load(setup_.context, in), written);
        second.load(setup_.context, in);
        EXPECT_EQ(third.load(setup_.context, in), written);
        EXPECT_TRUE(same(first, encrypted_) && same(third, encrypted_) && same(second.data(), setup_.public_key.data()));
        std::string rest;
        in >> rest;
        EXPECT_EQ(rest, "next");
    }
}

namespace
{
    class FlushCounter : public std::stringbuf
    {
    public:
        int flushes = 0;

    protected:
        int sync() override
        {
            ++flushes;
            return 0;
        }
    };

    // A stream in some state, made twice: the engine saves into one, the other gets one write of the record's
    // bytes, and the two must then look alike.
    struct StringStreamSide
    {
        FlushCounter tied_buffer;
        std::ostream tied{ &tied_buffer };
        std::unique_ptr<std::ostream> stream;
    };

    struct StringStreamCase
    {
        std::string name;
        std::function<void(StringStreamSide &, const std::string &record)> prepare;
    };

    std::streamoff get_position(std::ostream &stream)
    {
        auto *in = dynamic_cast<std::istream *>(&stream);
        return in ? static_cast<std::streamoff>(in->tellg()) : -2;
    }
} // namespace

TEST_F(EngineSerializationTest, SavesIntoStringStreamsAsOneWriteOfTheRecord)
{
    const std::vector<StringStreamCase> cases = {
        { "fresh stringstream", [](StringStreamSide &side, const std::string &) {
             side.stream = std::make_unique<std::stringstream>();
         } },
        { "fresh ostringstream", [](StringStreamSide &side, const std::string &) {
             side.stream = std::make_unique<std::ostringstream>();
         } },
        { "after a record", [](StringStreamSide &side, const std::string &record) {
             side.stream = std::make_unique<std::stringstream>();
             side.stream->write(record.data(), static_cast<std::streamsize>(record.size()));
         } },
        { "text partly read", [](StringStreamSide &side, const std::string &) {
             auto stream = std::make_unique<std::stringstream>("text");
             stream->seekp(0, std::ios::end);
             stream->get();
             side.stream = std::move(stream);
         } },
        { "opened to append", [](StringStreamSide &side, const std::string &) {
             side.stream = std::make_unique<std::stringstream>("text", std::ios::in | std::ios::out | std::ios::app);
         } },
        { "opened at the end", [](StringStreamSide &side, const std::string &) {
             side.stream = std::make_unique<std::ostringstream>("text", std::ios::out | std::ios::ate);
         } },
        { "put position inside", [](StringStreamSide &side, const std::string &) {
             side.stream = std::make_unique<std::stringstream>("text");
             side.stream->seekp(2);
         } },
        { "tied to another stream", [](StringStreamSide &side, const std::string &) {
             side.stream = std::make_unique<std::stringstream>();
             side.stream->tie(&side.tied);
         } },
        { "failed", [](StringStreamSide &side, const std::string &) {
             side.stream = std::make_unique<std::stringstream>("text");
             side.stream->seekp(0, std::ios::end);
             side.stream->setstate(std::ios::failbit);
         } },
    };
    const std::string record = to_text(save_bytes(encrypted_, compr_mode_type::none));
    for (const StringStreamCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        StringStreamSide saved, written;
        c.prepare(saved, record);
        c.prepare(written, record);
        written.stream->write(record.data(), static_cast<std::streamsize>(record.size()));
        if (written.stream->good())
        {
            EXPECT_EQ(encrypted_.save(*saved.stream, compr_mode_type::none), static_cast<std::streamoff>(record.size()));
        }
        else
        {
            EXPECT_THROW(encrypted_.save(*saved.stream, compr_mode_type::none), std::runtime_error);
        }
        EXPECT_EQ(saved.stream->rdstate(), written.stream->rdstate());
        saved.stream->clear();
        written.stream->clear();
        // The tied stream is flushed before the record, once or before each of the engine's writes.
        EXPECT_EQ(saved.tied_buffer.flushes > 0, written.tied_buffer.flushes > 0);
        EXPECT_EQ(saved.stream->tellp(), written.stream->tellp());
        EXPECT_EQ(get_position(*saved.stream), get_position(*written.stream));
        const auto contents = [](std::ostream &stream) {
            return stream.rdbuf() ? static_cast<std::stringbuf *>(stream.rdbuf())->str() : std::string();
        };
        EXPECT_TRUE(contents(*saved.stream) == contents(*written.stream));
    }

    // A save into an empty stream that fails part way leaves it empty.
    std::stringstream held;
    int writes = 0;
    const auto failing = [&](auto &sink) {
        sink.put(record.data(), record.size());
        if (++writes == 2)
        {
            throw std::runtime_error("writer failed");
        }
    };
    EXPECT_THROW(util::save_record(failing, held, compr_mode_type::none), std::runtime_error);
    EXPECT_EQ(held.str(), "");
    EXPECT_EQ(held.tellp(), 0);

    // Records saved one after another into a fresh stream load back in order.
    std::stringstream stream;
    encrypted_.save(stream, compr_mode_type::none);
    setup_.public_key.save(stream, compr_mode_type::none);
    encrypted_.save(stream, compr_mode_type::none);
    Ciphertext first, third;
    PublicKey second;
    first.load(setup_.context, stream);
    second.load(setup_.context, stream);
    third.load(setup_.context, stream);
    EXPECT_TRUE(same(first, encrypted_) && same(third, encrypted_) && same(second.data(), setup_.public_key.data()));
    EXPECT_EQ(stream.peek(), std::char_traits<char>::eof());
}

namespace
{
    // A temporary file holding some bytes, open for reading and writing and read to its end: only eofbit is set.
    class ReadFile
    {
    public:
        explicit ReadFile(const std::string &text)
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "engine_save_XXXXXX").string();
            const int fd = ::mkstemp(pattern.data());
            if (fd < 0)
            {
                throw std::runtime_error("cannot create a temporary file");
            }
            ::close(fd);
            path_ = pattern;
            std::ofstream(path_, std::ios::binary) << text;
            stream_.open(path_, std::ios::in | std::ios::out | std::ios::binary);
            std::string read(text.size(), '\0');
            stream_.read(read.data(), static_cast<std::streamsize>(read.size()));
            stream_.peek();
        }

        ~ReadFile()
        {
            stream_.close();
            std::filesystem::remove(path_);
        }

        ReadFile(const ReadFile &) = delete;
        ReadFile &operator=(const ReadFile &) = delete;

        std::fstream &stream() noexcept
        {
            return stream_;
        }

        std::uintmax_t size() const
        {
            return std::filesystem::file_size(path_);
        }

    private:
        std::filesystem::path path_;
        std::fstream stream_;
    };

    struct SaveKind
    {
        std::string name;
        std::function<std::streamoff(std::ostream &, compr_mode_type)> save;
    };
} // namespace

// A stream at its end (eofbit alone) takes no bytes: libstdc++'s writes fail quietly there, so the save refuses
// before writing, whatever the kind and the compression.
TEST_F(EngineSerializationTest, SavesIntoAStreamAtItsEndAreRefused)
{
    Plaintext plain;
    setup_.encoder.encode(random_values(100, 2.0, 3), std::pow(2.0, 25), plain);
    RelinKeys relin_keys;
    setup_.keygen.create_relin_keys(relin_keys);
    GaloisKeys galois_keys;
    setup_.keygen.create_galois_keys(std::vector<int>{ 1 }, galois_keys);
    const Serializable<RelinKeys> seeded_relin_keys = setup_.keygen.create_relin_keys();
    const Serializable<Ciphertext> seeded_ciphertext = setup_.encryptor->encrypt(plain);
    const auto saving = [](const auto &object) {
        return [&object](std::ostream &stream, compr_mode_type mode) { return object.save(stream, mode); };
    };
    const std::vector<SaveKind> kinds = {
        { "EncryptionParameters", saving(setup_.parms) },
        { "Plaintext", saving(plain) },
        { "Ciphertext", saving(encrypted_) },
        { "SecretKey", saving(setup_.secret_key) },
        { "PublicKey", saving(setup_.public_key) },
        { "RelinKeys", saving(relin_keys) },
        { "GaloisKeys", saving(galois_keys) },
        { "Serializable<RelinKeys>", saving(seeded_relin_keys) },
        { "Serializable<Ciphertext>", saving(seeded_ciphertext) },
    };
    const std::string held = "held bytes";
    for (const SaveKind &kind : kinds)
    {
        for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
        {
            SCOPED_TRACE(kind.name + ", mode " + std::to_string(static_cast<int>(mode)));
            {
                SCOPED_TRACE("empty stringstream after peek");
                std::stringstream stream;
                stream.peek();
                ASSERT_EQ(stream.rdstate(), std::ios::eofbit);
                EXPECT_EQ(message_of([&] { kind.save(stream, mode); }), "I/O error");
                EXPECT_EQ(stream.str(), "");
                EXPECT_EQ(stream.rdstate(), std::ios::eofbit);
            }
            {
                SCOPED_TRACE("fstream read to its end");
                ReadFile file(held);
                ASSERT_EQ(file.stream().rdstate(), std::ios::eofbit);
                EXPECT_EQ(message_of([&] { kind.save(file.stream(), mode); }), "I/O error");
                EXPECT_EQ(file.stream().rdstate(), std::ios::eofbit);
                // Closing writes out what the file buffer holds: a flush does nothing at the end of the stream.
                file.stream().close();
                EXPECT_EQ(file.size(), held.size());
            }
        }
    }

    // The refusal left the put position where it was: once cleared, the record follows the file's bytes at once.
    ReadFile file(held);
    EXPECT_THROW(encrypted_.save(file.stream(), compr_mode_type::zstd), std::runtime_error);
    file.stream().clear();
    const std::streamoff written = encrypted_.save(file.stream(), compr_mode_type::zstd);
    file.stream().flush();
    EXPECT_EQ(file.size(), held.size() + static_cast<std::uintmax_t>(written));
    file.stream().seekg(static_cast<std::streamoff>(held.size()));
    Ciphertext loaded;
    EXPECT_EQ(loaded.load(setup_.context, file.stream()), written);
    EXPECT_TRUE(same(loaded, encrypted_));
}

namespace
{
    // A record of raw body bytes, written and read by the record machinery alone.
    Bytes save_body(const std::string &body, compr_mode_type mode)
    {
        return save_bytes_of([&](auto &sink) { sink.put(body.data(), body.size()); }, mode);
    }

    std::string load_body(const Bytes &bytes, std::size_t size)
    {
        std::string body(size, '\0');
        util::load_record([&](auto &source) { source.read(body.data(), size); }, bytes.data(), bytes.size());
        return body;
    }

    // Random bytes whose second half repeats the first, so the decoder copies across half the body.
    std::string half_repeated_body(std::size_t size)
    {
        std::mt19937 rng(static_cast<unsigned>(size));
        std::string body(size, '\0');
        const std::size_t half = size / 2;
        for (std::size_t i = 0; i < size - half; ++i)
        {
            body[i] = static_cast<char>(rng() % 16);
        }
        std::copy_n(body.begin(), half, body.begin() + static_cast<std::ptrdiff_t>(size - half));
        return body;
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

    constexpr std::size_t frame_offset = 16;

    // The record with its zstd frame header rewritten to ask for a window of 2^window_log bytes and to leave
    // out the content size: a frame that declares a content size the output can hold is decoded straight into
    // the output, without a window.
    Bytes with_window_log(const Bytes &record, int window_log)
    {
        const std::size_t header_size = zstd_frame_header_size(static_cast<std::uint8_t>(record[frame_offset + 4]));
        Bytes rewritten(record.begin(), record.begin() + frame_offset + 4);
        rewritten.push_back(seal_byte{ 0x00 });
        rewritten.push_back(static_cast<seal_byte>((window_log - 10) << 3));
        rewritten.insert(
            rewritten.end(), record.begin() + static_cast<std::ptrdiff_t>(frame_offset + header_size), record.end());
        put_u64(rewritten, 8, rewritten.size());
        return rewritten;
    }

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
} // namespace

// Sizes on both sides of zstd's smallest window, of a block, of the window level 3 writes and of the 8 MiB
// window a frame may ask for; the streams that write them are fed in pieces.
TEST(EngineCompressedBodyTest, RoundTripsAcrossWindowSizes)
{
    for (std::size_t size : { std::size_t(0), std::size_t(1), std::size_t(1023), std::size_t(1024), std::size_t(1025),
                              std::size_t(1) << 17, (std::size_t(1) << 17) + 1, std::size_t(1) << 21,
                              (std::size_t(1) << 21) + 1, (std::size_t(1) << 23) + 5 })
    {
        const std::string body = half_repeated_body(size);
        for (compr_mode_type mode : { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd })
        {
            SCOPED_TRACE(::testing::Message() << size << " bytes, mode " << static_cast<int>(mode));
            EXPECT_TRUE(load_body(save_body(body, mode), size) == body);
        }
    }
}

// As SEAL reads: a frame may ask for a window of up to 8 MiB, whatever its content.
TEST(EngineCompressedBodyTest, FrameWindowIsAtMost8MiB)
{
    for (std::size_t size : { std::size_t(100), std::size_t(1) << 20 })
    {
        SCOPED_TRACE(size);
        const std::string body = half_repeated_body(size);
        const Bytes record = save_body(body, compr_mode_type::zstd);
        EXPECT_TRUE(load_body(with_window_log(record, 23), size) == body);
        EXPECT_EQ(refusal_of([&] { load_body(with_window_log(record, 24), size); }), "compressed data is invalid");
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
            auto load_alone = [](auto &receiver, const Bytes &bytes) { receiver.load(bytes.data(), bytes.size()); };
            auto same_keys = [](const KSwitchKeys &a, const KSwitchKeys &b) { return same(a, b); };
            return {
                kind("encryption parameters", setup_.parms, load_alone, equal),
                kind("modulus", setup_.parms.coeff_modulus()[0], load_alone, equal),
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

// Key-switching key records at real sizes that inflate to 2^28 bytes from a few: refused before the window or
// the keys grow toward that size.
TEST_F(EngineLargeWindowTest, KeySwitchingRecordsInflatingFarBeyondTheirBytes)
{
    auto same_keys = [](const KSwitchKeys &a, const KSwitchKeys &b) { return same(a, b); };
    ASSERT_EQ(engine_test::window_bomb_record().size(), 26u);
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
        // The parameters' id and the slot count that start each kind's body.
        auto leading = [](const KSwitchKeys &keys) {
            return to_text(save_bytes(keys, compr_mode_type::none)).substr(16, 40);
        };

        struct Record
        {
            const char *name;
            std::string bytes;
            std::size_t address_space;
            // Per kind, in the order above.
            std::vector<std::string> refusals;
        };
        const std::vector<Record> records = {
            { "26 bytes asking for a 2^28-byte window", engine_test::window_bomb_record(), 32 * mebibytes,
              { "compressed data is invalid", "compressed data is invalid" } },
            { "8 KiB of blocks holding 2^28 zero bytes", engine_test::zero_blocks_record(), 64 * mebibytes,
              { "key switching keys are not valid for encryption parameters",
                "key switching keys are not valid for encryption parameters" } },
            // Every slot empty: the body ends early and the zeros after it are refused.
            { "the Galois keys' leading fields, then zero bytes",
              engine_test::zero_blocks_record(leading(galois_keys)), 64 * mebibytes,
              { "loaded count is out of bounds", "invalid data size" } },
            { "the relinearization keys' leading fields, then zero bytes",
              engine_test::zero_blocks_record(leading(relin_keys)), 64 * mebibytes,
              { "invalid data size", "invalid data size" } },
        };
        for (std::size_t k = 0; k < kinds.size(); ++k)
        {
            SCOPED_TRACE(::testing::Message() << "N = " << degree << ", " << kinds[k].name);
            ASSERT_EQ(kinds[k].refusal(kinds[k].save(compr_mode_type::zstd)), "<loaded>");
            for (const Record &record : records)
            {
                SCOPED_TRACE(record.name);
                const Bytes bytes = to_bytes(record.bytes);
                EXPECT_EQ(kinds[k].refusal(bytes), record.refusals[k]);
                if (address_space_limit_works)
                {
                    EXPECT_TRUE(stays_within_address_space([&] { kinds[k].refusal(bytes); }, record.address_space));
                }
            }
        }
    }
}

// Valid Galois keys whose every slot holds all-zero keys: 4 MiB of payload that would inflate to 6.4 GiB. The
// loader stops at 256 MiB, the least it lets any payload inflate to.
TEST(EngineInflationCapTest, InflationStopsAtTheCap)
{
    CkksSetup setup(8192, { 30, 25, 30 }, sec_level_type::none);
    const auto &key_parms = setup.context.key_context_data()->parms();
    const std::size_t n = key_parms.poly_modulus_degree();
    const std::size_t key_words = 2 * n * key_parms.coeff_modulus().size();
    const parms_id_type key_id = setup.context.key_parms_id();

    // One key: its header, its fields, its array's header and count, then the words, all zero.
    Ciphertext zero_key;
    zero_key.resize(setup.context, key_id, 2);
    std::fill_n(zero_key.data(), key_words, 0);
    zero_key.scale() = 1.0;
    zero_key.is_ntt_form() = true;
    PublicKey zero_public_key;
    zero_public_key.data() = zero_key;
    const std::string key_record = to_text(save_bytes(zero_public_key, compr_mode_type::none));
    const std::string key_prefix = key_record.substr(0, key_record.size() - 8 * key_words);

    engine_test::ZstdBlockWriter blocks;
    blocks.bytes(std::string(reinterpret_cast<const char *>(key_id.data()), sizeof(key_id)));
    const std::uint64_t slots = n;
    const std::uint64_t keys_per_slot = 2;
    blocks.bytes(std::string(reinterpret_cast<const char *>(&slots), 8));
    for (std::uint64_t slot = 0; slot < slots; ++slot)
    {
        blocks.bytes(std::string(reinterpret_cast<const char *>(&keys_per_slot), 8));
        for (std::uint64_t k = 0; k < keys_per_slot; ++k)
        {
            blocks.bytes(key_prefix);
            blocks.zeros(8 * key_words);
        }
    }
    const Bytes record = to_bytes(engine_test::zstd_record(17, blocks.finish()));
    ASSERT_LT(record.size(), std::size_t(4) << 20);

    auto load = [&] {
        GaloisKeys keys;
        return refusal_of([&] { keys.load(setup.context, record.data(), record.size()); });
    };
    EXPECT_EQ(load(), "decompressed size is out of bounds");
    if (address_space_limit_works)
    {
        EXPECT_TRUE(stays_within_address_space(load, 400 * mebibytes));
    }
}

namespace
{
    // A stream whose own code saves or loads another record in the middle of the engine's, as a tee or a
    // logging stream may: on its third write or read, when the engine's codec is at work.
    class ReentrantBuffer : public std::stringbuf
    {
    public:
        ReentrantBuffer(const std::string &text, std::function<void()> reenter)
            : std::stringbuf(text), reenter_(std::move(reenter))
        {}

    protected:
        std::streamsize xsputn(const char *s, std::streamsize n) override
        {
            call();
            return std::stringbuf::xsputn(s, n);
        }

        std::streamsize xsgetn(char *s, std::streamsize n) override
        {
            call();
            return std::stringbuf::xsgetn(s, n);
        }

    private:
        void call()
        {
            if (++calls_ == 3)
            {
                reenter_();
            }
        }

        std::function<void()> reenter_;
        int calls_ = 0;
    };
} // namespace

TEST_F(EngineSerializationTest, StreamsThatSaveOrLoadInTheMiddleOfARecord)
{
    // Large enough for the codec to write and read it in several pieces.
    RelinKeys outer;
    setup_.keygen.create_relin_keys(outer);
    for (compr_mode_type mode : { compr_mode_type::zlib, compr_mode_type::zstd })
    {
        SCOPED_TRACE(static_cast<int>(mode));
        std::stringstream inner;
        ReentrantBuffer saving("", [&] { encrypted_.save(inner, mode); });
        std::ostream out(&saving);
        outer.save(out, mode);
        RelinKeys outer_loaded;
        Ciphertext inner_loaded;
        ReentrantBuffer loading(saving.str(), [&] { inner_loaded.load(setup_.context, inner); });
        std::istream in(&loading);
        outer_loaded.load(setup_.context, in);
        EXPECT_TRUE(same(outer_loaded, outer));
        EXPECT_TRUE(same(inner_loaded, encrypted_));
    }
}

namespace
{
    // The ways a record is read: from memory, from a stream that can seek and from one that cannot, which
    // learns the payload's length only by reading it.
    enum class Source
    {
        buffer,
        seekable_stream,
        sequential_stream
    };

    constexpr Source every_source[] = { Source::buffer, Source::seekable_stream, Source::sequential_stream };

    const char *name_of(Source source)
    {
        switch (source)
        {
        case Source::buffer:
            return "from a buffer";
        case Source::seekable_stream:
            return "from a stream that can seek";
        default:
            return "from a stream that cannot seek";
        }
    }

    template <typename T>
    std::string refusal_from(Source source, const SEALContext &context, const Bytes &bytes)
    {
        T loaded;
        if (source == Source::buffer)
        {
            return refusal_of([&] { loaded.load(context, bytes.data(), bytes.size()); });
        }
        std::unique_ptr<std::stringbuf> buffer = source == Source::seekable_stream
                                                     ? std::make_unique<std::stringbuf>(to_text(bytes))
                                                     : std::make_unique<SequentialBuffer>(to_text(bytes));
        std::istream in(buffer.get());
        return refusal_of([&] { loaded.load(context, in); });
    }

    // The refusal a source gives.
    struct Refusals
    {
        std::string buffer;
        std::string seekable_stream;
        std::string sequential_stream;

        Refusals(const std::string &every_source)
            : buffer(every_source), seekable_stream(every_source), sequential_stream(every_source)
        {}

        Refusals(const std::string &seekable, const std::string &sequential)
            : buffer(seekable), seekable_stream(seekable), sequential_stream(sequential)
        {}

        const std::string &of(Source source) const
        {
            return source == Source::buffer ? buffer : source == Source::seekable_stream ? seekable_stream
                                                                                        : sequential_stream;
        }
    };

    // Crafted hostile records: compressed bodies that inflate, expand or allocate far beyond their bytes, nested
    // sizes near 2^64, objects outside every level with a NaN scale. Some are in data/record-faults, the larger
    // ones built here.
    class EngineRecordFaultTest : public ::testing::Test
    {
    protected:
        static Bytes fault_record(const std::string &name)
        {
            return to_bytes(engine_test::read_test_data("record-faults", name));
        }

        // Each source, in a forked child once the context is made, gives its refusal with the peak resident memory
        // and the peak address space within the bound.
        template <typename T>
        static void expect_refused_every_way(
            const SEALContext &context, const Bytes &bytes, const Refusals &refusals, std::size_t bound)
        {
            for (Source source : every_source)
            {
                SCOPED_TRACE(name_of(source));
                const engine_test::ChildRun run =
                    engine_test::run_in_limited_child([&] { return refusal_from<T>(source, context, bytes); }, bound);
                EXPECT_EQ(run.outcome, refusals.of(source));
                if (address_space_limit_works)
                {
                    EXPECT_TRUE(engine_test::peaks_within(run, bound));
                }
            }
        }
    };
} // namespace

// 58 KB of zstd Galois keys, every slot full of seeded keys of zeros: each key doubles as it is expanded, and the
// memory the load holds, not only the bytes it inflates, stops at the cap.
TEST_F(EngineRecordFaultTest, SeededKeysExpandWithinTheInflationCap)
{
    CkksSetup setup(8192, { 60, 40, 40, 60 }, sec_level_type::none);
    const Bytes bytes = fault_record("galois_keys_seeded_zstd_bomb_n8192.bin");
    ASSERT_EQ(bytes.size(), 58510u);
    expect_refused_every_way<GaloisKeys>(
        setup.context, bytes, Refusals("decompressed size is out of bounds"), util::Decompressor::min_cap + 16 * mebibytes);
}

// A nested record's declared size near 2^64 inside a compressed body is refused before anything is read into it.
TEST_F(EngineRecordFaultTest, NestedSizesNear2To64AreRefusedAtOnce)
{
    CkksSetup setup(4096, { 40, 20, 40 }, sec_level_type::none);
    for (const char *name : { "ciphertext_zstd_nested_size_2p64m1_n4096.bin", "ciphertext_zstd_nested_size_2p63_n4096.bin" })
    {
        SCOPED_TRACE(name);
        expect_refused_every_way<Ciphertext>(
            setup.context, fault_record(name), Refusals("decompressed size is out of bounds"), 32 * mebibytes);
    }
}

// Outside every level a checked load takes only the empty object with a finite scale; an unchecked one keeps
// SEAL's looser shape.
TEST_F(EngineRecordFaultTest, ParmsIdZeroTakesOnlyTheEmptyObjectWithAFiniteScale)
{
    CkksSetup setup(4096, { 40, 20, 40 }, sec_level_type::none);
    const Bytes ciphertext = fault_record("ciphertext_empty_nan_scale.bin");
    Ciphertext encrypted = setup.encrypt(random_values(10, 1.0, 6), std::pow(2.0, 20));
    const Ciphertext before = encrypted;
    EXPECT_EQ(refusal_of([&] { encrypted.load(setup.context, ciphertext.data(), ciphertext.size()); }),
              "ciphertext data is invalid");
    EXPECT_TRUE(same(encrypted, before));

    const Bytes plaintext = fault_record("plaintext_parmsid0_nan_scale_words_max.bin");
    Plaintext plain;
    EXPECT_EQ(refusal_of([&] { plain.load(setup.context, plaintext.data(), plaintext.size()); }),
              "plaintext is not valid for encryption parameters");
    EXPECT_EQ(plain.coeff_count(), 0u);
    EXPECT_EQ(refusal_of([&] { plain.unsafe_load(setup.context, plaintext.data(), plaintext.size()); }), "<loaded>");

    // The empty objects the library saves on purpose, at any finite scale.
    for (double scale : { 1.0, 0.0, -3.5 })
    {
        SCOPED_TRACE(scale);
        Ciphertext empty;
        empty.scale() = scale;
        const Bytes empty_bytes = save_bytes(empty, compr_mode_type::none);
        Ciphertext loaded = before;
        loaded.load(setup.context, empty_bytes.data(), empty_bytes.size());
        EXPECT_EQ(loaded.size(), 0u);
        EXPECT_EQ(loaded.scale(), scale);
        Plaintext empty_plain;
        empty_plain.scale() = scale;
        const Bytes empty_plain_bytes = save_bytes(empty_plain, compr_mode_type::zlib);
        Plaintext loaded_plain;
        loaded_plain.load(setup.context, empty_plain_bytes.data(), empty_plain_bytes.size());
        EXPECT_EQ(loaded_plain.scale(), scale);
    }
}

namespace
{
    std::string u64_text(std::uint64_t value)
    {
        return std::string(reinterpret_cast<const char *>(&value), 8);
    }

    std::string header_text(std::uint64_t record_size)
    {
        std::uint8_t header[16];
        util::encode_header(compr_mode_type::none, record_size, header);
        return std::string(reinterpret_cast<const char *>(header), sizeof(header));
    }

    constexpr std::uint64_t seed_record_size = 16 + 1 + sizeof(prng_seed_type);

    // A seeded record's generator: Blake2xb and a seed.
    std::string seed_record()
    {
        const prng_seed_type seed{ 1, 2, 3, 4, 5, 6, 7, 8 };
        return header_text(seed_record_size) + '\x01' +
               std::string(reinterpret_cast<const char *>(seed.data()), sizeof(seed));
    }

    std::uint64_t polynomial_words(const SEALContext::ContextData &level)
    {
        return level.parms().poly_modulus_degree() * level.parms().coeff_modulus().size();
    }

    // A ciphertext or public key body at this level up to its words: the fields (scale 1) and the data array's
    // header and count. A seeded body holds the first polynomial's words, then seed_record().
    std::string ciphertext_prefix(const SEALContext::ContextData &level, std::uint64_t size, bool seeded = false)
    {
        const std::uint64_t words = (seeded ? 1 : size) * polynomial_words(level);
        const double scale = 1.0;
        return std::string(reinterpret_cast<const char *>(level.parms_id().data()), sizeof(parms_id_type)) + '\x01' +
               u64_text(size) + u64_text(level.parms().poly_modulus_degree()) +
               u64_text(level.parms().coeff_modulus().size()) + std::string(reinterpret_cast<const char *>(&scale), 8) +
               header_text(16 + 8 + 8 * words) + u64_text(words);
    }

    // The same as a record nested in a key-switching key body: with its own header.
    std::string nested_ciphertext_prefix(const SEALContext::ContextData &level, std::uint64_t size, bool seeded = false)
    {
        const std::string prefix = ciphertext_prefix(level, size, seeded);
        const std::uint64_t words = (seeded ? 1 : size) * polynomial_words(level);
        return header_text(16 + prefix.size() + 8 * words + (seeded ? seed_record_size : 0)) + prefix;
    }

    // The leading fields of a key-switching key body with one slot of keys: the key level's parms_id, one slot, and
    // the count of keys in it.
    std::string one_slot_of_keys(const SEALContext &context)
    {
        const parms_id_type key_id = context.key_parms_id();
        const std::uint64_t keys = context.first_context_data()->parms().coeff_modulus().size();
        return std::string(reinterpret_cast<const char *>(key_id.data()), sizeof(key_id)) + u64_text(1) +
               u64_text(keys);
    }

    Bytes zstd_record_of(engine_test::ZstdBlockWriter &blocks)
    {
        return to_bytes(engine_test::zstd_record(17, blocks.finish()));
    }

    constexpr std::uint64_t cap_of(std::uint64_t payload)
    {
        return std::max(util::Decompressor::min_cap, util::Decompressor::cap_ratio * payload);
    }

    // The size a record's header declares: the payload that follows it.
    void declare_payload(Bytes &record, std::uint64_t payload)
    {
        put_u64(record, 8, 16 + payload);
    }
} // namespace

// A public key, alone or in a key-switching key, is a ciphertext of size 2 at the key level: a record of another
// size is refused before its polynomials are allocated. 16 polynomials of zeros at N = 4096 with 64 primes: 32 MiB
// from a payload of a few KB.
TEST_F(EngineRecordFaultTest, KeysOfAnotherSizeAreRefusedBeforeAllocating)
{
    const auto parms = CkksSetup::make_parms(4096, std::vector<int>(64, 60));
    const SEALContext context(parms, false, sec_level_type::none);
    const auto &key_level = *context.key_context_data();
    const std::uint64_t size16_words = 16 * polynomial_words(key_level);
    ASSERT_GT(8 * size16_words, 16 * mebibytes);

    engine_test::ZstdBlockWriter public_key;
    public_key.bytes(ciphertext_prefix(key_level, 16));
    public_key.zeros(8 * size16_words);
    engine_test::ZstdBlockWriter galois_keys;
    galois_keys.bytes(one_slot_of_keys(context) + nested_ciphertext_prefix(key_level, 16));
    galois_keys.zeros(8 * size16_words);

    const Refusals refusals("public key is not valid for encryption parameters");
    {
        SCOPED_TRACE("a public key");
        expect_refused_every_way<PublicKey>(context, zstd_record_of(public_key), refusals, 16 * mebibytes);
    }
    {
        SCOPED_TRACE("the first key of a Galois key's slot");
        expect_refused_every_way<GaloisKeys>(context, zstd_record_of(galois_keys), refusals, 16 * mebibytes);
    }
}

// The check before an allocation counts all of it against the cap, from the payload the load has consumed, whatever
// the record declares. At N = 65536 with 56 primes a polynomial is 28 MiB and a key 56 MiB: the smallest degree at
// which one polynomial is more than the 16 MiB the memory bound leaves above the cap, and four keys leave 32 MiB of
// the 256 MiB cap, room for one polynomial and not for two.
TEST_F(EngineRecordFaultTest, AllocationsBeyondTheCapAreRefusedBeforeTheyAreMade)
{
    const auto parms = CkksSetup::make_parms(65536, std::vector<int>(56, 60));
    const SEALContext context(parms, false, sec_level_type::none);
    const auto &key_level = *context.key_context_data();
    const auto &data_level = *context.first_context_data();
    const std::uint64_t polynomial = 8 * polynomial_words(key_level);
    const std::uint64_t cap = util::Decompressor::min_cap;

    // Four keys of zeros, then a seeded key: the cap has room for its stored polynomial but not for the one it
    // expands.
    engine_test::ZstdBlockWriter seeded;
    const std::string leading = one_slot_of_keys(context);
    seeded.bytes(leading);
    std::uint64_t inflated = leading.size();
    for (int key = 0; key < 4; ++key)
    {
        const std::string prefix = nested_ciphertext_prefix(key_level, 2);
        seeded.bytes(prefix);
        seeded.zeros(2 * polynomial);
        inflated += prefix.size() + 2 * polynomial;
    }
    const std::string seeded_prefix = nested_ciphertext_prefix(key_level, 2, true);
    inflated += seeded_prefix.size();
    ASSERT_GE(cap - inflated, polynomial);
    ASSERT_LT(cap - inflated, 2 * polynomial - 16 * mebibytes);
    seeded.bytes(seeded_prefix);
    seeded.zeros(polynomial);
    seeded.bytes(seed_record());

    // A ciphertext of size 16, 440 MiB of zeros in 14 KB.
    engine_test::ZstdBlockWriter size16;
    size16.bytes(ciphertext_prefix(data_level, 16));
    size16.zeros(16 * 8 * polynomial_words(data_level));
    const Bytes size16_record = zstd_record_of(size16);
    // The same declaring a payload of 2^40 bytes, with 256 KiB after the frame: only a stream that cannot seek reads
    // on past the frame's end.
    Bytes size16_declaring_2p40 = size16_record;
    size16_declaring_2p40.resize(size16_record.size() + 256 * 1024);
    declare_payload(size16_declaring_2p40, std::uint64_t(1) << 40);

    const std::string beyond = "decompressed size is out of bounds";
    {
        SCOPED_TRACE("a seeded key with room for one of its polynomials");
        expect_refused_every_way<GaloisKeys>(context, zstd_record_of(seeded), Refusals(beyond), cap + 16 * mebibytes);
    }
    {
        SCOPED_TRACE("a ciphertext of size 16");
        expect_refused_every_way<Ciphertext>(context, size16_record, Refusals(beyond), 16 * mebibytes);
    }
    {
        SCOPED_TRACE("a ciphertext of size 16 declaring a payload of 2^40 bytes");
        expect_refused_every_way<Ciphertext>(
            context, size16_declaring_2p40, Refusals("loaded data is truncated", beyond), 16 * mebibytes);
    }
}

// Galois keys at N = 4096 whose first slots hold keys of zeros and whose last slots random keys: a body of 290 MiB in
// a payload of 5.7 MB, 64 times which would hold the whole body, but whose zeros pass 256 MiB within the payload's
// first 0.2 MB. The cap counts the payload consumed, never what is left of it: every source refuses at the cap.
TEST_F(EngineRecordFaultTest, EverySourceCountsTheCapFromThePayloadConsumed)
{
    const CkksSetup setup(4096, { 40, 20, 40 }, sec_level_type::none);
    const auto &key_level = *setup.context.key_context_data();
    const auto &primes = key_level.parms().coeff_modulus();
    const std::size_t n = key_level.parms().poly_modulus_degree();
    const std::uint64_t keys_per_slot = setup.context.first_context_data()->parms().coeff_modulus().size();
    const std::uint64_t zero_slots = 760;
    const std::uint64_t random_slots = 14;

    engine_test::ZstdBlockWriter blocks;
    const parms_id_type key_id = setup.context.key_parms_id();
    blocks.bytes(std::string(reinterpret_cast<const char *>(key_id.data()), sizeof(key_id)) +
                 u64_text(zero_slots + random_slots));
    const std::string key_prefix = nested_ciphertext_prefix(key_level, 2);
    const std::uint64_t key_bytes = 8 * 2 * polynomial_words(key_level);
    std::mt19937_64 rng(11);
    std::uint64_t body = 40;
    for (std::uint64_t slot = 0; slot < zero_slots + random_slots; ++slot)
    {
        blocks.bytes(u64_text(keys_per_slot));
        for (std::uint64_t key = 0; key < keys_per_slot; ++key)
        {
            blocks.bytes(key_prefix);
            if (slot < zero_slots)
            {
                blocks.zeros(key_bytes);
                continue;
            }
            std::vector<std::uint64_t> words(2 * primes.size() * n);
            for (std::size_t i = 0; i < words.size(); ++i)
            {
                words[i] = rng() % primes[(i / n) % primes.size()].value();
            }
            blocks.bytes(std::string(reinterpret_cast<const char *>(words.data()), 8 * words.size()));
        }
        body += 8 + keys_per_slot * (key_prefix.size() + key_bytes);
    }
    const Bytes record = zstd_record_of(blocks);
    ASSERT_GT(body, util::Decompressor::min_cap);
    ASSERT_GE(cap_of(record.size() - 16), body);

    expect_refused_every_way<GaloisKeys>(setup.context, record, Refusals("decompressed size is out of bounds"),
                                         util::Decompressor::min_cap + 16 * mebibytes);
}

