#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTMESSAGE_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTMESSAGE_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <iostream>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;

/// Slot values before encoding. The message tile MTile owns one.
class AbstractMessage : public Printable
{
protected:
  /// The context the message belongs to; it must outlive it.
  const HeContext& he;

  explicit AbstractMessage(const HeContext& he) : he(he) {}
  AbstractMessage(const AbstractMessage& src) = default;

public:
  AbstractMessage& operator=(const AbstractMessage&) = delete;
  ~AbstractMessage() override = default;

  /// The title line only (and the device when the context supports GPUs),
  /// without a line end.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  virtual void set(const std::vector<std::complex<double>>& vals) = 0;
  virtual int slotCount() const = 0;
  virtual void toDevice(DeviceType type, int id) = 0;
  virtual Device getCurrentDevice() const;

  const HeContext& getHeContext() const { return he; }
};

} // namespace vostrine

#endif
