/*
 * Tests how objects and raw bytes are stored in named buffers, first against an in-memory storage
 * and then against FileStorage on real directories. A Buffer holds one stream and its mode, and
 * reports to its storage when it closes, either by an explicit call or from its destructor. The
 * file tests cover buffer names, the refusal to overwrite, and the create flag, which empties an
 * existing directory and so must refuse certain paths. Several checks compare whole error texts,
 * so rewording a message in the library means changing it here too.
 */
#include "hebase/FileStorage.h"
#include "hebase/FileUtils.h"
#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <map>

using namespace vostrine;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;
using vostrine::testing::readFile;
using vostrine::testing::ScopedEnv;
using vostrine::testing::ScratchDir;
using vostrine::testing::writeFile;
namespace fs = boost::filesystem;

namespace {

/// Buffers kept in memory; counts closes and can be told to fail them.
class MemoryStorage : public Storage
{
public:
  // Filled in onBufferClose, so a buffer whose close failed leaves no entry.
  std::map<std::string, std::string> contents;
  // Counts attempts, including those that failClose then makes fail.
  int closes = 0;
  bool failClose = false;

  // A name that was not stored makes contents.at throw std::out_of_range. The stream reads its own
  // copy of the bytes.
  Buffer openForRead(const std::string& name) override
  {
    return Buffer(*this, name,
                  std::shared_ptr<std::istream>(
                      std::make_shared<std::istringstream>(contents.at(name))));
  }

  Buffer openForWrite(const std::string& name) override
  {
    return Buffer(*this, name,
                  std::shared_ptr<std::ostream>(std::make_shared<std::ostringstream>()));
  }

  // Runs while the buffer still has its open mode and its stream, otherwise getMode and out could
  // not be used here. The cast relies on openForWrite having supplied an ostringstream.
  void onBufferClose(Buffer& buffer) override
  {
    ++closes;
    if (failClose)
      throw std::runtime_error("close failed");
    if (buffer.getMode() == Buffer::OPEN_OUT)
      contents[buffer.getName()] = dynamic_cast<std::ostringstream&>(buffer.out()).str();
  }
};

// A Saveable with a single 32-bit integer as payload; saveImpl and loadImpl must read and write
// the same layout.
class Item : public Saveable
{
public:
  int value = 0;
  int getContextId() const override { return 2; }
  std::string getClassNameImpl() const override { return "StorageTest.Item"; }
  void saveImpl(std::ostream& out) const override { BinIoUtils::writeInt32(out, value); }
  void loadImpl(std::istream& in) override { value = BinIoUtils::readInt32(in); }
};

} // namespace

TEST(BufferTest, StreamsMatchTheMode)
{
  MemoryStorage storage;
  Buffer writer = storage.openForWrite("w");
  EXPECT_EQ(writer.getMode(), Buffer::OPEN_OUT);
  EXPECT_TRUE(messageOf<assert_error>([&] { writer.in(); })
                  .ends_with("Assertion failed: mode == OPEN_IN"));
  writer.out() << "x";
  writer.close();
  EXPECT_EQ(writer.getMode(), Buffer::CLOSED);
  // A closed buffer refuses its stream with the same kind of error as one opened in the other
  // mode.
  EXPECT_THROW(writer.out(), assert_error);

  Buffer reader = storage.openForRead("w");
  EXPECT_EQ(reader.getMode(), Buffer::OPEN_IN);
  EXPECT_THROW(reader.out(), assert_error);
  EXPECT_EQ(reader.in().get(), 'x');
}

TEST(BufferTest, StorageLearnsOfEachCloseOnce)
{
  MemoryStorage storage;
  {
    Buffer buffer = storage.openForWrite("a");
    buffer.close();
    buffer.close();
    Buffer moved(std::move(buffer));
    Buffer openAtEnd = storage.openForWrite("b");
    Buffer movedOpen(std::move(openAtEnd));
  }
  // Buffer a is closed twice by hand and then moved, b is moved while open, and four destructors
  // run, yet the count is 2. Moving must leave the source closed, or its destructor would report b
  // again.
  EXPECT_EQ(storage.closes, 2);
  // Nobody closed b by hand, so its entry shows that the destructor of the moved-to buffer did,
  // with the stream intact.
  EXPECT_EQ(storage.contents.count("b"), 1u);
}

TEST(BufferTest, CloseFailuresPropagateButNeverLeaveTheDestructor)
{
  MemoryStorage storage;
  storage.failClose = true;
  // Declared outside the block so that it still captures when the buffer's destructor writes its
  // warning.
  CerrCapture cerr;
  {
    Buffer buffer = storage.openForWrite("a");
    EXPECT_EQ(messageOf([&] { buffer.close(); }), "close failed");
    // A failed close leaves the buffer open, so the destructor tries once more. That second
    // failure must end as a warning, because an exception leaving a destructor normally terminates
    // the program.
    EXPECT_EQ(buffer.getMode(), Buffer::OPEN_OUT);
  }
  EXPECT_EQ(cerr.text(), "Warning: closing buffer a failed: close failed\n");
}

