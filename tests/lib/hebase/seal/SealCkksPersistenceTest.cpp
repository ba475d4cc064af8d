/*
 * Checks what a SealCkksContext writes to a stream and what a fresh context makes of it. The
 * fixture initialises one small context and saves it once per test; the tests then load that
 * record whole, cut it short, or patch single fields by offset. The record carries public keys but
 * no secret key, which has its own save and load calls with a seed-only and a full form. Whether
 * keys belong together is shown by encrypting with one context and decrypting with the other. The
 * last tests compare the text reports and read the cost file.
 */
#include "TestUtils.h"

#include "hebase/HeContextLoaders.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

namespace vostrine {
namespace {

using vostrine::testing::bytesOf;
using vostrine::testing::fileMode;
using vostrine::testing::messageOf;
using vostrine::testing::ScopedEnv;
using vostrine::testing::ScratchDir;
using ::testing::HasSubstr;

// These values fix the numbers expected in the reports: 64 slots need a polynomial degree of 128,
// and depth 2 gives four primes of 40, 30, 30 and 40 bits. The middle ones have FRAC bits, the
// outer ones FRAC + INT_PART, 140 bits in total.
constexpr int SLOTS = 64;
constexpr int DEPTH = 2;
constexpr int FRAC = 30;
constexpr int INT_PART = 10;

// Small enough to build quickly, but only possible at security level 0; claiming level 128 for the
// same parameters is refused in LoadedFieldsAreChecked.
HeConfigRequirement smallRequirement()
{
  return HeConfigRequirement::insecure(SLOTS, DEPTH, FRAC, INT_PART);
}

// Returns null if the context is of another type. The check is an EXPECT because googletest's
// fatal assertions cannot be used in a function that returns a value, so a caller goes on with the
// null pointer.
std::shared_ptr<SealCkksContext> asSeal(const std::shared_ptr<HeContext>& he)
{
  auto seal = std::dynamic_pointer_cast<SealCkksContext>(he);
  EXPECT_NE(seal, nullptr);
  return seal;
}

// Goes through the general loader, which picks the context type from the stream, and not through
// SealCkksContext::load.
std::shared_ptr<SealCkksContext> loadContext(const std::string& saved)
{
  std::istringstream in(saved);
  return asSeal(loadHeContext(in));
}

const std::vector<double> VALUES = {1.5, -2.25, 3.0, 0.125};

// Encrypts VALUES at the top chain index with one context's public key and
// decrypts them with another context's secret key.
std::vector<double> encryptThenDecrypt(const SealCkksContext& encrypting,
                                       const SealCkksContext& decrypting)
{
  const int top = encrypting.getTopChainIndex();
  seal::Plaintext plain;
  encrypting.getCkksEncoder().encode(VALUES, encrypting.getParmsId(top),
                                     encrypting.getDefaultScale(), plain);
  seal::Ciphertext cipher;
  encrypting.getEncryptor().encrypt(plain, cipher);
  seal::Plaintext decrypted;
  // A secret key that does not match raises no error in SEAL; it only yields meaningless values.
  // The caller therefore has to compare the result with VALUES.
  decrypting.getDecryptor().decrypt(cipher, decrypted);
  std::vector<double> decoded;
  decrypting.getCkksEncoder().decode(decrypted, decoded);
  // The decoder returns all 64 slots; only the first four were given.
  decoded.resize(VALUES.size());
  return decoded;
}

void expectValuesClose(const std::vector<double>& actual)
{
  // Fatal, because the loop below indexes actual up to the size of VALUES.
  ASSERT_EQ(actual.size(), VALUES.size());
  for (size_t i = 0; i < VALUES.size(); ++i)
    EXPECT_NEAR(actual[i], VALUES[i], 1e-4) << i;
}

// Joins the relinearization and Galois keys into one string so that two contexts can be compared
// byte by byte. The encryption key is not part of it; encryptThenDecrypt covers that one.
std::string publicKeyBytes(const SealCkksContext& he)
{
  return bytesOf([&](std::ostream& out) {
    he.getRelinKeys().save(out, seal::compr_mode_type::none);
    he.getGalKeys().save(out, seal::compr_mode_type::none);
  });
}

// Holds a context with its secret key and the record saved from it. The offset helpers describe
// the part of the record that the tests patch: the parameters, an 8-byte scale, a 4-byte security
// level, later a one-byte flag for accurate scaling, and last the table of scales. A change to the
// saved layout has to be followed here.
class SealCkksPersistenceTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    original.init(smallRequirement());
    saved = bytesOf([&](std::ostream& out) { original.save(out); });
  }

