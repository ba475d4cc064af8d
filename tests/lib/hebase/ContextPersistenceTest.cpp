/*
 * Saves one initialised probe context to an in-memory record, then checks what loading, patching,
 * cutting or refusing that record does to contexts, streams and files. SetUp fills `saved` and
 * `record` before each test, and the tests build their own target contexts around those two. The
 * offset helpers chain from the header size to the wanted field, so a test can overwrite one field
 * in a copy of the record. The secret key tests hand the bytes written by one context to another,
 * and the file tests repeat the round trips in a scratch directory. Many refusals are compared by
 * exact message, so rewording an exception text breaks them.
 */
#include "HeContextTestSupport.h"
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/HeContextLoaders.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace vostrine {
namespace {

using ctxtest::PROBE_B_CODE;
using ctxtest::PROBE_CODE;
using ctxtest::ProbeContext;
using vostrine::testing::bytesOf;
using vostrine::testing::fileMode;
using vostrine::testing::messageOf;
using vostrine::testing::readFile;
using vostrine::testing::writeFile;
using ctxtest::probeRequirement;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture object for each test, so whatever a test does to `saved` or
// `record` does not reach the next one.
class ContextPersistenceTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    HeConfigRequirement req = probeRequirement(16, 4);
    // Steps 1 and 4 leave room for rotations that must be composed, and the FALSE for conjugate
    // gives RefusedSaveWritesNothing something to exceed.
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1, 4};
    req.publicFunctions.conjugate = FALSE;
    // Device id 2 and, below, scale 2^30 differ from the 0 and 1.0 of a context before init, so a
    // load that skipped either field would be noticed.
    req.defaultDeviceId = 2;
    req.hybridDeviceUtilization = true;
    saved.init(req);
    saved.setDefaultScale(0x1p30);
    // Written after the scale is set, because the tests expect to read 2^30 back from it.
    record = bytesOf([&](std::ostream& out) { saved.save(out); });
  }

  // Where each field of the common body starts in `record`.
  static size_t headerSize()
  {
    // The size is measured on a header saved here instead of being written as a number, so the
    // offsets follow a change of header format. It holds as long as the class name is the one the
    // context record uses.
    return bytesOf([](std::ostream& out) { SaveableHeader("HeContext", 0).save(out); }).size();
  }
  static size_t codeOffset() { return headerSize(); }
  // The code takes 4 bytes before its characters, the characters themselves and one more byte
  // after them.
  static size_t scaleOffset() { return codeOffset() + 4 + PROBE_CODE.size() + 1; }
  // The scale takes 8 bytes; the device type and device id after it take 4 each.
  static size_t deviceTypeOffset() { return scaleOffset() + 8; }
  static size_t deviceIdOffset() { return deviceTypeOffset() + 4; }
  // One single-byte field lies between the device id and the slot count, hence the extra 1.
  static size_t numSlotsOffset() { return deviceIdOffset() + 4 + 1; }

  // Encodes the value with the same writer the library offers, so its byte order matches the
  // record. Exactly 4 bytes are swapped for 4, which keeps the offsets of later fields valid.
  std::string recordWithInt32(size_t offset, int32_t value) const
  {
    std::string patched = record;
    std::ostringstream bytes;
    BinIoUtils::writeInt32(bytes, value);
    patched.replace(offset, 4, bytes.str());
    return patched;
  }

  // Compares more than the initialised flag: a load that had already assigned the scale, device or
  // requirement before it threw would be caught here.
  static void expectPristine(const ProbeContext& he)
  {
    EXPECT_FALSE(he.isInitialized());
    EXPECT_EQ(he.getContextId(), 0);
    EXPECT_EQ(he.getDefaultScale(), 1.0);
    EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));
    EXPECT_EQ(he.getHeConfigRequirement(), HeConfigRequirement());
  }

  ProbeContext saved;
  // Tests patch or cut copies of these bytes and leave the member whole.
  std::string record;
};

TEST_F(ContextPersistenceTest, RoundTripRestoresTheContext)
{
  std::istringstream in(record);
  std::shared_ptr<HeContext> loaded = loadHeContext(in);
  // The loader is given no type, so getting a ProbeContext back shows that it was picked by the
  // code stored in the record.
  ASSERT_NE(dynamic_cast<ProbeContext*>(loaded.get()), nullptr);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_EQ(loaded->getContextId(), saved.getContextId());
  EXPECT_EQ(loaded->getHeConfigRequirement(), saved.getHeConfigRequirement());
  EXPECT_EQ(loaded->getDefaultScale(), 0x1p30);
  EXPECT_EQ(loaded->getDefaultDevice(), Device(DEVICE_CPU, 2));
  EXPECT_TRUE(loaded->getHybridDeviceUtilization());
  // The rotation map is rebuilt from the loaded requirement.
  std::vector<int> steps;
  EXPECT_TRUE(loaded->composeRotate(6, steps));
  // 6 is not a step itself; with steps 1 and 4 it is reached as 4 + 1 + 1, the larger step first.
  EXPECT_EQ(steps, (std::vector<int>{4, 1, 1}));
  // The load must stop exactly at the end of the record, neither short of it nor past it.
  EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(record.size()));

  // Loading into an existing object goes without the lookup by code, and returns the number of
  // bytes read.
  ProbeContext direct;
  std::istringstream again(record);
  EXPECT_EQ(direct.load(again), static_cast<std::streamoff>(record.size()));
  EXPECT_EQ(direct.getContextId(), saved.getContextId());
}

