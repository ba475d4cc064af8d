/*
 * Follows a list of numbers with a chain index through the three forms it can be stored in:
 * complex values, plain doubles, and a packed form of 512 doubles standing for 32768. Samples
 * mostly start as doubles that compressed() widens to complex and then compresses, so the form
 * under test is picked by compress() and not by the test. Packing also depends on a shared flag,
 * which has to be set before compressing. Records are either written by save() or put together by
 * hand to reach the refusals in load().
 */
#include "CircuitTestSupport.h"

#include "circuit/Types.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/SaveableHeader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace vostrine::circuit {
namespace {

using testing::messageOf;

/// Sets the packing flag for one scope.
class PackingFlag
{
public:
  // The old value is taken in the initializer list, before the body overwrites the flag.
  explicit PackingFlag(bool on) : saved(vostrineInternalFlags().leveledRawValuesSimpleDupCompression)
  {
    vostrineInternalFlags().leveledRawValuesSimpleDupCompression = on;
  }
  // Runs on an early return too, such as the one a failed ASSERT makes, so later tests see the old
  // flag value.
  ~PackingFlag() { vostrineInternalFlags().leveledRawValuesSimpleDupCompression = saved; }

private:
  bool saved;
};

// Each double becomes a complex number with imaginary part +0, which is what lets compress() drop
// the imaginary parts again.
std::vector<std::complex<double>> complexOf(const std::vector<double>& reals)
{
  return std::vector<std::complex<double>>(reals.begin(), reals.end());
}

/// 32768 values: block b repeats the period 8b+1 ... 8b+8.
std::vector<double> periodicValues()
{
  // 64 blocks of 64 copies of 8 values give 32768. Index 8 is the second copy in block 0 and holds
  // 1 again; block 1 starts at index 512 with 9.
  std::vector<double> values;
  for (int b = 0; b < 64; ++b)
    for (int c = 0; c < 64; ++c)
      for (int k = 0; k < 8; ++k)
        values.push_back(8 * b + k + 1);
  return values;
}

LeveledRawValues compressed(const std::vector<double>& reals, int ci = 0)
{
  // The resulting form depends on the packing flag at the time of this call, so a PackingFlag must
  // already be in scope when the packed form is wanted.
  LeveledRawValues values(complexOf(reals), ci);
  values.compress();
  return values;
}

LeveledRawValues roundTrip(const LeveledRawValues& values)
{
  std::stringstream buffer;
  values.save(buffer);
  LeveledRawValues loaded;
  loaded.load(buffer);
  return loaded;
}

std::string printed(const LeveledRawValues& values)
{
  std::ostringstream out;
  values.print(out);
  return out.str();
}

TEST(LeveledRawValuesTest, SignatureCheckValues)
{
  EXPECT_EQ(LeveledRawValues::getSignature(std::vector<double>{}), 0x406BA00000000000ULL);
  // The doubles 1 and 2 and the single complex number (1,2) hold the same two numbers but must
  // give different signatures, as the next check shows.
  EXPECT_EQ(LeveledRawValues::getSignature(std::vector<double>{1.0, 2.0}), 0x438C31C45AAE71F7ULL);
  EXPECT_EQ(LeveledRawValues::getSignature(std::vector<std::complex<double>>{{1, 2}}),
            0x438C2F205AAE71F7ULL);
  EXPECT_EQ(compressed({1.0, 2.0}, 3).getSignature(), 0x438A0F2103B9294DULL);
}

TEST(LeveledRawValuesTest, PrintsEveryFormAsComplexNumbers)
{
  // The inner braces make one complex number, not two values, hence a single pair in the output.
  EXPECT_EQ(printed(LeveledRawValues({{1, 2}}, 3)), " CI=3 ((1,2))");
  EXPECT_EQ(printed(compressed({0.5}, 3)), " CI=3 ((0.5,0))");
  std::ostringstream out;
  // The stream is left in hex on purpose: chain index 20 would come out as 14 if print() did not
  // switch to decimal itself.
  out << std::hex;
  compressed({17}, 20).print(out);
  EXPECT_EQ(out.str(), " CI=20 ((17,0))");
  // print() leaves its precision of 19 on the caller's stream, so later output to that stream is
  // affected.
  EXPECT_EQ(out.precision(), 19);
}

TEST(LeveledRawValuesTest, CompressNeedsEveryImaginaryPartZero)
{
  // -0.0 compares equal to 0, so it does not stop the change to doubles.
  LeveledRawValues signedZeros({{1, 0.0}, {2, -0.0}}, 1);
  signedZeros.compress();
  EXPECT_EQ(signedZeros.getType(), LeveledRawValues::TYPE_REAL);
  EXPECT_EQ(signedZeros.getDoubleVals(), (std::vector<double>{1, 2}));
  EXPECT_TRUE(signedZeros.getComplexVals().empty());

  // A tiny non-zero part and a NaN both fail the comparison with zero. One such value is enough to
  // keep the whole list complex.
  for (double imag : {1e-300, std::numeric_limits<double>::quiet_NaN()}) {
    LeveledRawValues values({{1, 0}, {2, imag}}, 1);
    values.compress();
    EXPECT_EQ(values.getType(), LeveledRawValues::TYPE_COMPLEX) << imag;
    EXPECT_EQ(values.getComplexVals().size(), 2u);
  }
}

TEST(LeveledRawValuesTest, PacksPeriodicValuesOnlyWithTheFlag)
{
  const std::vector<double> periodic = periodicValues();
  {
    // The inner scope restores the flag before the second PackingFlag below saves and sets it.
    PackingFlag flag(false);
    EXPECT_EQ(compressed(periodic).getType(), LeveledRawValues::TYPE_REAL);
  }
  PackingFlag flag(true);
  const LeveledRawValues packed = compressed(periodic, 2);
  ASSERT_EQ(packed.getType(), LeveledRawValues::TYPE_PACKED);
  ASSERT_EQ(packed.getDoubleVals().size(), 512u);
  // The packed form keeps one period per block, so index 8 is the start of block 1: 8 * 1 + 0 + 1
  // = 9.
  EXPECT_EQ(packed.getDoubleVals()[8], 9.0);
  EXPECT_EQ(packed.unpack8dup64(), periodic);

  // One value out of its period in the last block keeps the real form.
  std::vector<double> broken = periodic;
  // Index 32765 is position 5 of the last period in block 63, so 510 becomes 511.
  broken[32768 - 3] += 1;
  const LeveledRawValues kept = compressed(broken);
  EXPECT_EQ(kept.getType(), LeveledRawValues::TYPE_REAL);
  EXPECT_EQ(kept.getDoubleVals(), broken);

  // One value short and one too many. The values are all equal, so only the length can rule out
  // packing.
  for (size_t size : {32767u, 32769u}) {
    std::vector<double> values(size, 1.0);
    EXPECT_EQ(compressed(values).getType(), LeveledRawValues::TYPE_REAL) << size;
  }
}

TEST(LeveledRawValuesTest, PackingTreatsSignedZerosAsEqual)
{
  PackingFlag flag(true);
  std::vector<double> values(32768, 0.0);
  // Hits position 0 of every second period, so +0 and -0 meet within each block. The first period
  // holds +0 and is the one that comes back, which is why the sign at index 8 is lost.
  for (size_t i = 8; i < values.size(); i += 16)
    values[i] = -0.0;
  const LeveledRawValues packed = compressed(values);
  ASSERT_EQ(packed.getType(), LeveledRawValues::TYPE_PACKED);
  EXPECT_FALSE(std::signbit(packed.unpack8dup64()[8]));
}

TEST(LeveledRawValuesTest, UnpackNeedsThePackedForm)
{
  circuittest::expectAssertion([] { compressed({1, 2}).unpack8dup64(); }, "unpack8dup64",
                               "doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE");
}

TEST(LeveledRawValuesTest, EqualsComparesChainIndexAndStoredValues)
{
  EXPECT_TRUE(compressed({1, 2}, 3).equals(compressed({1, 2}, 3)));
  EXPECT_FALSE(compressed({1, 2}, 3).equals(compressed({1, 2}, 4)));
  EXPECT_FALSE(compressed({1, 2}, 3).equals(compressed({1, 3}, 3)));
  // Values are compared as numbers and not as bits: 0.0 equals -0.0, while a NaN makes even
  // identically built objects unequal.
  EXPECT_TRUE(compressed({0.0}, 1).equals(compressed({-0.0}, 1)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(compressed({nan}, 1).equals(compressed({nan}, 1)));
  EXPECT_FALSE(LeveledRawValues({{1, nan}}, 1).equals(LeveledRawValues({{1, nan}}, 1)));

  PackingFlag flag(true);
  const LeveledRawValues packed = compressed(periodicValues());
  // Both sides have chain index 0, so only the stored values can tell them apart.
  EXPECT_FALSE(compressed(periodicValues()).equals(LeveledRawValues({}, 0)));
  EXPECT_TRUE(packed.equals(compressed(periodicValues())));
}

TEST(LeveledRawValuesTest, RecordRoundTripsEveryForm)
{
  // Must precede the list below, or the periodic sample would be stored as plain doubles and the
  // packed form would go untested.
  PackingFlag flag(true);
  for (const LeveledRawValues& values :
       {LeveledRawValues({{1, 2}, {-3, 0.25}}, 4), compressed({0.5, -7}, 2),
        compressed(periodicValues(), 5), compressed({}, 0)}) {
    const LeveledRawValues loaded = roundTrip(values);
    EXPECT_EQ(loaded.getType(), values.getType());
    EXPECT_EQ(loaded.getChainIndex(), values.getChainIndex());
    // Works as a round-trip check only because no sample holds a NaN.
    EXPECT_TRUE(loaded.equals(values));
    EXPECT_EQ(printed(loaded), printed(values));
  }
}

/// A record of the given type holding count real values, then ci 1.
std::string rawValuesRecord(int32_t type, int count)
{
  // The order of the fields matters: load() reads them back in this sequence, with the chain index
  // last.
  return testing::bytesOf([&](std::ostream& out) {
    SaveableHeader("LeveledRawValues", -1).save(out);
    BinIoUtils::writeInt32(out, type);
    BinIoUtils::writeDoubleVector(out, std::vector<double>(count, 1.0));
    BinIoUtils::writeInt32(out, 1);
  });
}

TEST(LeveledRawValuesTest, LoadRefusesBadTypesAndLeavesTheObjectAsItWas)
{
  struct Case
  {
    int32_t type;
    int count;
  };
  // 7, -1 and 3 are no known types, and 3 is refused even with the 512 values that suit type 2.
  // Type 2 is the packed form and is refused with 511 or 0 values.
  for (const Case& c : {Case{7, 2}, Case{-1, 2}, Case{2, 511}, Case{2, 0}, Case{3, 512}}) {
    LeveledRawValues target = compressed({4, 5}, 2);
    std::istringstream in(rawValuesRecord(c.type, c.count));
    EXPECT_THROW(target.load(in), std::runtime_error) << c.type << " " << c.count;
    // The record carries chain index 1 and values of 1.0, so anything taken over before the
    // failure would show here.
    EXPECT_TRUE(target.equals(compressed({4, 5}, 2)));
    EXPECT_EQ(target.getType(), LeveledRawValues::TYPE_REAL);
  }
  LeveledRawValues packed;
  std::istringstream in(rawValuesRecord(2, 512));
  packed.load(in);
  EXPECT_EQ(packed.unpack8dup64().size(), 32768u);

  // Truncated and oversized records fail too.
  const std::string valid = rawValuesRecord(1, 3);
  // Cuts into the four bytes of the chain index, so the failure comes after the values have been
  // read.
  std::istringstream truncated(valid.substr(0, valid.size() - 2));
  LeveledRawValues target;
  EXPECT_THROW(target.load(truncated), std::runtime_error);
  std::istringstream oversized(rawValuesRecord(1, 100001));
  EXPECT_NE(messageOf([&] { target.load(oversized); }).find("100001"), std::string::npos);
}

TEST(LeveledRawValuesTest, DebugPrintWritesNothingAtVerbosityNone)
{
  testing::CoutCapture cout;
  std::ostringstream out;
  compressed({1, 2}, 3).debugPrint("t", VERBOSITY_NONE, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(cout.text(), "");
  // The output is split: the summary line goes to the given stream, the values themselves to cout.
  compressed({1, 2}, 3).debugPrint("t", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "t LeveledRawValues: ci=3 type=1 numVals=0 complex, 2 doubles.\n");
  EXPECT_NE(cout.text().find("doubleArray=["), std::string::npos);
}

} // namespace
} // namespace vostrine::circuit