  // Where a field of the saved body starts: the parameters come first.
  size_t parametersOffset() const
  {
    // Must use the same compression mode as the record itself, or the bytes would differ and the
    // search would find nothing.
    const std::string parameters = bytesOf(
      [&](std::ostream& out) { original.getEncryptionParameters().save(out, seal::compr_mode_type::none); });
    const size_t at = saved.find(parameters);
    EXPECT_NE(at, std::string::npos);
    return at;
  }
  size_t scaleOffset() const
  {
    // The parameters have no fixed length, so they are written once more just to measure them.
    return parametersOffset() +
           bytesOf([&](std::ostream& out) {
             original.getEncryptionParameters().save(out, seal::compr_mode_type::none);
           }).size();
  }
  // The scale before it is a double of 8 bytes.
  size_t securityLevelOffset() const { return scaleOffset() + 8; }
  // Counted from the end, which avoids measuring the keys in between: with DEPTH 2 the table is
  // the last 3 * 8 = 24 bytes, and the byte before it is the flag.
  size_t tableOffset() const { return saved.size() - (DEPTH + 1) * 8; }

  // Overwrites size bytes with as many new ones, so the record keeps its length and the other
  // offsets stay valid.
  std::string withBytesAt(size_t offset, const void* value, size_t size) const
  {
    std::string patched = saved;
    patched.replace(offset, size, static_cast<const char*>(value), size);
    return patched;
  }

  // A failed load leaves the receiving context uninitialised and usable.
  void expectLoadFailsCleanly(const std::string& bytes, const std::string& expected)
  {
    SealCkksContext he;
    // A successful load takes over the id of the saved context, so a failed one must be shown to
    // have left the receiver's own id in place.
    const int idBefore = he.getContextId();
    std::istringstream in(bytes);
    EXPECT_THAT(messageOf([&] { he.load(in); }), HasSubstr(expected));
    EXPECT_FALSE(he.isInitialized());
    EXPECT_EQ(he.getContextId(), idBefore);
    EXPECT_FALSE(he.hasSecretKey());
    EXPECT_EQ(messageOf([&] { he.getModulusChain(); }), "Context not set");
    // The good record goes into the same object, not a new one, so anything left behind by the
    // failed load would show up here.
    std::istringstream good(saved);
    he.load(good);
    EXPECT_TRUE(he.isInitialized());
    EXPECT_EQ(he.getTopChainIndex(), DEPTH);
  }

  // Keeps its secret key throughout, so it can decrypt what loaded contexts encrypt.
  SealCkksContext original;
  // The full record of original, without the secret key.
  std::string saved;
};

// ----- Context -----

