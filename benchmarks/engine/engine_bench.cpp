#include "seal/seal.h"
#include "seal/util/bufferpool.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
    // One parameter set with every key, encrypted operands and a plaintext.
    struct BenchSetup
    {
        explicit BenchSetup(std::size_t degree)
            : parms(make_parms(degree)), context(parms, true, seal::sec_level_type::tc128), keygen(context),
              encoder(context), evaluator(context), decryptor(context, keygen.secret_key())
        {
            keygen.create_public_key(public_key);
            keygen.create_relin_keys(relin_keys);
            keygen.create_galois_keys(std::vector<int>{ 1 }, galois_keys);
            encryptor = std::make_unique<seal::Encryptor>(context, public_key);
            std::mt19937 rng(1);
            std::uniform_real_distribution<double> dist(-1.0, 1.0);
            values.resize(encoder.slot_count());
            for (auto &v : values)
            {
                v = dist(rng);
            }
            encoder.encode(values, scale, plain);
            encryptor->encrypt(plain, a);
            encryptor->encrypt(plain, b);
            evaluator.multiply(a, b, product);
        }

        static seal::EncryptionParameters make_parms(std::size_t degree)
        {
            // 50-bit outer primes, 40-bit scale primes: 3 data primes at 8192, 6 at 16384.
            std::vector<int> bits = { 50 };
            const std::size_t middle = degree == 8192 ? 2 : 5;
            bits.insert(bits.end(), middle, 40);
            bits.push_back(50);
            seal::EncryptionParameters p(seal::scheme_type::ckks);
            p.set_poly_modulus_degree(degree);
            p.set_coeff_modulus(seal::CoeffModulus::Create(degree, bits));
            return p;
        }

        const double scale = std::pow(2.0, 40);
        seal::EncryptionParameters parms;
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

    BenchSetup &setup_for(std::size_t degree)
    {
        static std::map<std::size_t, std::unique_ptr<BenchSetup>> setups;
        auto &slot = setups[degree];
        if (!slot)
        {
            slot = std::make_unique<BenchSetup>(degree);
        }
        return *slot;
    }

    std::size_t degree_of(const benchmark::State &state)
    {
        return static_cast<std::size_t>(state.range(0));
    }

    void BM_encode(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Plaintext plain;
        for (auto _ : state)
        {
            s.encoder.encode(s.values, s.scale, plain);
            benchmark::DoNotOptimize(plain.data());
        }
    }

    void BM_encrypt(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext encrypted;
        for (auto _ : state)
        {
            s.encryptor->encrypt(s.plain, encrypted);
            benchmark::DoNotOptimize(encrypted.data());
        }
    }

    void BM_decrypt(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Plaintext plain;
        for (auto _ : state)
        {
            s.decryptor.decrypt(s.a, plain);
            benchmark::DoNotOptimize(plain.data());
        }
    }

    void BM_decode(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        std::vector<double> decoded;
        for (auto _ : state)
        {
            s.encoder.decode(s.plain, decoded);
            benchmark::DoNotOptimize(decoded.data());
        }
    }

    void BM_add(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext sum = s.a;
        for (auto _ : state)
        {
            s.evaluator.add_inplace(sum, s.b);
            benchmark::DoNotOptimize(sum.data());
        }
    }

    // a + b written into a kept destination, which the next call overwrites.
    void BM_add_destination(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext sum;
        for (auto _ : state)
        {
            s.evaluator.add(s.a, s.b, sum);
            benchmark::DoNotOptimize(sum.data());
        }
    }

    // a + plain, the same way: c0 + plain and a copy of c1.
    void BM_add_plain_destination(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext sum;
        for (auto _ : state)
        {
            s.evaluator.add_plain(s.a, s.plain, sum);
            benchmark::DoNotOptimize(sum.data());
        }
    }

    void BM_multiply(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext product;
        for (auto _ : state)
        {
            s.evaluator.multiply(s.a, s.b, product);
            benchmark::DoNotOptimize(product.data());
        }
    }

    void BM_relinearize(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext result;
        for (auto _ : state)
        {
            s.evaluator.relinearize(s.product, s.relin_keys, result);
            benchmark::DoNotOptimize(result.data());
        }
    }

    void BM_rescale(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext result;
        for (auto _ : state)
        {
            s.evaluator.rescale_to_next(s.a, result);
            benchmark::DoNotOptimize(result.data());
        }
    }

    void BM_rotate(benchmark::State &state)
    {
        auto &s = setup_for(degree_of(state));
        seal::Ciphertext result;
        for (auto _ : state)
        {
            s.evaluator.rotate_vector(s.a, 1, s.galois_keys, result);
            benchmark::DoNotOptimize(result.data());
        }
    }

    void BM_multiply_relinearize_rescale(benchmark::State &state)
    {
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
        const std::array<std::size_t, 3> sizes{ 1536 * kib, 1024 * kib, 512 * kib };
        auto &pool = seal::util::BufferPool::Global();
        std::array<void *, 3> buffers{};
        for (const std::size_t bytes : sizes)
        {
            pool.deallocate(pool.allocate(bytes), bytes);
        }
        for (auto _ : state)
        {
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
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sizes.size()));
    }

    // A miss that sends many kept buffers back at once: 8000 of 64 KiB, all alive once and then kept, and a
    // 256 MiB request, while another thread takes and frees a kept buffer over and over. The time is the
    // miss's; other_call_max_us the median over iterations of the other thread's longest call meanwhile, which
    // waits while the miss holds the pool's lock (and, once it slept, until it wakes).
    void BM_buffer_pool_mass_give_back(benchmark::State &state)
    {
        constexpr std::size_t small = std::size_t(64) << 10;
        constexpr std::size_t count = 8000;
        constexpr std::size_t request = std::size_t(256) << 20;
        constexpr std::size_t other = std::size_t(128) << 10;
        std::vector<double> longest_other_us;
        for (auto _ : state)
        {
            state.PauseTiming();
            seal::util::BufferPool pool;
            // Asked for again, so that all of them are kept.
            pool.deallocate(pool.allocate(small), small);
            std::vector<void *> buffers(count);
            for (void *&buffer : buffers)
            {
                buffer = pool.allocate(small);
            }
            for (void *buffer : buffers)
            {
                pool.deallocate(buffer, small);
            }
            pool.deallocate(pool.allocate(other), other);
            std::atomic<bool> started{ false };
            std::atomic<bool> done{ false };
            double other_us = 0;
            std::thread other_thread([&] {
                started = true;
                while (!done)
                {
                    const auto start = std::chrono::steady_clock::now();
                    pool.deallocate(pool.allocate(other), other);
                    const std::chrono::duration<double, std::micro> call = std::chrono::steady_clock::now() - start;
                    other_us = std::max(other_us, call.count());
                }
            });
            while (!started)
            {
            }
            state.ResumeTiming();
            void *large = pool.allocate(request);
            state.PauseTiming();
            done = true;
            other_thread.join();
            pool.deallocate(large, request);
            longest_other_us.push_back(other_us);
            state.ResumeTiming();
        }
        std::sort(longest_other_us.begin(), longest_other_us.end());
        state.counters["other_call_max_us"] = longest_other_us[longest_other_us.size() / 2];
    }

    void degrees(benchmark::internal::Benchmark *b)
    {
        b->Arg(8192)->Arg(16384)->Unit(benchmark::kMicrosecond);
    }
} // namespace

