#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTPLAINTEXT_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTPLAINTEXT_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;

/// One encoded, unencrypted vector of slots of a backend. Each backend
/// implements it once; the plaintext tile PTile owns one.
class AbstractPlaintext : public Printable
{
protected:
  /// The context that created this plaintext; it must outlive it.
  const HeContext& he;

  explicit AbstractPlaintext(const HeContext& he) : he(he) {}
  AbstractPlaintext(const AbstractPlaintext& src) = default;

public:
  AbstractPlaintext& operator=(const AbstractPlaintext&) = delete;
  ~AbstractPlaintext() override = default;

  /// One line with the chain index, scale and device; above VERBOSITY_LOW
  /// also the decoded values.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  virtual std::shared_ptr<AbstractPlaintext> doClone() const = 0;

  /// Writes the backend body; returns the number of bytes written.
  virtual std::streamoff save(std::ostream& out) const = 0;

  /// Reads the backend body; returns the number of bytes read.
  virtual std::streamoff load(std::istream& in) = 0;

  virtual void toDevice(DeviceType type, int id);
  virtual Device getCurrentDevice() const;

  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;

  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;

  virtual int slotCount() const = 0;

  virtual bool isAllZeroes() const;

  /// -1: not supported.
  virtual int64_t getEstimatedMemoryUsageBytes() const;

  virtual void multiplyPlain(const AbstractPlaintext& other);
  virtual void rotate(int n);

  void reduceChainIndex();
  void setChainIndex(const AbstractPlaintext& other);

  const HeContext& getHeContext() const { return he; }
};

/// Pieces of the debug reports shared by ciphertexts and plaintexts.
namespace slotreport {

/// "CPU" or "GPU" immediately followed by the device id.
std::string deviceText(const Device& device);

/// Writes the kind and title, then the chain-index, log-scale and device
/// items the context's traits ask for, separated by ","; returns how many
/// items were written.
int printHeaderItems(std::ostream& out,
                     const HeContext& he,
                     const std::string& kind,
                     const std::string& title,
                     int chainIndex,
                     double scale,
                     const Device& device);

/// The largest modulus over the values; 0 when there are none.
double maxModulus(const std::vector<std::complex<double>>& values);

/// log2 computed as ln(x) / ln(2).
double logScale(double x);

} // namespace slotreport

} // namespace vostrine

#endif
