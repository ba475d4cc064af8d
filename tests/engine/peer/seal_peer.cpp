// The engine's side of the cross-tests with SEAL (node-seal):
//   seal_peer write <dir>   writes the engine's records of every kind, with a manifest of
//                           what each file holds and the version its headers state
//   seal_peer check <dir>   loads the records another writer listed in its manifest,
//                           checks the version of every header in them, outer and nested,
//                           and decrypts or computes with each (status 1 on a failure)
// The objects go through SEAL's public API only; the headers are walked with the tests' record
// walker, and a compressed record is inflated with the engine's record reader.

#include "../record_versions.h"
#include "seal/seal.h"
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
    namespace fs = std::filesystem;
    using Bytes = std::vector<seal::seal_byte>;
    using Values = std::vector<double>;

    // Joined to the directory on the command line by write_records and check_records alike, so a
    // manifest from any other writer must carry this exact name.
    constexpr const char *manifest_name = "manifest.json";

    // Largest slot errors each comparison allows: a few times the noise of SEAL's own fresh
    // encryptions, and at N = 4096 room for SEAL's own key switches with the 40-bit special
    // prime (up to about 0.5). A record read wrongly is off by far more.
    struct Tolerance
    {
        // Bounds a plaintext that is only decoded, so it covers rounding in the encoder and no
        // encryption noise.
        double encoding;
        // Bounds one encryption and decryption: the checks of the secret key and the public key,
        // and ciphertexts whose value names a single message.
        double fresh;
        // Bounds m1*m2 after multiply, relinearize and rescale. It is looser than fresh because
        // the slots reach 50 * 50 = 2500 and the noise of each factor is scaled by the other.
        double product;
        // Bounds a fresh encryption after one rotation, so it includes the noise of one key
        // switch.
        double rotation;
    };

    // The last prime is the special prime; data starts one level below it.
    struct ParameterSet
    {
        // Prefix of the file names, and part of what check_set matches a manifest's set by.
        std::string name;
        std::size_t n;
        std::vector<int> bits;
        // check_set compares this with the manifest's number by ==, without a tolerance, so it has
        // to survive printing and parsing unchanged; a power of two does.
        double scale;
        Tolerance tolerance;
    };

    // The tolerances stand in field order: encoding, fresh, product, rotation. The moduli add up
    // to 100 and 200 bits, under the 109 and 218 that SEAL allows at these degrees for 128-bit
    // security. The middle primes are as wide as the scale (20 and 40 bits), so a rescale brings
    // the squared scale of a product back to about where it started.
    const std::vector<ParameterSet> parameter_sets = {
        { "n4096", 4096, { 40, 20, 40 }, std::ldexp(1.0, 20), { 1e-3, 0.03, 10.0, 2.0 } },
        { "n8192", 8192, { 60, 40, 40, 60 }, std::ldexp(1.0, 40), { 1e-8, 1e-7, 1e-4, 1e-5 } },
    };

    // The names go into file names and the manifest, and check_complete demands records in each of
    // these modes. "none" has a second role: the checker looks up uncompressed twins under that
    // name.
    const std::vector<std::pair<std::string, seal::compr_mode_type>> modes = {
        { "none", seal::compr_mode_type::none },
        { "zlib", seal::compr_mode_type::zlib },
        { "zstd", seal::compr_mode_type::zstd },
    };

    // One step in each direction, so a swapped sign shows. The writer makes Galois keys for these
    // steps and the checker rotates by the same ones, so another writer's keys must cover them
    // too.
    const std::vector<int> rotation_steps = { 1, -1 };

    // value[i] = (((i * step + offset) mod 1000) / 1000 - 0.5) * amplitude. Neighbouring
    // slots of m1 differ by at least 8, far above the noise of a key switch, so a
    // rotation by a wrong step or direction cannot pass.
    struct Message
    {
        // Worked for m1 (step 7919, offset 0, amplitude 100): slot 0 has phase 0 and value -50;
        // slot 1 has 7919 mod 1000 = 919, phase 0.919, value 41.9; slot 2 has 15838 mod 1000 =
        // 838, value 33.8.
        std::uint64_t step;
        std::uint64_t offset;
        double amplitude;
    };
    using Messages = std::map<std::string, Message>;

    // Written out by this program, and also encrypted by the checker to try loaded keys. What
    // another writer's records hold comes from that writer's manifest instead, which may define
    // these names differently.
    const Messages own_messages = { { "m1", { 7919, 0, 100.0 } }, { "m2", { 104729, 13, 100.0 } } };

    // Rebuilds a message from its three numbers, so the manifest need not list thousands of slot
    // values and both sides compute the same ones.
    Values message_values(const Message &message, std::size_t slots)
    {
        Values values(slots);
        for (std::size_t i = 0; i < slots; ++i)
        {
            // The remainder is taken in integers, so it is exact; only the division by 1000
            // rounds.
            const double phase = static_cast<double>((i * message.step + message.offset) % 1000) / 1000;
            values[i] = (phase - 0.5) * message.amplitude;
        }
        return values;
    }

    // An expression such as "m1" or "m1*m2".
    Values expected_values(const std::string &expression, const Messages &messages, std::size_t slots)
    {
        // Starts from ones and multiplies in each named message slot by slot. For "m1*m2" slot 0
        // becomes 1 * -50 * -48.7 = 2435. An empty expression names nothing and leaves all ones.
        Values result(slots, 1.0);
        std::istringstream names(expression);
        // Splits at '*' without trimming, so "m1 * m2" would look up "m1 " with its blank and be
        // refused as unknown.
        for (std::string name; std::getline(names, name, '*');)
        {
            const auto message = messages.find(name);
            if (message == messages.end())
            {
                throw std::runtime_error("unknown message \"" + name + "\" in \"" + expression + "\"");
            }
            const Values values = message_values(message->second, slots);
            std::transform(result.begin(), result.end(), values.begin(), result.begin(), std::multiplies<>());
        }
        return result;
    }

    // rotate_vector by `step` moves slot i to slot i - step.
    Values rotated(const Values &values, int step)
    {
        // Signed, because i + step goes below zero for a negative step and an unsigned index would
        // wrap to a huge number.
        const auto slots = static_cast<std::ptrdiff_t>(values.size());
        Values result(values.size());
        for (std::ptrdiff_t i = 0; i < slots; ++i)
        {
            // In C++ % keeps the sign of the left operand, hence the second addition and
            // remainder. With 2048 slots, i = 0 and step = -1 give -1, then 2047; i = 2047 and
            // step = 1 give 0 both times.
            result[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(((i + step) % slots + slots) % slots)];
        }
        return result;
    }

    // The largest slot error; NaN or a missing slot is an infinite error.
    double max_error(const Values &got, const Values &want)
    {
        // Only too few slots count as an error; slots beyond the wanted ones are not looked at.
        if (got.size() < want.size())
        {
            return std::numeric_limits<double>::infinity();
        }
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
        {
            const double error = std::abs(got[i] - want[i]);
            // NaN needs its own test: std::max(worst, NaN) returns worst, as a comparison with NaN
            // is false, and the broken slot would vanish from the result.
            if (std::isnan(error))
            {
                return std::numeric_limits<double>::infinity();
            }
            worst = std::max(worst, error);
        }
        return worst;
    }

    // Two decimals and an exponent keep notes readable across tolerances from 1e-8 to 10: 0.03
    // becomes "3.00e-02". An infinite error prints as "inf".
    std::string scientific(double value)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%.2e", value);
        return text;
    }

    // seal_byte does not convert from char implicitly, so each character is cast. The inverse is
    // text_of.
    Bytes bytes_of(const std::string &chars)
    {
        Bytes bytes(chars.size());
        std::transform(chars.begin(), chars.end(), bytes.begin(), [](char c) { return static_cast<seal::seal_byte>(c); });
        return bytes;
    }

    // Reads in binary mode and through stream buffer iterators, so that line ends, blanks and zero
    // bytes inside a record arrive unchanged.
    Bytes read_file(const fs::path &path)
    {
        std::ifstream stream(path, std::ios::binary);
        if (!stream)
        {
            throw std::runtime_error("cannot open " + path.string());
        }
        return bytes_of(std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()));
    }

    // The object saved uncompressed.
    template <class T>
    Bytes saved(const T &object)
    {
        // Comparisons of objects go through this form: without compression, the bytes depend on
        // the object and the version written, not on a compressor's output.
        std::ostringstream stream;
        object.save(stream, seal::compr_mode_type::none);
        return bytes_of(stream.str());
    }

    // The version a record's header states, as "3.6".
    std::string record_version(const Bytes &bytes)
    {
        const auto byte = [&](std::size_t at) { return std::to_integer<unsigned>(bytes[at]); };
        // The size test has to come first: || stops there for a short buffer, before byte()
        // indexes past its end. After it come the two mark bytes and the header's own length, 16.
        if (bytes.size() < 16 || byte(0) != 0x5E || byte(1) != 0xA1 || byte(2) != 16)
        {
            throw std::runtime_error("no SEAL record header");
        }
        return std::to_string(byte(3)) + "." + std::to_string(byte(4));
    }

    // The version in the headers the engine writes.
    std::string written_version()
    {
        // Taken from bytes the engine has just saved, not from a constant, so it follows whatever
        // the linked library does. Bare parameters are enough, since saving them needs no context
        // or keys.
        return record_version(saved(seal::EncryptionParameters(seal::scheme_type::ckks)));
    }

    // Used to write the records and again in use_parms to judge loaded ones. CoeffModulus::Create
    // picks the same primes each time for a given degree and list of sizes, which makes that
    // comparison possible.
    seal::EncryptionParameters make_parms(const ParameterSet &set)
    {
        seal::EncryptionParameters parms(seal::scheme_type::ckks);
        parms.set_poly_modulus_degree(set.n);
        parms.set_coeff_modulus(seal::CoeffModulus::Create(set.n, set.bits));
        return parms;
    }

    // Decimal strings serve both for comparing and for the message. The order is kept and matters,
    // as the special prime is the last.
    std::vector<std::string> primes_of(const seal::EncryptionParameters &parms)
    {
        std::vector<std::string> primes;
        for (const auto &prime : parms.coeff_modulus())
        {
            primes.push_back(std::to_string(prime.value()));
        }
        return primes;
    }

    std::string joined(const std::vector<std::string> &items, const char *separator)
    {
        std::string text;
        for (const auto &item : items)
        {
            // The separator goes in front of an item once there is some text: "40", "20", "40"
            // with ", " gives "40, 20, 40". Empty items after the first would leave a doubled
            // separator, so check_as removes empty notes beforehand.
            text += (text.empty() ? "" : separator) + item;
        }
        return text;
    }

    // Adds the quotes and escapes nothing, so it fits only text without quotes, backslashes or
    // control characters, such as the names, kinds and reasons written here.
    std::string quoted(const std::string &text)
    {
        return "\"" + text + "\"";
    }

    std::string text_of(const Bytes &bytes)
    {
        // The length is passed along because records contain zero bytes, at which a plain C string
        // would end.
        return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    // How the records of a kind nest: a secret key is laid out as a plaintext, a public key as a
    // ciphertext, relinearization and Galois keys as key-switching keys.
    engine_test::RecordKind nesting_of(const std::string &kind)
    {
        if (kind == "parms")
        {
            return engine_test::RecordKind::parms;
        }
        if (kind == "secret_key" || kind == "plaintext")
        {
            return engine_test::RecordKind::plaintext;
        }
        // rfind from position 0 tests for a prefix, so the _seeded kinds are covered as well.
        if (kind.rfind("relin_keys", 0) == 0 || kind.rfind("galois_keys", 0) == 0)
        {
            return engine_test::RecordKind::kswitch_keys;
        }
        // The public keys and every ct_ kind end here. An unknown kind would too, but check_record
        // refuses those before asking for a nesting.
        return engine_test::RecordKind::ciphertext;
    }

    // Where a record and its relabelled form first differ: the version of a nested header, when that
    // is what differs there.
    std::string differing_header(const std::string &record, const std::string &relabelled)
    {
        // The form with four iterators copes with different lengths: if one text is the start of
        // the other, the position found is the end of the shorter one.
        const auto first = std::mismatch(record.begin(), record.end(), relabelled.begin(), relabelled.end());
        const auto at = static_cast<std::size_t>(first.first - record.begin());
        // The major version is byte 3 of a header, the minor byte 4.
        for (std::size_t offset : { 3, 4 })
        {
            // The first test keeps at - offset from wrapping below zero. For a header starting at
            // byte 20, a wrong major version differs at 23 and is found with offset 3; a wrong
            // minor version differs at 24, where offset 3 looks at 21 and misses, and offset 4
            // finds 20.
            if (at >= offset && record.compare(at - offset, 3, "\x5e\xa1\x10") == 0)
            {
                return "the nested header at byte " + std::to_string(at - offset) + " says " +
                       record_version(bytes_of(record.substr(at - offset, 16)));
            }
        }
        return "the record differs from its relabelled form at byte " + std::to_string(at);
    }

    // "3.6" as a version.
    engine_test::RecordVersion version_of(const std::string &text)
    {
        // "3.6" splits at position 1 into 3 and 6. check_versions calls this only after the text
        // has equalled a result of record_version, so the dot and two numbers that fit a byte are
        // known to be there.
        const std::size_t dot = text.find('.');
        return { static_cast<std::uint8_t>(std::stoi(text.substr(0, dot))),
                 static_cast<std::uint8_t>(std::stoi(text.substr(dot + 1))) };
    }

    // A compressed record as the uncompressed record of the same body, which is body_size bytes long.
    std::string uncompressed(const Bytes &bytes, std::uint64_t body_size)
    {
        // The buffer must have its full size before the read, since the source fills exactly as
        // many bytes as it is asked for.
        std::string body(static_cast<std::size_t>(body_size), '\0');
        seal::util::load_record([&](auto &source) { source.read(body.data(), body.size()); }, bytes.data(),
                                bytes.size());
        // Starting from the compressed record's own header keeps its version bytes, so the version
        // check still sees what the writer stated. Only the fields that describe the compression
        // are changed below.
        std::string header = text_of(bytes).substr(0, 16);
        // Byte 5 of the header holds the compression mode.
        header[5] = static_cast<char>(seal::compr_mode_type::none);
        // Bytes 8 to 15 hold the size of the whole record, header included: a body of 100 bytes
        // gives 116. The number is copied in the machine's own byte order.
        const std::uint64_t size = 16 + body_size;
        header.replace(8, 8, reinterpret_cast<const char *>(&size), 8);
        return header + body;
    }

    // ---- writing --------------------------------------------------------------------------

    struct WrittenRecord
    {
        // Relative to the output directory, so the directory can be moved or mounted elsewhere
        // before it is checked.
        std::string file;
        std::string kind;
        std::string mode;
        // The expression the record decrypts or decodes to, such as "m1*m2"; empty for parameters
        // and keys.
        std::string value;
    };

    // Saves the records of one parameter set and remembers each for the manifest. manifest_entry
    // reports what has been saved and omitted so far, so it has to be called last. The set is held
    // by reference and must outlive the writer.
    class SetWriter
    {
    public:
        SetWriter(const ParameterSet &set, const fs::path &dir) : set_(set), dir_(dir)
        {}

        // Saves one object in every mode; the three files hold the same object.
        template <class T>
        void save(const std::string &kind, const T &object, const std::string &value = "")
        {
            for (const auto &[mode, compr_mode] : modes)
            {
                // For example "n4096_zlib_relin_keys.bin". Set, mode and kind together keep the
                // names distinct, as long as a kind is saved once per writer.
                const std::string file = set_.name + "_" + mode + "_" + kind + ".bin";
                std::ofstream stream(dir_ / file, std::ios::binary);
                object.save(stream, compr_mode);
                // Closing flushes the buffer, so a failure that shows only then, such as a full
                // disk, is seen by the test that follows. A record enters the manifest only after
                // passing it.
                stream.close();
                if (!stream)
                {
                    throw std::runtime_error("cannot write " + (dir_ / file).string());
                }
                records_.push_back({ file, kind, mode, value });
            }
        }

        // A kind left out of every mode, and why.
        void omit(const std::string &kind, const std::string &reason)
        {
            omitted_.push_back("{\"kind\": " + quoted(kind) + ", \"reason\": " + quoted(reason) + "}");
        }

        std::string manifest_entry() const
        {
            std::vector<std::string> bits, records;
            for (int bit : set_.bits)
            {
                bits.push_back(std::to_string(bit));
            }
            for (const auto &record : records_)
            {
                std::string entry = "{\"file\": " + quoted(record.file) + ", \"kind\": " + quoted(record.kind) +
                                    ", \"mode\": " + quoted(record.mode);
                // Left out for keys and parameters; read_set turns a missing value back into an
                // empty string.
                if (!record.value.empty())
                {
                    entry += ", \"value\": " + quoted(record.value);
                }
                records.push_back(entry + "}");
            }
            std::ostringstream entry;
            // 17 digits bring any double back exactly. With the default of 6, the scale 2^40 =
            // 1099511627776 would be written as 1.09951e+12 and check_set would not recognise the
            // set.
            entry.precision(17);
            entry << "{\"name\": " << quoted(set_.name) << ", \"n\": " << set_.n << ", \"bits\": [" << joined(bits, ", ")
                  << "], \"scale\": " << set_.scale << ",\n   \"omitted\": [" << joined(omitted_, ", ")
                  << "],\n   \"records\": [\n    " << joined(records, ",\n    ") << "]}";
            return entry.str();
        }

    private:
        const ParameterSet &set_;
        fs::path dir_;
        std::vector<WrittenRecord> records_;
        std::vector<std::string> omitted_;
    };

    // Makes one set of keys and ciphertexts, saves them, and returns the set's manifest entry. All
    // records of a set belong to the same secret key, which the checker relies on when it decrypts
    // them with the secret key it loaded.
    std::string write_set(const ParameterSet &set, const fs::path &dir)
    {
        const seal::EncryptionParameters parms = make_parms(set);
        // The second argument builds the whole chain of moduli, which the rescale below needs in
        // order to have a next level.
        const seal::SEALContext context(parms, true, seal::sec_level_type::tc128);
        // SEAL reports unsuitable parameters through this flag and not by throwing, so it has to
        // be asked before the context is used.
        if (!context.parameters_set())
        {
            throw std::runtime_error(set.name + ": the engine refuses the parameters");
        }
        seal::KeyGenerator keygen(context);
        seal::PublicKey public_key;
        keygen.create_public_key(public_key);
        seal::RelinKeys relin_keys;
        keygen.create_relin_keys(relin_keys);
        seal::GaloisKeys galois_keys;
        // Keys for these steps only; without the list SEAL would make many more, and the files
        // would grow with them.
        keygen.create_galois_keys(rotation_steps, galois_keys);

        seal::CKKSEncoder encoder(context);
        seal::Encryptor encryptor(context, public_key);
        seal::Evaluator evaluator(context);
        seal::Plaintext m1, m2;
        encoder.encode(message_values(own_messages.at("m1"), encoder.slot_count()), set.scale, m1);
        encoder.encode(message_values(own_messages.at("m2"), encoder.slot_count()), set.scale, m2);
        seal::Ciphertext fresh, product, other;
        encryptor.encrypt(m1, fresh);
        encryptor.encrypt(m2, other);
        // Multiplying gives three polynomials and a squared scale. Relinearizing brings it back to
        // two polynomials, and rescaling drops one prime and divides the scale by it, so this
        // record lies one level below the fresh ones.
        evaluator.multiply(fresh, other, product);
        evaluator.relinearize_inplace(product, relin_keys);
        evaluator.rescale_to_next_inplace(product);

        SetWriter writer(set, dir);
        writer.save("parms", parms);
        writer.save("secret_key", keygen.secret_key());
        writer.save("public_key", public_key);
        // Called without a destination, create_public_key returns a serializable object that is
        // saved with a seed in place of its random half; the call with a destination above gives
        // the full form. The relinearization and Galois keys below follow the same pattern.
        writer.save("public_key_seeded", keygen.create_public_key());
        writer.save("relin_keys", relin_keys);
        writer.save("relin_keys_seeded", keygen.create_relin_keys());
        writer.save("galois_keys", galois_keys);
        writer.save("galois_keys_seeded", keygen.create_galois_keys(rotation_steps));
        writer.save("plaintext", m1, "m1");
        writer.save("ct_fresh", fresh, "m1");
        writer.save("ct_mul_relin_rescale", product, "m1*m2");
        // The checker demands each kind it knows, so a kind that cannot be written must be
        // declared here or it counts as missing.
        writer.omit("ct_symmetric_seeded", "the engine has no secret-key encryptor");
        return writer.manifest_entry();
    }

    // Writes the records first and the manifest last, so an exception while saving a set leaves no
    // new manifest that lists files not written.
    void write_records(const fs::path &dir)
    {
        fs::create_directories(dir);
        std::vector<std::string> sets, messages;
        for (const auto &set : parameter_sets)
        {
            sets.push_back(write_set(set, dir));
        }
        for (const auto &[name, message] : own_messages)
        {
            std::ostringstream entry;
            entry << quoted(name) << ": {\"step\": " << message.step << ", \"offset\": " << message.offset
                  << ", \"amplitude\": " << message.amplitude << "}";
            messages.push_back(entry.str());
        }
        std::ofstream manifest(dir / manifest_name);
        manifest << "{\"writer\": \"the vostrine engine\",\n \"version\": " << quoted(written_version())
                 << ",\n \"messages\": {" << joined(messages, ", ")
                 << "},\n \"sets\": [\n  " << joined(sets, ",\n  ") << "]}\n";
        // Closed before the test for the same reason as the record files: buffered text may fail
        // only when flushed.
        manifest.close();
        if (!manifest)
        {
            throw std::runtime_error("cannot write " + (dir / manifest_name).string());
        }
    }

    // ---- checking -------------------------------------------------------------------------

    struct Record
    {
        // Relative to the directory that holds the manifest.
        std::string file;
        std::string kind;
        std::string mode;
        std::string value;
    };

    // A writer's description of one set. Name, degree, bits and scale have to match an entry of
    // parameter_sets before any record is opened.
    struct ManifestSet
    {
        std::string name;
        std::size_t n = 0;
        std::vector<int> bits;
        double scale = 0;
        // Maps a kind to the writer's reason for leaving it out; it then holds for every mode.
        std::map<std::string, std::string> omitted;
        std::vector<Record> records;
    };

    template <class T>
    std::vector<T> values_of(const boost::property_tree::ptree &array)
    {
        std::vector<T> values;
        // A property tree keeps a JSON array as children with empty keys, so only the second half
        // of each item matters. A value that does not convert to T throws.
        for (const auto &item : array)
        {
            values.push_back(item.second.get_value<T>());
        }
        return values;
    }

    // The keys of the JSON object are the message names used in expressions. A definition lacking
    // one of its three numbers throws, which ends the run in main.
    Messages read_messages(const boost::property_tree::ptree &tree)
    {
        Messages messages;
        for (const auto &[name, definition] : tree)
        {
            messages[name] = { definition.get<std::uint64_t>("step"), definition.get<std::uint64_t>("offset"),
                               definition.get<double>("amplitude") };
        }
        return messages;
    }

    ManifestSet read_set(const boost::property_tree::ptree &tree)
    {
        ManifestSet set;
        set.name = tree.get<std::string>("name");
        set.n = tree.get<std::size_t>("n");
        set.bits = values_of<int>(tree.get_child("bits"));
        set.scale = tree.get<double>("scale");
        // "omitted" may be absent, in which case the writer is held to every kind; the other
        // fields are required and throw when missing.
        if (const auto omitted = tree.get_child_optional("omitted"))
        {
            for (const auto &item : *omitted)
            {
                set.omitted[item.second.get<std::string>("kind")] = item.second.get<std::string>("reason");
            }
        }
        for (const auto &item : tree.get_child("records"))
        {
            const auto &record = item.second;
            set.records.push_back({ record.get<std::string>("file"), record.get<std::string>("kind"),
                                    record.get<std::string>("mode"), record.get<std::string>("value", "") });
        }
        return set;
    }

    // The kind that holds the same sort of object in full form, or an empty string for a kind that
    // is not seeded: "relin_keys_seeded" gives "relin_keys", and "relin_keys" gives "".
    std::string unseeded_twin(const std::string &kind)
    {
        static const std::string suffix = "_seeded";
        // There is no kind "ct_symmetric" to cut this down to; a fresh public-key encryption has
        // the same two polynomials at the same level, so it serves for the size comparison.
        if (kind == "ct_symmetric_seeded")
        {
            return "ct_fresh";
        }
        // The length test keeps the subtraction in the next condition from wrapping on short
        // names.
        if (kind.size() > suffix.size() && kind.compare(kind.size() - suffix.size(), suffix.size(), suffix) == 0)
        {
            return kind.substr(0, kind.size() - suffix.size());
        }
        return "";
    }

    bool is_seeded(const std::string &kind)
    {
        return !unseeded_twin(kind).empty();
    }

    // Checks a manifest set by set and, within a set, mode by mode. Each mode starts with nothing
    // loaded: its parameters give the context, its secret key gives the decryptor and the rest of
    // the tools, and only then can its other records be tried. The counts run on across all sets.
    class Checker
    {
    public:
        Checker(fs::path dir, Messages messages, std::string version)
            : dir_(std::move(dir)), messages_(std::move(messages)), version_(std::move(version)),
              own_version_(written_version())
        {}

        // The version the engine writes.
        const std::string &own_version() const
        {
            return own_version_;
        }

        // Where the engine writes the writer's version, a record saved again gives the writer's bytes.
        bool same_version() const
        {
            return version_ == own_version_;
        }

        // How many uncompressed records came out byte for byte the same when saved again; it stays
        // 0 when the versions differ.
        int identical() const
        {
            return identical_;
        }

        void check_set(const ManifestSet &set)
        {
            // Everything but the tolerances must agree, since the tolerances and the expected
            // primes are taken from the engine's own entry.
            const auto own = std::find_if(parameter_sets.begin(), parameter_sets.end(), [&](const ParameterSet &p) {
                return p.name == set.name && p.n == set.n && p.bits == set.bits && p.scale == set.scale;
            });
            if (own == parameter_sets.end())
            {
                // One failure stands for the whole set, whose records are not opened; the caller
                // goes on with the next set.
                fail(set.name, "unknown parameter set (n " + std::to_string(set.n) + ")");
                return;
            }
            own_ = &*own;
            set_ = &set;
            check_complete();
            std::vector<std::string> set_modes;
            for (const auto &record : set.records)
            {
                // Modes are taken from the records in order of first appearance, so records under
                // a mode name the engine does not list are still checked.
                if (std::find(set_modes.begin(), set_modes.end(), record.mode) == set_modes.end())
                {
                    set_modes.push_back(record.mode);
                }
            }
            for (const auto &mode : set_modes)
            {
                check_mode(mode);
            }
        }

        int passed() const
        {
            return passed_;
        }

        int failed() const
        {
            return failed_;
        }

        void pass(const std::string &label, const std::string &note)
        {
            ++passed_;
            std::cout << "ok   " << label << (note.empty() ? "" : ": " + note) << "\n";
        }

        // count lets one line stand for several records. If a mode's parameters fail to load, the
        // records that needed them are reported together yet each still counts.
        void fail(const std::string &label, const std::string &message, int count = 1)
        {
            failed_ += count;
            std::cout << "FAIL " << label << ": " << message << "\n";
        }

    private:
        using Check = std::string (Checker::*)(const Record &, const Bytes &);

        // The parameters and the secret key of a mode come first: the other checks need them.
        static int setup_order(const Record &record)
        {
            return record.kind == "parms" ? 0 : record.kind == "secret_key" ? 1 : 2;
        }

        // Every kind in every mode, unless the writer says why it left one out.
        void check_complete()
        {
            for (const auto &[kind, reason] : set_->omitted)
            {
                std::cout << "skip " << set_->name << " " << kind << ": " << reason << "\n";
            }
            for (const auto &[mode, compr_mode] : modes)
            {
                std::vector<std::string> missing;
                for (const auto &[kind, check] : record_checks())
                {
                    // The table of checks doubles as the list of required kinds, so a kind added
                    // there is demanded here at once.
                    if (!find_record(mode, kind) && !set_->omitted.count(kind))
                    {
                        missing.push_back(kind);
                    }
                }
                if (!missing.empty())
                {
                    fail(set_->name + " " + mode, "not written: " + joined(missing, ", "),
                         static_cast<int>(missing.size()));
                }
            }
        }

        void check_mode(const std::string &mode)
        {
            std::vector<Record> records;
            std::copy_if(set_->records.begin(), set_->records.end(), std::back_inserter(records),
                         [&](const Record &record) { return record.mode == mode; });
            // Stable, so records other than the parameters and the secret key stay in the
            // manifest's order, whatever place the writer gave those two.
            std::stable_sort(records.begin(), records.end(),
                             [](const Record &a, const Record &b) { return setup_order(a) < setup_order(b); });
            // Without this a mode whose parameters or secret key fail to load would go on with
            // those of the mode before, and its failure would be hidden.
            reset();
            std::vector<std::string> unchecked;
            for (const auto &record : records)
            {
                // Asked again for each record, because the records before it are what fill in the
                // context and the decryptor.
                if (missing_setup(record))
                {
                    unchecked.push_back(record.kind);
                    continue;
                }
                const std::string label = set_->name + " " + record.mode + " " + record.kind;
                // One try per record, so a bad record counts as one failure and the others are
                // still checked.
                try
                {
                    // check_record runs before pass is entered, so a record that throws is never
                    // counted as passed.
                    pass(label, check_record(record));
                }
                catch (const std::exception &error)
                {
                    fail(label, error.what());
                }
            }
            if (!unchecked.empty())
            {
                // A context means that the parameters got through, so it must be the secret key
                // that is missing.
                const std::string reason = context_ ? "no secret key loaded" : "no parameters loaded";
                fail(set_->name + " " + mode, reason + ", not checked: " + joined(unchecked, ", "),
                     static_cast<int>(unchecked.size()));
            }
            reset();
        }

        void reset()
        {
            // The objects built on the context are released before the context itself.
            encryptor_.reset();
            decryptor_.reset();
            evaluator_.reset();
            encoder_.reset();
            secret_key_.reset();
            context_.reset();
        }

        bool missing_setup(const Record &record) const
        {
            if (record.kind == "parms")
            {
                return false;
            }
            // The decryptor stands for the whole secret-key setup. It is in place before
            // use_secret_key compares its result, so a secret key that loads but decrypts badly
            // fails alone and the other records are still tried.
            return record.kind == "secret_key" ? !context_ : !decryptor_;
        }

        // How each kind is loaded and used.
        static const std::map<std::string, Check> &record_checks()
        {
            // Each entry binds a kind to the type it loads as and the method that tries the
            // result. Seeded kinds share the type of their full form, since loading expands the
            // seed. A new kind here must also be saved or omitted in write_set, or the engine's
            // own records fail check_complete.
            static const std::map<std::string, Check> checks = {
                { "parms", &Checker::check_as<seal::EncryptionParameters, &Checker::use_parms> },
                { "secret_key", &Checker::check_as<seal::SecretKey, &Checker::use_secret_key> },
                { "public_key", &Checker::check_as<seal::PublicKey, &Checker::use_public_key> },
                { "public_key_seeded", &Checker::check_as<seal::PublicKey, &Checker::use_public_key> },
                { "relin_keys", &Checker::check_as<seal::RelinKeys, &Checker::use_relin_keys> },
                { "relin_keys_seeded", &Checker::check_as<seal::RelinKeys, &Checker::use_relin_keys> },
                { "galois_keys", &Checker::check_as<seal::GaloisKeys, &Checker::use_galois_keys> },
                { "galois_keys_seeded", &Checker::check_as<seal::GaloisKeys, &Checker::use_galois_keys> },
                { "plaintext", &Checker::check_as<seal::Plaintext, &Checker::use_plaintext> },
                { "ct_fresh", &Checker::check_as<seal::Ciphertext, &Checker::use_ciphertext> },
                { "ct_symmetric_seeded", &Checker::check_as<seal::Ciphertext, &Checker::use_ciphertext> },
                { "ct_mul_relin_rescale", &Checker::check_as<seal::Ciphertext, &Checker::use_ciphertext> },
            };
            return checks;
        }

        std::string check_record(const Record &record)
        {
            const auto &checks = record_checks();
            const auto check = checks.find(record.kind);
            if (check == checks.end())
            {
                throw std::runtime_error("unknown kind \"" + record.kind + "\"");
            }
            const Bytes bytes = read_file(dir_ / record.file);
            // Done before loading, so a wrong version is reported as such and not as whatever
            // error the load might raise.
            const std::string versions = check_versions(record, bytes);
            const std::string notes = (this->*check->second)(record, bytes);
            return versions.empty() ? notes : versions + "; " + notes;
        }

        // Every header, outer and nested, states the version the writer's manifest gives: the record
        // relabelled with that version throughout is the record itself. A compressed record's body is
        // as long as its uncompressed twin's; without a twin only its outer header is read.
        std::string check_versions(const Record &record, const Bytes &bytes) const
        {
            const std::string version = record_version(bytes);
            if (version != version_)
            {
                throw std::runtime_error("the header says version " + version + ", the manifest " + version_);
            }
            // An uncompressed record is its own reference; for a compressed one the uncompressed
            // record of the same kind supplies the body length.
            const Record *twin = record.mode == "none" ? &record : find_record("none", record.kind);
            if (!twin)
            {
                return "";
            }
            // The 16 taken off the file size is the twin's outer header, which uncompressed adds
            // back around the inflated body.
            const std::string plain =
                record.mode == "none" ? text_of(bytes) : uncompressed(bytes, fs::file_size(dir_ / twin->file) - 16);
            int headers = 0;
            const std::string relabelled = engine_test::relabelled(plain, nesting_of(record.kind), [&](int) {
                // Counts the headers as the walker asks for their versions, so that the note shows
                // how many were covered.
                ++headers;
                return version_of(version_);
            });
            if (relabelled != plain)
            {
                throw std::runtime_error(differing_header(plain, relabelled) + ", the manifest " + version_);
            }
            return std::to_string(headers) + " headers say " + version_;
        }

        // The common path of every kind: load, use, save again, compare sizes. Use is a template
        // argument, so each instance has the plain signature of Check and fits the table. Each
        // step returns a note or throws, and the first throw ends the check of that record.
        template <class T, std::string (Checker::*Use)(T &, const Record &)>
        std::string check_as(const Record &record, const Bytes &bytes)
        {
            T object;
            load(object, bytes);
            // Use goes first, so the tools that the parameters and the secret key set up exist
            // even if a later step of the same record fails.
            std::vector<std::string> notes = { (this->*Use)(object, record) };
            notes.push_back(compare_saved_again(record, object, bytes));
            notes.push_back(check_seeded_size(record, bytes));
            // Steps that did not apply return an empty note; these are dropped so that no stray
            // separators appear.
            notes.erase(std::remove(notes.begin(), notes.end(), ""), notes.end());
            return joined(notes, "; ");
        }

        // Parameters are loaded without a context, since the context is made from them. For this
        // type the compiler prefers this overload to the template below, also when the call comes
        // from another template.
        void load(seal::EncryptionParameters &parms, const Bytes &bytes)
        {
            parms.load(bytes.data(), bytes.size());
        }

        template <class T>
        void load(T &object, const Bytes &bytes)
        {
            // Loading against the context makes SEAL refuse data that does not fit the parameters.
            // The context must exist, which missing_setup has made sure of.
            object.load(*context_, bytes.data(), bytes.size());
        }

        // Returns the first match or null. The pointer leads into the manifest set under check and
        // is good only as long as that set lives.
        const Record *find_record(const std::string &mode, const std::string &kind) const
        {
            const auto found = std::find_if(set_->records.begin(), set_->records.end(), [&](const Record &record) {
                return record.mode == mode && record.kind == kind;
            });
            return found == set_->records.end() ? nullptr : &*found;
        }

        // Saved again uncompressed by the engine, in whatever version it writes, a compressed record gives
        // what its uncompressed twin gives (seeded forms: the same seed, expanded the same way). Where the
        // engine writes the writer's version, an uncompressed record that is not a seeded form gives the
        // file's bytes.
        template <class T>
        std::string compare_saved_again(const Record &record, const T &object, const Bytes &bytes)
        {
            if (record.mode == "none")
            {
                // A seeded record has been expanded by loading and is saved again in full, so its
                // bytes cannot match the file; with another version the headers differ already.
                if (!same_version() || is_seeded(record.kind))
                {
                    return "";
                }
                if (saved(object) != bytes)
                {
                    throw std::runtime_error("saved again, it differs from the file");
                }
                ++identical_;
                return "saved again to the same bytes";
            }
            const Record *twin = find_record("none", record.kind);
            if (!twin)
            {
                return "";
            }
            T twin_object;
            // The twin is read and loaded afresh, so this comparison does not depend on whether
            // its own check passed.
            load(twin_object, read_file(dir_ / twin->file));
            if (saved(object) != saved(twin_object))
            {
                throw std::runtime_error("saved again uncompressed, it differs from " + twin->file + " saved again");
            }
            return "same object as " + twin->file;
        }

        // A seeded record leaves out one of its two polynomials.
        std::string check_seeded_size(const Record &record, const Bytes &bytes) const
        {
            // Only uncompressed sizes are compared, as compression would blur the ratio. For kinds
            // that are not seeded the twin's name is empty, which matches no record.
            const Record *twin = record.mode == "none" ? find_record("none", unseeded_twin(record.kind)) : nullptr;
            if (!twin)
            {
                return "";
            }
            const auto twin_size = fs::file_size(dir_ / twin->file);
            const std::string sizes = std::to_string(bytes.size()) + " of " + std::to_string(twin_size) + " bytes";
            // Half is expected, and the margin up to 0.6 leaves room for the seed and the headers.
            // At n = 4096 a fresh ciphertext holds 2 polynomials * 2 primes * 4096 coefficients *
            // 8 bytes = 131072 bytes, and the seeded one 65536 plus a little.
            if (!(static_cast<double>(bytes.size()) < 0.6 * static_cast<double>(twin_size)))
            {
                throw std::runtime_error("not in seeded form (" + sizes + ")");
            }
            return "seeded (" + sizes + ")";
        }

        std::string compare(const Values &got, const Values &want, double tolerance) const
        {
            const double error = max_error(got, want);
            const std::string note = "max error " + scientific(error) + " (tolerance " + scientific(tolerance) + ")";
            // Written as a negated <=, so anything not provably within the tolerance fails. The
            // note with both numbers is used either way, as the text of a pass or of the
            // exception.
            if (!(error <= tolerance))
            {
                throw std::runtime_error(note);
            }
            return note;
        }

        // What the writer's records hold, from the manifest's messages.
        Values expected(const std::string &expression) const
        {
            // CKKS has half as many slots as the degree: 2048 at n = 4096.
            return expected_values(expression, messages_, set_->n / 2);
        }

        // The checker encrypts its own messages to try the keys.
        Values own(const std::string &expression) const
        {
            return expected_values(expression, own_messages, set_->n / 2);
        }

        Values decoded(const seal::Plaintext &plain) const
        {
            Values values;
            encoder_->decode(plain, values);
            return values;
        }

        Values decrypted(const seal::Ciphertext &encrypted)
        {
            seal::Plaintext plain;
            decryptor_->decrypt(encrypted, plain);
            return decoded(plain);
        }

        // The encryptor is passed in so that use_public_key can try the writer's key, while the
        // key-switching checks use the checker's own encryptor.
        seal::Ciphertext encrypted(const std::string &expression, const seal::Encryptor &encryptor) const
        {
            seal::Plaintext plain;
            encoder_->encode(own(expression), own_->scale, plain);
            seal::Ciphertext result;
            encryptor.encrypt(plain, result);
            return result;
        }

        std::string use_parms(seal::EncryptionParameters &parms, const Record &)
        {
            const auto primes = primes_of(parms);
            if (parms.scheme() != seal::scheme_type::ckks || parms.poly_modulus_degree() != set_->n)
            {
                throw std::runtime_error("not CKKS with degree " + std::to_string(set_->n));
            }
            // The bit sizes agreed in check_set, but many primes share a size, so the values
            // themselves are compared.
            const auto own_primes = primes_of(make_parms(*own_));
            if (primes != own_primes)
            {
                throw std::runtime_error("primes " + joined(primes, ", ") + ", CoeffModulus::Create gives " +
                                         joined(own_primes, ", "));
            }
            seal::SEALContext context(parms, true, seal::sec_level_type::tc128);
            if (!context.parameters_set())
            {
                throw std::runtime_error("the engine refuses the parameters");
            }
            // Set last, so only parameters that passed every test above become the context for the
            // other records.
            context_.emplace(context);
            return "N = " + std::to_string(set_->n) + ", primes " + joined(primes, ", ");
        }

        // The checker's own public key, from the secret key, encrypts the inputs of the
        // key-switching checks.
        std::string use_secret_key(seal::SecretKey &secret_key, const Record &)
        {
            // The order matters: the decryptor and the key generator below take this stored key.
            secret_key_.emplace(secret_key);
            encoder_.emplace(*context_);
            evaluator_.emplace(*context_);
            decryptor_.emplace(*context_, *secret_key_);
            seal::KeyGenerator keygen(*context_, *secret_key_);
            seal::PublicKey public_key;
            keygen.create_public_key(public_key);
            encryptor_.emplace(*context_, public_key);
            // This shows that the key works with a public key derived from itself. Whether it is
            // the key the writer used shows in the checks of the public key and the ciphertexts,
            // which decrypt the writer's data with it.
            return compare(decrypted(encrypted("m1", *encryptor_)), own("m1"), own_->tolerance.fresh);
        }

        std::string use_public_key(seal::PublicKey &public_key, const Record &)
        {
            // Local, so a bad public key from the writer cannot affect the checks that use
            // encryptor_.
            const seal::Encryptor encryptor(*context_, public_key);
            return compare(decrypted(encrypted("m2", encryptor)), own("m2"), own_->tolerance.fresh);
        }

        std::string use_relin_keys(seal::RelinKeys &relin_keys, const Record &)
        {
            seal::Ciphertext product;
            evaluator_->multiply(encrypted("m1", *encryptor_), encrypted("m2", *encryptor_), product);
            evaluator_->relinearize_inplace(product, relin_keys);
            // After this the scale is the squared scale divided by the dropped prime, not exactly
            // the original. The ciphertext carries its true scale and decoding uses it, so no
            // correction is needed.
            evaluator_->rescale_to_next_inplace(product);
            if (product.size() != 2)
            {
                throw std::runtime_error("relinearized to size " + std::to_string(product.size()));
            }
            return compare(decrypted(product), own("m1*m2"), own_->tolerance.product);
        }

        std::string use_galois_keys(seal::GaloisKeys &galois_keys, const Record &)
        {
            // Encrypted once and left unchanged; each step rotates it into a new ciphertext, so
            // the steps do not add up.
            const seal::Ciphertext input = encrypted("m1", *encryptor_);
            std::vector<std::string> notes;
            for (int step : rotation_steps)
            {
                seal::Ciphertext result;
                evaluator_->rotate_vector(input, step, galois_keys, result);
                // With step 1, slot 0 must hold m1's slot 1, 41.9; slot 0 itself was -50, so a
                // rotation that did nothing is far outside the tolerance.
                notes.push_back("step " + std::to_string(step) + " " +
                                compare(decrypted(result), rotated(own("m1"), step), own_->tolerance.rotation));
            }
            return joined(notes, ", ");
        }

        std::string use_plaintext(seal::Plaintext &plain, const Record &record)
        {
            // Compared exactly, because encoding stores the scale it was given and the record
            // keeps it as a double. No arithmetic has touched it.
            if (plain.scale() != own_->scale)
            {
                throw std::runtime_error("scale " + scientific(plain.scale()) + ", expected " + scientific(own_->scale));
            }
            return compare(decoded(plain), expected(record.value), own_->tolerance.encoding);
        }

        std::string use_ciphertext(seal::Ciphertext &encrypted, const Record &record)
        {
            // A '*' in the expression marks a result of a multiplication, which gets the wider
            // tolerance.
            const bool product = record.value.find('*') != std::string::npos;
            return compare(decrypted(encrypted), expected(record.value),
                           product ? own_->tolerance.product : own_->tolerance.fresh);
        }

        fs::path dir_;
        // From the manifest, for what the writer's records hold; own_messages is used for what the
        // checker encrypts itself.
        Messages messages_;
        std::string version_;
        std::string own_version_;
        int identical_ = 0;
        // The engine's entry matching the current set; it supplies the scale, the tolerances and
        // the sizes for the expected primes.
        const ParameterSet *own_ = nullptr;
        // Points at the caller's object and is meant for use only while check_set runs.
        const ManifestSet *set_ = nullptr;
        int passed_ = 0;
        int failed_ = 0;
        // These six belong to the mode being checked: use_parms fills in the context,
        // use_secret_key the rest, and reset empties them.
        std::optional<seal::SEALContext> context_;
        std::optional<seal::SecretKey> secret_key_;
        std::optional<seal::CKKSEncoder> encoder_;
        std::optional<seal::Evaluator> evaluator_;
        std::optional<seal::Decryptor> decryptor_;
        std::optional<seal::Encryptor> encryptor_;
    };

    int check_records(const fs::path &dir)
    {
        boost::property_tree::ptree manifest;
        boost::property_tree::read_json((dir / manifest_name).string(), manifest);
        // Required, since every record header is held against it.
        const auto version = manifest.get_optional<std::string>("version");
        if (!version)
        {
            throw std::runtime_error("the manifest states no record version");
        }
        Checker checker(dir, read_messages(manifest.get_child("messages")), *version);
        std::cout << "checking the records of " << manifest.get<std::string>("writer") << " (version " << *version
                  << ") in " << dir.string() << " with the engine (version " << checker.own_version() << ")\n";
        if (checker.same_version())
        {
            std::cout << "uncompressed records that are not seeded forms must save again to their bytes\n";
        }
        std::vector<std::string> names;
        for (const auto &item : manifest.get_child("sets"))
        {
            const ManifestSet set = read_set(item.second);
            names.push_back(set.name);
            checker.check_set(set);
        }
        // A set the writer left out entirely would otherwise go unnoticed, as check_set sees only
        // the sets in the manifest.
        for (const auto &set : parameter_sets)
        {
            if (std::find(names.begin(), names.end(), set.name) == names.end())
            {
                checker.fail(set.name, "no records of this parameter set");
            }
        }
        // The total includes kinds that were not written and records not tried, as these were
        // added to the failures.
        std::cout << "the engine checked " << checker.passed() + checker.failed() << " records, " << checker.failed()
                  << " failing; " << checker.identical() << " saved again to the writer's bytes" << std::endl;
        return checker.failed() == 0 ? 0 : 1;
    }
} // namespace

int main(int argc, char **argv)
{
    // Any other number of arguments leaves the command empty, which falls into the usage message
    // and status 2.
    const std::string command = argc == 3 ? argv[1] : "";
    if (command != "write" && command != "check")
    {
        std::cerr << "usage: seal_peer write|check <dir>\n";
        return 2;
    }
    try
    {
        if (command == "write")
        {
            write_records(argv[2]);
            return 0;
        }
        return check_records(argv[2]);
    }
    catch (const std::exception &error)
    {
        std::cerr << "seal_peer " << command << ": " << error.what() << "\n";
        return 1;
    }
}