TEST_F(SealCkksPersistenceTest, LoadedContextKeepsParametersScalesAndPublicKeys)
{
  auto loaded = loadContext(saved);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_FALSE(loaded->hasSecretKey());
  EXPECT_EQ(loaded->getSignature(), "");
  EXPECT_EQ(loaded->getContextId(), original.getContextId());
  EXPECT_EQ(loaded->getSecurityLevel(), 0);
  EXPECT_EQ(loaded->getDefaultScale(), original.getDefaultScale());
  EXPECT_EQ(*loaded->getModulusChain(), *original.getModulusChain());
  EXPECT_EQ(loaded->getTopChainIndex(), DEPTH);
  EXPECT_EQ(loaded->slotCount(), SLOTS);
  EXPECT_TRUE(loaded->getUseAccurateScaling());
  for (int c = 0; c <= DEPTH; ++c)
    EXPECT_EQ(loaded->getAccurateScale(c), original.getAccurateScale(c)) << c;
  // SEAL derives a parms id by hashing the parameters, so equal ids mean that ciphertexts of one
  // context are accepted by the other.
  EXPECT_EQ(loaded->getParmsId(DEPTH), original.getParmsId(DEPTH));
  EXPECT_EQ(publicKeyBytes(*loaded), publicKeyBytes(original));
  EXPECT_EQ(messageOf([&] { loaded->getDecryptor(); }), "This context has no secret key");

  // Saving the loaded context gives the same record again.
  EXPECT_EQ(bytesOf([&](std::ostream& out) { loaded->save(out); }), saved);
  // Its public key encrypts for the original's secret key.
  expectValuesClose(encryptThenDecrypt(*loaded, original));
}

TEST_F(SealCkksPersistenceTest, SavedBodyEndsWithTheAccurateScales)
{
  for (int c = 0; c <= DEPTH; ++c) {
    double stored = 0;
    // Copied with memcpy because the offset need not be aligned for a double. Entries run upwards
    // by chain index: with c = 1 this reads the 8 bytes that start 8 bytes into the table.
    std::memcpy(&stored, saved.data() + tableOffset() + 8 * c, 8);
    EXPECT_EQ(stored, original.getAccurateScale(c)) << c;
  }
  // The flag that says a table follows.
  EXPECT_EQ(saved[tableOffset() - 1], 1);
  // Starts at a value the record does not hold, so the check cannot pass on an untouched variable.
  int32_t level = -1;
  std::memcpy(&level, saved.data() + securityLevelOffset(), 4);
  EXPECT_EQ(level, 0);
  double scale = 0;
  std::memcpy(&scale, saved.data() + scaleOffset(), 8);
  EXPECT_EQ(scale, original.getDefaultScale());
}

TEST_F(SealCkksPersistenceTest, ContextWithoutAccurateScalingLoadsWithoutIt)
{
  SealCkksContext plain;
  plain.setUseAccurateScaling(false);
  plain.init(smallRequirement());
  const std::string bytes = bytesOf([&](std::ostream& out) { plain.save(out); });
  // With the flag at 0 no table follows, so the flag itself is the last byte.
  EXPECT_EQ(bytes.back(), 0);

  // The fresh context that loads it starts with accurate scaling on.
  auto loaded = loadContext(bytes);
  EXPECT_FALSE(loaded->getUseAccurateScaling());
  EXPECT_EQ(loaded->getDefaultScale(), std::ldexp(1.0, FRAC));
  EXPECT_EQ(messageOf([&] { loaded->getAccurateScale(0); }), "Accurate scaling is not enabled");
  EXPECT_EQ(bytesOf([&](std::ostream& out) { loaded->save(out); }), bytes);
}

TEST_F(SealCkksPersistenceTest, EncryptionOnlySubsetSavesOnlyThePublicKey)
{
  PublicFunctions encryptOnly;
  // Everything is switched off first, so encryption is the only function requested.
  encryptOnly.clear();
  encryptOnly.encrypt = true;
  const std::string bytes = bytesOf([&](std::ostream& out) { original.save(out, encryptOnly); });
  // The relinearization and Galois keys are left out, so the record has to be shorter.
  EXPECT_LT(bytes.size(), saved.size());

  auto loaded = loadContext(bytes);
  EXPECT_FALSE(loaded->hasSecretKey());
  EXPECT_EQ(messageOf([&] { loaded->getRelinKeys(); }),
            "This SealCkksContext doesn't have reliniarization keys");
  EXPECT_EQ(messageOf([&] { loaded->getGalKeys(); }),
            "This SealCkksContext doesn't have galois keys");
  expectValuesClose(encryptThenDecrypt(*loaded, original));
}

