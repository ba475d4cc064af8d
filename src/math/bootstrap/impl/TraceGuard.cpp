/*
 * Reads the print factor on construction when on, and writes it back on destruction.
 */
#include "math/bootstrap/impl/TraceGuard.h"

#include "hebase/utils/PrintOptions.h"

namespace vostrine {

TraceGuard::TraceGuard(bool on)
{
  if (on)
    factor = getPrintOptions().factor;
}

TraceGuard::~TraceGuard()
{
  if (factor)
    getPrintOptions().factor = *factor;
}

} // namespace vostrine