TEST(StorageTest, SaveWritesTheWholeObjectAndReportsCloseFailures)
{
  MemoryStorage storage;
  Item item;
  item.value = 9;
  storage.save(item, "item");
  std::ostringstream expected;
  item.save(expected);
  // The stored bytes equal those of a plain save, so the storage adds no framing of its own.
  EXPECT_EQ(storage.contents.at("item"), expected.str());

  Item copy;
  Buffer buffer = storage.openForRead("item");
  copy.load(buffer.in());
  EXPECT_EQ(copy.value, 9);

  storage.failClose = true;
  CerrCapture cerr; // the destructor's retry is reported there
  // save has to close its buffer explicitly: left to the destructor, the failure would be printed
  // and the caller would take the object as stored.
  EXPECT_EQ(messageOf([&] { storage.save(item, "again"); }), "close failed");
}

class FileStorageTest : public ::testing::Test
{
protected:
  ScratchDir dir{"file-storage-test"};
  // Only a path at this point; nothing exists there until a test or FileStorage with the create
  // flag makes it.
  std::string root = dir / "store";

  // Closes by hand so that a failure reaches the test as an exception instead of a warning from
  // the destructor.
  static void write(Storage& storage, const std::string& name, const std::string& content)
  {
    Buffer buffer = storage.openForWrite(name);
    buffer.out() << content;
    buffer.close();
  }
};

TEST_F(FileStorageTest, OneFilePerBufferHoldingExactlyItsBytes)
{
  FileStorage storage(root, true);
  // The explicit length 3 keeps the NUL byte and what follows it; built from the literal alone,
  // the string would end after a.
  write(storage, "batch-0", std::string("a\0b", 3));
  EXPECT_EQ(readFile(root + "/batch-0"), std::string("a\0b", 3));

  Buffer reader = storage.openForRead("batch-0");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader.in()), {}), std::string("a\0b", 3));
}

TEST_F(FileStorageTest, BuffersAreNeverOverwritten)
{
  FileStorage storage(root, true);
  write(storage, "header", "first");
  const std::string filePath = root + "/header";
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { write(storage, "header", "second"); }),
            "FileStorage at path " + filePath +
                " trying to write to file header but file already exists.");
  EXPECT_EQ(readFile(filePath), "first");

  // A dangling symbolic link counts as existing: nothing is written through it.
  fs::create_symlink(dir / "elsewhere", root + "/link");
  // fs::exists follows links and calls a dangling one missing, so a check built on it would take
  // this name as free and create the target.
  EXPECT_THROW(write(storage, "link", "x"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(FileStorageTest, BufferNamesAreValidated)
{
  FileStorage storage(root, true);
  for (const std::string name : {"a/b", "a\\b", "/", "\\"})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { storage.openForWrite(name); }),
              "Illegal buffer name: " + name +
                  ": FileStorage currently doesn't support buffer names with path "
                  "seperators, slashes or backslashes.");
  // Appended to the root, the two dot names would mean the storage directory itself and its
  // parent, although they contain no separator.
  for (const std::string name : {"", ".", ".."}) {
    EXPECT_THROW(storage.openForRead(name), std::invalid_argument) << name;
    EXPECT_THROW(storage.openForWrite(name), std::invalid_argument) << name;
  }
  EXPECT_NO_THROW(write(storage, "batch-0", "x"));
  // The file system ends a name at a NUL byte: "a\0x" would alias "a".
  write(storage, "a", "x");
  // "..\0" differs from ".." as a string but means the same to the file system, so comparing
  // against the dot names does not catch it. The message shows the NUL as \x00.
  for (const auto& [name, shown] : {std::pair{std::string("a\0x", 3), std::string("a\\x00x")},
                                    std::pair{std::string("..\0", 3), std::string("..\\x00")}}) {
    const std::string message = "Illegal buffer name: " + shown +
                                ": FileStorage doesn't support buffer names with a NUL byte";
    // The init-capture hands the lambda an ordinary reference, since compilers without full C++20
    // support cannot capture a structured binding directly.
    EXPECT_EQ(messageOf<std::invalid_argument>([&, &name = name] { storage.openForRead(name); }),
              message);
    EXPECT_EQ(messageOf<std::invalid_argument>([&, &name = name] { storage.openForWrite(name); }),
              message);
  }
}

TEST_F(FileStorageTest, ReadingFailsOnMissingBuffersAndBeyondTheEnd)
{
  FileStorage storage(root, true);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { storage.openForRead("missing"); }),
            "FileStorage at path " + root +
                "/missing failed to open file missing for reading: No such file or directory");
  write(storage, "short", "ab");
  Buffer buffer = storage.openForRead("short");
  // The file has two of the four bytes an int32 needs; the read must throw and not return a number
  // made from half the input.
  EXPECT_EQ(messageOf<TruncatedInputError>([&] { BinIoUtils::readInt32(buffer.in()); }),
            "Input stream is truncated: expected 4 more bytes but only 2 could be read");
}

