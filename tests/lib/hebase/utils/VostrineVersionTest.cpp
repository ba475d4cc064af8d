/*
 * Checks the version type and the library's name constants. Versions are built from a packed
 * number or from four parts, then compared with each other and with LIBRARY_VERSION. The tests
 * share no state and can run in any order.
 */
#include "hebase/utils/Constants.h"

#include <gtest/gtest.h>

using namespace vostrine;

TEST(VostrineVersionTest, PackedFormConvertsBothWays)
{
  // One byte per part, the major in the highest: 1, 5, 4, 0 gives 0x01050400.
  EXPECT_EQ(LIBRARY_VERSION.pack(), 0x01050400u);
  EXPECT_EQ(VostrineVersion(0x01050400u), VostrineVersion(1, 5, 4, 0));
  EXPECT_EQ(VostrineVersion(0x02050400u).major, 2);
  EXPECT_FALSE(VostrineVersion(0x02050400u) == LIBRARY_VERSION);
}

TEST(VostrineVersionTest, PartsKeepTheirLowByte)
{
  // 257 is 0x101, and its low byte is 1.
  EXPECT_EQ(VostrineVersion(257, 5, 4, 0).major, 1);
}

TEST(VostrineVersionTest, ComparesLexicographicallyAsUnsignedBytes)
{
  EXPECT_LT(VostrineVersion(1, 5, 4, 0), VostrineVersion(1, 5, 4, 1));
  EXPECT_GT(VostrineVersion(1, 6, 0, 0), VostrineVersion(1, 5, 255, 255));
  // Held as a signed byte, 200 would become -56 and sort below 100.
  EXPECT_GT(VostrineVersion(200, 0, 0, 0), VostrineVersion(100, 0, 0, 0));
  EXPECT_LE(VostrineVersion(1, 5, 4, 0), VostrineVersion(1, 5, 4, 0));
  EXPECT_GE(VostrineVersion(1, 5, 4, 0), VostrineVersion(1, 5, 4, 0));
  EXPECT_FALSE(VostrineVersion(1, 5, 4, 0) < VostrineVersion(1, 5, 4, 0));
}

TEST(VostrineVersionTest, TextForms)
{
  EXPECT_EQ(LIBRARY_VERSION.getVersionStr(), "1.5.4.0");
  for (Verbosity v : {VERBOSITY_NONE, VERBOSITY_REGULAR, VERBOSITY_EXTRA_DETAILED})
    EXPECT_EQ(LIBRARY_VERSION.toString(v), "vostrine 1.5.4.0");
}

TEST(ConstantsTest, LibraryAndSchemeNames)
{
  EXPECT_EQ(MOCKUP_LIBRARY_NAME + "_" + MOCKUP_SCHEME_NAME, "Mockup_Mockup");
  EXPECT_EQ(SEAL_LIBRARY_NAME + "_" + CKKS_SCHEME_NAME, "SEAL_CKKS");
  EXPECT_EQ(HEAAN_LIBRARY_NAME, "HEaaN");
  EXPECT_EQ(OPENFHE_LIBRARY_NAME, "OpenFHE");
  EXPECT_EQ(PALISADE_LIBRARY_NAME, "PALISADE");
  EXPECT_EQ(LATTIGO_LIBRARY_NAME, "Lattigo");
  EXPECT_EQ(EMPTY_LIBRARY_NAME, "Empty");
  EXPECT_EQ(TFHE_SCHEME_NAME, "TFHE");
  EXPECT_EQ(BGV_SCHEME_NAME, "BGV");
  EXPECT_EQ(EMPTY_SCHEME_NAME, "Empty");
}
