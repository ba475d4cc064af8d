#ifndef VOSTRINE_HEBASE_UTILS_JSONSUBTREE_H
#define VOSTRINE_HEBASE_UTILS_JSONSUBTREE_H

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace vostrine {

/// A read-only view of one node of a tree owned by a JsonWrapper. Valid while
/// that tree lives and the node is not removed. Keys are dotted paths; each
/// step selects the first child of that key, and the empty key the node itself.
class JsonSubtree
{
public:
  explicit JsonSubtree(const boost::property_tree::ptree& node) : node(&node) {}

  /// Fails with "No subtree exists under the specified key: <key>" when absent.
  JsonSubtree getChild(const std::string& key) const;
  bool doesChildExist(const std::string& key) const;

  /// One view per child of the node at the key, whatever the children's keys.
  std::vector<JsonSubtree> getArrayChild(const std::string& key) const;

  /// The elements of the array at the key whose text converts; others are skipped.
  std::vector<int> getIntArray(const std::string& key) const;
  std::vector<double> getDoubleArray(const std::string& key) const;

  bool doesIntExist(const std::string& key) const;
  bool doesDoubleExist(const std::string& key) const;
  bool doesBoolExist(const std::string& key) const;
  bool doesStringExist(const std::string& key) const;

  int getInt(const std::string& key) const;
  double getDouble(const std::string& key) const;
  bool getBool(const std::string& key) const;
  std::string getString(const std::string& key) const;

  /// The keys of this node's children, in order.
  std::vector<std::string> getAllKeys() const;

private:
  const boost::property_tree::ptree* node;

  template <typename T>
  bool doesValueExist(const std::string& key) const;
  template <typename T>
  T getValue(const std::string& key, const std::string& missingMessage) const;
  template <typename T>
  std::vector<T> getArray(const std::string& key) const;
};

} // namespace vostrine

#endif
