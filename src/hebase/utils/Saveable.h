#ifndef VOSTRINE_HEBASE_UTILS_SAVEABLE_H
#define VOSTRINE_HEBASE_UTILS_SAVEABLE_H

#include "hebase/utils/SaveableBasic.h"
#include "hebase/utils/SaveableHeader.h"

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vostrine {

class HeContext;
class Saveable;
class Storage;

/// Creates and loads an object of a registered class bound to the context,
/// from a stream whose header has already been read.
using SaveableLoader = std::function<std::shared_ptr<Saveable>(
    const HeContext&, const SaveableHeader&, std::istream&)>;

/// The same for classes that belong to no context.
using SaveableLoaderNoContext =
    std::function<std::shared_ptr<Saveable>(const SaveableHeader&, std::istream&)>;

/// An object saved behind a SaveableHeader (magic, version, class name and
/// context id), or attached to a Storage that holds its header, metadata and
/// content in separate buffers.
class Saveable : public SaveableBasic
{
public:
  Saveable() = default;
  ~Saveable() override = default;

  /// Header, metadata (only when allowsStorage()), then body. Refused while a
  /// storage is attached.
  std::streamoff save(std::ostream& out) const override;

  /// Reads and verifies the header, then the metadata and the body, and marks
  /// the object populated. Refused while a storage is attached. A failed load
  /// leaves the object as it was, its populated flag included.
  std::streamoff load(std::istream& in) override;

  /// The id of the context the object belongs to.
  virtual int getContextId() const = 0;

  virtual void saveMetadata(std::ostream& out) const;
  virtual void loadMetadata(std::istream& in);
  virtual void saveImpl(std::ostream& out) const = 0;
  virtual void loadImpl(std::istream& in) = 0;
  virtual std::string getClassNameImpl() const = 0;
  virtual bool allowsStorage() const { return false; }

  /// Saves to a temporary file beside fileName that then replaces it, so a
  /// refused or failed save leaves an existing file intact.
  std::streamoff saveToFile(const std::string& fileName) const;

  std::streamoff loadFromFile(const std::string& fileName);

  /// Loads an object of any class registered with context.
  static std::shared_ptr<Saveable> load(const HeContext& he, std::istream& in);

  /// Loads an object of any class registered without context.
  static std::shared_ptr<Saveable> loadWithoutContext(std::istream& in);

  static std::shared_ptr<Saveable> loadFromFile(const HeContext& he,
                                                const std::string& fileName);
  static std::shared_ptr<Saveable> loadFromFileWithoutContext(const std::string& fileName);

  /// A binary file stream with exceptions for the fail and bad states (an
  /// existing file is truncated).
  static std::ofstream openBinaryOfstream(const std::string& fileName);

  /// Runs read on the named file opened in binary, with an exception for
  /// the bad state alone (FileUtils::readFile: a read the system fails
  /// names the file).
  static void readBinaryFile(const std::string& fileName,
                             const std::function<void(std::istream&)>& read);

  /// The rest of a load after a loader has read the header.
  void loadAfterLoadingHeader(std::istream& in, const SaveableHeader& header);

  void saveHeader(std::ostream& out) const;

  /// Checks the class name and (except for "PTile") the context id.
  void verifyHeader(const SaveableHeader& header) const;

  std::string getClassName() const { return getClassNameImpl(); }

  /// Each refuses a name registered before ("Duplicate load function of
  /// object <name>"); the two registries are independent. Return true.
  static bool internalRegisterSaveable(const std::string& className, SaveableLoader loader);
  static bool internalRegisterSaveableNoContext(const std::string& className,
                                                SaveableLoaderNoContext loader);

  static const std::map<std::string, SaveableLoader>& getRegisteredSaveableMap();
  static const std::map<std::string, SaveableLoaderNoContext>& getRegisteredSaveableNoContextMap();

  /// Storage mode. A failed attach leaves the object as it was.
  void attachInputStorage(std::shared_ptr<Storage> s);
  void attachOutputStorage(std::shared_ptr<Storage> s);

  /// Writes the metadata buffer; called once, after all content is written.
  void flushToStorage();

  bool isInputStorageAttached() const { return storage != nullptr && storageIsInput; }
  bool isOutputStorageAttached() const { return storage != nullptr && !storageIsInput; }
  Storage& getInputStorage() const;
  Storage& getOutputStorage();

  /// Marks content as added; no storage can be attached afterwards.
  void markPopulated() { populated = true; }
  bool isPopulated() const { return populated; }

protected:
  /// Refuses a load before anything is read, the header included; the
  /// default accepts. Objects of a context refuse an uninitialised one.
  virtual void validateLoadTarget() const {}

  /// The metadata (when storage is allowed) and the body of a load. A class
  /// whose metadata sets fields overrides it to read both aside and take them
  /// together, so that a refused body leaves nothing of the metadata behind.
  virtual void loadContent(std::istream& in);

private:
  std::shared_ptr<Storage> storage;
  bool storageIsInput = false;
  bool populated = false;

  static std::map<std::string, SaveableLoader>& registry();
  static std::map<std::string, SaveableLoaderNoContext>& registryNoContext();

  /// The checks both attach operations make before linking a storage.
  void checkCanAttach(const std::string& alreadyAttachedMessage) const;
  /// Runs the work of an attach with s linked; undoes the link on failure.
  void attachWith(std::shared_ptr<Storage> s, const std::function<void()>& work);
  void refuseWhileAttached(const std::string& message) const;
};

} // namespace vostrine

#endif
