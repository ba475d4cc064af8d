#ifndef VOSTRINE_MATH_MULTIPLETENSORITERATORTARGET_H
#define VOSTRINE_MATH_MULTIPLETENSORITERATORTARGET_H

#include "math/TensorIteratorTarget.h"

#include <vector>

namespace vostrine {

/// Passes every index change to each of a list of targets, in the order they
/// were added. The targets are not owned; the caller keeps them alive.
class MultipleTensorIteratorTarget : public TensorIteratorTarget
{
public:
  MultipleTensorIteratorTarget() = default;

  void addTarget(TensorIteratorTarget& target) { targets.push_back(&target); }

  void set(int dim, int value) override;

private:
  std::vector<TensorIteratorTarget*> targets;
};

} // namespace vostrine

#endif
