#ifndef VOSTRINE_MATH_TENSORITERATORTARGET_H
#define VOSTRINE_MATH_TENSORITERATORTARGET_H

#include <vector>

namespace vostrine {

/// Told of every index change of a TensorIterator it is attached to.
class TensorIteratorTarget
{
public:
  virtual ~TensorIteratorTarget() = default;

  /// Index dim of the driving iterator now has the given value.
  virtual void set(int dim, int value) = 0;

  /// set(i, indexes[i]) for every i, from 0 upward.
  void setIndexes(const std::vector<int>& indexes);

protected:
  /// Throws assert_error naming this unit and the given function when ok is
  /// false; the targets check their configuration through it.
  static void assertHolds(bool ok, const char* condition, const char* function);
};

} // namespace vostrine

/// An assertion of the iterator targets, reported under this unit's name.
#define VOSTRINE_TARGET_ASSERT(condition)                                        \
  ::vostrine::TensorIteratorTarget::assertHolds((condition), #condition, __func__)

#endif
