/*
 * Times CKKS operations, the buffer pool, the transform and product kernels, and sums of products,
 * with a Google Benchmark case per operation, kernel family and size. Encrypted operands come from
 * setup_for and rotations_setup_for, which build keys and ciphertexts once per degree, outside the
 * timed loops; the kernel and sum benchmarks work on seeded random residues instead. Cases that
 * depend on a kernel family are registered by a static initialiser that first asks what the CPU
 * supports, while the pool cases use the BENCHMARK macro. The order inside a family case matters:
 * switch the family, fetch or make the operands, then time.
 */
#include "seal/seal.h"
#include "seal/util/bufferpool.h"
#include "seal/util/polyarith.h"
#include "seal/util/simd.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <numeric>
#include <thread>
#include <vector>

namespace
{
    // CoeffModulus::Create finds distinct primes of the given bit sizes that suit transforms of
    // this degree. The last size in bits becomes the key-switching prime, so a chain of n sizes
    // leaves n - 1 data primes for ciphertexts.
    seal::EncryptionParameters ckks_parms(std::size_t degree, const std::vector<int> &bits)
    {
        seal::EncryptionParameters p(seal::scheme_type::ckks);
        p.set_poly_modulus_degree(degree);
        p.set_coeff_modulus(seal::CoeffModulus::Create(degree, bits));
        return p;
    }

    // One parameter set with every key, encrypted operands and a plaintext.
    struct BenchSetup
    {
        // The initialiser list can build whatever needs just the context or the secret key. The
        // encryptor needs a public key, which exists after create_public_key has run, so the body
        // makes it later and holds it by pointer.
        explicit BenchSetup(std::size_t degree)
            : parms(make_parms(degree)), context(parms, true, seal::sec_level_type::tc128), keygen(context),
              encoder(context), evaluator(context), decryptor(context, keygen.secret_key())
        {
            keygen.create_public_key(public_key);
            keygen.create_relin_keys(relin_keys);
            // One key, for step 1, which is the step BM_rotate asks for; a benchmark of another
            // step needs its key added here.
            keygen.create_galois_keys(std::vector<int>{ 1 }, galois_keys);
            encryptor = std::make_unique<seal::Encryptor>(context, public_key);
            // A fixed seed, so that each run of the program encodes the same values.
            std::mt19937 rng(1);
            std::uniform_real_distribution<double> dist(-1.0, 1.0);
            values.resize(encoder.slot_count());
            for (auto &v : values)
            {
                v = dist(rng);
            }
            encoder.encode(values, scale, plain);
            encryptor->encrypt(plain, a);
            // The second encryption of the same plaintext draws fresh randomness, so a and b hold
            // equal values in different words.
            encryptor->encrypt(plain, b);
            // Left at size 3 and scale 2^80, because BM_relinearize needs an input that has not
            // been relinearized. The scale fits even the smaller chain, whose data primes have 50
            // + 40 + 40 = 130 bits.
            evaluator.multiply(a, b, product);
        }

        // Degree 8192 gives { 50, 40, 40, 50 }, 180 bits in all, and 16384 gives { 50, 40, 40, 40,
        // 40, 40, 50 }, 300 bits. Both totals stay within what the context's 128-bit level admits
        // at their degree.
        static seal::EncryptionParameters make_parms(std::size_t degree)
        {
            // 50-bit outer primes, 40-bit scale primes: 3 data primes at 8192, 6 at 16384.
            std::vector<int> bits = { 50 };
            // Any degree other than 8192 takes the longer chain, so a smaller degree added to the
            // benchmarks would need a case of its own here.
            const std::size_t middle = degree == 8192 ? 2 : 5;
            bits.insert(bits.end(), middle, 40);
            bits.push_back(50);
            return ckks_parms(degree, bits);
        }

        // Close to the 40-bit middle primes, so that rescaling a product of scale 2^80 by one of
        // them brings it back to about 2^40.
        const double scale = std::pow(2.0, 40);
        seal::EncryptionParameters parms;
        // Members are initialised in the order they are declared, whatever the constructor's list
        // says. The context must therefore stay after parms and before the key generator, encoder,
        // evaluator and decryptor, and keygen before decryptor, which takes its secret key.
        seal::SEALContext context;
        seal::KeyGenerator keygen;
        seal::PublicKey public_key;
        seal::RelinKeys relin_keys;
        seal::GaloisKeys galois_keys;
        seal::CKKSEncoder encoder;
        seal::Evaluator evaluator;
        seal::Decryptor decryptor;
        std::unique_ptr<seal::Encryptor> encryptor;
        std::vector<double> values;
        seal::Plaintext plain;
        seal::Ciphertext a, b, product;
    };

