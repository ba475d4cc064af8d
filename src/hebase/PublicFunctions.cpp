/*
 * Checks, compares and stores the set of key functionalities asked of a context. The binary and
 * JSON readers both fill a copy of the record and assign it back only after every field was read,
 * so an exception leaves the original untouched. They check the range of single values, while
 * agreement between fields is checked in validate() alone. Comparisons treat the rotation steps as
 * a set, so their order does not matter.
 */
#include "hebase/PublicFunctions.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/WrittenBytes.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace vostrine {

namespace {

const int MAX_SAVED_STEPS = 100000;

std::set<int> distinctValues(const std::vector<int>& v)
{
  return std::set<int>(v.begin(), v.end());
}

// Takes the raw integer so that the check happens before the cast to the enumeration; -1 and 3 are
// refused, 0 to 2 pass.
bool isValidRotationSetType(int v)
{
  return v >= static_cast<int>(NO_ROTATIONS) && v <= static_cast<int>(CUSTOM_ROTATIONS);
}

bool isValidConjugationSupport(int v)
{
  return v >= static_cast<int>(FALSE) && v <= static_cast<int>(TRUE);
}

} // namespace

void PublicFunctions::validate() const
{
  // Steps have a meaning only under CUSTOM_ROTATIONS. The ratio below is checked even when
  // hierarchical keys are switched off.
  if (rotate != CUSTOM_ROTATIONS && !rotationSteps.empty())
    throw std::invalid_argument(
        "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and "
        "\"rotationSteps\" vector is not empty.");
  // Written so that a NaN ratio fails as well.
  if (!(hierarchicalRatio > 0 && hierarchicalRatio <= 1))
    throw std::invalid_argument(
        "Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or "
        "less/equal 0");
}

bool PublicFunctions::subsetOf(const PublicFunctions& other) const
{
  if (encrypt && !other.encrypt)
    return false;
  if (relinearize && !other.relinearize)
    return false;
  // Policies must match exactly: a custom set is not a subset of the default one, whatever its
  // steps are.
  if (rotate != NO_ROTATIONS && rotate != other.rotate)
    return false;
  // DEFAULT and TRUE satisfy each other here; only FALSE in other fails a request for conjugation.
  if (conjugate != FALSE && other.conjugate == FALSE)
    return false;
  const std::set<int> mine = distinctValues(rotationSteps);
  const std::set<int> theirs = distinctValues(other.rotationSteps);
  // std::includes needs sorted ranges, which std::set supplies. Steps {1, 1, 2} are covered by {4,
  // 2, 1}, because {1, 2} lies within {1, 2, 4}.
  return std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end());
}

bool PublicFunctions::sameRotationSteps(const PublicFunctions& other) const
{
  return rotate == other.rotate &&
         distinctValues(rotationSteps) == distinctValues(other.rotationSteps);
}

bool PublicFunctions::isDefault() const
{
  return encrypt && relinearize && conjugate == DEFAULT && rotate == DEFAULT_ROTATIONS;
}

bool PublicFunctions::allFunctionsAndDefaultRotations() const
{
  // Differs from isDefault() only in accepting conjugate == TRUE as well as DEFAULT.
  return encrypt && relinearize && conjugate != FALSE && rotate == DEFAULT_ROTATIONS;
}

void PublicFunctions::clear()
{
  encrypt = false;
  relinearize = false;
  rotate = NO_ROTATIONS;
  conjugate = FALSE;
  // Needed for validate(), which refuses leftover steps once rotate is NO_ROTATIONS.
  rotationSteps.clear();
}

bool PublicFunctions::operator==(const PublicFunctions& other) const
{
  // Both the length and the distinct values must agree: {1, 1, 2} equals {2, 2, 1} but not {1, 2},
  // whereas sameRotationSteps() accepts both pairs.
  return encrypt == other.encrypt && relinearize == other.relinearize &&
         rotate == other.rotate && conjugate == other.conjugate &&
         rotationSteps.size() == other.rotationSteps.size() &&
         distinctValues(rotationSteps) == distinctValues(other.rotationSteps);
}

std::streamoff PublicFunctions::save(std::ostream& out) const
{
  return countWrittenBytes(out, [this](std::ostream& counted) { saveBody(counted); });
}

