#include "hebase/utils/JsonWrapper.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <boost/property_tree/json_parser.hpp>

#include <cmath>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vostrine {

using boost::property_tree::ptree;

namespace {

constexpr long long MAX_BINARY_JSON_LENGTH = 10240;

/// The property tree's parser recurses once per nested object or array, so
/// deep text would overflow the stack: it is refused here first, as a parse
/// error at the line where it passes the limit. Brackets inside strings do not
/// count.
void checkNestingDepth(const std::string& text)
{
  int depth = 0;
  unsigned long line = 1;
  bool inString = false;
  bool escaped = false; // the character after a backslash cannot end a string
  for (const char c : text) {
    if (c == '\n')
      ++line;
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > JsonWrapper::MAX_NESTING_DEPTH)
        throw boost::property_tree::json_parser_error(
            "objects and arrays nest deeper than " +
                std::to_string(JsonWrapper::MAX_NESTING_DEPTH) + " levels",
            "", line);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

} // namespace

void JsonWrapper::init() { tree = std::make_unique<ptree>(); }

void JsonWrapper::clear() { tree.reset(); }

void JsonWrapper::assertInitialized() const
{
  if (!isInitialized())
    throw std::runtime_error("This JsonWrapper object is not initialized");
}

ptree& JsonWrapper::initializedTree() const
{
  assertInitialized();
  return *tree;
}

void JsonWrapper::load(std::istream& in)
{
  // The parser reads the whole stream too; held here so that it can be checked first.
  load(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

void JsonWrapper::load(const std::string& text)
{
  checkNestingDepth(text);
  // Parsed aside, so that text which fails to parse leaves this wrapper as it was.
  auto parsed = std::make_unique<ptree>();
  std::istringstream in(text);
  boost::property_tree::read_json(in, *parsed);
  tree = std::move(parsed);
}

void JsonWrapper::load(const char* text, int length)
{
  if (length < 0)
    throw std::invalid_argument("JsonWrapper::load: negative text length " +
                                std::to_string(length));
  load(std::string(text, static_cast<size_t>(length)));
}

void JsonWrapper::print(std::ostream& out, bool pretty) const
{
  boost::property_tree::write_json(out, initializedTree(), pretty);
}

std::string JsonWrapper::toString() const
{
  std::ostringstream out;
  print(out, false);
  return out.str();
}

void JsonWrapper::writeToBinary(std::ostream& out) const
{
  BinIoUtils::writeString(out, toString());
}

void JsonWrapper::loadFromBinary(std::istream& in)
{
  load(BinIoUtils::readString(in, MAX_BINARY_JSON_LENGTH));
}

template <typename T>
T JsonWrapper::get(const std::string& key) const
{
  const ptree& node = initializedTree().get_child(key);
  try {
    return node.get_value<T>();
  } catch (const boost::property_tree::ptree_bad_data& e) {
    // The property tree's message names neither the key nor the text.
    const std::string where = ": key \"" + PrintUtils::escapeForMessage(key) + "\" holds \"" +
                              PrintUtils::escapeForMessage(node.data()) + "\"";
    throw boost::property_tree::ptree_bad_data(e.what() + where, node.data());
  }
}

template <typename T>
void JsonWrapper::set(const std::string& key, const T& value)
{
  initializedTree().put(key, value);
}

std::string JsonWrapper::getString(const std::string& key) const { return get<std::string>(key); }
int JsonWrapper::getInt(const std::string& key) const { return get<int>(key); }
int JsonWrapper::getDimInt(const std::string& key) const { return get<int>(key); }
int64_t JsonWrapper::getInt64(const std::string& key) const { return get<int64_t>(key); }
double JsonWrapper::getDouble(const std::string& key) const { return get<double>(key); }
bool JsonWrapper::getBool(const std::string& key) const { return get<bool>(key); }

std::vector<int> JsonWrapper::getIntArray(const std::string& key) const
{
  return getRoot().getIntArray(key);
}

std::vector<double> JsonWrapper::getDoubleArray(const std::string& key) const
{
  return getRoot().getDoubleArray(key);
}

JsonSubtree JsonWrapper::getRoot() const { return JsonSubtree(initializedTree()); }

void JsonWrapper::setString(const std::string& key, const std::string& value) { set(key, value); }
void JsonWrapper::setInt(const std::string& key, int value) { set(key, value); }
void JsonWrapper::setDimImt(const std::string& key, int value) { set(key, value); }
void JsonWrapper::setInt64(const std::string& key, int64_t value) { set(key, value); }
void JsonWrapper::setDouble(const std::string& key, double value)
{
  // JSON numbers have no NaN or infinities: their text would read back as no double.
  if (!std::isfinite(value))
    throw std::invalid_argument("JsonWrapper::setDouble: the value for key \"" +
                                PrintUtils::escapeForMessage(key) + "\" is " +
                                PrintUtils::doubleToMessage(value) +
                                ", which JSON cannot hold as a number");
  set(key, value);
}
void JsonWrapper::setBool(const std::string& key, bool value) { set(key, value); }

void JsonWrapper::setIntArray(const std::string& key, std::vector<int> values)
{
  for (size_t i = 0; i < values.size(); ++i)
    setInt(key + "." + std::to_string(i), values[i]);
}

bool JsonWrapper::doesKeyExist(const std::string& key) const
{
  return getRoot().doesChildExist(key);
}

std::vector<std::string> JsonWrapper::getAllKeys() const { return getRoot().getAllKeys(); }

std::map<std::string, int64_t> JsonWrapper::getAsIntMap() const
{
  return getAsIntMapRecursive(initializedTree(), "");
}

std::map<std::string, int64_t> JsonWrapper::getAsIntMapRecursive(const ptree& node,
                                                                 const std::string& prefix) const
{
  std::map<std::string, int64_t> result;
  for (const auto& [key, child] : node) {
    const std::string fullKey = prefix.empty() ? key : prefix + "." + key;
    if (!child.empty()) {
      // The first entry of a key wins.
      for (const auto& entry : getAsIntMapRecursive(child, fullKey))
        result.insert(entry);
      continue;
    }
    // Looked up as a path from this node, as the keys are written; a leaf
    // that is no integer (or an array element, whose empty key selects the
    // array itself) is skipped.
    try {
      if (const auto value = node.get_optional<int64_t>(key))
        result[fullKey] = *value;
    } catch (...) {
    }
  }
  return result;
}

std::ostream& operator<<(std::ostream& out, const JsonWrapper& json)
{
  json.print(out, true);
  return out;
}

} // namespace vostrine
