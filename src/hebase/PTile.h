#ifndef VOSTRINE_HEBASE_PTILE_H
#define VOSTRINE_HEBASE_PTILE_H

#include "hebase/Tile.h"
#include "hebase/impl/AbstractPlaintext.h"

#include <iostream>
#include <memory>
#include <string>

namespace vostrine {

class HeContext;

/// The plaintext tile: one encoded, unencrypted vector of a context's slots,
/// owning one backend plaintext (or sharing it, see sharing()). Copies clone
/// the plaintext; moves take it.
/// A moved-from tile holds no plaintext and refuses every operation other
/// than destruction and assignment with std::logic_error.
class PTile : public Tile
{
  std::shared_ptr<AbstractPlaintext> impl;

public:
  explicit PTile(const HeContext& he);
  PTile(const PTile& src);
  PTile(PTile&& src) noexcept;
  PTile& operator=(const PTile& src);
  PTile& operator=(PTile&& src) noexcept;
  ~PTile() override = default;

  /// A tile that holds src's own plaintext, not a copy: a change to either
  /// shows in both. For operands that read one plaintext in many places.
  static PTile sharing(const PTile& src);

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  std::string getClassNameImpl() const override { return "PTile"; }

  Tile* clone() const override;
  std::shared_ptr<Tile> cloneShared() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;
  int slotCount() const override;

  /// res.addPlain(*this) and so on.
  void addTo(CTile& res) const override;
  void addToRaw(CTile& res) const override;
  void subFrom(CTile& res) const override;
  void subFromRaw(CTile& res) const override;
  void multiplyToRaw(CTile& res) const override;
  void multiplyTo(CTile& res) const override;

  /// n is reduced modulo the slot count with its sign kept; 0 does nothing.
  void rotate(int n) override;

  bool isAllZeroes() const;
  void multiplyPlain(const PTile& other);

  /// Writes this plaintext's values into out at another chain index, encoded
  /// with the encoder's default scale for it. This plaintext is unchanged.
  void reencode(PTile& out, int chainIndex) const;

  const HeContext& getHeContext() const;
  AbstractPlaintext& getAbstractPlaintext();
  const AbstractPlaintext& getAbstractPlaintext() const;
  /// The tile's own backend object (not a copy).
  std::shared_ptr<AbstractPlaintext> getImpl() const;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads into a fresh plaintext; the tile keeps its old one when the
  /// backend or the stream fails.
  void loadImpl(std::istream& in) override;
  /// An uninitialised context is refused before the header is read.
  void validateLoadTarget() const override;

private:
  explicit PTile(std::shared_ptr<AbstractPlaintext> impl);

  AbstractPlaintext& plain() const;
};

} // namespace vostrine

#endif
