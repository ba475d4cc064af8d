/*
 * Formats the debug report of encoded plaintexts and supplies default behaviour for backends.
 * debugPrint writes the header items, then decodes the plaintext through its own context's encoder
 * to show the largest modulus and the slot values. Defaults either return fixed answers, go
 * through the backend's chain index setter, or throw.
 */
#include "hebase/impl/AbstractPlaintext.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/VostrineTimer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vostrine {

namespace slotreport {

std::string deviceText(const Device& device)
{
  return (device.first == DEVICE_CPU ? "CPU" : "GPU") + std::to_string(device.second);
}

int printHeaderItems(std::ostream& out,
                     const HeContext& he,
                     const std::string& kind,
                     const std::string& title,
                     int chainIndex,
                     double scale,
                     const Device& device)
{
  PrintUtils::printTitle(out, kind, title);
  const HeTraits& traits = he.getTraits();
  int items = 0;
  // Puts a comma before each item except the first, whichever items the traits select: chain index
  // 3 without scaling on a GPU gives " CI=3, current device=GPU0".
  auto separate = [&] {
    if (items++ > 0)
      out << ",";
  };
  if (traits.getSupportsExplicitChainIndices()) {
    separate();
    out << " CI=" << chainIndex;
  }
  if (traits.getSupportsScaledEncoding()) {
    separate();
    out << " logscale=" << logScale(scale);
  }
  if (traits.getSupportsGpu()) {
    separate();
    out << " current device=" << deviceText(device);
  }
  // The caller continues the same comma-separated list from this count.
  return items;
}

// A slot of 3+4i counts as 5. A slot whose modulus is NaN leaves the maximum as it was, because
// std::max keeps its first argument when the comparison is false.
double maxModulus(const std::vector<std::complex<double>>& values)
{
  double max = 0;
  for (const std::complex<double>& v : values)
    max = std::max(max, std::hypot(v.real(), v.imag()));
  return max;
}

// An input of 8 gives about 3; 0 gives minus infinity.
double logScale(double x) { return std::log(x) / std::log(2.0); }

} // namespace slotreport

void AbstractPlaintext::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  VostrineTimer timer("AbstractPlaintext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  int items = slotreport::printHeaderItems(
      out, he, "PTile", title, getChainIndex(), getScale(), getCurrentDevice());
  // Returning here also spares the decoding below.
  if (verbosity == VERBOSITY_LOW) {
    out << std::endl;
    return;
  }
  // A plaintext needs no key, so its values are always shown.
  const std::vector<std::complex<double>> values = he.getEncoder()->decodeComplex(*this);
  const double max = slotreport::maxModulus(values);
  if (he.getTraits().getSupportsScaledEncoding()) {
    if (items++ > 0)
      out << ",";
    // Bits taken by the largest scaled value: a scale of 2^40 and a maximum of 8 give about 43.
    // All-zero slots print minus infinity.
    out << " bit usage=" << slotreport::logScale(getScale() * max);
  }
  if (items > 0)
    out << ",";
  out << " max value=" << max << std::endl;
  PrintUtils::printComplexArray(out, values);
  out << std::endl;
}

// Does nothing, in step with getCurrentDevice, which reports CPU 0; a backend that moves data
// overrides both.
void AbstractPlaintext::toDevice(DeviceType, int) {}

Device AbstractPlaintext::getCurrentDevice() const { return {DEVICE_CPU, 0}; }

bool AbstractPlaintext::isAllZeroes() const
{
  throw std::runtime_error("not implemented");
}

int64_t AbstractPlaintext::getEstimatedMemoryUsageBytes() const { return -1; }

void AbstractPlaintext::multiplyPlain(const AbstractPlaintext&)
{
  throw std::runtime_error("not implemented yet.");
}

void AbstractPlaintext::rotate(int) { throw std::runtime_error("not implemented yet."); }

void AbstractPlaintext::reduceChainIndex() { setChainIndex(getChainIndex() - 1); }

void AbstractPlaintext::setChainIndex(const AbstractPlaintext& other)
{
  setChainIndex(other.getChainIndex());
}

} // namespace vostrine
