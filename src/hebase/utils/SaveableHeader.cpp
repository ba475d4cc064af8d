/*
 * Writes and reads the prefix in front of a saved object as four fields in one fixed order, which
 * save and load must both keep. Loading fills a separate header, checks the first two fields
 * before it goes on, and replaces this object only at the end. The report methods share one
 * pattern: details go to standard error, then a shorter message is thrown.
 */
#include "hebase/utils/SaveableHeader.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/PrintUtils.h"

#include <stdexcept>

namespace vostrine {

SaveableHeader::SaveableHeader(const std::string& className, int contextId)
    : magicNumber(MAGIC_NUMBER), version(LIBRARY_VERSION.pack()), className(className),
      contextId(contextId)
{}

// The default constructor runs first, so load starts with the default name limit of 100.
SaveableHeader::SaveableHeader(std::istream& in) : SaveableHeader() { load(in); }

void SaveableHeader::load(std::istream& in)
{
  // Filled aside and assigned at the end, so a failed read changes nothing.
  SaveableHeader loaded;
  // The final assignment replaces every member, this limit included, so without the copy a limit
  // set by the caller would fall back to 100.
  loaded.maxClassNameLength = maxClassNameLength;
  namingTruncation("the saved-object header", [&] {
    loaded.magicNumber = BinIoUtils::readUint32(in);
    loaded.version = BinIoUtils::readUint32(in);
    // Checked before the name is read, so a foreign file fails here instead of having its bytes
    // taken as a string.
    loaded.verifyMagicNumberAndVersion();
    loaded.className = BinIoUtils::readString(in, maxClassNameLength);
    loaded.contextId = BinIoUtils::readInt32(in);
  });
  *this = std::move(loaded);
}

void SaveableHeader::save(std::ostream& out) const
{
  BinIoUtils::writeUint32(out, magicNumber);
  BinIoUtils::writeUint32(out, version);
  BinIoUtils::writeString(out, className);
  BinIoUtils::writeInt32(out, contextId);
}

std::string SaveableHeader::printableClassName() const
{
  return PrintUtils::escapeForMessage(className);
}

bool SaveableHeader::verifyMagicNumberAndVersion() const
{
  // The magic comes first because the version field means nothing in a file of another kind.
  // Neither report call returns, so reaching the end means both checks passed.
  if (magicNumber != MAGIC_NUMBER)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
  return true;
}

bool SaveableHeader::isVersionSupported() const
{
  return getVostrineVersion() == LIBRARY_VERSION;
}

VostrineVersion SaveableHeader::getVostrineVersion() const { return VostrineVersion(version); }

void SaveableHeader::reportMagicNumberError() const
{
  const std::string message = "Input file is corrupt, or not an Vostrine file.";
  // The value prints as a number, so a good file would show 5653544e. std::hex stays set on a
  // stream, hence std::dec after each value.
  std::cerr << message << std::endl
            << "First 4 bytes are " << std::hex << magicNumber << std::dec << "." << std::endl
            << "Vostrine files start with " << std::hex << MAGIC_NUMBER << std::dec << "."
            << std::endl;
  throw std::runtime_error(message);
}

void SaveableHeader::reportVersionError() const
{
  const std::string message = "Failed loading object from file: unsupported version.";
  std::cerr << message << std::endl
            << "Input file version: " << getVostrineVersion() << "." << std::endl
            << "Current version: " << LIBRARY_VERSION << "." << std::endl;
  throw std::runtime_error(message);
}

// Compares nothing itself: the caller finds the mismatch and passes its own id for the message.
void SaveableHeader::reportContextIdError(int currentContextId) const
{
  std::cerr << "Loading failed due to mismatching contexts." << std::endl
            << "The input file belongs to context with id " << contextId << "," << std::endl
            << "while the context in memory has id " << currentContextId << "." << std::endl;
  throw std::runtime_error("loading failed due to mismatching contexts.");
}

void SaveableHeader::reportClassNameError(const std::string& expectedClassName) const
{
  std::cerr << "Loading failed due to a mismatching class name field. Expecting: "
            << expectedClassName << ". Received: " << printableClassName() << "." << std::endl;
  throw std::runtime_error("loading failed due to a mismatching class name field");
}

} // namespace vostrine
