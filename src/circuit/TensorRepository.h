#ifndef VOSTRINE_CIRCUIT_TENSORREPOSITORY_H
#define VOSTRINE_CIRCUIT_TENSORREPOSITORY_H

#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/SaveableBasic.h"

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vostrine {

class ComplexTensor;
class DoubleTensor;
class TTShape;
class TTTileMapping;

/// The plain tensors a recorded circuit encodes into plaintext tiles, each
/// kept once with its tile-tensor shape under a tensor id, and cut into the
/// slot values of one tile on demand.
///
/// add and remove may be called from several threads; save, load and the
/// extractions must not overlap them.
class TensorRepository : public SaveableBasic
{
public:
  /// The most entries a record may hold.
  static constexpr size_t MAX_ENTRIES = 100000;

  /// One stored tensor: at most one of the two tensors holds elements.
  struct TensorData;

  TensorRepository();
  ~TensorRepository() override;
  TensorRepository(const TensorRepository&) = delete;
  TensorRepository& operator=(const TensorRepository&) = delete;

  /// Stores a copy of the tensor under id unless id is present. With the
  /// internal flag useTileMappings the shape's cached tile mapping is kept too.
  void add(int id, const DoubleTensor& tensor, const TTShape& shape);
  void add(int id, const ComplexTensor& tensor, const TTShape& shape);
  void remove(int id);
  bool contains(int id) const;
  size_t size() const;

  /// A new tensor id (1, 2, ...); refused once 2^31 - 1 was handed out.
  int takeTensorId();
  int getNextTensorId() const { return nextTensorId.load(); }

  /// The slot values of tile tileIndex of tensor id. The tile index must lie
  /// within the shape's tiles and the tensor must fit the shape (complete,
  /// same dimensions and original sizes), else std::runtime_error. The real
  /// form yields no values for a complex tensor.
  void extractTileValues(std::vector<double>& out, int id, int tileIndex) const;
  /// The complex form asserts that the entry holds no real tensor.
  void extractTileValues(std::vector<std::complex<double>>& out, int id, int tileIndex) const;

  /// Next tensor id (i32), entry count (u64), then per entry in ascending id
  /// order: i32 id, DoubleTensor, ComplexTensor, TTShape records.
  std::streamoff save(std::ostream& out) const override;
  /// Replaces every entry and the next tensor id; a failed load leaves the
  /// repository as it was. An entry with both tensors empty loads as an
  /// empty real tensor. Shapes that no context can hold are refused, and so
  /// are, with the internal flag useTileMappings, shapes whose tile mappings
  /// would take too much memory together (before any mapping is made).
  std::streamoff load(std::istream& in) override;

private:
  std::map<int, std::unique_ptr<TensorData>> tensors;
  std::atomic<int32_t> nextTensorId{1};
  mutable ForkSafeMutex mutex{ForkLockRank::tensorRepository};

  const TensorData& entry(int id) const;
  static std::unique_ptr<TensorData> makeEntry(const TTShape& shape);
  /// The shape's cached tile mapping, when the internal flag asks for them.
  static void attachMapping(TensorData& data);
  static void validateTile(const TensorData& data, int id, int tileIndex);
};

} // namespace vostrine

#endif