TEST_F(ContextPersistenceTest, RecordAfterOtherDataLoadsFromItsStart)
{
  const std::string prefix = "unrelated leading bytes";
  const std::string suffix = "trailing";
  std::istringstream in(prefix + record + suffix);
  // The record now starts at byte 23. A load that worked with positions counted from 0 would fail
  // here, and the suffix shows that bytes after the record stay unread.
  in.seekg(static_cast<std::streamoff>(prefix.size()));
  std::shared_ptr<HeContext> loaded = loadHeContext(in);
  EXPECT_EQ(loaded->getContextId(), saved.getContextId());
  EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(prefix.size() + record.size()));
}

TEST_F(ContextPersistenceTest, RefusedLoadIntoInitialisedContextChangesNothing)
{
  ProbeContext other;
  HeConfigRequirement req = probeRequirement(32, 2);
  req.multiPartyConfig.emplace();
  // The owner id becomes the context id, which gives `other` an id and a slot count unlike those
  // in the record, so any overwriting shows.
  req.multiPartyConfig->keyOwnersIds = {12345};
  other.init(req);
  std::istringstream in(record);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { other.load(in); }),
            "HE context has already been initialized");
  EXPECT_EQ(other.getContextId(), 12345);
  EXPECT_EQ(other.getHeConfigRequirement(), req);
  // Position 0 proves that the refusal comes before the first read, so the stream can still be
  // given to another context.
  EXPECT_EQ(in.tellg(), 0);
}

TEST_F(ContextPersistenceTest, FailedLoadLeavesContextAsItWas)
{
  ProbeContext otherBackend(ctxtest::probeOptions("CtxProbeB", "Other"));
  std::istringstream wrongBackend(record);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { otherBackend.load(wrongBackend); }),
            "Context for CtxProbeB_Other trying to read a context for CtxProbe_Plain");
  expectPristine(otherBackend);

  ProbeContext failingBody;
  // Makes the probe's own part of the load throw although the record is intact.
  failingBody.failBodyLoad = true;
  std::istringstream in(record);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { failingBody.load(in); }), "bad probe body");
  expectPristine(failingBody);

  // Both can still load a record of their own.
  failingBody.failBodyLoad = false;
  // A new stream is used because the failed attempt may have consumed part of the first one.
  std::istringstream retry(record);
  failingBody.load(retry);
  EXPECT_EQ(failingBody.getContextId(), saved.getContextId());
}

TEST_F(ContextPersistenceTest, EveryTruncationFailsCleanly)
{
  // Cuts at each length from 0 to size - 1, which covers cuts inside fields as well as on their
  // borders. The message depends on the field that is cut, so just the fact of a throw is checked.
  for (size_t length = 0; length < record.size(); ++length) {
    ProbeContext he;
    std::istringstream in(record.substr(0, length));
    EXPECT_ANY_THROW(he.load(in)) << "truncated to " << length;
    EXPECT_FALSE(he.isInitialized()) << "truncated to " << length;
    EXPECT_EQ(he.getContextId(), 0) << "truncated to " << length;
  }
}

TEST_F(ContextPersistenceTest, HostileFieldsAreRefusedBeforeUse)
{
  struct Case
  {
    std::string what;
    size_t offset;
    int32_t value;
  };
  // Each case changes one int32 and leaves the rest valid, so a refusal can be put down to that
  // field. The huge slot count 2^30 is 64 times the 2^24 that MAX_LOADED_NUM_SLOTS allows.
  const std::vector<Case> cases = {
    {"device type", deviceTypeOffset(), 7},
    {"negative device type", deviceTypeOffset(), -1},
    {"negative device id", deviceIdOffset(), -4},
    {"huge slot count", numSlotsOffset(), 1 << 30},
    {"zero slot count", numSlotsOffset(), 0},
    {"unset slot count", numSlotsOffset(), -1},
  };
  for (const Case& c : cases) {
    ProbeContext he;
    std::istringstream in(recordWithInt32(c.offset, c.value));
    EXPECT_ANY_THROW(he.load(in)) << c.what;
    expectPristine(he);
  }
  // The unpatched record passes, so the offsets above are the fields' own.
  ProbeContext he;
  // 16 is the count SetUp asked for, so this patch writes back the value that is already there.
  std::istringstream in(recordWithInt32(numSlotsOffset(), 16));
  EXPECT_NO_THROW(he.load(in));
}

