/*
 * Checks how saved objects are written and read back, from the exact header bytes up to files and
 * storage directories. A save puts out a header (magic number, version, class name, context id),
 * then metadata for objects that support storage, then the body; a load checks the header before
 * it changes the object. The registry tests rest on two loaders registered during start-up, before
 * a test body runs. Failure tests compare the message and also what must survive: the previous
 * header, the populated flag, the existing file, the stream state or the detached object.
 */
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileStorage.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "math/shape/TTShape.h"

#include "SaveableTestRecord.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <fstream>
#include <functional>

#include <sys/resource.h>

using namespace vostrine;
using vostrine::testing::bytes;
using vostrine::testing::CerrCapture;
using vostrine::testing::childSucceeds;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;
using vostrine::testing::readFile;
using vostrine::testing::Record;
using vostrine::testing::ScratchDir;
using vostrine::testing::writeFile;

namespace {

/// The header bytes of the current version for a class name and context id.
std::string headerBytes(const std::string& className, int contextId)
{
  return savedBytes(SaveableHeader(className, contextId));
}

// Loader for the registry without context. The header has already been taken off the stream when
// it runs, so it is passed along and reading goes on from the metadata or body. The new record has
// the registered name and context id -1, the same values the tests save with.
std::shared_ptr<Saveable> loadRecordWithoutContext(const SaveableHeader& header, std::istream& in)
{
  auto record = std::make_shared<Record>(-1, "SaveableTest.NoContextRecord");
  record->loadAfterLoadingHeader(in, header);
  return record;
}

// Fills a place in the registry with context. The tests count and repeat its registration but load
// nothing through it, so a null result is enough.
std::shared_ptr<Saveable> unusedLoaderWithContext(const HeContext&, const SaveableHeader&,
                                                  std::istream&)
{
  return nullptr;
}

// Registered at start-up, as the library's own classes are. The registry with
// context is independent: the same name registers there once as well.
const bool noContextRecordRegistered =
    Saveable::internalRegisterSaveableNoContext("SaveableTest.NoContextRecord",
                                                loadRecordWithoutContext);
// The call in the initializer does the registering; the constant keeps its result so that
// LoadersRegisterOncePerRegistry can check it.
const bool withContextRecordRegistered =
    Saveable::internalRegisterSaveable("SaveableTest.NoContextRecord", unusedLoaderWithContext);

} // namespace

TEST(SaveableHeaderTest, LayoutIsByteExact)
{
  EXPECT_EQ(headerBytes("CTile", 7), bytes("4E 54 53 56 00 04 05 01 06 00 00 00 "
                                           "43 54 69 6C 65 00 07 00 00 00"));
  std::istringstream in(headerBytes("CTile", 7));
  const SaveableHeader header(in);
  EXPECT_EQ(header.className, "CTile");
  EXPECT_EQ(header.contextId, 7);
  EXPECT_EQ(header.magicNumber, 0x5653544Eu);
  EXPECT_EQ(header.getVostrineVersion(), VostrineVersion(1, 5, 4, 0));
  EXPECT_TRUE(header.isVersionSupported());
}

TEST(SaveableHeaderTest, ClassNameOfAtMost99CharactersLoads)
{
  // The stored length includes the closing zero byte, so 99 characters give 100, exactly the
  // maximum, while 100 characters give the 101 named in the message below.
  std::istringstream longest(headerBytes(std::string(99, 'x'), 1));
  EXPECT_EQ(SaveableHeader(longest).className.size(), 99u);

  std::istringstream tooLong(headerBytes(std::string(100, 'x'), 1));
  EXPECT_EQ(messageOf([&] { SaveableHeader header(tooLong); }),
            "Input stream is corrupt.\nAttempting to load from stream a string of size 101 "
            "where the expected maximum at current position is 100");
}

