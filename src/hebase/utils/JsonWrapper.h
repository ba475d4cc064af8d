#ifndef VOSTRINE_HEBASE_UTILS_JSONWRAPPER_H
#define VOSTRINE_HEBASE_UTILS_JSONWRAPPER_H

#include "hebase/utils/JsonSubtree.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

/// Owns one JSON tree (string keys and string values) with typed access by
/// dotted key paths. Not initialised until init or a load; every access to a
/// wrapper without a tree fails with "This JsonWrapper object is not initialized".
/// Getters fail with the property tree's bad-path or bad-data errors; a
/// bad-data error also names the key and the text it could not convert.
class JsonWrapper
{
public:
  /// The deepest nesting of objects and arrays a loaded text may have.
  static constexpr int MAX_NESTING_DEPTH = 100;

  JsonWrapper() = default;
  JsonWrapper(const JsonWrapper&) = delete;
  JsonWrapper& operator=(const JsonWrapper&) = delete;
  JsonWrapper(JsonWrapper&&) noexcept = default;
  JsonWrapper& operator=(JsonWrapper&&) noexcept = default;
  ~JsonWrapper() = default;

  /// Discards any tree and starts a new empty one.
  void init();
  /// Discards the tree; not initialised afterwards.
  void clear();
  bool isInitialized() const { return tree != nullptr; }
  void assertInitialized() const;

  /// Each parses the whole text into a new tree that replaces any tree held. A
  /// parse failure, text nesting deeper than MAX_NESTING_DEPTH included, throws
  /// boost::property_tree::json_parser_error and leaves the wrapper as it was.
  void load(std::istream& in);
  void load(const std::string& text);
  void load(const char* text, int length);

  /// JSON text ending with a newline; indented when pretty.
  void print(std::ostream& out, bool pretty) const;
  /// The one-line text of print.
  std::string toString() const;

  /// The one-line text as one string of the binary primitives.
  void writeToBinary(std::ostream& out) const;
  /// Reads such a string (at most 10240 stored bytes) and loads it; on any
  /// failure the wrapper keeps its previous tree.
  void loadFromBinary(std::istream& in);

  std::string getString(const std::string& key) const;
  int getInt(const std::string& key) const;
  int getDimInt(const std::string& key) const;
  int64_t getInt64(const std::string& key) const;
  double getDouble(const std::string& key) const;
  bool getBool(const std::string& key) const;
  std::vector<int> getIntArray(const std::string& key) const;
  std::vector<double> getDoubleArray(const std::string& key) const;
  JsonSubtree getRoot() const;

  /// Setters create missing nodes along the path and replace existing text.
  void setString(const std::string& key, const std::string& value);
  void setInt(const std::string& key, int value);
  void setDimImt(const std::string& key, int value);
  void setDimInt(const std::string& key, int value) { setDimImt(key, value); }
  void setInt64(const std::string& key, int64_t value);
  /// 17 significant digits; NaN and infinities throw std::invalid_argument
  /// (naming the key) and change nothing.
  void setDouble(const std::string& key, double value);
  void setBool(const std::string& key, bool value);
  /// Elements go under key.0, key.1, ...; an empty vector writes nothing.
  void setIntArray(const std::string& key, std::vector<int> values);

  bool doesKeyExist(const std::string& key) const;
  /// The keys of the root's children, in order.
  std::vector<std::string> getAllKeys() const;

  /// The integer leaves of the tree by their full dotted paths.
  std::map<std::string, int64_t> getAsIntMap() const;
  std::map<std::string, int64_t> getAsIntMapRecursive(const boost::property_tree::ptree& node,
                                                     const std::string& prefix) const;

private:
  std::unique_ptr<boost::property_tree::ptree> tree;

  boost::property_tree::ptree& initializedTree() const;
  template <typename T>
  T get(const std::string& key) const;
  template <typename T>
  void set(const std::string& key, const T& value);
};

/// print with pretty true.
std::ostream& operator<<(std::ostream& out, const JsonWrapper& json);

} // namespace vostrine

#endif
