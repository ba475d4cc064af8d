#ifndef VOSTRINE_MATH_TILETENSOR_TTENCODER_H
#define VOSTRINE_MATH_TILETENSOR_TTENCODER_H

#include "math/tiletensor/LazyMode.h"

#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vostrine {

class ComplexTensor;
class CTileTensor;
class DoubleTensor;
class Encoder;
class HeContext;
class PTile;
class PTileTensor;
class TTShape;
class TTTileBoxes;
class TTTileMapping;
struct GenericPackingConfig;

/// Encodes plain tensors into plaintext tile tensors by a TTShape and back,
/// and encrypts and decrypts tile tensors tile by tile through one Encoder,
/// shared by copies of this object. The lazy mode says how encode and encrypt
/// leave their results: in memory, holding raw values (LAZY_ENCODING), or
/// asleep in their lazy load file (LAZY_LOADING).
///
/// Results and sources must belong to this encoder's context. A result is
/// replaced as a whole only when the operation succeeds; it keeps its lazy
/// load file name, and nothing else of what it held before.
class TTEncoder
{
public:
  explicit TTEncoder(const HeContext& he, LazyMode lazyMode = NONE);

  const Encoder& getEncoder() const { return *encoder; }
  /// The shared encoder, to change its settings.
  Encoder& getEncoder() { return *encoder; }
  LazyMode getLazyMode() const { return lazyMode; }
  const HeContext& getHeContext() const { return *he; }

  // ----- Encoding -----

  /// How tiles of equal slots hold their plaintexts where the backend's equal
  /// encodings may stand for one another (AbstractEncoder::
  /// sharesEqualEncodings), each distinct tile content encoded once.
  enum class EqualTiles
  {
    /// Each its own plaintext.
    COPIES,
    /// One plaintext (PTile::sharing): a tensor that is only read.
    SHARED,
  };

  /// Lays vals out by shape (incomplete dimensions take the tensor's sizes).
  void encode(PTileTensor& res,
              const TTShape& shape,
              const DoubleTensor& vals,
              int chainIndex = -1) const;
  /// A tensor of sizes 1 holding value, laid out by shape.
  void encode(PTileTensor& res, const TTShape& shape, double value, int chainIndex = -1) const;
  /// encode() with each distinct tile content encoded once where the backend
  /// allows, the tiles that hold it getting it as equalTiles says; elsewhere,
  /// and for complex packing, every tile is encoded.
  void encode(PTileTensor& res,
              const TTShape& shape,
              const DoubleTensor& vals,
              int chainIndex,
              EqualTiles equalTiles) const;

  /// What encode() makes of a tensor of the shape's original sizes holding
  /// value in every element, without making that tensor: value in the used
  /// slots, 0 in the others. The shape must be complete; the lazy mode does
  /// not apply. Each distinct tile content is encoded once where the backend
  /// allows, the tiles that hold it getting it as equalTiles says; elsewhere
  /// every tile is encoded, as encode() does.
  void encodeFilled(PTileTensor& res,
                    const TTShape& shape,
                    double value,
                    int chainIndex,
                    EqualTiles equalTiles) const;

  /// value in the unused slots of the shape, 0 in the used ones, encoded as
  /// encodeFilled encodes; the result's shape flags its unused slots
  /// unknown. The shape must be complete and not complex packed.
  void encodeUnusedSlotsFilled(PTileTensor& res,
                               const TTShape& shape,
                               double value,
                               int chainIndex,
                               EqualTiles equalTiles) const;

  /// Encodes tile tileIndex of vals laid out by shape, each slot multiplied by
  /// its mask entry (a mask no longer than a tile).
  void encodeOneTile(PTile& res,
                     const TTShape& shape,
                     const DoubleTensor& vals,
                     int valsId,
                     int tileIndex,
                     const std::vector<int>& mask,
                     int chainIndex,
                     std::shared_ptr<const TTTileMapping> mapping) const;
  void encodeOneTile(PTile& res,
                     const TTShape& shape,
                     const ComplexTensor& vals,
                     int valsId,
                     int tileIndex,
                     const std::vector<int>& mask,
                     int chainIndex,
                     std::shared_ptr<const TTTileMapping> mapping) const;

  /// The slots of tile tileIndex of vals laid out by shape (0 where unused),
  /// through mapping when given.
  static void extractTileValues(std::vector<double>& out,
                                const DoubleTensor& vals,
                                const TTShape& shape,
                                int tileIndex,
                                std::shared_ptr<const TTTileMapping> mapping);
  static void extractTileValues(std::vector<std::complex<double>>& out,
                                const ComplexTensor& vals,
                                const TTShape& shape,
                                int tileIndex,
                                std::shared_ptr<const TTTileMapping> mapping);

