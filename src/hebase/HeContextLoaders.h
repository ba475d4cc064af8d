#ifndef VOSTRINE_HEBASE_HECONTEXTLOADERS_H
#define VOSTRINE_HEBASE_HECONTEXTLOADERS_H

#include <iostream>
#include <memory>
#include <string>

namespace vostrine {

class HeContext;
class CTile;

/// Loads a saved context of whichever registered backend the record names.
/// The record is read from the stream's current position.
std::shared_ptr<HeContext> loadHeContext(std::istream& in);
std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& fileName);

/// Loads a saved ciphertext tile of the given context; any other saved
/// class fails with "Expected input to contain an object of type CTile...".
std::shared_ptr<CTile> loadCTile(HeContext& he, std::istream& in);
std::shared_ptr<CTile> loadCTileFromFile(HeContext& he, const std::string& fileName);

} // namespace vostrine

#endif
