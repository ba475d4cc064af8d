/*
 * Checks the FileUtils helpers by calling them on real entries below the ScratchDir of each
 * fixture test and then looking at what is on disk. The simple helpers are compared with fixed
 * results and message texts. The tests of writeFileAtomically build links, FIFOs, sockets or modes
 * first, save through the shared writeNew writer, and read the folder back. describeTree turns a
 * folder into a sorted list of lines, so one comparison shows a changed link, a lost file and a
 * leftover temporary alike. The umask and the current directory belong to the whole process, so
 * the code that changes them puts them back at once.
 */
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <future>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vostrine;
using vostrine::testing::fileMode;
using vostrine::testing::messageOf;
using vostrine::testing::readFile;
using vostrine::testing::ScratchDir;
using vostrine::testing::writeFile;
namespace fs = boost::filesystem;

namespace {

class FileUtilsTest : public ::testing::Test
{
protected:
  ScratchDir dir{"file-utils-test"};

  // The umask can be read only by setting it, so this sets 0 and restores the old value in the
  // next call. A file that another thread created between the two calls would get its mode
  // unmasked.
  static unsigned currentUmask()
  {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
};

} // namespace

TEST_F(FileUtilsTest, CreateCleanDirRefusesShortNames)
{
  // The number is the length the message must report, which in these cases counts what follows the
  // last slash: "/ab" gives 2 and "./" gives 0, although both paths are longer than that.
  const std::vector<std::pair<std::string, int>> refused{
      {"ab", 2}, {"/", 0}, {"/ab", 2}, {"..", 2}, {"./", 0}, {"~/", 0}};
  // A structured binding cannot be captured by a lambda before C++20, so path is captured through
  // a reference initialised from it.
  for (const auto& [path, length] : refused)
    EXPECT_EQ(messageOf<std::runtime_error>([&, &path = path] { FileUtils::createCleanDir(path); }),
              "Cannot create a clean directory " + path + " with " + std::to_string(length) +
                  " characters, name must contain at least 3 characters");
}

TEST_F(FileUtilsTest, CreateCleanDirEmptiesAnExistingDirectory)
{
  // A one-letter directory followed by a slash and three letters is accepted.
  const fs::path previous = fs::current_path();
  // The path has to be relative to start with a one-letter folder, so the test moves into the
  // scratch directory for the call.
  fs::current_path(dir.path);
  // A subfolder and a file are both put inside, so an empty result shows that either kind of entry
  // is removed.
  fs::create_directories("d/abc/sub");
  writeFile("d/abc/file", "x");
  FileUtils::createCleanDir("d/abc");
  // Evaluated before the old directory is restored, because the relative path resolves only from
  // here. The expectation follows once the process is back where it was.
  const bool empty = fs::is_directory("d/abc") && fs::is_empty("d/abc");
  fs::current_path(previous);
  EXPECT_TRUE(empty);
}

TEST_F(FileUtilsTest, RemoveDirAndCreateDir)
{
  EXPECT_EQ(messageOf([] { FileUtils::removeDir("ab"); }),
            "dirName must contain at least 3 characters");
  // A name that is long enough but does not exist counts as already removed and raises nothing.
  EXPECT_NO_THROW(FileUtils::removeDir(dir / "missing"));

  FileUtils::createDir(dir / "made");
  EXPECT_NO_THROW(FileUtils::createDir(dir / "made")) << "an existing directory is fine";
  // With a file inside, a removal that handled only empty directories would fail here.
  writeFile(dir / "made/file", "x");
  FileUtils::removeDir(dir / "made");
  EXPECT_FALSE(fs::exists(dir / "made"));
}

TEST_F(FileUtilsTest, OpenStreamsFailLoudlyAndInstallTheMask)
{
  // The parent folder is missing too. If only the file were missing, opening it for writing would
  // create it instead of failing.
  const std::string missing = dir / "missing/file";
  EXPECT_EQ(messageOf([&] { FileUtils::openIfstream(missing); }), "Failed to open file " + missing);
  EXPECT_EQ(messageOf([&] { FileUtils::openOfstream(missing); }), "Failed to open file " + missing);

  const std::string file = dir / "file";
  {
    // The last argument is the exception mask the returned stream must carry, here badbit alone.
    // The inner scope closes the stream, so the three bytes are on disk before the file is read.
    std::ofstream out = FileUtils::openOfstream(file, std::ios::binary, std::ios::badbit);
    EXPECT_EQ(out.exceptions(), std::ios::badbit);
    out << "abc";
  }
  std::ifstream in = FileUtils::openIfstream(file);
  // Without a mask argument the stream throws on failbit and badbit.
  EXPECT_EQ(in.exceptions(), std::ios::failbit | std::ios::badbit);
  char buffer[4];
  // Four bytes are asked of a file of three. The short read sets eofbit and failbit, and failbit
  // is in the mask, so the read itself throws.
  EXPECT_THROW(in.read(buffer, 4), std::ios_base::failure);
}

TEST_F(FileUtilsTest, ExistenceTests)
{
  writeFile(dir / "file", "");
  // The link's target is never created. fileExists follows the link and answers false, while
  // entryExists looks at the link itself and answers true.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(FileUtils::fileExists(dir / "file"));
  EXPECT_TRUE(FileUtils::fileExists(dir.path));
  EXPECT_FALSE(FileUtils::fileExists(dir / "nowhere"));
  EXPECT_FALSE(FileUtils::fileExists(dir / "dangling"));
  EXPECT_TRUE(FileUtils::entryExists(dir / "dangling"));
}

TEST_F(FileUtilsTest, ExtensionsAndSeparators)
{
  // Only the part from the last dot counts, and a dot in a folder name does not: "dir.d/name" has
  // no extension.
  EXPECT_EQ(FileUtils::extractExtension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(FileUtils::extractExtension("dir.d/name"), "");
  EXPECT_EQ(FileUtils::extractExtension("name"), "");
  EXPECT_TRUE(FileUtils::pathHasSeparators("a/b"));
  EXPECT_TRUE(FileUtils::pathHasSeparators("a\\b"));
  EXPECT_FALSE(FileUtils::pathHasSeparators("batch-0"));

  // An empty list of valid extensions turns validation off, and a name without an extension yields
  // an empty string in its place.
  EXPECT_EQ(FileUtils::extractFileExtensions({"x.y", "z"}, {}),
            (std::vector<std::string>{".y", ""}));
  // The message lists the valid extensions in sorted order, .csv before .txt, not in the order
  // they were passed.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { FileUtils::extractFileExtensions({"a.csv", "b.json"}, {".txt", ".csv"}); }),
            "The provided file named b.json has a name with invalid file extension. The valid "
            "extensions are: [.csv,.txt].");
}

TEST_F(FileUtilsTest, SortByExtensionMovesStreamsAlongStably)
{
  // The .csv names come first because .csv is first in the extension list. Within an extension the
  // input order stays: a before d, and b before c.
  std::vector<std::string> files{"b.json", "a.csv", "c.json", "d.csv"};
  std::vector<std::shared_ptr<std::istream>> streams;
  // Each stream holds the name of its own file, so reading it later shows whether it moved
  // together with that name.
  for (const std::string& f : files)
    streams.push_back(std::make_shared<std::istringstream>(f));
  FileUtils::sortByExtension(streams, files, {".csv", ".json"});
  EXPECT_EQ(files, (std::vector<std::string>{"a.csv", "d.csv", "b.json", "c.json"}));
  for (size_t i = 0; i < files.size(); ++i) {
    // The extraction runs to the end of the text and sets eofbit, so these streams cannot be read
    // again until they are rewound.
    std::string content;
    *streams[i] >> content;
    EXPECT_EQ(content, files[i]);
  }

  // A second read succeeds only if the rewind clears the end-of-file state as well as moving back
  // to the start.
  FileUtils::rewindStreams(streams);
  std::string first;
  *streams[0] >> first;
  EXPECT_EQ(first, "a.csv");

  std::vector<std::shared_ptr<std::istream>> none;
  // The extension .bad is not in the list passed below, and still nothing is thrown.
  std::vector<std::string> single{"x.bad"};
  EXPECT_NO_THROW(FileUtils::sortByExtension(none, single, {".csv"}))
      << "a single name is not validated";
  // Names may be sorted without streams: an empty stream vector is accepted beside two names. With
  // an empty extension list the two come out as a.csv, b.json.
  std::vector<std::string> names{"b.json", "a.csv"};
  FileUtils::sortByExtension(none, names, {});
  EXPECT_EQ(names, (std::vector<std::string>{"a.csv", "b.json"}));
  // Four streams against two names cannot be paired, so the call must throw.
  EXPECT_THROW(FileUtils::sortByExtension(streams, names, {}), assert_error);
}

TEST_F(FileUtilsTest, ReportFileSizePrintsAScaledSize)
{
  struct Case
  {
    size_t size;
    std::string title, line;
  };
  // Sizes scale by 1024: 1536 / 1024 is 1.50 KB, and 3 << 20 bytes are 3.00 MB. Below 1024 there
  // is no unit, but the space before it stays. An empty title is replaced by the path.
  const std::vector<Case> cases{
      {1536, "t", "Size of t: 1.50 KB\n"},
      {500, "", "Size of " + (dir / "data") + ": 500.00 \n"},
      {3 << 20, "m", "Size of m: 3.00 MB\n"},
  };
  for (const Case& c : cases) {
    writeFile(dir / "data", std::string(c.size, 'x'));
    ::testing::internal::CaptureStdout();
    // The return value is the plain byte count, whatever unit the printed line uses.
    const int64_t size = FileUtils::reportFileSize(dir / "data", c.title);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(size, static_cast<int64_t>(c.size));
  }
}

TEST_F(FileUtilsTest, WriteFileAtomicallyReplacesOnlyOnSuccess)
{
  const std::string file = dir / "target";
  writeFile(file, "old");
  // The writer returns the number of bytes it wrote, and writeFileAtomically hands that number on
  // to its caller.
  const auto writeNew = [](std::ostream& out) {
    out << "new";
    return std::streamoff(3);
  };
  EXPECT_EQ(FileUtils::writeFileAtomically(file, writeNew), 3);
  EXPECT_EQ(readFile(file), "new");
  // The expected mode is worked out from the umask in force, so the test does not depend on the
  // environment it runs in.
  EXPECT_EQ(fileMode(file), FileUtils::DEFAULT_FILE_MODE & ~currentUmask());

  // The writer fails after it has already produced output. Its exception must reach the caller
  // unchanged, and the target must still hold the content of the last successful save.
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
  // The two entries are the target file and the folder; a third would be a temporary file.
  EXPECT_EQ(dir.entryCount(), 2u);
}

TEST_F(FileUtilsTest, SecretFilesAreOwnerOnly)
{
  const std::string file = dir / "secret";
  // The old file is then given mode 0644 by chmod, which the umask does not filter, so it is
  // readable by others when the secret is saved over it.
  writeFile(file, "old");
  ::chmod(file.c_str(), 0644);
  // The writer reports 3 bytes when the stream took the text and -1 when it did not.
  FileUtils::writeFileAtomically(
      file, [](std::ostream& out) { return std::streamoff(out << "key" ? 3 : -1); },
      FileUtils::SECRET_FILE_MODE);
  EXPECT_EQ(readFile(file), "key");
  EXPECT_EQ(fileMode(file), 0600u);
}

namespace {

// Shared by the tests below: it writes three bytes and returns 3, the value a successful save is
// expected to give back.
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
  // By default the iterator does not descend into linked directories, so a link appears as one
  // entry and a link loop cannot trap the walk.
  for (fs::recursive_directory_iterator it(base), end; it != end; ++it) {
    const fs::path& path = it->path();
    const std::string name = path.lexically_relative(base).string();
    // symlink_status describes the link itself. A status that followed links would report the
    // target instead, and would find nothing for a dangling link. Entries of other kinds, such as
    // a FIFO, are not opened, since reading a FIFO could block.
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status))
      entries.push_back(name + " -> " + fs::read_symlink(path).string());
    else if (fs::is_regular_file(status))
      entries.push_back(name + " = " + readFile(path.string()));
    else if (fs::is_directory(status))
      entries.push_back(name + "/");
    else
      entries.push_back(name + " (special)");
  }
  // Directory iteration has no fixed order, so the lines are sorted before they are compared.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The target is stored as plain text and need not exist; a relative one is resolved from the