  // ----- Decoding, encryption, decryption -----

  /// Where a decode writes its result: given the result's shape, memory for
  /// its elements in logical (row-major) order. Called once, on the calling
  /// thread, after the source is checked.
  using LogicalOutput = std::function<double*(const std::vector<int>& shape)>;

  /// The raw values of a lazily encoded tensor, else the decoded tiles.
  DoubleTensor decodeDouble(const PTileTensor& src) const;
  /// The same values, written in logical order to the memory output gives:
  /// tiles that hold boxes of the tensor are written there straight.
  void decodeDouble(const PTileTensor& src, const LogicalOutput& output) const;
  void encrypt(CTileTensor& res, const PTileTensor& src) const;
  /// res becomes an ordinary packed tensor (lazy mode NONE, no raw values).
  void decrypt(PTileTensor& res, const CTileTensor& src) const;
  void encodeEncrypt(CTileTensor& res,
                     const TTShape& shape,
                     const DoubleTensor& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTileTensor& res,
                     const TTShape& shape,
                     double value,
                     int chainIndex = -1) const;
  /// The layout and chain index chosen by the generic packing rules.
  void encodeEncryptGenericPacking(CTileTensor& res,
                                   const DoubleTensor& vals,
                                   const GenericPackingConfig& config) const;
  DoubleTensor decryptDecodeDouble(const CTileTensor& src) const;
  void decryptDecodeDouble(const CTileTensor& src, const LogicalOutput& output) const;

  // ----- Checks -----

  /// The largest absolute difference of the decrypted values from expected;
  /// reports the first element beyond epsilon (or NaN) on standard output
  /// and throws std::runtime_error "Assert Equals Failed".
  double assertEquals(const CTileTensor& src,
                      const std::string& title,
                      const DoubleTensor& expected,
                      double epsilon = 1e-6,
                      bool relative = false) const;
  /// DoubleTensor::testMse of the decrypted values.
  double testMse(const CTileTensor& src,
                 const DoubleTensor& expected,
                 const std::string& title,
                 double epsilon) const;

private:
  const HeContext* he;
  std::shared_ptr<Encoder> encoder;
  LazyMode lazyMode;

  /// Shares the encoder of another TTEncoder.
  TTEncoder(const HeContext& he, std::shared_ptr<Encoder> encoder, LazyMode lazyMode);

  void validateOwnContext(const HeContext& other) const;
  /// The checks of a shape to encode values of valuesOrder dimensions by,
  /// before the shape takes their sizes.
  void validateEncodable(const TTShape& shape, int valuesOrder) const;
  /// What every fill of res with shape checks; caller names it in the refusal.
  void validateFillable(const PTileTensor& res, const TTShape& shape, const std::string& caller) const;
  /// A tensor of the shape to take the place of res, with its lazy load file.
  PTileTensor resultInPlaceOf(const PTileTensor& res, const TTShape& shape) const;
  /// encode() of vals, with or without each distinct tile encoded once.
  void encodeValues(PTileTensor& res,
                    const TTShape& shape,
                    const DoubleTensor& vals,
                    int chainIndex,
                    std::optional<EqualTiles> equalTiles) const;
  /// Tile t of out (for each t below numTiles) encoded from the slots
  /// fill(values, t) writes: each distinct content once when equalTiles is
  /// given and the backend allows it, otherwise tile by tile.
  template <typename T, typename Fill>
  void encodeTiles(PTileTensor& out,
                   int numTiles,
                   int chainIndex,
                   const Fill& fill,
                   std::optional<EqualTiles> equalTiles) const;
  template <typename T, typename Fill>
  void encodeEachTile(PTileTensor& out, int numTiles, int chainIndex, const Fill& fill) const;
  template <typename T, typename Fill>
  void encodeDistinctTiles(PTileTensor& out,
                           int numTiles,
                           int chainIndex,
                           const Fill& fill,
                           EqualTiles equalTiles) const;
  /// Throws unless src holds encoded tiles, as many as its shape uses.
  static void validateDecodable(const PTileTensor& src);
  /// Decodes every tile of src and writes its slots into tensor by boxes.
  void decodeTilesInto(const PTileTensor& src, const TTTileBoxes& boxes, double* tensor) const;
  /// Puts out, which is to replace res and shares res's lazy load file, to
  /// sleep; res does not count as a sharer of that file meanwhile.
  template <typename Tensor>
  static void sleepInPlaceOf(Tensor& out, Tensor& res);
};

} // namespace vostrine

#endif
