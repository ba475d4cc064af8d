#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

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
  const std::vector<std::pair<std::string, int>> refused{
      {"ab", 2}, {"/", 0}, {"/ab", 2}, {"..", 2}, {"./", 0}, {"~/", 0}};
  for (const auto& [path, length] : refused)
    EXPECT_EQ(messageOf<std::runtime_error>([&, &path = path] { FileUtils::createCleanDir(path); }),
              "Cannot create a clean directory " + path + " with " + std::to_string(length) +
                  " characters, name must contain at least 3 characters");
}

TEST_F(FileUtilsTest, CreateCleanDirEmptiesAnExistingDirectory)
{
  // A one-letter directory followed by a slash and three letters is accepted.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path);
  fs::create_directories("d/abc/sub");
  writeFile("d/abc/file", "x");
  FileUtils::createCleanDir("d/abc");
  const bool empty = fs::is_directory("d/abc") && fs::is_empty("d/abc");
  fs::current_path(previous);
  EXPECT_TRUE(empty);
}

TEST_F(FileUtilsTest, RemoveDirAndCreateDir)
{
  EXPECT_EQ(messageOf([] { FileUtils::removeDir("ab"); }),
            "dirName must contain at least 3 characters");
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
  EXPECT_EQ(messageOf([&] { FileUtils::openIfstream(missing); }), "Failed to open file " + missing);
  EXPECT_EQ(messageOf([&] { FileUtils::openOfstream(missing); }), "Failed to open file " + missing);

  const std::string file = dir / "file";
  {
    std::ofstream out = FileUtils::openOfstream(file, std::ios::binary, std::ios::badbit);
    EXPECT_EQ(out.exceptions(), std::ios::badbit);
    out << "abc";
  }
  std::ifstream in = FileUtils::openIfstream(file);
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
  EXPECT_FALSE(FileUtils::fileExists(dir / "dangling"));
  EXPECT_TRUE(FileUtils::entryExists(dir / "dangling"));
}

TEST_F(FileUtilsTest, ExtensionsAndSeparators)
{
  EXPECT_EQ(FileUtils::extractExtension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(FileUtils::extractExtension("dir.d/name"), "");
  EXPECT_EQ(FileUtils::extractExtension("name"), "");
  EXPECT_TRUE(FileUtils::pathHasSeparators("a/b"));
  EXPECT_TRUE(FileUtils::pathHasSeparators("a\\b"));
  EXPECT_FALSE(FileUtils::pathHasSeparators("batch-0"));

  EXPECT_EQ(FileUtils::extractFileExtensions({"x.y", "z"}, {}),
            (std::vector<std::string>{".y", ""}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { FileUtils::extractFileExtensions({"a.csv", "b.json"}, {".txt", ".csv"}); }),
            "The provided file named b.json has a name with invalid file extension. The valid "
            "extensions are: [.csv,.txt].");
}

TEST_F(FileUtilsTest, SortByExtensionMovesStreamsAlongStably)
{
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

  FileUtils::rewindStreams(streams);
  std::string first;
  *streams[0] >> first;
  EXPECT_EQ(first, "a.csv");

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
  const auto writeNew = [](std::ostream& out) {
    out << "new";
    return std::streamoff(3);
  };
  EXPECT_EQ(FileUtils::writeFileAtomically(file, writeNew), 3);
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(fileMode(file), FileUtils::DEFAULT_FILE_MODE & ~currentUmask());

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
  EXPECT_EQ(dir.entryCount(), 2u);
}

TEST_F(FileUtilsTest, SecretFilesAreOwnerOnly)
{
  const std::string file = dir / "secret";
  writeFile(file, "old");
  ::chmod(file.c_str(), 0644);
  FileUtils::writeFileAtomically(
      file, [](std::ostream& out) { return std::streamoff(out << "key" ? 3 : -1); },
      FileUtils::SECRET_FILE_MODE);
  EXPECT_EQ(readFile(file), "key");
  EXPECT_EQ(fileMode(file), 0600u);
}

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
