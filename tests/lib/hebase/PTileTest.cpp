/*
 * Exercises plaintext tiles, message tiles and the abstract message's debug print against the test
 * backend. Tiles are built by encoding a few known slots, then the tests read back the backend's
 * values, chain index, scale or call log to see what an operation changed. Refused operations are
 * checked by message or exception type, and where state could be harmed, the tile is inspected
 * again afterwards. Saving tests serialize a tile to a byte string and load it into another tile,
 * sometimes in another context or after damaging the bytes.
 */
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/Saveable.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace vostrine;
using namespace vostrine::testbackend;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

namespace {

// Four values for a context with eight slots; the nonzero imaginary parts make it visible when
// they are dropped.
const Slots someValues = {{1, 2}, {-3, 0.5}, {0, -1}, {4, 0}};

} // namespace

// ----- Re-encoding -----

TEST(PTileTest, ReencodingMovesTheValuesToAnotherChainIndex)
{
  auto he = TestContext::create();
  const PTile plain = encodedTile(*he, someValues, 1);
  PTile out(*he);
  plain.reencode(out, 4);
  EXPECT_EQ(4, out.getChainIndex());
  EXPECT_EQ(Encoder(*he).decodeComplex(plain), Encoder(*he).decodeComplex(out));
  EXPECT_EQ(1, plain.getChainIndex());
}

// With complex numbers switched off, {1, 2} comes back as 1+0i and {0, -1} as 0.
TEST(PTileTest, ReencodingWithoutComplexSupportKeepsTheRealParts)
{
  TestOptions options;
  options.complexNumbers = false;
  auto he = TestContext::create(options);
  const PTile plain = encodedTile(*he, someValues, 1);
  PTile out(*he);
  plain.reencode(out, 3);
  const Slots values = backendOf(out).values;
  for (size_t i = 0; i < someValues.size(); ++i)
    EXPECT_EQ(std::complex<double>(someValues[i].real(), 0), values[i]) << i;
}

// The default test context tops out at chain index 5, so 6 is the first value above the range.
TEST(PTileTest, ReencodingRefusesChainIndexesOutsideTheContext)
{
  auto he = TestContext::create();
  const PTile plain = encodedTile(*he, someValues, 1);
  PTile out(*he);
  EXPECT_EQ("Illegal chain index value 6 where max=5",
            messageOf([&] { plain.reencode(out, 6); }));
}

// ----- Operations the backends do not provide -----

TEST(PTileTest, RotationByAMultipleOfTheSlotCountIsTheOnlyOneAllowed)
{
  // With eight slots, 0, 8 and -16 leave the slots where they are, while 1, 9 and -1 would each
  // move values by one place.
  auto he = TestContext::create();
  PTile plain = encodedTile(*he, someValues, 1);
  EXPECT_NO_THROW(plain.rotate(0));
  EXPECT_NO_THROW(plain.rotate(8));
  EXPECT_NO_THROW(plain.rotate(-16));
  for (int n : {1, 9, -1})
    EXPECT_EQ("not implemented yet.", messageOf([&] { plain.rotate(n); })) << n;
}

TEST(PTileTest, DefaultOperationsNameWhatIsMissing)
{
  auto he = TestContext::create();
  PTile plain = encodedTile(*he, someValues, 1);
  const PTile other = encodedTile(*he, someValues, 1);
  EXPECT_EQ("not implemented yet.", messageOf([&] { plain.multiplyPlain(other); }));
  EXPECT_EQ("not implemented", messageOf([&] { plain.isAllZeroes(); }));
  EXPECT_EQ(-1, plain.getEstimatedMemoryUsageBytes());
}

TEST(PTileTest, ReduceChainIndexGoesThroughSetChainIndex)
{
  auto he = TestContext::create();
  PTile plain = encodedTile(*he, someValues, 2);
  // Drops what encoding logged, so the comparison below sees just the one call made by
  // reduceChainIndex.
  he->log.clear();
  plain.reduceChainIndex();
  EXPECT_EQ(1, plain.getChainIndex());
  EXPECT_EQ(std::vector<std::string>{"pSetChainIndex 1"}, he->log);
}

