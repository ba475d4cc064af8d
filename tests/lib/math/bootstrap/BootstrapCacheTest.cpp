/*
 * Tests the on-disk cache of the encoded matrices that SealBootstrapEvaluator prepares while it is
 * constructed. The usual path is to build one evaluator with caching on, so that it computes and
 * stores, then build another and read its captured trace to see whether it loaded or computed. In
 * between, tests damage, shorten, remove or swap files under DIR; an unusable file must be
 * recomputed, and written back when storing is on. Bootstrapping the same fixed values with both
 * evaluators shows that the result does not depend on where the matrices came from.
 */
#include "BootstrapTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/Sha256.h"
#include "math/bootstrap/impl/CacheFile.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace vostrine {
namespace {

using bstest::configWith;
using bstest::RemodMockupContext;
using testing::readFile;
using testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;
using Values = std::vector<std::complex<double>>;

// A relative path, resolved inside the fixture's working directory. In the file names CI is
// followed by the chain index and F by the factor tag, which is negative for a factor above 1.
const std::string DIR = "./output/Mockup_DEG32_D20/";
const std::string ENC = "ENC_FFT_CI20_F10514.bin";
const std::string DEC = "DEC_FFT_CI6_F-4400.bin";
const std::string MIRROR = "DEC_FFT_CI_MIRROR6_F-4400.bin";

BootstrapConfig cached(bool coef2slot = true, bool slot2coef = true)
{
  BootstrapConfig config = configWith(coef2slot, slot2coef);
  config.storeEncMatrices = true;
  config.loadEncMatrices = true;
  return config;
}

std::set<std::string> filesIn(const std::string& dir)
{
  // The iterator throws if the folder is missing, so a call also checks that it exists.
  std::set<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// Identifies the file at a path: a rewrite (temporary and rename) changes it.
ino_t inodeOf(const std::string& path)
{
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    ADD_FAILURE() << "cannot stat " << path;
  return info.st_ino;
}

// The records of a cache file, without their trailer.
std::string recordsOf(const std::string& file)
{
  // The min keeps the subtraction from wrapping below zero; a file shorter than a trailer yields
  // an empty string.
  return file.substr(0, file.size() - std::min(file.size(), CACHE_FILE_TRAILER_SIZE));
}

// The file with the real parts of slots [first, end) of its last diagonal
// moved by fraction times the largest of them: a mockup PTile record ends in
// its complex slot values.
std::string withLastDiagonalShifted(std::string file, int first, int end, double fraction)
{
  // The last SLOTS complex values, 16 bytes each, sit right before the trailer. The trailer is
  // left as it was, so it no longer fits the changed records.
  const size_t values = recordsOf(file).size() - bstest::SLOTS * 2 * sizeof(double);
  // Steps over the imaginary parts. The offsets need not be aligned for a double, hence memcpy for
  // reading and writing.
  auto realPart = [&](int j) { return &file[values + 2 * sizeof(double) * j]; };
  double largest = 0;
  for (int j = 0; j < bstest::SLOTS; ++j) {
    double v;
    std::memcpy(&v, realPart(j), sizeof v);
    largest = std::max(largest, std::abs(v));
  }
  // Scaling by the largest value makes the change count whatever the diagonal's magnitude, while
  // the length and layout of the file stay valid.
  for (int j = first; j < end; ++j) {
    double v;
    std::memcpy(&v, realPart(j), sizeof v);
    v += fraction * largest;
    std::memcpy(realPart(j), &v, sizeof v);
  }
  return file;
}

// Gives each test its own context and working directory, a way to build an evaluator and read its
// trace, and a way to compare evaluators by their results.
class BootstrapCacheTest : public ::testing::Test
{
protected:
  bstest::ScopedWorkDir workDir;
  std::shared_ptr<RemodMockupContext> he = bstest::bootstrapContext<RemodMockupContext>();

  BootstrapCacheTest() { he->K = 2; }

  // Builds an evaluator with traces on and returns what it printed.
  std::string build(std::unique_ptr<SealBootstrapEvaluator>& evaluator,
                    BootstrapConfig config,
                    const HeContext* context = nullptr)
  {
    // The tests tell loading from computing by the trace, so it must be on; config is a copy, so
    // the caller's is unchanged. The capture has to start before the constructor runs, since that
    // is where files are loaded, computed and stored.
    config.verbose = VERBOSITY_LOW;
    testing::CoutCapture capture;
    evaluator = std::make_unique<SealBootstrapEvaluator>(context ? *context : *he, config);
    return capture.text();
  }

  // The decrypted result of a full bootstrap of fixed values (quietly).
  Values bootstrapped(const SealBootstrapEvaluator& evaluator, const HeContext& context) const
  {
    const Encoder encoder(context);
    CTile tile(context);
    // The input is fixed, so the results of two evaluators can be compared for exact equality. The
    // capture below keeps what bootstrap prints out of the test log.
    encoder.encodeEncrypt(tile, bstest::rampValues(bstest::SLOTS), 2);
    testing::CoutCapture capture;
    evaluator.bootstrap(tile);
    return encoder.decryptDecodeComplex(tile);
  }
  Values bootstrapped(const SealBootstrapEvaluator& evaluator) const
  {
    return bootstrapped(evaluator, *he);
  }
};

TEST_F(BootstrapCacheTest, FileNamesCarryChainIndexAndFactor)
{
  // The tag is -1000 times the natural logarithm of the factor, as an integer: ln 4 = 1.38629
  // gives 1386 for 0.25, and ln 2 = 0.69315 gives -693 for 2.
  EXPECT_EQ(SealBootstrapUtils::factorTag(0.25), 1386);
  EXPECT_EQ(SealBootstrapUtils::factorTag(1.0), 0);
  EXPECT_EQ(SealBootstrapUtils::factorTag(2.0), -693);

  const SealBootstrapUtils fft(*he, configWith(true, true));
  EXPECT_EQ(fft.getCacheDir(), "./output/Mockup_DEG32_D20");
  EXPECT_EQ(fft.getEncodingLayersFileName(), ENC);
  EXPECT_EQ(fft.getDecodingLayersFileName(), DEC);
  EXPECT_EQ(fft.getDecodingMirrorLayersFileName(), MIRROR);
  // With FFT encoding and dense decoding, the decoding matrix has its own name, at index 5 and
  // without a factor tag. Two contexts that differ only in the factor therefore meet at the same
  // file.
  const SealBootstrapUtils mixed(*he, configWith(true, false));
  EXPECT_EQ(mixed.getDecodingMatrixFileName(), "DEC_FFT_CI5.bin");
  const SealBootstrapUtils dense(*he, configWith(false, false));
  EXPECT_EQ(dense.getEncodingMatrixFileName(), "ENC_CI18_F10514.bin");
  EXPECT_EQ(dense.getDecodingMatrixFileName(), "DEC_CI5.bin");
  BootstrapConfig noFactors = configWith(true, true);
  // Switching factors off gives tag 0, the same as a factor of 1.
  noFactors.useFactors = false;
  EXPECT_EQ(SealBootstrapUtils(*he, noFactors).getEncodingLayersFileName(), "ENC_FFT_CI20_F0.bin");

  // The folder appears even when no file is read or written.
  EXPECT_TRUE(filesIn(DIR).empty());
}

// A context whose signature holds ':'.
class ColonContext : public RemodMockupContext
{
public:
  std::string getSignature() const override { return "Mockup:DEG32:x"; }
};

TEST_F(BootstrapCacheTest, ColonsOfTheSignatureBecomeUnderscores)
{
  auto colon = bstest::bootstrapContext<ColonContext>();
  const SealBootstrapUtils utils(*colon, configWith(true, true));
  // Both colons are replaced, and constructing the utilities is enough to create the folder.
  EXPECT_EQ(utils.getCacheDir(), "./output/Mockup_DEG32_x");
  EXPECT_TRUE(boost::filesystem::is_directory("./output/Mockup_DEG32_x"));
}

TEST_F(BootstrapCacheTest, SecondEvaluatorLoadsWhatTheFirstStored)
{
  std::unique_ptr<SealBootstrapEvaluator> first;
  const std::string computed = build(first, cached());
  EXPECT_THAT(computed, HasSubstr("computing encoding FFT layers"));
  EXPECT_EQ(filesIn(DIR), (std::set<std::string>{ENC, DEC, MIRROR}));

  std::unique_ptr<SealBootstrapEvaluator> second;
  const std::string loaded = build(second, cached());
  EXPECT_THAT(loaded, HasSubstr("loading encoding FFT layers from " + DIR + ENC));
  // The trace says encoding for the decoding files too; the path tells them apart.
  EXPECT_THAT(loaded, HasSubstr("loading encoding FFT layers from " + DIR + MIRROR));
  EXPECT_THAT(loaded, Not(HasSubstr("computing")));
  EXPECT_THAT(loaded, Not(HasSubstr("storing")));
  // Loaded layers hold encoded diagonals only.
  const FFTUtils& fft = *second->getUtils().getFftUtils();
  ASSERT_EQ(fft.getCoef2slotLayers().size(), 2u);
  EXPECT_TRUE(fft.getCoef2slotLayers()[0].getCoefsByRot().empty());
  EXPECT_FALSE(fft.getCoef2slotLayers()[0].getEncodedByRot().empty());

  // Equality is exact: diagonals read from disk must be the very ones that were computed. The
  // bound of 1e-3 then ties both results to the input values.
  const Values expected = bootstrapped(*first);
  EXPECT_EQ(bootstrapped(*second), expected);
  EXPECT_LT(bstest::maxDifference(expected, bstest::asComplex(bstest::rampValues(16))), 1e-3);
}

TEST_F(BootstrapCacheTest, UsableFilesAreReadNotRewritten)
{
  for (bool coef2slot : {true, false}) {
    SCOPED_TRACE(coef2slot);
    std::unique_ptr<SealBootstrapEvaluator> first;
    build(first, cached(coef2slot, false));
    // Keeps inode and bytes, because the bytes alone would not reveal a file rewritten with the
    // same content.
    std::map<std::string, std::pair<ino_t, std::string>> before;
    for (const std::string& name : filesIn(DIR))
      before[name] = {inodeOf(DIR + name), readFile(DIR + name)};

    std::unique_ptr<SealBootstrapEvaluator> second;
    EXPECT_THAT(build(second, cached(coef2slot, false)), Not(HasSubstr("computing")));
    for (const auto& [name, file] : before) {
      SCOPED_TRACE(name);
      EXPECT_EQ(inodeOf(DIR + name), file.first);
      EXPECT_EQ(readFile(DIR + name), file.second);
      // Records as before, then a tag and their SHA-256.
      const Sha256::Digest digest = Sha256::of(recordsOf(file.second));
      EXPECT_EQ(file.second.substr(file.second.size() - Sha256::SIZE),
                std::string(digest.begin(), digest.end()));
    }
    // The next round uses other file names, and filesIn would still list the ones from this round.
    boost::filesystem::remove_all(DIR);
  }
}

TEST_F(BootstrapCacheTest, AlteredOrUndigestedFilesAreRecomputed)
{
  // The two flags pick the configuration that uses the file, and computing is the trace expected
  // when it has to be rebuilt.
  struct CachedFile
  {
    std::string name;
    bool coef2slot;
    bool slot2coef;
    std::string computing;
  };
  const std::vector<CachedFile> files{
    {ENC, true, true, "computing encoding FFT layers"},
    {MIRROR, true, true, "computing decoding FFT slot2coef mirror layers"},
    {"ENC_CI18_F10514.bin", false, false, "computing encoding matrix"},
    {"DEC_CI5.bin", false, false, "computing decoding matrix"},
    {"DEC_FFT_CI5.bin", true, false, "computing decoding matrix"},
  };
  struct Alteration
  {
    std::string name;
    std::function<std::string(const std::string&)> alter;
    std::string reason;
  };
  // The first two keep the records readable and change values only, by a tenth and a twentieth of
  // the largest; the third drops the trailer, and the last flips one bit of the stored digest
  // while the records stay intact.
  const std::vector<Alteration> alterations{
    {"one value of the last diagonal",
     [](const std::string& f) { return withLastDiagonalShifted(f, 5, 6, 0.1); },
     "do not match their digest"},
    {"every value of the last diagonal",
     [](const std::string& f) { return withLastDiagonalShifted(f, 0, bstest::SLOTS, -0.05); },
     "do not match their digest"},
    {"no digest", recordsOf, "no digest follows"},
    {"a digest of other records",
     [](std::string f) {
       f.back() ^= 1;
       return f;
     },
     "do not match their digest"},
  };

  for (const CachedFile& file : files) {
    SCOPED_TRACE(file.name);
    std::unique_ptr<SealBootstrapEvaluator> uncached;
    build(uncached, configWith(file.coef2slot, file.slot2coef));
    // The reference comes from an evaluator that neither loads nor stores files, so no altered
    // file can have influenced it.
    const Values fresh = bootstrapped(*uncached);
    std::unique_ptr<SealBootstrapEvaluator> first;
    build(first, cached(file.coef2slot, file.slot2coef));
    const std::string intact = readFile(DIR + file.name);

    for (const Alteration& a : alterations) {
      SCOPED_TRACE(a.name);
      writeFile(DIR + file.name, a.alter(intact));
      std::unique_ptr<SealBootstrapEvaluator> evaluator;
      const std::string text = build(evaluator, cached(file.coef2slot, file.slot2coef));
      EXPECT_THAT(text, HasSubstr(a.reason));
      EXPECT_THAT(text, HasSubstr(file.computing));
      // The rebuilt file must match byte for byte, and so the evaluator has put back what the
      // alteration destroyed.
      EXPECT_EQ(readFile(DIR + file.name), intact);
      EXPECT_EQ(bootstrapped(*evaluator), fresh);
    }
    boost::filesystem::remove_all(DIR);
  }
}

TEST_F(BootstrapCacheTest, UnusableLayerFilesAreRecomputedAndRewritten)
{
  std::unique_ptr<SealBootstrapEvaluator> first;
  build(first, cached());
  const Values expected = bootstrapped(*first);
  const std::string enc = readFile(DIR + ENC);

  // Overwrites four bytes in the host's byte order. In a layer file offset 0 holds the number of
  // diagonals and offset 4 the first rotation.
  auto withInt32 = [](std::string bytes, size_t at, int32_t value) {
    std::memcpy(&bytes[at], &value, sizeof value);
    return bytes;
  };
  struct Damage
  {
    std::string name;
    std::string file;
    std::string content;
    std::string recomputed;
  };
  // With n = 16, a count of 17 and a rotation of 16 are the first values out of range. The last
  // case puts a complete encoding file, digest included, under the decoding name: it must be
  // refused for its content, made for chain index 20 where 6 is expected.
  const std::vector<Damage> damages{
    {"truncated", ENC, enc.substr(0, enc.size() / 2), "computing encoding FFT layers"},
    {"empty", ENC, "", "computing encoding FFT layers"},
    {"count above n", ENC, withInt32(enc, 0, 17), "computing encoding FFT layers"},
    {"count zero", ENC, withInt32(enc, 0, 0), "computing encoding FFT layers"},
    {"rotation outside [0, n)", ENC, withInt32(enc, 4, 16), "computing encoding FFT layers"},
    {"another chain index", DEC, enc, "computing decoding FFT slot2coef layers"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string intact = readFile(DIR + d.file);
    writeFile(DIR + d.file, d.content);
    std::unique_ptr<SealBootstrapEvaluator> evaluator;
    EXPECT_THAT(build(evaluator, cached()), HasSubstr(d.recomputed));
    EXPECT_EQ(readFile(DIR + d.file), intact);
    EXPECT_EQ(bootstrapped(*evaluator), expected);
  }
}

TEST_F(BootstrapCacheTest, DenseMatrixFiles)
{
  for (bool coef2slot : {true, false}) {
    SCOPED_TRACE(coef2slot);
    std::unique_ptr<SealBootstrapEvaluator> first;
    const std::string computed = build(first, cached(coef2slot, false));
    EXPECT_THAT(computed, HasSubstr("decoding matrix stored"));
    const std::string decoding = coef2slot ? "DEC_FFT_CI5.bin" : "DEC_CI5.bin";
    EXPECT_TRUE(filesIn(DIR).count(decoding));
    if (!coef2slot) {
      EXPECT_TRUE(filesIn(DIR).count("ENC_CI18_F10514.bin"));
    }
    const Values expected = bootstrapped(*first);

    std::unique_ptr<SealBootstrapEvaluator> second;
    const std::string loaded = build(second, cached(coef2slot, false));
    EXPECT_THAT(loaded, HasSubstr("loading decoding matrix from " + DIR + decoding));
    EXPECT_THAT(loaded, Not(HasSubstr("computing")));
    EXPECT_EQ(bootstrapped(*second), expected);

    // Extra records after the first n are not read; a short file is recomputed.
    const std::string intact = readFile(DIR + decoding);
    // The digest is looked for right after the n-th record, not at the end of the file, so
    // trailing bytes do not make the file unusable.
    writeFile(DIR + decoding, intact + intact.substr(0, 100));
    std::unique_ptr<SealBootstrapEvaluator> longer;
    EXPECT_THAT(build(longer, cached(coef2slot, false)), Not(HasSubstr("computing decoding")));
    // Ten bytes are fewer than the 32 of the digest, so the records are still complete and just
    // the trailer is cut.
    writeFile(DIR + decoding, intact.substr(0, intact.size() - 10));
    std::unique_ptr<SealBootstrapEvaluator> shorter;
    EXPECT_THAT(build(shorter, cached(coef2slot, false)), HasSubstr("computing decoding matrix"));
    EXPECT_EQ(readFile(DIR + decoding), intact);
    EXPECT_EQ(bootstrapped(*shorter), expected);
  }
}

TEST_F(BootstrapCacheTest, DenseDecodingFileOfAnotherFirstPrimeIsRecomputed)
{
  for (bool coef2slot : {true, false}) {
    SCOPED_TRACE(coef2slot);
    const std::string decoding = coef2slot ? "DEC_FFT_CI5.bin" : "DEC_CI5.bin";
    std::unique_ptr<SealBootstrapEvaluator> first;
    build(first, cached(coef2slot, false));
    const std::string firstFile = readFile(DIR + decoding);

    // Same signature, another q: the decoding file's name carries no factor.
    auto other = bstest::bootstrapContext<RemodMockupContext>(16, 20, bstest::Q / 2);
    other->K = 2;
    std::unique_ptr<SealBootstrapEvaluator> second;
    // The file left by the first evaluator is whole and its digest fits its records, so the digest
    // cannot be what refuses it; the mismatch with the other q has to be noticed separately.
    EXPECT_THAT(build(second, cached(coef2slot, false), other.get()),
                HasSubstr("computing decoding matrix"));
    // Storing is on, so the new matrix replaces the old one under the same name; the two contexts
    // cannot keep their files side by side.
    EXPECT_NE(readFile(DIR + decoding), firstFile);
    EXPECT_LT(bstest::maxDifference(bootstrapped(*second, *other),
                                    bstest::asComplex(bstest::rampValues(16))),
              1e-3);
    boost::filesystem::remove_all(DIR);
  }
}

TEST_F(BootstrapCacheTest, FlagsDecideWhatIsReadAndWritten)
{
  // Neither flag: nothing is written.
  std::unique_ptr<SealBootstrapEvaluator> none;
  build(none, configWith(true, true));
  EXPECT_TRUE(filesIn(DIR).empty());

  // Store only: written, and rewritten by every preparation.
  BootstrapConfig storeOnly = cached();
  storeOnly.loadEncMatrices = false;
  std::unique_ptr<SealBootstrapEvaluator> first;
  build(first, storeOnly);
  EXPECT_EQ(filesIn(DIR).size(), 3u);
  // With loading off, what the file holds plays no part: the layers are computed and the file is
  // overwritten.
  writeFile(DIR + ENC, "garbage");
  std::unique_ptr<SealBootstrapEvaluator> second;
  EXPECT_THAT(build(second, storeOnly), HasSubstr("computing encoding FFT layers"));
  EXPECT_NE(readFile(DIR + ENC), "garbage");

  // Load only: a missing file is computed and not written.
  boost::filesystem::remove(DIR + ENC);
  // Relies on the files written by the store-only evaluators above: only ENC is missing, so the
  // encoding layers are computed while the decoding layers still load.
  BootstrapConfig loadOnly = cached();
  loadOnly.storeEncMatrices = false;
  std::unique_ptr<SealBootstrapEvaluator> third;
  const std::string text = build(third, loadOnly);
  EXPECT_THAT(text, HasSubstr("computing encoding FFT layers"));
  EXPECT_THAT(text, HasSubstr("loading encoding FFT layers from " + DIR + DEC));
  EXPECT_FALSE(boost::filesystem::exists(DIR + ENC));
}

} // namespace
} // namespace vostrine