TEST_F(FileStorageTest, WritingFailsWhenTheFileCannotBeCreated)
{
  FileStorage storage(root, true);
  // The root goes away after the constructor has accepted it, so the failure arises in
  // openForWrite. fs::remove suffices because the directory is still empty.
  fs::remove(root);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { storage.openForWrite("lost"); }),
            "FileStorage at path " + root + "/lost failed to open file lost for writing.");
}

TEST_F(FileStorageTest, OpeningWithoutCreateRequiresThePath)
{
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { FileStorage storage(root, false); }),
            "Cannot open FileStorage with path " + root +
                ": path doesn't exist. Create it or turn on the 'create' flag.");
  FileStorage created(root, true);
  write(created, "kept", "x");
  // Opening without the create flag keeps what is there; with the flag, the buffer just written
  // would be gone.
  FileStorage reopened(root, false);
  Buffer buffer = reopened.openForRead("kept");
  EXPECT_EQ(buffer.in().get(), 'x');
}

TEST_F(FileStorageTest, CreateStartsFromAnEmptyDirectory)
{
  // A nested directory and a file are both planted, since create has to clear the old tree
  // recursively.
  fs::create_directories(root + "/sub");
  writeFile(root + "/old", "old");
  FileStorage storage(root, true);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
}

/// Where create would delete something it must not, it refuses and deletes nothing.
class FileStorageCreateGuardTest : public FileStorageTest
{
protected:
  // Expects the message to quote the path exactly as given, not in resolved form. The constructor
  // really runs with create on, so a path the guard let through would be emptied for real; add
  // only paths that it must refuse.
  void expectRefused(const std::string& path, const std::string& reason)
  {
    const std::string message =
        messageOf<std::invalid_argument>([&] { FileStorage storage(path, true); });
    EXPECT_TRUE(message.starts_with("Refusing to remove directory " + path + ": "))
        << path << ": " << message;
    EXPECT_NE(message.find(reason), std::string::npos) << path << ": " << message;
  }
};

TEST_F(FileStorageCreateGuardTest, RefusesLinksAndFilesAndKeepsTheirTargets)
{
  fs::create_directories(dir / "target");
  writeFile(dir / "target/keep", "keep");
  fs::create_directory_symlink(dir / "target", dir / "link");
  writeFile(dir / "plain-file", "file");

  expectRefused(dir / "link", "it is a symbolic link");
  // With a trailing slash the system resolves the link to its target, so a link check on the path
  // as written would see a plain directory.
  expectRefused(dir / "link/", "it is a symbolic link");
  expectRefused(dir / "plain-file", "it is not a directory");
  EXPECT_EQ(readFile(dir / "target/keep"), "keep");
  EXPECT_EQ(readFile(dir / "plain-file"), "file");
}

TEST_F(FileStorageCreateGuardTest, RefusesRootCurrentDirectoryAndTheirAncestors)
{
  const std::string cwd = fs::current_path().string();
  writeFile(dir / "marker", "m");
  // This link leads to the parent of the current directory, giving an ancestor whose path text
  // does not look like one.
  fs::create_directory_symlink(fs::current_path().parent_path(), dir / "up");

  // None of these spellings equals the plain path of the directory it means, so comparing text is
  // not enough; they have to be resolved first.
  expectRefused("/usr/..", "the filesystem root");
  expectRefused("./././", "the current directory");
  expectRefused(cwd + "/", "the current directory");
  expectRefused(dir.path + "/..", "the current directory");
  // An ancestor is refused with the same words, as removing it would take the current directory
  // with it.
  expectRefused(cwd + "/../", "the current directory");
  expectRefused(dir / "up/.", "the current directory"); // resolved through the link
  EXPECT_TRUE(fs::exists(dir / "marker"));
}

TEST_F(FileStorageCreateGuardTest, RefusesTheHomeDirectoryAndItsAncestors)
{
  const std::string home = dir / "home/user";
  fs::create_directories(home);
  {
    // HOME points into the scratch directory for this block, so the guard is tried on a directory
    // that the test owns.
    ScopedEnv homeInside("HOME", home);
    expectRefused(home, "the home directory");
    expectRefused(dir / "home", "the home directory");
  }
  EXPECT_TRUE(fs::is_directory(home));
}

TEST_F(FileStorageCreateGuardTest, KeepsTheShortNameChecks)
{
  // Names that are too short fail with a runtime_error, unlike the invalid_argument of the other
  // refusals.
  EXPECT_EQ(messageOf<std::runtime_error>([] { FileStorage storage("ab", true); }),
            "Cannot create a clean directory ab with 2 characters, name must contain at least 3 "
            "characters");
}
