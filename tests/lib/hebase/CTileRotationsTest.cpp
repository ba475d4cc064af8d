/*
 * Checks that rotations drawn from one CTileRotations object, built once over a source tile, match
 * rotating a fresh copy of that tile by the same offset. On SEAL the comparison covers the error
 * text or else the exact ciphertext words, under three sets of rotation keys, and the error text
 * alone for a raw product. On the mockup it covers the counted operations and the decrypted slots.
 * The same offset list drives the word and count comparisons.
 */
#include "MockupTestSupport.h"
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTileRotations.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrine {
namespace {

// The cast throws std::bad_cast for a tile of another backend. The reference points into the tile,
// so the tile must outlive it.
const seal::Ciphertext& sealWords(const CTile& tile)
{
  return dynamic_cast<const SealCkksCiphertext&>(tile.getAbstractCiphertext()).getCiphertext();
}

// Returns a marker text when nothing is thrown, so success and failure can be compared as strings.
std::string messageOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// Offsets of both signs, past the slot count, a multiple of it, composed and own-key ones.
const std::vector<int> offsets = {1, -1, 2, 3, -5, 7, 15, -15, 16, 17, -33, 6};

struct RotationKeysCase
{
  const char* name;
  PublicFunctions functions;
};

void PrintTo(const RotationKeysCase& c, std::ostream* out) { *out << c.name; }

class CTileRotationsSealTest : public ::testing::TestWithParam<RotationKeysCase>
{};

} // namespace

TEST_P(CTileRotationsSealTest, EachRotationHasTheWordsOfACopyRotated)
{
  auto he = sealtest::makeContext(true, GetParam().functions);
  std::vector<double> values(sealtest::SLOTS);
  for (int i = 0; i < sealtest::SLOTS; ++i)
    values[i] = 0.1 * i - 0.5;
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, values);
  const CTileRotations rotations(tile);
  for (int n : offsets) {
    CTile separate(tile);
    const std::string separateError = messageOf([&] { separate.rotate(n); });
    CTile shared(*he);
    const std::string sharedError = messageOf([&] { shared = rotations.rotated(n); });
    ASSERT_EQ(sharedError, separateError) << n;
    // Where the keys do not allow an offset, equal messages are the whole check, as neither side
    // has a result to compare.
    if (separateError != "<no exception>")
      continue;
    const seal::Ciphertext& expected = sealWords(separate);
    const seal::Ciphertext& actual = sealWords(shared);
    ASSERT_EQ(expected.parms_id(), actual.parms_id()) << n;
    EXPECT_EQ(expected.scale(), actual.scale()) << n;
    // Must stop the test on a mismatch: std::equal below reads as many words from actual as
    // expected holds.
    ASSERT_EQ(expected.dyn_array().size(), actual.dyn_array().size()) << n;
    EXPECT_TRUE(std::equal(expected.data(), expected.data() + expected.dyn_array().size(),
                           actual.data()))
      << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
  Keys,
  CTileRotationsSealTest,
  ::testing::Values(
    RotationKeysCase{"PowerOfTwo", sealtest::rotations(DEFAULT_ROTATIONS, FALSE)},
    RotationKeysCase{"Custom", sealtest::rotations(CUSTOM_ROTATIONS, FALSE, {1, 3, -5, 4})},
    RotationKeysCase{"None", sealtest::rotations(NO_ROTATIONS, FALSE)}),
  [](const auto& info) { return std::string(info.param.name); });

TEST(CTileRotationsTest, ARawProductRotatesAsACopyWould)
{
  auto he = sealtest::makeContext();
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, 0.5);
  tile.multiplyRaw(tile);
  const CTileRotations rotations(tile);
  CTile separate(tile);
  // Only the outcome is compared: both succeed, or both fail with the same text.
  EXPECT_EQ(messageOf([&] { (void)rotations.rotated(3); }), messageOf([&] { separate.rotate(3); }));
}

// The mockup counts what a copy rotated counts, but one decomposition for the
// source and none for each rotation's first key rotation.
TEST(CTileRotationsTest, MockupCountsOneDecompositionPerSource)
{
  auto he = mocktest::makeMockup({.slots = 16});
  std::vector<double> values(16);
  for (int i = 0; i < 16; ++i)
    values[i] = i;
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, values);

  he->startOperationCountTrack();
  for (int n : offsets) {
    CTile copy(tile);
    copy.rotate(n);
  }
  const auto separate = he->getRunStats();
  const int separateRotations = separate->getOperationCount(RunStats::rotate);
  const int separateCopies = separate->getOperationCount(RunStats::cCopy);
  EXPECT_EQ(separate->getDecompositionCount(), separateRotations);

  he->startOperationCountTrack();
  const CTileRotations rotations(tile);
  std::vector<CTile> rotated;
  for (int n : offsets)
    rotated.push_back(rotations.rotated(n));
  const auto shared = he->getRunStats();
  // Counts the offsets that are no multiple of the 16 slots. Here 16 alone is one, so moved is 11
  // of 12.
  int moved = 0;
  for (int n : offsets)
    moved += n % 16 != 0;
  EXPECT_EQ(shared->getOperationCount(RunStats::rotate), separateRotations);
  EXPECT_EQ(shared->getOperationCount(RunStats::cCopy), separateCopies);
  // One decomposition for the source, and the first key rotation of the 11 moving offsets costs
  // none. Further key rotations of composed offsets still count one each.
  EXPECT_EQ(shared->getDecompositionCount(), 1 + separateRotations - moved);
  he->stopOperationCountTrack();

  for (size_t k = 0; k < offsets.size(); ++k) {
    // Brings the offset into [0, 16), since % keeps the sign: -5 gives 11 and -33 gives 15.
    const int shift = ((offsets[k] % 16) + 16) % 16;
    std::vector<double> expected(16);
    for (int i = 0; i < 16; ++i)
      expected[i] = values[(i + shift) % 16];
    EXPECT_EQ(Encoder(*he).decryptDecodeDouble(rotated[k]), expected) << offsets[k];
  }
}

} // namespace vostrine