// folder that holds the link. A failed assertion leaves only this helper, and the calling test
// runs on.
void makeLink(const std::string& target, const std::string& link)
{
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

/// A chain of count links l0 -> l1 -> ... ending in a name that does not exist.
void makeLinkChain(const std::string& base, int count)
{
  // With a count of 2 this makes l0 -> l1 and l1 -> l2, and l2 is not created.
  for (int i = 0; i < count; ++i)
    makeLink("l" + std::to_string(i + 1), base + "/l" + std::to_string(i));
}

/// The chain of makeLinkChain once a save has created the file it ends in.
std::vector<std::string> savedLinkChain(int count)
{
  // The lines come in numeric order, but as text "l10" sorts before "l2", so the caller has to
  // sort them before comparing.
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
         // The inner link names "file" and lies in sub, so it means sub/file. Resolving it from
         // the folder of the outer link would overwrite the decoy instead.
         fs::create_directories(base + "/sub");
         writeFile(base + "/file", "decoy");
         writeFile(base + "/sub/file", "old");
         makeLink("file", base + "/sub/inner");
         makeLink("sub/inner", base + "/outer");
       },
       "outer",
       {"file = decoy", "outer -> sub/inner", "sub/", "sub/file = new", "sub/inner -> file"}},
      {"a link to an absolute path",
       [](const std::string& base) {
         // The stored link text contains the scratch path, known only at run time, so the expected
         // line uses %base% and the loop below fills it in.
         fs::create_directories(base + "/sub");
         writeFile(base + "/sub/file", "old");
         makeLink(base + "/sub/file", base + "/link");
       },
       "link",
       {"link -> %base%/sub/file", "sub/", "sub/file = new"}},
      {"a link to a target not there yet",
       [](const std::string& base) {
         // The folder exists but the file does not. The save must create the file where the link
         // points and leave the link in place.
         fs::create_directories(base + "/sub");
         makeLink("sub/later", base + "/link");
       },
       "link",
       {"link -> sub/later", "sub/", "sub/later = new"}},
      {"a chain of 40 links",
       [](const std::string& base) { makeLinkChain(base, 40); },
       "l0",
       savedLinkChain(40)},
      {"a hard-linked file, split from its other name",
       [](const std::string& base) {
         // Both names start out as one file. Replacing puts a new file under the saved name, so
         // the other name keeps the old content; writing in place would have changed both.
         writeFile(base + "/file", "old");
         fs::create_hard_link(base + "/file", base + "/other");
       },
       "file",
       {"file = new", "other = old"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so the complete listing afterwards contains nothing from
    // another case.
    const std::string base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    c.setup(base);
    EXPECT_EQ(FileUtils::writeFileAtomically(base + "/" + c.saved, writeNew), 3);
    std::vector<std::string> expected;
    // The entry is copied because the cases are const and the placeholder is replaced in the copy.
    for (std::string entry : c.after) {
      if (const size_t at = entry.find("%base%"); at != std::string::npos)
        entry.replace(at, 6, base);
      expected.push_back(entry);
    }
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
    unsigned fileMode;
    bool throughLink;
    unsigned expected;
  };
  // With the default mode the old file's mode survives: 0666 stays 0666 even where the umask would
  // clear write bits. With the secret mode the old permissions do not carry over, and 0644 becomes
  // 0600.
  const std::vector<Case> cases = {
      {"group-readable", 0640, FileUtils::DEFAULT_FILE_MODE, false, 0640},
      {"owner-only", 0600, FileUtils::DEFAULT_FILE_MODE, false, 0600},
      {"world-writable beyond the umask", 0666, FileUtils::DEFAULT_FILE_MODE, false, 0666},
      {"a secret key over a readable file", 0644, FileUtils::SECRET_FILE_MODE, false, 0600},
      {"through a link", 0640, FileUtils::DEFAULT_FILE_MODE, true, 0640},
      {"a secret key through a link", 0644, FileUtils::SECRET_FILE_MODE, true, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "file";
    const std::string link = dir / "link";
    // The cases share two names. A leftover file would bring its mode along, and a leftover link
    // would make the next symlink call fail. Removing a link does not touch its target, and
    // removing a missing name is no error.
    fs::remove(file);
    fs::remove(link);
    writeFile(file, "old");
    // Set after the file exists, because the mode given at creation would pass through the umask.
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

TEST_F(FileUtilsTest, WriteFileAtomicallyRefusesDirectoriesSocketsAndLinkLoops)
{
  struct Case
  {
    std::string name;
    MakeEntries setup;
    std::string saved;
    std::string message;
  };
  // mknod creates the socket entry directly, without a listening process and without the short
  // path limit of a socket address.
  const auto makeSocket = [](const std::string& path) {
    ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0) << path;
  };
  // The message names the path that was asked for, even when a link leads to the offending entry.
  // A link to itself has no end, so it is stopped by the same count that refuses 41 links; 40
  // still pass in the test above.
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
    std::string message = c.message;
    // Each message contains %path% once. Without it, find would return npos and replace would
    // throw.
    message.replace(message.find("%path%"), 6, path);
    // Stays false only if the refusal comes before the writer is called.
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
  // With O_NONBLOCK the read end opens at once although nobody writes yet. While it is open, a
  // writer's own open need not wait for a reader.
  explicit FifoReader(const std::string& path)
      : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
  {
    EXPECT_GE(fd, 0) << path;
  }
  ~FifoReader()
  {
    if (fd >= 0)
      ::close(fd);
  }
  // The object owns the descriptor, and a copy would close it a second time.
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
      // A timeout gives 0 and an error gives -1; both end the wait, with the bytes received so far
      // kept in front of the marker.
      if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
        return received + "<timed out>";
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read of 0 bytes means that no writer holds the FIFO open any more, so the text is
      // complete.
      if (n == 0)
        return received;
      // EAGAIN and EINTR only mean that nothing could be read this time, so the loop polls again.
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        return received + "<read failed>";
      if (n > 0)
        received.append(buffer, static_cast<size_t>(n));
    }
  }

private:
  int fd;
};

} // namespace

