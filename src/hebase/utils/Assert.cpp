/*
 * Formats the text of a failed check and throws it as assert_error. Both overloads take the
 * location part from assertionMessage, so it reads the same with or without an extra message.
 */
#include "hebase/utils/Assert.h"

#include <sstream>

namespace vostrine {

namespace {

std::string assertionMessage(const char* condition,
                             const char* file,
                             unsigned line,
                             const char* function)
{
  // For condition "n > 0" in function run this gives "a.cpp:12: run: Assertion failed: n > 0".
  std::ostringstream out;
  out << file << ":" << line << ": " << function
      << ": Assertion failed: " << condition;
  return out.str();
}

} // namespace

void always_assert_fail(const char* condition,
                        const char* file,
                        unsigned line,
                        const char* function)
{
  throw assert_error(assertionMessage(condition, file, line, function));
}

void always_assert_fail(const char* condition,
                        const char* file,
                        unsigned line,
                        const char* function,
                        const std::string& message)
{
  throw assert_error(assertionMessage(condition, file, line, function) + " " +
                     message);
}

} // namespace vostrine