TEST(SaveableHeaderTest, MagicAndVersionFailuresReportOnStandardError)
{
  struct Case
  {
    // Takes the place of the first eight bytes of a good header.
    std::string prefix; // magic and version bytes
    std::string lines;
    std::string message;
  };
  const std::string version = "Failed loading object from file: unsupported version.";
  // Common start of the version reports; a case adds the version its bytes spell. For example 01
  // 04 05 01 reads as 1.5.4.1.
  const std::string versionLines = version + "\nInput file version: vostrine ";
  const std::vector<Case> cases{
      {"4E 54 53 57 00 04 05 01",
       "Input file is corrupt, or not an Vostrine file.\nFirst 4 bytes are 5753544e.\n"
       "Vostrine files start with 5653544e.\n",
       "Input file is corrupt, or not an Vostrine file."},
      {"4E 54 53 56 00 04 05 02", versionLines + "2.5.4.0.\nCurrent version: vostrine 1.5.4.0.\n",
       version},
      {"4E 54 53 56 01 04 05 01", versionLines + "1.5.4.1.\nCurrent version: vostrine 1.5.4.0.\n",
       version},
      {"4E 54 53 56 00 03 05 01", versionLines + "1.5.3.0.\nCurrent version: vostrine 1.5.4.0.\n",
       version},
  };
  for (const Case& c : cases) {
    // Dropping eight bytes removes the valid magic and version but keeps the name and context id,
    // so the prefix is the one thing that can make the load fail.
    std::istringstream in(bytes(c.prefix) + headerBytes("CTile", 1).substr(8));
    CerrCapture cerr;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { SaveableHeader header(in); }), c.message);
    EXPECT_EQ(cerr.text(), c.lines);
  }
}

TEST(SaveableHeaderTest, FailedLoadKeepsThePreviousHeader)
{
  SaveableHeader header("Kept", 4);
  // Fourteen bytes hold the magic, the version, the name length 6 and just "Ot" of the name. The
  // load therefore breaks off after several fields were read well, where a header filled in field
  // by field would be left half changed.
  std::istringstream truncated(headerBytes("Other", 5).substr(0, 14));
  EXPECT_THROW(header.load(truncated), std::runtime_error);
  EXPECT_EQ(header.className, "Kept");
  EXPECT_EQ(header.contextId, 4);
}

TEST(SaveableTest, SaveWritesHeaderMetadataAndBodyAndCountsBytes)
{
  Record plain;
  plain.value = 3;
  plain.text = "hi";
  // Body of a record: value 3 in four bytes, then the text as length 3 (two letters and the
  // closing zero byte), "hi" and that zero byte.
  const std::string body = bytes("03 00 00 00 03 00 00 00 68 69 00");
  std::ostringstream out;
  const std::streamoff count = plain.save(out);
  EXPECT_EQ(count, static_cast<std::streamoff>(out.str().size()));
  EXPECT_EQ(out.str(), headerBytes("TestRecord", 7) + body);

  // The third argument turns storage support on. Such a record also saves its batch count, four
  // bytes between header and body, even though no storage is attached.
  Record withStorage(7, "TestRecord", true);
  withStorage.value = 3;
  withStorage.text = "hi";
  withStorage.batches = 2;
  EXPECT_EQ(savedBytes(withStorage), headerBytes("TestRecord", 7) + bytes("02 00 00 00") + body);
}

TEST(SaveableTest, LoadRestoresTheObjectAndMarksItPopulated)
{
  Record original(7, "TestRecord", true);
  original.value = -9;
  original.text = "text";
  original.batches = 4;
  // Bytes after the record stand for whatever follows it in the same stream. The load must stop at
  // the record's end, so the count it returns leaves these eight out.
  const std::string data = savedBytes(original) + "trailing";

  Record copy(7, "TestRecord", true);
  std::istringstream in(data);
  EXPECT_EQ(copy.load(in), static_cast<std::streamoff>(savedBytes(original).size()));
  EXPECT_EQ(copy.value, -9);
  EXPECT_EQ(copy.text, "text");
  EXPECT_EQ(copy.batches, 4);
  EXPECT_TRUE(copy.isPopulated());
  EXPECT_EQ(copy.getClassName(), "TestRecord");
}

