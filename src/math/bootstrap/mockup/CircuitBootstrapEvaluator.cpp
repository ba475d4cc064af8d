/*
 * Stands in for bootstrapping on a context that records a circuit: no slot values are computed
 * here. A call gives the ciphertexts new ids and the target chain index, then logs a node that
 * links the old ids to the new ones. The constructor settles the target chain index, which both
 * operations then read from the config.
 */
#include "math/bootstrap/mockup/CircuitBootstrapEvaluator.h"

#include "circuit/NodeKinds.h"
#include "hebase/CTile.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"

#include <stdexcept>
#include <string>

namespace vostrine {

CircuitBootstrapEvaluator::CircuitBootstrapEvaluator(const CircuitContext& ctx,
                                                     const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(ctx, config)
{
  always_assert(he.getTraits().getSupportsCKKSBootstrapping());
  const int target = ctx.getChainIndexAfterBootstrapping();
  // With a context target of 9, a config value of -1 becomes 9, 9 is accepted and 8 throws.
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex = target;
  else if (this->config.targetChainIndex != target)
    throw std::invalid_argument("The given BootstrapConfig specifies a target chain index of " +
                                std::to_string(this->config.targetChainIndex) +
                                ", while the target chain index of the given CircuitContext is " +
                                std::to_string(target));
}

void CircuitBootstrapEvaluator::bootstrap(CTile& c) const
{
  TimerSection section("CircuitBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error("CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  auto& cc = dynamic_cast<CircuitCiphertext&>(*c.getImpl());
  const auto& ctx = dynamic_cast<const CircuitContext&>(he);
  // The old id must be read before setNewId replaces it; otherwise the node would name its own
  // output as its input.
  const uint64_t a = cc.getId();
  auto node = std::make_shared<circuit::BootstrapNode>(cc.setNewId());
  node->addInputId(a);
  cc.chainIndex = config.targetChainIndex;
  node->setChainIndex(cc.chainIndex);
  node->setDevice(cc.getCurrentDevice());
  ctx.logOperator(node);
}

void CircuitBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  TimerSection section("CircuitBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error("CircuitBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  const auto& ctx = dynamic_cast<const CircuitContext&>(he);
  auto& a = dynamic_cast<CircuitCiphertext&>(*c1.getImpl());
  auto& b = dynamic_cast<CircuitCiphertext&>(*c2.getImpl());
  const uint64_t a1 = a.getId();
  const uint64_t a2 = b.getId();
  // The node takes an id of its own because it has two outputs; in bootstrap the single output's
  // id serves as the node's id.
  auto node = std::make_shared<circuit::BootstrapRealNode>(ctx.takeNodeId());
  node->addInputId(a1);
  node->addInputId(a2);
  const uint64_t o1 = a.setNewId();
  const uint64_t o2 = b.setNewId();
  a.chainIndex = config.targetChainIndex;
  b.chainIndex = config.targetChainIndex;
  node->setChainIndex(a.chainIndex);
  // One node covers the pair, so chain index and device are recorded from the first ciphertext;
  // the chain index is the same for both.
  node->setDevice(a.getCurrentDevice());
  ctx.logMultiOutputsOperator(node, {o1, o2});
}

} // namespace vostrine
