#ifndef VOSTRINE_MATH_BOOTSTRAP_IMPL_TRACEGUARD_H
#define VOSTRINE_MATH_BOOTSTRAP_IMPL_TRACEGUARD_H

#include <optional>

namespace vostrine {

/// While traces are on, the process-wide print factor that the traces set is
/// put back on every exit. Does nothing when off.
class TraceGuard
{
public:
  explicit TraceGuard(bool on);
  ~TraceGuard();
  TraceGuard(const TraceGuard&) = delete;
  TraceGuard& operator=(const TraceGuard&) = delete;

private:
  std::optional<double> factor;
};

} // namespace vostrine

#endif