TEST_F(FileUtilsTest, WriteFileAtomicallyWritesIntoAFifoAsItStands)
{
  struct Case
  {
    std::string name;
    bool throughLink;
  };
  const std::vector<Case> cases = {{"a FIFO", false}, {"a link to a FIFO", true}};
  constexpr std::chrono::seconds limit{60};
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

    // Opened before the save starts, so the save finds a reader. The three bytes fit into the
    // pipe's buffer, and the save can finish before anything is read.
    FifoReader reader(fifo);
    // The save runs on its own thread so that one that blocks can be noticed. std::launch::async
    // is required: a deferred call would not run during wait_for.
    auto save = std::async(std::launch::async, [&] {
      return FileUtils::writeFileAtomically(c.throughLink ? base + "/link" : fifo, writeNew);
    });
    if (save.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the save still waits after " << limit.count() << " s";
      // Both ends open, whatever the save waits for.
      const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      // The thread uses locals of this loop by reference, so it must have ended before they go out
      // of scope.
      save.wait();
      if (unblock >= 0)
        ::close(unblock);
      continue;
    }
    EXPECT_EQ(save.get(), 3);
    EXPECT_EQ(reader.readUntilClosed(std::chrono::seconds(10)), "new");
    EXPECT_EQ(describeTree(base), before) << "no temporary, no rename";
  }
}

// These directories are not made below a ScratchDir, so the test uses no fixture and removes both
// itself.
TEST(FileUtilsTempDirTest, CreatesAFreshDirectoryEachTime)
{
  const std::string first = FileUtils::createUniqueTempDir();
  const std::string second = FileUtils::createUniqueTempDir();
  EXPECT_NE(first, second);
  EXPECT_TRUE(boost::filesystem::is_directory(first));
  EXPECT_TRUE(boost::filesystem::is_directory(second));
  EXPECT_TRUE(boost::filesystem::is_empty(first));
  boost::filesystem::remove_all(first);
  boost::filesystem::remove_all(second);
}
