#ifndef VOSTRINE_HEBASE_UTILS_TIMERSECTION_H
#define VOSTRINE_HEBASE_UTILS_TIMERSECTION_H

#include "hebase/utils/VostrineTimer.h"

#include <string_view>

namespace vostrine {

/// Pushes a timer section for the lifetime of the object and pops it on every
/// exit, failures included.
class TimerSection
{
public:
  explicit TimerSection(std::string_view name) { VostrineTimer::push(name); }
  ~TimerSection()
  {
    // A destructor must not throw; an unbalanced pop only loses a measure.
    try {
      VostrineTimer::pop();
    } catch (...) {
    }
  }
  TimerSection(const TimerSection&) = delete;
  TimerSection& operator=(const TimerSection&) = delete;
};

} // namespace vostrine

#endif
