/*
 * Encodes values with SealCkksEncoder and checks what the resulting plaintexts hold. The fixture
 * supplies two contexts, one with a table of accurate scales per chain index and one with a fixed
 * power-of-two scale. The tests encode an int, a double or a vector at a chosen chain index, then
 * compare the index, the scale and the decoded slots; the encryption tests take the same path
 * through a ciphertext and back. Several refused calls are followed by a comparison with a copy
 * taken earlier, so a half-written target would show.
 */
#include "SealCkksOpsTestSupport.h"
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/utils/Assert.h"

#include <cmath>
#include <limits>

namespace vostrine {
namespace {

using namespace sealtest;
using testing::messageOf;

// Adds nothing to TwoContextsTest except a suite name of its own.
class SealCkksEncoderTest : public TwoContextsTest
{};

TEST_F(SealCkksEncoderTest, EncodesAtTheScaleOfTheChainIndex)
{
  SealCkksEncoder encoder(*accurate);
  // DEPTH is itself a valid chain index, so the bound is inclusive and DEPTH + 1 indices are
  // covered.
  for (int c = 0; c <= DEPTH; ++c) {
    SealCkksPlaintext p(*accurate);
    encoder.encode(p, 1.5, c);
    EXPECT_EQ(p.getChainIndex(), c);
    EXPECT_EQ(p.getScale(), accurate->getAccurateScale(c)) << "chain index " << c;
    EXPECT_EQ(encoder.getDefaultScale(c), accurate->getAccurateScale(c));
  }

  // An explicit scale holds at every chain index until restored.
  encoder.setDefaultScale(1024.0);
  for (int c = 0; c <= DEPTH; ++c) {
    SealCkksPlaintext p(*accurate);
    encoder.encode(p, std::vector<double>{1, 2}, c);
    EXPECT_EQ(p.getScale(), 1024.0);
  }
  encoder.restoreDefaultScale();
  SealCkksPlaintext restored(*accurate);
  // The arguments are the value 2 and then chain index 1; both are ints, so swapping them would
  // still compile.
  encoder.encode(restored, 2, 1);
  EXPECT_EQ(restored.getScale(), accurate->getAccurateScale(1));

  // Encoders are independent: a new one has no explicit scale.
  encoder.setDefaultScale(77.0);
  // The 77.0 set on the first encoder must not show here, which proves that the explicit scale is
  // kept in the encoder and not in the shared context.
  EXPECT_EQ(SealCkksEncoder(*accurate).getDefaultScale(2), accurate->getAccurateScale(2));

  // Without accurate scaling the context's power of two is used.
  SealCkksPlaintext p(*nominal);
  SealCkksEncoder(*nominal).encode(p, 1.0, 2);
  EXPECT_EQ(p.getScale(), std::ldexp(1.0, FRACTION_BITS));
}

// Without accurate scaling, -1 is accepted and ends at chain index 0. The accurate context refuses
// the same value in EncodingErrors, because it needs a table entry for the index.
TEST_F(SealCkksEncoderTest, NegativeChainIndexEncodesAtTheLastLevelWithoutAccurateScaling)
{
  SealCkksPlaintext p(*nominal);
  SealCkksEncoder(*nominal).encode(p, 1.0, -1);
  EXPECT_EQ(p.getChainIndex(), 0);
}

TEST_F(SealCkksEncoderTest, EncodeAndDecodeRoundTrip)
{
  SealCkksEncoder encoder(*accurate);
  SealCkksPlaintext p(*accurate);

  // Three values are given but all SLOTS slots are decoded; the unused ones must come back as
  // zero.
  encoder.encode(p, std::vector<double>{1.25, -2.5, 3.0}, 2);
  const std::vector<double> decoded = encoder.decodeDouble(p);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(SLOTS));
  EXPECT_NEAR(decoded[0], 1.25, 1e-6);
  EXPECT_NEAR(decoded[1], -2.5, 1e-6);
  EXPECT_NEAR(decoded[2], 3.0, 1e-6);
  for (int i = 3; i < SLOTS; ++i)
    EXPECT_NEAR(decoded[i], 0.0, 1e-6) << "slot " << i;

  const Complexes values = sampleValues();
  // The same plaintext is encoded again, so this also checks that the earlier value and chain
  // index are replaced.
  encoder.encode(p, values, DEPTH);
  expectNear(encoder.decodeComplex(p), values, 1e-6);

  // An int is encoded exactly as the same double.
  SealCkksPlaintext fromInt(*accurate);
  SealCkksPlaintext fromDouble(*accurate);
  encoder.encode(fromInt, 3, 1);
  encoder.encode(fromDouble, 3.0, 1);
  EXPECT_EQ(fromInt.getPlaintext(), fromDouble.getPlaintext());
  EXPECT_EQ(fromInt.getScale(), fromDouble.getScale());
}

TEST_F(SealCkksEncoderTest, RefusesNonFiniteValuesAndKeepsThePlaintext)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  SealCkksEncoder encoder(*accurate);
  SealCkksPlaintext p(*accurate);
  encoder.encode(p, 2.0, 1);
  // Kept as a copy, because p is the target of each refused call below.
  const seal::Plaintext before = p.getPlaintext();

