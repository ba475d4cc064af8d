/*
 * Turns the rows of two manifests into parameterized tests, one for each record file. A test loads
 * its record from a buffer and from a stream, then checks it by kind: against manifest fields, by
 * decrypting, or by using the loaded key in an evaluation. Contexts, keys and messages are built
 * once per folder and parameter set and shared by the tests, which must therefore leave them
 * unchanged. Seeded records are compared with recorded expansions through leading words and a
 * digest, while unseeded ones are saved again and compared byte for byte.
 */
#include "engine_test_util.h"
#include "record_versions.h"
#include "seal/util/blake2.h"
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>

// Records that SEAL 3.6.6 and SEAL 4.4.3 wrote (data/seal-records-3.6 and data/seal-records, each described by
// its manifest.json): each loads, decodes to the message it holds, its keys work, its seeds expand to what SEAL
// expanded, and an unseeded record saved again is the file itself (3.6) or the file as the engine writes it:
// every header 3.6, no correction factor in a ciphertext body (4.4).
using namespace seal;
using engine_test::read_test_data;
using engine_test::RecordKind;

namespace
{
    namespace pt = boost::property_tree;
    using Bytes = std::string;

    // The folders of SEAL's records: the first holds what the engine writes itself.
    const std::string own_version_folder = "seal-records-3.6";
    const std::vector<std::string> record_folders = { own_version_folder, "seal-records" };

    // The pointer is valid only while the string lives and is not changed, so callers keep the
    // bytes in a named variable.
    const seal_byte *bytes_of(const Bytes &bytes)
    {
        return reinterpret_cast<const seal_byte *>(bytes.data());
    }

    pt::ptree read_json(const std::string &folder, const std::string &name)
    {
        pt::ptree tree;
        std::istringstream in(read_test_data(folder, name));
        pt::read_json(in, tree);
        return tree;
    }

    // Numbers stay text in the tree: 60-bit primes keep every digit.
    template <typename T>
    T number(const std::string &text)
    {
        // Floating-point types go through stod, everything else through stoull. Reading a 60-bit
        // prime as a double would round it, since a double holds only 53 significant bits.
        if constexpr (std::is_floating_point_v<T>)
        {
            return std::stod(text);
        }
        else
        {
            return static_cast<T>(std::stoull(text));
        }
    }

    // The path may name nested nodes separated by dots. A missing path makes property_tree throw,
    // which fails the test instead of supplying a default.
    template <typename T>
    T number_at(const pt::ptree &node, const std::string &path)
    {
        return number<T>(node.get<std::string>(path));
    }

    template <typename T>
    std::vector<T> values_of(const pt::ptree &array)
    {
        std::vector<T> values;
        // property_tree stores array elements as children with empty keys, so the value is in the
        // second member of the pair.
        for (const auto &item : array)
        {
            values.push_back(number<T>(item.second.data()));
        }
        return values;
    }

    parms_id_type parms_id_of(const pt::ptree &words)
    {
        parms_id_type id{};
        std::size_t i = 0;
        for (const auto &word : words)
        {
            // Words are hexadecimal text. The index is not checked, so the manifest must not list
            // more words than the id holds; fewer would leave zeros at the end.
            id[i++] = std::stoull(word.second.data(), nullptr, 16);
        }
        return id;
    }

    // SEAL's expansion of one second polynomial: its first words per prime and the digest of all its words.
    struct Expansion
    {
        // Outer index is the prime, inner index the word within that prime's part of the
        // polynomial.
        std::vector<std::vector<std::uint64_t>> first_per_prime;
        std::string digest;
    };

    Expansion expansion_of(const pt::ptree &node)
    {
        Expansion e;
        for (const auto &prime : node.get_child("first4_per_prime"))
        {
            e.first_per_prime.push_back(values_of<std::uint64_t>(prime.second));
        }
        e.digest = node.get<std::string>("blake2b256_of_c1_le_words");
        return e;
    }

