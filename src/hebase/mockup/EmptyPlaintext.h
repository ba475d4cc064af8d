#ifndef VOSTRINE_HEBASE_MOCKUP_EMPTYPLAINTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_EMPTYPLAINTEXT_H

#include "hebase/mockup/TrackingPlaintext.h"

#include <memory>

namespace vostrine {

class EmptyContext;

/// A plaintext of the empty backend: a chain index and a device. Unlike a
/// ciphertext's, its chain index may rise. Saved as the stored chain index.
class EmptyPlaintext : public TrackingPlaintext
{
public:
  explicit EmptyPlaintext(const EmptyContext& he);
  EmptyPlaintext(const EmptyPlaintext& src) = default;
  ~EmptyPlaintext() override = default;

  /// A copy; nothing counted.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// With explicit chain indexes, the chain index must lie in 0 .. top.
  using AbstractPlaintext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  /// -1 when the context does not support explicit chain indexes.
  int getChainIndex() const override;

  /// The scale is not stored: getScale() is always 1.0.
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

private:
  const EmptyContext& emptyHe;
};

} // namespace vostrine

#endif
