#ifndef VOSTRINE_HEBASE_SEAL_SEALCKKSCONTEXT_H
#define VOSTRINE_HEBASE_SEAL_SEALCKKSCONTEXT_H

#include "hebase/HeContext.h"

#include "seal/seal.h"

#include <array>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vostrine {

/// The CKKS context of library "SEAL": real encryption over Microsoft SEAL's
/// API. Chain index c is the SEAL level whose modulus is q_0 * ... * q_c; the
/// top chain index equals the requirement's multiplicationDepth and the key
/// level (holding the special prime) is top + 1.
///
/// With accurate scaling (on by default, switchable only before
/// initialisation) every chain index has one exact scale, chosen so that a
/// product at chain index k rescaled by q_k lands exactly on the scale of
/// k - 1.
///
/// Encoders, ciphertexts and plaintexts made by a context hold a plain
/// reference to it and must not outlive it.
class SealCkksContext : public HeContext
{
public:
  /// The 64-byte seed from which the secret key is derived.
  using Seed = std::array<uint64_t, 8>;

  SealCkksContext();
  ~SealCkksContext() override;

  // ----- HeContext: initialisation and feasibility -----

  /// A requirement that fails anywhere leaves the context uninitialised and
  /// reusable.
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  // ----- HeContext: factories -----

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  /// A new SealCkksEncoder on every call.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;

  // ----- HeContext: figures -----

  bool hasSecretKey() const override;
  /// N/2.
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  /// The data-level primes q_0 ... q_top (the key level's primes without the
  /// special prime); "Context not set" when not initialised.
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  std::vector<double> getMaxAllowedValues() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  // ----- HeContext: persistence, signature, reports -----

  void saveImpl(std::ostream& out, const PublicFunctions& toSave) const override;
  /// A failed load leaves the context as it was.
  void loadImpl(std::istream& in) override;
  void assertSavePublicFunctionsSupported(const PublicFunctions& toSave) const override;
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  /// A failed load leaves the context without a secret key, as it was.
  void loadSecretKey(std::istream& in, bool seedOnly) override;
  std::string getSignature() const override;
  void printSignature(std::ostream& out) const override;
  /// The integer leaves of <resources>/optimizer/seal.json by dotted path.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;
  /// A new uninitialised context; nothing of this one is copied.
  std::shared_ptr<HeContext> clone() const override;
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The parameters in SEAL's own words ("Context not set" when uninitialised).
  void print(std::ostream& out = std::cout) const;
  /// Presets the signature expected from req, then init(req): fails with
  /// "inconsistent signatures" when the generated parameters differ.
  void initAndSaveOrLoad(const HeConfigRequirement& req);

  // ----- Parameters and keys -----

  /// CKKS parameters of degree polyDegree with the primes
  /// int+frac, frac (multiplicationDepth times), int+frac.
  static seal::EncryptionParameters genParams(int polyDegree,
                                              int fractionalPartPrecision,
                                              int multiplicationDepth,
                                              int integerPartPrecision);
  /// The largest total coefficient-modulus bit count allowed (no limit at
  /// security level 0, 0 for an unsupported degree).
  int getMaxPolyModulusLength(int securityLevel, int polyDegree) const;
  /// The secret key that the seed always gives for these parameters.
  static std::shared_ptr<seal::SecretKey> createSecretKey(
    const seal::EncryptionParameters& parameters,
    seal::sec_level_type securityLevel,
    const Seed& seed);
  /// 64 bytes from SEAL's random source.
  static Seed getRandomSeed();
  /// 0 stays 0; 1..128 (and negatives) -> 128; 129..192 -> 192; 193..256 -> 256;
  /// above 256 throws "Security level above 256 not supported".
  static int roundSecurityLevel(int securityLevel);

  // ----- Accurate scales -----