TEST(SaveableTest, HeaderMismatchesReportOnStandardError)
{
  struct Case
  {
    std::string savedClass;
    int savedContext;
    std::string loadingClass;
    int loadingContext;
    std::string lines, message;
  };
  // In the expected lines, control bytes and bytes outside ASCII appear as \x and two hex digits,
  // so a newline in a name cannot split the report. A name of 70 characters is cut to 64 and gets
  // three dots; the fourth dot ends the sentence.
  const std::vector<Case> cases{
      {"Other", 7, "TestRecord", 7,
       "Loading failed due to a mismatching class name field. Expecting: TestRecord. "
       "Received: Other.\n",
       "loading failed due to a mismatching class name field"},
      // A class name read from a corrupt file is untrusted: escaped and cut.
      {"Bad\x01\nName\xff", 7, "TestRecord", 7,
       "Loading failed due to a mismatching class name field. Expecting: TestRecord. "
       "Received: Bad\\x01\\x0AName\\xFF.\n",
       "loading failed due to a mismatching class name field"},
      {std::string(70, 'x'), 7, "TestRecord", 7,
       "Loading failed due to a mismatching class name field. Expecting: TestRecord. "
       "Received: " + std::string(64, 'x') + "....\n",
       "loading failed due to a mismatching class name field"},
      {"CTile", 3, "CTile", 5,
       "Loading failed due to mismatching contexts.\nThe input file belongs to context with "
       "id 3,\nwhile the context in memory has id 5.\n",
       "loading failed due to mismatching contexts."},
      {"PTile", 3, "PTile", 5, "", ""}, // plaintext tiles move between contexts
  };
  for (const Case& c : cases) {
    Record original(c.savedContext, c.savedClass);
    original.value = 1;
    Record target(c.loadingContext, c.loadingClass);
    std::istringstream in(savedBytes(original));
    // Set up after the record is saved and before the load, so that it holds the load's own report
    // and nothing else. For the plaintext tile case it must stay empty.
    CerrCapture cerr;
    if (c.message.empty()) {
      EXPECT_NO_THROW(target.load(in));
      EXPECT_EQ(target.value, 1);
    } else {
      EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(in); }), c.message);
      // The body holds value 1, so a 0 here shows that the header was refused before the body was
      // read into the target.
      EXPECT_EQ(target.value, 0) << "a refused header leaves the object as it was";
    }
    EXPECT_EQ(cerr.text(), c.lines);
  }
}

TEST(SaveableTest, TruncatedBodyFailsAndKeepsThePopulatedFlag)
{
  Record original;
  original.text = "some text";
  const std::string data = savedBytes(original);

  // A populated object that lost its flag would accept a storage beside what it holds.
  for (bool populated : {true, false}) {
    SCOPED_TRACE(populated ? "populated" : "empty");
    Record target;
    if (populated)
      target.markPopulated();
    // The text "some text" takes ten bytes with its closing zero, so cutting three leaves the
    // header, the value and the text length whole. The failure comes late, inside the body, after
    // the load has begun to fill the target.
    std::istringstream in(data.substr(0, data.size() - 3));
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target.isPopulated(), populated);
  }
}

TEST(SaveableTest, LoadersRegisterOncePerRegistry)
{
  EXPECT_TRUE(noContextRecordRegistered);
  EXPECT_EQ(Saveable::getRegisteredSaveableNoContextMap().count("SaveableTest.NoContextRecord"),
            1u);
  // A second registration under the same name must throw instead of replacing the first loader,
  // which would silently change how saved objects are read.
  EXPECT_EQ(messageOf([] {
              Saveable::internalRegisterSaveableNoContext("SaveableTest.NoContextRecord",
                                                          loadRecordWithoutContext);
            }),
            "Duplicate load function of object SaveableTest.NoContextRecord");

  EXPECT_TRUE(withContextRecordRegistered);
  EXPECT_EQ(Saveable::getRegisteredSaveableMap().count("SaveableTest.NoContextRecord"), 1u);
  EXPECT_EQ(messageOf([] {
              Saveable::internalRegisterSaveable("SaveableTest.NoContextRecord",
                                                 unusedLoaderWithContext);
            }),
            "Duplicate load function of object SaveableTest.NoContextRecord");
  // LoadWithoutContextDispatchesOnTheClassName uses this name as an unknown class; here it is
  // shown to be absent from the registry with context too.
  EXPECT_EQ(Saveable::getRegisteredSaveableMap().count("SaveableTest.Unregistered"), 0u);
}

