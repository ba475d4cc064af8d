/*
 * Exercises JsonWrapper and JsonSubtree, which keep JSON in a Boost property tree where values are
 * held as text and nested keys are written as dotted paths. A wrapper must be initialised by
 * init() or a successful load before its contents can be used. The tests follow values through
 * setters, typed getters, text output and a binary form, and check which exception and message a
 * failure gives. A recurring rule is that a refused write or load leaves the earlier tree in
 * place. The last test covers the nesting limit, which holds for text, stream, buffer and binary
 * input.
 */
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/BinIoUtils.h"

#include "TestUtils.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

using namespace vostrine;
using vostrine::testing::messageOf;

namespace {

// Gives each test a wrapper built from text in one expression; a parse error passes through to the
// caller as an exception.
JsonWrapper loaded(const std::string& text)
{
  JsonWrapper json;
  json.load(text);
  return json;
}

/// depth arrays, one inside the other, around value.
std::string nestedArrays(int depth, const std::string& value = "1")
{
  // For example, depth 2 gives [[1]], so depth equals the number of levels open at the value.
  return std::string(depth, '[') + value + std::string(depth, ']');
}

/// depth objects, one inside the other, around 1.
std::string nestedObjects(int depth)
{
  // For example, depth 2 gives {"a":{"a":1}}.
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

} // namespace

TEST(JsonWrapperTest, UninitializedWrapperRefusesEveryAccess)
{
  JsonWrapper json;
  EXPECT_FALSE(json.isInitialized());
  const std::string message = "This JsonWrapper object is not initialized";
  std::ostringstream out;
  // Writers, readers and printers are listed together because they must fail with the same
  // message. Even setInt does not initialise the wrapper on its own.
  const std::vector<std::function<void()>> accesses{
      [&] { json.getInt("a"); },        [&] { json.getString("a"); },
      [&] { json.setInt("a", 1); },     [&] { json.doesKeyExist("a"); },
      [&] { json.toString(); },         [&] { json.print(out, true); },
      [&] { json.writeToBinary(out); }, [&] { json.getRoot(); },
      [&] { json.getAllKeys(); },       [&] { json.getAsIntMap(); },
      [&] { json.assertInitialized(); }};
  for (const auto& access : accesses)
    EXPECT_EQ(messageOf(access), message);

  json.init();
  EXPECT_EQ(json.toString(), "{}\n");
  EXPECT_FALSE(json.doesKeyExist("a"));
  // Clearing goes back to the uninitialised state, which is different from the empty object that
  // init() makes.
  json.clear();
  EXPECT_FALSE(json.isInitialized());
}

TEST(JsonWrapperTest, SettersBuildNestedObjectsOfStrings)
{
  JsonWrapper json;
  json.init();
  // The dot separates levels, so this creates the object "a" on the way to "b".
  json.setInt("a.b", 3);
  EXPECT_EQ(json.toString(), "{\"a\":{\"b\":\"3\"}}\n");
  EXPECT_EQ(json.getInt("a.b"), 3);
  EXPECT_EQ(json.getString("a.b"), "3");
  // An object node exists but has no text of its own, so reading it as a string gives an empty one
  // instead of an error.
  EXPECT_EQ(json.getString("a"), "");

  json.setInt("a.b", 4);
  EXPECT_EQ(json.getDimInt("a.b"), 4) << "an existing node has its text replaced";
  json.setDimImt("d", 5);
  json.setDimInt("e", 6);
  // 2 to the power 40 does not fit in 32 bits, so a narrowing step on the way in or out would
  // change it.
  json.setInt64("big", 1LL << 40);
  json.setBool("flag", true);
  json.setString("s", "text");
  EXPECT_EQ(json.getInt("d") + json.getInt("e"), 11);
  EXPECT_EQ(json.getInt64("big"), 1LL << 40);
  EXPECT_TRUE(json.getBool("flag"));
  EXPECT_EQ(json.getString("flag"), "true");
  // Keys come back in insertion order and for the top level alone: "a" is listed, "a.b" is not.
  EXPECT_EQ(json.getAllKeys(), (std::vector<std::string>{"a", "d", "e", "big", "flag", "s"}));

  std::ostringstream pretty;
  // The stream operator gives the indented form. The number 1 is printed as "1" in quotes because
  // the tree holds text, not JSON types.
  pretty << loaded("{\"a\":{\"b\":1}}");
  EXPECT_EQ(pretty.str(), "{\n    \"a\": {\n        \"b\": \"1\"\n    }\n}\n");
}

TEST(JsonWrapperTest, DoublesKeepSeventeenDigits)
{
  JsonWrapper json;
  json.init();
  json.setDouble("x", 0.1);
  // Seventeen significant digits are enough to bring any finite double back exactly; 0.1 shows its
  // rounding in the last one.
  EXPECT_EQ(json.getString("x"), "0.10000000000000001");
  EXPECT_EQ(json.getDouble("x"), 0.1);
}

TEST(JsonWrapperTest, DoublesAtTheEdgesOfTheRangeReadBack)
{
  using limits = std::numeric_limits<double>;
  JsonWrapper json;
  json.init();
  // Covers the smallest normal and subnormal magnitudes, both ends of the range, negative zero and
  // a fraction with no exact binary form.
  for (double value : {limits::min(), -limits::denorm_min(), limits::max(), -limits::max(), -0.0,
                       1.0 / 3}) {
    json.setDouble("v", value);
    EXPECT_EQ(json.getDouble("v"), value) << json.getString("v");
    // Negative zero compares equal to zero, so the sign has to be checked separately.
    EXPECT_EQ(std::signbit(json.getDouble("v")), std::signbit(value));
  }
}

TEST(JsonWrapperTest, NonFiniteDoublesAreRefusedWhereWritten)
{
  using limits = std::numeric_limits<double>;
  JsonWrapper json;
  json.init();
  json.setDouble("kept", 2.5);
  // The sign of a NaN is dropped from the message, while that of an infinity is kept.
  const std::pair<double, std::string> values[] = {{limits::quiet_NaN(), "nan"},
                                                   {-limits::quiet_NaN(), "nan"},
                                                   {limits::infinity(), "inf"},
                                                   {-limits::infinity(), "-inf"}};
  for (const auto& [value, text] : values) {
    SCOPED_TRACE(text);
    EXPECT_EQ(messageOf<std::invalid_argument>([&, v = value] { json.setDouble("a.b", v); }),
              "JsonWrapper::setDouble: the value for key \"a.b\" is " + text +
                  ", which JSON cannot hold as a number");
    // The refusal also has to protect a key that already holds a number, not just stop a new path
    // from being created.
    EXPECT_THROW(json.setDouble("kept", value), std::invalid_argument);
  }
  // Nothing was written: no node on the path, the earlier value kept.
  EXPECT_EQ(json.toString(), "{\"kept\":\"2.5\"}\n");
  EXPECT_EQ(json.getDouble("kept"), 2.5);
}

TEST(JsonWrapperTest, GettersFailWithThePropertyTreeErrors)
{
  const JsonWrapper json = loaded("{\"x\": \"3.5\", \"b\": \"1\", \"n\": \"nan\", "
                                  "\"big\": \"1e400\", \"odd\": \"\\u0001\\u00ff\"}");
  // A missing key raises ptree_bad_path, whereas a key whose text does not convert raises
  // ptree_bad_data.
  EXPECT_THROW(json.getInt("missing"), boost::property_tree::ptree_bad_path);
  EXPECT_TRUE(json.getBool("b")) << "1 reads as true";
  // Conversion failures name the key and the text, escaped where not printable.
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { json.getInt("x"); },
       "conversion of data to type \"i\" failed: key \"x\" holds \"3.5\""},
      {[&] { json.getDouble("n"); },
       "conversion of data to type \"d\" failed: key \"n\" holds \"nan\""},
      {[&] { json.getDouble("big"); },
       "conversion of data to type \"d\" failed: key \"big\" holds \"1e400\""},
      {[&] { json.getBool("odd"); },
       "conversion of data to type \"b\" failed: key \"odd\" holds \"\\x01\\xC3\\xBF\""},
  };
  // The type letters in these messages match the typeid names that GCC and Clang give int, double
  // and bool, so the expected text depends on the compiler. 1e400 fails because it is beyond the
  // largest double, about 1.8e308.
  for (const auto& [access, message] : failures)
    EXPECT_EQ(messageOf<boost::property_tree::ptree_bad_data>(access), message);
}

