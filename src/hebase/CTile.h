#ifndef VOSTRINE_HEBASE_CTILE_H
#define VOSTRINE_HEBASE_CTILE_H

#include "hebase/Tile.h"
#include "hebase/impl/AbstractCiphertext.h"

#include <complex>
#include <iostream>
#include <memory>
#include <string>

namespace vostrine {

class HeContext;
class PTile;

/// The ciphertext tile: owns one backend ciphertext and makes the operands of
/// each operation fit before handing it over. Depending on the context it
/// bootstraps an operand that has come down to the bootstrapping chain index,
/// lowers the operand with the higher chain index, re-encodes a plaintext that
/// lies below the ciphertext's chain index, and lets the backend replace a
/// transparent result by an encrypted one.
///
/// Copies clone the ciphertext; moves take it. A moved-from tile holds no
/// ciphertext: isEmpty() is true and every other operation throws
/// std::logic_error until a tile is assigned to it.
class CTile : public Tile
{
  friend class CTileRotations;

  std::shared_ptr<AbstractCiphertext> impl;

public:
  explicit CTile(const HeContext& he);
  CTile(const CTile& src);
  CTile(CTile&& src) noexcept;
  CTile& operator=(const CTile& src);
  CTile& operator=(CTile&& src) noexcept;
  ~CTile() override = default;

  // ----- Saved object -----

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  std::string getClassNameImpl() const override { return "CTile"; }

  // ----- Tile -----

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

  /// As r.add(*this), r.addRaw(*this), r.sub(*this), r.subRaw(*this),
  /// r.multiply(*this), r.multiplyRaw(*this).
  void addTo(CTile& r) const override;
  void addToRaw(CTile& r) const override;
  void subFrom(CTile& r) const override;
  void subFromRaw(CTile& r) const override;
  void multiplyToRaw(CTile& r) const override;
  void multiplyTo(CTile& r) const override;

  /// Slot i receives the value of slot i + n; n is reduced modulo the slot
  /// count with its sign kept, and 0 does nothing.
  void rotate(int n) override;

  // ----- Backend access -----

  const HeContext& getHeContext() const;
  AbstractCiphertext& getAbstractCiphertext();
  const AbstractCiphertext& getAbstractCiphertext() const;
  /// The tile's own backend object (not a copy).
  std::shared_ptr<AbstractCiphertext> getImpl() const;

  // ----- Ciphertext operations -----

  void add(const CTile& o);
  void addRaw(const CTile& o);
  void sub(const CTile& o);
  void subRaw(const CTile& o);
  void multiply(const CTile& o);
  void multiplyRaw(const CTile& o);
  CTile getMultiply(const CTile& o) const;

  void addPlain(const PTile& p);
  void addPlainRaw(const PTile& p);
  void subPlain(const PTile& p);
  void subPlainRaw(const PTile& p);
  void multiplyPlain(const PTile& p);
  void multiplyPlainRaw(const PTile& p);

  /// The ciphertext or plaintext operation by the kind of t.
  void addTile(const Tile& t);
  void addTileRaw(const Tile& t);
  void subTile(const Tile& t);
  void subTileRaw(const Tile& t);
  void multiplyTile(const Tile& t);
  void multiplyTileRaw(const Tile& t);

  void square();
  void squareRaw();

  void addScalar(int scalar);
  void addScalar(double scalar);
  /// A value with imaginary part exactly 0 takes the double form.
  void addScalar(const std::complex<double>& scalar);

  /// Never bootstraps.
  void multiplyScalar(int scalar);
  /// An integer value in the int range takes the integer form, which does not
  /// bootstrap.
  void multiplyScalar(double scalar);
  /// A value with imaginary part exactly 0 takes the double form.
  void multiplyScalar(const std::complex<double>& scalar);
  void multiplyScalarRaw(double scalar);
  void multiplyScalarRaw(const std::complex<double>& scalar);

  void conjugate();
  void conjugateRaw();
  CTile getConjugate() const;
  void negate();
  void multiplyImaginaryUnit();
  void nullifyImaginaryPart();
  void multiplyByChangingScale(double factor);
  void relinearize();
  void rescale();
  void rescaleRaw();
  int getSize() const;
  bool isEmpty() const;

  /// Every slot gets the sum of all slots.
  void innerSum();
  void innerSum(int rot1, int rot2, bool reverse);
  void sumExpBySquaringLeftToRight(int n);
  void sumExpBySquaringRightToLeft(int n);

  /// Zeroes the last n slots by multiplying with a mask.
  void clearLastNSlots(int n);

  // ----- Out-of-place forms -----
  // Each returns a new tile holding what the in-place form of the same name
  // would leave in this one, which stays as it is: the alignment of chain
  // indexes, automatic bootstrapping and the encryption of a transparent
  // result included. The backend writes the result straight from the
  // operands, unless this tile must change first (bootstrapped, or lowered
  // to the operand's chain index): then a copy of it does.

  CTile getAdd(const CTile& o) const;
  CTile getAddRaw(const CTile& o) const;
  CTile getSub(const CTile& o) const;
  CTile getSubRaw(const CTile& o) const;
  CTile getMultiplyRaw(const CTile& o) const;

  CTile getAddPlain(const PTile& p) const;
  CTile getAddPlainRaw(const PTile& p) const;
  CTile getSubPlain(const PTile& p) const;
  CTile getSubPlainRaw(const PTile& p) const;
  CTile getMultiplyPlain(const PTile& p) const;
  CTile getMultiplyPlainRaw(const PTile& p) const;

