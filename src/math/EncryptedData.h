/*
 * Declares two nested containers for encrypted tensors: a batch shares ownership of read-only tile
 * tensors, and the outer list holds batches by value together with a separate batch count. Both
 * types keep a raw pointer to the context and dereference it in getHeContext, so the context has
 * to outlive them. Saving and loading run through the Saveable overrides, where the outer list
 * also splits metadata from body and declares that it allows a storage.
 */
#ifndef VOSTRINE_MATH_ENCRYPTEDDATA_H
#define VOSTRINE_MATH_ENCRYPTEDDATA_H

#include "hebase/utils/Saveable.h"
#include "math/tiletensor/CTileTensor.h"

#include <memory>
#include <vector>

namespace vostrine {

/// A list of ciphertext tile tensors (the items of one batch).
class EncryptedBatch : public Saveable
{
public:
  explicit EncryptedBatch(const HeContext& he);

  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "EncryptedBatch"; }
  const HeContext& getHeContext() const { return *he; }

  size_t getNumItems() const { return items.size(); }
  // Bounds-checked: an index past the end throws std::out_of_range. The returned pointer shares
  // ownership, so the tensor can outlive the batch.
  std::shared_ptr<const CTileTensor> getItem(size_t i) const { return items.at(i); }
  std::vector<std::shared_ptr<const CTileTensor>> getItems() const { return items; }
  void addItem(std::shared_ptr<const CTileTensor> item);
  void addItems(const std::vector<std::shared_ptr<const CTileTensor>>& newItems);

private:
  const HeContext* he;
  std::vector<std::shared_ptr<const CTileTensor>> items;
};

/// A list of batches, held in memory or streamed to or from a storage.
class EncryptedData : public Saveable
{
public:
  explicit EncryptedData(const HeContext& he);

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  void saveMetadata(std::ostream& out) const override;
  void loadMetadata(std::istream& in) override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "EncryptedData"; }
  const HeContext& getHeContext() const { return *he; }
  bool allowsStorage() const override { return true; }

  size_t getNumBatches() const { return numBatches; }
  EncryptedBatch getBatch(size_t i) const;
  std::shared_ptr<const CTileTensor> getFirstItem() const;
  void addBatch(const EncryptedBatch& batch);
  void addEncryptedData(const EncryptedData& other);

protected:
  /// Reads metadata and body into a fresh object and takes both on success.
  void loadContent(std::istream& in) override;

private:
  const HeContext* he;
  std::vector<EncryptedBatch> batches;
  // getNumBatches reports this counter, not batches.size(), so code that changes the list must
  // keep the counter right as well.
  size_t numBatches = 0;
};

} // namespace vostrine

#endif