    // One manifest row that names a file, with the fields used most often taken out in advance. It
    // is the test parameter.
    struct Entry
    {
        std::string folder;
        std::string file;
        std::string kind;
        // The file name up to its first underscore, such as "n8192" in "n8192_none_parms.bin". It
        // picks the parameter set and prefixes the names of sibling files.
        std::string tag;
        std::string mode;
        bool seeded = false;
        // A copy of the whole row, because the manifest tree is gone by the time a test reads the
        // fields special to its kind.
        pt::ptree node;
    };

    std::vector<Entry> manifest_entries()
    {
        std::vector<Entry> entries;
        for (const std::string &folder : record_folders)
        {
            const pt::ptree manifest = read_json(folder, "manifest.json");
            for (const auto &item : manifest.get_child("files"))
            {
                const pt::ptree &node = item.second;
                const std::string file = node.get<std::string>("file");
                // property_tree keeps a JSON null as the text "null", so this skips rows that have
                // no record file.
                if (file == "null")
                {
                    continue;
                }
                // JSON booleans are text in the tree as well, hence the comparison with "true".
                entries.push_back({ folder, file, node.get<std::string>("kind"), file.substr(0, file.find('_')),
                                    node.get<std::string>("compr_mode"), node.get<std::string>("seeded") == "true",
                                    node });
            }
        }
        return entries;
    }

    // The expansions the manifest gives for seeded keys, per tag: for the key in slot `slot` at index `key`.
    struct KeyExpansion
    {
        std::string kind;
        // Slot and key stay 0 for a public key, which has just one expansion.
        std::size_t slot = 0;
        std::size_t key = 0;
        Expansion expansion;
    };

    // Collects the rows that hold expansions rather than files and groups them by tag. Only one
    // folder is read, because the two sets of records have expansions of their own.
    std::map<std::string, std::vector<KeyExpansion>> read_key_expansions(const std::string &folder)
    {
        std::map<std::string, std::vector<KeyExpansion>> result;
        const pt::ptree manifest = read_json(folder, "manifest.json");
        for (const auto &item : manifest.get_child("files"))
        {
            const pt::ptree &node = item.second;
            if (node.get<std::string>("kind") != "seed_expansions_by_seal")
            {
                continue;
            }
            // Must give the same text as Entry::tag, since the lookup compares the two: N 8192
            // becomes "n8192".
            const std::string tag = "n" + node.get<std::string>("N");
            for (const auto &child : node)
            {
                // "public_key_seeded", or a key's slot and index: "relin_keys_seeded[0][0]",
                // "galois_keys_seeded[slot 1][1]".
                KeyExpansion k;
                const std::string &name = child.first;
                if (name == "public_key_seeded")
                {
                    k.kind = "PublicKey";
                }
                else if (name.find('[') != std::string::npos)
                {
                    // Searching backwards from position 0 can match only at the start, so this is
                    // a prefix test.
                    k.kind = name.rfind("relin", 0) == 0 ? "RelinKeys" : "GaloisKeys";
                    const std::size_t second = name.find("][");
                    // For "galois_keys_seeded[slot 1][1]" the first bracket is at 18 and the next
                    // digit at 24, so the slot is 1. The word "slot" is skipped, and stoul stops
                    // at the closing bracket.
                    k.slot = std::stoul(name.substr(name.find_first_of("0123456789", name.find('['))));
                    // In the same example "][" is found at 25, so the text from 27 on is "1]" and
                    // the key index is 1.
                    k.key = std::stoul(name.substr(second + 2));
                }
                else
                {
                    // The other children of the row, such as its kind and N, are not expansions.
                    continue;
                }
                k.expansion = expansion_of(child.second);
                result[tag].push_back(k);
            }
        }
        return result;
    }