TEST_F(SealCkksPersistenceTest, RotationKeysAreSavedAllOrNothing)
{
  PublicFunctions noConjugation = original.getPublicFunctions();
  // Rotations stay on while conjugation goes off. SEAL holds the keys for both in a single
  // GaloisKeys object, so this request would need part of that object.
  noConjugation.conjugate = FALSE;
  std::ostringstream out;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { original.save(out, noConjugation); }),
            "SealCkksContext does not support saving a non-trivial subset of the conjugation "
            "and rotation keys");
  // The refusal comes before the first byte is written, so the stream is not left with half a
  // record.
  EXPECT_TRUE(out.str().empty());

  PublicFunctions noGalois = original.getPublicFunctions();
  // With both switched off the Galois keys are left out as a whole, which is allowed; the
  // relinearization keys are still saved.
  noGalois.rotate = NO_ROTATIONS;
  noGalois.conjugate = FALSE;
  auto loaded = loadContext(bytesOf([&](std::ostream& o) { original.save(o, noGalois); }));
  EXPECT_NO_THROW(loaded->getRelinKeys());
  EXPECT_EQ(messageOf([&] { loaded->getGalKeys(); }),
            "This SealCkksContext doesn't have galois keys");
}

TEST_F(SealCkksPersistenceTest, TruncatedRecordsChangeNothing)
{
  // Each number is how many bytes are kept. The cuts fall inside the parameters, the scale and the
  // level, 200 bytes past the start of the level, just before the flag, in the middle of the
  // second table entry (12 = 8 + 4), and one byte before the end.
  const size_t cuts[] = {10, parametersOffset() + 5, scaleOffset() + 3, securityLevelOffset() + 2,
                         securityLevelOffset() + 200, tableOffset() - 1, tableOffset() + 12,
                         saved.size() - 1};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    SealCkksContext he;
    std::istringstream in(saved.substr(0, cut));
    // No type or message is fixed, since the cuts stop the load at different fields.
    EXPECT_ANY_THROW(he.load(in));
    EXPECT_FALSE(he.isInitialized());
    EXPECT_EQ(messageOf([&] { he.getModulusChain(); }), "Context not set");
  }
}

TEST_F(SealCkksPersistenceTest, LoadedFieldsAreChecked)
{
  const int32_t badLevel = 100;
  expectLoadFailsCleanly(withBytesAt(securityLevelOffset(), &badLevel, 4),
                         "unsupported security level 100");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares false with everything, so a check written as scale <= 0 would let it through;
  // this case guards against that.
  expectLoadFailsCleanly(withBytesAt(scaleOffset(), &nan, 8), "invalid scale");
  const double negative = -4.0;
  // Eight bytes into the table is the entry for chain index 1, so a check of the first entry alone
  // would not be enough.
  expectLoadFailsCleanly(withBytesAt(tableOffset() + 8, &negative, 8), "invalid scale");
  // A secure level whose bit budget the parameters exceed.
  const int32_t secure = 128;
  // Unlike 100, level 128 is a supported value, so the refusal comes only when the context is
  // built: 140 modulus bits are too many at degree 128.
  expectLoadFailsCleanly(withBytesAt(securityLevelOffset(), &secure, 4),
                         "Failed to load SEAL CKKS context");
}

