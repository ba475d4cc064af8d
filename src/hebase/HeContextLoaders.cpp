/*
 * Rebuilds saved contexts and ciphertext tiles from a stream or a file. A context is read in two
 * passes: the first checks the header and finds the code that selects a registered context, the
 * second rewinds and lets that context load the whole record. Tiles go through the general
 * Saveable loader and are then narrowed to CTile.
 */
#include "hebase/HeContextLoaders.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"

#include <fstream>
#include <stdexcept>

namespace vostrine {

namespace {

std::shared_ptr<CTile> requireCTile(const std::shared_ptr<Saveable>& loaded)
{
  // The cast shares ownership with loaded and gives null for another class, which becomes an error
  // naming the class found.
  std::shared_ptr<CTile> tile = std::dynamic_pointer_cast<CTile>(loaded);
  if (tile == nullptr)
    throw std::runtime_error("Expected input to contain an object of type CTile. Instead found " +
                             loaded->getClassName());
  return tile;
}

} // namespace

std::shared_ptr<HeContext> loadHeContext(std::istream& in)
{
  // The record may follow other data: the context reloads it from here.
  const std::streampos start = in.tellg();
  // Checked before anything is read, because the second pass must seek back to this position.
  if (start == std::streampos(-1))
    throw std::runtime_error("Cannot load an HE context from a stream without a read position");
  HeContext::verifyHeader(SaveableHeader(in));
  const std::string code =
    namingTruncation("an HE context", [&] { return HeContext::readContextFileHeaderCode(in); });
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(code);
  in.seekg(start);
  he->load(in);
  return he;
}

std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& fileName)
{
  std::shared_ptr<HeContext> he;
  Saveable::readBinaryFile(fileName, [&](std::istream& in) { he = loadHeContext(in); });
  return he;
}

std::shared_ptr<CTile> loadCTile(HeContext& he, std::istream& in)
{
  return requireCTile(Saveable::load(he, in));
}

std::shared_ptr<CTile> loadCTileFromFile(HeContext& he, const std::string& fileName)
{
  return requireCTile(Saveable::loadFromFile(he, fileName));
}

} // namespace vostrine
