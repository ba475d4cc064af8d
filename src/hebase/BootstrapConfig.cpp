/*
 * Saves, loads and compares the bootstrapping settings. The binary form is a plain sequence of
 * fields without names or tags, so save and load must agree on order and width. The JSON form
 * carries just the two chain indexes, under names that start with a caller-given prefix. Both ways
 * of reading collect their values first and assign the members last, which keeps a failed read
 * from leaving a half-changed record.
 */
#include "hebase/BootstrapConfig.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/WrittenBytes.h"

#include <stdexcept>

namespace vostrine {

// Writes five 32-bit values and nine booleans. A field added or moved here needs the same change
// at the same place in load.
std::streamoff BootstrapConfig::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeInt32(out, chebyshevTableIndex);
    BinIoUtils::writeBool(out, supportComplexData);
    BinIoUtils::writeBool(out, duplicateRealInput);
    BinIoUtils::writeInt32(out, targetChainIndex);
    BinIoUtils::writeInt32(out, minChainIndexForBootstrapping);
    BinIoUtils::writeInt32(out, verbose);
    BinIoUtils::writeBool(out, loadEncMatrices);
    BinIoUtils::writeBool(out, storeEncMatrices);
    BinIoUtils::writeBool(out, slot2coefViaFFT);
    BinIoUtils::writeBool(out, coef2slotViaFFT);
    BinIoUtils::writeBool(out, finalMultiplyByR2);
    BinIoUtils::writeBool(out, useMockSin);
    BinIoUtils::writeBool(out, useMockMod);
    BinIoUtils::writeInt32(out, range);
  });
}

std::streamoff BootstrapConfig::load(std::istream& in)
{
  // Remembered so that the return value is the number of bytes this record took, wherever in the
  // stream it begins.
  const std::streamoff start = in.tellg();
  // applyEncodingFactors is not saved: it keeps the value this record has.
  BootstrapConfig loaded = *this;
  // From here the reads mirror save one for one; loadEncMatrices comes before storeEncMatrices in
  // both.
  loaded.chebyshevTableIndex = BinIoUtils::readInt32(in);
  loaded.supportComplexData = BinIoUtils::readBool(in);
  loaded.duplicateRealInput = BinIoUtils::readBool(in);
  loaded.targetChainIndex = BinIoUtils::readInt32(in);
  loaded.minChainIndexForBootstrapping = BinIoUtils::readInt32(in);
  // A value outside the enumeration is refused, not stored.
  loaded.verbose = static_cast<Verbosity>(
      BinIoUtils::readInt32Checked(in, VERBOSITY_NONE, VERBOSITY_EXTRA_DETAILED));
  loaded.loadEncMatrices = BinIoUtils::readBool(in);
  loaded.storeEncMatrices = BinIoUtils::readBool(in);
  loaded.slot2coefViaFFT = BinIoUtils::readBool(in);
  loaded.coef2slotViaFFT = BinIoUtils::readBool(in);
  loaded.finalMultiplyByR2 = BinIoUtils::readBool(in);
  loaded.useMockSin = BinIoUtils::readBool(in);
  loaded.useMockMod = BinIoUtils::readBool(in);
  loaded.range = static_cast<BootstrapRange>(BinIoUtils::readInt32(in));
  *this = loaded;
  return std::streamoff(in.tellg()) - start;
}

void BootstrapConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "target_chain_index", targetChainIndex);
  jw.setInt(prefix + "min_chain_index_for_bootstrapping", minChainIndexForBootstrapping);
}

void BootstrapConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Both values are fetched before either member is set, so an exception from the second lookup
  // leaves the first member alone too. With prefix "bs_" the first name looked up is
  // "bs_target_chain_index".
  const int target = jw.getInt(prefix + "target_chain_index");
  const int minIndex = jw.getInt(prefix + "min_chain_index_for_bootstrapping");
  targetChainIndex = target;
  minChainIndexForBootstrapping = minIndex;
}

// Because applyEncodingFactors is compared but not saved, a record loaded into an object with
// another value of it differs from the one that was saved.
bool BootstrapConfig::operator==(const BootstrapConfig& other) const
{
  return chebyshevTableIndex == other.chebyshevTableIndex &&
         supportComplexData == other.supportComplexData &&
         duplicateRealInput == other.duplicateRealInput &&
         targetChainIndex == other.targetChainIndex &&
         minChainIndexForBootstrapping == other.minChainIndexForBootstrapping &&
         verbose == other.verbose && storeEncMatrices == other.storeEncMatrices &&
         loadEncMatrices == other.loadEncMatrices && range == other.range &&
         slot2coefViaFFT == other.slot2coefViaFFT &&
         coef2slotViaFFT == other.coef2slotViaFFT &&
         finalMultiplyByR2 == other.finalMultiplyByR2 &&
         applyEncodingFactors == other.applyEncodingFactors &&
         useMockSin == other.useMockSin && useMockMod == other.useMockMod;
}

} // namespace vostrine
