/*
 * Gives an evaluator and its copies one immutable state, holding the context pointer; comparing
 * the state pointers tells whether two evaluators come from the same construction.
 */
#include "math/tiletensor/BitwiseEvaluator.h"

#include "hebase/HeContext.h"

#include <stdexcept>
#include <typeinfo>

namespace vostrine {

struct BitwiseEvaluator::State
{
  // Not owned: the context must outlive every evaluator that shares this state.
  const HeContext* he;
};

BitwiseEvaluator::BitwiseEvaluator(const HeContext& he)
    : state(std::make_shared<const State>(State{&he}))
{
  he.validateInit();
}

BitwiseEvaluator::~BitwiseEvaluator() = default;

std::shared_ptr<const BitwiseEvaluator> BitwiseEvaluator::clone() const
{
  // A base copy of a subclass would lose the members a method pointer names.
  if (typeid(*this) != typeid(BitwiseEvaluator))
    throw std::logic_error(std::string("BitwiseEvaluator subclass ") + typeid(*this).name() +
                           " must override clone()");
  return std::make_shared<const BitwiseEvaluator>(*this);
}

const HeContext& BitwiseEvaluator::getHeContext() const { return *state->he; }

// Compares pointers, so two evaluators built separately on one context do not match.
bool BitwiseEvaluator::sharesStateWith(const BitwiseEvaluator& other) const
{
  return state == other.state;
}

} // namespace vostrine
