#ifndef VOSTRINE_MATH_AES_AESHTABLE_H
#define VOSTRINE_MATH_AES_AESHTABLE_H

#include "hebase/utils/Saveable.h"
#include "math/aes/impl/AesBitwiseHTable.h"

#include <memory>
#include <vector>

namespace vostrine {

/// The powers H, H^2, ... of the GCM hash subkey under encryption, one batch
/// of up to slot-count powers per AesBitwiseHTable.
class AesHTable : public Saveable
{
public:
  AesHTable(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);

  /// Prints sizes, chain indexes and noise figures; never a bit of the table.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AesHTable"; }

  void heEncrypt(const std::vector<uint8_t>& key, unsigned int sizeMaxAuthGroup);
  int getRequiredNumBatches() const;
  int getSizeMaxAuthGroup() const { return sizeMaxAuthGroup; }
  const HeContext& getHeContext() const { return he; }
  int getChainIndex() const;
  void setChainIndex(int chainIndex);
  int getNumUsedTiles() const;
  void validateInit() const;
  void validateLegal() const;
  bool isInitialized() const { return initialized; }

  /// Batch i (bounds-checked).
  const AesBitwiseHTable& getBatch(size_t i) const { return *hTableBatches.at(i); }

private:
  void loadFields(std::istream& in);

  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseHTable>> hTableBatches;
  int32_t sizeMaxAuthGroup = 0;
  bool initialized = false;
  Verbosity verbosity;
};

} // namespace vostrine

#endif
