/*
 * Supplies defaults for slot values before encoding: a short report that writes nothing for
 * VERBOSITY_NONE and treats the other levels alike, and a device of CPU 0 for subclasses that do
 * not override it.
 */
#include "hebase/impl/AbstractMessage.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/VostrineTimer.h"

namespace vostrine {

void AbstractMessage::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  VostrineTimer timer("AbstractMessage::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AbstractMessage", title);
  if (he.getTraits().getSupportsGpu())
    out << "," << " current device=" << slotreport::deviceText(getCurrentDevice());
}

Device AbstractMessage::getCurrentDevice() const { return {DEVICE_CPU, 0}; }

} // namespace vostrine