TEST_F(ContextPersistenceTest, LoaderRefusesForeignRecords)
{
  std::string unknownCode = record;
  // Skips the 4 bytes before the text and changes its last character. The length stays the same,
  // so the code still reads well and it is the lookup that fails.
  unknownCode[codeOffset() + 4 + PROBE_CODE.size() - 1] = 'X';
  std::istringstream unknown(unknownCode);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loadHeContext(unknown); }),
            "No registered HE context under the name CtxProbe_PlaiX");

  // A secret key record opens with a header too, but one for another class, and the loader must
  // stop there.
  const std::string keyRecord =
    bytesOf([&](std::ostream& out) { saved.saveSecretKey(out, false); });
  std::istringstream notAContext(keyRecord);
  EXPECT_THAT(messageOf<std::runtime_error>([&] { loadHeContext(notAContext); }),
              HasSubstr("mismatching class name"));
}

TEST_F(ContextPersistenceTest, RefusedSaveWritesNothing)
{
  ProbeContext uninitialised;
  std::ostringstream out;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { uninitialised.save(out); }),
            "HE context has not been initialized yet");

  PublicFunctions unsupported = saved.getPublicFunctions();
  unsupported.conjugate = TRUE;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { saved.save(out, unsupported); }),
            "the given PublicFunctions object is not supported by this HeContext");

  PublicFunctions notSubset = saved.getPublicFunctions();
  // DEFAULT is accepted as supported, but `saved` was initialised with FALSE, so it is not within
  // what that context holds.
  notSubset.conjugate = DEFAULT;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { saved.save(out, notSubset); }),
            "The PublicFunctions to be saved must be a subset of the PublicFunctions used to "
            "initialized this HeContext");
  // The refused saves share one stream, so an empty result shows that none of them wrote even a
  // header before throwing.
  EXPECT_EQ(out.str(), "");
}

TEST_F(ContextPersistenceTest, SavedPublicFunctionsReplaceTheContextsOwn)
{
  PublicFunctions fewer = saved.getPublicFunctions();
  fewer.relinearize = false;
  // With step 4 alone on 16 slots just 0, 4, 8 and 12 can be reached, so the loaded context cannot
  // compose a rotation by 1.
  fewer.rotationSteps = {4};
  std::istringstream in(bytesOf([&](std::ostream& out) { saved.save(out, fewer); }));
  std::shared_ptr<HeContext> loaded = loadHeContext(in);
  EXPECT_EQ(loaded->getPublicFunctions(), fewer);
  EXPECT_FALSE(loaded->canComposeRotate(1));
  // The narrower set goes into the record; the context that was saved keeps its own.
  EXPECT_TRUE(saved.getPublicFunctions().relinearize);
}

// ----- Secret keys -----

TEST_F(ContextPersistenceTest, SecretKeySeedFlagMustMatch)
{
  ProbeContext::Options options;
  options.secretKeySeed = true;
  ProbeContext seeded(options);
  seeded.init(probeRequirement());
  const std::string seedKey = bytesOf([&](std::ostream& out) { seeded.saveSecretKey(out, true); });

  // The key record carries its own seed flag, which is how a wrong argument is recognised. Each
  // attempt gets a new stream, as the check has to read from it.
  std::istringstream asFull(seedKey);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { seeded.loadSecretKey(asFull, false); }),
            "expecting seedOnly=false, but the given stream has seedOnly=true");
  std::istringstream asSeed(seedKey);
  EXPECT_NO_THROW(seeded.loadSecretKey(asSeed, true));
  EXPECT_EQ(asSeed.tellg(), static_cast<std::streamoff>(seedKey.size()));

  // Without the seed trait both directions refuse before touching the stream.
  std::ostringstream out;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { saved.saveSecretKey(out, true); }),
            "this HeContext does not support secret key I/O using seeds");
  EXPECT_EQ(out.str(), "");
  // These bytes are a genuine seed record, so the refusal is due to the context and not to the
  // input.
  std::istringstream in(seedKey);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { saved.loadSecretKey(in, true); }),
            "this HeContext does not support secret key I/O using seeds");
}