    // Reads a folder's manifest on first use and keeps the result. The returned reference stays
    // valid because std::map does not move its elements when others are added.
    const std::vector<KeyExpansion> &key_expansions(const std::string &folder, const std::string &tag)
    {
        static std::map<std::string, std::map<std::string, std::vector<KeyExpansion>>> by_folder;
        static const std::vector<KeyExpansion> none;
        auto entry = by_folder.find(folder);
        if (entry == by_folder.end())
        {
            entry = by_folder.emplace(folder, read_key_expansions(folder)).first;
        }
        const auto found = entry->second.find(tag);
        // An unknown tag gives the shared empty list, so callers can loop without a check.
        return found == entry->second.end() ? none : found->second;
    }

    // Everything the records of one parameter set share.
    struct Parameters
    {
        // Initialization order matters: the context needs the parameters, and the encoder and
        // evaluator need the context. The keys are loaded in the body because loading them
        // requires a finished context.
        Parameters(const std::string &folder, const std::string &tag)
            : folder(folder), parms(load_parms(folder, tag)), context(parms, true, sec_level_type::tc128),
              encoder(context), evaluator(context)
        {
            const Bytes key = read_test_data(folder, tag + "_none_secret_key.bin");
            secret_key.load(context, bytes_of(key), key.size());
            // Held by pointer because it can be built only after the secret key has been loaded.
            decryptor = std::make_unique<Decryptor>(context, secret_key);
            const Bytes public_bytes = read_test_data(folder, tag + "_none_public_key.bin");
            public_key.load(context, bytes_of(public_bytes), public_bytes.size());
            const pt::ptree messages = read_json(folder, "messages.json").get_child(tag);
            m1 = values_of<double>(messages.get_child("m1"));
            m2 = values_of<double>(messages.get_child("m2"));
            m1_times_m2 = values_of<double>(messages.get_child("m1_times_m2"));
            // Takes tolerance and scale from the row of the uncompressed fresh ciphertext. Without
            // that row both stay 0, and no error can be strictly less than a tolerance of 0, so
            // the key tests could not pass unnoticed.
            for (const Entry &entry : manifest_entries())
            {
                if (entry.folder == folder && entry.file == tag + "_none_ct_fresh.bin")
                {
                    fresh_tolerance = number_at<double>(entry.node, "tolerance");
                    scale = number_at<double>(entry.node, "scale");
                }
            }
        }

        // Static because it runs in the initializer list, before the other members exist. It uses
        // only its arguments.
        static EncryptionParameters load_parms(const std::string &folder, const std::string &tag)
        {
            EncryptionParameters p;
            const Bytes bytes = read_test_data(folder, tag + "_none_parms.bin");
            p.load(bytes_of(bytes), bytes.size());
            return p;
        }

        std::vector<double> decrypt(const Ciphertext &encrypted)
        {
            Plaintext plain;
            decryptor->decrypt(encrypted, plain);
            std::vector<double> values;
            encoder.decode(plain, values);
            return values;
        }

        // Builds an encryptor for the given key on each call, so a public key under test is really
        // the one used.
        Ciphertext encrypt(const std::vector<double> &values, const PublicKey &key)
        {
            Plaintext plain;
            encoder.encode(values, scale, plain);
            Ciphertext encrypted;
            Encryptor(context, key).encrypt(plain, encrypted);
            return encrypted;
        }

        Ciphertext load_ciphertext(const std::string &file)
        {
            const Bytes bytes = read_test_data(folder, file);
            Ciphertext encrypted;
            encrypted.load(context, bytes_of(bytes), bytes.size());
            return encrypted;
        }

        // For the engine's own encryptions under a loaded key: the manifest's tolerance for SEAL's own fresh
        // encryptions. A key that does not belong to the secret key decrypts to values near the modulus over
        // the scale.
        double key_tolerance() const
        {
            return fresh_tolerance;
        }