TEST(SaveableTest, LoadWithoutContextDispatchesOnTheClassName)
{
  Record original(-1, "SaveableTest.NoContextRecord");
  original.value = 42;
  std::istringstream in(savedBytes(original));
  // The header is read first and its class name picks loadRecordWithoutContext, which builds the
  // record and reads the rest. The caller gets a Saveable pointer, so the cast also proves that
  // the right type was made.
  const auto loaded = std::dynamic_pointer_cast<Record>(Saveable::loadWithoutContext(in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->value, 42);
  EXPECT_TRUE(loaded->isPopulated());

  // The header itself is good here; the load fails because no loader is found for the name. The
  // message joins the name on without a space.
  std::istringstream unknown(savedBytes(Record(-1, "SaveableTest.Unregistered")));
  EXPECT_EQ(messageOf([&] { Saveable::loadWithoutContext(unknown); }),
            "File contains unrecognized Saveable object (no context)SaveableTest.Unregistered");
}

namespace {

/// A file holding text, open for reading and writing and read to its end:
/// only eofbit is set.
std::fstream fileReadToItsEnd(const std::string& file, const std::string& text)
{
  writeFile(file, text);
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string read(text.size(), '\0');
  // Asks for exactly the number of bytes in the file, which succeeds and sets no flag. Asking for
  // more would set failbit along with eofbit and spoil the state the test needs.
  stream.read(read.data(), static_cast<std::streamsize>(read.size()));
  // Looks one byte past the end, which sets eofbit without failbit.
  stream.peek();
  return stream;
}

// One way of saving, under the name shown when it fails. The function type returns nothing, so
// savers that return a size and savers that don't fit in one table.
struct SaveKind
{
  std::string name;
  std::function<void(std::ostream&)> save;
};

} // namespace

// libstdc++ writes nothing into a stream at its end (eofbit alone) and sets
// no failbit: every save refuses such a stream before writing.
TEST(SaveableTest, SavesIntoAStreamAtItsEndAreRefused)
{
  Record record;
  record.text = "body";
  const TTShape shape{2, 4};
  SealCkksContext he;
  // The context must be initialised before the tiles are built on it, and the plaintext must be
  // encoded before it can be encrypted.
  he.init(HeConfigRequirement::insecure(64, 2, 30, 10));
  PTile plain(he);
  Encoder(he).encode(plain, 1.5);
  CTile cipher(he);
  Encoder(he).encrypt(cipher, plain);
  // The lambdas hold references to the objects above, which live until the test ends.
  const std::vector<SaveKind> kinds = {
      {"Saveable", [&](std::ostream& out) { record.save(out); }},
      {"SaveableBasic", [&](std::ostream& out) { shape.save(out); }},
      {"BinIoUtils", [](std::ostream& out) { BinIoUtils::writeString(out, "text"); }},
      {"SealCkksContext", [&](std::ostream& out) { he.save(out); }},
      {"seed-only secret key", [&](std::ostream& out) { he.saveSecretKey(out, true); }},
      {"secret key", [&](std::ostream& out) { he.saveSecretKey(out, false); }},
      {"CTile", [&](std::ostream& out) { cipher.save(out); }},
  };
  ScratchDir dir("saveable-eof-test");
  const std::string held = "held bytes";
  for (const SaveKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::stringstream empty;
    // An empty stream has nothing to peek at, so this sets eofbit alone.
    empty.peek();
    ASSERT_EQ(empty.rdstate(), std::ios::eofbit);
    EXPECT_EQ(messageOf([&] { kind.save(empty); }), "I/O error");
    EXPECT_EQ(empty.str(), "");
    // The refusal must not add failbit or badbit: the caller finds the stream in the state it was
    // in.
    EXPECT_EQ(empty.rdstate(), std::ios::eofbit);

    const std::string file = dir / "read.bin";
    std::fstream read = fileReadToItsEnd(file, held);
    ASSERT_EQ(read.rdstate(), std::ios::eofbit);
    EXPECT_EQ(messageOf([&] { kind.save(read); }), "I/O error");
    EXPECT_EQ(read.rdstate(), std::ios::eofbit);
    // Closing writes out whatever the stream still buffers. Without it, bytes wrongly accepted by
    // a save could be missing from the file when it is compared below.
    read.close();
    EXPECT_EQ(readFile(file), held);
  }
}

// Gives a test its own scratch directory and a path in it. The directory is declared first because
// the path is built from it, and members are initialised in order of declaration. The file does
// not exist until a test writes it.
class SaveableFileTest : public ::testing::Test
{
protected:
  ScratchDir dir{"saveable-file-test"};
  std::string file = dir / "record.bin";
};

TEST_F(SaveableFileTest, SavesAndLoadsThroughFiles)
{
  Record original(-1, "SaveableTest.NoContextRecord");
  original.value = 5;
  original.text = "file";
  // The size returned by saving to a file is that of the record itself, the same as when it is
  // saved to a stream.
  EXPECT_EQ(original.saveToFile(file), static_cast<std::streamoff>(savedBytes(original).size()));
  EXPECT_EQ(readFile(file), savedBytes(original));

  Record copy(-1, "SaveableTest.NoContextRecord");
  EXPECT_EQ(copy.loadFromFile(file), static_cast<std::streamoff>(savedBytes(original).size()));
  EXPECT_EQ(copy.text, "file");

  const auto loaded =
      std::dynamic_pointer_cast<Record>(Saveable::loadFromFileWithoutContext(file));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->value, 5);
  // Only the record may remain in the directory; a temporary file left by the save would make the
  // count 2.
  EXPECT_EQ(dir.entryCount(), 1u);
}

