#ifndef VOSTRINE_HEBASE_MTILE_H
#define VOSTRINE_HEBASE_MTILE_H

#include "hebase/Tile.h"
#include "hebase/impl/AbstractMessage.h"

#include <complex>
#include <memory>
#include <vector>

namespace vostrine {

class HeContext;

/// The message tile: unencoded complex slot values owning one message. Most
/// tile operations are refused with "not implemented", saving and loading
/// among them. Copies copy the values; moves take the message, and a
/// moved-from tile refuses everything but destruction and assignment.
class MTile : public Tile
{
  std::shared_ptr<AbstractMessage> impl;

public:
  explicit MTile(const HeContext& he);
  MTile(const MTile& src);
  MTile(MTile&& src) noexcept;
  MTile& operator=(const MTile& src);
  MTile& operator=(MTile&& src) noexcept;
  ~MTile() override = default;

  /// At most the context's slot count of values.
  void set(std::vector<std::complex<double>> vals);

  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;
  /// The number of values set.
  int slotCount() const override;

  const AbstractMessage& getAbstractMessage() const { return message(); }

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "MTile"; }
  Tile* clone() const override;
  std::shared_ptr<Tile> cloneShared() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void addTo(CTile& res) const override;
  void addToRaw(CTile& res) const override;
  void subFrom(CTile& res) const override;
  void subFromRaw(CTile& res) const override;
  void multiplyToRaw(CTile& res) const override;
  void multiplyTo(CTile& res) const override;
  void rotate(int n) override;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  AbstractMessage& message() const;
  /// A copy of the message; only VectorMessage can be copied.
  static std::shared_ptr<AbstractMessage> copyMessage(const AbstractMessage& src);
};

} // namespace vostrine

#endif