TEST(PTileTest, CopiesAreIndependentAndMovedFromTilesRefuseWork)
{
  auto he = TestContext::create();
  PTile original = encodedTile(*he, someValues, 2);
  PTile copy(original);
  // Lowering the copy to 0 must not reach the original, which stays at 2.
  copy.setChainIndex(0);
  EXPECT_EQ(2, original.getChainIndex());
  PTile moved(std::move(original));
  EXPECT_EQ(2, moved.getChainIndex());
  EXPECT_THROW(original.getChainIndex(), std::logic_error);
  // Assignment makes the moved-from tile usable again: it takes the copy's chain index, 0, where
  // the same getter threw a line earlier.
  original = copy;
  EXPECT_EQ(0, original.getChainIndex());
}

// ----- Saving and loading -----

class PTileSaveTest : public ::testing::Test
{
protected:
  std::shared_ptr<TestContext> he = TestContext::create();
};

TEST_F(PTileSaveTest, RoundTripsAndMovesBetweenContexts)
{
  PTile plain = encodedTile(*he, someValues, 2);
  plain.setScale(8);
  const std::string bytes = savedBytes(plain);

  auto other = TestContext::create();
  // A different context id and default device show that loading does not demand the saving
  // context, and that the tile ends up on the device of the context that loads it.
  other->setContextId(he->getContextId() + 1);
  other->setDefaultDevice(DEVICE_GPU, 2, false);
  PTile loaded(*other);
  std::istringstream in(bytes);
  // The return value of load is the number of bytes consumed, here the whole string.
  EXPECT_EQ(static_cast<std::streamoff>(bytes.size()), loaded.load(in));
  EXPECT_EQ(backendOf(plain).values, backendOf(loaded).values);
  EXPECT_EQ(2, loaded.getChainIndex());
  EXPECT_EQ(8, loaded.getScale());
  EXPECT_EQ(Device(DEVICE_GPU, 2), loaded.getCurrentDevice());

  std::istringstream again(bytes);
  // The static load picks the concrete type from the stream, so the cast tells whether a PTile was
  // really created; the assertion must precede the dereference.
  auto any = std::dynamic_pointer_cast<PTile>(Saveable::load(*he, again));
  ASSERT_NE(nullptr, any);
  EXPECT_EQ(backendOf(plain).values, backendOf(*any).values);
}

TEST_F(PTileSaveTest, RefusedLoadsLeaveTheTileUnchanged)
{
  const std::string bytes = savedBytes(encodedTile(*he, someValues, 2));
  // The values end the stream: 8 slots of 16 bytes each, preceded by a 4-byte count, so the count
  // starts 132 bytes before the end.
  const size_t countOffset = bytes.size() - 8 * 16 - 4;
  std::string tooMany = bytes;
  tooMany[countOffset] = '\x09'; // one more value than slots
  // The first input lacks its last byte and the second announces nine values for eight slots, so
  // loading fails for different reasons.
  for (const std::string& input : {bytes.substr(0, bytes.size() - 1), tooMany}) {
    // Chain index and values both differ from the saved tile's, so anything taken over before the
    // failure would show.
    PTile tile = encodedTile(*he, Slots(8, 7.0), 1);
    std::istringstream in(input);
    EXPECT_ANY_THROW(tile.load(in));
    EXPECT_EQ(1, tile.getChainIndex());
    EXPECT_EQ(Slots(8, 7.0), backendOf(tile).values);
  }
}

// ----- Message tiles -----

TEST(MTileTest, HoldsUpToTheContextsSlotCountOfValues)
{
  auto he = TestContext::create();
  MTile message(*he);
  EXPECT_EQ(0, message.slotCount());
  message.set(someValues);
  EXPECT_EQ(4, message.slotCount());
  message.set(Slots(8, 1.0));
  EXPECT_EQ(8, message.slotCount());
  // Nine values exceed the eight slots; the checks after this confirm that the refused call kept
  // the previous eight.
  expectAssertion([&] { message.set(Slots(9, 1.0)); }, "hebase/impl/VectorMessage.cpp", "set",
                  "vals.size() <= he.slotCount()");
  EXPECT_EQ(8, message.slotCount());
  const auto& stored = dynamic_cast<const VectorMessage&>(message.getAbstractMessage());
  EXPECT_EQ(Slots(8, 1.0), stored.getValues());
}