        std::string folder;
        // Members are initialized in the order declared here, not in that of the initializer list.
        // Moving the context above the parameters, or the encoder above the context, would make
        // them use objects not yet built.
        EncryptionParameters parms;
        SEALContext context;
        CKKSEncoder encoder;
        Evaluator evaluator;
        SecretKey secret_key;
        PublicKey public_key;
        std::unique_ptr<Decryptor> decryptor;
        std::vector<double> m1, m2, m1_times_m2;
        double fresh_tolerance = 0;
        double scale = 0;
    };

    // One set per folder and tag, built on first use and kept until the program ends. If the
    // constructor throws, the slot stays null and the next test with the same key tries again.
    Parameters &parameters(const Entry &entry)
    {
        static std::map<std::string, std::unique_ptr<Parameters>> cache;
        auto &slot = cache[entry.folder + "/" + entry.tag];
        if (!slot)
        {
            slot = std::make_unique<Parameters>(entry.folder, entry.tag);
        }
        return *slot;
    }

    // The worst slot error; NaN counts as infinitely far.
    double max_error(const std::vector<double> &a, const std::vector<double> &b)
    {
        // Extra values in the first argument are ignored, so a full decryption can be compared
        // with a short list. Too few values count as a huge error rather than a match.
        if (a.size() < b.size())
        {
            return 1e300;
        }
        double worst = 0;
        for (std::size_t i = 0; i < b.size(); ++i)
        {
            const double d = std::abs(a[i] - b[i]);
            // NaN is the only value unequal to itself. Once the result is 1e300, later slots
            // cannot bring it down, because the maximum keeps it.
            worst = (d == d) ? std::max(worst, d) : 1e300;
        }
        return worst;
    }

    std::vector<double> rotated(const std::vector<double> &values, int step)
    {
        const auto n = static_cast<int>(values.size());
        std::vector<double> result(values.size());
        for (int i = 0; i < n; ++i)
        {
            // A positive step moves values to the left: {a, b, c, d} with step 1 becomes {b, c, d,
            // a}. For step -1 and i = 0, -1 % 4 is -1 in C++, and adding 4 before the second
            // remainder gives index 3, so d comes first.
            result[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(((i + step) % n + n) % n)];
        }
        return result;
    }

    // The polynomial is stored prime by prime with n words for each, so prime j starts at word j *
    // n. The caller must pass the moduli of the level at which the object lives, or the length
    // read would be wrong.
    void expect_expansion(const std::uint64_t *polynomial, const std::vector<Modulus> &moduli, std::size_t n,
                          const Expansion &expected)
    {
        // A fatal failure returns from this helper only; the calling test goes on. It also guards
        // the index into the expected words below.
        ASSERT_EQ(expected.first_per_prime.size(), moduli.size());
        for (std::size_t j = 0; j < moduli.size(); ++j)
        {
            EXPECT_EQ(std::vector<std::uint64_t>(polynomial + j * n, polynomial + j * n + 4),
                      expected.first_per_prime[j]);
        }
        std::uint8_t digest[util::blake2b_256_bytes];
        // Hashes the words as they lie in memory, 8 bytes each: degree 8192 with 3 primes gives
        // 196608 bytes. The recorded digest is over little-endian words, so the comparison
        // presumes a little-endian host.
        util::blake2b_256(polynomial, 8 * n * moduli.size(), digest);
        std::string text;
        for (std::uint8_t byte : digest)
        {
            // Two hexadecimal digits and the terminating zero.
            char digits[3];
            std::snprintf(digits, sizeof(digits), "%02x", byte);
            text += digits;
        }
        EXPECT_EQ(text, expected.digest);
    }

