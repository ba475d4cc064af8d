/*
 * Fixes how a bootstrap configuration record is saved, loaded, compared and reached through its
 * second set of field names. The binary tests pin the byte layout and show that one flag,
 * applyEncodingFactors, does not travel with the record. The JSON form is narrower still and
 * carries just two chain indexes. Because loading fills an existing object, the tests also check
 * what the target keeps from before, both on success and on failure.
 */
#include "hebase/BootstrapConfig.h"
#include "hebase/utils/JsonWrapper.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace vostrine;
using vostrine::testing::savedBytes;

namespace {

// loadEncMatrices, coef2slotViaFFT and useMockMod are set to their default values and
// applyEncodingFactors is not set, so these four agree with a fresh record while all other fields
// differ.
BootstrapConfig nonDefault()
{
  BootstrapConfig bc;
  bc.chebyshevTableIndex = 20;
  bc.supportComplexData = true;
  bc.duplicateRealInput = true;
  bc.targetChainIndex = 9;
  bc.minChainIndexForBootstrapping = 2;
  bc.verbose = VERBOSITY_DETAILED;
  bc.storeEncMatrices = false;
  bc.loadEncMatrices = true;
  bc.range = static_cast<BootstrapRange>(3);
  bc.slot2coefViaFFT = false;
  bc.coef2slotViaFFT = true;
  bc.finalMultiplyByR2 = true;
  bc.useMockSin = true;
  bc.useMockMod = false;
  return bc;
}

} // namespace

TEST(BootstrapConfigTest, BinaryFormOfADefaultRecord)
{
  // The length is given explicitly because the text holds zero bytes, at which a plain C string
  // would end. The groups add up to 4 + 2 + 4 + 4 + 4 + 7 + 4 = 29 bytes.
  const std::string expected("\x0e\x00\x00\x00"
                             "\x00\x00"
                             "\xff\xff\xff\xff"
                             "\xff\xff\xff\xff"
                             "\x00\x00\x00\x00"
                             "\x01\x01\x01\x01\x00\x00\x00"
                             "\x00\x00\x00\x00",
                             29);
  std::ostringstream out;
  EXPECT_EQ(BootstrapConfig().save(out), 29);
  EXPECT_EQ(out.str(), expected);
}

TEST(BootstrapConfigTest, BinaryFormKeepsLoadBeforeStoreAndRangeLast)
{
  BootstrapConfig bc;
  // Both matrix flags are true by default, so clearing just one of them reveals which byte belongs
  // to which.
  bc.storeEncMatrices = false;
  bc.range = static_cast<BootstrapRange>(7);
  const std::string bytes = savedBytes(bc);
  // The flags start after 4 + 2 + 4 + 4 + 4 = 18 bytes, and the range takes the last four of the
  // 29, from offset 25.
  EXPECT_EQ(bytes[18], 1); // loadEncMatrices
  EXPECT_EQ(bytes[19], 0); // storeEncMatrices
  EXPECT_EQ(bytes[25], 7); // range
}

TEST(BootstrapConfigTest, BinaryRoundTripKeepsTheTargetsEncodingFactorsFlag)
{
  const BootstrapConfig saved = nonDefault();
  const std::string bytes = savedBytes(saved);
  std::istringstream in(bytes);
  BootstrapConfig loaded;
  // load returns the number of bytes it read, which has to match what save wrote.
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(loaded, saved);

  BootstrapConfig withoutFactors = saved;
  // The flag is not part of the bytes, so the loaded record keeps its own default of true and
  // differs from the saved one.
  withoutFactors.applyEncodingFactors = false;
  std::istringstream again(savedBytes(withoutFactors));
  BootstrapConfig fresh;
  fresh.load(again);
  EXPECT_TRUE(fresh.applyEncodingFactors);
  EXPECT_NE(fresh, withoutFactors);

  BootstrapConfig keeps;
  // The reverse case: the saved record had the flag set, but the target's false survives the load.
  keeps.applyEncodingFactors = false;
  std::istringstream third(bytes);
  keeps.load(third);
  EXPECT_FALSE(keeps.applyEncodingFactors);
}

