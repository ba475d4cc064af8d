#include "hebase/impl/VectorMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

namespace vostrine {

void VectorMessage::set(const std::vector<std::complex<double>>& vals)
{
  // Compared as signed 64-bit values, so a negative slot count refuses everything.
  if (!(static_cast<long long>(vals.size()) <= static_cast<long long>(he.slotCount())))
    always_assert_fail("vals.size() <= he.slotCount()", __FILE__, __LINE__, __func__);
  values = vals;
}

} // namespace vostrine
