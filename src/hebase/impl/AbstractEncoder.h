#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTENCODER_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTENCODER_H

#include "hebase/DeviceType.h"

#include <complex>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;
class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;

/// Turns numbers into backend plaintexts and back, and moves plaintexts into
/// and out of backend ciphertexts. Six operations are abstract; the scalar,
/// integer, combined and comparison forms default to them. Backends that
/// override some encode overloads bring the others in with a using-declaration.
class AbstractEncoder
{
  DeviceType defaultDeviceType = DEVICE_CPU;
  int defaultDeviceId = 0;

public:
  /// Compares the first expected.size() slots; returns the largest absolute
  /// difference. A slot fails when its tested difference is above epsilon or
  /// is NaN; the first failing slot is reported on standard output and
  /// "Assert Equals Failed" is thrown.
  virtual double assertEqualsHelper(const std::string& title,
                                    const std::vector<std::complex<double>>& actual,
                                    const std::vector<std::complex<double>>& expected,
                                    double epsilon,
                                    bool relative) const;

  AbstractEncoder() = default;
  AbstractEncoder(const AbstractEncoder&) = default;
  AbstractEncoder& operator=(const AbstractEncoder&) = default;
  virtual ~AbstractEncoder() = default;

  virtual void setDefaultDevice(DeviceType type, int id);
  virtual Device getDefaultDevice() const;

  virtual void setDefaultScale(double scale);
  virtual double getDefaultScale(int chainIndex) const;
  virtual void restoreDefaultScale();

  /// Whether a plaintext this encoder made may stand for every other it
  /// makes of the same values at the same chain index, so that callers may
  /// encode equal contents once: only where encoding is costly work that is
  /// neither counted nor recorded.
  virtual bool sharesEqualEncodings() const { return false; }

  virtual void setDecryptAddedNoiseEnabled(bool enabled);
  virtual bool getDecryptAddedNoiseEnabled() const;
  virtual void setDecryptAddedNoisePrecision(int precision);
  virtual int getDecryptAddedNoisePrecision() const;

  virtual void encode(AbstractPlaintext& dest, int value, int chainIndex) const;
  virtual void encode(AbstractPlaintext& dest, double value, int chainIndex) const;
  virtual void encode(AbstractPlaintext& dest,
                      const std::complex<double>& value,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& dest,
                      const std::vector<int>& values,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& dest,
                      const std::vector<long>& values,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& dest,
                      const std::vector<double>& values,
                      int chainIndex) const = 0;
  virtual void encode(AbstractPlaintext& dest,
                      const std::vector<std::complex<double>>& values,
                      int chainIndex) const = 0;
  /// The message must be a VectorMessage (std::bad_cast otherwise).
  virtual void encode(AbstractPlaintext& dest,
                      const AbstractMessage& message,
                      int chainIndex) const;

  virtual std::vector<int> decodeInt(const AbstractPlaintext& src) const;
  virtual std::vector<long> decodeLong(const AbstractPlaintext& src) const;
  virtual std::vector<double> decodeDouble(const AbstractPlaintext& src) const = 0;
  virtual std::vector<std::complex<double>> decodeComplex(
      const AbstractPlaintext& src) const = 0;

  virtual void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const = 0;
  virtual void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const = 0;

  virtual void encodeEncrypt(AbstractCiphertext& dest, int value, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& dest, double value, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& dest,
                             const std::complex<double>& value,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& dest,
                             const std::vector<int>& values,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& dest,
                             const std::vector<long>& values,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& dest,
                             const std::vector<double>& values,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& dest,
                             const std::vector<std::complex<double>>& values,
                             int chainIndex) const;

  virtual std::vector<int> decryptDecodeInt(const AbstractCiphertext& src) const;
  virtual std::vector<long> decryptDecodeLong(const AbstractCiphertext& src) const;
  virtual std::vector<double> decryptDecodeDouble(const AbstractCiphertext& src) const;
  virtual std::vector<std::complex<double>> decryptDecodeComplex(
      const AbstractCiphertext& src) const;

  virtual double assertEquals(const AbstractCiphertext& src,
                              const std::string& title,
                              const std::vector<int>& expected,
                              double epsilon,
                              bool relative) const;
  virtual double assertEquals(const AbstractCiphertext& src,
                              const std::string& title,
                              const std::vector<long>& expected,
                              double epsilon,
                              bool relative) const;
  virtual double assertEquals(const AbstractCiphertext& src,
                              const std::string& title,
                              const std::vector<double>& expected,
                              double epsilon,
                              bool relative) const;
  virtual double assertEquals(const AbstractCiphertext& src,
                              const std::string& title,
                              const std::vector<std::complex<double>>& expected,
                              double epsilon,
                              bool relative) const;

  virtual const HeContext& getHeContext() const = 0;

private:
  template <typename T>
  void encodeEncryptThroughPlaintext(AbstractCiphertext& dest,
                                     const T& value,
                                     int chainIndex) const;
};

} // namespace vostrine

#endif