    // Key generation is slow, so a setup is built at the first request for its degree and then
    // shared by the later benchmarks and families. They must leave its operands unchanged. The map
    // holds pointers, and entries are not removed, so the returned reference stays good until the
    // program ends. There is no lock, which suits benchmarks run on one thread.
    BenchSetup &setup_for(std::size_t degree)
    {
        static std::map<std::size_t, std::unique_ptr<BenchSetup>> setups;
        // operator[] inserts a null pointer for a new degree, which the test below takes as the
        // sign to build.
        auto &slot = setups[degree];
        if (!slot)
        {
            slot = std::make_unique<BenchSetup>(degree);
        }
        return *slot;
    }

    // The first benchmark argument is the degree wherever this is called; the sum benchmarks,
    // whose first argument is a bit size, read it themselves.
    std::size_t degree_of(const benchmark::State &state)
    {
        return static_cast<std::size_t>(state.range(0));
    }

    using seal::util::KernelFamily;

    // The benchmarks below run on each kernel family the CPU has, named BM_<name>/<family>/<arguments>, so that
    // one process times the families side by side; each switches the engine to its own first.
    void use_family(KernelFamily family)
    {
        seal::util::set_kernel_family(family);
    }

    // The destination is declared outside the loop, here and in the benchmarks below, so that
    // iterations write into one object again and again instead of timing its construction.
    void BM_encode(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Plaintext plain;
        for (auto _ : state)
        {
            s.encoder.encode(s.values, s.scale, plain);
            // Makes the result count as used, so that the compiler cannot treat the work as dead.
            benchmark::DoNotOptimize(plain.data());
        }
    }

    // The encryptor was given a public key and no secret key, so this times public-key encryption,
    // with new randomness drawn in each iteration.
    void BM_encrypt(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext encrypted;
        for (auto _ : state)
        {
            s.encryptor->encrypt(s.plain, encrypted);
            benchmark::DoNotOptimize(encrypted.data());
        }
    }

    // Decrypts the size-2 ciphertext at the first level, with the full set of data primes: 3 at
    // 8192 and 6 at 16384.
    void BM_decrypt(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Plaintext plain;
        for (auto _ : state)
        {
            s.decryptor.decrypt(s.a, plain);
            benchmark::DoNotOptimize(plain.data());
        }
    }

    // Decoding into doubles keeps the real parts, one per slot, so 4096 values at degree 8192.
    void BM_decode(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        std::vector<double> decoded;
        for (auto _ : state)
        {
            s.encoder.decode(s.plain, decoded);
            benchmark::DoNotOptimize(decoded.data());
        }
    }

    // The sum takes in s.b again at each iteration. Residues stay reduced modulo their primes and
    // addition leaves the scale alone, so a late addition costs what the first does. Starting from
    // a copy keeps s.a as it was for the other benchmarks.
    void BM_add(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext sum = s.a;
        for (auto _ : state)
        {
            s.evaluator.add_inplace(sum, s.b);
            benchmark::DoNotOptimize(sum.data());
        }
    }

    // a + b written into a kept destination, which the next call overwrites.
    void BM_add_destination(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        // Starts empty, so the first call has to size it; later calls find it already of the right
        // size.
        seal::Ciphertext sum;
        for (auto _ : state)
        {
            s.evaluator.add(s.a, s.b, sum);
            benchmark::DoNotOptimize(sum.data());
        }
    }

    // a + plain, the same way: c0 + plain and a copy of c1.
    void BM_add_plain_destination(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext sum;
        for (auto _ : state)
        {
            s.evaluator.add_plain(s.a, s.plain, sum);
            benchmark::DoNotOptimize(sum.data());
        }
    }

    // Two size-2 operands give a size-3 product. Relinearization and rescaling are left out here
    // and timed apart, and once together in BM_multiply_relinearize_rescale.
    void BM_multiply(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext product;
        for (auto _ : state)
        {
            s.evaluator.multiply(s.a, s.b, product);
            benchmark::DoNotOptimize(product.data());
        }
    }

    // Takes the size-3 s.product down to size 2 with one key switch. The result goes to a separate
    // ciphertext, so that the next iteration finds a size-3 input again.
    void BM_relinearize(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext result;
        for (auto _ : state)
        {
            s.evaluator.relinearize(s.product, s.relin_keys, result);
            benchmark::DoNotOptimize(result.data());
        }
    }

    // Divides by the last data prime and drops it, so the result has 2 primes left of 3 at degree
    // 8192, and 5 of 6 at 16384.
    void BM_rescale(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext result;
        for (auto _ : state)
        {
            s.evaluator.rescale_to_next(s.a, result);
            benchmark::DoNotOptimize(result.data());
        }
    }

    // Step 1 has its own Galois key in the setup, so this is a single rotation with one key
    // switch, not a chain of several.
    void BM_rotate(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext result;
        for (auto _ : state)
        {
            s.evaluator.rotate_vector(s.a, 1, s.galois_keys, result);
            benchmark::DoNotOptimize(result.data());
        }
    }

