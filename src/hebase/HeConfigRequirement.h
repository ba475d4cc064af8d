#ifndef VOSTRINE_HEBASE_HECONFIGREQUIREMENT_H
#define VOSTRINE_HEBASE_HECONFIGREQUIREMENT_H

#include "hebase/BootstrapConfig.h"
#include "hebase/DeviceType.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/SaveableBasic.h"

#include <iostream>
#include <optional>
#include <string>

namespace vostrine {

class JsonWrapper;

/// What an encryption context must provide. The sizes use -1 for "not set".
class HeConfigRequirement : public SaveableBasic
{
public:
  int numSlots = -1;
  int multiplicationDepth = -1;
  int fractionalPartPrecision = -1;
  int integerPartPrecision = -1;
  int securityLevel = 128;
  bool bootstrappable = false;
  bool automaticBootstrapping = false;
  /// The three device fields go to the context's setDefaultDevice; they take
  /// no part in the JSON form nor in equality.
  DeviceType defaultDeviceType = DEVICE_CPU;
  int defaultDeviceId = 0;
  bool hybridDeviceUtilization = false;
  std::optional<BootstrapConfig> bootstrapConfig;
  std::optional<MultiPartyConfig> multiPartyConfig;
  PublicFunctions publicFunctions;

  /// Largest slot count accepted when a saved requirement is read, in the
  /// binary form or in JSON.
  static constexpr int MAX_LOADED_NUM_SLOTS = 1 << 24;

  HeConfigRequirement() = default;

  /// Asserts securityLevel >= 128; use insecure() for a requirement without
  /// security.
  HeConfigRequirement(int numSlots,
                      int multiplicationDepth,
                      int fractionalPartPrecision,
                      int integerPartPrecision,
                      int securityLevel = 128);

  /// The same sizes with securityLevel 0 (no security).
  static HeConfigRequirement insecure(int numSlots,
                                      int multiplicationDepth,
                                      int fractionalPartPrecision = -1,
                                      int integerPartPrecision = -1);

  /// Asserts that the security level and the four sizes are set.
  void assertComplete() const;

  /// Number of rotation keys that the rotation policy asks for.
  int getNumRotationKeys() const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::streamoff save(std::ostream& out) const override;
  /// Reads the binary form; on failure the record is left unchanged.
  std::streamoff load(std::istream& in) override;

  /// The record's own keys go under prefix; the nested records' keys under
  /// the fixed prefixes "bootstrap_config.", "multi_party_config." and
  /// "public_functions." without the caller's prefix.
  void toJson(JsonWrapper& jw, const std::string& prefix = "") const;
  /// Reads the JSON form, bounded as load bounds the binary form; on failure
  /// the record is left unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix = "");

  /// The device fields take no part.
  bool operator==(const HeConfigRequirement& other) const;
  bool operator!=(const HeConfigRequirement& other) const { return !(*this == other); }

private:
  void printRotationPolicy(std::ostream& out) const;
  void printHierarchicalKeys(std::ostream& out) const;
};

} // namespace vostrine

#endif