    // How the records' kinds nest other records.
    RecordKind layout_of(const std::string &kind)
    {
        // A secret key has the layout of a plaintext and a public key that of a ciphertext, so the
        // relabelling needs only four layouts. An unknown kind makes the lookup throw.
        static const std::map<std::string, RecordKind> layouts = {
            { "EncryptionParameters", RecordKind::parms }, { "SecretKey", RecordKind::plaintext },
            { "Plaintext", RecordKind::plaintext },        { "Ciphertext", RecordKind::ciphertext },
            { "PublicKey", RecordKind::ciphertext },       { "RelinKeys", RecordKind::kswitch_keys },
            { "GaloisKeys", RecordKind::kswitch_keys },
        };
        return layouts.at(kind);
    }

    template <typename T>
    Bytes saved_uncompressed(const T &object)
    {
        // Without compression the announced size has to be exact, as the check below demands. A
        // larger figure would leave zero bytes at the end and spoil the byte comparison.
        Bytes bytes(static_cast<std::size_t>(object.save_size(compr_mode_type::none)), '\0');
        const auto size = object.save(reinterpret_cast<seal_byte *>(bytes.data()), bytes.size(), compr_mode_type::none);
        EXPECT_EQ(static_cast<std::size_t>(size), bytes.size());
        return bytes;
    }

    class SealRecordTest : public ::testing::TestWithParam<Entry>
    {
    protected:
        // The record saved again, uncompressed, must be the uncompressed twin as the engine writes it: for the
        // uncompressed record itself, and for the compressed ones, which hold the same body. SEAL 3.6's twin is
        // that record already; another version's is relabelled 3.6 with 3.6's ciphertext layout.
        void expect_saved_again(const Bytes &saved)
        {
            const Entry &entry = GetParam();
            if (entry.seeded)
            {
                // A loaded seeded object holds the expanded polynomial instead of the seed, so its
                // saved form differs from the file.
                return;
            }
            // Skips tag, mode and two underscores: for "n8192_zstd_ct_fresh.bin" that is 5 + 4 + 2
            // = 11 characters, which leaves "ct_fresh.bin" and the twin "n8192_none_ct_fresh.bin".
            // The manifest's mode must be as long as the one in the file name.
            const std::string twin = entry.tag + "_none_" + entry.file.substr(entry.tag.size() + entry.mode.size() + 2);
            const Bytes file = read_test_data(entry.folder, twin);
            const Bytes expected = entry.folder == own_version_folder
                                       ? file
                                       : engine_test::relabelled(file, layout_of(entry.kind), { 3, 6 });
            // Compares inside EXPECT_TRUE, so a failure does not print two long binary strings.
            EXPECT_TRUE(saved == expected) << "saved again differs from " << twin;
        }

        // Serves both kinds of key-switching keys, which share a two-level table of slots and
        // keys. The kind filters the list, since expansions of different kinds lie under the same
        // tag.
        template <typename Key>
        void expect_key_expansions(const Key &keys, const std::string &kind)
        {
            if (!GetParam().seeded)
            {
                return;
            }
            Parameters &p = parameters(GetParam());
            const auto &key_parms = p.context.key_context_data()->parms();
            for (const KeyExpansion &k : key_expansions(GetParam().folder, GetParam().tag))
            {
                if (k.kind == kind)
                {
                    SCOPED_TRACE(::testing::Message() << "slot " << k.slot << ", key " << k.key);
                    // The innermost data() is the ciphertext inside the key, and data(1) is its
                    // second polynomial, the one drawn from the seed. Keys live at the key level,
                    // so the moduli come from there.
                    expect_expansion(keys.data()[k.slot][k.key].data().data(1), key_parms.coeff_modulus(),
                                     key_parms.poly_modulus_degree(), k.expansion);
                }
            }
        }
    };

    // Found by argument-dependent lookup, so it must stay in the namespace of Entry. Without it a
    // failure would show the parameter as raw bytes.
    void PrintTo(const Entry &entry, std::ostream *out)
    {
        *out << entry.folder << "/" << entry.file;
    }

