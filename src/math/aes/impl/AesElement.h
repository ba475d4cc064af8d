/*
 * Declares the common base for AES data held as encrypted bits. Its state is a grid of shared tile
 * pointers plus what is needed to read it back: the number of blocks and the order of bits within
 * a byte. Copying an element clones its tiles, whereas the accessors hand out pointers that remain
 * shared with the grid. A subclass can tighten the checks by overriding validate, which the
 * operations here call before they work.
 */
#ifndef VOSTRINE_MATH_AES_IMPL_AESELEMENT_H
#define VOSTRINE_MATH_AES_IMPL_AESELEMENT_H

#include "hebase/CTile.h"
#include "hebase/DeviceType.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableBasic.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace vostrine {

class HeContext;

/// AES data under encryption in bit-sliced form: one tile per bit of each
/// byte position, slot s holding block s.
class AesElement : public SaveableBasic
{
public:
  using Byte = std::vector<std::shared_ptr<CTile>>;

  AesElement(const HeContext& he, Verbosity verbosity, std::ostream& out);
  AesElement(const AesElement& other);
  AesElement(AesElement&& other) noexcept;
  AesElement& operator=(const AesElement& other);
  AesElement& operator=(AesElement&& other) noexcept;
  ~AesElement() override = default;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  virtual void validate(bool validateSameChainIndex) const;
  virtual int getNumUsedTiles() const;

  // Not virtual, so a subclass method of the same name hides this one instead of overriding it.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex, bool lsbFirst);
  void validateData(const std::vector<std::vector<uint8_t>>& blocks) const;

  Byte& getByte(int row, int col);
  const Byte& getByte(int row, int col) const;
  std::shared_ptr<CTile>& getBitByByte(int byte, int bit);
  const std::shared_ptr<CTile>& getBitByByte(int byte, int bit) const;
  std::shared_ptr<CTile>& getBitByRowCol(int row, int col, int bit);
  const std::shared_ptr<CTile>& getBitByRowCol(int row, int col, int bit) const;
  std::shared_ptr<CTile> getBitFlattened(int index) const;
  std::vector<std::shared_ptr<CTile>> getFlattenedCTiles() const;

  int getChainIndex() const;
  void setChainIndex(int chainIndex);
  void alignChainIndexes();
  Device getCurrentDevice() const;
  bool shouldParallelize() const;
  void bootstrap();
  void reduceNoise();

  void debugPrintInternal(const std::string& title) const;
  void debugPrintAesBlocks(std::ostream& out, bool asMatrix, bool inBinary) const;
  void debugPrintAesBlock(unsigned index, std::ostream& out, bool asMatrix, bool inBinary) const;

  const HeContext& getHeContext() const { return he; }
  uint32_t getNumBlocks() const { return numBlocks; }
  bool isLsbFirst() const { return lsbFirst; }
  bool isPacked() const { return packed; }
  // Zero until the grid has been filled.
  int getNumBytes() const { return static_cast<int>(tiles.size()); }

protected:
  /// Prints the element; block contents only when showBlocks is true.
  void debugPrintImpl(const std::string& title,
                      Verbosity verbosity,
                      std::ostream& out,
                      bool showBlocks) const;
  void deepCopyFromOther(const AesElement& other);
  // Changes the count alone; the tiles and their slots are not touched.
  void setNumBlocks(uint32_t n) { numBlocks = n; }

  const HeContext& he;
  // Set by heEncrypt and load; once it is true, heEncrypt refuses to run.
  bool packed = false;
  // Blocks fill the slots from 0 upwards, and debugPrintAesBlocks stops at this count.
  uint32_t numBlocks = 0;
  // When true, tile i of a byte holds the bit of weight 2^i; otherwise tile 0 holds the top bit.
  bool lsbFirst = true;
  // The outer index is the byte, counted column by column; the inner one is the bit.
  std::vector<Byte> tiles;
  Verbosity verbosity;
  std::ostream& out;
  // Mutable because the const printing methods update it. It has no value until the first detailed
  // print.
  mutable std::optional<std::chrono::steady_clock::time_point> lastPrintTime;

private:
  std::vector<uint8_t> blockFromSlots(const std::vector<std::vector<int>>& decoded, size_t s) const;
  std::vector<std::vector<int>> decodeFirstBlockTiles() const;
};

} // namespace vostrine

#endif