BENCHMARK(BM_buffer_pool_reuse)->Arg(std::int64_t(1536) << 10);
BENCHMARK(BM_buffer_pool_reuse_sizes);
BENCHMARK(BM_buffer_pool_mass_give_back)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_encode)->Apply(degrees);
BENCHMARK(BM_encrypt)->Apply(degrees);
BENCHMARK(BM_decrypt)->Apply(degrees);
BENCHMARK(BM_decode)->Apply(degrees);
BENCHMARK(BM_add)->Apply(degrees);
BENCHMARK(BM_add_destination)->Apply(degrees);
BENCHMARK(BM_add_plain_destination)->Apply(degrees);
BENCHMARK(BM_multiply)->Apply(degrees);
BENCHMARK(BM_relinearize)->Apply(degrees);
BENCHMARK(BM_rescale)->Apply(degrees);
BENCHMARK(BM_rotate)->Apply(degrees);
BENCHMARK(BM_multiply_relinearize_rescale)->Apply(degrees);

namespace
{
    // Transforms modulo a 50-bit prime (IFMA kernels) or, with a second argument, a prime of that many bits.
    seal::Modulus ntt_modulus(const benchmark::State &state)
    {
        const int bits = state.range(1) ? static_cast<int>(state.range(1)) : 50;
        return seal::CoeffModulus::Create(degree_of(state), { bits })[0];
    }

    void BM_ntt(benchmark::State &state)
    {
        const std::size_t degree = degree_of(state);
        const int log_degree = seal::util::get_power_of_two(degree);
        const auto modulus = ntt_modulus(state);
        const seal::util::NTTTables tables(log_degree, modulus);
        std::vector<std::uint64_t> values(degree);
        std::mt19937_64 rng(2);
        for (auto &v : values)
        {
            v = rng() % modulus.value();
        }
        for (auto _ : state)
        {
            seal::util::ntt_negacyclic_harvey(values.data(), tables);
            benchmark::DoNotOptimize(values.data());
        }
    }

    void BM_inverse_ntt(benchmark::State &state)
    {
        const std::size_t degree = degree_of(state);
        const int log_degree = seal::util::get_power_of_two(degree);
        const auto modulus = ntt_modulus(state);
        const seal::util::NTTTables tables(log_degree, modulus);
        std::vector<std::uint64_t> values(degree);
        std::mt19937_64 rng(3);
        for (auto &v : values)
        {
            v = rng() % modulus.value();
        }
        for (auto _ : state)
        {
            seal::util::inverse_ntt_negacyclic_harvey(values.data(), tables);
            benchmark::DoNotOptimize(values.data());
        }
    }
} // namespace

namespace
{
    // 50-bit primes take the IFMA transforms, 60-bit ones the AVX-512F/DQ transforms.
    void transform_sizes(benchmark::internal::Benchmark *b)
    {
        b->Args({ 8192, 50 })->Args({ 16384, 50 })->Args({ 8192, 60 })->Args({ 16384, 60 });
        b->Unit(benchmark::kMicrosecond);
    }
} // namespace

BENCHMARK(BM_ntt)->Apply(transform_sizes);
BENCHMARK(BM_inverse_ntt)->Apply(transform_sizes);
