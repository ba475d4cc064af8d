#ifndef VOSTRINE_HEBASE_UTILS_ASSERT_H
#define VOSTRINE_HEBASE_UTILS_ASSERT_H

#include <stdexcept>
#include <string>

namespace vostrine {

/// Thrown when an internal condition checked by always_assert does not hold.
class assert_error : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// Throws assert_error with the message
/// "<file>:<line>: <function>: Assertion failed: <condition>".
[[noreturn]] void always_assert_fail(const char* condition,
                                     const char* file,
                                     unsigned line,
                                     const char* function);

/// As above, followed by a blank and the message.
[[noreturn]] void always_assert_fail(const char* condition,
                                     const char* file,
                                     unsigned line,
                                     const char* function,
                                     const std::string& message);

} // namespace vostrine

// Checks that stay active in every build.
#define always_assert(condition)                                               \
  ((condition) ? static_cast<void>(0)                                          \
               : ::vostrine::always_assert_fail(#condition, __FILE__, __LINE__, \
                                                __func__))

#define always_assert_msg(condition, message)                                  \
  ((condition) ? static_cast<void>(0)                                          \
               : ::vostrine::always_assert_fail(#condition, __FILE__, __LINE__, \
                                                __func__, (message)))

#endif