// Swaps the requirement inside the record for another one while the parameters stay as they were,
// so that the two contradict each other.
TEST_F(SealCkksPersistenceTest, RequirementMustMatchTheParameters)
{
  const std::string requirementBytes =
    bytesOf([&](std::ostream& out) { original.getHeConfigRequirement().save(out); });
  const size_t at = saved.find(requirementBytes);
  ASSERT_NE(at, std::string::npos);
  auto withRequirement = [&](const HeConfigRequirement& req) {
    std::string patched = saved;
    // The old length and the new text are given separately, because a changed requirement need not
    // take up the same number of bytes. This is why withBytesAt is not used.
    patched.replace(at, requirementBytes.size(), bytesOf([&](std::ostream& out) { req.save(out); }));
    return patched;
  };

  HeConfigRequirement otherSlots = original.getHeConfigRequirement();
  // 128 slots would need degree 256, while the saved parameters have degree 128.
  otherSlots.numSlots = 2 * SLOTS;
  expectLoadFailsCleanly(withRequirement(otherSlots),
                         "the parameters do not match the requirement");

  // A bootstrappable requirement asks for the engine, which refuses this context.
  HeConfigRequirement bootstrapping = original.getHeConfigRequirement();
  bootstrapping.bootstrappable = true;
  bootstrapping.bootstrapConfig = BootstrapConfig();
  // The expected text contains the path and line number of the assertion, so moving that assertion
  // within its file means updating this string.
  expectLoadFailsCleanly(withRequirement(bootstrapping),
                         "math/bootstrap/seal/SealBootstrapEvaluator.cpp:39: SealBootstrapEvaluator: "
                         "Assertion failed: getHeContext().getTraits().getSupportsCKKSBootstrapping()");
}

TEST_F(SealCkksPersistenceTest, LoadingRequiresAnUninitialisedContext)
{
  auto loaded = loadContext(saved);
  std::istringstream again(saved);
  // load and loadImpl each have their own guard, told apart by the message. The second one matters
  // when loadImpl is called directly, as below.
  EXPECT_EQ(messageOf([&] { loaded->load(again); }), "HE context has already been initialized");
  std::istringstream direct(saved);
  EXPECT_EQ(messageOf([&] { original.loadImpl(direct); }), "This context is already initialized");
  EXPECT_TRUE(original.hasSecretKey());
}

// ----- Secret key -----

TEST_F(SealCkksPersistenceTest, SecretKeyRoundTripsInBothForms)
{
  // The flag has to be the same for saving and loading; SecretKeyRefusals covers a mismatch.
  for (bool seedOnly : {true, false}) {
    SCOPED_TRACE(seedOnly);
    const std::string key = bytesOf([&](std::ostream& out) { original.saveSecretKey(out, seedOnly); });
    auto loaded = loadContext(saved);
    std::istringstream in(key);
    loaded->loadSecretKey(in, seedOnly);
    ASSERT_TRUE(loaded->hasSecretKey());
    expectValuesClose(encryptThenDecrypt(original, *loaded));

    // The seed survives a seed-only load; a full load has none to save.
    std::ostringstream seedOut;
    if (seedOnly) {
      loaded->saveSecretKey(seedOut, true);
      EXPECT_EQ(seedOut.str(), bytesOf([&](std::ostream& out) { original.saveSecretKey(out, true); }));
    } else {
      // The full form carries the key but not the seed it came from, so a seed-only save has
      // nothing to write and must fail before touching the stream.
      EXPECT_THAT(messageOf<assert_error>([&] { loaded->saveSecretKey(seedOut, true); }),
                  HasSubstr("seedArray.has_value()"));
      EXPECT_TRUE(seedOut.str().empty());
      // Saving the full form needs no seed and still works after the failure.
      EXPECT_NO_THROW(loaded->saveSecretKey(seedOut, false));
    }
  }
}

TEST_F(SealCkksPersistenceTest, SeedOnlyFormHoldsTheSixtyFourSeedBytes)
{
  const std::string seedForm = bytesOf([&](std::ostream& out) { original.saveSecretKey(out, true); });
  const std::string fullForm = bytesOf([&](std::ostream& out) { original.saveSecretKey(out, false); });
  // The qualified call bypasses the override and writes only what the base class puts in front of
  // the key. Subtracting its length leaves the seed alone.
  const std::string frame = bytesOf([&](std::ostream& out) { original.HeContext::saveSecretKey(out, true); });
  EXPECT_EQ(seedForm.size(), frame.size() + 64);
  EXPECT_GT(fullForm.size(), seedForm.size());
}