TEST(MTileTest, RefusesTheTileOperationsItCannotAnswer)
{
  auto he = TestContext::create();
  MTile message(*he);
  CTile cipher = encryptedTile(*he, someValues, 2);
  // The names serve as failure labels. The entries from addTo to multiplyToRaw start at the
  // ciphertext tile and have the message as operand; the delete would free a clone if one were
  // ever returned.
  const std::vector<std::pair<std::string, std::function<void()>>> refused = {
      {"getContextId", [&] { message.getContextId(); }},
      {"clone", [&] { delete message.clone(); }},
      {"cloneShared", [&] { message.cloneShared(); }},
      {"getEstimatedMemoryUsageBytes", [&] { message.getEstimatedMemoryUsageBytes(); }},
      {"reduceChainIndex", [&] { message.reduceChainIndex(); }},
      {"setChainIndex", [&] { message.setChainIndex(1); }},
      {"getChainIndex", [&] { message.getChainIndex(); }},
      {"setScale", [&] { message.setScale(2); }},
      {"getScale", [&] { message.getScale(); }},
      {"addTo", [&] { cipher.addTile(message); }},
      {"addToRaw", [&] { cipher.addTileRaw(message); }},
      {"subFrom", [&] { cipher.subTile(message); }},
      {"subFromRaw", [&] { cipher.subTileRaw(message); }},
      {"multiplyTo", [&] { cipher.multiplyTile(message); }},
      {"multiplyToRaw", [&] { cipher.multiplyTileRaw(message); }},
      {"rotate", [&] { message.rotate(1); }},
  };
  for (const auto& [name, op] : refused)
    EXPECT_EQ("not implemented", messageOf(op)) << name;
}

TEST(MTileTest, SavingFailsBeforeWritingAndLoadingFailsAtTheHeader)
{
  auto he = TestContext::create();
  MTile message(*he);
  message.set(someValues);
  std::ostringstream out;
  EXPECT_EQ("not implemented", messageOf([&] { message.save(out); }));
  EXPECT_TRUE(out.str().empty());

  std::ostringstream header;
  // Saving a message tile yields no bytes, so the header is written by hand to get Saveable::load
  // as far as the MTile type.
  SaveableHeader("MTile", he->getContextId()).save(header);
  std::istringstream in(header.str());
  EXPECT_EQ("not implemented", messageOf([&] { Saveable::load(*he, in); }));
}

TEST(MTileTest, CopiesCopyTheValuesAndTheEncoderTakesThem)
{
  auto he = TestContext::create();
  MTile message(*he);
  message.set(someValues);
  MTile copy(message);
  // Shrinking the copy to two values leaves the source at four, which shows that the values are
  // not shared.
  copy.set(Slots(2, 5.0));
  EXPECT_EQ(4, message.slotCount());

  PTile plain(*he);
  Encoder(*he).encode(plain, message, 3);
  EXPECT_EQ(3, plain.getChainIndex());
  Slots expected = someValues;
  // Encoding four values fills the remaining four slots with zeros, as this resize does.
  expected.resize(8);
  EXPECT_EQ(expected, backendOf(plain).values);
}

TEST(MTileTest, DebugPrintIsTheDefaultOne)
{
  auto he = TestContext::create();
  EXPECT_EQ("Object (detailed printing not implemented yet)", MTile(*he).toString());
}

TEST(AbstractMessageTest, DebugPrintWritesOnlyTheTitleLine)
{
  auto he = TestContext::create();
  VectorMessage message(*he);
  std::ostringstream low, titled, none;
  // Without a title the line has neither the space nor the colon that "m" brings; at
  // VERBOSITY_NONE nothing is written even with a title.
  message.debugPrint("", VERBOSITY_LOW, low);
  message.debugPrint("m", VERBOSITY_DETAILED, titled);
  message.debugPrint("m", VERBOSITY_NONE, none);
  EXPECT_EQ("AbstractMessage", low.str());
  EXPECT_EQ("AbstractMessage m:", titled.str());
  EXPECT_EQ("", none.str());

  // The device appears in the title line once the context reports GPU support, even though the
  // message itself is still on the CPU.
  he->mutableTraits().setSupportsGpu(true);
  std::ostringstream gpu;
  message.debugPrint("", VERBOSITY_LOW, gpu);
  EXPECT_EQ("AbstractMessage, current device=CPU0", gpu.str());
}