std::streamoff PublicFunctions::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Starts from the current values rather than the defaults, so fields that the binary form leaves
  // out, such as hierarchicalRatio, survive a load.
  PublicFunctions loaded = *this;
  loaded.loadBody(in);
  *this = std::move(loaded);
  // The size is the difference of two stream positions, so the stream has to support tellg().
  return std::streamoff(in.tellg()) - start;
}

// The order and widths here define the binary form; loadBody() must read the same sequence.
void PublicFunctions::saveBody(std::ostream& out) const
{
  BinIoUtils::writeBool(out, encrypt);
  BinIoUtils::writeBool(out, relinearize);
  BinIoUtils::writeInt32(out, rotate);
  BinIoUtils::writeInt32(out, conjugate);
  BinIoUtils::writeInt32Vector(out, rotationSteps);
  BinIoUtils::writeBool(out, useHierarchicalRotationKeys);
  if (useHierarchicalRotationKeys) {
    BinIoUtils::writeInt32Vector(out, level0RotationKeys);
    BinIoUtils::writeInt32Vector(out, level1RotationKeys);
  }
}

void PublicFunctions::loadBody(std::istream& in)
{
  encrypt = BinIoUtils::readBool(in);
  relinearize = BinIoUtils::readBool(in);
  // Enumeration values outside their range are refused, not stored.
  rotate = static_cast<RotationSetType>(
      BinIoUtils::readInt32Checked(in, NO_ROTATIONS, CUSTOM_ROTATIONS));
  conjugate = static_cast<ConjugationSupport>(BinIoUtils::readInt32Checked(in, FALSE, TRUE));
  rotationSteps = BinIoUtils::readInt32Vector(in, MAX_SAVED_STEPS);
  useHierarchicalRotationKeys = BinIoUtils::readBool(in);
  // The two lists are present only when the flag just read is true. Otherwise the record keeps the
  // lists it had.
  if (useHierarchicalRotationKeys) {
    level0RotationKeys = BinIoUtils::readInt32Vector(in, MAX_SAVED_STEPS);
    level1RotationKeys = BinIoUtils::readInt32Vector(in, MAX_SAVED_STEPS);
  }
}

void PublicFunctions::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setBool(prefix + "encrypt", encrypt);
  jw.setBool(prefix + "relinearize", relinearize);
  jw.setInt(prefix + "rotate", rotate);
  jw.setInt(prefix + "conjugate", conjugate);
  jw.setInt(prefix + "num_rotation_steps", static_cast<int>(rotationSteps.size()));
  // Each step gets its own key: steps {1, 4} give num_rotation_steps = 2, rotation_steps.0 = 1 and
  // rotation_steps.1 = 4. The hierarchical fields are not written.
  for (size_t i = 0; i < rotationSteps.size(); ++i)
    jw.setInt(prefix + "rotation_steps." + std::to_string(i), rotationSteps[i]);
}

void PublicFunctions::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // A copy of the current record, so the hierarchical fields, absent from the JSON form, keep
  // their values.
  PublicFunctions read = *this;
  read.encrypt = jw.getBool(prefix + "encrypt");
  read.relinearize = jw.getBool(prefix + "relinearize");
  const int rotateValue = jw.getInt(prefix + "rotate");
  if (!isValidRotationSetType(rotateValue))
    throw std::runtime_error("Invalid rotation type: " + std::to_string(rotateValue));
  read.rotate = static_cast<RotationSetType>(rotateValue);
  const int conjugateValue = jw.getInt(prefix + "conjugate");
  if (!isValidConjugationSupport(conjugateValue))
    throw std::runtime_error("Invalid conjugate type: " + std::to_string(conjugateValue));
  read.conjugate = static_cast<ConjugationSupport>(conjugateValue);
  // The count comes from outside: bound it before allocating, as the binary form does.
  const int numSteps =
      BinIoUtils::checkInt32Range(jw.getInt(prefix + "num_rotation_steps"), 0, MAX_SAVED_STEPS);
  read.rotationSteps.assign(numSteps, 0);
  for (int i = 0; i < numSteps; ++i)
    read.rotationSteps[i] = jw.getInt(prefix + "rotation_steps." + std::to_string(i));
  *this = std::move(read);
}

} // namespace vostrine