TEST_F(SealCkksPersistenceTest, SecretKeyRefusals)
{
  auto loaded = loadContext(saved);
  std::ostringstream out;
  // The record loaded here brought public keys only.
  EXPECT_EQ(messageOf([&] { loaded->saveSecretKey(out, false); }),
            "this HeContext does not have a secret key");
  EXPECT_TRUE(out.str().empty());

  const std::string seedForm = bytesOf([&](std::ostream& o) { original.saveSecretKey(o, true); });
  std::istringstream wrongForm(seedForm);
  // The form is stored in the stream, so a wrong argument is noticed instead of the seed being
  // read as a full key.
  EXPECT_EQ(messageOf([&] { loaded->loadSecretKey(wrongForm, false); }),
            "expecting seedOnly=false, but the given stream has seedOnly=true");
  EXPECT_FALSE(loaded->hasSecretKey());

  // Five bytes of the seed are missing.
  std::istringstream truncated(seedForm.substr(0, seedForm.size() - 5));
  EXPECT_ANY_THROW(loaded->loadSecretKey(truncated, true));
  EXPECT_FALSE(loaded->hasSecretKey());
  EXPECT_EQ(messageOf([&] { loaded->getDecryptor(); }), "This context has no secret key");

  std::istringstream good(seedForm);
  // This is the same context that refused two loads above, so those must have left nothing behind
  // that blocks a good one.
  loaded->loadSecretKey(good, true);
  std::istringstream second(seedForm);
  EXPECT_EQ(messageOf([&] { loaded->loadSecretKey(second, true); }),
            "this HeContext already has a secret key");
  EXPECT_EQ(messageOf([&] { original.loadSecretKey(second, true); }),
            "this HeContext already has a secret key");
}

TEST_F(SealCkksPersistenceTest, SecretKeyFileIsPrivateToItsOwner)
{
  ScratchDir dir("seal-secret-key");
  const std::string file = dir / "secret.key";
  original.saveSecretKeyToFile(file, false);
  // Read and write for the owner, nothing for group and others.
  EXPECT_EQ(fileMode(file), 0600u);

  auto loaded = loadContext(saved);
  loaded->loadSecretKeyFromFile(file, false);
  expectValuesClose(encryptThenDecrypt(original, *loaded));
}

// ----- Reports -----

TEST_F(SealCkksPersistenceTest, ShortReports)
{
  SealCkksContext uninitialised;
  EXPECT_EQ(uninitialised.toString(VERBOSITY_LOW), "uninitialized SEAL CKKS context\n");
  EXPECT_EQ(uninitialised.toString(VERBOSITY_DETAILED), "uninitialized SEAL CKKS context\n");
  EXPECT_EQ(original.toString(VERBOSITY_NONE), "");
  EXPECT_EQ(original.toString(VERBOSITY_REGULAR), "context SealCkksContext: slots=64, security=0\n");
  std::ostringstream titled;
  original.debugPrint("mine", VERBOSITY_LOW, titled);
  // The title goes between the class name and the colon.
  EXPECT_EQ(titled.str(), "context SealCkksContext mine: slots=64, security=0\n");

  std::ostringstream printed;
  uninitialised.print(printed);
  // For an uninitialised context, print gives a different text from toString.
  EXPECT_EQ(printed.str(), "Context not set");
  // Empties the stream so that the next comparison sees only the second report.
  printed.str("");
  original.print(printed);
  EXPECT_EQ(printed.str(), "CKKS\n\tpoly_modulus_degree: 128\n\tcoeff_modulus size: 140 (40 + 30 + 30 + "
                           "40) bits\n\tslot count: 64\n");
}

