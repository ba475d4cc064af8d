/*
 * Measures the cost of saving and loading SEAL objects against plain copies, stream transfers and
 * direct codec calls. make_kind builds an object and wraps its save and load calls in a Kind; a
 * Case adds a compression mode, the saved record and the working buffers; run times an entry of
 * the operations table on that Case. Benchmarks are registered before main for the combinations of
 * degree, kind, mode and operation, and build nothing until they run. case_for keeps a single Kind
 * and a single Case, so the registration order, which groups operations on the same Case, decides
 * how often they are rebuilt.
 */
#include "seal/seal.h"
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

// Saving and loading records of every kind, through buffers and streams, uncompressed and compressed, each
// beside its reference: a memcpy of the record's bytes, one write or read of them on the same kind of stream,
// and zstd's or zlib's own one-shot compression and decompression of the same body. One thread.
namespace
{
    using Bytes = std::vector<seal::seal_byte>;

    // The engine benchmark's parameters: 50-bit outer primes, 40-bit scale primes; 3 data primes at 8192 and 6
    // at 16384.
    struct Parameters
    {
        // The list follows the order in which the members are declared, since the context needs
        // parms, and the key generator and encoder need the context. The encryptor waits for the
        // public key and so is held by pointer.
        explicit Parameters(std::size_t degree)
            : parms(make_parms(degree)), context(parms, true, seal::sec_level_type::tc128), keygen(context),
              encoder(context)
        {
            keygen.create_public_key(public_key);
            encryptor = std::make_unique<seal::Encryptor>(context, public_key);
        }

        static seal::EncryptionParameters make_parms(std::size_t degree)
        {
            std::vector<int> bits = { 50 };
            // Two middle primes at 8192 give { 50, 40, 40, 50 }. The last size is the
            // key-switching prime, so the 3 before it are the data primes.
            bits.insert(bits.end(), degree == 8192 ? 2 : 5, 40);
            bits.push_back(50);
            seal::EncryptionParameters p(seal::scheme_type::ckks);
            p.set_poly_modulus_degree(degree);
            p.set_coeff_modulus(seal::CoeffModulus::Create(degree, bits));
            return p;
        }

        seal::EncryptionParameters parms;
        seal::SEALContext context;
        seal::KeyGenerator keygen;
        seal::CKKSEncoder encoder;
        seal::PublicKey public_key;
        std::unique_ptr<seal::Encryptor> encryptor;
    };

    // Built at the first request for a degree and kept until the program ends. The kinds hold
    // plain pointers to the context in here, so an entry must not be removed or replaced while a
    // Kind exists.
    Parameters &parameters(std::size_t degree)
    {
        static std::map<std::size_t, std::unique_ptr<Parameters>> made;
        auto &slot = made[degree];
        if (!slot)
        {
            slot = std::make_unique<Parameters>(degree);
        }
        return *slot;
    }

    // One kind's operations on its object, type-erased.
    struct Kind
    {
        std::function<std::streamoff(std::ostream &, seal::compr_mode_type)> save_stream;
        // Returns the bytes actually written, which with compression can be fewer than save_size
        // announced.
        std::function<std::streamoff(seal::seal_byte *, std::size_t, seal::compr_mode_type)> save_buffer;
        // An upper bound in the compressed modes, which is why Case trims its record after saving.
        std::function<std::streamoff(seal::compr_mode_type)> save_size;
        std::function<void(std::istream &)> load_stream;
        std::function<void(const seal::seal_byte *, std::size_t)> load_buffer;
    };

    // The object lives in the kind's closures; loads go into one receiver, as an application that keeps
    // loading into the same object does.
    template <typename T>
    Kind kind_of(std::shared_ptr<T> object, const seal::SEALContext *context)
    {
        // Shared by the two load closures and owned by them, so it lives as long as the Kind. T
        // has to be default constructible.
        auto receiver = std::make_shared<T>();
        Kind k;
        k.save_stream = [object](std::ostream &out, seal::compr_mode_type mode) { return object->save(out, mode); };
        k.save_buffer = [object](seal::seal_byte *out, std::size_t size, seal::compr_mode_type mode) {
            return object->save(out, size, mode);
        };
        k.save_size = [object](seal::compr_mode_type mode) { return object->save_size(mode); };
        // Encryption parameters are what a context is made from, so their load takes none. The
        // other types are checked against the context as they load.
        if constexpr (std::is_same_v<T, seal::EncryptionParameters>)
        {
            k.load_stream = [receiver](std::istream &in) { receiver->load(in); };
            k.load_buffer = [receiver](const seal::seal_byte *in, std::size_t size) { receiver->load(in, size); };
        }
        else
        {
            // The context is captured as a plain pointer and must outlive the Kind; the Parameters
            // cache sees to that.
            k.load_stream = [receiver, context](std::istream &in) { receiver->load(*context, in); };
            k.load_buffer = [receiver, context](const seal::seal_byte *in, std::size_t size) {
                receiver->load(*context, in, size);
            };
        }
        return k;
    }

