#ifndef VOSTRINE_HEBASE_STORAGE_H
#define VOSTRINE_HEBASE_STORAGE_H

#include "hebase/Buffer.h"

#include <memory>
#include <string>

namespace vostrine {

class HeContext;
class Saveable;

/// A store of named byte buffers.
class Storage
{
public:
  virtual ~Storage() = default;

  /// A buffer in mode OPEN_IN whose stream yields the bytes stored under name.
  virtual Buffer openForRead(const std::string& name) = 0;

  /// A buffer in mode OPEN_OUT whose stream receives the new content of name.
  virtual Buffer openForWrite(const std::string& name) = 0;

  /// Called once for each buffer handed out, when it is closed; for an output
  /// buffer it makes the written bytes the stored content of its name.
  virtual void onBufferClose(Buffer& buffer) = 0;

  /// Saves the whole object (header included) under name.
  void save(Saveable& object, const std::string& name);

  /// Loads an object of any class registered with context from name.
  std::shared_ptr<Saveable> load(const HeContext& he, const std::string& name);
};

} // namespace vostrine

#endif
