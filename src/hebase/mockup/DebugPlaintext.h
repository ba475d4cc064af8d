#ifndef VOSTRINE_HEBASE_MOCKUP_DEBUGPLAINTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_DEBUGPLAINTEXT_H

#include "hebase/impl/AbstractPlaintext.h"

#include <memory>

namespace vostrine {

class DebugContext;

/// A plaintext of a debug context: one plaintext of each wrapped context.
class DebugPlaintext : public AbstractPlaintext
{
public:
  DebugPlaintext(const DebugContext& he,
                 std::shared_ptr<AbstractPlaintext> p1,
                 std::shared_ptr<AbstractPlaintext> p2);
  /// Deep-copies both halves.
  DebugPlaintext(const DebugPlaintext& src);
  ~DebugPlaintext() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// The body of p1, then that of p2.
  std::streamoff save(std::ostream& out) const override;
  /// Reads both halves into fresh plaintexts and installs them only when
  /// both loaded: a failed load leaves this plaintext as it was.
  std::streamoff load(std::istream& in) override;

  using AbstractPlaintext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

  const std::shared_ptr<AbstractPlaintext>& getP1() const { return p1; }
  const std::shared_ptr<AbstractPlaintext>& getP2() const { return p2; }

private:
  const DebugContext& debugContext;
  std::shared_ptr<AbstractPlaintext> p1;
  std::shared_ptr<AbstractPlaintext> p2;
};

} // namespace vostrine

#endif