TEST(JsonWrapperTest, IntArraysFromSettersOrJsonArrays)
{
  JsonWrapper json;
  json.init();
  json.setIntArray("v", {4, 5});
  // Elements written by the setter are stored under their index as key, so they can be reached by
  // path.
  EXPECT_TRUE(json.doesKeyExist("v.0"));
  EXPECT_TRUE(json.doesKeyExist("v.1"));
  EXPECT_EQ(json.getIntArray("v"), (std::vector<int>{4, 5}));
  EXPECT_EQ(loaded("{\"v\": [4, 5]}").getIntArray("v"), (std::vector<int>{4, 5}));
  // Elements that do not convert are skipped without an error. The result can therefore be shorter
  // than the array, and positions after a skipped element shift down.
  EXPECT_EQ(loaded("{\"v\": [1, \"x\", 2]}").getIntArray("v"), (std::vector<int>{1, 2}));
  EXPECT_EQ(loaded("{\"v\": [0.5, \"x\", 2]}").getDoubleArray("v"),
            (std::vector<double>{0.5, 2.0}));

  // An empty array leaves no node behind, so reading it back is an error and not an empty vector.
  // Callers that may store an empty list have to check for the key first.
  json.setIntArray("empty", {});
  EXPECT_FALSE(json.doesKeyExist("empty"));
  EXPECT_EQ(messageOf([&] { json.getIntArray("empty"); }),
            "No subtree exists under the specified key: empty");
}