  for (double bad : {nan, inf, -inf}) {
    EXPECT_THROW(encoder.encode(p, bad, 1), std::invalid_argument);
    EXPECT_THROW(encoder.encode(p, std::vector<double>{1.0, bad}, 1), std::invalid_argument);
    // The inner braces make one complex slot, here with a bad imaginary part; the next line has
    // the bad value in the real part.
    EXPECT_THROW(encoder.encode(p, Complexes{{1.0, bad}}, 1), std::invalid_argument);
    EXPECT_THROW(encoder.encode(p, Complexes{{bad, 0.0}}, 1), std::invalid_argument);
    EXPECT_EQ(p.getPlaintext(), before);
    EXPECT_EQ(p.getChainIndex(), 1);
  }
}

TEST_F(SealCkksEncoderTest, EncodingErrors)
{
  SealCkksEncoder encoder(*accurate);
  SealCkksPlaintext p(*accurate);
  // DEPTH + 2 and DEPTH + 1 are both out of range but fail at different points: this one with the
  // chain index message, the other in the assertion on the scale table below.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { encoder.encode(p, 1.0, DEPTH + 2); }),
            "illegal chain index count");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { encoder.encode(p, std::vector<double>(SLOTS + 1, 1.0), 1); }),
            "values_size is too large");
  // With accurate scaling the chain index must have a table entry.
  for (int c : {-1, DEPTH + 1})
    EXPECT_NE(messageOf<assert_error>([&] { encoder.encode(p, 1.0, c); })
                  .find("Assertion failed: (chainIndex >= 0) && (chainIndex <= getTopChainIndex())"),
              std::string::npos);

  // The encoder takes plaintexts through an interface that other backends share, so a foreign one
  // compiles and has to be turned away at run time.
  auto other = testbackend::TestContext::create();
  testbackend::TestPlaintext foreign(*other);
  EXPECT_THROW(encoder.encode(foreign, 1.0, 1), std::invalid_argument);
  EXPECT_THROW(encoder.decodeDouble(foreign), std::invalid_argument);
}

TEST_F(SealCkksEncoderTest, EncryptDecryptRoundTripAtEveryChainIndex)
{
  SealCkksEncoder encoder(*accurate);
  const Complexes values = sampleValues();
  for (int c = 0; c <= DEPTH; ++c) {
    SealCkksPlaintext p(*accurate);
    encoder.encode(p, values, c);
    SealCkksCiphertext ct(*accurate);
    encoder.encrypt(ct, p);
    EXPECT_EQ(ct.getChainIndex(), c);
    // The ciphertext takes its chain index and scale from the plaintext; encrypt is given neither.
    EXPECT_EQ(ct.getScale(), p.getScale());
    EXPECT_EQ(ct.getCiphertext().size(), 2u);

    SealCkksPlaintext decrypted(*accurate);
    encoder.decrypt(decrypted, ct);
    EXPECT_EQ(decrypted.getChainIndex(), c);
    EXPECT_EQ(decrypted.getScale(), p.getScale());
    // Encryption adds noise that plain encoding does not have, so the helper's default tolerance
    // is used in place of 1e-6.
    expectNear(encoder.decodeComplex(decrypted), values);
  }
}

TEST_F(SealCkksEncoderTest, EncryptionNeedsThePublicKeyAndDecryptionTheSecretKey)
{
  PublicFunctions noEncrypt;
  noEncrypt.encrypt = false;
  auto withoutPublicKey = makeContext(true, noEncrypt);
  SealCkksPlaintext p(*withoutPublicKey);
  // Encoding needs no key, so only the encrypt call below may fail.
  SealCkksEncoder(*withoutPublicKey).encode(p, 1.0, 1);
  SealCkksCiphertext ct(*withoutPublicKey);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { SealCkksEncoder(*withoutPublicKey).encrypt(ct, p); }),
            "This SealCkksContext doesn't have an encryptor");
  EXPECT_TRUE(ct.isEmpty());

  // A loaded context encrypts but cannot decrypt until its secret key comes.
  auto loaded = publicCopy(*accurate);
  SealCkksEncoder encoder(*loaded);
  SealCkksCiphertext encrypted = encrypt(*loaded, sampleValues(), 2);
  SealCkksPlaintext target(*loaded);
  // The target holds a different value at a different chain index from the ciphertext, so a
  // partial decryption could not go unnoticed.
  encoder.encode(target, 5.0, 1);
  const seal::Plaintext before = target.getPlaintext();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { encoder.decrypt(target, encrypted); }),
            "This context has no secret key");
  EXPECT_EQ(target.getPlaintext(), before);
}

} // namespace
} // namespace vostrine
