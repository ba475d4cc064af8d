#ifndef VOSTRINE_MATH_TILETENSOR_BITWISEEVALUATOR_H
#define VOSTRINE_MATH_TILETENSOR_BITWISEEVALUATOR_H

#include <memory>

namespace vostrine {

class HeContext;

/// An evaluator of binary tile functions: its const members of the form
///   CTile f(const CTile&, const CTile&) const
/// are applied to tile pairs (CTileTensor::applyBitwiseMethod), possibly from
/// several threads at once. Copies share the evaluator's state.
///
/// Subclasses add such members and override clone(), so that a copy made
/// through a base reference keeps their type.
class BitwiseEvaluator
{
public:
  explicit BitwiseEvaluator(const HeContext& he);
  BitwiseEvaluator(const BitwiseEvaluator&) = default;
  BitwiseEvaluator& operator=(const BitwiseEvaluator&) = default;
  virtual ~BitwiseEvaluator();

  /// A copy of the same dynamic type sharing this evaluator's state. A
  /// subclass that does not override it is refused (std::logic_error).
  virtual std::shared_ptr<const BitwiseEvaluator> clone() const;

  const HeContext& getHeContext() const;
  /// Whether other shares this evaluator's state, as copies do.
  bool sharesStateWith(const BitwiseEvaluator& other) const;

private:
  struct State;
  std::shared_ptr<const State> state;
};

} // namespace vostrine

#endif