    // Eight rotations of one ciphertext, steps 1 to 8 each with its own key: N = 8192 with 4 data primes
    // (49 + 3 x 40 + 49 bits) and N = 16384 with 6 (50 + 5 x 40 + 50).
    struct RotationsSetup
    {
        // Sets the keys made, the results held and the loop bounds of both benchmarks, which have
        // to agree: a step above this has no key of its own and no place in results.
        static constexpr int rotations = 8;

        // The public key and the encryptor are locals, since they serve for the one encryption
        // made here. The benchmarks need just the ciphertext, the Galois keys and the evaluator.
        explicit RotationsSetup(std::size_t degree)
            : context(make_parms(degree), true, seal::sec_level_type::tc128), keygen(context), encoder(context),
              evaluator(context)
        {
            seal::PublicKey public_key;
            keygen.create_public_key(public_key);
            std::vector<int> steps(rotations);
            // Fills steps with 1, 2, ..., 8, so that a rotation by 3, say, uses one key rather
            // than being put together from steps of powers of two.
            std::iota(steps.begin(), steps.end(), 1);
            keygen.create_galois_keys(steps, galois_keys);
            seal::Plaintext plain;
            encoder.encode(std::vector<double>(encoder.slot_count(), 0.25), std::pow(2.0, 40), plain);
            seal::Encryptor(context, public_key).encrypt(plain, encrypted);
        }

        // At 8192 the chain adds up to 49 + 3 x 40 + 49 = 218 bits, exactly the limit for 128-bit
        // security at that degree. Outer primes of 50 bits would make 220, and the context would
        // reject the parameters.
        static seal::EncryptionParameters make_parms(std::size_t degree)
        {
            return ckks_parms(
                degree, degree == 8192 ? std::vector<int>{ 49, 40, 40, 40, 49 }
                                       : std::vector<int>{ 50, 40, 40, 40, 40, 40, 50 });
        }

        // Declared before the members constructed from it, as initialisation follows this order.
        seal::SEALContext context;
        seal::KeyGenerator keygen;
        seal::CKKSEncoder encoder;
        seal::Evaluator evaluator;
        seal::GaloisKeys galois_keys;
        seal::Ciphertext encrypted;
    };

    // Kept apart from setup_for because the parameters at 8192 and the Galois keys differ. It
    // caches in the same way, so the eight keys of a degree are made once for both rotation
    // benchmarks and for each family.
    RotationsSetup &rotations_setup_for(std::size_t degree)
    {
        static std::map<std::size_t, std::unique_ptr<RotationsSetup>> setups;
        auto &slot = setups[degree];
        if (!slot)
        {
            slot = std::make_unique<RotationsSetup>(degree);
        }
        return *slot;
    }

    // The baseline for BM_rotate_8_hoisted. Each rotation starts again from s.encrypted, so its
    // decomposition is repeated eight times. The time of an iteration is that of all eight
    // rotations, not of one.
    void BM_rotate_8_separate(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = rotations_setup_for(degree_of(state));
        std::vector<seal::Ciphertext> results(RotationsSetup::rotations);
        for (auto _ : state)
        {
            for (int step = 1; step <= RotationsSetup::rotations; ++step)
            {
                // Step 1 goes to results[0] and step 8 to results[7], so that the eight results
                // are alive together.
                s.evaluator.rotate_vector(s.encrypted, step, s.galois_keys, results[step - 1]);
            }
            benchmark::DoNotOptimize(results.back().data());
        }
    }

    // The same rotations from one decomposition, its making included.
    void BM_rotate_8_hoisted(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = rotations_setup_for(degree_of(state));
        std::vector<seal::Ciphertext> results(RotationsSetup::rotations);
        // Kept across iterations like the results, so that hoist writes into an object it has
        // filled before.
        seal::HoistedCiphertext hoisted;
        for (auto _ : state)
        {
            // Inside the timed loop on purpose: the decomposition is paid for once per eight
            // rotations, which makes the time comparable with that of BM_rotate_8_separate.
            s.evaluator.hoist(s.encrypted, hoisted);
            for (int step = 1; step <= RotationsSetup::rotations; ++step)
            {
                s.evaluator.rotate_vector(hoisted, step, s.galois_keys, results[step - 1]);
            }
            benchmark::DoNotOptimize(results.back().data());
        }
    }

    // One full multiplication step. The product has size 3 and scale 2^80; relinearizing brings
    // the size to 2, and rescaling by a 40-bit prime brings the scale to about 2^40 with one prime
    // fewer. The next iteration's multiply overwrites result from the unchanged s.a and s.b, so
    // the level does not sink from one iteration to the next.
    void BM_multiply_relinearize_rescale(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext result;
        for (auto _ : state)
        {
            s.evaluator.multiply(s.a, s.b, result);
            s.evaluator.relinearize_inplace(result, s.relin_keys);
            s.evaluator.rescale_to_next_inplace(result);
            benchmark::DoNotOptimize(result.data());
        }
    }