    // The names are those of the registration list, and a name that matches none of the tests
    // falls through to the Galois keys. The objects are handed over as shared pointers, because
    // the closures of the Kind are what keeps them alive once this returns.
    Kind make_kind(const std::string &name, std::size_t degree)
    {
        Parameters &p = parameters(degree);
        const seal::SEALContext *context = &p.context;
        std::vector<double> values(p.encoder.slot_count());
        // A fixed seed, so that the encoded values are the same from run to run.
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (double &v : values)
        {
            v = dist(rng);
        }
        auto plain = std::make_shared<seal::Plaintext>();
        p.encoder.encode(values, std::pow(2.0, 40), *plain);
        if (name == "parameters")
        {
            return kind_of(std::make_shared<seal::EncryptionParameters>(p.parms), context);
        }
        if (name == "plaintext")
        {
            return kind_of(plain, context);
        }
        if (name == "ciphertext")
        {
            auto encrypted = std::make_shared<seal::Ciphertext>();
            // Encrypts into a full ciphertext rather than a serializable one, so the record holds
            // both polynomials and no seed in place of one. The key kinds below are made in the
            // same way.
            p.encryptor->encrypt(*plain, *encrypted);
            return kind_of(encrypted, context);
        }
        if (name == "secret_key")
        {
            return kind_of(std::make_shared<seal::SecretKey>(p.keygen.secret_key()), context);
        }
        if (name == "public_key")
        {
            return kind_of(std::make_shared<seal::PublicKey>(p.public_key), context);
        }
        if (name == "relin_keys")
        {
            auto keys = std::make_shared<seal::RelinKeys>();
            p.keygen.create_relin_keys(*keys);
            return kind_of(keys, context);
        }
        // Conjugation and the rotations by +-2^i.
        auto keys = std::make_shared<seal::GaloisKeys>();
        p.keygen.create_galois_keys(*keys);
        return kind_of(keys, context);
    }

    // A kind at one degree and mode, with its record, its body and the buffers the operations use. Only the
    // case running is kept: Galois keys at N = 16384 take 283 MB a copy.
    struct Case
    {
        Case(Kind &kind, seal::compr_mode_type mode) : kind(kind), mode(mode)
        {
            // Sized to the bound first, then cut to the length that save returned. The loads and
            // references take record.size() as the true length.
            record.resize(static_cast<std::size_t>(kind.save_size(mode)));
            record.resize(static_cast<std::size_t>(kind.save_buffer(record.data(), record.size(), mode)));
            body.resize(static_cast<std::size_t>(kind.save_size(seal::compr_mode_type::none)));
            kind.save_buffer(body.data(), body.size(), seal::compr_mode_type::none);
            // Takes off the 16-byte header, which SEAL leaves uncompressed in front of the data.
            // What remains is the input that the codec references compress.
            body.erase(body.begin(), body.begin() + 16);
            // Has to hold the largest thing written to it: a copy of the record, the worst case of
            // compressing the body, or a whole saved record, for which the 16 bytes leave room for
            // the header. A decompressed body fits as well, since the bound is not below the
            // body's size.
            out.resize(std::max(record.size(), ZSTD_compressBound(body.size())) + 16);
            // The stream holds the record from the start, so that a load or a read works whichever
            // operation runs first on this Case.
            stream.write(reinterpret_cast<const char *>(record.data()), static_cast<std::streamsize>(record.size()));
        }

        // The zstd contexts are C objects with no destructor. The stringstream member makes Case
        // impossible to copy, so they are freed once.
        ~Case()
        {
            ZSTD_freeCCtx(zstd_level3_defaults);
            ZSTD_freeCCtx(zstd_compression);
            ZSTD_freeDCtx(zstd_decompression);
        }

