/*
 * Reads typed values out of a Boost property tree through a pointer to one of its nodes, without
 * copying the tree. The scalar getters go through getValue, which asks doesValueExist first and
 * throws std::runtime_error if that fails. The array getters take views from getArrayChild and
 * convert them one by one.
 */
#include "hebase/utils/JsonSubtree.h"

#include <stdexcept>

namespace vostrine {

using boost::property_tree::ptree;

JsonSubtree JsonSubtree::getChild(const std::string& key) const
{
  const auto child = node->get_child_optional(key);
  if (!child)
    throw std::runtime_error("No subtree exists under the specified key: " + key);
  // The optional holds a reference into the tree, so the new view points at the tree's own node
  // and outlives this local.
  return JsonSubtree(*child);
}

bool JsonSubtree::doesChildExist(const std::string& key) const
{
  return static_cast<bool>(node->get_child_optional(key));
}

std::vector<JsonSubtree> JsonSubtree::getArrayChild(const std::string& key) const
{
  const JsonSubtree array = getChild(key);
  std::vector<JsonSubtree> elements;
  // Binding by reference matters: the views keep the address of child, and a copy would dangle
  // after its iteration. A node without children gives an empty vector.
  for (const auto& [childKey, child] : *array.node)
    elements.emplace_back(child);
  return elements;
}

template <typename T>
bool JsonSubtree::doesValueExist(const std::string& key) const
{
  try {
    const auto child = node->get_child_optional(key);
    // The node's text decides, not a JSON type: "3" converts to int and to double, "3.5" only to
    // double.
    return child && child->get_value_optional<T>().has_value();
  } catch (...) {
    return false;
  }
}

template <typename T>
T JsonSubtree::getValue(const std::string& key, const std::string& missingMessage) const
{
  // A missing node and text that does not convert end in the same message; past this check the
  // lookup below finds a convertible value.
  if (!doesValueExist<T>(key))
    throw std::runtime_error(missingMessage + key);
  return node->get_child(key).get_value<T>();
}

template <typename T>
std::vector<T> JsonSubtree::getArray(const std::string& key) const
{
  std::vector<T> values;
  for (const JsonSubtree& element : getArrayChild(key))
    if (element.doesValueExist<T>(""))
      values.push_back(element.node->get_value<T>());
  return values;
}

std::vector<int> JsonSubtree::getIntArray(const std::string& key) const
{
  return getArray<int>(key);
}

std::vector<double> JsonSubtree::getDoubleArray(const std::string& key) const
{
  return getArray<double>(key);
}

bool JsonSubtree::doesIntExist(const std::string& key) const { return doesValueExist<int>(key); }

bool JsonSubtree::doesDoubleExist(const std::string& key) const
{
  return doesValueExist<double>(key);
}

bool JsonSubtree::doesBoolExist(const std::string& key) const { return doesValueExist<bool>(key); }

// A node's data is already a string, so existence alone is enough.
bool JsonSubtree::doesStringExist(const std::string& key) const { return doesChildExist(key); }

int JsonSubtree::getInt(const std::string& key) const
{
  return getValue<int>(key, "No integer exists under the specified key: ");
}

double JsonSubtree::getDouble(const std::string& key) const
{
  return getValue<double>(key, "No double exists under the specified key: ");
}

bool JsonSubtree::getBool(const std::string& key) const
{
  return getValue<bool>(key, "No Boolean exists under the specified key: ");
}

std::string JsonSubtree::getString(const std::string& key) const
{
  return getValue<std::string>(key, "No string exists under the specified key: ");
}

std::vector<std::string> JsonSubtree::getAllKeys() const
{
  // Repeated keys appear repeatedly, and array elements contribute empty keys.
  std::vector<std::string> keys;
  for (const auto& [key, child] : *node)
    keys.push_back(key);
  return keys;
}

} // namespace vostrine