  /// The ciphertext or plaintext form by the kind of t, as addTile and its
  /// kin.
  CTile getAddTile(const Tile& t) const;
  CTile getAddTileRaw(const Tile& t) const;
  CTile getSubTile(const Tile& t) const;
  CTile getSubTileRaw(const Tile& t) const;
  CTile getMultiplyTile(const Tile& t) const;
  CTile getMultiplyTileRaw(const Tile& t) const;

  /// For each output o, the sum over j of inputs[j] times
  /// weights[o * inputs.size() + j], raw, as products by getMultiplyTileRaw
  /// added with add give it, where the backend sums such products at once
  /// (AbstractCiphertext::sumsPlainProductsAtOnce): inputs of one context at
  /// one chain index, weights at it or above (lowered on copies as products
  /// lower them). Empty otherwise: the caller's loop then gives the sums.
  static std::vector<CTile> getPlainProductSumsRaw(const std::vector<const CTile*>& inputs,
                                                   const std::vector<const PTile*>& weights,
                                                   bool parallel);

  /// For each output o, the sum over j of inputs[j] times
  /// weights[o * inputs.size() + j], raw, as products by getMultiplyRaw added
  /// with add give it, where the backend sums such products at once
  /// (AbstractCiphertext::sumsProductsAtOnce): operands of one context at one
  /// chain index, none due for automatic bootstrapping. Empty otherwise: the
  /// caller's loop then gives the sums.
  static std::vector<CTile> getProductSumsRaw(const std::vector<const CTile*>& inputs,
                                              const std::vector<const CTile*>& weights,
                                              bool parallel);

  CTile getSquare() const;
  CTile getSquareRaw() const;
  CTile getNegate() const;
  CTile getRescale() const;
  CTile getAddScalar(double scalar) const;
  CTile getAddScalar(const std::complex<double>& scalar) const;
  CTile getMultiplyScalar(int scalar) const;
  CTile getMultiplyScalarRaw(double scalar) const;

  void bootstrap();

  /// Throws when the scale differs from targetScale (the context's accurate
  /// scale of the chain index when negative) beyond errorEpsilon, warns on
  /// standard output beyond warnEpsilon, and with fix sets targetScale.
  void assertCorrectScale(const std::string& message = "",
                          double warnEpsilon = 1e-20,
                          double errorEpsilon = 1e-10,
                          bool fix = true,
                          double targetScale = -1);

  /// When the context requires equal chain indexes: lowers this tile in place
  /// when o is lower, or returns a copy of o lowered to this tile's chain
  /// index when o is higher. Empty when o itself is to be used.
  std::shared_ptr<CTile> makeChainIndexesEqual(const CTile& o);

  /// A plaintext below this tile is re-encoded at its chain index; one above
  /// it is lowered on a copy when the context requires equal chain indexes.
  /// Empty when p itself is to be used. This tile never changes.
  std::shared_ptr<PTile> makeChainIndexesEqual(const PTile& p);

  /// Under automatic bootstrapping, bootstraps this tile in place when it is
  /// at the bootstrapping chain index, and returns a bootstrapped copy of o
  /// when o is. Empty when o itself is to be used.
  std::shared_ptr<CTile> handleAutomaticBs(const CTile& o);
  void handleAutomaticBs();

protected:
  /// Replaces a transparent ciphertext by an encrypted one, then writes the
  /// backend body.
  void saveImpl(std::ostream& out) const override;
  /// Reads into a fresh ciphertext; the tile keeps its old one when the
  /// backend or the stream fails.
  void loadImpl(std::istream& in) override;
  /// An uninitialised context is refused before the header is read.
  void validateLoadTarget() const override;

private:
  /// Takes the backend ciphertext that an operation made.
  explicit CTile(std::shared_ptr<AbstractCiphertext> made);

  AbstractCiphertext& cipher() const;
  bool needsAutomaticBs(const CTile& t) const;
  /// Whether makeChainIndexesEqual(o) lowers this tile.
  bool lowersFor(const CTile& o) const;
  /// o lowered to this tile's chain index, on a copy, where the context
  /// requires equal chain indexes and o is higher; empty otherwise.
  std::shared_ptr<CTile> loweredToThis(const CTile& o) const;
  /// makeChainIndexesEqual(p), which leaves this tile as it is.
  std::shared_ptr<PTile> plainAtThisChainIndex(const PTile& p) const;

  using CipherOp = void (AbstractCiphertext::*)(const AbstractCiphertext&);
  using PlainOp = void (AbstractCiphertext::*)(const AbstractPlaintext&);
  void applyAligned(const CTile& o, CipherOp op);
  void applyBootstrappedAligned(const CTile& o, CipherOp op);
  void applyPlainAligned(const PTile& p, PlainOp op);
  /// Automatic bootstrapping of this first, as before a multiplication.
  void applyBootstrappedPlainAligned(const PTile& p, PlainOp op);

  using CipherResult =
      std::shared_ptr<AbstractCiphertext> (AbstractCiphertext::*)(const AbstractCiphertext&) const;
  using PlainResult =
      std::shared_ptr<AbstractCiphertext> (AbstractCiphertext::*)(const AbstractPlaintext&) const;
  /// The out-of-place form of applyAligned (applyBootstrappedAligned when
  /// bootstraps): result, or op on a copy of this tile where this tile
  /// changes before the operation.
  CTile resultAligned(const CTile& o, CipherOp op, CipherResult result, bool bootstraps) const;
  CTile resultPlainAligned(const PTile& p, PlainOp op, PlainResult result, bool bootstraps) const;
  /// cipherForm or plainForm by the kind of t; another kind is refused as
  /// its dispatch refuses it.
  CTile resultByKind(const Tile& t,
                     CTile (CTile::*cipherForm)(const CTile&) const,
                     CTile (CTile::*plainForm)(const PTile&) const,
                     void (Tile::*dispatch)(CTile&) const) const;
};

} // namespace vostrine

#endif