TEST(JsonWrapperTest, SubtreeTypedAccess)
{
  const JsonWrapper json = loaded(
      "{\"o\": {\"i\": 2, \"d\": 2.5, \"t\": true, \"s\": \"w\"}, \"list\": [{\"k\": 1}, {\"k\": 2}]}");
  const JsonSubtree o = json.getRoot().getChild("o");
  EXPECT_EQ(o.getInt("i"), 2);
  EXPECT_EQ(o.getDouble("d"), 2.5);
  EXPECT_TRUE(o.getBool("t"));
  EXPECT_EQ(o.getString("s"), "w");
  // The checks ask whether the text converts, not which JSON type was written: 2.5 is no integer,
  // but the integer 2 is also a double.
  EXPECT_FALSE(o.doesIntExist("d"));
  EXPECT_TRUE(o.doesDoubleExist("i"));
  EXPECT_FALSE(o.doesBoolExist("s"));
  EXPECT_TRUE(o.doesStringExist("s"));
  EXPECT_FALSE(o.doesChildExist("zz"));
  EXPECT_EQ(o.getAllKeys(), (std::vector<std::string>{"i", "d", "t", "s"}));

  struct Failure
  {
    std::function<void()> access;
    std::string message;
  };
  // A missing key and a value of the wrong kind give the same message, which names the type asked
  // for. In "i.x" the path runs through a leaf that has no children.
  const std::vector<Failure> failures{
      {[&] { o.getInt("d"); }, "No integer exists under the specified key: d"},
      {[&] { o.getDouble("s"); }, "No double exists under the specified key: s"},
      {[&] { o.getBool("i.x"); }, "No Boolean exists under the specified key: i.x"},
      {[&] { o.getString("zz"); }, "No string exists under the specified key: zz"},
      {[&] { o.getChild("zz"); }, "No subtree exists under the specified key: zz"},
      {[&] { o.getArrayChild("zz"); }, "No subtree exists under the specified key: zz"},
  };
  for (const Failure& f : failures)
    EXPECT_EQ(messageOf<std::runtime_error>(f.access), f.message);

  const auto list = json.getRoot().getArrayChild("list");
  // Stops the test here on a wrong size, so that list[1] below cannot read past the end.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].getInt("k"), 2);
}

TEST(JsonWrapperTest, IntMapFlattensIntegerLeaves)
{
  const JsonWrapper json =
      loaded("{\"a\": 1, \"b\": {\"c\": 2, \"d\": \"hello\"}, \"e\": [5, 6]}");
  // Nested keys are joined with dots. The text "hello" is left out, and so is the array, although
  // its elements are integers.
  EXPECT_EQ(json.getAsIntMap(), (std::map<std::string, int64_t>{{"a", 1}, {"b.c", 2}}));
}

TEST(JsonWrapperTest, LoadParsesOrFailsKeepingTheTree)
{
  JsonWrapper json = loaded("{\"z\": 1, \"a\": 2}");
  // Keys keep the order of the document; sorting would put "a" first.
  EXPECT_EQ(json.getAllKeys(), (std::vector<std::string>{"z", "a"}));
  const std::string text = "{\"k\": 7} trailing garbage";
  // The first 8 characters are exactly {"k": 7}, so the parser must stop at the given length and
  // not at the terminating null.
  json.load(text.c_str(), 8);
  EXPECT_EQ(json.getInt("k"), 7);

  EXPECT_THROW(json.load("{\"k\": "), boost::property_tree::json_parser_error);
  // The tree from the last good load survives the failed one.
  EXPECT_EQ(json.toString(), "{\"k\":\"7\"}\n");

  JsonWrapper fresh;
  EXPECT_THROW(fresh.load("["), boost::property_tree::json_parser_error);
  // A failed first load must not leave the wrapper looking initialised.
  EXPECT_FALSE(fresh.isInitialized());
}

