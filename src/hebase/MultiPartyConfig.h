#ifndef VOSTRINE_HEBASE_MULTIPARTYCONFIG_H
#define VOSTRINE_HEBASE_MULTIPARTYCONFIG_H

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace vostrine {

class JsonWrapper;

/// Roles of the participants of a multi-party setup. Any 32-bit number can be
/// loaded into a message; numbers outside the list fail the protocols' checks.
enum MultiPartyRole : int32_t
{
  MP_KEY_OWNER = 0,
  MP_INITIATOR = 1,
  MP_AGGREGATOR = 2,
  MP_CIPHERTEXT_HOLDER = 3,
  MP_PLAINTEXT_AGGREGATOR = 4
};

/// Who this participant is in a multi-party setup and who holds which role.
class MultiPartyConfig : public SaveableBasic
{
public:
  int participantId = -1;
  std::vector<int> keyOwnersIds;
  int initiatorId = 0;
  int aggregatorId = 0;

  MultiPartyConfig() = default;

  int numKeyOwners() const { return static_cast<int>(keyOwnersIds.size()); }
  bool isKeyOwner() const { return isIdKeyOwner(participantId); }
  bool isIdKeyOwner(int id) const;
  bool isInitiator() const { return initiatorId == participantId; }
  bool isAggregator() const { return aggregatorId == participantId; }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::streamoff save(std::ostream& out) const override;
  /// Reads the binary form; on failure the record is left unchanged.
  std::streamoff load(std::istream& in) override;

  void toJson(JsonWrapper& jw, const std::string& prefix = "") const;
  /// Reads the JSON form, its key-owner count bounded as in load; key owners
  /// that are not an array of integers are refused. On failure the record is
  /// left unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix = "");

  /// Key owners compare element by element, in order.
  bool operator==(const MultiPartyConfig& other) const;
  bool operator!=(const MultiPartyConfig& other) const { return !(*this == other); }
};

} // namespace vostrine

#endif
