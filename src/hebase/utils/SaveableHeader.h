#ifndef VOSTRINE_HEBASE_UTILS_SAVEABLEHEADER_H
#define VOSTRINE_HEBASE_UTILS_SAVEABLEHEADER_H

#include "hebase/utils/VostrineVersion.h"

#include <cstdint>
#include <iostream>
#include <string>

namespace vostrine {

/// The header in front of every saved object: magic, packed library version,
/// class name and context id. A header read from a stream has its magic and
/// version verified; failures write detail lines to standard error and throw
/// std::runtime_error.
class SaveableHeader
{
public:
  /// The first four bytes of a saved object, "NTSV" in the stream.
  static constexpr uint32_t MAGIC_NUMBER = 0x5653544E;

  uint32_t magicNumber = 0;
  uint32_t version = 0;
  std::string className;
  int32_t contextId = -1;
  /// Stored-length limit of the class name when read (so at most 99 characters).
  int maxClassNameLength = 100;

  /// A header for the current library version.
  SaveableHeader(const std::string& className, int contextId);

  /// Reads a header from the stream (see load).
  explicit SaveableHeader(std::istream& in);

  /// Reads and verifies a header. On failure this header keeps its previous value.
  void load(std::istream& in);

  void save(std::ostream& out) const;

  /// True, or reports and throws as load does.
  bool verifyMagicNumberAndVersion() const;

  /// Whether the version equals the library's own; no other is accepted.
  bool isVersionSupported() const;

  VostrineVersion getVostrineVersion() const;

  /// The class name as read, escaped for messages (it is untrusted input).
  std::string printableClassName() const;

  [[noreturn]] void reportMagicNumberError() const;
  [[noreturn]] void reportVersionError() const;
  [[noreturn]] void reportContextIdError(int currentContextId) const;
  [[noreturn]] void reportClassNameError(const std::string& expectedClassName) const;

private:
  SaveableHeader() = default;
};

} // namespace vostrine

#endif
