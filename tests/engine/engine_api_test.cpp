// A program in the style of SEAL 4.x user code, to keep the API subset source-compatible.
#include "seal/seal.h"
#include <gtest/gtest.h>
#include <cmath>
#include <sstream>

using namespace seal;

// Computes 2x^3 - 0.5x + 1 on encrypted slots. Multiplying or adding needs operands at one level,
// and adding also needs equal scales, so each branch is rescaled or switched down before it meets
// another.
TEST(EngineApiTest, PolynomialEvaluationWrittenAgainstTheSealApi)
{
    EncryptionParameters parms(scheme_type::ckks);
    const size_t poly_modulus_degree = 8192;
    parms.set_poly_modulus_degree(poly_modulus_degree);
    // The last 60-bit prime serves key switching only, so fresh ciphertexts carry {60, 40, 40}.
    // That allows two rescales by 40-bit primes; the 60-bit prime left then holds a 2^40 scale
    // with about 20 bits to spare.
    parms.set_coeff_modulus(CoeffModulus::Create(poly_modulus_degree, { 60, 40, 40, 60 }));
    const double scale = std::pow(2.0, 40);

    SEALContext context(parms);
    ASSERT_TRUE(context.parameters_set());
    KeyGenerator keygen(context);
    auto secret_key = keygen.secret_key();
    PublicKey public_key;
    keygen.create_public_key(public_key);
    RelinKeys relin_keys;
    keygen.create_relin_keys(relin_keys);
    Encryptor encryptor(context, public_key);
    Evaluator evaluator(context);
    Decryptor decryptor(context, secret_key);
    CKKSEncoder encoder(context);

    // 2 x^2 - 0.5 x + 1 on points of [0, 1].
    std::vector<double> input;
    const size_t slot_count = encoder.slot_count();
    for (size_t i = 0; i < slot_count; ++i)
    {
        input.push_back(static_cast<double>(i) / static_cast<double>(slot_count - 1));
    }
    Plaintext x_plain, two_plain, half_plain, one_plain;
    encoder.encode(input, scale, x_plain);
    encoder.encode(2.0, scale, two_plain);
    encoder.encode(0.5, scale, half_plain);
    encoder.encode(1.0, scale, one_plain);

    Ciphertext x;
    encryptor.encrypt(x_plain, x);
    Ciphertext x_squared;
    evaluator.square(x, x_squared);
    // Squaring leaves three polynomials. Going back to two keeps the next product at three, which
    // these relinearization keys can still reduce.
    evaluator.relinearize_inplace(x_squared, relin_keys);
    // The scale is now 2^80; dropping a 40-bit prime brings it back to about 2^40 and the chain
    // index from 2 to 1.
    evaluator.rescale_to_next_inplace(x_squared);

    Ciphertext two_x;
    evaluator.multiply_plain(x, two_plain, two_x);
    // Takes two_x down the same single level as x_squared, without which the multiplication below
    // would be rejected.
    evaluator.rescale_to_next_inplace(two_x);
    evaluator.multiply_inplace(x_squared, two_x);
    evaluator.relinearize_inplace(x_squared, relin_keys);
    evaluator.rescale_to_next_inplace(x_squared); // 2 x^3 at level 0

    Ciphertext half_x;
    evaluator.multiply_plain(x, half_plain, half_x);
    evaluator.rescale_to_next_inplace(half_x);

    // Align scales and levels as SEAL programs do.
    x_squared.scale() = scale;
    // The primes are only close to 2^40, so one and two rescales leave slightly different scales.
    // Overwriting both makes them equal at the cost of a tiny relative error, well under the 1e-3
    // tolerance.
    half_x.scale() = scale;
    const parms_id_type last_parms_id = x_squared.parms_id();
    evaluator.mod_switch_to_inplace(half_x, last_parms_id);
    evaluator.mod_switch_to_inplace(one_plain, last_parms_id);
    EXPECT_EQ(context.get_context_data(last_parms_id)->chain_index(), 0u);

    Ciphertext result;
    evaluator.sub(x_squared, half_x, result);
    evaluator.add_plain_inplace(result, one_plain);

    Plaintext plain_result;
    decryptor.decrypt(result, plain_result);
    std::vector<double> decoded;
    encoder.decode(plain_result, decoded);
    ASSERT_EQ(decoded.size(), slot_count);
    for (size_t i = 0; i < slot_count; i += 97)
    {
        const double v = input[i];
        EXPECT_NEAR(decoded[i], 2 * v * v * v - 0.5 * v + 1, 1e-3) << i;
    }
}

TEST(EngineApiTest, SerializableKeysAndObjectsThroughStreams)
{
    EncryptionParameters parms(scheme_type::ckks);
    parms.set_poly_modulus_degree(4096);
    // 100 bits in total, within the 109 that the tc128 level allows at degree 4096.
    parms.set_coeff_modulus(CoeffModulus::Create(4096, { 40, 20, 40 }));
    std::stringstream parms_stream;
    parms.save(parms_stream);
    EncryptionParameters loaded_parms;
    loaded_parms.load(parms_stream);
    SEALContext context(loaded_parms, true, sec_level_type::tc128);
    ASSERT_TRUE(context.parameters_set());

    KeyGenerator keygen(context);
    std::stringstream stream;
    // The three objects lie back to back in one stream, so they must be loaded in the order saved.
    // Each header records its own size and compression mode, which lets the modes differ.
    keygen.create_public_key().save(stream);
    keygen.create_relin_keys().save(stream, compr_mode_type::none);
    keygen.create_galois_keys(std::vector<int>{ 1 }).save(stream, compr_mode_type::zlib);
    PublicKey public_key;
    RelinKeys relin_keys;
    GaloisKeys galois_keys;
    public_key.load(context, stream);
    relin_keys.load(context, stream);
    galois_keys.load(context, stream);
    EXPECT_TRUE(is_valid_for(public_key, context));
    EXPECT_TRUE(is_valid_for(relin_keys, context));
    EXPECT_TRUE(galois_keys.has_key(context.key_context_data()->galois_tool()->get_elt_from_step(1)));

    CKKSEncoder encoder(context);
    Encryptor encryptor(context, public_key);
    Plaintext plain;
    encoder.encode(std::vector<double>{ 1.0, 2.0, 3.0 }, std::pow(2.0, 30), plain);
    std::stringstream ct_stream;
    encryptor.encrypt(plain).save(ct_stream);
    Ciphertext encrypted;
    encrypted.load(context, ct_stream);

    Evaluator evaluator(context);
    // Rotates left by one, the only step with a key: slots 1, 2, 3 become 2, 3, 0, and the 1 wraps
    // to the last slot.
    evaluator.rotate_vector_inplace(encrypted, 1, galois_keys);
    Decryptor decryptor(context, keygen.secret_key());
    Plaintext decrypted;
    decryptor.decrypt(encrypted, decrypted);
    std::vector<double> decoded;
    encoder.decode(decrypted, decoded);
    EXPECT_NEAR(decoded[0], 2.0, 1e-2);
    EXPECT_NEAR(decoded[1], 3.0, 1e-2);
}
