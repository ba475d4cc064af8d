#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPCONTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPCONTEXT_H

#include "hebase/mockup/SlotValues.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/WrittenBytes.h"

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

/// The context of the mockup backend: ciphertexts hold their slot values in
/// the clear, in extended precision, with the chain-index, scale and device
/// bookkeeping of a CKKS context. It can watch the largest slot magnitude
/// reached at every chain index and at bootstrapping. Registered under
/// Mockup_Mockup; accepts only requirements of security level 0.
class MockupContext : public TrackingContext
{
public:
  /// Largest multiplication depth accepted (the seen-maxima tables hold
  /// depth + 1 entries).
  static constexpr int MAX_MULTIPLICATION_DEPTH = 100000;

  MockupContext();
  ~MockupContext() override = default;

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  /// A failed load leaves the context as it was.
  void loadImpl(std::istream& in) override;

  /// Refuses an infeasible requirement (security level other than 0) and one
  /// without a positive slot count.
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() override;
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;

  bool hasSecretKey() const override { return secretKey; }
  int slotCount() const override { return requirement.numSlots; }
  int getTopChainIndex() const override { return requirement.multiplicationDepth; }
  int getSecurityLevel() const override { return 0; }

  /// The common signature line, then "Slots = <n>" once initialised.
  void printSignature(std::ostream& out) const override;

  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain) override;

  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// "Mockup_DEG<2 * slots>_D<top chain index>".
  std::string getSignature() const override;

  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedBsValue() const override;

  /// A new uninitialised mockup context; nothing of this one is copied.
  std::shared_ptr<HeContext> clone() const override;
  /// The default scale, at every chain index.
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;
  /// As the tracking context, then the mockup trait is set again.
  void imitateTraits(const HeTraits& other) override;

  /// The traits follow: explicit chain indexes, value limitations and equal
  /// chain indexes on, automatic chain-index management off (or the reverse).
  void setSupportsChainIndices(bool on);
  bool getSupportsChainIndices() const { return supportsChainIndices; }

  // ----- Magnitude tracking -----

  /// Starts per-chain-index tracking with one allowed maximum per chain
  /// index 0 to top; the seen maxima restart.
  void setMaxAllowedValues(const std::vector<double>& maxValues);
  /// Starts tracking of bootstrap inputs against the given maximum.
  void setMaxAllowedBsValue(double value);

  /// Records the largest magnitude of values at chainIndex; nothing while
  /// tracking is off. A chain index outside 0 to top throws
  /// std::out_of_range and records nothing.
  void updateSeenValues(const MockupValues& values, int chainIndex) const;
  /// Records the largest magnitude entering a bootstrap; c must be a
  /// MockupCiphertext (std::bad_cast otherwise).
  void updateBsSeenValues(const AbstractCiphertext& c) const;

  /// One entry per chain index; -1 where nothing was seen. The statistics
  /// may be read while other threads raise them.
  std::vector<double> getMaxValuesSeen() const;
  /// The largest seen / allowed over the chain indexes seen; -1 when none.
  double getHighestSeenToMaxRatio() const;
  double getHighestBsSeenToMaxRatio() const;
  void clearMaxValuesSeen();

  bool isTrackingMaxValues() const { return trackingMaxValues; }
  bool isTrackingMaxBsValues() const { return trackingMaxBsValues; }

  /// The largest modulus of the values as a double; -1 when there are none.
  static double maxMagnitude(const MockupValues& values);

private:
  bool secretKey = false;
  bool supportsChainIndices = false;
  std::vector<uint64_t> modulusChain;
  bool trackingMaxValues = false;
  std::vector<double> maxAllowedValues;
  mutable std::vector<double> maxValuesSeen;
  bool trackingMaxBsValues = false;
  double maxAllowedBsValue = -1;
  mutable double maxBsValueSeen = -1;

  void validateRequirementSizes(const HeConfigRequirement& req) const;
  void resetSeenValues();
  /// Returns the fields init sets to those of a new context.
  void undoInit();
};

/// The saved body shared by the mockup ciphertext and plaintext: the stored
/// chain index, the scale, an 8-byte count and each value as two doubles
/// (real part, then imaginary part).
struct MockupSavedBody
{
  using Values = MockupValues;

  /// The largest count a reader accepts.
  static constexpr size_t MAX_VALUES = 100000;

  int32_t chainIndex = -1;
  double scale = 1.0;
  Values values;

  static void write(std::ostream& out, int chainIndex, double scale, const Values& values);
  /// Throws on truncated input or a count above MAX_VALUES.
  static MockupSavedBody read(std::istream& in);

  /// Refuses a body no operation of he could have made: a chain index
  /// outside [0, top] (-1 stands only for an empty object or for a context
  /// without chain indexes), or a count other than 0 or the slot count.
  void validateFor(const HeContext& he) const;

  /// Writes the body of obj, then counts the operation on it; returns the
  /// number of bytes written.
  template <typename T>
  static std::streamoff save(const T& obj, std::ostream& out, RunStats::OperationType counted)
  {
    const std::streamoff size = countWrittenBytes(out, [&](std::ostream& body) {
      write(body, obj.chainIndex, obj.scale, obj.valuesRef());
    });
    obj.increaseOpCounter(counted);
    return size;
  }

  /// Reads a body into obj, counts the operation and reports the values to
  /// the seen maxima; when any step fails obj is left as it was.
  template <typename T>
  static std::streamoff load(T& obj, std::istream& in, RunStats::OperationType counted)
  {
    const std::streamoff start = in.tellg();
    MockupSavedBody body = read(in);
    body.validateFor(obj.getHeContext());
    obj.swapBody(body);
    try {
      obj.increaseOpCounter(counted);
      obj.updateSeenValues();
    } catch (...) {
      obj.swapBody(body);
      throw;
    }
    return in.tellg() - start;
  }
};

} // namespace vostrine

#endif
