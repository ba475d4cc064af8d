/*
 * Pins the text and type of the exception raised by a failed assertion, and the fallback
 * description of a Printable that overrides nothing. Two small helpers fail on demand; their
 * names, parameter names and conditions appear word for word in the expected messages, so renaming
 * any of them breaks the tests.
 */
#include "hebase/utils/Assert.h"
#include "hebase/utils/Printable.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace vostrine;
using vostrine::testing::messageOf;

namespace {

void failingCheck(int value) { always_assert(value == 1); }
void failingCheckWithMessage(const std::string& message)
{
  always_assert_msg(message == "never", message);
}

} // namespace

TEST(AssertTest, MessageNamesFileLineFunctionAndCondition)
{
  const std::string text = messageOf<assert_error>([] { failingCheck(2); });
  // The directory part depends on the path given to the compiler, so a bare file name and one
  // after a slash both pass, while a longer name ending the same way does not.
  EXPECT_TRUE(text.starts_with("AssertTest.cpp:") ||
              text.find("/AssertTest.cpp:") != std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(": failingCheck: Assertion failed: value == 1")) << text;
}

TEST(AssertTest, MessageFormAppendsTheMessageAfterABlank)
{
  EXPECT_TRUE(messageOf<assert_error>([] { failingCheckWithMessage("why"); })
                  .ends_with("Assertion failed: message == \"never\" why"));
  // An empty message still leaves the blank after the condition.
  EXPECT_TRUE(messageOf<assert_error>([] { failingCheckWithMessage(""); })
                  .ends_with("Assertion failed: message == \"never\" "));
}

TEST(AssertTest, IsARuntimeError)
{
  EXPECT_THROW(failingCheck(0), std::runtime_error);
  EXPECT_NO_THROW(failingCheck(1));
}

TEST(PrintableTest, DefaultDescriptionThroughToStringAndStream)
{
  struct Plain : Printable
  {};
  Plain p;
  EXPECT_EQ(p.toString(VERBOSITY_NONE), "Object (detailed printing not implemented yet)");
  std::ostringstream out;
  out << p;
  EXPECT_EQ(out.str(), "Object (detailed printing not implemented yet)");
}