    // A freed buffer of a ciphertext's size taken again, as every operation's result does.
    void BM_buffer_pool_reuse(benchmark::State &state)
    {
        const std::size_t bytes = static_cast<std::size_t>(state.range(0));
        auto &pool = seal::util::BufferPool::Global();
        // Puts one buffer of this size into the pool before timing starts, so that the first timed
        // allocation can find it as the later ones do. The pool is told the size again on release,
        // and it must be the size that was asked for.
        pool.deallocate(pool.allocate(bytes), bytes);
        for (auto _ : state)
        {
            void *buffer = pool.allocate(bytes);
            benchmark::DoNotOptimize(buffer);
            pool.deallocate(buffer, bytes);
        }
    }

    // Freed buffers of three sizes taken again in turn, as an operation's temporaries of a few levels are; the
    // time is that of one size's allocation and release.
    void BM_buffer_pool_reuse_sizes(benchmark::State &state)
    {
        constexpr std::size_t kib = 1024;
        // The sizes of size-2 ciphertexts at N = 16384 with 6, 4 and 2 primes: 2 x 6 x 16384 words
        // of 8 bytes are 1536 KiB, and likewise 1024 and 512 KiB.
        const std::array<std::size_t, 3> sizes{ 1536 * kib, 1024 * kib, 512 * kib };
        auto &pool = seal::util::BufferPool::Global();
        std::array<void *, 3> buffers{};
        for (const std::size_t bytes : sizes)
        {
            pool.deallocate(pool.allocate(bytes), bytes);
        }
        for (auto _ : state)
        {
            // Takes the three sizes before any is released, so that the buffers are out at the
            // same time, as temporaries of one operation would be.
            for (std::size_t i = 0; i < sizes.size(); ++i)
            {
                buffers[i] = pool.allocate(sizes[i]);
            }
            benchmark::DoNotOptimize(buffers);
            for (std::size_t i = 0; i < sizes.size(); ++i)
            {
                pool.deallocate(buffers[i], sizes[i]);
            }
        }
        // An item is one size's allocation and release, so 1000 iterations count as 3000 items.
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sizes.size()));
    }

    // A miss that sends many kept buffers back at once: 8000 of 64 KiB, all alive once and then kept, and a
    // 256 MiB request, while another thread takes and frees a kept buffer over and over. The time is the
    // miss's; other_call_max_us the median over iterations of the other thread's longest call meanwhile, which
    // waits while the miss holds the pool's lock (and, once it slept, until it wakes).
    void BM_buffer_pool_mass_give_back(benchmark::State &state)
    {
        // The kept buffers come to 8000 x 64 KiB = 500 MiB, about twice the request, and none of
        // them is large enough to serve it. The other thread uses 128 KiB, a size that neither the
        // small buffers nor the request share.
        constexpr std::size_t small = std::size_t(64) << 10;
        constexpr std::size_t count = 8000;
        constexpr std::size_t request = std::size_t(256) << 20;
        constexpr std::size_t other = std::size_t(128) << 10;
        std::vector<double> longest_other_us;
        for (auto _ : state)
        {
            // Filling the pool and starting the thread take far longer than a single allocation
            // and have to stay off the clock.
            state.PauseTiming();
            // A pool of its own for the iteration instead of the global one, so that each
            // iteration starts from the same state and other benchmarks keep their buffers.
            seal::util::BufferPool pool;
            // Asked for again, so that all of them are kept.
            pool.deallocate(pool.allocate(small), small);
            std::vector<void *> buffers(count);
            // The 8000 buffers must all be out before the first goes back. Releasing each one
            // straight after its allocation would hand the same buffer round and leave the pool
            // with one instead of 8000.
            for (void *&buffer : buffers)
            {
                buffer = pool.allocate(small);
            }
            for (void *buffer : buffers)
            {
                pool.deallocate(buffer, small);
            }
            // Leaves a buffer of the other thread's size in the pool, so that its calls can reuse
            // one.
            pool.deallocate(pool.allocate(other), other);
            std::atomic<bool> started{ false };
            std::atomic<bool> done{ false };
            // A plain double is enough: the other thread alone writes it, and this thread reads it
            // after join, which orders the two.
            double other_us = 0;
            std::thread other_thread([&] {
                started = true;
                // Runs until the miss is over and keeps the longest allocate and release pair in
                // microseconds. A pair that has to wait for the pool's lock shows up here as the
                // maximum.
                while (!done)
                {
                    const auto start = std::chrono::steady_clock::now();
                    pool.deallocate(pool.allocate(other), other);
                    const std::chrono::duration<double, std::micro> call = std::chrono::steady_clock::now() - start;
                    other_us = std::max(other_us, call.count());
                }
            });
            // Spins until the other thread is running; otherwise the miss could be over before
            // that thread made its first call.
            while (!started)
            {
            }
            state.ResumeTiming();
            void *large = pool.allocate(request);
            state.PauseTiming();
            // Set after the large allocation returns, so that the other thread's calls span the
            // whole miss. It finishes the call it is in, and join must come before other_us is
            // read and before the pool goes out of scope.
            done = true;
            other_thread.join();
            // The pool is local to the iteration, so the buffer goes back while the pool still
            // exists.
            pool.deallocate(large, request);
            longest_other_us.push_back(other_us);
            state.ResumeTiming();
        }
        // After sorting, index size / 2 is the median: with the 9 iterations registered below it
        // is index 4, the fifth value. The median keeps one badly scheduled iteration from setting
        // the result. At least one iteration must have run.
        std::sort(longest_other_us.begin(), longest_other_us.end());
        state.counters["other_call_max_us"] = longest_other_us[longest_other_us.size() / 2];
    }

    // Each Arg is a run of its own, so a benchmark given this gets two runs, one per degree,
    // reported in microseconds.
    void degrees(benchmark::internal::Benchmark *b)
    {
        b->Arg(8192)->Arg(16384)->Unit(benchmark::kMicrosecond);
    }
} // namespace

