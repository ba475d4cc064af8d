#ifndef VOSTRINE_TESTS_TESTBACKEND_H
#define VOSTRINE_TESTS_TESTBACKEND_H

// A small exact backend for tests: slots are complex numbers held in the
// clear, operations are exact, and every backend call that matters to the
// tile layer is written to the context's call log. It is registered nowhere.

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractBootstrapEvaluator.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"

#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {
class CTile;
class PTile;
} // namespace vostrine

namespace vostrine::testbackend {

using Slots = std::vector<std::complex<double>>;

struct TestOptions
{
  int slots = 8;
  int topChainIndex = 5;
  bool explicitChainIndices = true;
  bool requiresEqualChainIndices = true;
  bool complexNumbers = true;
  bool scaledEncoding = false;
  bool secretKey = true;
  /// Initialise with a bootstrappable requirement asking for automatic bootstrapping.
  bool automaticBootstrapping = false;
  int minChainIndexForBootstrapping = 2;
  int chainIndexAfterBootstrapping = 4;
  double accurateScale = 1024.0;
  /// Backend loads that, like a careless backend, never check the stream.
  bool uncheckedLoads = false;
};

class TestContext : public HeContext
{
public:
  explicit TestContext(TestOptions options = {});

  /// A context initialised with an insecure requirement of its slots and depth.
  static std::shared_ptr<TestContext> create(TestOptions options = {});

  /// Backend calls in order, e.g. "add 5 3" (receiver and operand chain indexes).
  mutable std::vector<std::string> log;
  void record(const std::string& entry) const { log.push_back(entry); }
  /// The log entries that start with prefix.
  std::vector<std::string> entriesStartingWith(const std::string& prefix) const;

  HeTraits& mutableTraits() { return traits; }
  const TestOptions& getOptions() const { return options; }
  void setHasSecretKey(bool v) { options.secretKey = v; }

  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override { return true; }
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;
  bool hasSecretKey() const override { return options.secretKey; }
  int slotCount() const override { return options.slots; }
  int getTopChainIndex() const override { return options.topChainIndex; }
  int getSecurityLevel() const override { return 0; }
  std::string getLibraryName() const override { return "Test"; }
  std::string getSchemeName() const override { return "Exact"; }
  bool publicFunctionsSupported(const PublicFunctions&) const override { return true; }
  double getAccurateScale(int) const override { return options.accurateScale; }
  int getMinChainIndexForBootstrapping() const override
  {
    return options.minChainIndexForBootstrapping;
  }
  int getChainIndexAfterBootstrapping() const override
  {
    return options.chainIndexAfterBootstrapping;
  }
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;

private:
  TestOptions options;
};

class TestPlaintext : public AbstractPlaintext
{
public:
  explicit TestPlaintext(const TestContext& he);

  Slots values;
  int chainIndex = -1;
  double scale = 1.0;
  Device device{DEVICE_CPU, 0};

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  /// Refuses a body whose count exceeds the slot count; a refused or
  /// truncated body changes nothing.
  std::streamoff load(std::istream& in) override;
  void toDevice(DeviceType type, int id) override { device = {type, id}; }
  Device getCurrentDevice() const override { return device; }
  using AbstractPlaintext::setChainIndex;
  void setChainIndex(int ci) override;
  int getChainIndex() const override { return chainIndex; }
  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }
  int slotCount() const override;

  const TestContext& context() const;
};

class TestCiphertext : public AbstractCiphertext
{
public:
  explicit TestCiphertext(const TestContext& he);

  Slots values;
  int chainIndex = -1;
  double scale = 1.0;
  Device device{DEVICE_CPU, 0};
  bool empty = true;
  bool transparent = false;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& plain) override;
  void addPlainRaw(const AbstractPlaintext& plain) override;
  void subPlain(const AbstractPlaintext& plain) override;
  void subPlainRaw(const AbstractPlaintext& plain) override;
  void multiplyPlain(const AbstractPlaintext& plain) override;
  void multiplyPlainRaw(const AbstractPlaintext& plain) override;
  void square() override;
  void squareRaw() override;

  // Recorded, then the encoding defaults.
  void addScalar(int scalar) override;
  void addScalar(double scalar) override;
  void addScalar(const std::complex<double>& scalar) override;
  void multiplyScalar(int scalar) override;
  void multiplyScalar(double scalar) override;
  void multiplyScalar(const std::complex<double>& scalar) override;
  void multiplyScalarRaw(double scalar) override;
  void multiplyScalarRaw(const std::complex<double>& scalar) override;

  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override { AbstractCiphertext::rescaleRaw(); }
  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }
  void conjugate() override;
  void conjugateRaw() override { conjugate(); }
  void negate() override;
  /// Slot i receives slot i + n, cyclically.
  void rotate(int n) override;
  void toDevice(DeviceType type, int id) override { device = {type, id}; }
  Device getCurrentDevice() const override { return device; }
  using AbstractCiphertext::setChainIndex;
  void setChainIndex(int ci) override;
  int getChainIndex() const override { return chainIndex; }
  int slotCount() const override;
  bool isEmpty() const override { return empty; }
  bool isTransparent() const override { return transparent; }

  const TestContext& context() const;

private:
  /// Logs op with both chain indexes; refuses different ones when the traits ask.
  void checkChainIndex(const std::string& op, int operandChainIndex) const;
  const TestCiphertext& checkedOperand(const std::string& op,
                                       const AbstractCiphertext& other) const;
  const TestPlaintext& checkedOperand(const std::string& op,
                                      const AbstractPlaintext& other) const;
  void combine(const Slots& other, int sign);
  /// Adds (sign 1) or subtracts (sign -1) a checked ciphertext operand.
  void combineCiphertext(const std::string& op, const AbstractCiphertext& other, int sign);
  void multiplyBy(const Slots& other);
};

class TestEncoder : public AbstractEncoder
{
public:
  explicit TestEncoder(const TestContext& he) : he(he) {}

  using AbstractEncoder::encode;
  /// Fewer values than slots leave the rest 0; more are refused.
  void encode(AbstractPlaintext& dest, const std::vector<double>& values, int chainIndex) const override;
  void encode(AbstractPlaintext& dest, const Slots& values, int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  Slots decodeComplex(const AbstractPlaintext& src) const override;
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;
  /// Needs the context's secret key.
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  void setDefaultScale(double scale) override { defaultScale = scale; }
  double getDefaultScale(int) const override { return defaultScale; }
  void restoreDefaultScale() override { defaultScale = 1.0; }

  const HeContext& getHeContext() const override { return he; }

private:
  const TestContext& he;
  double defaultScale = 1.0;
};

/// Raises the tile to the context's chain index after bootstrapping.
class TestBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  using AbstractBootstrapEvaluator::AbstractBootstrapEvaluator;
  void bootstrap(CTile& c) const override;
};

/// The test backend objects of tiles made by a TestContext.
TestCiphertext& backendOf(CTile& tile);
const TestCiphertext& backendOf(const CTile& tile);
TestPlaintext& backendOf(PTile& tile);
const TestPlaintext& backendOf(const PTile& tile);

/// A tile holding values (the rest of the slots 0) at chainIndex.
CTile encryptedTile(const TestContext& he, const Slots& values, int chainIndex);
PTile encodedTile(const TestContext& he, const Slots& values, int chainIndex);

/// 1, 2, ..., n as complex numbers.
Slots countingSlots(int n);

} // namespace vostrine::testbackend

#endif