    // Test names may hold only letters, digits and underscores and must be unique. The folder is
    // included because both folders can hold files of the same name; "seal-records-3.6" becomes
    // "seal_records_3_6". The last four characters dropped are the ".bin" ending.
    std::string entry_name(const ::testing::TestParamInfo<Entry> &info)
    {
        std::string name = info.param.folder + "_" + info.param.file.substr(0, info.param.file.size() - 4);
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    }
} // namespace

TEST_P(SealRecordTest, LoadsAndIsWhatSealSaved)
{
    const Entry &entry = GetParam();
    const Bytes bytes = read_test_data(entry.folder, entry.file);
    // A file of the wrong length stops the test here, before later checks fail in ways that are
    // harder to read.
    ASSERT_EQ(bytes.size(), number_at<std::size_t>(entry.node, "bytes"));
    Parameters &p = parameters(entry);
    const std::vector<std::uint64_t> primes = values_of<std::uint64_t>(entry.node.get_child("primes"));

    // Loads from a buffer and from a stream both read the whole record.
    auto load = [&](auto &object, auto &&...context) {
        // The context pack is empty for encryption parameters, which load without a context, and
        // holds one context for the other kinds.
        EXPECT_EQ(object.load(context..., bytes_of(bytes), bytes.size()), static_cast<std::streamoff>(bytes.size()));
        std::decay_t<decltype(object)> from_stream;
        // The extra text shows that a load stops at the end of its record: both the returned count
        // and the stream position must equal the record's own size.
        std::istringstream in(bytes + "trailing");
        EXPECT_EQ(from_stream.load(context..., in), static_cast<std::streamoff>(bytes.size()));
        EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(bytes.size()));
    };

    if (entry.kind == "EncryptionParameters")
    {
        EncryptionParameters parms;
        load(parms);
        EXPECT_EQ(parms.scheme(), scheme_type::ckks);
        EXPECT_EQ(parms.poly_modulus_degree(), number_at<std::size_t>(entry.node, "N"));
        // Compares the primes in order, because the order decides which one is dropped first and
        // which is used for key switching.
        EXPECT_EQ(parms.coeff_modulus(), std::vector<Modulus>(primes.begin(), primes.end()));
        EXPECT_EQ(parms.parms_id(), parms_id_of(entry.node.get_child("parms_id.words")));
        EXPECT_EQ(p.context.first_parms_id(), parms_id_of(entry.node.get_child("data_level_parms_ids.first")));
        // Needs at least two data levels in the parameter set, since the pointer to the next level
        // is used without a check.
        EXPECT_EQ(p.context.first_context_data()->next_context_data()->parms_id(),
                  parms_id_of(entry.node.get_child("data_level_parms_ids.next")));
        expect_saved_again(saved_uncompressed(parms));
    }
    else if (entry.kind == "SecretKey")
    {
        SecretKey key;
        load(key, p.context);
        EXPECT_EQ(key.parms_id(), p.context.key_parms_id());
        // The shared key comes from the uncompressed file, so for a compressed record this
        // compares two separately stored copies.
        EXPECT_EQ(key.data(), p.secret_key.data());
        expect_saved_again(saved_uncompressed(key));
    }
    else if (entry.kind == "Plaintext")
    {
        Plaintext plain;
        load(plain, p.context);
        EXPECT_EQ(plain.scale(), number_at<double>(entry.node, "scale"));
        std::vector<double> decoded;
        p.encoder.decode(plain, decoded);
        EXPECT_LT(max_error(decoded, p.m1), number_at<double>(entry.node, "tolerance"));
        expect_saved_again(saved_uncompressed(plain));
    }
    else if (entry.kind == "Ciphertext")
    {
        Ciphertext encrypted;
        load(encrypted, p.context);
        EXPECT_EQ(encrypted.scale(), number_at<double>(entry.node, "scale"));
        EXPECT_EQ(encrypted.coeff_modulus_size(), primes.size());
        const std::string decrypts_to = entry.node.get<std::string>("decrypts_to");
        // Anything other than "m1" is taken to be the product, so a record holding a third message
        // would need a branch here.
        const auto &expected = decrypts_to == "m1" ? p.m1 : p.m1_times_m2;
        const std::vector<double> decrypted = p.decrypt(encrypted);
        EXPECT_LT(max_error(decrypted, expected), number_at<double>(entry.node, "tolerance"));
        // A second comparison, against the values the manifest lists for this very record; only as
        // many slots as it lists are compared.
        EXPECT_LT(max_error(decrypted, values_of<double>(entry.node.get_child("first16"))),
                  number_at<double>(entry.node, "tolerance"));
        if (entry.seeded)
        {
            // The level comes from the ciphertext's own id, because a ciphertext may have fewer
            // primes than the keys.
            const auto level = p.context.get_context_data(encrypted.parms_id());
            expect_expansion(encrypted.data(1), level->parms().coeff_modulus(), level->parms().poly_modulus_degree(),
                             expansion_of(entry.node.get_child("expanded_c1_by_seal")));
        }
        expect_saved_again(saved_uncompressed(encrypted));
    }
    else if (entry.kind == "PublicKey")
    {
        PublicKey key;
        load(key, p.context);
        // Tests that the loaded key belongs to the stored secret key: m1 is encrypted under the
        // former and decrypted with the latter.
        EXPECT_LT(max_error(p.decrypt(p.encrypt(p.m1, key)), p.m1), p.key_tolerance());
        for (const KeyExpansion &k : key_expansions(entry.folder, entry.tag))
        {
            if (k.kind == "PublicKey" && entry.seeded)
            {
                const auto &key_parms = p.context.key_context_data()->parms();
                expect_expansion(key.data().data(1), key_parms.coeff_modulus(), key_parms.poly_modulus_degree(),
                                 k.expansion);
            }
        }
        expect_saved_again(saved_uncompressed(key));
    }
    else if (entry.kind == "RelinKeys")
    {
        RelinKeys keys;
        load(keys, p.context);
        Ciphertext product;
        // Multiplies a stored ciphertext by one encrypted here. The product has three polynomials,
        // and relinearizing it is the step that uses the loaded keys.
        p.evaluator.multiply(p.load_ciphertext(entry.tag + "_none_ct_fresh.bin"), p.encrypt(p.m2, p.public_key), product);
        p.evaluator.relinearize_inplace(product, keys);
        // Rescaling comes after relinearization and brings the squared scale down again before
        // decryption.
        p.evaluator.rescale_to_next_inplace(product);
        EXPECT_LT(max_error(p.decrypt(product), p.m1_times_m2), p.key_tolerance());
        expect_key_expansions(keys, "RelinKeys");
        expect_saved_again(saved_uncompressed(keys));
    }
    else if (entry.kind == "GaloisKeys")
    {
        GaloisKeys keys;
        load(keys, p.context);
        const Ciphertext fresh = p.load_ciphertext(entry.tag + "_none_ct_fresh.bin");
        // Both directions are tried, because each uses a different Galois element.
        for (int step : { 1, -1 })
        {
            SCOPED_TRACE(step);
            Ciphertext turned;
            p.evaluator.rotate_vector(fresh, step, keys, turned);
            // Key switching at a 40-bit special prime and scale 2^20 adds noise of about 0.1 to 0.2.
            EXPECT_LT(max_error(p.decrypt(turned), rotated(p.m1, step)), 0.5);
        }
        expect_key_expansions(keys, "GaloisKeys");
        expect_saved_again(saved_uncompressed(keys));
    }
    else
    {
        // A kind that no branch handles fails instead of passing with nothing checked.
        FAIL() << "unknown kind " << entry.kind;
    }
}

// The manifests are read when the tests are registered, so a missing or malformed one shows up
// before any test body runs.
INSTANTIATE_TEST_SUITE_P(Manifest, SealRecordTest, ::testing::ValuesIn(manifest_entries()), entry_name);
