#ifndef VOSTRINE_TESTS_SAVEABLETESTRECORD_H
#define VOSTRINE_TESTS_SAVEABLETESTRECORD_H

// A small saved class shared by the C++ tests and the Python test fixtures
// module.

#include "hebase/Buffer.h"
#include "hebase/Storage.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine::testing {

/// An int and a text as body; with storage, a batch count as metadata and one
/// content buffer "batch-<i>" per batch.
class Record : public Saveable
{
public:
  explicit Record(int contextId = 7, std::string className = "TestRecord",
                  bool storageAllowed = false)
      : contextId(contextId), className(std::move(className)), storageAllowed(storageAllowed)
  {}

  int value = 0;
  std::string text;
  int batches = 0;
  bool failInBody = false;

  int getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return className; }
  bool allowsStorage() const override { return storageAllowed; }

  void saveMetadata(std::ostream& out) const override { BinIoUtils::writeInt32(out, batches); }
  void loadMetadata(std::istream& in) override
  {
    batches = BinIoUtils::readInt32Checked(in, 0, 1000);
  }

  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeInt32(out, value);
    if (failInBody)
      throw std::runtime_error("body failed");
    BinIoUtils::writeString(out, text);
  }

  void loadImpl(std::istream& in) override
  {
    value = BinIoUtils::readInt32(in);
    text = BinIoUtils::readString(in, 1 << 26);
  }

  /// Counted only once its buffer is closed.
  void writeBatch(int v)
  {
    Buffer buffer = getOutputStorage().openForWrite("batch-" + std::to_string(batches));
    BinIoUtils::writeInt32(buffer.out(), v);
    buffer.close();
    ++batches;
  }

  int readBatch(int index) const
  {
    Buffer buffer = getInputStorage().openForRead("batch-" + std::to_string(index));
    const int v = BinIoUtils::readInt32(buffer.in());
    buffer.close();
    return v;
  }

private:
  int contextId;
  std::string className;
  bool storageAllowed;
};

} // namespace vostrine::testing

#endif
