/*
 * Runs the engine's calls from several threads over shared objects and compares the results with
 * those of calls made on one thread. Two tests take their reference on the main thread before the
 * threads start; the rotation table test takes it after the join, from another context. Threads
 * write to elements of vectors sized beforehand, one element per thread or per thread and step, so
 * results need no lock. Assertions run on the main thread after every join, and an atomic counter
 * carries load failures there.
 */
#include "engine_test_util.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::max_error;
using engine_test::random_values;

namespace
{
    // What one call of run yields. The first three members depend only on the inputs and are
    // compared exactly; decrypted goes through a fresh random encryption and is compared within a
    // tolerance.
    struct Outcome
    {
        Plaintext encoded;
        Ciphertext product;
        Ciphertext rotated;
        std::vector<std::complex<double>> decrypted;
    };

    // Scales must match to the last bit. The four-iterator std::equal returns false for arrays of
    // different lengths instead of reading past the shorter one.
    bool same_data(const Ciphertext &a, const Ciphertext &b)
    {
        return a.parms_id() == b.parms_id() && a.scale() == b.scale() &&
               std::equal(a.dyn_array().cbegin(), a.dyn_array().cend(), b.dyn_array().cbegin(), b.dyn_array().cend());
    }
} // namespace

// Shared const objects give every thread what one thread gets; lazily built rotation tables included.
TEST(EngineConcurrencyTest, SharedObjectsGiveTheSameResultsAsOneThread)
{
    // The last prime is kept for key switching, which leaves data primes of 36 and 30 bits: room
    // for one rescale. Degree 4096 gives the 2048 slots filled below.
    CkksSetup s(4096, { 36, 30, 36 });
    RelinKeys relin_keys;
    s.keygen.create_relin_keys(relin_keys);
    GaloisKeys galois_keys;
    s.keygen.create_galois_keys(galois_keys);
    // A product has scale 2^60, and dropping the 30-bit prime brings it back to about 2^30.
    const double scale = std::pow(2.0, 30);
    const auto values = random_values(2048, 1.0, 1);
    const Ciphertext input = s.encrypt(values, scale);

    auto run = [&](int steps) {
        Outcome outcome;
        s.encoder.encode(values, scale, outcome.encoded);
        s.evaluator.multiply(input, input, outcome.product);
        // Relinearising brings the product from three polynomials back to two.
        s.evaluator.relinearize_inplace(outcome.product, relin_keys);
        s.evaluator.rescale_to_next_inplace(outcome.product);
        s.evaluator.rotate_vector(input, steps, galois_keys, outcome.rotated);
        Ciphertext fresh;
        // Encryption draws new randomness on each call, so the words of fresh differ between runs
        // and only its decoded values can be compared.
        s.encryptor->encrypt(outcome.encoded, fresh);
        Plaintext plain;
        // Each call builds its own decryptor, while encoder, evaluator and encryptor are shared by
        // the threads.
        Decryptor decryptor(s.context, s.secret_key);
        decryptor.decrypt(fresh, plain);
        s.encoder.decode(plain, outcome.decrypted);
        return outcome;
    };

    const std::vector<int> steps = { 7, -13, 100, 1023 };
    std::vector<Outcome> reference;
    for (int step : steps)
    {
        reference.push_back(run(step));
    }

    for (int round = 0; round < 2; ++round)
    {
        std::vector<Outcome> outcomes(steps.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < steps.size(); ++t)
        {
            // t is captured by value because the loop changes it while threads run.
            threads.emplace_back([&, t] { outcomes[t] = run(steps[t]); });
        }
        for (auto &thread : threads)
        {
            thread.join();
        }
        for (std::size_t t = 0; t < steps.size(); ++t)
        {
            EXPECT_EQ(outcomes[t].encoded, reference[t].encoded);
            EXPECT_TRUE(same_data(outcomes[t].product, reference[t].product));
            EXPECT_TRUE(same_data(outcomes[t].rotated, reference[t].rotated));
            EXPECT_LT(max_error(outcomes[t].decrypted, values), 1e-3);
        }
    }
}

