#include "math/bootstrap/impl/TraceOutput.h"

#include <iostream>
#include <mutex>

namespace vostrine {

namespace {

// Traces show doubles with 16 significant digits; standard output keeps its
// own settings.
constexpr int TRACE_PRECISION = 16;

std::mutex& outputMutex()
{
  static std::mutex mutex;
  return mutex;
}

} // namespace

void traceWrite(const std::string& text)
{
  std::lock_guard<std::mutex> lock(outputMutex());
  std::cout << text << std::flush;
}

void tracePrint(const Printable& object, const std::string& title, Verbosity verbosity)
{
  std::ostringstream text;
  text.precision(TRACE_PRECISION);
  object.debugPrint(title, verbosity, text);
  traceWrite(text.str());
}

TraceLine::TraceLine()
{
  buffer.precision(TRACE_PRECISION);
}

TraceLine::~TraceLine()
{
  buffer << '\n';
  traceWrite(buffer.str());
}

} // namespace vostrine