// 1536 KiB is a size-2 ciphertext at N = 16384 with 6 primes: 2 x 6 x 16384 x 8 = 1572864 bytes.
BENCHMARK(BM_buffer_pool_reuse)->Arg(std::int64_t(1536) << 10);
BENCHMARK(BM_buffer_pool_reuse_sizes);
// The count is fixed because an iteration's untimed setup is long, and the library, which goes by
// the timed part, could choose a great many. It is odd, so that the median is one measured value.
BENCHMARK(BM_buffer_pool_mass_give_back)->Unit(benchmark::kMillisecond)->Iterations(9);

namespace
{
    // Transforms and products modulo a prime of the second argument's bit size (below 2^50 the IFMA and AVX2
    // kernels, above the AVX-512F/DQ or scalar ones).
    seal::Modulus kernel_modulus(const benchmark::State &state)
    {
        // Asks for a single prime and takes it. Create picks one that allows a negacyclic
        // transform of this degree, which NTTTables needs. The benchmark must have a second
        // argument, as kernel_sizes gives.
        return seal::CoeffModulus::Create(degree_of(state), { static_cast<int>(state.range(1)) })[0];
    }

    // The same n, q and seed give the same words in each run, so the families are timed on equal
    // data. q must not be zero.
    std::vector<std::uint64_t> random_residues(std::size_t n, std::uint64_t q, std::uint64_t seed)
    {
        std::vector<std::uint64_t> values(n);
        std::mt19937_64 rng(seed);
        for (auto &v : values)
        {
            // Brings a full 64-bit draw into [0, q), the range of reduced residues that the
            // kernels work on.
            v = rng() % q;
        }
        return values;
    }

    // One transform of a block of random residues per iteration.
    void time_transform(
        benchmark::State &state, KernelFamily family,
        void (*transform)(std::uint64_t *, const seal::util::NTTTables &))
    {
        use_family(family);
        const std::size_t degree = degree_of(state);
        const auto modulus = kernel_modulus(state);
        // The tables take the exponent rather than the degree: 8192 becomes 13. They are built
        // before the loop and not timed.
        const seal::util::NTTTables tables(seal::util::get_power_of_two(degree), modulus);
        auto values = random_residues(degree, modulus.value(), 2);
        for (auto _ : state)
        {
            // Works in place, so one iteration's output is the next one's input. That is sound
            // because the transform leaves its words reduced below q, which makes them valid
            // residues to start from.
            transform(values.data(), tables);
            benchmark::DoNotOptimize(values.data());
        }
    }

    // Passes the engine's transform as a function pointer, so that the forward and the inverse
    // direction share one timing loop and one kind of input.
    void BM_ntt(benchmark::State &state, KernelFamily family)
    {
        time_transform(state, family, seal::util::ntt_negacyclic_harvey);
    }

    void BM_inverse_ntt(benchmark::State &state, KernelFamily family)
    {
        time_transform(state, family, seal::util::inverse_ntt_negacyclic_harvey);
    }

    // a b mod q over one block, into a third.
    void BM_dyadic_product(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        const std::size_t degree = degree_of(state);
        const auto modulus = kernel_modulus(state);
        // Different seeds, so that the operands differ and the product is not a squaring. Both
        // stay unchanged, as the result has its own block.
        const auto a = random_residues(degree, modulus.value(), 4), b = random_residues(degree, modulus.value(), 5);
        std::vector<std::uint64_t> product(degree);
        for (auto _ : state)
        {
            // The 1 is the number of primes: modulus is passed as an array of one, with one block
            // of degree words for it.
            seal::util::dyadic_product(a.data(), b.data(), degree, &modulus, 1, product.data());
            benchmark::DoNotOptimize(product.data());
        }
    }