TEST(BootstrapConfigTest, RefusedLoadLeavesTheRecordUnchanged)
{
  const std::string good = savedBytes(nonDefault());
  std::string badVerbosity = good;
  // Offset 14 is the first byte of the verbosity, after 4 + 2 + 4 + 4 bytes.
  badVerbosity[14] = 9;
  // Cutting two bytes leaves the range, the last field, half present. All other fields can be read
  // by then, so load must not change the target until everything has been read and checked.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", good.substr(0, good.size() - 2)},
      {"verbosity out of range", badVerbosity},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    BootstrapConfig target;
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::exception);
    EXPECT_EQ(target, BootstrapConfig());
  }
}

TEST(BootstrapConfigTest, JsonCarriesOnlyTheChainIndexes)
{
  BootstrapConfig saved = nonDefault();
  JsonWrapper jw;
  jw.init();
  // The prefix is put in front of each key, so reading back has to use the same one.
  saved.toJson(jw, "bs.");
  EXPECT_EQ(jw.getInt("bs.target_chain_index"), 9);
  EXPECT_EQ(jw.getInt("bs.min_chain_index_for_bootstrapping"), 2);
  EXPECT_FALSE(jw.doesKeyExist("bs.verbose"));

  BootstrapConfig target;
  // The saved record has false here, so this true would be lost if fromJson touched more than the
  // two indexes.
  target.useMockMod = true;
  target.fromJson(jw, "bs.");
  BootstrapConfig expected;
  expected.useMockMod = true;
  expected.targetChainIndex = 9;
  expected.minChainIndexForBootstrapping = 2;
  EXPECT_EQ(target, expected);
}

TEST(BootstrapConfigTest, EqualityLooksAtEveryField)
{
  // Each entry moves a single field away from its default. A field added to the record needs an
  // entry here, or a comparison that forgets it goes unnoticed.
  const std::vector<std::function<void(BootstrapConfig&)>> changes = {
      [](BootstrapConfig& b) { b.chebyshevTableIndex = 13; },
      [](BootstrapConfig& b) { b.supportComplexData = true; },
      [](BootstrapConfig& b) { b.duplicateRealInput = true; },
      [](BootstrapConfig& b) { b.targetChainIndex = 0; },
      [](BootstrapConfig& b) { b.minChainIndexForBootstrapping = 0; },
      [](BootstrapConfig& b) { b.verbose = VERBOSITY_LOW; },
      [](BootstrapConfig& b) { b.storeEncMatrices = false; },
      [](BootstrapConfig& b) { b.loadEncMatrices = false; },
      [](BootstrapConfig& b) { b.range = static_cast<BootstrapRange>(1); },
      [](BootstrapConfig& b) { b.slot2coefViaFFT = false; },
      [](BootstrapConfig& b) { b.coef2slotViaFFT = false; },
      [](BootstrapConfig& b) { b.finalMultiplyByR2 = true; },
      [](BootstrapConfig& b) { b.applyEncodingFactors = false; },
      [](BootstrapConfig& b) { b.useMockSin = true; },
      [](BootstrapConfig& b) { b.useMockMod = true; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    BootstrapConfig changed;
    changes[i](changed);
    // Both operators are checked, as each could be defined on its own.
    EXPECT_NE(changed, BootstrapConfig());
    EXPECT_FALSE(changed == BootstrapConfig());
  }
}

TEST(BootstrapConfigTest, AliasNamesShareTheFields)
{
  BootstrapConfig bc;
  EXPECT_EQ(bc.nT, 14);
  EXPECT_EQ(bc.target_chain_index, -1);
  EXPECT_TRUE(bc.useFactors);
  // Values are written through the alias names and read back through the main names below, so both
  // have to reach the same storage.
  bc.nT = 20;
  bc.scaleInMod = true;
  bc.useFactors = false;
  bc.support_complex_data = true;
  bc.min_chain_index_for_bootstrapping = 3;
  bc.store_enc_matrices = false;
  EXPECT_EQ(bc.chebyshevTableIndex, 20);
  EXPECT_TRUE(bc.finalMultiplyByR2);
  EXPECT_FALSE(bc.applyEncodingFactors);
  EXPECT_TRUE(bc.supportComplexData);
  EXPECT_EQ(bc.minChainIndexForBootstrapping, 3);
  EXPECT_FALSE(bc.storeEncMatrices);
  const BootstrapConfig copy = bc;
  EXPECT_EQ(copy.nT, 20);
  EXPECT_EQ(copy, bc);
}