TEST_F(ContextPersistenceTest, SecretKeyBelongsToItsContext)
{
  const std::string key = bytesOf([&](std::ostream& out) { saved.saveSecretKey(out, false); });
  ProbeContext other;
  HeConfigRequirement req = probeRequirement();
  req.multiPartyConfig.emplace();
  // Flipping the lowest bit gives an id that differs from the one in the key whatever id `saved`
  // has.
  req.multiPartyConfig->keyOwnersIds = {saved.getContextId() ^ 1};
  other.init(req);
  std::istringstream in(key);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { other.loadSecretKey(in, false); }),
            "loading failed due to mismatching contexts.");

  // Cutting one byte is the smallest possible loss, and the key is offered to its own context, so
  // the missing byte is what must be noticed.
  std::istringstream truncated(key.substr(0, key.size() - 1));
  EXPECT_ANY_THROW(saved.loadSecretKey(truncated, false));
}

// ----- Ciphertext tiles -----

TEST(LoadCTileTest, LoadsOnlyCiphertextTiles)
{
  std::shared_ptr<testbackend::TestContext> he = testbackend::TestContext::create();
  const testbackend::Slots values = testbackend::countingSlots(8);
  std::stringstream cipherStream;
  testbackend::encryptedTile(*he, values, 3).save(cipherStream);
  std::shared_ptr<CTile> loaded = loadCTile(*he, cipherStream);
  EXPECT_EQ(testbackend::backendOf(*loaded).values, values);
  EXPECT_EQ(loaded->getChainIndex(), 3);

  std::stringstream plainStream;
  testbackend::encodedTile(*he, values, 3).save(plainStream);
  // The stored class name is compared before a tile is returned, so a plaintext is refused by
  // name.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loadCTile(*he, plainStream); }),
            "Expected input to contain an object of type CTile. Instead found PTile");
}

// ----- Files -----

class ContextFileTest : public ContextPersistenceTest
{
protected:
  // Must stay declared before the two paths: members are initialised in order of declaration, and
  // both paths are built from it.
  vostrine::testing::ScratchDir dir{"ContextFileTest"};
  const std::string contextFile = dir / "context.bin";
  const std::string keyFile = dir / "key.bin";
};

TEST_F(ContextFileTest, ContextFileRoundTrip)
{
  EXPECT_EQ(saved.saveToFile(contextFile), static_cast<std::streamoff>(record.size()));
  // The file holds the same bytes as a save to a stream, with nothing added around them.
  EXPECT_EQ(readFile(contextFile), record);
  EXPECT_EQ(loadHeContextFromFile(contextFile)->getContextId(), saved.getContextId());
  ProbeContext he;
  EXPECT_EQ(he.loadFromFile(contextFile), static_cast<std::streamoff>(record.size()));
  EXPECT_EQ(he.getHeConfigRequirement(), saved.getHeConfigRequirement());

  EXPECT_EQ(messageOf<std::runtime_error>([] { loadHeContextFromFile("no_such_context.bin"); }),
            "Failed to open file no_such_context.bin: No such file or directory");
}

TEST_F(ContextFileTest, CTileFileRoundTrip)
{
  std::shared_ptr<testbackend::TestContext> he = testbackend::TestContext::create();
  const CTile original = testbackend::encryptedTile(*he, testbackend::countingSlots(5), 2);
  original.saveToFile(contextFile);
  std::shared_ptr<CTile> loaded = loadCTileFromFile(*he, contextFile);
  EXPECT_EQ(testbackend::backendOf(*loaded).values, testbackend::backendOf(original).values);
  EXPECT_EQ(loaded->getChainIndex(), 2);
}

TEST_F(ContextFileTest, RefusedSavesKeepExistingFiles)
{
  // The old contents reveal a save that opens, and thereby empties, its target before checking
  // whether it may write at all.
  writeFile(contextFile, "keep me");
  writeFile(keyFile, "keep this key");
  ProbeContext uninitialised;
  EXPECT_ANY_THROW(uninitialised.saveToFile(contextFile));
  EXPECT_ANY_THROW(saved.saveSecretKeyToFile(keyFile, true));
  EXPECT_EQ(readFile(contextFile), "keep me");
  EXPECT_EQ(readFile(keyFile), "keep this key");
}

TEST_F(ContextFileTest, SecretKeyFileIsPrivate)
{
  // Even a key file that replaces a world-readable one is readable by its owner only.
  writeFile(keyFile, "old");
  // 0644 lets everyone read the file. If the save kept the mode of the file it replaces, the 0600
  // expected below would fail.
  chmod(keyFile.c_str(), 0644);
  saved.saveSecretKeyToFile(keyFile, false);
  EXPECT_EQ(fileMode(keyFile), 0600u);
  EXPECT_NO_THROW(saved.loadSecretKeyFromFile(keyFile, false));

  // With the file gone the second save has to create it, so the mode is checked on that path as
  // well.
  std::remove(keyFile.c_str());
  saved.saveSecretKeyToFile(keyFile, false);
  EXPECT_EQ(fileMode(keyFile), 0600u);
}

} // namespace
} // namespace vostrine