    // Times a row of sums of products: each output by the chain (multiply(evaluator, o, j, destination) of each
    // term, added with add_inplace) or all of them at once (compute_all of the sums make_sums gives). Counter
    // products: term products a second.
    template <typename Multiply, typename MakeSums>
    void time_sums(
        benchmark::State &state, bool by_chain, std::size_t outputs, std::size_t terms, const seal::SEALContext &context,
        const Multiply &multiply, const MakeSums &make_sums)
    {
        std::vector<seal::Ciphertext> sums(outputs);
        std::vector<seal::Ciphertext *> destinations;
        // The addresses are taken once sums has its final size. It must not grow afterwards, or
        // the pointers given to compute_all would dangle.
        for (auto &sum : sums)
        {
            destinations.push_back(&sum);
        }
        const seal::Evaluator evaluator(context);
        seal::Ciphertext product;
        for (auto _ : state)
        {
            if (by_chain)
            {
                for (std::size_t o = 0; o < outputs; ++o)
                {
                    // The first term goes straight into the output and so replaces what the
                    // previous iteration left there. The others go through product, which makes
                    // terms multiplications and terms - 1 additions for each output.
                    multiply(evaluator, o, 0, sums[o]);
                    for (std::size_t j = 1; j < terms; ++j)
                    {
                        multiply(evaluator, o, j, product);
                        evaluator.add_inplace(sums[o], product);
                    }
                }
            }
            else
            {
                // The sums object is made anew in each iteration, so whatever preparation its
                // constructor does counts in the time, as the chain's work does.
                make_sums().compute_all(destinations.data());
            }
            benchmark::DoNotOptimize(sums[0].data());
        }
        // kIsRate divides the total by the run's time. An iteration of BM_constant_product_sums,
        // for example, adds 16 x 128 = 2048 products.
        state.counters["products"] = benchmark::Counter(
            static_cast<double>(state.iterations() * outputs * terms), benchmark::Counter::kIsRate);
    }

    // Sums of constant products at N = 8192 over one prime of the given bits: 16 outputs of 128 size-2 terms,
    // by ConstantProductSums (chain = 0) or by the chain of multiply_plain_constant and add_inplace (chain = 1).
    // Counter products: term products a second.
    void BM_constant_product_sums(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        const int bits = static_cast<int>(state.range(0));
        const bool by_chain = state.range(1) != 0;
        constexpr std::size_t outputs = 16, terms = 128, degree = 8192;
        seal::EncryptionParameters parms(seal::scheme_type::ckks);
        parms.set_poly_modulus_degree(degree);
        // Two primes of the same size: the last one is set aside for key switching, which leaves a
        // single data prime at the first level.
        parms.set_coeff_modulus(seal::CoeffModulus::Create(degree, { bits, bits }));
        const seal::SEALContext context(parms, true, seal::sec_level_type::none);
        // The first level holds the data primes without the key-switching one, so
        // coeff_modulus()[0] below is the one modulus that the words must be reduced by.
        const auto level = context.first_context_data();
        const std::uint64_t q = level->parms().coeff_modulus()[0].value();
        std::vector<seal::Ciphertext> inputs(terms);
        std::vector<const seal::Ciphertext *> input_pointers;
        for (std::size_t j = 0; j < terms; ++j)
        {
            inputs[j].resize(context, level->parms_id(), 2);
            // CKKS products are taken word by word in NTT form. Random residues are as good in
            // that form as in any other, so setting the flag is enough and no transform is run.
            inputs[j].is_ntt_form() = true;
            // The two polynomials have one prime each, so 2 x 8192 words fill the ciphertext. The
            // seed depends on j, so that the terms differ.
            const auto words = random_residues(2 * degree, q, 10 + j);
            std::copy(words.begin(), words.end(), inputs[j].data());
            input_pointers.push_back(&inputs[j]);
        }
        // One weight per output and term, stored output after output: 16 x 128 = 2048 of them.
        std::vector<seal::ConstantPlaintext> weights(outputs * terms);
        std::vector<const seal::ConstantPlaintext *> weight_pointers;
        const auto words = random_residues(weights.size(), q, 3);
        for (std::size_t w = 0; w < weights.size(); ++w)
        {
            weights[w].parms_id() = level->parms_id();
            // A constant has one word per prime, and the level has one prime here. Its parms_id
            // has to name the same level as the inputs.
            weights[w].words() = { words[w] };
            weight_pointers.push_back(&weights[w]);
        }
        // The two lambdas give time_sums its ways to the same sums: a single term for the chain,
        // and the object that computes the outputs together. They capture by reference, which is
        // fine because time_sums returns before the operands go.
        time_sums(
            state, by_chain, outputs, terms, context,
            [&](const seal::Evaluator &evaluator, std::size_t o, std::size_t j, seal::Ciphertext &destination) {
                // The weight for output 2 and term 5, for instance, is at 2 x 128 + 5 = 261.
                evaluator.multiply_plain_constant(inputs[j], weights[o * terms + j], destination);
            },
            [&] { return seal::ConstantProductSums(context, input_pointers, weight_pointers); });
    }

