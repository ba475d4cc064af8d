#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H

#include "hebase/mockup/SlotValues.h"
#include "hebase/mockup/TrackingPlaintext.h"

#include <complex>
#include <iostream>
#include <memory>

namespace vostrine {

class MockupContext;
struct MockupSavedBody;

/// A mockup plaintext: its slot values (rawVals) in the clear, as complex
/// numbers of long double, with a chain index, a scale and a device.
class MockupPlaintext : public TrackingPlaintext
{
public:
  using Values = MockupValues;

  explicit MockupPlaintext(const MockupContext& he);
  MockupPlaintext(const MockupPlaintext& src) = default;
  ~MockupPlaintext() override = default;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// The layout of the mockup ciphertext body.
  std::streamoff save(std::ostream& out) const override;
  /// A count above 100000 or a truncated body fails and changes nothing.
  std::streamoff load(std::istream& in) override;

  using AbstractPlaintext::setChainIndex;
  /// Any chain index 0 to top (raising it too); nothing when the context has
  /// no explicit chain indexes.
  void setChainIndex(int ci) override;
  int getChainIndex() const override;

  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }

  int slotCount() const override;

  const Values& getRawVals() const { return rawVals; }
  const MockupContext& getMockupContext() const { return mockupHe; }

  /// The slot values; the encoder and the ciphertext read and write them.
  Values rawVals;

private:
  friend class MockupEncoder;
  friend struct MockupSavedBody;

  double scale = 1.0;
  const MockupContext& mockupHe;

  void updateSeenValues() const;
  const Values& valuesRef() const { return rawVals; }
  /// Exchanges chain index, scale and values with the body.
  void swapBody(MockupSavedBody& body);
};

} // namespace vostrine

#endif
