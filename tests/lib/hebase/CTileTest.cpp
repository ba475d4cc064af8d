/*
 * Tests the tile layer, mainly CTile, on a test backend that exposes a tile's slot values and
 * whose context keeps a log of backend calls. The typical test creates a context, makes tiles with
 * chosen slots and chain indices, clears the log, runs an operation and then compares log, slots
 * and chain indices. The log belongs to the context, so work on tiles of the same context lands in
 * one ordered list, and it has to be cleared after setup for the comparison to hold. Tables of
 * cases drive the alignment, out-of-place, scalar and rotation tests; the remaining tests cover
 * scale checks, copying, and saving and loading.
 */
#include "TestBackend.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/Saveable.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <sstream>

using namespace vostrine;
using namespace vostrine::testbackend;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

namespace {

using Log = std::vector<std::string>;

// The top index 7 leaves room above the highest chain index, 6, that the tests give to tiles of
// such a context.
TestOptions withEqualChainIndices(bool required)
{
  TestOptions options;
  options.topChainIndex = 7;
  options.requiresEqualChainIndices = required;
  return options;
}

// Compares exactly, without a tolerance, so expected values must be computed in a way that rounds
// like the backend. A size mismatch ends only this helper, not the calling test, and keeps the
// loop from reading past the shorter vector.
void expectSlots(const Slots& expected, const CTile& tile)
{
  const Slots& actual = backendOf(tile).values;
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(expected[i], actual[i]) << "slot " << i;
}

} // namespace

// ----- Chain-index alignment of two ciphertexts -----

struct CipherAlignmentCase
{
  std::string name;
  bool required;
  int receiverChainIndex;
  int operandChainIndex;
  Log expectedLog; // without the operation itself
  // The chain indices that the operation itself must log, after any lowering. With the requirement
  // off they equal the two indices given above.
  int backendReceiverChainIndex;
  int backendOperandChainIndex;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const CipherAlignmentCase& c, std::ostream* out) { *out << c.name; }

class CipherAlignmentTest : public ::testing::TestWithParam<CipherAlignmentCase>
{};