    // Sums of ciphertext products at N = 8192 over one prime of the given bits, a convolution's position: 5
    // outputs (filters) of 25 size-2 terms (a 5x5 kernel) sharing their inputs, by CiphertextProductSums
    // (chain = 0) or by the chain of multiply and add_inplace (chain = 1). Counter products: term products a
    // second.
    void BM_ciphertext_product_sums(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        const int bits = static_cast<int>(state.range(0));
        const bool by_chain = state.range(1) != 0;
        constexpr std::size_t outputs = 5, terms = 25, degree = 8192;
        seal::EncryptionParameters parms(seal::scheme_type::ckks);
        parms.set_poly_modulus_degree(degree);
        parms.set_coeff_modulus(seal::CoeffModulus::Create(degree, { bits, bits }));
        const seal::SEALContext context(parms, true, seal::sec_level_type::none);
        const auto level = context.first_context_data();
        const std::uint64_t q = level->parms().coeff_modulus()[0].value();
        // Inputs and weights are both ciphertexts here, so one array holds them: the first 25 are
        // the shared inputs and the other 5 x 25 = 125 the weights. Index 24 is the last input and
        // 25 the first weight.
        std::vector<seal::Ciphertext> operands(terms + outputs * terms);
        std::vector<const seal::Ciphertext *> inputs, weights;
        for (std::size_t j = 0; j < operands.size(); ++j)
        {
            operands[j].resize(context, level->parms_id(), 2);
            operands[j].is_ntt_form() = true;
            const auto words = random_residues(2 * degree, q, 10 + j);
            std::copy(words.begin(), words.end(), operands[j].data());
            (j < terms ? inputs : weights).push_back(&operands[j]);
        }
        time_sums(
            state, by_chain, outputs, terms, context,
            [&](const seal::Evaluator &evaluator, std::size_t o, std::size_t j, seal::Ciphertext &destination) {
                // The inputs are indexed by term alone, as the outputs share them; the weights by
                // output and term. The products have size 3 and are summed without relinearizing.
                evaluator.multiply(*inputs[j], *weights[o * terms + j], destination);
            },
            [&] { return seal::CiphertextProductSums(context, inputs, weights); });
    }

    // Sums of plaintext products at N = 8192 over 3 primes of the given bits, a linear transform's giant step: one
    // output of 64 size-2 terms, each an input times a whole NTT-form plaintext, by PlainProductSums (chain = 0) or
    // by the chain of multiply_plain and add_inplace (chain = 1). Counter products: term products a second.
    void BM_plain_product_sums(benchmark::State &state, KernelFamily family)
    {
        use_family(family);
        const int bits = static_cast<int>(state.range(0));
        const bool by_chain = state.range(1) != 0;
        constexpr std::size_t outputs = 1, terms = 64, degree = 8192;
        seal::EncryptionParameters parms(seal::scheme_type::ckks);
        parms.set_poly_modulus_degree(degree);
        // The last of the four primes is for key switching, which leaves the 3 data primes.
        parms.set_coeff_modulus(seal::CoeffModulus::Create(degree, { bits, bits, bits, bits }));
        // No security level is enforced: four 60-bit primes make 240 bits, which the 128-bit level
        // would refuse at degree 8192. The operands are random words and no key is made.
        const seal::SEALContext context(parms, true, seal::sec_level_type::none);
        const auto level = context.first_context_data();
        const auto &moduli = level->parms().coeff_modulus();
        // Every prime's words of polynomials polynomial after polynomial, from seed on.
        const auto fill = [&](std::uint64_t *words, std::size_t polynomials, std::uint64_t seed) {
            for (std::size_t p = 0; p < polynomials; ++p)
            {
                // Blocks of degree words follow each other prime by prime within a polynomial.
                // With 3 primes, polynomial 1 and prime 2 start at (1 x 3 + 2) x 8192 = word
                // 40960.
                for (std::size_t i = 0; i < moduli.size(); ++i)
                {
                    // Each block must be reduced by its own prime and takes the next seed. An
                    // input uses 2 x 3 = 6 seeds, fewer than the 100 between one input and the
                    // next, so no two blocks share one.
                    const auto residues = random_residues(degree, moduli[i].value(), seed++);
                    std::copy(residues.begin(), residues.end(), words + (p * moduli.size() + i) * degree);
                }
            }
        };
        std::vector<seal::Ciphertext> inputs(terms);
        std::vector<const seal::Ciphertext *> input_pointers;
        for (std::size_t j = 0; j < terms; ++j)
        {
            inputs[j].resize(context, level->parms_id(), 2);
            inputs[j].is_ntt_form() = true;
            fill(inputs[j].data(), 2, 100 * j);
            input_pointers.push_back(&inputs[j]);
        }
        const seal::CKKSEncoder encoder(context);
        std::vector<seal::Plaintext> weights(outputs * terms);
        std::vector<const seal::Plaintext *> weight_pointers;
        for (std::size_t w = 0; w < weights.size(); ++w)
        {
            // Encoding gives the plaintext its size, its level and its NTT form; the words
            // themselves are replaced on the next line. The scale of 1 leaves a product's scale
            // equal to its input's.
            encoder.encode(1.0, level->parms_id(), 1.0, weights[w]);
            // A constant encodes to equal words under a prime, so random ones take their place.
            // The seeds start at 100000, well above those of the 64 inputs.
            fill(weights[w].data(), 1, 100000 + 100 * w);
            weight_pointers.push_back(&weights[w]);
        }
        time_sums(
            state, by_chain, outputs, terms, context,
            [&](const seal::Evaluator &evaluator, std::size_t o, std::size_t j, seal::Ciphertext &destination) {
                evaluator.multiply_plain(inputs[j], weights[o * terms + j], destination);
            },
            [&] { return seal::PlainProductSums(context, input_pointers, weight_pointers); });
    }

