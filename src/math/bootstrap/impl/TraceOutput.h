#ifndef VOSTRINE_MATH_BOOTSTRAP_IMPL_TRACEOUTPUT_H
#define VOSTRINE_MATH_BOOTSTRAP_IMPL_TRACEOUTPUT_H

#include "hebase/utils/Printable.h"

#include <functional>
#include <sstream>
#include <string>

namespace vostrine {

/// Writes text to standard output and flushes it under one process-wide
/// lock, so that trace and progress output of worker threads never meets
/// inside a stream buffer (standard output may be redirected to one that is
/// not synchronised).
void traceWrite(const std::string& text);

/// A progress report for long loops: writes the count left by traceWrite
/// when enabled; empty otherwise.
std::function<void(int)> traceProgress(bool enabled);

/// The object's debugPrint (doubles with 16 digits) by traceWrite.
void tracePrint(const Printable& object, const std::string& title, Verbosity verbosity);

/// One line of output: collects what is streamed into it (doubles with 16
/// significant digits) and writes it with a line end by traceWrite when
/// destroyed.
class TraceLine
{
public:
  TraceLine();
  ~TraceLine();
  TraceLine(const TraceLine&) = delete;
  TraceLine& operator=(const TraceLine&) = delete;

  template <typename T>
  TraceLine& operator<<(const T& value)
  {
    buffer << value;
    return *this;
  }

private:
  std::ostringstream buffer;
};

} // namespace vostrine

#endif