TEST_F(SealCkksPersistenceTest, DetailedReportListsThePrimes)
{
  // The primes are chosen by SEAL, so their values are read from the parameters; only their bit
  // sizes are written out below.
  const std::vector<seal::Modulus>& primes = original.getEncryptionParameters().coeff_modulus();
  std::ostringstream values;
  for (size_t i = 0; i < primes.size(); ++i)
    values << (i > 0 ? "," : "") << " " << primes[i].value();
  const std::string rule(53, '=');
  // The reported chain index 3 is one above getTopChainIndex(), which is 2. It is the level in
  // SEAL where all four primes are in use, including the one reserved for keys.
  const std::string expected = rule + "\nSEAL-CKKS-SDK Context: mine\n" + rule +
                               "\npolyDegree                   : 128"
                               "\nDefault scale                : 2^30"
                               "\nslots                        : 64"
                               "\nSecurityLevel                : 0"
                               "\nchain index                  : 3"
                               "\ncoeff_modulus_size           : 4"
                               "\ntotal_coeff_modulus_bit_count: 140"
                               "\nmodulusChainBits={ 40 30 30 40 }"
                               "\ncoeff_modulus={" +
                               values.str() + " }\n" + rule + "\n";
  std::ostringstream out;
  original.debugPrint("mine", VERBOSITY_DETAILED, out);
  EXPECT_EQ(out.str(), expected);

  std::ostringstream extra;
  original.debugPrint("", VERBOSITY_EXTRA_DETAILED, extra);
  // With an empty title the colon is left out as well.
  EXPECT_THAT(extra.str(), HasSubstr("SEAL-CKKS-SDK Context\n"));
  EXPECT_THAT(extra.str(), HasSubstr("\ntotal_coeff_modulus={ "));
}

TEST_F(SealCkksPersistenceTest, SignatureReport)
{
  std::ostringstream out;
  original.printSignature(out);
  // The id differs between contexts, so the report is matched in two pieces around it.
  EXPECT_THAT(out.str(), HasSubstr("SEAL CKKS context. Context id="));
  EXPECT_THAT(out.str(), HasSubstr("(WITH SECRET KEY)\nPolyDegree=128\nSecurityLevel=0\nDefault scale=2^30\n"));

  std::ostringstream uninitialised;
  SealCkksContext().printSignature(uninitialised);
  EXPECT_THAT(uninitialised.str(), HasSubstr("(not initialized)\n"));
  // The report has to stop after the first line, since there are no parameters to read.
  EXPECT_THAT(uninitialised.str(), ::testing::Not(HasSubstr("PolyDegree")));
}

// ----- Estimated measures -----

TEST(SealCkksMeasuresTest, ShippedCostFileHoldsTimesAndSizes)
{
  const std::map<std::string, int64_t> measures = SealCkksContext().getEstimatedMeasures();
  for (const char* key : {"time.encode.4096.0", "time.rotate.4096.3", "time.multiplyRaw.16384.1",
                          "time.cSave.512.0", "size.ctile.4096.3", "size.context.8192.8"}) {
    // Fatal for this key, because at() below would throw if it were absent.
    ASSERT_EQ(measures.count(key), 1u) << key;
    EXPECT_GT(measures.at(key), 0) << key;
  }
}

TEST(SealCkksMeasuresTest, MissingAndBrokenCostFiles)
{
  ScratchDir dir("seal-measures");
  {
    ScopedEnv env("VOSTRINE_RESOURCES_DIR", dir.path);
    EXPECT_EQ(messageOf([] { SealCkksContext().getEstimatedMeasures(); }),
              "SEAL measures file not found at: " + dir.path + "/optimizer/seal.json");
    boost::filesystem::create_directories(dir / "optimizer");
    vostrine::testing::writeFile(dir / "optimizer/seal.json", R"({"time": {"add": 5, "x": "y"}})");
    // Nested objects are flattened into keys joined by dots, so "add" inside "time" becomes
    // "time.add". The entry "x" is dropped because its value is not a number.
    EXPECT_EQ(SealCkksContext().getEstimatedMeasures(),
              (std::map<std::string, int64_t>{{"time.add", 5}}));
    // The file is read again for each new context, so a change on disk takes effect within the
    // same process.
    vostrine::testing::writeFile(dir / "optimizer/seal.json", "{ broken");
    EXPECT_ANY_THROW(SealCkksContext().getEstimatedMeasures());
  }
}

} // namespace
} // namespace vostrine