TEST_F(SaveableFileTest, RefusedOrFailedSaveLeavesTheExistingFileIntact)
{
  writeFile(file, "precious");

  Record failing;
  // Makes the save throw from within the body, after it has started, so the old content survives
  // only if it is not overwritten in place.
  failing.failInBody = true;
  EXPECT_EQ(messageOf([&] { failing.saveToFile(file); }), "body failed");

  Record attached(7, "TestRecord", true);
  // The storage lies inside the scratch directory and so counts as the second entry below, beside
  // the record file.
  attached.attachOutputStorage(std::make_shared<FileStorage>(dir / "storage", true));
  EXPECT_EQ(messageOf([&] { attached.saveToFile(file); }),
            "Cannot save an object that is attached to a Storage object. Flush to storage "
            "instead.");

  EXPECT_EQ(readFile(file), "precious");
  EXPECT_EQ(dir.entryCount(), 2u) << "no temporary file is left behind";
}

TEST_F(SaveableFileTest, FilesThatCannotBeOpenedAreNamed)
{
  // The parent directory is absent, so the file can be neither opened nor created, and saving and
  // loading give the same message.
  const std::string missing = dir / "missing/record.bin";
  EXPECT_EQ(messageOf([&] { Record().saveToFile(missing); }),
            "Failed to open file " + missing + ": No such file or directory");
  Record target;
  EXPECT_EQ(messageOf([&] { target.loadFromFile(missing); }),
            "Failed to open file " + missing + ": No such file or directory");
  EXPECT_EQ(messageOf([&] { Saveable::loadFromFileWithoutContext(missing); }),
            "Failed to open file " + missing + ": No such file or directory");
}

