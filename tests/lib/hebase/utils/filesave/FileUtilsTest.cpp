/*
 * Tests the file helpers, above all FileUtils::writeFileAtomically: when it replaces a file by a
 * rename, writes into the old one, or refuses. Many tests walk a table of cases: they set up a
 * folder, save into it, then compare the message, the mode and a listing of the whole folder.
 * Changes a process cannot take back, such as another user, its own mounts or file size limits,
 * are made in child processes. Races and rare kernel answers are staged by swapping function
 * pointers in detail; the globals those replacements read must be set before the save runs.
 */
#include "hebase/FileUtils.h"
#include "hebase/HeContextLoaders.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/WrittenBytes.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/falloc.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>

using namespace vostrine;
using vostrine::testing::childSucceeds;
using vostrine::testing::dropToUnprivilegedUser;
using vostrine::testing::fileMode;
using vostrine::testing::messageOf;
using vostrine::testing::readFile;
using vostrine::testing::ScratchDir;
using vostrine::testing::UNPRIVILEGED_ID;
using vostrine::testing::writeFile;
namespace fs = boost::filesystem;

namespace {

class FileUtilsTest : public ::testing::Test
{
protected:
  ScratchDir dir{"file-utils-test"};

  static unsigned currentUmask()
  {
    // The umask can only be read by setting it, so it is 0 for a moment and then put back. It
    // belongs to the whole process: a file made by another thread in between would get no mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
};

} // namespace

TEST_F(FileUtilsTest, CreateCleanDirRefusesShortNames)
{
  // The number is the length of what follows the last slash, not of the whole path: "/ab" counts
  // 2, "./" and "~/" count 0.
  const std::vector<std::pair<std::string, int>> refused{
      {"ab", 2}, {"/", 0}, {"/ab", 2}, {"..", 2}, {"./", 0}, {"~/", 0}};
  // The capture &path = path gives the lambda a plain reference, since not every compiler lets a
  // lambda capture a structured binding directly.
  for (const auto& [path, length] : refused)
    EXPECT_EQ(messageOf<std::runtime_error>([&, &path = path] { FileUtils::createCleanDir(path); }),
              "Cannot create a clean directory " + path + " with " + std::to_string(length) +
                  " characters, name must contain at least 3 characters");
}

TEST_F(FileUtilsTest, CreateCleanDirEmptiesAnExistingDirectory)
{
  // A one-letter directory followed by a slash and three letters is accepted.
  const fs::path previous = fs::current_path();
  // The path must be relative for its first part to be a single letter. The working directory
  // belongs to the whole process, so it is put back before the check that may fail.
  fs::current_path(dir.path);
  fs::create_directories("d/abc/sub");
  writeFile("d/abc/file", "x");
  FileUtils::createCleanDir("d/abc");
  // Worked out while the scratch folder is still the working directory, because the relative name
  // means nothing after the change back.
  const bool empty = fs::is_directory("d/abc") && fs::is_empty("d/abc");
  fs::current_path(previous);
  EXPECT_TRUE(empty);
}

TEST_F(FileUtilsTest, RemoveDirAndCreateDir)
{
  EXPECT_EQ(messageOf([] { FileUtils::removeDir("ab"); }),
            "dirName must contain at least 3 characters");
  // Removing a directory that is not there counts as done, not as a failure.
  EXPECT_NO_THROW(FileUtils::removeDir(dir / "missing"));

  FileUtils::createDir(dir / "made");
  EXPECT_NO_THROW(FileUtils::createDir(dir / "made")) << "an existing directory is fine";
  writeFile(dir / "made/file", "x");
  FileUtils::removeDir(dir / "made");
  EXPECT_FALSE(fs::exists(dir / "made"));
}

TEST_F(FileUtilsTest, OpenStreamsFailLoudlyAndInstallTheMask)
{
  const std::string missing = dir / "missing/file";
  // For reading, the message ends with the system's reason; for writing, it stops at the file
  // name.
  EXPECT_EQ(messageOf([&] { FileUtils::openIfstream(missing); }),
            "Failed to open file " + missing + ": No such file or directory");
  EXPECT_EQ(messageOf([&] { FileUtils::openOfstream(missing); }), "Failed to open file " + missing);

  const std::string file = dir / "file";
  {
    // The third argument is the exception mask, here badbit alone instead of the default. The
    // inner scope destroys the stream, which flushes and closes it before the file is read below.
    std::ofstream out = FileUtils::openOfstream(file, std::ios::binary, std::ios::badbit);
    EXPECT_EQ(out.exceptions(), std::ios::badbit);
    out << "abc";
  }
  std::ifstream in = FileUtils::openIfstream(file);
  // Without a mask argument both bits throw. The file holds 3 bytes, so a read of 4 sets failbit
  // and must end in an exception instead of a short read that goes unnoticed.
  EXPECT_EQ(in.exceptions(), std::ios::failbit | std::ios::badbit);
  char buffer[4];
  EXPECT_THROW(in.read(buffer, 4), std::ios_base::failure);
}

TEST_F(FileUtilsTest, ExistenceTests)
{
  writeFile(dir / "file", "");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(FileUtils::fileExists(dir / "file"));
  EXPECT_TRUE(FileUtils::fileExists(dir.path));
  EXPECT_FALSE(FileUtils::fileExists(dir / "nowhere"));
  // fileExists follows the link and finds nothing at its end, while entryExists looks at the link
  // itself.
  EXPECT_FALSE(FileUtils::fileExists(dir / "dangling"));
  EXPECT_TRUE(FileUtils::entryExists(dir / "dangling"));
}

TEST_F(FileUtilsTest, ExtensionsAndSeparators)
{
  // Only the last dot counts, and only in the file's own name: the dot in "dir.d" gives no
  // extension.
  EXPECT_EQ(FileUtils::extractExtension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(FileUtils::extractExtension("dir.d/name"), "");
  EXPECT_EQ(FileUtils::extractExtension("name"), "");
  EXPECT_TRUE(FileUtils::pathHasSeparators("a/b"));
  EXPECT_TRUE(FileUtils::pathHasSeparators("a\\b"));
  EXPECT_FALSE(FileUtils::pathHasSeparators("batch-0"));

  // An empty list of valid extensions accepts every name, also one without an extension. With a
  // list, the first name outside it is reported, and the message shows the list sorted: .txt, .csv
  // comes out as .csv, .txt.
  EXPECT_EQ(FileUtils::extractFileExtensions({"x.y", "z"}, {}),
            (std::vector<std::string>{".y", ""}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { FileUtils::extractFileExtensions({"a.csv", "b.json"}, {".txt", ".csv"}); }),
            "The provided file named b.json has a name with invalid file extension. The valid "
            "extensions are: [.csv,.txt].");
}

TEST_F(FileUtilsTest, SortByExtensionMovesStreamsAlongStably)
{
  // Each stream holds the name of its own file, so a stream that did not move along with its name
  // shows up below. The sort is stable: a.csv stays before d.csv, and b.json before c.json.
  std::vector<std::string> files{"b.json", "a.csv", "c.json", "d.csv"};
  std::vector<std::shared_ptr<std::istream>> streams;
  for (const std::string& f : files)
    streams.push_back(std::make_shared<std::istringstream>(f));
  FileUtils::sortByExtension(streams, files, {".csv", ".json"});
  EXPECT_EQ(files, (std::vector<std::string>{"a.csv", "d.csv", "b.json", "c.json"}));
  for (size_t i = 0; i < files.size(); ++i) {
    std::string content;
    *streams[i] >> content;
    EXPECT_EQ(content, files[i]);
  }

  // Reading each name to its end has set eofbit on the streams. Rewinding must clear that state as
  // well as go back to the start, or the next read would fail at once.
  FileUtils::rewindStreams(streams);
  std::string first;
  *streams[0] >> first;
  EXPECT_EQ(first, "a.csv");

  // Names may be sorted with no streams at all. Where streams are given, there must be one for
  // each name: the last call passes 4 streams with 2 names and fails the assertion.
  std::vector<std::shared_ptr<std::istream>> none;
  std::vector<std::string> single{"x.bad"};
  EXPECT_NO_THROW(FileUtils::sortByExtension(none, single, {".csv"}))
      << "a single name is not validated";
  std::vector<std::string> names{"b.json", "a.csv"};
  FileUtils::sortByExtension(none, names, {});
  EXPECT_EQ(names, (std::vector<std::string>{"a.csv", "b.json"}));
  EXPECT_THROW(FileUtils::sortByExtension(streams, names, {}), assert_error);
}

TEST_F(FileUtilsTest, ReportFileSizePrintsAScaledSize)
{
  struct Case
  {
    size_t size;
    std::string title, line;
  };
  // Sizes are scaled by 1024: 1536 / 1024 is 1.50 KB, and 3 << 20 is 3.00 MB. Below 1024 the unit
  // is empty but the space before it stays. An empty title is replaced by the path, and the value
  // returned is the unscaled number of bytes.
  const std::vector<Case> cases{
      {1536, "t", "Size of t: 1.50 KB\n"},
      {500, "", "Size of " + (dir / "data") + ": 500.00 \n"},
      {3 << 20, "m", "Size of m: 3.00 MB\n"},
  };
  for (const Case& c : cases) {
    writeFile(dir / "data", std::string(c.size, 'x'));
    ::testing::internal::CaptureStdout();
    const int64_t size = FileUtils::reportFileSize(dir / "data", c.title);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(size, static_cast<int64_t>(c.size));
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyReplacesOnlyOnSuccess)
{
  const std::string file = dir / "target";
  writeFile(file, "old");
  // A writer puts its record into the stream and returns the number of bytes, which the save hands
  // back to its caller.
  const auto writeNew = [](std::ostream& out) {
    out << "new";
    return std::streamoff(3);
  };
  EXPECT_EQ(FileUtils::writeFileAtomically(file, writeNew), 3);
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(fileMode(file), FileUtils::DEFAULT_FILE_MODE & ~currentUmask());

  // An exception from the writer reaches the caller with its own message. The bytes written until
  // then went to a temporary file, so the old content is still whole.
  EXPECT_EQ(messageOf([&] {
              FileUtils::writeFileAtomically(file, [](std::ostream& out) -> std::streamoff {
                out << "partial";
                throw std::runtime_error("writer failed");
              });
            }),
            "writer failed");
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(dir.entryCount(), 1u) << "the temporary file is removed";

  // A directory in the way cannot be replaced; nothing is left behind.
  fs::create_directory(dir / "folder");
  EXPECT_THROW(FileUtils::writeFileAtomically(dir / "folder", writeNew), std::runtime_error);
  // The two entries are "target" and "folder"; a third would be a temporary file that was not
  // removed.
  EXPECT_EQ(dir.entryCount(), 2u);
}

TEST_F(FileUtilsTest, SecretFilesAreOwnerOnly)
{
  const std::string file = dir / "secret";
  writeFile(file, "old");
  ::chmod(file.c_str(), 0644);
  // The file starts out readable by others, so 0600 afterwards shows that a secret save narrows
  // the mode it finds instead of taking it over. The writer returns 3 if the stream took the key,
  // else -1.
  FileUtils::writeFileAtomically(
      file, [](std::ostream& out) { return std::streamoff(out << "key" ? 3 : -1); },
      FileUtils::SECRET_FILE_MODE);
  EXPECT_EQ(readFile(file), "key");
  EXPECT_EQ(fileMode(file), 0600u);
}

namespace {

// The writer most tests below pass to a save. The 3 it returns is the length of "new", which some
// tests compare with what the save returns.
const auto writeNew = [](std::ostream& out) {
  out << "new";
  return std::streamoff(3);
};

/// Every entry below base, sorted, each with what it is and holds: a
/// file's content, a link's text. Shows any change, a leftover temporary
/// file included.
std::vector<std::string> describeTree(const std::string& base)
{
  std::vector<std::string> entries;
  for (fs::recursive_directory_iterator it(base), end; it != end; ++it) {
    const fs::path& path = it->path();
    const std::string name = path.lexically_relative(base).string();
    // The status is taken without following links, so a link to nothing can be described too.
    const fs::file_status status = fs::symlink_status(path);
    // The link is tested first and the special entries last. Only regular files are opened:
    // reading a FIFO here would wait for a writer that may never come.
    if (fs::is_symlink(status))
      entries.push_back(name + " -> " + fs::read_symlink(path).string());
    else if (fs::is_regular_file(status))
      entries.push_back(name + " = " + readFile(path.string()));
    else if (fs::is_directory(status))
      entries.push_back(name + "/");
    else
      entries.push_back(name + " (special)");
  }
  // Directories are walked in no fixed order, so the lists can only be compared once sorted.
  std::sort(entries.begin(), entries.end());
  return entries;
}

/// "%path%" in message replaced by path.
std::string naming(std::string message, const std::string& path)
{
  // Only the first "%path%" is replaced; 6 is its length. A message without it comes back
  // unchanged.
  if (const size_t at = message.find("%path%"); at != std::string::npos)
    message.replace(at, 6, path);
  return message;
}

// The target becomes the link's text as given. A relative one is resolved from the folder that
// holds the link, not from the working directory. A failed ASSERT leaves only this helper, and the
// caller goes on.
void makeLink(const std::string& target, const std::string& link)
{
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

/// A chain of count links l0 -> l1 -> ... ending in a name that does not exist.
void makeLinkChain(const std::string& base, int count)
{
  // With a count of 2 this makes l0 -> l1 and l1 -> l2, and l2 does not exist. A save to l0 has to
  // follow exactly count links.
  for (int i = 0; i < count; ++i)
    makeLink("l" + std::to_string(i + 1), base + "/l" + std::to_string(i));
}

/// The chain of makeLinkChain once a save has created the file it ends in.
std::vector<std::string> savedLinkChain(int count)
{
  // The entries come in numeric order, which is not the order of describeTree: as text, "l10"
  // sorts before "l2". The caller sorts them before comparing.
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back("l" + std::to_string(i) + " -> l" + std::to_string(i + 1));
  entries.push_back("l" + std::to_string(count) + " = new");
  return entries;
}

/// Entries made in a fresh folder for one case.
using MakeEntries = std::function<void(const std::string& base)>;

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyReplacesTheFileLinksFinallyName)
{
  struct Case
  {
    std::string name;
    // Runs before the save and gets the case's own folder; the name in saved is relative to that
    // folder.
    MakeEntries setup;
    std::string saved;
    /// The whole folder afterwards: links as they were, the new content at
    /// the final path, nothing else.
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"a new file", [](const std::string&) {}, "fresh", {"fresh = new"}},
      {"a regular file",
       [](const std::string& base) { writeFile(base + "/file", "old"); },
       "file",
       {"file = new"}},
      {"a link to a file",
       [](const std::string& base) {
         writeFile(base + "/file", "old");
         makeLink("file", base + "/link");
       },
       "link",
       {"file = new", "link -> file"}},
      {"a chain whose relative targets name the links' own folders",
       [](const std::string& base) {
         fs::create_directories(base + "/sub");
         // The decoy has the name that the inner link holds. Were "file" resolved from the folder
         // of the outer link instead of from sub/, the save would overwrite the decoy and leave
         // sub/file old.
         writeFile(base + "/file", "decoy");
         writeFile(base + "/sub/file", "old");
         makeLink("file", base + "/sub/inner");
         makeLink("sub/inner", base + "/outer");
       },
       "outer",
       {"file = decoy", "outer -> sub/inner", "sub/", "sub/file = new", "sub/inner -> file"}},
      {"a link to an absolute path",
       [](const std::string& base) {
         // The link's text contains the scratch folder's name, known only at run time, so the
         // expected entry says %base% and the loop below fills it in.
         fs::create_directories(base + "/sub");
         writeFile(base + "/sub/file", "old");
         makeLink(base + "/sub/file", base + "/link");
       },
       "link",
       {"link -> %base%/sub/file", "sub/", "sub/file = new"}},
      {"a link to a target not there yet",
       [](const std::string& base) {
         fs::create_directories(base + "/sub");
         makeLink("sub/later", base + "/link");
       },
       "link",
       {"link -> sub/later", "sub/", "sub/later = new"}},
      {"a chain of 40 links",
       [](const std::string& base) { makeLinkChain(base, 40); },
       "l0",
       savedLinkChain(40)},
      {"a hard-linked file, written for both its names",
       [](const std::string& base) {
         // Both names lead to one inode. A rename over "file" would give that name a new inode and
         // leave "old" under "other", so the record has to go into the existing file.
         writeFile(base + "/file", "old");
         fs::create_hard_link(base + "/file", base + "/other");
       },
       "file",
       {"file = new", "other = new"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    c.setup(base);
    EXPECT_EQ(FileUtils::writeFileAtomically(base + "/" + c.saved, writeNew), 3);
    std::vector<std::string> expected;
    for (std::string entry : c.after) {
      if (const size_t at = entry.find("%base%"); at != std::string::npos)
        entry.replace(at, 6, base);
      expected.push_back(entry);
    }
    // Sorted only now, after %base% has been filled in, to match the order of describeTree.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(describeTree(base), expected);
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyKeepsTheModeOfTheFileItReplaces)
{
  struct Case
  {
    std::string name;
    unsigned oldMode;
    // The mode the save asks for. It differs from expected where the old file's mode wins.
    unsigned fileMode;
    bool throughLink;
    unsigned expected;
  };
  // An ordinary save takes over the mode it finds, also beyond the umask: 0666 stays 0666 where a
  // umask of 022 would give a new file 0644. A secret save ends at 0600 here, whatever the
  // readable file had.
  const std::vector<Case> cases = {
      {"group-readable", 0640, FileUtils::DEFAULT_FILE_MODE, false, 0640},
      {"owner-only", 0600, FileUtils::DEFAULT_FILE_MODE, false, 0600},
      {"read-only", 0444, FileUtils::DEFAULT_FILE_MODE, false, 0444},
      {"world-writable beyond the umask", 0666, FileUtils::DEFAULT_FILE_MODE, false, 0666},
      {"a secret key over a readable file", 0644, FileUtils::SECRET_FILE_MODE, false, 0600},
      {"through a link", 0640, FileUtils::DEFAULT_FILE_MODE, true, 0640},
      {"a secret key through a link", 0644, FileUtils::SECRET_FILE_MODE, true, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "file";
    const std::string link = dir / "link";
    // Both names go before the next case. A file left at 0444 could not be written again by a user
    // who is not root, and a link left over would change what the case saves to.
    fs::remove(file);
    fs::remove(link);
    writeFile(file, "old");
    // Set by chmod because the mode a file is created with passes through the umask.
    ASSERT_EQ(::chmod(file.c_str(), c.oldMode), 0);
    if (c.throughLink)
      makeLink("file", link);
    FileUtils::writeFileAtomically(c.throughLink ? link : file, writeNew, c.fileMode);
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(fileMode(file), c.expected);
  }

  const std::string fresh = dir / "fresh-secret";
  FileUtils::writeFileAtomically(fresh, writeNew, FileUtils::SECRET_FILE_MODE);
  EXPECT_EQ(fileMode(fresh), FileUtils::SECRET_FILE_MODE & ~currentUmask())
      << "a new file takes the mode asked, through the umask";
}

// Together with the chain of 40 links above, this fixes the limit: 40 links are followed and the
// 41st is refused. A link to itself runs into the same limit and gets the same message, so a loop
// ends without special treatment.
TEST_F(FileUtilsTest, WriteFileAtomicallyRefusesDirectoriesSocketsAndLinkLoops)
{
  struct Case
  {
    std::string name;
    MakeEntries setup;
    std::string saved;
    std::string message;
  };
  // mknod makes the socket's entry without any process holding a socket, so there is no descriptor
  // to close afterwards.
  const auto makeSocket = [](const std::string& path) {
    ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0) << path;
  };
  const std::vector<Case> cases = {
      {"a directory",
       [](const std::string& base) { fs::create_directories(base + "/folder/inside"); },
       "folder",
       "Cannot save to %path%: it is a directory"},
      {"a link to a directory",
       [](const std::string& base) {
         fs::create_directories(base + "/folder");
         makeLink("folder", base + "/link");
       },
       "link",
       "Cannot save to %path%: it is a directory"},
      {"a socket",
       [&](const std::string& base) { makeSocket(base + "/socket"); },
       "socket",
       "Cannot save to %path%: it is a socket"},
      {"a link to a socket",
       [&](const std::string& base) {
         makeSocket(base + "/socket");
         makeLink("socket", base + "/link");
       },
       "link",
       "Cannot save to %path%: it is a socket"},
      {"a link to itself",
       [](const std::string& base) { makeLink("self", base + "/self"); },
       "self",
       "Failed to open file %path%: more than 40 symbolic links on the way"},
      {"a chain of 41 links",
       [](const std::string& base) { makeLinkChain(base, 41); },
       "l0",
       "Failed to open file %path%: more than 40 symbolic links on the way"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    c.setup(base);
    const std::vector<std::string> before = describeTree(base);
    const std::string path = base + "/" + c.saved;
    const std::string message = naming(c.message, path);
    // Stays false if the save refuses before it calls the writer. The listing taken before the
    // save shows in addition that nothing was made, changed or removed.
    bool written = false;
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                FileUtils::writeFileAtomically(path, [&](std::ostream& out) {
                  written = true;
                  return writeNew(out);
                });
              }),
              message);
    EXPECT_FALSE(written);
    EXPECT_EQ(describeTree(base), before);
  }
}

namespace {

/// The read end of a FIFO, opened without waiting for a writer.
class FifoReader
{
public:
  // O_NONBLOCK lets this open return although no writer is there. Once the read end is open, a
  // writer's open no longer has to wait for a reader.
  explicit FifoReader(const std::string& path)
      : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
  {
    // An ASSERT cannot be used in a constructor, since it returns a value-less statement from the
    // function; EXPECT records the failure and the object lives on with fd at -1.
    EXPECT_GE(fd, 0) << path;
  }
  /// Takes a read end the test opened, O_NONBLOCK.
  explicit FifoReader(int fd) : fd(fd) {}
  ~FifoReader()
  {
    if (fd >= 0)
      ::close(fd);
  }
  // A copy would close the same descriptor a second time, by then perhaps in use for another file.
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  /// What arrived, once the writer has closed its end; each wait for more
  /// bytes lasts at most timeout.
  std::string readUntilClosed(std::chrono::milliseconds timeout)
  {
    std::string received;
    char buffer[256];
    for (;;) {
      pollfd waiting{fd, POLLIN, 0};
      // poll returns 0 when the time is up and -1 on an error; both end the wait with what has
      // arrived so far. A writer that closed its end wakes it too, although only POLLIN is asked
      // for.
      if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
        return received + "<timed out>";
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read of 0 bytes after the wake-up means that no writer has the FIFO open any more.
      // EAGAIN and EINTR are no end: the loop waits again.
      if (n == 0)
        return received;
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        return received + "<read failed>";
      if (n > 0)
        received.append(buffer, static_cast<size_t>(n));
    }
  }

  /// What has arrived by now, while a writer may keep its end open.
  std::string readAvailable()
  {
    std::string received;
    char buffer[256];
    ssize_t n;
    // Stops at the first read that finds nothing, whether the FIFO is empty or closed. The result
    // is complete only if the writer has finished before, as after a save that has returned.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      received.append(buffer, static_cast<size_t>(n));
    return received;
  }

private:
  int fd;
};

/// The message of save, run on another thread while meanwhile runs;
/// "<still waiting after N s>" where it has not ended after limit, once
/// both ends of fifo are opened to let it go.
std::string messageOfSaveInto(const std::string& fifo,
                              const std::function<void()>& save,
                              const std::function<void()>& meanwhile = [] {})
{
  constexpr std::chrono::seconds limit{60};
  // The policy must be async: a deferred call would run only at get(), so wait_for would never
  // report it ready. The thread uses the caller's objects by reference, and both ways out of this
  // function wait for it to end first.
  auto saving = std::async(std::launch::async, [&] { return messageOf(save); });
  meanwhile();
  if (saving.wait_for(limit) == std::future_status::ready)
    return saving.get();
  // On Linux a FIFO opened for reading and writing needs no partner, so this open cannot hang. It
  // supplies both ends at once, which releases a save stuck in its own open. The descriptor is
  // closed only after the save has ended; closed earlier, it might leave the save waiting again.
  const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  saving.wait();
  if (unblock >= 0)
    ::close(unblock);
  return "<still waiting after " + std::to_string(limit.count()) + " s>";
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyWritesIntoAFifoAsItStands)
{
  struct Case
  {
    std::string name;
    bool throughLink;
  };
  const std::vector<Case> cases = {{"a FIFO", false}, {"a link to a FIFO", true}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    const std::string fifo = base + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (c.throughLink)
      makeLink("fifo", base + "/link");
    const std::vector<std::string> before = describeTree(base);

    // The reader is there before the save starts, so the save's open finds a partner. Its bytes
    // can be read afterwards because they stay in the FIFO as long as this end is open.
    FifoReader reader(fifo);
    std::streamoff written = 0;
    EXPECT_EQ(messageOfSaveInto(fifo,
                                [&] {
                                  written = FileUtils::writeFileAtomically(
                                      c.throughLink ? base + "/link" : fifo, writeNew);
                                }),
              "<no exception>");
    EXPECT_EQ(written, 3);
    EXPECT_EQ(reader.readUntilClosed(std::chrono::seconds(10)), "new");
    // A rename over the FIFO would turn "fifo (special)" into "fifo = new" in the listing.
    EXPECT_EQ(describeTree(base), before) << "no temporary, no rename";
  }
}

namespace {

/// Owns a descriptor a test opened.
class OpenFile
{
public:
  // The descriptor stays open for the object's life, so the file can still be reached after its
  // name has been removed or changed. O_TRUNC makes content all that the file holds.
  OpenFile(const std::string& path, const std::string& content)
      : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
  {
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~OpenFile()
  {
    if (fd >= 0)
      ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  /// The name on procfs that leads to the open file, however it is named now.
  std::string procPath() const { return "/proc/self/fd/" + std::to_string(fd); }

  /// The file's content, read through the descriptor.
  std::string content() const
  {
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    // pread takes its own position and leaves the descriptor's offset alone, so reading does not
    // disturb anything else that uses the descriptor.
    for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
      bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }

  // Identifies the file itself: the number survives a rename and a write in place, but not a
  // replacement by a new file.
  ino_t inode() const
  {
    struct stat info{};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
  }

private:
  int fd;
};

/// Puts another function in a seam's place while it lives.
template <typename Function>
class SeamReplaced
{
public:
  // exchange puts the replacement into the seam and hands the old function to saved. Function is
  // deduced from both arguments, so a replacement whose signature differs from the seam's does not
  // compile.
  SeamReplaced(Function& seam, Function replacement)
      : seam(seam), saved(std::exchange(seam, replacement))
  {}
  // Restores on every way out of the scope, also when an expectation or exception ends it early.
  // The seam is held by reference and must outlive this object.
  ~SeamReplaced() { seam = saved; }
  SeamReplaced(const SeamReplaced&) = delete;
  SeamReplaced& operator=(const SeamReplaced&) = delete;

private:
  Function& seam;
  Function saved;
};

// The errno that failingStat reports. It is a global because a seam takes a plain function, which
// cannot capture anything.
int statFailure = 0;

int failingStat(int, const char*, struct stat*)
{
  errno = statFailure;
  return -1;
}

// The path that statThenRemove unlinks; the test sets it before the seam is used.
std::string vanishingEntry;

/// stat() through a link, after which vanishingEntry goes, as if removed at
/// just that moment by someone else.
int statThenRemove(int folder, const char* name, struct stat* info)
{
  // With flags 0, fstatat follows the link. The result is taken before the entry goes, so the save
  // goes on with what it saw of a file that no longer exists.
  const int result = ::fstatat(folder, name, info, 0);
  ::unlink(vanishingEntry.c_str());
  return result;
}

/// Sets the umask for one scope.
class ScopedUmask
{
public:
  // umask returns the mask it replaces, which is what the destructor puts back. Files made by
  // other threads meanwhile get this mask too.
  explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t saved;
};

/// Runs check in a child process (childSucceeds) where gtest's expectations
/// work as usual: the child prints its own failures.
::testing::AssertionResult childPasses(const std::function<void()>& check)
{
  // What is buffered now would be printed twice.
  std::fflush(stdout);
  // The child starts with a copy of the test's state, so a failure recorded before the fork also
  // makes HasFailure true in it. An exception is turned into a failure here, which prints its text
  // and reaches the parent as exit status 1.
  return childSucceeds([&] {
    try {
      check();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "thrown: " << e.what();
    }
    std::fflush(stdout);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

/// Modes of the temporary files beside name (those that start with its
/// name and ".tmp-").
std::vector<unsigned> temporaryModes(const std::string& name)
{
  const fs::path path(name);
  // Looks for the saved file's full name followed by ".tmp-", so it suits only names short enough
  // that the temporary's name holds them whole.
  const std::string prefix = path.filename().string() + ".tmp-";
  std::vector<unsigned> modes;
  for (fs::directory_iterator it(path.parent_path()), end; it != end; ++it)
    if (it->path().filename().string().starts_with(prefix))
      modes.push_back(fileMode(it->path().string()));
  return modes;
}

/// Saves over read-only files in base as a user who is not root.
void replaceReadOnlyFilesUnprivileged(const std::string& base)
{
  // If the user cannot be changed, the ASSERT returns at once. Run as root, the saves below would
  // prove nothing, because root may write a read-only file anyway.
  ASSERT_TRUE(dropToUnprivilegedUser());

  struct Case
  {
    std::string name;
    unsigned oldMode;
    unsigned fileMode;
    unsigned expected;
  };
  // A rename needs the right to write the folder, not the file, so an owner can replace a file
  // that may not be opened for writing. The mode is kept at 0444 or 0400 for a record, but a
  // secret key gets 0600.
  const std::vector<Case> cases = {
      {"a read-only file", 0444, FileUtils::DEFAULT_FILE_MODE, 0444},
      {"an owner-only read-only file", 0400, FileUtils::DEFAULT_FILE_MODE, 0400},
      {"a secret key over a read-only file", 0400, FileUtils::SECRET_FILE_MODE, 0600},
  };
  std::vector<std::string> replaced;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "file" + std::to_string(i);
    writeFile(base + "/" + name, "old");
    ASSERT_EQ(::chmod((base + "/" + name).c_str(), c.oldMode), 0);
    EXPECT_NO_THROW(FileUtils::writeFileAtomically(base + "/" + name, writeNew, c.fileMode));
    EXPECT_EQ(readFile(base + "/" + name), "new");
    EXPECT_EQ(fileMode(base + "/" + name), c.expected);
    replaced.push_back(name + " = new");
  }
  EXPECT_EQ(describeTree(base), replaced) << "no temporary file left";
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyReplacesReadOnlyFilesAsAnUnprivilegedUser)
{
  // Tried in a child first, because a process that has given up root cannot take it back for the
  // tests that follow.
  if (!childSucceeds([] { return dropToUnprivilegedUser() ? 0 : 1; }))
    GTEST_SKIP() << "running as root, and user " << UNPRIVILEGED_ID
                 << " cannot be taken here (not mapped?)";
  const ScratchDir shared = ScratchDir::forAnyUser("read-only-saves");
  // Whoever saves must be able to make files here. The mode is set by chmod so that the umask
  // takes nothing from it.
  ASSERT_EQ(::chmod(shared.path.c_str(), 0777), 0);
  EXPECT_TRUE(childPasses([&] { replaceReadOnlyFilesUnprivileged(shared.path); }));
}

namespace {

/// Makes folder the working directory while it lives.
class WorkingDirectory
{
public:
  explicit WorkingDirectory(const std::string& folder) : previous(fs::current_path())
  {
    fs::current_path(folder);
  }
  ~WorkingDirectory()
  {
    // A destructor must not throw, so this uses the overload that reports through an error code,
    // which is dropped.
    boost::system::error_code ignored;
    fs::current_path(previous, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
  fs::path previous;
};

/// A save by name, set up in a fresh folder of its own that is the working
/// directory while it saves, and how it should end.
struct SaveCase
{
  enum Outcome
  {
    /// The record is a new file, or replaced the old one by a rename that
    /// kept its owner, group and mode (a secret key's file made 0600).
    Replaced,
    /// The record is in the old file: inode, owner, group and mode kept.
    WrittenInPlace,
    /// Refused with message before the writer ran; nothing changed.
    Refused,
  };
  std::string name;
  MakeEntries setup;
  /// The name saved, relative to the folder.
  std::string saved;
  // The mode passed to the save; a value of SECRET_FILE_MODE also changes the mode expected after
  // a rename.
  unsigned fileMode;
  Outcome outcome;
  /// What a refused save says, "%path%" standing for the name saved.
  std::string message = "";
  /// What else holds after a save that succeeded, checked from inside the
  /// folder.
  std::function<void()> alsoHolds = [] {};
};

/// Saves c.saved from inside folder and checks that the save ended as c
/// says, with no temporary file left behind.
void expectSave(const std::string& folder, const SaveCase& c)
{
  const WorkingDirectory inside(folder);
  // stat follows links, so the inode, owner and mode belong to the file a link leads to. For a new
  // file it fails, and the comparisons with before are left out at the end.
  struct stat before{};
  const bool existed = ::stat(c.saved.c_str(), &before) == 0;
  const std::vector<std::string> entries = describeTree(folder);
  bool written = false;
  const std::string message = messageOf<std::runtime_error>([&] {
    FileUtils::writeFileAtomically(
        c.saved,
        [&](std::ostream& out) {
          written = true;
          return writeNew(out);
        },
        c.fileMode);
  });
  if (c.outcome == SaveCase::Refused) {
    // The message names the file as the caller gave it, here relative to the folder.
    EXPECT_EQ(message, naming(c.message, c.saved));
    EXPECT_FALSE(written);
    EXPECT_EQ(describeTree(folder), entries);
    return;
  }
  EXPECT_EQ(message, "<no exception>");
  EXPECT_EQ(readFile(c.saved), "new");
  // An existing file keeps the number of entries the same, and a new one adds exactly 1. A
  // temporary file left behind would make it one more.
  EXPECT_EQ(describeTree(folder).size(), entries.size() + (existed ? 0 : 1))
      << "no temporary file left";
  c.alsoHolds();
  struct stat after{};
  ASSERT_EQ(::stat(c.saved.c_str(), &after), 0);
  if (!existed)
    return;
  const bool replaced = c.outcome == SaveCase::Replaced;
  if (replaced) {
    // The old file still exists while the temporary is made, so the two cannot share an inode
    // number. A different number therefore shows a rename, and the same number a write into the
    // old file.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename";
  } else {
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  }
  EXPECT_EQ(after.st_uid, before.st_uid) << "the owner kept";
  EXPECT_EQ(after.st_gid, before.st_gid) << "the group kept";
  // Only a replacement changes the mode, and only for a secret key: 0640 becomes 0600. A file
  // written in place keeps its mode, which is why a secret key may go only into one that is
  // already owner-only.
  const unsigned mode = replaced && c.fileMode == FileUtils::SECRET_FILE_MODE
                            ? FileUtils::SECRET_FILE_MODE
                            : before.st_mode & 0777;
  EXPECT_EQ(after.st_mode & 0777, mode) << std::oct << (after.st_mode & 0777) << " after";
}

/// Sets every case up in a folder of its own below base, then takes the
/// saver's user (a process that runs as root may drop to another one) and
/// saves each. Folders are opened again where the saver may, so that they
/// can be removed.
void expectSaves(const std::string& base,
                 const std::vector<SaveCase>& cases,
                 const std::function<bool()>& takeSaversUser = [] { return true; })
{
  // Every folder is set up before the user is changed: some setups call chown, which needs root,
  // and the change cannot be undone for the next case.
  std::vector<std::string> folders;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    folders.push_back(base + "/case" + std::to_string(i));
    fs::create_directories(folders.back());
    cases[i].setup(folders.back());
  }
  // A failure here returns before a single save, so that no case runs as the wrong user.
  ASSERT_TRUE(takeSaversUser());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    expectSave(folders[i], cases[i]);
    ::chmod(folders[i].c_str(), 0755);
  }
}

/// "old" in a file of that mode at name in the folder.
MakeEntries oldFile(const std::string& name, unsigned mode)
{
  // Captured by value, because the function returned outlives the arguments of this call. The
  // helpers below that return MakeEntries do the same.
  return [=](const std::string& folder) {
    const std::string path = folder + "/" + name;
    writeFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
}

/// setup, then the folder's own mode set: 0555 locks it.
MakeEntries inFolderOfMode(unsigned folderMode, const MakeEntries& setup)
{
  return [=](const std::string& folder) {
    // The folder's mode comes last: in a folder already at 0555 a user who is not root could not
    // make the file.
    setup(folder);
    ASSERT_EQ(::chmod(folder.c_str(), folderMode), 0) << folder;
  };
}

/// A second user, and a group that neither it nor the unprivileged user
/// has unless given, by number: they exist only in what the tests chown to
/// them (chown needs root).
constexpr uid_t OTHER_USER = 12345;
// Only numbers count here; neither the user nor the group has to exist in the system's databases.
constexpr gid_t SHARED_GROUP = 4242;

/// setup, then the folder's owner set (chown needs root).
MakeEntries inFolderOf(uid_t owner, const MakeEntries& setup)
{
  return [=](const std::string& folder) {
    setup(folder);
    // A group of -1 tells chown to leave the group as it is.
    ASSERT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0) << folder;
  };
}

/// "old" in a file "file" of that mode, owned by user and group (chown
/// needs root).
MakeEntries usersFile(uid_t user, gid_t group, unsigned mode)
{
  return [=](const std::string& folder) {
    // oldFile returns a function, which is called at once with the folder. The owner is changed
    // last, after the content and the mode are in place.
    oldFile("file", mode)(folder);
    ASSERT_EQ(::chown((folder + "/file").c_str(), user, group), 0);
  };
}

/// "old" in a file "file" of that mode, owned by the unprivileged user.
MakeEntries unprivilegedUsersFile(unsigned mode)
{
  return usersFile(UNPRIVILEGED_ID, UNPRIVILEGED_ID, mode);
}

const MakeEntries nothing = [](const std::string&) {};

// The expected messages hold %path%, which naming() replaces by the name each case saves.
const std::string permissionDenied = "Failed to open file %path%: Permission denied";
const std::string secretKeyRefused =
    "Cannot save a secret key to %path%: its group or others may read it";
const std::string anotherUsersKeyFile =
    "Cannot save a secret key to %path%: it belongs to another user";

/// The kernel's fs.protected_regular or fs.protected_fifos (setting): from
/// 1 on, an open with O_CREAT of such a file in a sticky folder anyone may
/// write is refused, to root too, unless the caller or the folder's owner
/// owns the file.
int kernelProtection(const std::string& setting)
{
  std::ifstream value("/proc/sys/fs/" + setting);
  // Stays 0 where the kernel has no such setting and the file cannot be opened, so a missing
  // setting counts as no protection.
  int level = 0;
  value >> level;
  return level;
}

/// c, a save over a file of neither the saver nor the folder's owner in a
/// sticky folder anyone may write, as it ends where the kernel protects
/// such files: refused.
SaveCase unlessProtectedRegular(SaveCase c)
{
  // The expected end depends on the machine, so it is chosen at run time. With the setting at 0
  // the case comes back unchanged.
  if (kernelProtection("protected_regular") > 0) {
    c.outcome = SaveCase::Refused;
    c.message = permissionDenied;
  }
  return c;
}

/// setup, then a second hard link "link" to its "file": a save keeps the
/// inode that both names share.
MakeEntries withSecondLink(const MakeEntries& setup)
{
  return [=](const std::string& folder) {
    setup(folder);
    // With two names on one inode, a save has to write in place, since a rename would separate
    // them.
    ASSERT_EQ(::link((folder + "/file").c_str(), (folder + "/link").c_str()), 0) << folder;
  };
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallySavesWhereAPlainOpenWouldAsAnUnprivilegedUser)
{
  if (!childSucceeds([] { return dropToUnprivilegedUser() ? 0 : 1; }))
    GTEST_SKIP() << "running as root, and user " << UNPRIVILEGED_ID
                 << " cannot be taken here (not mapped?)";
  // The temporary's suffix of 13 bytes after these 250 makes 263, more than the 255 a name may
  // have. A save that only appended it could not make its temporary file.
  const std::string longName(250, 'n');
  // 255 bytes, the most a name may hold, in two-byte characters where the
  // temporary's name is cut.
  std::string longest = "x";
  // The "x" plus 127 characters of 2 bytes gives 255. Because of the leading single byte, a cut
  // after an even number of bytes, such as 255 - 13 = 242, falls inside a character.
  for (int i = 0; i < 127; ++i)
    longest += "\xc3\xa9";
  // In a folder at 0555 no entry can be made or renamed, so a temporary file is out of the
  // question and only writing into the existing file remains.
  const unsigned locked = 0555;
  // In the locked folder a save does what opening the file for writing would: 0640 is written in
  // place, while 0444 and a new file are refused. A secret key adds one condition: group and
  // others must have no access to the file, since writing in place does not narrow its mode.
  const std::vector<SaveCase> cases = {
      {"a file one may write, in a folder one may not",
       inFolderOfMode(locked, oldFile("file", 0640)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"a secret key into an owner-only file there",
       inFolderOfMode(locked, oldFile("file", 0600)),
       "file",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"a secret key into a readable file there",
       inFolderOfMode(locked, oldFile("file", 0644)),
       "file",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::Refused,
       secretKeyRefused},
      {"a read-only file of one's own there",
       inFolderOfMode(locked, oldFile("file", 0444)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Refused,
       permissionDenied},
      {"a new file there",
       inFolderOfMode(locked, nothing),
       "new",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Refused,
       permissionDenied},
      {"a new file with a name of 250 bytes",
       nothing,
       longName,
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
      {"a file with a name of 250 bytes",
       oldFile(longName, 0644),
       longName,
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
      {"a file with a name of 255 bytes",
       oldFile(longest, 0644),
       longest,
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
      {"an empty name",
       nothing,
       "",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Refused,
       "Failed to open file: the file name is empty"},
  };
  // The unprivileged user makes the cases' folders.
  const ScratchDir shared = ScratchDir::forAnyUser("plain-open-saves");
  ASSERT_EQ(::chmod(shared.path.c_str(), 0777), 0);
  // Setting up and saving both run as the unprivileged user. The files are then the saver's own,
  // and the locked folders really are locked, which they would not be for root.
  EXPECT_TRUE(childPasses([&] {
    ASSERT_TRUE(dropToUnprivilegedUser());
    expectSaves(shared.path, cases);
  }));
}

TEST_F(FileUtilsTest, WriteFileAtomicallyRefusesAnotherUsersFileWhereAPlainOpenWould)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "not root: the tests cannot make a file of another user";
  if (!childSucceeds([] { return dropToUnprivilegedUser() ? 0 : 1; }))
    GTEST_SKIP() << "user " << UNPRIVILEGED_ID << " cannot be taken here (not mapped?)";
  // A rename makes a file owned by the saver, who cannot give it to root or to user 12345, so such
  // files are written in place where their mode allows it. The group follows the same rule: the
  // saver may set group 4242, which it is in, and the file is replaced; it may not set 4243, and
  // the file is written in place.
  const std::vector<SaveCase> cases = {
      {"root's 0644 file in a folder anyone may write",
       inFolderOfMode(0777, oldFile("file", 0644)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Refused,
       permissionDenied},
      {"root's 0666 file there, which the saver could not give to root",
       inFolderOfMode(0777, oldFile("file", 0666)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"another owner's 0660 file of a group the saver is in",
       inFolderOfMode(0777, usersFile(OTHER_USER, SHARED_GROUP, 0660)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"one's own file of a group one is in",
       inFolderOfMode(0777, usersFile(UNPRIVILEGED_ID, SHARED_GROUP, 0640)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
      {"one's own file of a group one is not in",
       inFolderOfMode(0777, usersFile(UNPRIVILEGED_ID, SHARED_GROUP + 1, 0640)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"root's 0666 file in a sticky folder anyone may write",
       inFolderOfMode(01777, oldFile("file", 0666)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"root's 0666 file in root's folder",
       inFolderOfMode(0755, oldFile("file", 0666)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"a secret key into that file",
       inFolderOfMode(0755, oldFile("file", 0666)),
       "file",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::Refused,
       secretKeyRefused},
  };
  // Set up by root, saved by the unprivileged user with one group more.
  const ScratchDir shared = ScratchDir::forAnyUser("others-files");
  EXPECT_TRUE(childPasses([&] {
    // The change of user is passed as a callback so that it happens between the setups, which need
    // root for chown, and the saves. The extra group is what makes the 0660 file writable for the
    // saver.
    expectSaves(shared.path, cases, [] { return dropToUnprivilegedUser({SHARED_GROUP}); });
  }));
}

TEST_F(FileUtilsTest, WriteFileAtomicallyKeepsTheOwnerAndGroupOfAnotherUsersFileRootReplaces)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "not root: the tests cannot make a file of another user";
  // Root can give the new file to user 12345 and group 4242, so a rename keeps both, unlike for
  // the unprivileged saver above. A secret key is refused all the same: kept by its old owner, the
  // file would let that user read root's key.
  const std::vector<SaveCase> cases = {
      {"another user's file",
       usersFile(OTHER_USER, SHARED_GROUP, 0640),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
      {"a secret key over another user's file",
       usersFile(OTHER_USER, SHARED_GROUP, 0640),
       "file",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::Refused,
       anotherUsersKeyFile},
      {"another user's file in that user's sticky folder",
       inFolderOf(OTHER_USER, inFolderOfMode(01777, usersFile(OTHER_USER, SHARED_GROUP, 0644))),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
  };
  expectSaves(dir.path, cases);
}

TEST_F(FileUtilsTest, WriteFileAtomicallyGivesRootsSecretKeyToNoOtherUser)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "not root: the tests cannot make a file of another user";
  // A user makes the key's file first, owner-only, in a folder both may
  // write; root saves its key on that name next.
  std::vector<SaveCase> cases;
  // Four combinations of folder mode and second link. The second link rules out a rename, so both
  // the replacing and the in-place way have to refuse the key.
  for (const unsigned folderMode : {0777u, 01777u}) {
    for (const bool secondLink : {false, true}) {
      // This local name hides the function usersFile within the loop.
      const MakeEntries usersFile = inFolderOfMode(folderMode, unprivilegedUsersFile(0600));
      const SaveCase c{std::string(folderMode == 0777 ? "a folder" : "a sticky folder") +
                           " anyone may write" + (secondLink ? ", a second link" : ""),
                       secondLink ? withSecondLink(usersFile) : usersFile,
                       "file",
                       FileUtils::SECRET_FILE_MODE,
                       SaveCase::Refused,
                       anotherUsersKeyFile};
      // 01777 has the sticky bit, 0777 does not. Only in the sticky folder may the kernel refuse
      // the open first, which changes the expected message to "Permission denied".
      cases.push_back(folderMode & S_ISVTX ? unlessProtectedRegular(c) : c);
    }
  }
  expectSaves(dir.path, cases);

  SCOPED_TRACE("straight through a link on procfs");
  const std::string path = dir / "open";
  const OpenFile file(path, "old key");
  // Made owner-only before it is given away, so that the refusal can only come from the owner and
  // not from the mode.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              FileUtils::writeFileAtomically(file.procPath(), writeNew,
                                             FileUtils::SECRET_FILE_MODE);
            }),
            "Cannot save a secret key to " + file.procPath() + ": it belongs to another user");
  // Read through the descriptor that is already open, which shows that the file was not even
  // truncated.
  EXPECT_EQ(file.content(), "old key");
}

TEST_F(FileUtilsTest, WriteFileAtomicallyReplacesAnotherUsersFileInAStickyFolderOnlyWhereTheKernelOpensIt)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "not root: the tests cannot make a file of another user";
  if (kernelProtection("protected_regular") == 0)
    GTEST_SKIP() << "fs.protected_regular is 0 here: the kernel refuses no such open";
  // The folders belong to root, as the tests run as root here. Root has the right to replace the
  // file in the first case, yet the save is refused because a plain open would be. The third case
  // passes since the folder's owner also owns the file, which the kernel's rule exempts.
  const std::vector<SaveCase> cases = {
      {"another user's file in root's sticky folder anyone may write",
       inFolderOfMode(01777, unprivilegedUsersFile(0644)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Refused,
       permissionDenied},
      {"one's own file there",
       inFolderOfMode(01777, oldFile("file", 0644)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
      {"another user's file in that user's sticky folder",
       inFolderOf(UNPRIVILEGED_ID, inFolderOfMode(01777, unprivilegedUsersFile(0644))),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
  };
  expectSaves(dir.path, cases);
}

namespace {

constexpr const char* ACL_ATTRIBUTE = "system.posix_acl_access";
constexpr const char* DEFAULT_ACL_ATTRIBUTE = "system.posix_acl_default";
constexpr const char* USER_ATTRIBUTE = "user.origin";

/// An ACL as the system.posix_acl_* attributes hold it: the owner, OTHER_USER
/// and the mask with the given permissions (read and write by default), the
/// group read, others nothing.
std::string aclNamingAnotherUser(unsigned permissions = 6)
{
  // Each entry is a 2-byte tag, 2 bytes of permissions and a 4-byte id, little-endian on every
  // machine. The string is made with an explicit size because the bytes contain zeros.
  const auto entry = [](unsigned tag, unsigned permissions, uint32_t id) {
    const posix_acl_xattr_entry e{htole16(static_cast<uint16_t>(tag)),
                                  htole16(static_cast<uint16_t>(permissions)), htole32(id)};
    return std::string(reinterpret_cast<const char*>(&e), sizeof e);
  };
  const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  // Only the ACL_USER entry names someone; the others carry this filler as their id.
  const uint32_t none = ACL_UNDEFINED_ID;
  // The kernel accepts the entries only in this order, and a named user requires a mask. The value
  // has 4 + 5 * 8 = 44 bytes. Permissions of 6 mean read and write, 4 means read.
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         entry(ACL_USER_OBJ, permissions, none) + entry(ACL_USER, permissions, OTHER_USER) +
         entry(ACL_GROUP_OBJ, 4, none) + entry(ACL_MASK, permissions, none) +
         entry(ACL_OTHER, 0, none);
}

/// The value of a file's extended attribute, or none where it has none.
std::optional<std::string> attributeOf(const std::string& path, const char* name)
{
  std::string value(4096, '\0');
  const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
  // Any failure counts as no attribute, not just a missing one. Values here are far shorter than
  // the 4096 bytes provided.
  if (size < 0)
    return std::nullopt;
  value.resize(static_cast<size_t>(size));
  return value;
}

void setAttribute(const std::string& path, const char* name, const std::string& value)
{
  // With flags 0 the attribute is created or, if it is already there, replaced.
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

/// Why files in folder cannot hold the attribute, or empty where they can.
std::string whyNoAttribute(const std::string& folder, const char* name, const std::string& value)
{
  // Whether an attribute can be stored depends on the file system, so this tries it on a throwaway
  // file. The value has to be valid, or a malformed ACL would look like missing support.
  const std::string probe = folder + "/attribute-probe";
  writeFile(probe, "");
  const bool set = ::setxattr(probe.c_str(), name, value.data(), value.size(), 0) == 0;
  // Kept at once, because removing the probe may change errno before the message is put together.
  const int error = errno;
  fs::remove(probe);
  return set ? "" : std::string("the file system under ") + folder + " cannot hold " + name +
                        " (" + std::strerror(error) + "; tmpfs before Linux 6.6 has no user.*)";
}

/// "old" in a file "file" of that mode, then the attribute set (an ACL
/// sets the group bits to its mask).
MakeEntries fileWithAttribute(unsigned mode, const char* name, const std::string& value)
{
  return [=](const std::string& folder) {
    // The mode goes first. On a file with an ACL, chmod changes the mask, so done afterwards it
    // would alter the value that the case compares.
    oldFile("file", mode)(folder);
    setAttribute(folder + "/file", name, value);
  };
}

/// Checks that "file" has the attribute's value, or none.
std::function<void()> attributeIs(const char* name, const std::optional<std::string>& value)
{
  // "file" is relative: expectSave calls this while the case's folder is the working directory.
  // The comparison also covers none against none.
  return [=] { EXPECT_EQ(attributeOf("file", name), value) << name; };
}

/// Both checks.
std::function<void()> both(const std::function<void()>& first, const std::function<void()>& second)
{
  return [=] {
    first();
    second();
  };
}

/// The replacement cases of attributes, for whoever owns the files.
std::vector<SaveCase> attributeCases()
{
  const std::string acl = aclNamingAnotherUser();
  const std::string readOnlyAcl = aclNamingAnotherUser(4);
  // An ordinary save carries the old file's ACL and user attributes over to the new inode. A
  // secret key does the opposite with the ACL and drops it, since an entry for another user would
  // let that user in despite a mode of 0600.
  return {
      {"a file with an ACL entry for another user",
       fileWithAttribute(0640, ACL_ATTRIBUTE, acl),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced,
       "",
       attributeIs(ACL_ATTRIBUTE, acl)},
      {"a file with a user. attribute",
       fileWithAttribute(0640, USER_ATTRIBUTE, "kept"),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced,
       "",
       attributeIs(USER_ATTRIBUTE, "kept")},
      {"a read-only file with an ACL entry and a user. attribute",
       [=](const std::string& folder) {
         // The user attribute comes first, because setting it needs write permission. The ACL then
         // makes the file read-only for its owner; to set an ACL, owning the file is enough.
         fileWithAttribute(0640, USER_ATTRIBUTE, "kept")(folder);
         setAttribute(folder + "/file", ACL_ATTRIBUTE, readOnlyAcl);
       },
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced,
       "",
       both(attributeIs(ACL_ATTRIBUTE, readOnlyAcl), attributeIs(USER_ATTRIBUTE, "kept"))},
      {"a secret key over a file with an ACL entry for another user",
       fileWithAttribute(0640, ACL_ATTRIBUTE, acl),
       "file",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::Replaced,
       "",
       attributeIs(ACL_ATTRIBUTE, std::nullopt)},
      {"a file with no ACL in a folder whose default ACL names another user",
       [=](const std::string& folder) {
         // A default ACL passes to every file made in the folder, also to the temporary of a save.
         // The old file inherits one as well, so it is removed again below. The save must not
         // leave the inherited ACL on the file that replaces it.
         setAttribute(folder, DEFAULT_ACL_ATTRIBUTE, acl);
         oldFile("file", 0640)(folder);
         ASSERT_EQ(::removexattr((folder + "/file").c_str(), ACL_ATTRIBUTE), 0);
       },
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced,
       "",
       attributeIs(ACL_ATTRIBUTE, std::nullopt)},
      {"a new secret key in that folder",
       [=](const std::string& folder) { setAttribute(folder, DEFAULT_ACL_ATTRIBUTE, acl); },
       "file",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::Replaced,
       "",
       attributeIs(ACL_ATTRIBUTE, std::nullopt)},
  };
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyKeepsTheAclAndUserAttributesOfTheFileItReplaces)
{
  const ScratchDir shared = ScratchDir::forAnyUser("attribute-saves");
  // One missing kind of attribute skips the whole test, since the shared cases use both.
  for (const auto& [name, value] : {std::pair{ACL_ATTRIBUTE, aclNamingAnotherUser()},
                                    std::pair{USER_ATTRIBUTE, std::string("probe")}})
    if (const std::string why = whyNoAttribute(shared.path, name, value); !why.empty())
      GTEST_SKIP() << why;
  {
    SCOPED_TRACE("saved by the tests' user");
    expectSaves(shared / "own", attributeCases());
  }
  // Run a second time as an ordinary user where that is possible, because root can set attributes
  // and owners that others may not. The folder is opened to everyone so that the child can make
  // its own subfolder.
  if (::geteuid() == 0 && childSucceeds([] { return dropToUnprivilegedUser() ? 0 : 1; })) {
    SCOPED_TRACE("saved by user " + std::to_string(UNPRIVILEGED_ID));
    ASSERT_EQ(::chmod(shared.path.c_str(), 0777), 0);
    EXPECT_TRUE(childPasses([&] {
      ASSERT_TRUE(dropToUnprivilegedUser());
      expectSaves(shared / "unprivileged", attributeCases());
    }));
  }
}

TEST_F(FileUtilsTest, OpenIfstreamSaysWhyAFileCannotBeRead)
{
  // Root can read a file whatever its mode, so the "Permission denied" case needs another user.
  if (!childSucceeds([] { return dropToUnprivilegedUser() ? 0 : 1; }))
    GTEST_SKIP() << "running as root, and user " << UNPRIVILEGED_ID
                 << " cannot be taken here (not mapped?)";
  const ScratchDir shared = ScratchDir::forAnyUser("loads");
  writeFile(shared / "unreadable", "x");
  ASSERT_EQ(::chmod((shared / "unreadable").c_str(), 0), 0);
  // The third name uses a regular file as if it were a folder, which the system reports
  // differently from a name that is missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", "No such file or directory"},
      {"unreadable", "Permission denied"},
      {"unreadable/below", "Not a directory"},
  };
  EXPECT_TRUE(childPasses([&] {
    ASSERT_TRUE(dropToUnprivilegedUser());
    for (const auto& [name, reason] : cases)
      EXPECT_EQ(messageOf([&, &name = name] { FileUtils::openIfstream(shared / name); }),
                "Failed to open file " + (shared / name) + ": " + reason);
  }));
}

TEST_F(FileUtilsTest, LoadsByNameNameTheFileTheyCannotRead)
{
  const std::string folder = dir / "folder";
  fs::create_directory(folder);
  // Linux lets a directory be opened for reading and fails only the read. The helpers still have
  // to report it as a file that could not be opened, with that reason.
  const std::string isAFolder = "Failed to open file " + folder + ": Is a directory";
  EXPECT_EQ(messageOf([&] { FileUtils::openIfstream(folder); }), isAFolder);
  EXPECT_EQ(messageOf([&] { loadHeContextFromFile(folder); }), isAFolder);

  // It opens, but its first page, never mapped, cannot be read.
  const std::string unreadable = "/proc/self/mem";
  const std::string readFailed = "Failed to read file " + unreadable + ": Input/output error";
  EXPECT_EQ(messageOf([&] { loadHeContextFromFile(unreadable); }), readFailed);
  EXPECT_EQ(messageOf([&] {
              FileUtils::readFile(unreadable, std::ios::in, std::ios::badbit,
                                  [](std::istream& in) { return in.get(); });
            }),
            readFailed);
}

namespace {

/// statx() that finds every entry the root of a mount.
int statxAsMountRoot(int folder, const char* name, struct statx* info)
{
  // The real call comes first and fills in the entry's type. Without following links it describes
  // the name itself.
  const int result = ::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, info);
  // The mask says which attributes the kernel reports at all, and the other word says which are
  // set. Both need the bit for the entry to count as a mount's root.
  info->stx_attributes_mask |= STATX_ATTR_MOUNT_ROOT;
  info->stx_attributes |= STATX_ATTR_MOUNT_ROOT;
  return result;
}

bool writeText(const std::string& path, const std::string& text)
{
  std::ofstream out(path);
  out << text;
  // The text may stay in the stream's buffer until close, so the kernel's refusal shows only now.
  // Checking before the close would report success too early.
  out.close();
  return !out.fail();
}

/// Makes the calling process root of a user namespace of its own, mapped
/// to the user and group it had.
bool becomeRootOfOwnUserNamespace()
{
  // Both ids are read before unshare: inside the new namespace, until the maps are written, they
  // are shown as the overflow id.
  const std::string user = std::to_string(::geteuid());
  const std::string group = std::to_string(::getegid());
  // The order matters: a process without privileges may write gid_map only after setgroups has
  // been denied. A map of "0 1000 1" makes the outer user 1000 root inside, and maps no other id.
  return ::unshare(CLONE_NEWUSER) == 0 && writeText("/proc/self/setgroups", "deny") &&
         writeText("/proc/self/uid_map", "0 " + user + " 1") &&
         writeText("/proc/self/gid_map", "0 " + group + " 1");
}

/// Gives the calling process mounts of its own: a mount namespace whose
/// mounts nobody else sees. A process that is not root takes a user
/// namespace first, in which it is. False where that is not allowed.
bool isolateMounts()
{
  if (::geteuid() != 0 && !becomeRootOfOwnUserNamespace())
    return false;
  // Making the whole tree private keeps mounts made later from spreading back to the namespace the
  // process came from.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const char* const noMountsOfItsOwn =
    "this process may not have mounts of its own (unshare refused)";

/// Gives the calling process mounts of its own and mounts a file system of
/// four pages at folder.
void mountFourPages(const std::string& folder)
{
  ASSERT_TRUE(isolateMounts());
  fs::create_directories(folder);
  // With pages of 4 KiB, 16k is four pages. No unmount is needed: the mount belongs to the child's
  // namespace and goes with it.
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
}

/// "old" in a file "file" of that mode, bind-mounted onto "mount" beside it.
MakeEntries boundFile(unsigned mode)
{
  return [=](const std::string& folder) {
    oldFile("file", mode)(folder);
    const std::string mountPoint = folder + "/mount";
    // A file can only be bound onto something that exists, so the mount point is made first. The
    // kernel refuses to rename over a mount point, which leaves writing in place as the only way
    // to save there.
    writeFile(mountPoint, "");
    ASSERT_EQ(::mount((folder + "/file").c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr),
              0)
        << std::strerror(errno);
  };
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyLetsRootOfAUserNamespaceRenameOnlyWhereTheKernelWould)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "not root: the tests cannot make a file of another user";
  // Shared by the trial and the real run, and used only in child processes. The three steps build
  // on each other and stop at the first that fails.
  const auto becomeRootOfAUserNamespace = [] {
    // Taking another user makes the process undumpable, which keeps it from
    // writing its own uid_map.
    return dropToUnprivilegedUser() && ::prctl(PR_SET_DUMPABLE, 1) == 0 &&
           becomeRootOfOwnUserNamespace();
  };
  if (!childSucceeds([&] { return becomeRootOfAUserNamespace() ? 0 : 1; }))
    GTEST_SKIP() << "user " << UNPRIVILEGED_ID
                 << " may not make a user namespace here (unshare(CLONE_NEWUSER) refused)";
  const auto stickyFolderOfAnotherUser = [](const MakeEntries& setup) {
    return inFolderOf(OTHER_USER, inFolderOfMode(01777, setup));
  };
  // Root of the namespace has root's rights only over ids mapped into it. User 12345 is not
  // mapped, so its file in its own sticky folder cannot be renamed over, but a mode of 0666 allows
  // writing into it. The saver's own file may be replaced as usual.
  const std::vector<SaveCase> cases = {
      {"another user's 0666 file in that user's sticky folder",
       stickyFolderOfAnotherUser(usersFile(OTHER_USER, SHARED_GROUP, 0666)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"one's own file there",
       stickyFolderOfAnotherUser(unprivilegedUsersFile(0644)),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::Replaced},
  };
  // Set up by root, saved by root of a namespace that maps only the
  // unprivileged user.
  const ScratchDir shared = ScratchDir::forAnyUser("namespace-saves");
  EXPECT_TRUE(childPasses([&] { expectSaves(shared.path, cases, becomeRootOfAUserNamespace); }));
}

TEST_F(FileUtilsTest, WriteFileAtomicallyWritesAMountsRootInPlace)
{
  std::vector<SaveCase> cases = {
      {"a record",
       oldFile("file", 0640),
       "file",
       FileUtils::DEFAULT_FILE_MODE,
       SaveCase::WrittenInPlace},
      {"a secret key into a readable file of one's own",
       oldFile("file", 0644),
       "file",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::Refused,
       secretKeyRefused},
      {"a secret key into an owner-only file of one's own",
       oldFile("file", 0600),
       "file",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::WrittenInPlace},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a secret key into another user's owner-only file",
                     unprivilegedUsersFile(0600),
                     "file",
                     FileUtils::SECRET_FILE_MODE,
                     SaveCase::Refused,
                     anotherUsersKeyFile});
    // This file fails on two counts, owner and mode. The expected message is the one about the
    // mode, while the owner-only file above gets the one about the owner.
    cases.push_back({"a secret key into another user's readable file",
                     unprivilegedUsersFile(0640),
                     "file",
                     FileUtils::SECRET_FILE_MODE,
                     SaveCase::Refused,
                     secretKeyRefused});
  }
  // Each entry now looks like the root of a mount, which sends these saves down the in-place way
  // without any right to mount. The same files outside this seam would be replaced.
  const SeamReplaced mountRoots(detail::statxEntry, &statxAsMountRoot);
  expectSaves(dir.path, cases);
}

TEST_F(FileUtilsTest, WriteFileAtomicallyWritesAFileBindMountedOnItsNameInPlace)
{
  if (!childSucceeds([] { return isolateMounts() ? 0 : 1; }))
    GTEST_SKIP() << noMountsOfItsOwn;
  const std::vector<SaveCase> cases = {
      {"a record", boundFile(0640), "mount", FileUtils::DEFAULT_FILE_MODE, SaveCase::WrittenInPlace},
      {"a secret key into a readable file",
       boundFile(0644),
       "mount",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::Refused,
       secretKeyRefused},
      {"a secret key into an owner-only file",
       boundFile(0600),
       "mount",
       FileUtils::SECRET_FILE_MODE,
       SaveCase::WrittenInPlace},
  };
  // The setups mount, so they have to run in the child, after it has its own mounts. Saving under
  // the name "mount" must reach the inode of "file", with the number of entries unchanged.
  EXPECT_TRUE(childPasses([&] {
    ASSERT_TRUE(isolateMounts());
    expectSaves(dir.path, cases);
  }));
}

namespace {

/// Saves records into path that its file system refuses to hold, where a
/// save meets the refusal: at the final flush (small bytes, less than the
/// buffer), while the record goes in, and inside countWrittenBytes as
/// records are saved (which throws "I/O error" itself). Each fails naming
/// path and reason.
void expectWritesRefused(const std::string& path, size_t small, const std::string& reason)
{
  struct Case
  {
    std::string name;
    size_t size;
    bool counted;
  };
  // small must be more than the place takes but less than the stream buffers: 40000 bytes for a
  // folder of 16 KiB, 5000 for a limit of 4096. The error then appears only at the final flush,
  // whereas 300000 bytes overflow the buffer while the writer still runs.
  const std::vector<Case> cases = {
      {"a record the final flush writes", small, false},
      {"a record larger than the buffer", 300000, false},
      {"a record saved through countWrittenBytes", 300000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto writeRecord = [&](std::ostream& out) { out << std::string(c.size, 'x'); };
    // The same text is expected in all three cases, so the system's reason has to replace whatever
    // the stream or countWrittenBytes reports itself.
    EXPECT_EQ(messageOf([&] {
                FileUtils::writeFileAtomically(path, [&](std::ostream& out) {
                  if (c.counted)
                    return countWrittenBytes(out, writeRecord);
                  writeRecord(out);
                  return std::streamoff(c.size);
                });
              }),
              "Failed to write file " + path + ": " + reason);
  }
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyNamesTheFileAndTheReasonOnAFullFileSystem)
{
  if (!childSucceeds([] { return isolateMounts() ? 0 : 1; }))
    GTEST_SKIP() << noMountsOfItsOwn;
  EXPECT_TRUE(childPasses([&] {
    const std::string folder = dir / "small";
    // One of its pages taken by the old file.
    ASSERT_NO_FATAL_FAILURE(mountFourPages(folder));
    writeFile(folder + "/file", "old");
    // 40000 bytes need ten pages and three are free, so the temporary file cannot be completed.
    expectWritesRefused(folder + "/file", 40000, "No space left on device");
    EXPECT_EQ(describeTree(folder), std::vector<std::string>{"file = old"})
        << "the old file kept, no temporary file left";
  }));
}

TEST_F(FileUtilsTest, WriteFileAtomicallyKeepsTheTemporaryNoWiderThanTheFile)
{
  struct Case
  {
    std::string name;
    std::optional<unsigned> oldMode;
    unsigned fileMode;
  };
  const std::vector<Case> cases = {
      {"a secret key over a readable file", 0644, FileUtils::SECRET_FILE_MODE},
      {"a new secret key", std::nullopt, FileUtils::SECRET_FILE_MODE},
      {"a group-readable file", 0640, FileUtils::DEFAULT_FILE_MODE},
      {"a read-only file", 0444, FileUtils::DEFAULT_FILE_MODE},
  };
  const std::string file = dir / "file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed so that each case starts with the mode it names, or with no file where oldMode is
    // empty.
    fs::remove(file);
    if (c.oldMode) {
      writeFile(file, "old");
      ASSERT_EQ(::chmod(file.c_str(), *c.oldMode), 0);
    }
    std::vector<unsigned> whileWriting;
    FileUtils::writeFileAtomically(
        file,
        [&](std::ostream& out) {
          // Looked up from inside the writer, the one moment the test can see the temporary file.
          // After the save it has been renamed.
          whileWriting = temporaryModes(file);
          return writeNew(out);
        },
        c.fileMode);
    ASSERT_EQ(whileWriting.size(), 1u);
    const unsigned final = fileMode(file);
    // Keeps the group and other bits that the temporary has and the final file lacks; there must
    // be none. A temporary at 0644 for a final 0640 would give 04, one at 0600 gives 0. A wider
    // temporary could be opened by others before the rename.
    EXPECT_EQ(whileWriting[0] & 077 & ~final, 0u)
        << std::oct << whileWriting[0] << " while written, " << final << " after";
    if (c.fileMode == FileUtils::SECRET_FILE_MODE) {
      EXPECT_EQ(final & 077, 0u) << std::oct << final;
    }
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyFollowsALinkStatCannotPassOnlyToNothing)
{
  struct Case
  {
    std::string name;
    int error;
    bool follows;
  };
  // The link leads to a file that exists; only the replaced stat claims otherwise. ENOENT is taken
  // as a target still to be made, so the save goes on. Any other error in the table stops it, as
  // the link's end is then unknown.
  const std::vector<Case> cases = {
      {"ENOENT: the target is not there yet", ENOENT, true},
      {"EACCES: the kernel's link protection", EACCES, false},
      {"EPERM", EPERM, false},
      {"ENOTDIR", ENOTDIR, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    writeFile(base + "/file", "old");
    makeLink("file", base + "/link");
    const std::vector<std::string> before = describeTree(base);
    bool written = false;
    std::string message;
    {
      // Set before the seam is in place. The inner scope puts the real function back before the
      // folder is listed.
      statFailure = c.error;
      const SeamReplaced failing(detail::statThroughLink, &failingStat);
      message = messageOf<std::runtime_error>([&] {
        FileUtils::writeFileAtomically(base + "/link", [&](std::ostream& out) {
          written = true;
          return writeNew(out);
        });
      });
    }
    if (c.follows) {
      EXPECT_EQ(message, "<no exception>");
      EXPECT_EQ(describeTree(base), (std::vector<std::string>{"file = new", "link -> file"}));
    } else {
      EXPECT_EQ(message, "Failed to open file " + base + "/link: " + std::strerror(c.error));
      // The refusal comes before the writer is called, so no record is produced for a name that
      // cannot be resolved.
      EXPECT_FALSE(written);
      EXPECT_EQ(describeTree(base), before);
    }
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyMakesNoFileWiderThanTheSaveWhereAFifoWent)
{
  struct Case
  {
    std::string name;
    unsigned fileMode;
    unsigned expected;
  };
  const std::vector<Case> cases = {
      {"a secret key", FileUtils::SECRET_FILE_MODE, 0600},
      {"another record", FileUtils::DEFAULT_FILE_MODE, 0644},
  };
  // Fixes the mask so that 0644 for the ordinary record does not depend on how the tests were
  // started.
  const ScopedUmask mask(022);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    // Named before the seam is in place, since statThenRemove reads it during the save.
    vanishingEntry = base + "/fifo";
    ASSERT_EQ(::mkfifo(vanishingEntry.c_str(), 0600), 0);
    makeLink("fifo", base + "/link");
    {
      // The FIFO goes once the save has seen it, before it is opened.
      const SeamReplaced racing(detail::statThroughLink, &statThenRemove);
      EXPECT_EQ(FileUtils::writeFileAtomically(base + "/link", writeNew, c.fileMode), 3);
    }
    // The save chose to write into a FIFO, but its open found no entry and made a regular file.
    // Having skipped the temporary and the rename, it must pass the right mode to that open: 0600
    // for a key.
    EXPECT_EQ(describeTree(base), (std::vector<std::string>{"fifo = new", "link -> fifo"}));
    EXPECT_EQ(fileMode(base + "/fifo"), c.expected);
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyWritesThroughProcLinksIntoTheOpenFile)
{
  struct Case
  {
    std::string name;
    bool renamed;
    bool throughLink;
  };
  // The text of a link in /proc/self/fd gives the file's present name, with " (deleted)" added
  // once it has none. Followed as text it could lead to a new file of that odd name, so the save
  // has to open the link itself.
  const std::vector<Case> cases = {
      {"a deleted file", false, false},
      {"a renamed file", true, false},
      {"a deleted file, through a link to its /proc name", false, true},
      {"a renamed file, through a link to its /proc name", true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    const OpenFile file(base + "/out.txt", "old content");
    const ino_t inode = file.inode();
    // Built along the way: a renamed file appears under its new name with the new content, while a
    // deleted one does not appear.
    std::vector<std::string> after;
    if (c.renamed) {
      ASSERT_EQ(::rename((base + "/out.txt").c_str(), (base + "/moved.txt").c_str()), 0);
      after.push_back("moved.txt = new");
    } else {
      ASSERT_EQ(::unlink((base + "/out.txt").c_str()), 0);
    }
    std::string saved = file.procPath();
    if (c.throughLink) {
      makeLink(saved, base + "/link");
      after.push_back("link -> " + saved);
      saved = base + "/link";
    }
    EXPECT_EQ(FileUtils::writeFileAtomically(saved, writeNew), 3);
    // "new" is shorter than "old content", so equality also shows that the old end was cut off.
    EXPECT_EQ(file.content(), "new");
    if (c.renamed) {
      struct stat moved{};
      ASSERT_EQ(::stat((base + "/moved.txt").c_str(), &moved), 0);
      EXPECT_EQ(moved.st_ino, inode) << "the file written into, not replaced";
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(describeTree(base), after) << "no new entry";
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyPutsASecretKeyThroughAProcLinkOnlyIntoAnOwnerOnlyFile)
{
  struct Case
  {
    std::string name;
    unsigned mode;
    bool withAcl;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a file others may read", 0644, false, "its group or others may read it"},
      {"a file its group may read", 0640, false, "its group or others may read it"},
      {"an owner-only file", 0600, false, ""},
      {"an owner-only file whose ACL names another user",
       0600,
       true,
       "its ACL gives other users or groups access to it"},
  };
  const std::string whyNoAcl = whyNoAttribute(dir.path, ACL_ATTRIBUTE, aclNamingAnotherUser());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Only this case is left out where the file system has no ACLs; the cases about modes still
    // run.
    if (c.withAcl && !whyNoAcl.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << whyNoAcl << "\n";
      continue;
    }
    const std::string path = dir / ("file" + std::to_string(i));
    const OpenFile file(path, "old content");
    if (c.withAcl)
      setAttribute(path, ACL_ATTRIBUTE, aclNamingAnotherUser());
    // The chmod comes after the ACL on purpose of the case: 0600 empties the mask, but the entry
    // for the other user stays. The mode alone looks owner-only, so the save has to look at the
    // ACL as well.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string message = messageOf<std::runtime_error>([&] {
      FileUtils::writeFileAtomically(file.procPath(), writeNew, FileUtils::SECRET_FILE_MODE);
    });
    if (c.refusal.empty()) {
      EXPECT_EQ(message, "<no exception>");
      EXPECT_EQ(file.content(), "new");
    } else {
      EXPECT_EQ(message, "Cannot save a secret key to " + file.procPath() + ": " + c.refusal);
      EXPECT_EQ(file.content(), "old content") << "the file unchanged";
    }
    // A save in place neither narrows nor widens the file. Whoever has it open or named keeps the
    // mode they set.
    EXPECT_EQ(fileMode(path), c.mode);
  }
}

namespace {

/// A FIFO made at path with exactly that mode (no umask), owned by owner
/// where it is given (chown needs root).
void makeFifo(const std::string& path, unsigned mode, std::optional<uid_t> owner = std::nullopt)
{
  // mkfifo's mode passes through the umask, which the chmod then makes up for.
  ASSERT_EQ(::mkfifo(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (owner) {
    // The number of the owner serves as the group too.
    ASSERT_EQ(::chown(path.c_str(), *owner, *owner), 0) << path;
  }
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyPutsASecretKeyIntoAFifoFoundByNameOnlyWhereNoOneElseCanRead)
{
  struct Case
  {
    std::string name;
    unsigned mode;
    bool withAcl;
    bool throughLink;
    /// Empty where the key goes in.
    std::string refusal;
  };
  const std::string othersMayRead =
      "Cannot save a secret key to %path%: its group or others may read it";
  const std::vector<Case> cases = {
      {"an owner-only FIFO", 0600, false, false, ""},
      {"a link to an owner-only FIFO", 0600, false, true, ""},
      {"a FIFO others may read", 0644, false, false, othersMayRead},
      {"a link to a FIFO others may read", 0644, false, true, othersMayRead},
      {"a FIFO its group may read", 0640, false, false, othersMayRead},
      {"an owner-only FIFO whose ACL names another user",
       0600,
       true,
       false,
       "Cannot save a secret key to %path%: its ACL gives other users or groups access to it"},
  };
  const std::string whyNoAcl = whyNoAttribute(dir.path, ACL_ATTRIBUTE, aclNamingAnotherUser());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.withAcl && !whyNoAcl.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << whyNoAcl << "\n";
      continue;
    }
    // A reader there before the save, or none yet: the save's open would
    // wait for one, and a refused key is refused without waiting.
    for (const bool readerFirst : {true, false}) {
      SCOPED_TRACE(c.name + (readerFirst ? ", its reader there first" : ", no reader yet"));
      // Each case runs twice, in a folder ending in "a" or "b", so that the second run finds no
      // FIFO or link of the first.
      const std::string base = dir / ("case" + std::to_string(i) + (readerFirst ? "a" : "b"));
      fs::create_directories(base);
      const std::string fifo = base + "/fifo";
      makeFifo(fifo, c.mode);
      if (c.withAcl) {
        setAttribute(fifo, ACL_ATTRIBUTE, aclNamingAnotherUser());
        // The ACL's mask goes to none: only the entries themselves remain.
        ASSERT_EQ(::chmod(fifo.c_str(), c.mode), 0);
      }
      const std::string saved = c.throughLink ? base + "/link" : fifo;
      if (c.throughLink)
        makeLink("fifo", saved);
      std::optional<FifoReader> reader;
      if (readerFirst)
        reader.emplace(fifo);
      const auto save = [&] {
        FileUtils::writeFileAtomically(saved, writeNew, FileUtils::SECRET_FILE_MODE);
      };
      // Runs in the test's thread while the save waits in its open. The pause makes it likely that
      // the save is already waiting, but the outcome is the same if it is not. For a refused key
      // no reader ever comes, so a save that waited before checking would run into the time limit.
      const auto readerLater = [&] {
        if (!readerFirst && c.refusal.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          reader.emplace(fifo);
        }
      };
      EXPECT_EQ(messageOfSaveInto(fifo, save, readerLater),
                c.refusal.empty() ? "<no exception>" : naming(c.refusal, saved));
      // The save has ended: what it wrote is in the FIFO.
      if (reader) {
        // Without a reader there is nothing to look at. With one, a refused key must have left not
        // a single byte in the FIFO.
        EXPECT_EQ(reader->readAvailable(), c.refusal.empty() ? "new" : "");
      }
      EXPECT_EQ(fileMode(fifo), c.mode) << "nothing chmod'ed";
    }
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyPutsASecretKeyIntoAFifoTheCallerHoldsOpen)
{
  int ends[2];
  // Nonblocking ends keep a read of an empty pipe from hanging the test.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  // Takes over the read end and closes it. The write end stays a plain number and is closed at the
  // end of the test. Since it is open during all the saves, a reader waiting for the close would
  // not finish, so readAvailable is used below.
  FifoReader pipeEnd(ends[0]);
  const int pipeWriteEnd = ends[1];
  // A FIFO others may read, which by its name would get no key.
  const std::string named = dir / "named-fifo";
  makeFifo(named, 0644);
  // Opened for both directions, so the open does not wait for a partner. One descriptor then
  // serves both for the save, through procfs, and for reading back; namedReader closes it.
  const int namedEnd = ::open(named.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(namedEnd, 0);
  FifoReader namedReader(namedEnd);
  const std::string descriptors = "/proc/self/fd/";
  // As /dev/stdout and /dev/fd lead to procfs, links in the scratch folder.
  makeLink(descriptors + std::to_string(pipeWriteEnd), dir / "stdout");
  makeLink(descriptors, dir / "fd");
  struct Case
  {
    std::string name;
    std::string saved;
    FifoReader* reader;
  };
  // A descriptor the caller already holds gets the key without the checks made for a FIFO found by
  // its name: mode 0644 is refused above but accepted here. In the third case the link is the
  // folder "fd", and only the last part of the path is the entry on procfs.
  const std::vector<Case> cases = {
      {"a pipe's /proc/self/fd/N", descriptors + std::to_string(pipeWriteEnd), &pipeEnd},
      {"a link to it, as /dev/stdout", dir / "stdout", &pipeEnd},
      {"N in a link to /proc/self/fd, as /dev/fd/N", dir / ("fd/" + std::to_string(pipeWriteEnd)),
       &pipeEnd},
      {"a FIFO others may read, opened", descriptors + std::to_string(namedEnd), &namedReader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf([&] {
                FileUtils::writeFileAtomically(c.saved, writeNew, FileUtils::SECRET_FILE_MODE);
              }),
              "<no exception>");
    EXPECT_EQ(c.reader->readAvailable(), "new");
  }
  ::close(pipeWriteEnd);
}

namespace {

/// A reader of a FIFO in a child process that runs as the unprivileged
/// user: it opens the FIFO without waiting for a writer and takes what
/// arrives until the writers close it or the test is done with it.
class OtherUsersFifoReader
{
public:
  explicit OtherUsersFifoReader(const std::string& path)
  {
    // Three pipes: ready carries one byte saying whether the FIFO could be opened, done tells the
    // child by being closed that the test has finished, and result brings back what was read.
    int ready[2], done[2], result[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0 ||
        ::pipe2(result, O_CLOEXEC) != 0)
      return;
    // Text still in the buffer would otherwise exist in both processes after the fork and could be
    // printed twice.
    std::fflush(stdout);
    child = ::fork();
    // The child closes the ends it does not use. Its own copy of done's write end matters most:
    // while that is open, the parent's close would not be seen.
    if (child == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      ::close(result[0]);
      // Opened only after the change of user, so the kernel checks that user's rights and not
      // root's.
      const int fifo = dropToUnprivilegedUser() ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      const char opened = fifo >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &opened, 1);
      const std::string received = fifo >= 0 ? readUntilDone(fifo, done[0]) : "";
      (void)!::write(result[1], received.data(), received.size());
      // The child must end here and not go on into the rest of the test.
      engine_test::exit_child(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    ::close(result[1]);
    doneEnd = done[1];
    resultEnd = result[0];
    char opened = 'n';
    // Waits for the child's byte, so when the constructor returns the reader is already on the
    // FIFO and a save's open need not wait. If the child dies first, read returns 0 and the reader
    // counts as not opened.
    isOpen = child > 0 && ::read(ready[0], &opened, 1) == 1 && opened == 'y';
    ::close(ready[0]);
  }
  // Also ends and reaps the child if the test leaves before asking for the bytes.
  ~OtherUsersFifoReader() { (void)received(); }
  OtherUsersFifoReader(const OtherUsersFifoReader&) = delete;
  OtherUsersFifoReader& operator=(const OtherUsersFifoReader&) = delete;

  /// Whether the reader opened the FIFO.
  bool opened() const { return isOpen; }

  /// What the reader took, once it is told that the test is done with it.
  std::string received()
  {
    // Covers a failed pipe or fork, where child is -1, and a second call, where it is 0. Without
    // this check the descriptors would be closed twice.
    if (child <= 0)
      return "<no reader>";
    ::close(doneEnd);
    std::string bytes;
    char buffer[256];
    ssize_t n;
    // Reads until the child has ended and thereby closed its side, and waits for it only then.
    // Waiting first could hang if the child still had more to write than the pipe holds.
    while ((n = ::read(resultEnd, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(n));
    ::close(resultEnd);
    ::waitpid(child, nullptr, 0);
    child = 0;
    return bytes;
  }

private:
  pid_t child = -1;
  int doneEnd = -1;
  int resultEnd = -1;
  bool isOpen = false;

  /// What arrives on fifo until its writers close it (after one opened it)
  /// or done closes; a minute at most.
  static std::string readUntilDone(int fifo, int done)
  {
    std::string received;
    char buffer[256];
    for (;;) {
      // Waits for either event; a closed write end also wakes the poll, so done needs no byte. The
      // limit of 60000 ms keeps a forgotten child from staying for ever.
      pollfd waiting[2] = {{fifo, POLLIN, 0}, {done, POLLIN, 0}};
      if (::poll(waiting, 2, 60000) <= 0)
        return received;
      // What is there already, also once the test is done.
      ssize_t n;
      while ((n = ::read(fifo, buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<size_t>(n));
      // A FIFO no writer has opened yet also reads as 0 bytes. Only together with an event on it
      // does 0 mean that the writers have gone. When done has fired, the loop ends after this last
      // read.
      if ((n == 0 && waiting[0].revents != 0) || waiting[1].revents != 0)
        return received;
    }
  }
};

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyGivesRootsSecretKeyToNoOtherUsersFifo)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "not root: the tests cannot make a FIFO of another user";
  if (!childSucceeds([] { return dropToUnprivilegedUser() ? 0 : 1; }))
    GTEST_SKIP() << "user " << UNPRIVILEGED_ID << " cannot be taken here (not mapped?)";
  struct Case
  {
    std::string name;
    unsigned folderMode;
    uid_t owner;
    unsigned mode;
    bool throughLink;
    unsigned fileMode;
    /// Empty where the record goes in.
    std::string refusal;
  };
  // In a sticky folder the kernel may refuse the open before the save can look at the owner,
  // depending on its setting.
  const std::string inStickyFolder =
      kernelProtection("protected_fifos") > 0 ? permissionDenied : anotherUsersKeyFile;
  // The owner matters for a key alone: the last case puts an ordinary record into the other user's
  // FIFO. The FIFO of mode 0644 is root's own, so there it is the mode that stops the key.
  const std::vector<Case> cases = {
      {"another user's FIFO in a folder anyone may write", 0777, UNPRIVILEGED_ID, 0600, false,
       FileUtils::SECRET_FILE_MODE, anotherUsersKeyFile},
      {"a link to it", 0777, UNPRIVILEGED_ID, 0600, true, FileUtils::SECRET_FILE_MODE,
       anotherUsersKeyFile},
      {"another user's FIFO in a sticky folder anyone may write", 01777, UNPRIVILEGED_ID, 0600,
       false, FileUtils::SECRET_FILE_MODE, inStickyFolder},
      {"one's own FIFO others may read", 0755, 0, 0644, false, FileUtils::SECRET_FILE_MODE,
       secretKeyRefused},
      {"another record into another user's FIFO", 0777, UNPRIVILEGED_ID, 0600, false,
       FileUtils::DEFAULT_FILE_MODE, ""},
  };
  const ScratchDir shared = ScratchDir::forAnyUser("others-fifos");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (const bool withReader : {true, false}) {
      // An accepted record needs a reader, as the save's open would otherwise wait for one.
      // Refusals are tried without a reader too and have to come without waiting.
      if (!withReader && c.refusal.empty())
        continue;
      SCOPED_TRACE(c.name + (withReader ? ", that user reading it" : ", no reader"));
      const std::string base = shared / ("case" + std::to_string(i) + (withReader ? "a" : "b"));
      fs::create_directories(base);
      ASSERT_EQ(::chmod(base.c_str(), c.folderMode), 0);
      const std::string fifo = base + "/fifo";
      makeFifo(fifo, c.mode, c.owner);
      const std::string saved = c.throughLink ? base + "/link" : fifo;
      if (c.throughLink)
        makeLink("fifo", saved);
      std::optional<OtherUsersFifoReader> reader;
      if (withReader) {
        reader.emplace(fifo);
        // Makes sure the other user really could read. Otherwise an empty result below would say
        // nothing about the refusal.
        ASSERT_TRUE(reader->opened());
      }
      const auto save = [&] { FileUtils::writeFileAtomically(saved, writeNew, c.fileMode); };
      EXPECT_EQ(messageOfSaveInto(fifo, save),
                c.refusal.empty() ? "<no exception>" : naming(c.refusal, saved));
      if (reader) {
        // Asking for the bytes also tells the child to stop, so this comes after the save has
        // ended.
        EXPECT_EQ(reader->received(), c.refusal.empty() ? "new" : "") << "what the other user read";
      }
    }
  }
}

namespace {

/// Writes a body larger than any buffer, then a header in the place kept
/// for it, as compressed records do.
std::streamoff writeHeaderLast(std::ostream& out)
{
  // Positions are taken relative to here, so the writer makes no assumption that the record starts
  // at 0.
  const std::streampos start = out.tellp();
  out << "....";
  out << std::string(300000, 'b');
  const std::streampos end = out.tellp();
  // The body is larger than the buffer, so its start has already left the stream when the header
  // is written over the four dots. The second seek goes back to the end; without it "tail" would
  // overwrite the body.
  out.seekp(start);
  out << "HEAD";
  out.seekp(end);
  out << "tail";
  return out.tellp() - start;
}

// The record in its final form: 4 + 300000 + 4 = 300008 bytes, which is also what writeHeaderLast
// returns.
const std::string headerLastRecord = "HEAD" + std::string(300000, 'b') + "tail";

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyGivesAStreamThatSeeks)
{
  const std::string file = dir / "file";
  writeFile(file, "old");
  EXPECT_EQ(FileUtils::writeFileAtomically(file, writeHeaderLast),
            static_cast<std::streamoff>(headerLastRecord.size()));
  EXPECT_EQ(readFile(file), headerLastRecord);

  // The first save goes through a temporary file, this one straight into an open file. Both have
  // to offer a stream that can seek.
  const OpenFile open(dir / "open", "old content");
  EXPECT_EQ(FileUtils::writeFileAtomically(open.procPath(), writeHeaderLast),
            static_cast<std::streamoff>(headerLastRecord.size()));
  EXPECT_EQ(open.content(), headerLastRecord);
}

namespace {

/// Saves in base, replacing a file, making one, through /proc and in
/// place, while files may not grow past 4 KiB and SIGXFSZ has the
/// disposition given.
void saveIntoFilesThatTakeNoMoreBytes(const std::string& base, sighandler_t sizeSignal)
{
  const std::string file = base + "/file";
  writeFile(file, "old");
  const std::string fresh = base + "/fresh";
  const OpenFile open(base + "/open", "");
  const std::string inPlace = base + "/in-place";
  writeFile(inPlace, "old");
  // Taken before the limit is set and before any save, as the state each refused save has to
  // return to.
  const std::vector<std::string> before = describeTree(base);
  // Files may not grow past 4 KiB: the kernel fails writes beyond with
  // EFBIG, after SIGXFSZ, which ends the process at its default.
  std::signal(SIGXFSZ, sizeSignal);
  // The hard limit is lowered too, and without privileges it cannot be raised again, so this
  // function belongs in a child process.
  const rlimit limit{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  for (const std::string& saved : {file, fresh}) {
    SCOPED_TRACE(saved);
    expectWritesRefused(saved, 5000, "File too large");
    EXPECT_EQ(describeTree(base), before) << "the old record whole, no temporary left";
  }
  expectWritesRefused(open.procPath(), 5000, "File too large");
  {
    // Forces the in-place way for an ordinary file, for this block only. The listing after it
    // covers this file and the one saved through procfs, which was empty and must be empty still.
    const SeamReplaced mountRoots(detail::statxEntry, &statxAsMountRoot);
    expectWritesRefused(inPlace, 5000, "File too large");
  }
  EXPECT_EQ(describeTree(base), before);
  for (const std::string& saved : {file, fresh}) {
    SCOPED_TRACE(saved);
    // Exactly 4096 bytes, the largest size the limit allows, while the 5000 above exceed it.
    const std::string record(4096, 'r');
    EXPECT_EQ(messageOf([&] {
                FileUtils::writeFileAtomically(saved, [&](std::ostream& out) {
                  out << record;
                  return std::streamoff(record.size());
                });
              }),
              "<no exception>");
    // Compared as a condition, so that a failure does not print both records.
    EXPECT_TRUE(readFile(saved) == record) << "a record up to the limit fits";
  }
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyFailsWhenTheFileTakesNoMoreBytes)
{
  // SIGXFSZ ignored, as in Python, and at its default, which would end the
  // process.
  for (const sighandler_t sizeSignal : {SIG_IGN, SIG_DFL}) {
    const std::string name = sizeSignal == SIG_IGN ? "ignored" : "default";
    SCOPED_TRACE("SIGXFSZ " + name);
    const std::string base = dir / name;
    fs::create_directories(base);
    // If the signal ended the process at its default, only the child would die, and the
    // expectation would report it.
    EXPECT_TRUE(childPasses([&] { saveIntoFilesThatTakeNoMoreBytes(base, sizeSignal); }));
  }
}

namespace {

/// size bytes of a record: "NEW!", then n's.
std::string newRecord(size_t size)
{
  // The substr also covers sizes below 4, where only the beginning of "NEW!" is left. The first
  // four bytes tell a new record from an old one, which starts with "OLD!".
  return ("NEW!" + std::string(size, 'n')).substr(0, size);
}

/// A write() of record.
std::function<std::streamoff(std::ostream&)> writing(const std::string& record)
{
  // The record is copied into the function, which can therefore be called repeatedly with the same
  // result. Saves in place need that: they call the writer once to count and once to write.
  return [record](std::ostream& out) {
    out << record;
    return static_cast<std::streamoff>(record.size());
  };
}

/// An old record in the two kinds of file that saves overwrite in place:
/// "file", which has a second link "link", and "open", saved straight
/// through its name on procfs.
class OldRecords
{
public:
  // The second link keeps "file" from being replaced by a rename, and "open" has no rename either,
  // as it is saved through its descriptor.
  OldRecords(const std::string& base, const std::string& old)
      : linked(base + "/file"), open(base + "/open", old)
  {
    writeFile(linked, old);
    EXPECT_EQ(::link(linked.c_str(), (base + "/link").c_str()), 0) << base;
  }

  struct Kind
  {
    std::string name;
    /// The name saved.
    std::string saved;
  };

  std::vector<Kind> kinds() const
  {
    return {{"a file with a second link", linked}, {"an open file through procfs", open.procPath()}};
  }

  std::string content(const std::string& saved) const
  {
    // The open file is read through its descriptor, any other name by path.
    return saved == linked ? readFile(linked) : open.content();
  }

private:
  std::string linked;
  OpenFile open;
};

// The errno that failingReservation reports, set by the test before the save.
int reservationError = 0;

int failingReservation(int, std::int64_t)
{
  errno = reservationError;
  return -1;
}

/// A reservation that takes the blocks, then fails as a file system that
/// runs out part way does.
int reservationFailingPartWay(int fd, std::int64_t length)
{
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  // FALLOC_FL_KEEP_SIZE allocates blocks past the end without changing the file's size. Blocks
  // that are not given back therefore show only in the block count, not in the size or the
  // content.
  errno = ENOSPC;
  return -1;
}

blkcnt_t allocatedBlocks(const std::string& path)
{
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Counts what the disk really holds for the file, in units of 512 bytes, and so includes space
  // reserved beyond its end.
  return info.st_blocks;
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyKeepsTheOldRecordInPlaceWhereTheNewOneMayNotFit)
{
  struct Case
  {
    std::string name;
    detail::ReserveFunction reserve;
    int error;
    /// Empty where the save goes on.
    std::string refusal;
  };
  // Lack of space or quota stops the save before the old record is touched. EOPNOTSUPP says
  // nothing about space, so there the save goes on. The third function sets errno itself, which is
  // why its error is 0.
  const std::vector<Case> cases = {
      {"a full disk", &failingReservation, ENOSPC, "No space left on device"},
      {"a quota", &failingReservation, EDQUOT, "Disk quota exceeded"},
      {"a disk filled part way through the reservation",
       &reservationFailingPartWay,
       0,
       "No space left on device"},
      {"a file system that cannot reserve, with room", &failingReservation, EOPNOTSUPP, ""},
  };
  // The old record has 10004 bytes and the new one 400000, so the new one needs blocks that the
  // file does not have yet.
  const std::string old = "OLD!" + std::string(10000, 'o');
  const std::string record = newRecord(400000);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    const OldRecords records(base, old);
    reservationError = c.error;
    const SeamReplaced reserving(detail::reserveSpace, c.reserve);
    for (const OldRecords::Kind& kind : records.kinds()) {
      SCOPED_TRACE(c.name + ", " + kind.name);
      const std::string& saved = kind.saved;
      // Taken before the save, to show afterwards that a failed reservation left no extra blocks
      // with the file.
      const blkcnt_t blocks = allocatedBlocks(saved);
      const std::string message =
          messageOf<std::runtime_error>([&] { FileUtils::writeFileAtomically(saved, writing(record)); });
      if (c.refusal.empty()) {
        EXPECT_EQ(message, "<no exception>");
        EXPECT_EQ(records.content(saved), record);
        continue;
      }
      EXPECT_EQ(message, "Failed to write file " + saved + ": " + c.refusal);
      EXPECT_EQ(records.content(saved), old);
      EXPECT_EQ(allocatedBlocks(saved), blocks) << "what was reserved is given back";
    }
  }
}

namespace {

/// Saves in place into base while files may not grow past 4 KiB.
void saveInPlacePastTheFileSizeLimit(const std::string& base)
{
  // 3004 bytes lie below the limit of 4096, so the old record can be written before and after the
  // limit is set.
  const std::string old = "OLD!" + std::string(3000, 'o');
  const OldRecords records(base, old);
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  for (const OldRecords::Kind& kind : records.kinds()) {
    SCOPED_TRACE(kind.name);
    const std::string& saved = kind.saved;
    // 5000 bytes exceed the limit. The refusal must come before the first byte is overwritten,
    // since there is no second copy of the old record to go back to.
    EXPECT_EQ(messageOf([&] { FileUtils::writeFileAtomically(saved, writing(newRecord(5000))); }),
              "Failed to write file " + saved + ": File too large");
    EXPECT_EQ(records.content(saved), old);
    // An exception here needs no handling of its own: childPasses records it as a failure.
    FileUtils::writeFileAtomically(saved, writing(newRecord(4096)));
    EXPECT_EQ(records.content(saved), newRecord(4096)) << "a record up to the limit fits";
  }
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyKeepsTheOldRecordInPlacePastTheFileSizeLimit)
{
  EXPECT_TRUE(childPasses([&] { saveInPlacePastTheFileSizeLimit(dir.path); }));
}

TEST_F(FileUtilsTest, WriteFileAtomicallyKeepsTheOldRecordInPlaceOnAFullFileSystem)
{
  if (!childSucceeds([] { return isolateMounts() ? 0 : 1; }))
    GTEST_SKIP() << noMountsOfItsOwn;
  EXPECT_TRUE(childPasses([&] {
    const std::string folder = dir / "small";
    // Two of its pages taken by the old records.
    ASSERT_NO_FATAL_FAILURE(mountFourPages(folder));
    const std::string old = "OLD!" + std::string(3000, 'o');
    const OldRecords records(folder, old);
    for (const bool reserves : {true, false}) {
      SCOPED_TRACE(reserves ? "blocks reserved" : "free space checked, as nothing can be reserved");
      reservationError = EOPNOTSUPP;
      // With reserves true the seam is given its own function, which changes nothing. Otherwise
      // the reservation fails with EOPNOTSUPP, and the save has to find out about the missing
      // space in another way. Both ways must keep the old record, as 40000 bytes need ten pages of
      // a file system with four.
      const SeamReplaced reserving(detail::reserveSpace,
                                   reserves ? detail::reserveSpace : &failingReservation);
      for (const OldRecords::Kind& kind : records.kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string& saved = kind.saved;
        EXPECT_EQ(messageOf([&] { FileUtils::writeFileAtomically(saved, writing(newRecord(40000))); }),
                  "Failed to write file " + saved + ": No space left on device");
        EXPECT_EQ(records.content(saved), old);
      }
    }
  }));
}

TEST_F(FileUtilsTest, WriteFileAtomicallyWritesARecordInPlaceItsStartLast)
{
  using Write = std::function<std::streamoff(std::ostream&, int call)>;
  struct Case
  {
    std::string name;
    std::string old;
    Write write;
    /// What the save throws; empty where it succeeds.
    std::string message;
    /// What the file holds after a save that succeeds.
    std::string expected = "";
  };
  // 300004 bytes against a new record of 200000: the rest of the old one must be cut off.
  const std::string longOld = "OLD!" + std::string(300000, 'o');
  const std::string record = newRecord(200000);
  // Ignores the call number and writes the same record for the count and for the real write.
  const auto always = [](const std::string& record) -> Write {
    return [=](std::ostream& out, int) { return writing(record)(out); };
  };
  // The save counts the record with its first call, then writes it.
  const auto thenWrites = [&](const std::string& written) -> Write {
    // Call 0 gets the full record, so 200000 bytes are counted. The later call writes something
    // else, as a writer whose output changes between the two calls would.
    return [=](std::ostream& out, int call) { return writing(call == 0 ? record : written)(out); };
  };
  const std::vector<Case> cases = {
      {"over a longer old record", longOld, always(record), "", record},
      {"over a shorter old record", "OLD!", always(record), "", record},
      {"a record that seeks back to fill its start",
       "OLD!",
       [](std::ostream& out, int) { return writeHeaderLast(out); },
       "",
       headerLastRecord},
      {"a write that stops part way",
       longOld,
       [&](std::ostream& out, int call) -> std::streamoff {
         // The count has to succeed for the save to start writing at all. The second call then
         // stops after 150000 of the 200000 bytes.
         if (call == 0)
           return writing(record)(out);
         out << record.substr(0, 150000);
         throw std::runtime_error("stopped");
       },
       "stopped"},
      {"a record that comes out shorter than it was counted",
       longOld,
       thenWrites(record.substr(0, record.size() - 100)),
       "Failed to write file %file%: the record came out shorter than it was counted"},
      {"a record that comes out longer",
       longOld,
       thenWrites(record + "more"),
       "Failed to write file %file%: the record came out longer than it was counted"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    const std::string file = base + "/file";
    writeFile(file, c.old);
    // The second name forces the save to write in place.
    ASSERT_EQ(::link(file.c_str(), (base + "/link").c_str()), 0);
    // Starts at 0 for each save, since the cases tell the counting call from the writing one by
    // this number.
    int calls = 0;
    const std::string message = messageOf<std::runtime_error>([&] {
      FileUtils::writeFileAtomically(file, [&](std::ostream& out) { return c.write(out, calls++); });
    });
    // Equal content under both names shows that they still share one inode; after a rename the
    // link would hold the old record.
    EXPECT_EQ(readFile(base + "/link"), readFile(file)) << "written in place";
    if (c.message.empty()) {
      EXPECT_EQ(message, "<no exception>");
      EXPECT_EQ(readFile(file), c.expected);
      continue;
    }
    std::string expected = c.message;
    if (const size_t at = expected.find("%file%"); at != std::string::npos)
      expected.replace(at, 6, file);
    EXPECT_EQ(message, expected);
    // The start of the file is zeroed while the rest is written, and the record's first bytes go
    // in last. A save that stops in between therefore leaves neither "OLD!" nor "NEW!", and the
    // file cannot pass for a whole record.
    EXPECT_EQ(readFile(file).substr(0, 4), std::string(4, '\0'))
        << "a torn record starts as neither the old nor the new one";
  }
}

namespace {

/// Runs once after the next statx() through statxAsMountRootThenRun.
std::function<void()> onStatx;

/// statx() that finds every entry the root of a mount, so that a save
/// writes it in place, then runs onStatx.
int statxAsMountRootThenRun(int folder, const char* name, struct statx* info)
{
  // The save gets its answer about the old entry, and only then is the entry swapped.
  const int result = statxAsMountRoot(folder, name, info);
  // Swaps in an empty action before running the stored one, so that it runs once even if statx is
  // called again. The replacement has to be callable, as calling an empty std::function throws.
  std::exchange(onStatx, [] {})();
  return result;
}

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyWritesInPlaceOnlyTheFileItChecked)
{
  struct Case
  {
    std::string name;
    std::function<void(const std::string& base)> swap;
    std::vector<std::string> after;
  };
  // after lists what the swap itself left behind and nothing of the save: "victim" and "other's"
  // keep their content, and "made" does not come into being. All four swaps get the same message,
  // whether the open fails or finds a different inode.
  const std::vector<Case> cases = {
      {"a symbolic link to another file",
       [](const std::string& base) {
         fs::remove(base + "/file");
         makeLink("victim", base + "/file");
       },
       {"file -> victim", "other = other's", "victim = victim's"}},
      {"a symbolic link to nothing yet, which an open with O_CREAT would make",
       [](const std::string& base) {
         fs::remove(base + "/file");
         makeLink("made", base + "/file");
       },
       {"file -> made", "other = other's", "victim = victim's"}},
      {"another regular file",
       [](const std::string& base) { fs::rename(base + "/other", base + "/file"); },
       {"file = other's", "victim = victim's"}},
      {"a FIFO no one reads, which an open without waiting cannot open",
       [](const std::string& base) {
         fs::remove(base + "/file");
         makeFifo(base + "/file", 0600);
       },
       {"file (special)", "other = other's", "victim = victim's"}},
  };
  // Stays in place for all cases; each one stores its swap in onStatx just before its save.
  const SeamReplaced swapping(detail::statxEntry, &statxAsMountRootThenRun);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    writeFile(base + "/file", "old");
    writeFile(base + "/victim", "victim's");
    writeFile(base + "/other", "other's");
    // Swapped in once the save has looked at the file, before it opens it.
    onStatx = [&] { c.swap(base); };
    EXPECT_EQ(messageOf([&] { FileUtils::writeFileAtomically(base + "/file", writeNew); }),
              "Failed to open file " + base + "/file: another file took its place while it was saved");
    EXPECT_EQ(describeTree(base), c.after);
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyTakesPathsAsLongAsAPlainOpenTakes)
{
  // Relative to the scratch folder, 16 folders of 250-byte names: 4016 bytes.
  const WorkingDirectory inside(dir.path);
  const std::string top(250, 'd');
  std::string deep;
  // Each level adds 250 bytes and a slash, so 16 * 251 = 4016.
  for (int i = 0; i < 16; ++i)
    deep += top + "/";
  fs::create_directories(deep);
  const auto entriesOfDeepest = [&] {
    std::vector<std::string> names;
    for (fs::directory_iterator it(deep), end; it != end; ++it)
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // 4090 - 4016 leaves 74 bytes for the file's name. The path itself fits, but with the
  // temporary's 13 bytes it has 4103, over the PATH_MAX of 4096. The temporary can therefore not
  // be named by its whole path.
  const std::string file = deep + std::string(4090 - deep.size(), 'f');
  ASSERT_EQ(file.size(), 4090u) << "within 13 bytes of PATH_MAX, as the temporary's suffix";
  {
    SCOPED_TRACE("a new file");
    EXPECT_EQ(messageOf([&] { FileUtils::writeFileAtomically(file, writeNew); }),
              "<no exception>");
    EXPECT_EQ(readFile(file), "new");
  }
  {
    SCOPED_TRACE("an existing file");
    writeFile(file, "old");
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(messageOf([&] { FileUtils::writeFileAtomically(file, writeNew); }),
              "<no exception>");
    EXPECT_EQ(readFile(file), "new");
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename";
  }
  {
    SCOPED_TRACE("a link whose target, joined to its folder, is longer than PATH_MAX");
    // Climbs back to the scratch folder: 4016 + 248 bytes once joined.
    std::string climb;
    for (int i = 0; i < 16; ++i)
      climb += "../";
    // 16 times "../" is 48 bytes, and 200 more make a link text of 248. Joined to the folder's
    // 4016 that is 4264, too long for one path, although link and text are each short enough.
    const std::string target(200, 't');
    makeLink(climb + target, deep + "link");
    EXPECT_EQ(messageOf([&] { FileUtils::writeFileAtomically(deep + "link", writeNew); }),
              "<no exception>");
    // target is relative to the scratch folder, the working directory here, which is where the
    // climb ends.
    EXPECT_EQ(readFile(target), "new");
  }
  EXPECT_EQ(entriesOfDeepest(), (std::vector<std::string>{std::string(74, 'f'), "link"}))
      << "no temporary file left";
  // Relative paths stay short enough for removing the tree.
  fs::remove_all(top);
}

TEST(FileUtilsTempDirTest, CreatesAFreshDirectoryEachTime)
{
  // Both directories exist before either is removed, so the second name cannot be the first one
  // used again.
  const std::string first = FileUtils::createUniqueTempDir();
  const std::string second = FileUtils::createUniqueTempDir();
  EXPECT_NE(first, second);
  EXPECT_TRUE(boost::filesystem::is_directory(first));
  EXPECT_TRUE(boost::filesystem::is_directory(second));
  EXPECT_TRUE(boost::filesystem::is_empty(first));
  boost::filesystem::remove_all(first);
  boost::filesystem::remove_all(second);
}
