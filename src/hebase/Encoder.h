#ifndef VOSTRINE_HEBASE_ENCODER_H
#define VOSTRINE_HEBASE_ENCODER_H

#include "hebase/DeviceType.h"

#include <complex>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;
class AbstractEncoder;
class Tile;
class CTile;
class PTile;
class MTile;

/// The tile-level face of encoding and encryption. It validates the chain
/// indexes callers pass (-1 stands for the top one) and drives a backend
/// encoder of its own, so settings changed here reach no other encoder.
class Encoder
{
  const HeContext& he;
  std::shared_ptr<AbstractEncoder> encoder;

public:
  /// Takes a new backend encoder from the context, on the context's default
  /// device.
  explicit Encoder(const HeContext& he);

  void setDefaultDevice(DeviceType type, int id);
  Device getDefaultDevice() const;
  void setDefaultScale(double scale);
  void restoreDefaultScale();
  double getDefaultScale(int chainIndex = -1) const;
  void setDecryptAddedNoiseEnabled(bool enabled);
  bool getDecryptAddedNoiseEnabled() const;
  void setDecryptAddedNoisePrecision(int precision);
  int getDecryptAddedNoisePrecision() const;

  /// -1 on a context without explicit chain indexes; otherwise -1 becomes the
  /// top chain index and values outside [0, top] are refused with
  /// std::invalid_argument. An uninitialised context is refused first.
  int validateChainIndex(int chainIndex) const;

  void encode(PTile& dest, int value, int chainIndex = -1) const;
  void encode(PTile& dest, double value, int chainIndex = -1) const;
  void encode(PTile& dest, const std::complex<double>& value, int chainIndex = -1) const;
  void encode(PTile& dest, const std::vector<int>& values, int chainIndex = -1) const;
  void encode(PTile& dest, const std::vector<long>& values, int chainIndex = -1) const;
  void encode(PTile& dest, const std::vector<double>& values, int chainIndex = -1) const;
  void encode(PTile& dest,
              const std::vector<std::complex<double>>& values,
              int chainIndex = -1) const;
  void encode(PTile& dest, const MTile& message, int chainIndex = -1) const;

  std::vector<int> decodeInt(const PTile& src) const;
  std::vector<long> decodeLong(const PTile& src) const;
  std::vector<double> decodeDouble(const PTile& src) const;
  std::vector<std::complex<double>> decodeComplex(const PTile& src) const;

  /// The plaintext's own chain index applies.
  void encrypt(CTile& dest, const PTile& src) const;
  void decrypt(PTile& dest, const CTile& src) const;

  /// A CTile source is copied into dest, a PTile source is encrypted into it.
  void encryptTile(CTile& dest, const Tile& src) const;

  void encodeEncrypt(CTile& dest, int value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, double value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::complex<double>& value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::vector<int>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::vector<long>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::vector<double>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest,
                     const std::vector<std::complex<double>>& values,
                     int chainIndex = -1) const;

  std::vector<int> decryptDecodeInt(const CTile& src) const;
  std::vector<long> decryptDecodeLong(const CTile& src) const;
  std::vector<double> decryptDecodeDouble(const CTile& src) const;
  std::vector<std::complex<double>> decryptDecodeComplex(const CTile& src) const;

  /// Decrypts a CTile, or decodes a copy of a PTile.
  std::vector<double> decryptDecodeTileDouble(const Tile& t) const;

  /// Compares the real parts of the decrypted slots with expected, which
  /// must hold one value per slot of the context (std::invalid_argument
  /// otherwise). asCsv writes "maxDiff, mean, std" without a line end;
  /// otherwise four report lines.
  void printErrorStats(CTile& actual,
                       std::vector<double> expected,
                       std::ostream& out = std::cout,
                       bool asCsv = false) const;

  /// The backend comparison of the decrypted slots with expected; returns
  /// the largest difference.
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<int>& expected,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<long>& expected,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<double>& expected,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<std::complex<double>>& expected,
                      double eps = 1e-6,
                      bool percent = false) const;

  const HeContext& getHeContext() const { return he; }
  AbstractEncoder& getAbstractEncoder() const { return *encoder; }

private:
  /// The tile, after refusing an uninitialised context (std::runtime_error)
  /// and a tile of another context (std::invalid_argument).
  template <typename TileT>
  TileT& own(TileT& tile) const;
  template <typename T>
  void encodeValidated(PTile& dest, const T& value, int chainIndex) const;
  template <typename T>
  void encodeEncryptValidated(CTile& dest, const T& value, int chainIndex) const;
};

} // namespace vostrine

#endif