  /// One exact scale per chain index; std::runtime_error when the chain is so
  /// deep that the recurrence cannot keep every scale within a factor 2 of the
  /// top one (beyond about 50 chain indexes).
  void initAccurateScalesTable();
  bool getUseAccurateScaling() const { return state.useAccurateScaling; }
  /// Whether scale equals getAccurateScale(chainIndex) to within one unit in
  /// the last place of the larger magnitude (and absolutely below 1); NaN
  /// never passes.
  bool isAccurateScale(double scale, int chainIndex) const;
  /// Only while uninitialised, else "This context is already initialized".
  void setUseAccurateScaling(bool use);

  // ----- Chain indexes -----

  /// The parameters id of a chain index: 0 or less gives the last level,
  /// top + 1 the key level; above that "illegal chain index count".
  seal::parms_id_type getParmsId(int chainIndex) const;
  /// Bit count of prime q_chainIndex (the prime a rescale at that chain index
  /// divides by); std::out_of_range outside the key level's primes.
  int getBitCountAtChainIndex(int chainIndex) const;
  /// Sum of the bit counts of q_0 ... q_chainIndex; 0 for a negative index.
  int getTotalBitCountAtChainIndex(int chainIndex) const;

  // ----- SEAL objects (by reference; the context keeps ownership) -----

  /// "This SealCkksContext doesn't have an encryptor" when absent.
  const seal::Encryptor& getEncryptor() const;
  /// "This SealCkksContext doesn't have reliniarization keys" when absent.
  const seal::RelinKeys& getRelinKeys() const;
  /// "This SealCkksContext doesn't have galois keys" when absent.
  const seal::GaloisKeys& getGalKeys() const;
  /// The following throw "Context not set" when the context is neither
  /// initialised nor loaded.
  const seal::SEALContext& getSealContext() const;
  const std::shared_ptr<seal::SEALContext>& getSealContextPtr() const;
  const seal::Evaluator& getEvaluator() const;
  const seal::CKKSEncoder& getCkksEncoder() const;
  const seal::EncryptionParameters& getEncryptionParameters() const;
  /// "This context has no secret key" when absent.
  /// Not const: SEAL's decrypt is a non-const member (safe from many threads).
  seal::Decryptor& getDecryptor() const;

private:
  /// Everything of this class beyond HeContext, kept together so that init
  /// and the loads can restore it whole when they fail.
  struct State
  {
    std::optional<Seed> seedArray;
    std::shared_ptr<seal::SEALContext> sealContext;
    std::shared_ptr<seal::KeyGenerator> keyGenerator;
    std::shared_ptr<seal::PublicKey> publicKey;
    std::shared_ptr<seal::SecretKey> secretKey;
    std::shared_ptr<seal::RelinKeys> relinKeys;
    std::shared_ptr<seal::GaloisKeys> galKeys;
    std::shared_ptr<seal::Encryptor> encryptor;
    std::shared_ptr<seal::Evaluator> evaluator;
    std::shared_ptr<seal::Decryptor> decryptor;
    std::shared_ptr<seal::CKKSEncoder> ckksEncoder;
    std::shared_ptr<seal::EncryptionParameters> encryptionParameters;
    int securityLevel = 128;
    std::string signature;
    bool useAccurateScaling = true;
    std::vector<double> accurateScalesTable;

    State() = default;
    State(const State&) = default;
    State& operator=(const State&) = default;
    /// Wipes the seed.
    ~State();
  };
  /// A copy of the whole context state (the HeContext fields included).
  struct Snapshot;

  State state;

  void initHelper(const seal::EncryptionParameters& parameters, const PublicFunctions& functions);
  Snapshot takeSnapshot() const;
  void restoreSnapshot(Snapshot&& snapshot);
  void validateSealContext() const;
  /// getMaxPolyModulusLength for the degree 2 * numSlots.
  int getMaxBitsForSlots(int securityLevel, int numSlots) const;
  seal::sec_level_type sealSecurityLevel() const;
  std::string buildSignature() const;
  void checkSignature(const std::string& generated);
  std::shared_ptr<const seal::SEALContext::ContextData> keyContextData() const;
  /// Reads the body after the common record into loaded; returns the scale.
  double readBody(std::istream& in, State& loaded) const;
};

} // namespace vostrine

#endif
