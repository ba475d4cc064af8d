/*
 * Formats trace text in private buffers and passes it to traceWrite, which takes the output lock.
 * tracePrint and TraceLine finish formatting before they lock, so the lock covers just the write
 * and the flush.
 */
#include "math/bootstrap/impl/TraceOutput.h"

#include "hebase/utils/ForkSafety.h"
#include "seal/util/forksafestatic.h"

#include <iostream>
#include <mutex>

namespace vostrine {

namespace {

// Traces show doubles with 16 significant digits; standard output keeps its
// own settings.
constexpr int TRACE_PRECISION = 16;

ForkSafeMutex& outputMutex()
{
  static constinit seal::util::ForkSafeStatic<ForkSafeMutex> mutex;
  return mutex.get([] { return ForkSafeMutex(ForkLockRank::traceOutput); });
}

} // namespace

void traceWrite(const std::string& text)
{
  std::lock_guard<ForkSafeMutex> lock(outputMutex());
  std::cout << text << std::flush;
}

std::function<void(int)> traceProgress(bool enabled)
{
  if (!enabled)
    return nullptr;
  return [](int left) { traceWrite(std::to_string(left) + " "); };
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
  // A temporary TraceLine dies at the end of its statement, so a whole chain of insertions becomes
  // one locked write.
  buffer << '\n';
  traceWrite(buffer.str());
}

} // namespace vostrine
