#ifndef VOSTRINE_HEBASE_UTILS_PRINTABLE_H
#define VOSTRINE_HEBASE_UTILS_PRINTABLE_H

#include <iostream>
#include <string>

namespace vostrine {

/// Detail level of debug printing.
enum Verbosity : unsigned
{
  VERBOSITY_NONE = 0,
  VERBOSITY_LOW = 1,
  VERBOSITY_REGULAR = 2,
  VERBOSITY_DETAILED = 3,
  VERBOSITY_EXTRA_DETAILED = 4
};

/// Root of every object that can describe itself for debugging.
class Printable
{
public:
  virtual ~Printable() = default;

  /// Writes a description of the object under the given title. Classes that
  /// override it print nothing at VERBOSITY_NONE by convention.
  virtual void debugPrint(const std::string& title = "",
                          Verbosity verbosity = VERBOSITY_REGULAR,
                          std::ostream& out = std::cout) const;

  /// The text debugPrint writes with an empty title.
  std::string toString(Verbosity verbosity = VERBOSITY_REGULAR) const;
};

/// Streams the object's debugPrint at VERBOSITY_REGULAR with an empty title.
std::ostream& operator<<(std::ostream& out, const Printable& p);

} // namespace vostrine

#endif