TEST(JsonWrapperTest, BinaryFormIsOneBoundedString)
{
  JsonWrapper json;
  json.init();
  json.setInt("n", 1);
  std::stringstream stream;
  json.writeToBinary(stream);
  JsonWrapper copy;
  copy.loadFromBinary(stream);
  EXPECT_EQ(copy.getInt("n"), 1);

  // The value alone takes 10240 characters, and the key and punctuation make the written text
  // longer still. Writing succeeds; the size is refused on reading.
  json.setString("long", std::string(10240, 'x'));
  std::stringstream tooLong;
  json.writeToBinary(tooLong);
  // Compares just the start of the message, so the sizes that follow need not be repeated here.
  EXPECT_TRUE(messageOf([&] { copy.loadFromBinary(tooLong); })
                  .starts_with("Input stream is corrupt.\nAttempting to load from stream a "
                               "string of size "));

  // str() returns the whole buffer even though the earlier load has read from it, so this takes
  // the first 10 bytes of the complete record.
  std::stringstream truncated(stream.str().substr(0, 10));
  EXPECT_THROW(copy.loadFromBinary(truncated), std::runtime_error);

  // Bytes that hold no valid JSON leave the loaded tree in place.
  std::stringstream malformed;
  // The string itself is written correctly, so reading it succeeds and the failure comes from the
  // JSON parser.
  BinIoUtils::writeString(malformed, "{\"n\": ");
  EXPECT_THROW(copy.loadFromBinary(malformed), boost::property_tree::json_parser_error);
  EXPECT_EQ(copy.getInt("n"), 1);
}

TEST(JsonWrapperTest, NestingPastTheLimitIsRefusedBeforeParsing)
{
  const int limit = JsonWrapper::MAX_NESTING_DEPTH;
  const std::string manyOpen(50000, '[');
  struct Case
  {
    const char* name;
    std::string text;
    int refusedAtLine; // 0: accepted
  };
  const std::vector<Case> cases = {
      {"arrays under the limit", nestedArrays(limit - 1), 0},
      {"arrays at the limit", nestedArrays(limit), 0},
      {"arrays past the limit", nestedArrays(limit + 1), 1},
      {"objects at the limit", nestedObjects(limit), 0},
      {"objects past the limit", nestedObjects(limit + 1), 1},
      {"objects in arrays past the limit", "[" + nestedObjects(limit) + "]", 1},
      {"100 KB of brackets", manyOpen + std::string(50000, ']'), 1},
      {"brackets never closed", manyOpen, 1},
      {"the line where the limit is passed", "[\n\n" + nestedArrays(limit) + "\n]", 3},
      // Brackets inside strings are text, whatever they are.
      {"open brackets in a string", "{\"s\": \"" + manyOpen + "\"}", 0},
      {"after an escaped quote", "{\"s\": \"\\\"" + manyOpen + "\"}", 0},
      {"closing brackets in a string", nestedArrays(limit + 1, "\"" + std::string(500, ']') + "\""),
       1},
      // An escaped backslash leaves the quote after it to end the string.
      {"after an escaped backslash", "[\"\\\\\"," + nestedArrays(limit) + "]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with a known tree, so that replacing and keeping can be told apart.
    JsonWrapper json = loaded("{\"kept\": 1}");
    if (c.refusedAtLine == 0) {
      EXPECT_NO_THROW(json.load(c.text));
      // An accepted load replaces the whole tree; the old keys are not merged in.
      EXPECT_FALSE(json.doesKeyExist("kept"));
      continue;
    }
    EXPECT_EQ(messageOf<boost::property_tree::json_parser_error>([&] { json.load(c.text); }),
              "<unspecified file>(" + std::to_string(c.refusedAtLine) +
                  "): objects and arrays nest deeper than " + std::to_string(limit) + " levels");
    EXPECT_EQ(json.getInt("kept"), 1);
  }
  // Brackets in a string are not just tolerated: all 50000 come back unchanged.
  EXPECT_EQ(loaded("{\"s\": \"" + manyOpen + "\"}").getString("s"), manyOpen);

  // Every way in is bounded alike.
  const std::string deep = nestedArrays(limit + 1);
  // One wrapper is enough for all three loads, since each must fail and leave "kept" in place for
  // the next.
  JsonWrapper json = loaded("{\"kept\": 1}");
  std::istringstream stream(deep);
  std::stringstream binary;
  BinIoUtils::writeString(binary, deep);
  const std::vector<std::function<void()>> loads = {
      [&] { json.load(stream); },
      [&] { json.load(deep.c_str(), static_cast<int>(deep.size())); },
      [&] { json.loadFromBinary(binary); },
  };
  for (const auto& load : loads) {
    EXPECT_THROW(load(), boost::property_tree::json_parser_error);
    EXPECT_EQ(json.getInt("kept"), 1);
  }
}
