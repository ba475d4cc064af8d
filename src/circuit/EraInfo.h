#ifndef VOSTRINE_CIRCUIT_ERAINFO_H
#define VOSTRINE_CIRCUIT_ERAINFO_H

#include "hebase/utils/SaveableBasic.h"

#include <string>
#include <utility>

namespace vostrine::circuit {

/// A named period of a circuit's recording; nodes keep the index of the era
/// current when they were added.
class EraInfo : public SaveableBasic
{
public:
  /// The longest stored name a record may hold (bytes plus one).
  static constexpr long long MAX_NAME_STORED_SIZE = 10240;

  EraInfo() = default;
  explicit EraInfo(std::string name) : name(std::move(name)) {}

  const std::string& getName() const { return name; }

  /// The name as a string record.
  std::streamoff save(std::ostream& out) const override;
  /// A failed load leaves the name as it was.
  std::streamoff load(std::istream& in) override;

private:
  std::string name;
};

} // namespace vostrine::circuit

#endif
