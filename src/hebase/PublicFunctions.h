#ifndef VOSTRINE_HEBASE_PUBLICFUNCTIONS_H
#define VOSTRINE_HEBASE_PUBLICFUNCTIONS_H

#include "hebase/utils/SaveableBasic.h"

#include <iostream>
#include <string>
#include <vector>

namespace vostrine {

class JsonWrapper;

/// Which rotation keys a context holds (saved as a 32-bit value).
enum RotationSetType : unsigned
{
  NO_ROTATIONS = 0,
  DEFAULT_ROTATIONS = 1,
  CUSTOM_ROTATIONS = 2
};

/// Whether a context holds a conjugation key (saved as a 32-bit value).
enum ConjugationSupport : unsigned
{
  FALSE = 0,
  DEFAULT = 1,
  TRUE = 2
};

/// The set of public keys (functionalities) a context is asked to provide.
class PublicFunctions : public SaveableBasic
{
public:
  bool encrypt = true;
  bool relinearize = true;
  RotationSetType rotate = DEFAULT_ROTATIONS;
  ConjugationSupport conjugate = DEFAULT;
  /// Offsets for CUSTOM_ROTATIONS.
  std::vector<int> rotationSteps;

  /// Two-level organisation of the rotation keys; stored, printed and
  /// validated only (no backend generates such keys).
  bool useHierarchicalRotationKeys = false;
  /// Valid range (0, 1]; not part of the binary form.
  float hierarchicalRatio = 0.5f;
  std::vector<int> level0RotationKeys{1};
  std::vector<int> level1RotationKeys;

  PublicFunctions() = default;

  /// Throws std::invalid_argument when the fields are inconsistent.
  void validate() const;

  /// Whether every key this set asks for is also provided by other.
  bool subsetOf(const PublicFunctions& other) const;

  /// Same rotation policy and the same distinct rotation steps.
  bool sameRotationSteps(const PublicFunctions& other) const;

  bool isDefault() const;
  bool allFunctionsAndDefaultRotations() const;

  /// Turns every functionality off; the hierarchical settings stay.
  void clear();

  std::streamoff save(std::ostream& out) const override;
  /// Reads the binary form; on failure the record is left unchanged.
  std::streamoff load(std::istream& in) override;

  void toJson(JsonWrapper& jw, const std::string& prefix = "") const;
  /// Reads the JSON form; on failure the record is left unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix = "");

  /// Hierarchical fields take no part; steps compare as sets of equal length.
  bool operator==(const PublicFunctions& other) const;
  bool operator!=(const PublicFunctions& other) const { return !(*this == other); }

private:
  void saveBody(std::ostream& out) const;
  void loadBody(std::istream& in);
};

} // namespace vostrine

#endif