TEST_F(SaveableFileTest, FailedWritesNameTheFileAndTheReason)
{
  writeFile(file, "precious");
  Record large;
  // Far more than the 4096 bytes allowed below, so the write is bound to hit the limit.
  large.text = std::string(300000, 'x');
  // SIGXFSZ ignored, as in Python, and at its default, which would end the
  // process.
  for (const sighandler_t sizeSignal : {SIG_IGN, SIG_DFL}) {
    // The limit and the signal setting hold for a whole process, so they are changed in a child
    // and do not reach the later tests. The result tells which step failed: 2 for setting the
    // limit, 1 for the message, 3 for the files left behind, 0 for success.
    EXPECT_TRUE(childSucceeds([&] {
      // Files may not grow past 4 KiB: writes beyond fail with EFBIG.
      std::signal(SIGXFSZ, sizeSignal);
      // Soft and hard limit are equal. The limit bounds writing, not reading, so the small
      // existing file can still be compared afterwards.
      const rlimit limit{4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
      const std::string message = messageOf([&] { large.saveToFile(file); });
      if (message != "Failed to write file " + file + ": File too large") {
        std::cerr << "message: " << message << "\n";
        return 1;
      }
      // The failed save must leave the old content and no partly written file beside it.
      return readFile(file) == "precious" && dir.entryCount() == 1 ? 0 : 3;
    })) << (sizeSignal == SIG_IGN ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
  }
}

TEST_F(SaveableFileTest, TruncatedFileNamesWhatWasBeingRead)
{
  Record original;
  original.text = "long enough";
  const std::string bytes = savedBytes(original);
  // The first case has the four bytes of the magic and two of the version's four. The second lacks
  // one byte of the text: "long enough" takes 12 bytes with its closing zero, and 11 are there.
  // The message names the header in one case and the class in the other, by the part that was
  // being read.
  const struct
  {
    size_t length;
    std::string message;
  } cases[] = {
      {6, "Input stream is truncated while reading the saved-object header: expected 4 more "
          "bytes but only 2 could be read"},
      {bytes.size() - 1, "Input stream is truncated while reading TestRecord: expected 12 more "
                         "bytes but only 11 could be read"}};
  for (const auto& c : cases) {
    writeFile(file, bytes.substr(0, c.length));
    Record target;
    EXPECT_EQ(messageOf<TruncatedInputError>([&] { target.loadFromFile(file); }), c.message);
    EXPECT_FALSE(target.isPopulated());
  }
}

// Gives a test a scratch directory for its stores and records that support storage. Stores made by
// newStorage pass true to FileStorage; tests that open an existing store again pass false.
class SaveableStorageTest : public ::testing::Test
{
protected:
  ScratchDir dir{"saveable-storage-test"};

  std::shared_ptr<FileStorage> newStorage(const std::string& name = "store")
  {
    return std::make_shared<FileStorage>(dir / name, true);
  }
  static Record storable() { return Record(7, "TestRecord", true); }
};

TEST_F(SaveableStorageTest, WritesHeaderContentAndMetadataThenReadsThemOnDemand)
{
  auto storage = newStorage();
  Record writer = storable();
  writer.attachOutputStorage(storage);
  EXPECT_TRUE(writer.isOutputStorageAttached());
  EXPECT_FALSE(writer.isInputStorageAttached());
  // Batches go to numbered buffers from 0 on, so the second one, 22, is found below in batch-1 as
  // hex 16. The flush then writes the batch count as metadata.
  writer.writeBatch(11);
  writer.writeBatch(22);
  writer.flushToStorage();

  EXPECT_EQ(readFile(dir / "store/header"), headerBytes("TestRecord", 7));
  EXPECT_EQ(readFile(dir / "store/metadata"), bytes("02 00 00 00"));
  EXPECT_EQ(readFile(dir / "store/batch-1"), bytes("16 00 00 00"));
  EXPECT_THROW(writer.flushToStorage(), std::invalid_argument) << "buffers are never overwritten";

  Record reader = storable();
  reader.attachInputStorage(std::make_shared<FileStorage>(dir / "store", false));
  EXPECT_TRUE(reader.isInputStorageAttached());
  // Attaching alone has restored the count from the metadata; the batch contents are fetched by
  // the readBatch calls that follow.
  EXPECT_EQ(reader.batches, 2);
  EXPECT_EQ(reader.readBatch(0), 11);
  EXPECT_EQ(reader.readBatch(1), 22);
  EXPECT_THROW(reader.getOutputStorage(), assert_error);
}

TEST_F(SaveableStorageTest, AttachedObjectsRefuseSaveLoadAndFlushAsTheirModeRequires)
{
  Record writer = storable();
  writer.attachOutputStorage(newStorage());
  std::ostringstream out;
  EXPECT_EQ(messageOf([&] { writer.save(out); }),
            "Cannot save an object that is attached to a Storage object. Flush to storage "
            "instead.");
  std::istringstream in(savedBytes(storable()));
  const std::string loadRefusal = "Cannot load an object that is attached to a Storage object. "
                                  "Loading will be done automatically.";
  EXPECT_EQ(messageOf([&] { writer.load(in); }), loadRefusal);
  // Loaders from the registry enter here with the header already read, so this way in has to
  // refuse an attached object as well.
  EXPECT_EQ(messageOf([&] { writer.loadAfterLoadingHeader(in, SaveableHeader("TestRecord", 7)); }),
            loadRefusal);
  // Flushing is the one operation of the three that an output storage allows. It also completes
  // the store, which the reader below needs in order to attach.
  writer.flushToStorage();

  Record reader = storable();
  reader.attachInputStorage(std::make_shared<FileStorage>(dir / "store", false));
  const std::string flushRefusal =
      "This object is not attached to a Storage object, cannot flush. Save the object instead.";
  EXPECT_EQ(messageOf([&] { reader.flushToStorage(); }), flushRefusal);
  // A record with an input storage and one with no storage get the same refusal, since neither has
  // anywhere to write.
  Record detached = storable();
  EXPECT_EQ(messageOf([&] { detached.flushToStorage(); }), flushRefusal);
}

TEST_F(SaveableStorageTest, AttachChecksRunInOrder)
{
  const std::string populatedMessage = "This object is already fully or partially populated, "
                                       "can only attach a storage to a completely empty object";
  Record output = storable();
  output.attachOutputStorage(newStorage("out"));
  // The record stays attached after a flush, which is why the attempts further down are refused as
  // already attached.
  output.flushToStorage();

  // A default record has no storage support. It is empty and detached, so nothing but that missing
  // support can cause the refusal.
  Record notAllowed;
  EXPECT_EQ(messageOf([&] { notAllowed.attachOutputStorage(newStorage("a")); }),
            "This object type doesn't support Storage");
  EXPECT_EQ(messageOf([&] { notAllowed.attachInputStorage(newStorage("b")); }),
            "This object type doesn't support Storage");

  EXPECT_EQ(messageOf([&] { output.attachOutputStorage(newStorage("c")); }),
            "This object is already attached to a Storage object");
  EXPECT_EQ(messageOf([&] { output.attachInputStorage(newStorage("d")); }),
            "This object is already attached to a storage");

  // Loading marks the record as populated even though the saved one held only default values; what
  // counts is the flag, not the content.
  Record loaded = storable();
  std::istringstream in(savedBytes(storable()));
  loaded.load(in);
  EXPECT_EQ(messageOf([&] { loaded.attachOutputStorage(newStorage("e")); }), populatedMessage);
  // Setting the flag by hand is enough to block an input storage, with no load before it.
  Record marked = storable();
  marked.markPopulated();
  EXPECT_EQ(messageOf([&] { marked.attachInputStorage(newStorage("f")); }), populatedMessage);
}

TEST_F(SaveableStorageTest, FailedAttachLeavesTheObjectDetached)
{
  // A good storage to attach to after each failure.
  Record source = storable();
  source.attachOutputStorage(newStorage("good"));
  source.flushToStorage();

  // Same context id and storage support as the target, so the class name is the one thing that
  // differs.
  Record wrongClass(7, "OtherRecord", true);
  wrongClass.attachOutputStorage(newStorage("wrong-class"));
  wrongClass.flushToStorage();
  Record noMetadata = storable();
  // Attached but not flushed, so this store gets no metadata. Attaching it as input fails later
  // than the class check does, when more of the work would have to be undone.
  noMetadata.attachOutputStorage(newStorage("no-metadata"));

  struct Case
  {
    std::string name;
    std::function<void(Record&)> attach;
  };
  const auto reopen = [this](const std::string& name) {
    return std::make_shared<FileStorage>(dir / name, false);
  };
  // The cases fail at different points: no header, a header of the wrong class, a good header
  // without metadata, and a store that already has a header and must not be written over.
  const std::vector<Case> cases{
      {"input without header", [&](Record& r) { r.attachInputStorage(newStorage("empty")); }},
      {"input of another class", [&](Record& r) { r.attachInputStorage(reopen("wrong-class")); }},
      {"input without metadata", [&](Record& r) { r.attachInputStorage(reopen("no-metadata")); }},
      {"output over a header", [&](Record& r) { r.attachOutputStorage(reopen("good")); }},
  };
  for (const Case& c : cases) {
    Record target = storable();
    {
      // Keeps the report of the class mismatch out of the test output. The inner block ends the
      // capture before the checks that follow.
      CerrCapture cerr;
      EXPECT_THROW(c.attach(target), std::exception) << c.name;
    }
    EXPECT_FALSE(target.isInputStorageAttached()) << c.name;
    EXPECT_FALSE(target.isOutputStorageAttached()) << c.name;
    std::ostringstream out;
    // An attached object refuses to save, so a save that goes through confirms what the two flags
    // say.
    EXPECT_NO_THROW(target.save(out)) << c.name;
    // Works only if the failed attach left the record neither attached nor marked as populated.
    // After the last case it also shows that the refused output did not damage the good store.
    target.attachInputStorage(reopen("good"));
    EXPECT_TRUE(target.isInputStorageAttached()) << c.name;
  }
}