        // Not owned: the Kind belongs to case_for, which must destroy the Case first.
        Kind &kind;
        seal::compr_mode_type mode;
        Bytes record;
        Bytes body;
        Bytes out;
        std::stringstream stream;
        // The references reuse their contexts, as the engine does.
        ZSTD_CCtx *zstd_compression = engine_settings(ZSTD_createCCtx());
        ZSTD_CCtx *zstd_level3_defaults = ZSTD_createCCtx();
        ZSTD_DCtx *zstd_decompression = ZSTD_createDCtx();

        // Returns the context so that it can serve as a member initialiser. The parameters stay
        // set on it for the later ZSTD_compress2 calls, and a window log of 17 means 2^17 = 131072
        // bytes.
        static ZSTD_CCtx *engine_settings(ZSTD_CCtx *ctx)
        {
            ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
            ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, 17);
            return ctx;
        }
    };

    // Returns the cached Case, or rebuilds just what changed: a new mode makes a new Case on the
    // same Kind, a new name or degree makes both. The reference holds until a call with other
    // arguments.
    Case &case_for(const std::string &name, std::size_t degree, seal::compr_mode_type mode)
    {
        static std::pair<std::string, std::size_t> kind_key;
        static std::unique_ptr<Kind> kind;
        static std::tuple<std::string, std::size_t, int> case_key;
        static std::unique_ptr<Case> current;
        if (!current || case_key != std::make_tuple(name, degree, static_cast<int>(mode)))
        {
            // Comes before the Kind is replaced, because the Case refers to it, and it frees the
            // old buffers before new ones are allocated.
            current.reset();
            if (!kind || kind_key != std::make_pair(name, degree))
            {
                // Releases the old object before the next one is made, so that two sets of large
                // keys are not in memory together.
                kind.reset();
                kind = std::make_unique<Kind>(make_kind(name, degree));
                kind_key = { name, degree };
            }
            current = std::make_unique<Case>(*kind, mode);
            // Recorded after the Case has been built. If building it throws, current is null and
            // the next call starts again.
            case_key = { name, degree, static_cast<int>(mode) };
        }
        return *current;
    }

    using Operation = std::function<void(Case &)>;

    // CPU time of the calling thread, so time spent waiting or preempted does not count, and
    // neither does work done on other threads. For example, 2 s and 500000000 ns give 2.5.
    double thread_seconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
    }

    // An engine operation runs with its reference in every iteration, so that the load of the machine weighs
    // on both alike; the counters give both per iteration, in CPU microseconds of this thread.
    void run(benchmark::State &state, const std::string &name, std::size_t degree, seal::compr_mode_type mode,
             const Operation &operation, const std::vector<Operation> &references)
    {
        // Any building of the object and its record happens here, before the timed loop.
        Case &c = case_for(name, degree, mode);
        // Twice untimed: a load's new object then takes its memory from the pool, where the object it replaced
        // left it, as in a program that loads again and again.
        operation(c);
        operation(c);
        double own = 0;
        double reference = 0;
        for (auto _ : state)
        {
            const double start = thread_seconds();
            operation(c);
            // Makes the compiler treat the written memory as read, so that the operation's stores
            // cannot be moved past the clock call or dropped.
            benchmark::ClobberMemory();
            const double middle = thread_seconds();
            for (const Operation &r : references)
            {
                r(c);
            }
            benchmark::ClobberMemory();
            own += middle - start;
            // The middle reading ends the operation and starts the references, so no gap between
            // the two goes uncounted. Several references are added up into one figure.
            reference += thread_seconds() - middle;
        }
        // Counts the record once per iteration, while the iteration's time covers the references
        // too. The operation's own cost is in cpu_us.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.record.size()));
        state.counters["record_bytes"] = static_cast<double>(c.record.size());
        if (!references.empty())
        {
            // kAvgIterations divides the sum by the iteration count: 0.002 s over 10 iterations is
            // shown as 200 microseconds.
            state.counters["cpu_us"] = benchmark::Counter(1e6 * own, benchmark::Counter::kAvgIterations);
            state.counters["reference_us"] = benchmark::Counter(1e6 * reference, benchmark::Counter::kAvgIterations);
        }
    }

    // Clears the state first, because seeking fails on a stream whose fail bit is set. The
    // contents stay, so the next write goes over the old record in memory the stream already has.
    void rewind(std::stringstream &stream)
    {
        stream.clear();
        stream.seekp(0);
        stream.seekg(0);
    }

    // A function-local static is built at the first call, so it is ready when the registration
    // below asks for it. The map is sorted by name, and the benchmarks of a Case are registered in
    // that order.
    const std::map<std::string, Operation> &operations()
    {
        static const std::map<std::string, Operation> ops = {
            { "save_buffer", [](Case &c) { c.kind.save_buffer(c.out.data(), c.out.size(), c.mode); } },
            { "load_buffer", [](Case &c) { c.kind.load_buffer(c.record.data(), c.record.size()); } },
            { "save_stream",
              [](Case &c) {
                  // Without this, each save would append another record, and the stream would grow
                  // with the iterations.
                  rewind(c.stream);
                  c.kind.save_stream(c.stream, c.mode);
              } },
            { "load_stream",
              [](Case &c) {
                  rewind(c.stream);
                  c.kind.load_stream(c.stream);
              } },
            // As SEAL's examples save: into a stream made for the record, which grows as the record arrives.
            { "save_fresh_stream",
              [](Case &c) {
                  // Made inside the operation, so that its construction and the growth of its
                  // buffer are part of the time.
                  std::stringstream fresh;
                  c.kind.save_stream(fresh, c.mode);
              } },
            // References.
            { "ref_memcpy", [](Case &c) { std::memcpy(c.out.data(), c.record.data(), c.record.size()); } },
            { "ref_stream_write",
              [](Case &c) {
                  rewind(c.stream);
                  c.stream.write(reinterpret_cast<const char *>(c.record.data()),
                                 static_cast<std::streamsize>(c.record.size()));
              } },
            { "ref_fresh_stream_write",
              [](Case &c) {
                  std::stringstream fresh;
                  fresh.write(reinterpret_cast<const char *>(c.record.data()),
                              static_cast<std::streamsize>(c.record.size()));
              } },
            { "ref_stream_read",
              [](Case &c) {
                  rewind(c.stream);
                  c.stream.read(reinterpret_cast<char *>(c.out.data()), static_cast<std::streamsize>(c.record.size()));
              } },
            // zstd with the engine's settings, level 3 in a 128 KiB window, and with level 3's own.
            { "ref_compress",
              [](Case &c) {
                  // The other branch means zlib: the codec operations are neither registered nor
                  // used as references in the uncompressed mode.
                  if (c.mode == seal::compr_mode_type::zstd)
                  {
                      benchmark::DoNotOptimize(
                          ZSTD_compress2(c.zstd_compression, c.out.data(), c.out.size(), c.body.data(), c.body.size()));
                  }
                  else
                  {
                      // In and out: the capacity on entry, the compressed length on return. It is
                      // therefore set again for each call.
                      uLongf size = static_cast<uLongf>(c.out.size());
                      compress2(reinterpret_cast<Bytef *>(c.out.data()), &size,
                                reinterpret_cast<const Bytef *>(c.body.data()), static_cast<uLong>(c.body.size()),
                                Z_DEFAULT_COMPRESSION);
                  }
              } },
            { "ref_compress_level3_defaults",
              [](Case &c) {
                  // Does nothing in other modes, for which the registration leaves it out.
                  if (c.mode == seal::compr_mode_type::zstd)
                  {
                      // Takes the level as an argument and uses the window that zstd picks for it,
                      // unlike the context prepared by engine_settings.
                      benchmark::DoNotOptimize(ZSTD_compressCCtx(
                          c.zstd_level3_defaults, c.out.data(), c.out.size(), c.body.data(), c.body.size(), 3));
                  }
              } },
            { "ref_decompress",
              [](Case &c) {
                  // The codec's data starts after the record's 16-byte header.
                  const auto *payload = c.record.data() + 16;
                  const std::size_t payload_size = c.record.size() - 16;
                  if (c.mode == seal::compr_mode_type::zstd)
                  {
                      benchmark::DoNotOptimize(
                          ZSTD_decompressDCtx(c.zstd_decompression, c.out.data(), c.body.size(), payload, payload_size));
                  }
                  else
                  {
                      // The length of the uncompressed body, known from the Case, is the room that
                      // uncompress may fill; on return it holds the number of bytes written.
                      uLongf size = static_cast<uLongf>(c.body.size());
                      uncompress(reinterpret_cast<Bytef *>(c.out.data()), &size,
                                 reinterpret_cast<const Bytef *>(payload), static_cast<uLong>(payload_size));
                  }
              } },
        };
        return ops;
    }

    // What an engine operation is measured against in the same iterations: uncompressed, a memcpy of the
    // record's bytes, or the buffer operation and one write or read of the bytes on the stream (one write into a
    // fresh stream for a save into a fresh stream); compressed, the codec's one-shot call on the body.
    std::vector<std::string> references_of(const std::string &operation, seal::compr_mode_type mode)
    {
        const bool compressed = mode != seal::compr_mode_type::none;
        if (operation == "save_buffer")
        {
            return { compressed ? "ref_compress" : "ref_memcpy" };
        }
        if (operation == "load_buffer")
        {
            return { compressed ? "ref_decompress" : "ref_memcpy" };
        }
        if (operation == "save_stream")
        {
            // Uncompressed, the yardstick is building the record in a buffer and sending it with
            // one write. What a save costs beyond those two is the overhead of its stream path.
            return compressed ? std::vector<std::string>{ "ref_compress" }
                              : std::vector<std::string>{ "save_buffer", "ref_stream_write" };
        }
        if (operation == "save_fresh_stream")
        {
            return { compressed ? "ref_compress" : "ref_fresh_stream_write" };
        }
        if (operation == "load_stream")
        {
            // The same split for loading: one read of the record from the stream, and a load from
            // memory.
            return compressed ? std::vector<std::string>{ "ref_decompress" }
                              : std::vector<std::string>{ "load_buffer", "ref_stream_read" };
        }
        // The references themselves end up here. With nothing to run beside them, run adds no CPU
        // counters, and their cost is the benchmark's own time.
        return {};
    }

    const char *mode_name(seal::compr_mode_type mode)
    {
        switch (mode)
        {
        case seal::compr_mode_type::none:
            return "none";
        case seal::compr_mode_type::zlib:
            return "zlib";
        default:
            return "zstd";
        }
    }

    // BM_record/<operation>/<kind>/<degree>/<mode>
    const bool registered = [] {
        const std::vector<std::string> kinds = { "parameters", "plaintext",  "ciphertext", "secret_key",
                                                 "public_key", "relin_keys", "galois_keys" };
        // The nesting suits the one-entry cache in case_for. Run in this order, the 2 x 7 = 14
        // kinds are each made once, and a Case once per mode, 42 in all. Moving the operations to
        // an outer loop would rebuild keys again and again.
        for (std::size_t degree : { 8192, 16384 })
        {
            for (const std::string &kind : kinds)
            {
                for (auto mode : { seal::compr_mode_type::none, seal::compr_mode_type::zlib, seal::compr_mode_type::zstd })
                {
                    // Of the 12 operations, 9 remain without compression, 11 with zlib and 12 with
                    // zstd, so a kind has 32 benchmarks at each degree and the program 14 x 32 =
                    // 448.
                    for (const auto &[op_name, op] : operations())
                    {
                        std::vector<Operation> references;
                        for (const std::string &r : references_of(op_name, mode))
                        {
                            // at throws on an unknown name, so a reference missing from the table
                            // stops the program at startup instead of being left out.
                            references.push_back(operations().at(r));
                        }
                        // rfind with position 0 tests for a prefix, so this covers both
                        // compression references along with decompression.
                        const bool codec = op_name.rfind("ref_compress", 0) == 0 || op_name == "ref_decompress";
                        if ((codec && mode == seal::compr_mode_type::none) ||
                            (op_name == "ref_compress_level3_defaults" && mode != seal::compr_mode_type::zstd))
                        {
                            continue;
                        }
                        const std::string name = "BM_record/" + op_name + "/" + kind + "/" + std::to_string(degree) +
                                                 "/" + mode_name(mode);
                        // Everything is captured by value, since the loop variables are gone by
                        // the time the benchmark runs. op is a structured binding, which a C++17
                        // lambda cannot capture by its name, hence the copy under another one.
                        benchmark::RegisterBenchmark(name.c_str(), [=, operation = op](benchmark::State &state) {
                            run(state, kind, degree, mode, operation, references);
                        })->Unit(benchmark::kMicrosecond);
                    }
                }
            }
        }
        return true;
    }();
} // namespace