TEST_P(CipherAlignmentTest, LowersTheHigherOperandBeforeEveryBinaryOperation)
{
  const CipherAlignmentCase& c = GetParam();
  // The names double as the start of the expected log entry, so they must be spelled as the
  // backend logs them. The sub and multiply rows go through the Tile forms, which must end in the
  // same ciphertext operation.
  const std::vector<std::pair<std::string, std::function<void(CTile&, const CTile&)>>> ops = {
      {"add", [](CTile& r, const CTile& o) { r.add(o); }},
      {"addRaw", [](CTile& r, const CTile& o) { r.addRaw(o); }},
      {"sub", [](CTile& r, const CTile& o) { r.subTile(o); }},
      {"subRaw", [](CTile& r, const CTile& o) { r.subTileRaw(o); }},
      {"multiply", [](CTile& r, const CTile& o) { r.multiplyTile(o); }},
      {"multiplyRaw", [](CTile& r, const CTile& o) { r.multiplyRaw(o); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // A new context for each operation keeps the log and the tiles of one row out of the next.
    auto he = TestContext::create(withEqualChainIndices(c.required));
    CTile receiver = encryptedTile(*he, countingSlots(8), c.receiverChainIndex);
    const CTile operand = encryptedTile(*he, Slots(8, 2.0), c.operandChainIndex);
    he->log.clear();

    op(receiver, operand);

    Log expected = c.expectedLog;
    // For OperandHigher and add, the full log is "setChainIndex 3" followed by "add 3 3".
    // Comparing the whole log also catches extra calls and a lowering done too late.
    expected.push_back(name + " " + std::to_string(c.backendReceiverChainIndex) + " " +
                       std::to_string(c.backendOperandChainIndex));
    EXPECT_EQ(expected, he->log);
    EXPECT_EQ(c.operandChainIndex, operand.getChainIndex()) << "the operand never changes";
    EXPECT_EQ(Slots(8, 2.0), backendOf(operand).values);
  }
}

// The last argument turns the case name into the test name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    CTile,
    CipherAlignmentTest,
    ::testing::Values(
        // The receiver is lower: a copy of the operand is lowered.
        CipherAlignmentCase{"OperandHigher", true, 3, 5, {"setChainIndex 3"}, 3, 3},
        // The operand is lower: the receiver is lowered in place.
        CipherAlignmentCase{"ReceiverHigher", true, 5, 3, {"setChainIndex 3"}, 3, 3},
        CipherAlignmentCase{"Equal", true, 4, 4, {}, 4, 4},
        CipherAlignmentCase{"ReceiverHigherTraitOff", false, 5, 3, {}, 5, 3},
        CipherAlignmentCase{"OperandHigherTraitOff", false, 3, 5, {}, 3, 5}),
    [](const auto& info) { return info.param.name; });

// Goes from 3 and 5 to a result at 3, while the higher operand stays at 5 and can still be used
// there by the caller.
TEST(CTileTest, AddingAHigherTileLowersOnlyACopyOfIt)
{
  auto he = TestContext::create(withEqualChainIndices(true));
  CTile low = encryptedTile(*he, countingSlots(8), 3);
  const CTile high = encryptedTile(*he, countingSlots(8), 5);
  low.add(high);
  EXPECT_EQ(3, low.getChainIndex());
  EXPECT_EQ(5, high.getChainIndex());
  Slots doubled = countingSlots(8);
  // Both tiles hold 1 to 8, so the sum is twice each slot.
  for (auto& v : doubled)
    v *= 2.0;
  expectSlots(doubled, low);
}

// The opposite order costs the receiver its higher chain index: it drops from 5 to 3 and stays
// there after the addition.
TEST(CTileTest, AddingALowerTileLowersTheReceiverInPlace)
{
  auto he = TestContext::create(withEqualChainIndices(true));
  CTile high = encryptedTile(*he, countingSlots(8), 5);
  const CTile low = encryptedTile(*he, countingSlots(8), 3);
  high.add(low);
  EXPECT_EQ(3, high.getChainIndex());
  EXPECT_EQ(3, low.getChainIndex());
}

// ----- Plaintext alignment -----

struct PlainAlignmentCase
{
  std::string name;
  bool required;
  int cipherChainIndex;
  int plainChainIndex;
  // Calls expected before the operation. Empty means that the plaintext reaches the backend at its
  // own chain index, which the test uses to work out the final log entry.
  Log expectedLog;
};

void PrintTo(const PlainAlignmentCase& c, std::ostream* out) { *out << c.name; }

class PlainAlignmentTest : public ::testing::TestWithParam<PlainAlignmentCase>
{};

TEST_P(PlainAlignmentTest, ReencodesLowerPlaintextsAndLowersHigherOnesOnACopy)
{
  const PlainAlignmentCase& c = GetParam();
  // Several rows call the Tile overloads with a PTile, so this also checks that those overloads
  // pick the plaintext operation, such as addTileRaw ending in "addPlainRaw".
  const std::vector<std::pair<std::string, std::function<void(CTile&, const PTile&)>>> ops = {
      {"addPlain", [](CTile& r, const PTile& p) { r.addPlain(p); }},
      {"addPlainRaw", [](CTile& r, const PTile& p) { r.addTileRaw(p); }},
      {"subPlain", [](CTile& r, const PTile& p) { r.subTile(p); }},
      {"subPlainRaw", [](CTile& r, const PTile& p) { r.subPlainRaw(p); }},
      {"multiplyPlain", [](CTile& r, const PTile& p) { r.multiplyTile(p); }},
      {"multiplyPlainRaw", [](CTile& r, const PTile& p) { r.multiplyTileRaw(p); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto he = TestContext::create(withEqualChainIndices(c.required));
    CTile cipher = encryptedTile(*he, countingSlots(8), c.cipherChainIndex);
    const PTile plain = encodedTile(*he, Slots(8, 3.0), c.plainChainIndex);
    he->log.clear();

    op(cipher, plain);

    Log expected = c.expectedLog;
    // A non-empty log means the plaintext was re-encoded or lowered to the ciphertext's index:
    // Below with addPlain ends in "addPlain 4 4". AboveTraitOff changes nothing and ends in
    // "addPlain 4 6". In both the first number stays 4, as the ciphertext itself is not moved to
    // meet a plaintext.
    const int used = c.expectedLog.empty() ? c.plainChainIndex : c.cipherChainIndex;
    expected.push_back(name + " " + std::to_string(c.cipherChainIndex) + " " +
                       std::to_string(used));
    EXPECT_EQ(expected, he->log);
    // The adjustment has to happen on a copy, because callers may use one encoded plaintext with
    // ciphertexts at different chain indices.
    EXPECT_EQ(c.plainChainIndex, plain.getChainIndex()) << "the plaintext never changes";
    EXPECT_EQ(Slots(8, 3.0), backendOf(plain).values);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CTile,
    PlainAlignmentTest,
    ::testing::Values(
        // Below the ciphertext: re-encoded at its chain index, whatever the traits.
        PlainAlignmentCase{"BelowTraitOff", false, 4, 1, {"encode 4"}},
        PlainAlignmentCase{"Below", true, 4, 1, {"encode 4"}},
        // Above it: lowered on a copy only when the traits ask for it.
        PlainAlignmentCase{"Above", true, 4, 6, {"pSetChainIndex 4"}},
        PlainAlignmentCase{"AboveTraitOff", false, 4, 6, {}},
        PlainAlignmentCase{"Equal", true, 4, 4, {}}),
    [](const auto& info) { return info.param.name; });

// Runs with the trait off, where a plaintext at 1 under a ciphertext at 4 is still re-encoded. The
// value 1+2i has an imaginary part so that a re-encoding that kept only the real part would show.
TEST(CTileTest, ReencodedPlaintextKeepsItsValues)
{
  auto he = TestContext::create(withEqualChainIndices(false));
  CTile cipher = encryptedTile(*he, countingSlots(8), 4);
  const PTile plain = encodedTile(*he, Slots(8, std::complex<double>(1, 2)), 1);
  cipher.addPlain(plain);
  Slots expected = countingSlots(8);
  for (auto& v : expected)
    v += std::complex<double>(1, 2);
  expectSlots(expected, cipher);
  EXPECT_EQ(4, cipher.getChainIndex());
}

// ----- Transparent results -----

TEST(CTileTest, TransparentResultsAreEncryptedWithTheirValuesKept)
{
  struct Case
  {
    std::string name;
    std::function<void(CTile&, const CTile&, const PTile&)> op;
    // True when the operation must leave a receiver that is no longer transparent. For addPlain
    // and subPlain it is false: their result is still transparent afterwards.
    bool replaces;
  };
  const std::vector<Case> cases = {
      {"add", [](CTile& r, const CTile& o, const PTile&) { r.add(o); }, true},
      {"subRaw", [](CTile& r, const CTile& o, const PTile&) { r.subRaw(o); }, true},
      {"addPlain", [](CTile& r, const CTile&, const PTile& p) { r.addPlain(p); }, false},
      {"addPlainRaw", [](CTile& r, const CTile&, const PTile& p) { r.addPlainRaw(p); }, true},
      {"subPlain", [](CTile& r, const CTile&, const PTile& p) { r.subPlain(p); }, false},
      {"multiplyPlain", [](CTile& r, const CTile&, const PTile& p) { r.multiplyPlain(p); }, true},
      {"multiplyPlainRaw",
       [](CTile& r, const CTile&, const PTile& p) { r.multiplyPlainRaw(p); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = TestContext::create();
    CTile receiver = encryptedTile(*he, countingSlots(8), 3);
    // A zero operand, and the plaintext of ones below, leave the slots as they were under add,
    // subRaw and the two multiplications. Only adding or subtracting the plaintext shifts them, so
    // replacing the ciphertext can be told from changing its values.
    CTile operand = encryptedTile(*he, Slots(8, 0.0), 3);
    backendOf(receiver).transparent = true;
    backendOf(operand).transparent = true;
    const PTile plain = encodedTile(*he, Slots(8, 1.0), 3);

    c.op(receiver, operand, plain);

    // The flag is expected to be the opposite of replaces, so this also fails when an operation
    // that should leave the result alone encrypts it.
    EXPECT_EQ(!c.replaces, backendOf(receiver).transparent);
    Slots expected = countingSlots(8);
    // The slots 1 to 8 become 2 to 9 here, and 0 to 7 for subPlain further down.
    if (c.name == "addPlain" || c.name == "addPlainRaw")
      for (auto& v : expected)
        v += 1.0;
    if (c.name == "subPlain")
      for (auto& v : expected)
        v -= 1.0;
    expectSlots(expected, receiver);
  }
}

// ----- Out-of-place forms -----

namespace {

// Pairs an in-place operation with the form that returns a new tile. Both take the same three
// arguments so that one loop can run them all; operations that need no operand or plaintext ignore
// those.
struct ResultFormCase
{
  std::string name;
  std::function<void(CTile&, const CTile&, const PTile&)> inPlace;
  std::function<CTile(const CTile&, const CTile&, const PTile&)> outOfPlace;
};

// Built on the first call and kept for the whole run, so the returned reference stays valid. The
// two halves of a row must use the same operation and the same constants, as the test compares
// their logs and slots directly. A new pair of forms is covered by adding a row.
const std::vector<ResultFormCase>& resultFormCases()
{
  using C = CTile;
  using P = PTile;
  using Z = std::complex<double>;
  static const std::vector<ResultFormCase> cases = {
      {"add", [](C& r, const C& o, const P&) { r.add(o); },
       [](const C& r, const C& o, const P&) { return r.getAdd(o); }},
      {"addRaw", [](C& r, const C& o, const P&) { r.addRaw(o); },
       [](const C& r, const C& o, const P&) { return r.getAddRaw(o); }},
      {"sub", [](C& r, const C& o, const P&) { r.sub(o); },
       [](const C& r, const C& o, const P&) { return r.getSub(o); }},
      {"subRaw", [](C& r, const C& o, const P&) { r.subRaw(o); },
       [](const C& r, const C& o, const P&) { return r.getSubRaw(o); }},
      {"multiply", [](C& r, const C& o, const P&) { r.multiply(o); },
       [](const C& r, const C& o, const P&) { return r.getMultiply(o); }},
      {"multiplyRaw", [](C& r, const C& o, const P&) { r.multiplyRaw(o); },
       [](const C& r, const C& o, const P&) { return r.getMultiplyRaw(o); }},
      {"addPlain", [](C& r, const C&, const P& p) { r.addPlain(p); },
       [](const C& r, const C&, const P& p) { return r.getAddPlain(p); }},
      {"addPlainRaw", [](C& r, const C&, const P& p) { r.addPlainRaw(p); },
       [](const C& r, const C&, const P& p) { return r.getAddPlainRaw(p); }},
      {"subPlain", [](C& r, const C&, const P& p) { r.subPlain(p); },
       [](const C& r, const C&, const P& p) { return r.getSubPlain(p); }},
      {"subPlainRaw", [](C& r, const C&, const P& p) { r.subPlainRaw(p); },
       [](const C& r, const C&, const P& p) { return r.getSubPlainRaw(p); }},
      {"multiplyPlain", [](C& r, const C&, const P& p) { r.multiplyPlain(p); },
       [](const C& r, const C&, const P& p) { return r.getMultiplyPlain(p); }},
      {"multiplyPlainRaw", [](C& r, const C&, const P& p) { r.multiplyPlainRaw(p); },
       [](const C& r, const C&, const P& p) { return r.getMultiplyPlainRaw(p); }},
      {"addTile with a ciphertext", [](C& r, const C& o, const P&) { r.addTile(o); },
       [](const C& r, const C& o, const P&) { return r.getAddTile(o); }},
      {"subTileRaw with a plaintext", [](C& r, const C&, const P& p) { r.subTileRaw(p); },
       [](const C& r, const C&, const P& p) { return r.getSubTileRaw(p); }},
      {"multiplyTile with a ciphertext", [](C& r, const C& o, const P&) { r.multiplyTile(o); },
       [](const C& r, const C& o, const P&) { return r.getMultiplyTile(o); }},
      {"multiplyTileRaw with a plaintext", [](C& r, const C&, const P& p) { r.multiplyTileRaw(p); },
       [](const C& r, const C&, const P& p) { return r.getMultiplyTileRaw(p); }},
      {"square", [](C& r, const C&, const P&) { r.square(); },
       [](const C& r, const C&, const P&) { return r.getSquare(); }},
      {"squareRaw", [](C& r, const C&, const P&) { r.squareRaw(); },
       [](const C& r, const C&, const P&) { return r.getSquareRaw(); }},
      {"negate", [](C& r, const C&, const P&) { r.negate(); },
       [](const C& r, const C&, const P&) { return r.getNegate(); }},
      {"conjugate", [](C& r, const C&, const P&) { r.conjugate(); },
       [](const C& r, const C&, const P&) { return r.getConjugate(); }},
      {"rescale", [](C& r, const C&, const P&) { r.rescale(); },
       [](const C& r, const C&, const P&) { return r.getRescale(); }},
      {"addScalar(double)", [](C& r, const C&, const P&) { r.addScalar(1.5); },
       [](const C& r, const C&, const P&) { return r.getAddScalar(1.5); }},
      {"addScalar(real complex)", [](C& r, const C&, const P&) { r.addScalar(Z(1.5, 0)); },
       [](const C& r, const C&, const P&) { return r.getAddScalar(Z(1.5, 0)); }},
      {"addScalar(complex)", [](C& r, const C&, const P&) { r.addScalar(Z(1.5, 2)); },
       [](const C& r, const C&, const P&) { return r.getAddScalar(Z(1.5, 2)); }},
      {"multiplyScalar(int)", [](C& r, const C&, const P&) { r.multiplyScalar(3); },
       [](const C& r, const C&, const P&) { return r.getMultiplyScalar(3); }},
      {"multiplyScalarRaw(double)", [](C& r, const C&, const P&) { r.multiplyScalarRaw(2.5); },
       [](const C& r, const C&, const P&) { return r.getMultiplyScalarRaw(2.5); }},
  };
  return cases;
}

/// Where the tiles of a ResultFormCase stand.
struct TileSituation
{
  std::string name;
  TestOptions options;
  // Chain indices at which the receiver, the ciphertext operand and the plaintext are created, in
  // this order in the rows below.
  int receiver;
  int operand;
  int plain;
  // Set on both the receiver and the operand. Rows that leave it out get false.
  bool transparent = false;
};

std::vector<TileSituation> tileSituations()
{
  // Only the switch is set here; the chain index that triggers bootstrapping comes from the
  // defaults of TestOptions, and the rows below rely on it being 2.
  TestOptions bootstrapping;
  bootstrapping.automaticBootstrapping = true;
  return {
      {"equal chain indexes", withEqualChainIndices(true), 4, 4, 4},
      {"receiver higher", withEqualChainIndices(true), 5, 3, 5},
      {"operands higher", withEqualChainIndices(true), 3, 5, 6},
      {"plaintext lower", withEqualChainIndices(true), 4, 4, 2},
      {"receiver higher, chain indexes apart", withEqualChainIndices(false), 5, 3, 4},
      {"receiver at the bootstrap chain index", bootstrapping, 2, 4, 4},
      {"operand at the bootstrap chain index", bootstrapping, 3, 2, 3},
      {"both at the bootstrap chain index", bootstrapping, 2, 2, 2},
      {"transparent", withEqualChainIndices(true), 4, 4, 4, true},
  };
}

} // namespace

// Out of place, the tile layer calls the backend as on a copy that the
// in-place form changes: lowering a copy of the receiver, never the operand,
// bootstrapping, encrypting a transparent result. The tiles stay as they were.
TEST(CTileTest, OutOfPlaceFormsCallTheBackendAsTheInPlaceFormOnACopy)
{
  for (const TileSituation& s : tileSituations()) {
    for (const ResultFormCase& c : resultFormCases()) {
      SCOPED_TRACE(s.name + ": " + c.name);
      // Each pairing of situation and operation gets its own context, so neither the log nor a
      // changed tile can leak into the next.
      auto he = TestContext::create(s.options);
      CTile receiver = encryptedTile(*he, countingSlots(8), s.receiver);
      CTile operand = encryptedTile(*he, Slots(8, 2.0), s.operand);
      const PTile plain = encodedTile(*he, Slots(8, 3.0), s.plain);
      backendOf(receiver).transparent = s.transparent;
      backendOf(operand).transparent = s.transparent;
      he->log.clear();

      // The copy is made after the log was cleared, so a backend that logged copying would have
      // that entry counted in expectedLog.
      CTile expected(receiver);
      c.inPlace(expected, operand, plain);
      // Taken by value, since the log is cleared on the next line and then filled again by the
      // out-of-place form.
      const Log expectedLog = he->log;
      he->log.clear();
      // Runs on the same receiver and operand as the first pass, so it is comparable only because
      // the in-place run touched nothing but its copy.
      const CTile result = c.outOfPlace(receiver, operand, plain);

      EXPECT_EQ(expectedLog, he->log);
      expectSlots(backendOf(expected).values, result);
      EXPECT_EQ(expected.getChainIndex(), result.getChainIndex());
      // The out-of-place form has to treat a transparent result as the in-place one does, whether
      // that means encrypting it or leaving it.
      EXPECT_EQ(backendOf(expected).transparent, backendOf(result).transparent);
      // Covers both passes at once: the receiver keeps its slots and all three tiles keep the
      // chain indices they were created with.
      expectSlots(countingSlots(8), receiver);
      EXPECT_EQ(s.receiver, receiver.getChainIndex());
      EXPECT_EQ(s.operand, operand.getChainIndex());
      EXPECT_EQ(s.plain, plain.getChainIndex());
    }
  }
}

// The foreign tiles have the receiver's slots and chain index, so the context is the only
// difference that can cause the refusal. The empty log shows that the check comes before any
// lowering, bootstrapping or copying that the receiver's backend would log.
TEST(CTileTest, OutOfPlaceFormsRefuseAnotherContextBeforeAnyWork)
{
  auto he = TestContext::create();
  auto other = TestContext::create();
  const CTile receiver = encryptedTile(*he, countingSlots(8), 3);
  const CTile foreign = encryptedTile(*other, countingSlots(8), 3);
  const PTile foreignPlain = encodedTile(*other, countingSlots(8), 3);
  he->log.clear();
  EXPECT_THROW(receiver.getAdd(foreign), std::invalid_argument);
  EXPECT_THROW(receiver.getMultiply(foreign), std::invalid_argument);
  EXPECT_THROW(receiver.getMultiplyPlain(foreignPlain), std::invalid_argument);
  EXPECT_TRUE(he->log.empty());
}

// ----- Automatic bootstrapping and scalar paths -----

class AutomaticBootstrapTest : public ::testing::Test
{
protected:
  // GoogleTest builds a new fixture object for each test, so this runs each time and no log or
  // option is shared between tests. Tiles at chain index 2 are bootstrapped, and come back at 4.
  std::shared_ptr<TestContext> he = []() {
    TestOptions options;
    options.automaticBootstrapping = true;
    options.minChainIndexForBootstrapping = 2;
    options.chainIndexAfterBootstrapping = 4;
    return TestContext::create(options);
  }();
};

// Both tiles go from 2 to 4 before the product, which then ends one lower, at 3. The operand is
// still at 2 afterwards, so its bootstrap was done on a copy, and using it again would pay for
// another.
TEST_F(AutomaticBootstrapTest, MultiplyingTilesAtTheBootstrapChainIndexBootstrapsBoth)
{
  CTile receiver = encryptedTile(*he, countingSlots(8), 2);
  const CTile operand = encryptedTile(*he, Slots(8, 2.0), 2);
  he->log.clear();
  receiver.multiply(operand);
  EXPECT_EQ((Log{"bootstrap 2", "bootstrap 2", "multiply 4 4"}), he->log);
  EXPECT_EQ(3, receiver.getChainIndex());
  EXPECT_EQ(2, operand.getChainIndex());
}

// The trigger is the exact chain index 2, not everything up to it: tiles at 1 go through a product
// and a square without a bootstrap.
TEST_F(AutomaticBootstrapTest, TilesBelowTheBootstrapChainIndexAreNotBootstrapped)
{
  CTile receiver = encryptedTile(*he, countingSlots(8), 1);
  const CTile operand = encryptedTile(*he, Slots(8, 2.0), 1);
  he->log.clear();
  receiver.multiplyRaw(operand);
  receiver.square();
  EXPECT_TRUE(he->entriesStartingWith("bootstrap").empty());
}

TEST_F(AutomaticBootstrapTest, ScalarOperationsTakeTheirPathAndBootstrapOnlyWhenItEncodes)
{
  using C = std::complex<double>;
  struct Case
  {
    std::string name;
    std::function<void(CTile&)> op;
    // Start of the log entry that must appear exactly once. It includes the argument type, which
    // tells the int, double and complex paths apart.
    std::string backendCall;
    bool bootstraps;
    C factor; // the slot values afterwards are the old ones times factor, plus addend
    C addend;
  };
  // A scalar takes the simplest path that can hold it: 3.0 and 2+0i are multiplied as int, without
  // a bootstrap, while 2.5 and 2+1i are encoded and bootstrap first. INT_MAX given as a double
  // stays on the double path although it would fit an int. The raw multiplications keep 3.0 as a
  // double, and additions do not bootstrap on any path.
  const std::vector<Case> cases = {
      {"multiplyScalar(3.0)", [](CTile& t) { t.multiplyScalar(3.0); }, "multiplyScalar(int)",
       false, 3.0, 0.0},
      {"multiplyScalar(2.5)", [](CTile& t) { t.multiplyScalar(2.5); }, "multiplyScalar(double)",
       true, 2.5, 0.0},
      {"multiplyScalar(int)", [](CTile& t) { t.multiplyScalar(3); }, "multiplyScalar(int)",
       false, 3.0, 0.0},
      {"multiplyScalar(INT_MAX as double)",
       [](CTile& t) { t.multiplyScalar(static_cast<double>(INT_MAX)); },
       "multiplyScalar(double)", true, static_cast<double>(INT_MAX), 0.0},
      {"multiplyScalar(2+0i)", [](CTile& t) { t.multiplyScalar(C(2, 0)); },
       "multiplyScalar(int)", false, 2.0, 0.0},
      {"multiplyScalar(2+1i)", [](CTile& t) { t.multiplyScalar(C(2, 1)); },
       "multiplyScalar(complex)", true, C(2, 1), 0.0},
      {"multiplyScalarRaw(3.0)", [](CTile& t) { t.multiplyScalarRaw(3.0); },
       "multiplyScalarRaw(double)", true, 3.0, 0.0},
      {"multiplyScalarRaw(1.5+0i)", [](CTile& t) { t.multiplyScalarRaw(C(1.5, 0)); },
       "multiplyScalarRaw(double)", true, 1.5, 0.0},
      {"multiplyScalarRaw(1+1i)", [](CTile& t) { t.multiplyScalarRaw(C(1, 1)); },
       "multiplyScalarRaw(complex)", true, C(1, 1), 0.0},
      {"addScalar(1.5+0i)", [](CTile& t) { t.addScalar(C(1.5, 0)); }, "addScalar(double)",
       false, 1.0, 1.5},
      {"addScalar(1+1i)", [](CTile& t) { t.addScalar(C(1, 1)); }, "addScalar(complex)", false,
       1.0, C(1, 1)},
      {"addScalar(int)", [](CTile& t) { t.addScalar(2); }, "addScalar(int)", false, 1.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created at the bootstrap chain index, so an operation that wants to bootstrap does so here.
    // At another index the check below could not tell the paths apart.
    CTile tile = encryptedTile(*he, countingSlots(8), 2);
    he->log.clear();
    c.op(tile);
    EXPECT_EQ(c.bootstraps, !he->entriesStartingWith("bootstrap").empty());
    // Matching is by prefix, and the opening bracket in the text keeps "multiplyScalar(" from also
    // matching the raw form.
    const Log calls = he->entriesStartingWith(c.backendCall);
    EXPECT_EQ(1u, calls.size());
    // One formula serves both kinds of operation: multiplications have addend 0 and additions have
    // factor 1. For 2.5 the slots become 2.5 to 20, and for adding 1+1i they become 2+1i to 9+1i.
    Slots expected = countingSlots(8);
    for (auto& v : expected)
      v = v * c.factor + c.addend;
    expectSlots(expected, tile);
  }
}

// A complex argument with a zero imaginary part must be reduced to its real value before the check
// for complex support. Slot 0 goes from 1 to 2.5 and then to 5. With 1+1i the check applies and
// the call fails.
TEST(CTileTest, RealValuedComplexScalarsNeedNoComplexSupport)
{
  TestOptions options;
  options.complexNumbers = false;
  auto he = TestContext::create(options);
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  tile.addScalar(std::complex<double>(1.5, 0));
  tile.multiplyScalar(std::complex<double>(2, 0));
  EXPECT_EQ(2.5 * 2, backendOf(tile).values[0].real());
  EXPECT_EQ("HeContext does not support operations with complex numbers.",
            messageOf([&] { tile.addScalar(std::complex<double>(1, 1)); }));
}

// With default options an explicit call must fail with this exact text, not return quietly with
// the tile unchanged.
TEST(CTileTest, BootstrapOnAContextWithoutBootstrappingFails)
{
  auto he = TestContext::create();
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  EXPECT_EQ("This HE context does not support bootstrap", messageOf([&] { tile.bootstrap(); }));
}

// ----- Rotation -----

TEST(CTileTest, RotationOffsetsAreReducedWithTheirSignKept)
{
  struct Case
  {
    int n;
    Log expected;
  };
  // With 8 slots, 9 becomes 1 and -10 becomes -2, not 6, so a negative offset reaches the backend
  // as a negative one. Multiples of 8 make no call at all. INT_MIN is such a multiple and INT_MAX
  // leaves 7; the first also guards against code that negates the offset, which would overflow.
  const std::vector<Case> cases = {
      {0, {}},           {8, {}},          {-8, {}},          {16, {}},
      {-1, {"rotate -1"}}, {9, {"rotate 1"}}, {-10, {"rotate -2"}}, {10, {"rotate 2"}},
      {7, {"rotate 7"}},  {INT_MIN, {}},    {INT_MAX, {"rotate 7"}},
  };
  auto he = TestContext::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    CTile tile = encryptedTile(*he, countingSlots(8), 3);
    he->log.clear();
    tile.rotate(c.n);
    EXPECT_EQ(c.expected, he->log);
  }
}

// Rotating by -1 moves values one slot up, and the 8 wraps round to slot 0. The second rotation
// starts from that result, so the two add up to 2 and slot 0 ends with 3.
TEST(CTileTest, RotateMovesSlotIToSlotIMinusN)
{
  auto he = TestContext::create();
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  tile.rotate(-1);
  expectSlots({8, 1, 2, 3, 4, 5, 6, 7}, tile);
  tile.rotate(3);
  expectSlots({3, 4, 5, 6, 7, 8, 1, 2}, tile);
}

// The result has the sign of the first argument, like the built-in remainder: -9 mod 8 is -1. Code
// that needs an index in [0, b) must add b to a negative result. Zero and negative moduli throw
// std::invalid_argument.
TEST(TileTest, ModKeepsTheSignAndRefusesNonPositiveModuli)
{
  const std::vector<std::array<int, 3>> cases = {
      {10, 8, 2}, {-10, 8, -2}, {-8, 8, 0}, {8, 8, 0},   {7, 8, 7},
      {-7, 8, -7}, {0, 8, 0},  {-9, 8, -1}, {INT_MIN, 8, 0}, {INT_MAX, 8, 7}};
  for (const auto& [a, b, expected] : cases)
    EXPECT_EQ(expected, Tile::mod(a, b)) << a << " mod " << b;
  EXPECT_THROW(Tile::mod(3, 0), std::invalid_argument);
  EXPECT_THROW(Tile::mod(3, -8), std::invalid_argument);
}

// ----- Other operations -----

TEST(CTileTest, InnerSumLeavesTheTotalInEverySlot)
{
  // The total of 1 to 8 is 36, and each slot must hold it, not just the first.
  auto he = TestContext::create();
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  tile.innerSum();
  expectSlots(Slots(8, 36.0), tile);
}

TEST(CTileTest, ClearLastNSlotsMultipliesByAMask)
{
  auto he = TestContext::create();
  // Takes one slot, some of them and all of them. For 3 the slots 5, 6 and 7 become zero and 1 to
  // 5 remain in front.
  for (int n : {1, 3, 8}) {
    SCOPED_TRACE(n);
    CTile tile = encryptedTile(*he, countingSlots(8), 3);
    tile.clearLastNSlots(n);
    Slots expected = countingSlots(8);
    for (int i = 8 - n; i < 8; ++i)
      expected[i] = 0;
    expectSlots(expected, tile);
  }
  // Clearing nothing takes a shortcut: there is no backend call and the tile keeps its chain
  // index, so callers need not treat 0 themselves.
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  he->log.clear();
  tile.clearLastNSlots(0);
  EXPECT_TRUE(he->log.empty());
  EXPECT_EQ(3, tile.getChainIndex());
}

// Both ends of the range are valid counts, so the nearest refused values are -1 and 9. The refusal
// must come before any change to the tile.
TEST(CTileTest, ClearLastNSlotsRefusesCountsOutsideTheSlots)
{
  auto he = TestContext::create();
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  EXPECT_EQ("The number of slots to clear must be in the range [0, 8], while the given number is -1",
            messageOf([&] { tile.clearLastNSlots(-1); }));
  EXPECT_EQ("The number of slots to clear must be in the range [0, 8], while the given number is 9",
            messageOf([&] { tile.clearLastNSlots(9); }));
  expectSlots(countingSlots(8), tile);
}

TEST(CTileTest, AssertCorrectScaleWarnsThenFixes)
{
  auto he = TestContext::create(); // accurate scale 1024
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  // Off by about 1e-12, or 1e-15 of the scale. Either way this lies between the warning bound
  // 1e-20 and the error bound 1e-10, which is the only zone where the call prints and goes on.
  tile.setScale(1024.0 * (1 + 1e-15));
  ::testing::internal::CaptureStdout();
  // The final -1 stands for the context's own accurate scale, 1024 here, as the expected value.
  // The flag before it asks for the scale to be corrected.
  tile.assertCorrectScale("x", 1e-20, 1e-10, true, -1);
  // Ends the capture before the checks, so that a failure message reaches the real output.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with("WARNING: x, wrong scale: actual=")) << printed;
  EXPECT_TRUE(printed.ends_with(" epsilon=1e-20\n")) << printed;
  EXPECT_EQ(1024.0, tile.getScale());
}

// A difference of 24 is far past the error bound, so the call throws with the correction flag set
// and leaves the scale at 1000. The text uses six fixed decimals, which is why an epsilon of 1e-20
// reads 0.000000.
TEST(CTileTest, AssertCorrectScaleFailsBeyondTheErrorBound)
{
  auto he = TestContext::create();
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  tile.setScale(1000);
  EXPECT_EQ("ERROR: m, wrong scale: actual=1000.000000 expected=1024.000000 diff=24.000000 "
            "epsilon=0.000000",
            messageOf([&] { tile.assertCorrectScale("m", 1e-20, 1e-10, true, -1); }));
  EXPECT_EQ(1000, tile.getScale()) << "not fixed";
  // Comparisons with NaN are false, so a check written only as "difference greater than bound"
  // would accept it. The expected scale is passed explicitly this time.
  tile.setScale(std::nan(""));
  EXPECT_THROW(tile.assertCorrectScale("m", 1e-20, 1e-10, true, 1024), std::runtime_error)
      << "a NaN scale never passes";
}

// Copy construction, assignment and the out-of-place forms must each give a tile with its own
// ciphertext, so the original is checked again after each change. A shared one would show up as
// changed slots here.
TEST(CTileTest, CopiesAreIndependentAndMovedFromTilesHoldNothing)
{
  auto he = TestContext::create();
  CTile original = encryptedTile(*he, countingSlots(8), 3);
  CTile copy(original);
  copy.addScalar(1);
  expectSlots(countingSlots(8), original);

  CTile assigned(*he);
  assigned = original;
  assigned.negate();
  expectSlots(countingSlots(8), original);

  const CTile conjugated = original.getConjugate();
  // The same tile is receiver and operand. The product ends at chain index 2, one below the
  // original, which stays at 3.
  const CTile product = original.getMultiply(original);
  expectSlots(countingSlots(8), original);
  EXPECT_EQ(3, conjugated.getChainIndex());
  EXPECT_EQ(2, product.getChainIndex());

  // From here on the original is used after the move on purpose. It reports itself empty, and
  // reading its chain index or copying it throws std::logic_error, but assigning a tile to it
  // makes it usable again.
  CTile moved(std::move(original));
  expectSlots(countingSlots(8), moved);
  EXPECT_TRUE(original.isEmpty());
  EXPECT_THROW(original.getChainIndex(), std::logic_error);
  EXPECT_THROW(CTile{original}, std::logic_error);
  original = moved;
  expectSlots(countingSlots(8), original);
}

TEST(CTileTest, CloneMakesAnIndependentTileOfTheSameKind)
{
  auto he = TestContext::create();
  const CTile tile = encryptedTile(*he, countingSlots(8), 3);
  // The raw pointer from clone belongs to the caller, so it goes straight into a unique_ptr.
  std::unique_ptr<Tile> cloned(tile.clone());
  std::shared_ptr<Tile> shared = tile.cloneShared();
  // Applied to a reference of a polymorphic type, typeid gives the dynamic type, so the checks
  // below see whether the clone is a CTile and not just some Tile.
  const Tile& clonedTile = *cloned;
  const Tile& sharedTile = *shared;
  ASSERT_EQ(typeid(CTile), typeid(clonedTile));
  ASSERT_EQ(typeid(CTile), typeid(sharedTile));
  // Called through the base class, and lowers the clone from 3 to 2 while the source stays at 3,
  // so the two do not share a ciphertext.
  cloned->reduceChainIndex();
  EXPECT_EQ(2, cloned->getChainIndex());
  EXPECT_EQ(3, tile.getChainIndex());
  EXPECT_NE(&tile.getAbstractCiphertext(),
            &static_cast<CTile&>(*shared).getAbstractCiphertext());
}

// The call must throw with this text instead of returning a number that callers might take for a
// real size.
TEST(CTileTest, GetSizeIsNotImplementedByTheBackends)
{
  auto he = TestContext::create();
  const CTile tile = encryptedTile(*he, countingSlots(8), 3);
  EXPECT_EQ("getSize operation not implemented for this class of ciphertext",
            messageOf([&] { tile.getSize(); }));
}

// ----- Saving and loading -----

class CTileSaveTest : public ::testing::Test
{
protected:
  std::shared_ptr<TestContext> he = TestContext::create();
};

// The same bytes are read in two ways: by an existing tile, and by Saveable, which has to find the
// class to create from the stream itself.
TEST_F(CTileSaveTest, RoundTripsThroughTheMemberAndTheRegistryLoader)
{
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  // Set to something other than the context's 1024, so that a scale restored from the stream can
  // be told from a default.
  tile.setScale(16);
  const std::string bytes = savedBytes(tile);

  CTile loaded(*he);
  std::istringstream in(bytes);
  // The returned count must equal the bytes written, which lets a caller keep track of its
  // position when several objects follow each other.
  EXPECT_EQ(static_cast<std::streamoff>(bytes.size()), loaded.load(in));
  expectSlots(countingSlots(8), loaded);
  EXPECT_EQ(3, loaded.getChainIndex());
  EXPECT_EQ(16, loaded.getScale());

  // The first stream has been read to its end, so the second load needs its own.
  std::istringstream again(bytes);
  std::shared_ptr<Saveable> any = Saveable::load(*he, again);
  auto asTile = std::dynamic_pointer_cast<CTile>(any);
  ASSERT_NE(nullptr, asTile);
  expectSlots(countingSlots(8), *asTile);
}

TEST_F(CTileSaveTest, LoadedTilesMoveToTheContextsDefaultDevice)
{
  const CTile tile = encryptedTile(*he, countingSlots(8), 3);
  const std::string bytes = savedBytes(tile);
  // Changed only after saving, so the device seen at the end comes from the loading context and
  // not from the saved bytes.
  he->setDefaultDevice(DEVICE_GPU, 1, false);
  CTile loaded(*he);
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_EQ(Device(DEVICE_GPU, 1), loaded.getCurrentDevice());
}

// Saving is not a read-only step here: the tile itself is replaced by an encryption of the same
// values, and that is what gets written. Other holders of this tile see the change too.
TEST_F(CTileSaveTest, SavingATransparentTileSavesAndKeepsAnEncryption)
{
  CTile tile = encryptedTile(*he, countingSlots(8), 3);
  backendOf(tile).transparent = true;
  const std::string bytes = savedBytes(tile);
  EXPECT_FALSE(backendOf(tile).transparent);
  expectSlots(countingSlots(8), tile);
  CTile loaded(*he);
  std::istringstream in(bytes);
  loaded.load(in);
  expectSlots(countingSlots(8), loaded);
}

TEST(CTileLoadTest, AFailedStreamIsRefusedEvenWhenTheBackendDoesNotCheckIt)
{
  TestOptions options;
  // Makes the backend read without looking at the stream state, so the refusal has to come from
  // the tile's own check after the read.
  options.uncheckedLoads = true;
  auto he = TestContext::create(options);
  const std::string bytes = savedBytes(encryptedTile(*he, countingSlots(8), 3));
  CTile tile = encryptedTile(*he, Slots(8, 7.0), 1);
  // Cuts into the last value, so the backend finds everything but its end.
  std::istringstream in(bytes.substr(0, bytes.size() - 3));
  EXPECT_ANY_THROW(tile.load(in));
  // The tile must still hold its old contents, so the stream has to be checked before the loaded
  // ciphertext takes the place of the old one.
  EXPECT_EQ(1, tile.getChainIndex());
  EXPECT_EQ(Slots(8, 7.0), backendOf(tile).values);
}

TEST_F(CTileSaveTest, RefusedLoadsLeaveTheTileUnchanged)
{
  const std::string bytes = savedBytes(encryptedTile(*he, countingSlots(8), 3));
  // The body ends with the value count and 8 complex values.
  const size_t countOffset = bytes.size() - 8 * 16 - 4;
  // The count is four bytes, lowest first. Writing 40 42 0f over the first three gives 0x0f4240,
  // which is 1000000, as the fourth byte is already zero for the count 8.
  std::string tooMany = bytes;
  tooMany[countOffset] = '\x40';
  tooMany[countOffset + 1] = '\x42';
  tooMany[countOffset + 2] = '\x0f'; // 1000000 values
  // The cuts fall inside the last value and just before the count. The third input has its full
  // length, but its count exceeds the 8 slots and must be refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated body", bytes.substr(0, bytes.size() - 5)},
      {"truncated before the values", bytes.substr(0, countOffset - 2)},
      {"count beyond the slots", tooMany},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    // Starts at chain index 1 with slots of 7, while the saved tile has index 3 and slots 1 to 8,
    // so even a partly applied load would be noticed.
    CTile tile = encryptedTile(*he, Slots(8, 7.0), 1);
    std::istringstream in(input);
    EXPECT_ANY_THROW(tile.load(in));
    EXPECT_EQ(1, tile.getChainIndex());
    EXPECT_EQ(Slots(8, 7.0), backendOf(tile).values);
  }
}