// Threads that need the same rotation tables first at the same moment each get the right ones.
TEST(EngineConcurrencyTest, RotationTablesBuiltByManyThreadsAtOnce)
{
    // One 40-bit data prime is enough here, since rotation leaves the scale of 2^30 as it is.
    CkksSetup s(1024, { 40, 40 }, sec_level_type::none);
    const std::vector<int> steps = { 1, -1, 5, 100, 255 };
    GaloisKeys galois_keys;
    s.keygen.create_galois_keys(steps, galois_keys);
    const Ciphertext input = s.encrypt(random_values(512, 1.0, 2), std::pow(2.0, 30));

    // A context of its own, whose tables no key generation has built yet.
    const SEALContext context(s.parms, true, sec_level_type::none);
    // Both contexts come from the same parameters, so their parms_ids agree and the input and keys
    // made under s are valid here too.
    const Evaluator evaluator(context);
    constexpr std::size_t thread_count = 4;
    std::vector<std::vector<Ciphertext>> rotated(thread_count, std::vector<Ciphertext>(steps.size()));
    std::atomic<std::size_t> ready{ 0 };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t)
    {
        threads.emplace_back([&, t] {
            // A start gate: each thread counts itself in, then spins until all four have arrived.
            // Yielding lets the others get there when cores are few.
            ++ready;
            while (ready < thread_count)
            {
                std::this_thread::yield();
            }
            for (std::size_t i = 0; i < steps.size(); ++i)
            {
                evaluator.rotate_vector(input, steps[i], galois_keys, rotated[t][i]);
            }
        });
    }
    for (auto &thread : threads)
    {
        thread.join();
    }
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        Ciphertext expected;
        // The expected words come from the other context, on the main thread alone.
        s.evaluator.rotate_vector(input, steps[i], galois_keys, expected);
        for (std::size_t t = 0; t < thread_count; ++t)
        {
            EXPECT_TRUE(same_data(rotated[t][i], expected)) << "step " << steps[i] << " thread " << t;
        }
    }
}

// Threads saving the same const objects in every mode, and loading the records, each with its own codec
// state: the records are one thread's, and every load gives the object back.
TEST(EngineConcurrencyTest, SavesAndLoadsFromManyThreads)
{
    CkksSetup s(4096, { 36, 30, 36 });
    RelinKeys relin_keys;
    s.keygen.create_relin_keys(relin_keys);
    const Ciphertext input = s.encrypt(random_values(2048, 1.0, 1), std::pow(2.0, 30));
    const std::vector<compr_mode_type> modes = { compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd };
    // Writes three records back to back into one stream, so a reader has to load ciphertext,
    // relinearisation keys and secret key in this order.
    auto save = [&](compr_mode_type mode) {
        std::ostringstream out;
        input.save(out, mode);
        relin_keys.save(out, mode);
        s.secret_key.save(out, mode);
        return out.str();
    };
    std::vector<std::string> reference;
    for (compr_mode_type mode : modes)
    {
        reference.push_back(save(mode));
    }

    // Two threads per mode: with three modes, threads 0 and 3 both save uncompressed.
    std::vector<std::string> saved(2 * modes.size());
    std::atomic<int> failed_loads{ 0 };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < saved.size(); ++t)
    {
        threads.emplace_back([&, t] {
            const std::size_t m = t % modes.size();
            saved[t] = save(modes[m]);
            // Loads the reference record rather than the thread's own, so a bad save cannot show
            // up as a failed load.
            std::istringstream in(reference[m]);
            Ciphertext ct;
            RelinKeys keys;
            SecretKey key;
            ct.load(s.context, in);
            keys.load(s.context, in);
            key.load(s.context, in);
            // The sizes are compared first, so index 1 is read only when the loaded keys have as
            // many entries as the originals.
            if (!same_data(ct, input) || keys.data()[0].size() != relin_keys.data()[0].size() ||
                !same_data(keys.data()[0][1].data(), relin_keys.data()[0][1].data()) || !(key.data() == s.secret_key.data()))
            {
                ++failed_loads;
            }
        });
    }
    for (auto &thread : threads)
    {
        thread.join();
    }
    for (std::size_t t = 0; t < saved.size(); ++t)
    {
        EXPECT_EQ(saved[t], reference[t % modes.size()]);
    }
    EXPECT_EQ(failed_loads, 0);
}
