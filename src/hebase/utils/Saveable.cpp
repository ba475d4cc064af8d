/*
 * Persists an object either as one stream of header, optional metadata and body, or through an
 * attached Storage with separate buffers. Member loads fill an existing object, while the static
 * loads read the header first and use its class name to pick a registered loader that creates the
 * object. Both modes share the header format and verifyHeader. An attached storage blocks stream
 * saves and loads, and a populated object can no longer be attached. Output to a storage runs in
 * the order attach, write content, flush.
 */
#include "hebase/utils/Saveable.h"

#include "hebase/FileUtils.h"
#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WrittenBytes.h"
#include "seal/util/forksafestatic.h"

#include <stdexcept>

namespace vostrine {

namespace {

const std::string SAVE_WHILE_ATTACHED =
    "Cannot save an object that is attached to a Storage object. Flush to storage instead.";
const std::string LOAD_WHILE_ATTACHED =
    "Cannot load an object that is attached to a Storage object. Loading will be done "
    "automatically.";

// The one class whose saved objects may move between contexts.
const std::string CONTEXT_FREE_CLASS_NAME = "PTile";

const std::string HEADER_BUFFER = "header";
const std::string METADATA_BUFFER = "metadata";

template <typename Loader>
bool registerLoader(std::map<std::string, Loader>& registry,
                    const std::string& className,
                    Loader loader)
{
  // An empty std::function would otherwise register quietly and fail only when an object of that
  // class is loaded.
  always_assert(loader != nullptr);
  // emplace leaves an existing entry untouched and returns false in second, so the first loader
  // stays registered when a duplicate is refused.
  if (!registry.emplace(className, std::move(loader)).second)
    throw std::runtime_error("Duplicate load function of object " + className);
  // The constant result lets a registration serve as the initialiser of a static bool.
  return true;
}

/// Reads a header and hands the rest of the stream to the loader registered
/// under its class name (the context, when given, goes first).
template <typename Loader, typename... Context>
std::shared_ptr<Saveable> loadRegistered(const std::map<std::string, Loader>& registry,
                                         const std::string& unknownClassMessage,
                                         std::istream& in,
                                         const Context&... he)
{
  // This consumes the header from the stream, so the loader receives it as an argument and must
  // continue with the metadata or body.
  const SaveableHeader header(in);
  const auto found = registry.find(header.className);
  if (found == registry.end())
    throw std::runtime_error(unknownClassMessage + header.printableClassName());
  // The pack holds one context or nothing, so the call becomes (he, header, in) or (header, in),
  // matching the two loader signatures.
  return found->second(he..., header, in);
}

} // namespace

void Saveable::refuseWhileAttached(const std::string& message) const
{
  if (storage != nullptr)
    throw std::runtime_error(message);
}

std::streamoff Saveable::save(std::ostream& out) const
{
  refuseWhileAttached(SAVE_WHILE_ATTACHED);
  // Every part has to go to counted; bytes written straight to out would bypass the stream handed
  // over for counting.
  return countWrittenBytes(out, [this](std::ostream& counted) {
    saveHeader(counted);
    // loadContent tests the same condition, so allowsStorage() must give the same answer at save
    // and load, or the body would be read from the wrong position.
    if (allowsStorage())
      saveMetadata(counted);
    saveImpl(counted);
  });
}

std::streamoff Saveable::load(std::istream& in)
{
  // Both checks come before the first read, so a refusal here leaves the stream position
  // unchanged.
  refuseWhileAttached(LOAD_WHILE_ATTACHED);
  validateLoadTarget();
  const std::streamoff start = in.tellg();
  const SaveableHeader header(in);
  loadAfterLoadingHeader(in, header);
  // The count is the distance between two positions: a load that starts at 100 and ends at 164
  // returns 64, header included.
  return std::streamoff(in.tellg()) - start;
}

void Saveable::loadAfterLoadingHeader(std::istream& in, const SaveableHeader& header)
{
  // The checks are repeated because this method is public and can be entered with a header already
  // read, without passing through load().
  refuseWhileAttached(LOAD_WHILE_ATTACHED);
  validateLoadTarget();
  verifyHeader(header);
  namingTruncation(header.className, [&] { loadContent(in); });
  // Reached only when loadContent returns normally; an exception skips it, so a failed load does
  // not set the flag.
  populated = true;
}

void Saveable::loadContent(std::istream& in)
{
  if (allowsStorage())
    loadMetadata(in);
  loadImpl(in);
}

// The default writes nothing, which suits a storable class without metadata; the assertion catches
// calls on classes that have no metadata section.
void Saveable::saveMetadata(std::ostream&) const { always_assert(allowsStorage()); }

void Saveable::loadMetadata(std::istream&) { always_assert(allowsStorage()); }

void Saveable::saveHeader(std::ostream& out) const
{
  SaveableHeader(getClassNameImpl(), getContextId()).save(out);
}

void Saveable::verifyHeader(const SaveableHeader& header) const
{
  const std::string className = getClassNameImpl();
  if (header.className != className)
    header.reportClassNameError(className);
  // For example, a "PTile" header with context id 3 is accepted by an object whose id is 5, while
  // any other class with those ids is reported.
  if (header.contextId != getContextId() && header.className != CONTEXT_FREE_CLASS_NAME)
    header.reportContextIdError(getContextId());
}

std::streamoff Saveable::saveToFile(const std::string& fileName) const
{
  return FileUtils::writeFileAtomically(fileName,
                                        [this](std::ostream& out) { return save(out); });
}

std::streamoff Saveable::loadFromFile(const std::string& fileName)
{
  // The callback returns nothing, so the count leaves it through this captured variable.
  std::streamoff count = 0;
  readBinaryFile(fileName, [&](std::istream& in) { count = load(in); });
  return count;
}

std::shared_ptr<Saveable> Saveable::load(const HeContext& he, std::istream& in)
{
  return loadRegistered(registry(), "File contains unrecognized Saveable object ", in, he);
}

std::shared_ptr<Saveable> Saveable::loadWithoutContext(std::istream& in)
{
  return loadRegistered(registryNoContext(),
                        "File contains unrecognized Saveable object (no context)", in);
}

std::shared_ptr<Saveable> Saveable::loadFromFile(const HeContext& he, const std::string& fileName)
{
  std::shared_ptr<Saveable> loaded;
  readBinaryFile(fileName, [&](std::istream& in) { loaded = load(he, in); });
  return loaded;
}

std::shared_ptr<Saveable> Saveable::loadFromFileWithoutContext(const std::string& fileName)
{
  std::shared_ptr<Saveable> loaded;
  readBinaryFile(fileName, [&](std::istream& in) { loaded = loadWithoutContext(in); });
  return loaded;
}

std::ofstream Saveable::openBinaryOfstream(const std::string& fileName)
{
  return FileUtils::openOfstream(fileName, std::ios::binary, std::ios::failbit | std::ios::badbit);
}

void Saveable::readBinaryFile(const std::string& fileName,
                              const std::function<void(std::istream&)>& read)
{
  // Loaders check the stream after every read and report a short file as
  // truncated input of what they were reading; a fail-state exception would
  // replace that with the stream's own opaque message.
  FileUtils::readFile(fileName, std::ios::binary, std::ios::badbit, read);
}

// Built on first use, so registrations made by any unit's static
// initialisers find them.
std::map<std::string, SaveableLoader>& Saveable::registry()
{
  // constinit makes the compiler reject an initialiser that would have to run at startup, so the
  // holder is ready before any dynamic initialiser registers a class.
  static constinit seal::util::ForkSafeStatic<std::map<std::string, SaveableLoader>> loaders;
  return loaders.get();
}

std::map<std::string, SaveableLoaderNoContext>& Saveable::registryNoContext()
{
  static constinit seal::util::ForkSafeStatic<std::map<std::string, SaveableLoaderNoContext>> loaders;
  return loaders.get();
}

bool Saveable::internalRegisterSaveable(const std::string& className, SaveableLoader loader)
{
  return registerLoader(registry(), className, std::move(loader));
}

bool Saveable::internalRegisterSaveableNoContext(const std::string& className,
                                                 SaveableLoaderNoContext loader)
{
  return registerLoader(registryNoContext(), className, std::move(loader));
}

const std::map<std::string, SaveableLoader>& Saveable::getRegisteredSaveableMap()
{
  return registry();
}

const std::map<std::string, SaveableLoaderNoContext>& Saveable::getRegisteredSaveableNoContextMap()
{
  return registryNoContext();
}

// Every check throws before any member changes, so a refused attach needs no undoing.
void Saveable::checkCanAttach(const std::string& alreadyAttachedMessage) const
{
  if (!allowsStorage())
    throw std::runtime_error("This object type doesn't support Storage");
  if (storage != nullptr)
    throw std::runtime_error(alreadyAttachedMessage);
  if (populated)
    throw std::runtime_error("This object is already fully or partially populated, can only "
                             "attach a storage to a completely empty object");
}

// The link is made before work runs because both callers open their buffers through the storage
// member. Resetting it on failure restores the earlier state only because checkCanAttach has
// established that no storage was attached.
void Saveable::attachWith(std::shared_ptr<Storage> s, const std::function<void()>& work)
{
  always_assert(s != nullptr);
  const bool wasInput = storageIsInput;
  storage = std::move(s);
  try {
    work();
  } catch (...) {
    storage.reset();
    storageIsInput = wasInput;
    throw;
  }
}

void Saveable::attachOutputStorage(std::shared_ptr<Storage> s)
{
  checkCanAttach("This object is already attached to a Storage object");
  attachWith(std::move(s), [this] {
    storageIsInput = false;
    // The header is written at attach time but the metadata only by flushToStorage, so a storage
    // that was never flushed lacks the metadata attachInputStorage reads.
    Buffer header = storage->openForWrite(HEADER_BUFFER);
    saveHeader(header.out());
    header.close();
  });
}

void Saveable::attachInputStorage(std::shared_ptr<Storage> s)
{
  checkCanAttach("This object is already attached to a storage");
  attachWith(std::move(s), [this] {
    Buffer headerBuffer = storage->openForRead(HEADER_BUFFER);
    const SaveableHeader header(headerBuffer.in());
    headerBuffer.close();
    // Verification precedes loadMetadata, so metadata of another class or context is not
    // interpreted by this object.
    verifyHeader(header);
    // Set before loadMetadata so that an override calling getInputStorage() passes its assertion.
    storageIsInput = true;
    Buffer metadata = storage->openForRead(METADATA_BUFFER);
    loadMetadata(metadata.in());
    metadata.close();
  });
}

void Saveable::flushToStorage()
{
  // Refuses an input storage as well as none at all. A successful flush does not detach, so save()
  // and load() stay refused afterwards.
  if (!isOutputStorageAttached())
    throw std::runtime_error("This object is not attached to a Storage object, cannot flush. "
                             "Save the object instead.");
  Buffer metadata = storage->openForWrite(METADATA_BUFFER);
  saveMetadata(metadata.out());
  metadata.close();
}

Storage& Saveable::getInputStorage() const
{
  always_assert(isInputStorageAttached());
  return *storage;
}

Storage& Saveable::getOutputStorage()
{
  always_assert(isOutputStorageAttached());
  return *storage;
}

} // namespace vostrine
