/*
 * Shared helpers for engine tests written with GoogleTest on SEAL. CkksSetup builds a full CKKS
 * key and context chain from a degree and prime sizes, and its encrypt and decrypt carry slot
 * values to ciphertexts and back, so that max_error can measure the loss. For exact checks,
 * expect_same_words compares ciphertexts bit for bit, against stored data or between kernel
 * families. FamilyScope changes process-wide state, so the kernel in use depends on which scopes
 * are alive.
 */
#pragma once

#include "seal/seal.h"
#include "seal/util/simd.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <complex>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine_test
{
    // A file of the tests' data folder, data/<folder>/<name>, whole.
    inline std::string read_test_data(const std::string &folder, const std::string &name)
    {
        // Binary mode keeps the bytes as stored, with no newline translation on platforms that do
        // it.
        std::ifstream in(std::string(VOSTRINE_ENGINE_TEST_DATA) + "/" + folder + "/" + name, std::ios::binary);
        if (!in)
        {
            throw std::runtime_error("missing test data " + folder + "/" + name);
        }
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Everything a ciphertext holds is the same: level, form, scale, size and every word.
    inline void expect_same_words(
        const seal::Ciphertext &expected, const seal::Ciphertext &actual, const std::string &what)
    {
        EXPECT_EQ(actual.parms_id(), expected.parms_id()) << what;
        EXPECT_EQ(actual.is_ntt_form(), expected.is_ntt_form()) << what;
        EXPECT_EQ(actual.scale(), expected.scale()) << what;
        // ASSERT leaves only this function, which must therefore return void; the caller carries
        // on after a size mismatch.
        ASSERT_EQ(actual.size(), expected.size()) << what;
        const auto &words = expected.dyn_array();
        // The four-iterator form also compares lengths, so a shorter array fails instead of being
        // read past its end.
        EXPECT_TRUE(std::equal(words.cbegin(), words.cend(), actual.dyn_array().cbegin(), actual.dyn_array().cend()))
            << what;
    }

    // Everything a CKKS test needs over one parameter set.
    struct CkksSetup
    {
        // The initializers run in member declaration order, and each one uses members declared
        // before it. A degree and bit sizes that miss the given security level leave the context
        // with invalid parameters, so small test degrees need a level of none.
        CkksSetup(std::size_t degree, const std::vector<int> &bits, seal::sec_level_type level = seal::sec_level_type::tc128)
            : parms(make_parms(degree, bits)), context(parms, true, level), keygen(context),
              secret_key(keygen.secret_key()), encoder(context), evaluator(context), decryptor(context, secret_key)
        {
            keygen.create_public_key(public_key);
            // Built here, behind a pointer, because the public key is filled only in the
            // constructor body.
            encryptor = std::make_unique<seal::Encryptor>(context, public_key);
        }

        // Static because it runs before any member exists.
        static seal::EncryptionParameters make_parms(std::size_t degree, const std::vector<int> &bits)
        {
            seal::EncryptionParameters p(seal::scheme_type::ckks);
            p.set_poly_modulus_degree(degree);
            p.set_coeff_modulus(seal::CoeffModulus::Create(degree, bits));
            return p;
        }

        // Encrypts at the level named by parms_id, which must belong to this context's modulus
        // chain.
        seal::Ciphertext encrypt(const std::vector<std::complex<double>> &values, double scale,
                                 seal::parms_id_type parms_id)
        {
            seal::Plaintext plain;
            encoder.encode(values, parms_id, scale, plain);
            seal::Ciphertext encrypted;
            encryptor->encrypt(plain, encrypted);
            return encrypted;
        }

        seal::Ciphertext encrypt(const std::vector<std::complex<double>> &values, double scale)
        {
            return encrypt(values, scale, context.first_parms_id());
        }

        // Returns one value per slot, degree / 2 in all, however few were encrypted; pad the
        // expected values to that length before calling max_error.
        std::vector<std::complex<double>> decrypt(const seal::Ciphertext &encrypted)
        {
            seal::Plaintext plain;
            decryptor.decrypt(encrypted, plain);
            std::vector<std::complex<double>> values;
            encoder.decode(plain, values);
            return values;
        }

        // Keep this order: parms, context, keygen and secret_key feed the members below them.
        seal::EncryptionParameters parms;
        seal::SEALContext context;
        seal::KeyGenerator keygen;
        seal::SecretKey secret_key;
        seal::PublicKey public_key;
        seal::CKKSEncoder encoder;
        seal::Evaluator evaluator;
        seal::Decryptor decryptor;
        std::unique_ptr<seal::Encryptor> encryptor;
    };

    inline std::vector<std::complex<double>> random_values(std::size_t count, double bound, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> dist(-bound, bound);
        std::vector<std::complex<double>> values(count);
        for (auto &v : values)
        {
            // Braces fix the evaluation order, real part first, so a seed gives the same values on
            // each run with the same standard library.
            v = { dist(rng), dist(rng) };
        }
        return values;
    }

    // Largest slot difference; NaN counts as infinitely far.
    inline double max_error(const std::vector<std::complex<double>> &a, const std::vector<std::complex<double>> &b)
    {
        double worst = 0;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        {
            const double d = std::abs(a[i] - b[i]);
            // NaN is the only value unequal to itself. Once worst is 1e300, later slots cannot
            // lower it.
            worst = (d == d) ? std::max(worst, d) : 1e300;
        }
        // Differing lengths count as a failure too: 2 slots against 3 give 1e300 even if the first
        // two match, while two empty vectors give 0.
        return a.size() == b.size() ? worst : 1e300;
    }

    // Exceptions not derived from std::exception pass through to the caller.
    template <typename F>
    std::string message_of(F &&f)
    {
        try
        {
            f();
        }
        catch (const std::exception &e)
        {
            return e.what();
        }
        return "<no exception>";
    }

    // Switches the process to a kernel family for a scope and back.
    class FamilyScope
    {
    public:
        // The current family is saved before the switch, so nested scopes unwind to the outer
        // one's choice.
        explicit FamilyScope(seal::util::KernelFamily family) : saved_(seal::util::kernel_family())
        {
            seal::util::set_kernel_family(family);
        }

        ~FamilyScope()
        {
            seal::util::set_kernel_family(saved_);
        }

        // A copy would restore the saved family a second time, at the end of its own lifetime.
        FamilyScope(const FamilyScope &) = delete;
        FamilyScope &operator=(const FamilyScope &) = delete;

    private:
        seal::util::KernelFamily saved_;
    };

    // The kernel families this CPU runs.
    inline std::vector<seal::util::KernelFamily> runnable_families()
    {
        using seal::util::KernelFamily;
        std::vector<KernelFamily> families;
        // Scalar comes first, so where it is supported a test can take the first entry as its
        // reference.
        for (KernelFamily family : { KernelFamily::scalar, KernelFamily::avx2, KernelFamily::avx512 })
        {
            if (seal::util::cpu_supports(family))
            {
                families.push_back(family);
            }
        }
        return families;
    }
} // namespace engine_test
