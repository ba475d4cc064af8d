/*
 * Checks shapes given as int vectors and converts them to uBLAS extents, element counts or text.
 * The refusals build their messages with shapeToString, passing -1 as the wildcard where a real
 * shape is printed.
 */
#include "math/TensorUtils.h"

#include <limits>
#include <stdexcept>

namespace vostrine {

TensorUtils::Extents TensorUtils::getExtents(const std::vector<int>& shape)
{
  std::vector<std::size_t> sizes;
  sizes.reserve(shape.size());
  for (int s : shape) {
    // A sign-extended negative size would wrap the element count.
    if (s < 0)
      throw std::invalid_argument("Negative dimension size in shape " + shapeToString(shape, -1));
    sizes.push_back(static_cast<std::size_t>(s));
  }
  return Extents(sizes);
}

TensorUtils::Extents TensorUtils::toExtents(const std::vector<int>& shape)
{
  return getExtents(shape);
}

int TensorUtils::loadedElementCount(const std::vector<int>& shape)
{
  const auto corrupt = [&](const std::string& problem) {
    return std::runtime_error("Input stream is corrupt: a tensor of shape " +
                              shapeToString(shape, -1) + " " + problem);
  };
  // An empty shape keeps the count 1, and a single dimension of size 0 gives 0.
  long long count = 1;
  for (int s : shape) {
    if (s < 0)
      throw corrupt("has a negative size");
    if (s == 0 && shape.size() >= 2)
      throw corrupt("has a size 0 at order " + std::to_string(shape.size()));
    count *= s;
    // Tested after each factor, so the product of two values within int range is the largest that
    // long long must hold.
    if (count > std::numeric_limits<int>::max())
      throw corrupt("has more than " + std::to_string(std::numeric_limits<int>::max()) +
                    " elements");
  }
  return static_cast<int>(count);
}

void TensorUtils::assertShapeEquals(const std::vector<int>& expected,
                                    const std::vector<int>& actual,
                                    int wildcard)
{
  bool matches = expected.size() == actual.size();
  // The first mismatch ends the loop, and shapes of different length never enter it, so actual[i]
  // stays in range.
  for (size_t i = 0; matches && i < expected.size(); ++i)
    matches = expected[i] == wildcard || expected[i] == actual[i];
  if (!matches)
    throw std::runtime_error("Expecting shape " + shapeToString(expected, wildcard) +
                             " but found " + shapeToString(actual, -1));
}

// With wildcard -1, {2,-1} gives "[2,any]" and an empty shape gives "[]".
std::string TensorUtils::shapeToString(const std::vector<int>& shape, int wildcard)
{
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      text += ",";
    text += shape[i] == wildcard ? "any" : std::to_string(shape[i]);
  }
  return text + "]";
}

} // namespace vostrine