    // Shared by the three sum benchmarks: five bit sizes, each with the joint computation (0) and
    // the chain (1), so ten runs that list the two ways next to each other.
    void constant_sum_sizes(benchmark::internal::Benchmark *b)
    {
        for (const int bits : { 26, 31, 40, 50, 60 })
        {
            b->Args({ bits, 0 })->Args({ bits, 1 });
        }
        b->Unit(benchmark::kMillisecond);
    }

    // 40-bit primes (the data primes), 50-bit ones (the outer primes, just below 2^50) and 60-bit ones.
    void kernel_sizes(benchmark::internal::Benchmark *b)
    {
        for (const int bits : { 40, 50, 60 })
        {
            // The arguments are the degree and then the bit size, in the order degree_of and
            // kernel_modulus read them.
            b->Args({ 8192, bits })->Args({ 16384, bits });
        }
        b->Unit(benchmark::kMicrosecond);
    }

    // The initialiser of this constant runs before main, which is early enough for the library to
    // see the benchmarks; its value is of no use otherwise. A supported family gets 14 operations
    // at 2 degrees, 3 kernels at 6 sizes and 3 sums at 10, so 28 + 18 + 30 = 76 runs.
    const bool family_benchmarks_registered = [] {
        using Body = void (*)(benchmark::State &, KernelFamily);
        const std::pair<const char *, Body> operations[] = {
            { "BM_encode", BM_encode },
            { "BM_encrypt", BM_encrypt },
            { "BM_decrypt", BM_decrypt },
            { "BM_decode", BM_decode },
            { "BM_add", BM_add },
            { "BM_add_destination", BM_add_destination },
            { "BM_add_plain_destination", BM_add_plain_destination },
            { "BM_multiply", BM_multiply },
            { "BM_relinearize", BM_relinearize },
            { "BM_rescale", BM_rescale },
            { "BM_rotate", BM_rotate },
            { "BM_rotate_8_separate", BM_rotate_8_separate },
            { "BM_rotate_8_hoisted", BM_rotate_8_hoisted },
            { "BM_multiply_relinearize_rescale", BM_multiply_relinearize_rescale },
        };
        const std::pair<const char *, Body> kernels[] = {
            { "BM_ntt", BM_ntt }, { "BM_inverse_ntt", BM_inverse_ntt }, { "BM_dyadic_product", BM_dyadic_product }
        };
        for (const KernelFamily family : { KernelFamily::scalar, KernelFamily::avx2, KernelFamily::avx512 })
        {
            // A family the CPU lacks gets no benchmarks, so the bodies are not handed one that
            // cannot run here.
            if (!seal::util::cpu_supports(family))
            {
                continue;
            }
            const std::string suffix = std::string("/") + seal::util::kernel_family_name(family);
            for (const auto &[name, body] : operations)
            {
                // The joined name is a temporary that lasts until the end of the statement, which
                // is enough because the library keeps its own copy. The family is stored with the
                // benchmark and passed to the body after the state.
                benchmark::RegisterBenchmark((name + suffix).c_str(), body, family)->Apply(degrees);
            }
            for (const auto &[name, body] : kernels)
            {
                benchmark::RegisterBenchmark((name + suffix).c_str(), body, family)->Apply(kernel_sizes);
            }
            benchmark::RegisterBenchmark(("BM_constant_product_sums" + suffix).c_str(), BM_constant_product_sums, family)
                ->Apply(constant_sum_sizes);
            benchmark::RegisterBenchmark(
                ("BM_ciphertext_product_sums" + suffix).c_str(), BM_ciphertext_product_sums, family)
                ->Apply(constant_sum_sizes);
            benchmark::RegisterBenchmark(("BM_plain_product_sums" + suffix).c_str(), BM_plain_product_sums, family)
                ->Apply(constant_sum_sizes);
        }
        return true;
    }();
} // namespace
