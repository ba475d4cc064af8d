/*
 * Checks SealCkksPlaintext from its chain index and scale down to single polynomial coefficients.
 * The fixture tests move plaintexts along the modulus chain, save and load them, and compare debug
 * output; the other suite calls the static helpers on hand-made arrays. Those helpers form a path:
 * getCoefsCRT takes a plaintext out of NTT form and gives the residues of each coefficient, and
 * crt joins the residues into one signed integer. Most coefficient tests use a constant encoded at
 * scale 2^20, since its polynomial is known beforehand: -2 becomes -2097152 followed by zeros.
 */
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"

#include <cmath>
#include <string>

namespace vostrine {
namespace {

using namespace sealtest;
using testing::contains;
using testing::messageOf;
using testing::PrintOptionsGuard;
using testing::savedBytes;
using cpp_int = SealCkksPlaintext::cpp_int;

// Copies the values into a shared array, the form the coefficient helpers take. An empty vector
// gives a zero-length array, not a null pointer.
std::shared_ptr<uint64_t[]> words(const std::vector<uint64_t>& values)
{
  std::shared_ptr<uint64_t[]> a(new uint64_t[values.size()]);
  std::copy(values.begin(), values.end(), a.get());
  return a;
}

// Adds a builder for plaintexts with predictable coefficients, so whole printed texts can be
// compared.
class SealCkksPlaintextTest : public TwoContextsTest
{
protected:
  /// A constant encoded at scale 2^20: coefficient 0 is value * 2^20, the
  /// others 0.
  static SealCkksPlaintext constant(double value, int chainIndex)
  {
    SealCkksEncoder encoder(*nominal);
    encoder.setDefaultScale(std::ldexp(1.0, 20));
    SealCkksPlaintext p(*nominal);
    encoder.encode(p, value, chainIndex);
    return p;
  }
};

TEST_F(SealCkksPlaintextTest, SetChainIndexWithoutAccurateScaling)
{
  const Complexes values = sampleValues();
  SealCkksEncoder encoder(*nominal);
  encoder.setDefaultScale(std::ldexp(1.0, 20));
  SealCkksPlaintext p(*nominal);
  encoder.encode(p, values, DEPTH);

  // Down: modulus switching keeps the scale.
  p.setChainIndex(1);
  EXPECT_EQ(p.getChainIndex(), 1);
  EXPECT_EQ(p.getScale(), std::ldexp(1.0, 20));
  expectNear(encoder.decodeComplex(p), values, 1e-5);

  // Up: re-encoded at the context's default scale.
  p.setChainIndex(DEPTH);
  EXPECT_EQ(p.getChainIndex(), DEPTH);
  EXPECT_EQ(p.getScale(), std::ldexp(1.0, FRACTION_BITS));
  expectNear(encoder.decodeComplex(p), values, 1e-5);

  const seal::Plaintext before = p.getPlaintext();
  // Setting the index it already has must leave the plaintext exactly as it was, with no
  // re-encoding that could change coefficients by rounding.
  p.setChainIndex(DEPTH);
  EXPECT_EQ(p.getPlaintext(), before);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p.setChainIndex(-1); }),
            "cannot set the chain index below zero, and asked to set to -1");
  EXPECT_EQ(p.getPlaintext(), before);
}

TEST_F(SealCkksPlaintextTest, SetChainIndexWithAccurateScaling)
{
  const Complexes values = sampleValues();
  for (int target = 0; target < DEPTH; ++target) {
    SealCkksPlaintext p = encode(*accurate, values, DEPTH);
    p.setChainIndex(target);
    EXPECT_EQ(p.getChainIndex(), target);
    // The scale has to be the table entry of the target index, not the one the plaintext was
    // encoded with.
    EXPECT_EQ(p.getScale(), accurate->getAccurateScale(target));
    EXPECT_TRUE(p.followsAccurateScaling());
    expectNear(SealCkksEncoder(*accurate).decodeComplex(p), values, 1e-6);
  }

  // Off the table it is only switched.
  SealCkksEncoder encoder(*accurate);
  // 4096 is not the table's scale for this index, so the plaintext does not follow accurate
  // scaling and keeps 4096 all the way down.
  encoder.setDefaultScale(4096.0);
  SealCkksPlaintext off(*accurate);
  encoder.encode(off, 1.0, DEPTH);
  EXPECT_FALSE(off.followsAccurateScaling());
  off.setChainIndex(0);
  EXPECT_EQ(off.getScale(), 4096.0);

  // The plaintext from constant belongs to the context without accurate scaling, where the
  // question has no answer and is an assertion failure, not false.
  const std::string message = messageOf<assert_error>([&] { constant(1, 1).followsAccurateScaling(); });
  EXPECT_TRUE(contains(message, "hebase/seal/SealCkksPlaintext")) << message;
  EXPECT_TRUE(contains(message, "Assertion failed: heContext.getUseAccurateScaling()")) << message;
}

TEST_F(SealCkksPlaintextTest, SimpleQueries)
{
  SealCkksPlaintext empty(*nominal);
  EXPECT_TRUE(empty.isAllZeroes());
  EXPECT_EQ(empty.getScale(), 1.0);
  // An empty plaintext is tied to no set of parameters, so there is no index to report.
  EXPECT_THROW(empty.getChainIndex(), std::runtime_error);
  EXPECT_EQ(empty.getEstimatedMemoryUsageBytes(), 0);

  EXPECT_TRUE(constant(0.0, 2).isAllZeroes());
  SealCkksPlaintext p = constant(1.0, 2);
  EXPECT_FALSE(p.isAllZeroes());
  EXPECT_EQ(p.slotCount(), SLOTS);
  // Chain index 2 means three primes, and there are 2 * 16 = 32 coefficients of 8 bytes for each:
  // 32 * 3 * 8 = 768, the same as 16 * 3 * 16.
  EXPECT_EQ(p.getEstimatedMemoryUsageBytes(), int64_t{SLOTS} * 3 * 16);
  p.setScale(8.0);
  EXPECT_EQ(p.getScale(), 8.0);

  std::shared_ptr<AbstractPlaintext> clone = p.doClone();
  // Only p is moved; the clone must keep index 2, so the two may not share a SEAL plaintext.
  p.setChainIndex(0);
  EXPECT_EQ(clone->getChainIndex(), 2);
  EXPECT_EQ(clone->getScale(), 8.0);
}

TEST_F(SealCkksPlaintextTest, SaveAndLoad)
{
  const SealCkksPlaintext p = encode(*accurate, sampleValues(), 2);
  std::stringstream saved;
  const std::streamoff written = p.save(saved);
  EXPECT_EQ(written, static_cast<std::streamoff>(saved.str().size()));
  // In the SEAL header the byte at offset 5 holds the compression mode.
  EXPECT_EQ(saved.str()[5], static_cast<char>(seal::compr_mode_type::zstd));

  SealCkksPlaintext loaded(*accurate);
  EXPECT_EQ(loaded.load(saved), written);
  EXPECT_EQ(loaded.getPlaintext(), p.getPlaintext());
  EXPECT_EQ(loaded.getPlaintext().parms_id(), p.getPlaintext().parms_id());
  EXPECT_EQ(loaded.getScale(), p.getScale());
  expectNear(SealCkksEncoder(*accurate).decodeComplex(loaded), sampleValues(), 1e-6);

  std::stringstream emptySaved;
  // An empty plaintext has to survive the round trip too, although it has no chain index.
  SealCkksPlaintext(*accurate).save(emptySaved);
  SealCkksPlaintext emptyLoaded(*accurate);
  emptyLoaded.load(emptySaved);
  EXPECT_TRUE(emptyLoaded.isAllZeroes());
}

TEST_F(SealCkksPlaintextTest, FailedLoadsChangeNothing)
{
  const std::string good = savedBytes(encode(*accurate, sampleValues(), 2));

  std::stringstream notNtt;
  // A plaintext built from plain coefficients is not in NTT form, which CKKS plaintexts must be.
  seal::Plaintext coefficients(8);
  coefficients[0] = 1;
  coefficients.save(notNtt, seal::compr_mode_type::none);

  std::stringstream otherParameters;
  {
    auto he = std::make_shared<SealCkksContext>();
    // One more level gives a different chain of primes, so the parms id in this blob is unknown to
    // the accurate context.
    he->init(HeConfigRequirement::insecure(SLOTS, DEPTH + 1, FRACTION_BITS, INTEGER_BITS));
    encode(*he, sampleValues(), 1).save(otherParameters);
  }
  // In the SEAL header the eight bytes from offset 8 hold the total size; filling them with 0x7f
  // claims far more data than the stream has.
  std::string hugeTotal = good;
  for (int i = 0; i < 8; ++i)
    hugeTotal[8 + i] = static_cast<char>(0x7f);

  const std::vector<std::pair<std::string, std::string>> cases = {
    {"truncated", good.substr(0, good.size() - 3)},
    {"header only", good.substr(0, 16)},
    {"huge total size", hugeTotal},
    {"not in NTT form", notNtt.str()},
    {"other parameters", otherParameters.str()},
  };
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    // Starts from other values at another index than the good blob, so any part taken from the
    // stream would show in the comparison.
    SealCkksPlaintext p = encode(*accurate, sampleValues(0.5), 1);
    const seal::Plaintext before = p.getPlaintext();
    std::stringstream in(blob);
    // The base class is named so that different derived exceptions are accepted, depending on the
    // case.
    EXPECT_THROW(p.load(in), std::logic_error);
    EXPECT_EQ(p.getPlaintext(), before);
    EXPECT_EQ(p.getScale(), before.scale());
  }
}

TEST(SealCkksPlaintextCoefficients, GcdAndCrt)
{
  cpp_int g, x, y;
  SealCkksPlaintext::gcd_extended(0, 7, g, x, y);
  EXPECT_EQ(g, 7);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 1);
  SealCkksPlaintext::gcd_extended(240, 46, g, x, y);
  EXPECT_EQ(g, 2);
  // Many pairs x, y satisfy the identity, for example -9 and 47, so the identity is checked and
  // not one pair.
  EXPECT_EQ(240 * x + 46 * y, g);

  struct Case
  {
    std::vector<uint64_t> residues;
    std::vector<uint64_t> moduli;
    cpp_int expected;
  };
  const uint64_t p = 1125899906629633ULL;
  const uint64_t q = 1099510890497ULL;
  // p * q is close to 2^90, beyond 64 bits. This value lies just under half the product, the
  // largest range that must still come out positive.
  const cpp_int big = cpp_int(p) * q / 2 - 12345;
  // Results are centred around zero. Residues 2 and 4 for 3 and 5 mean 14 modulo 15, which is over
  // half of 15 and so becomes 14 - 15 = -1.
  const std::vector<Case> cases = {
    {{1, 1}, {3, 5}, 1},
    {{2, 4}, {3, 5}, -1},
    {{0, 0}, {3, 5}, 0},
    {{1}, {3, 5}, 1},  // only as many moduli as residues
    {{p - 5, q - 5}, {p, q}, -5},
    {{static_cast<uint64_t>(big % p), static_cast<uint64_t>(big % q)}, {p, q}, big},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SealCkksPlaintext::crt(c.residues, c.moduli), c.expected) << c.expected;
  EXPECT_THROW(SealCkksPlaintext::crt({1, 2, 3}, {3, 5}), std::invalid_argument);
  EXPECT_THROW(SealCkksPlaintext::crt({1, 2}, {3, 0}), std::invalid_argument);
}

TEST(SealCkksPlaintextCoefficients, EqualAndConstantArrays)
{
  struct Case
  {
    std::vector<uint64_t> a;
    size_t count;
    size_t rows;
    bool equal;
    bool constant;
  };
  // Each array holds rows one after another, count values per row. The first flag asks whether
  // each row repeats a single value, the second whether each row is zero after its first value;
  // rows may differ from one another. With no rows both hold.
  const std::vector<Case> cases = {
    {{7}, 1, 1, true, true},
    {{1, 2, 3}, 3, 0, true, true},
    {{4, 4, 4, 9, 9, 9}, 3, 2, true, false},
    {{4, 0, 0, 9, 0, 0}, 3, 2, false, true},
    {{0, 0, 0, 0, 0, 0}, 3, 2, true, true},
    {{4, 0, 1, 9, 0, 0}, 3, 2, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SealCkksPlaintext::equalCoefs(words(c.a), c.count, c.rows), c.equal);
    EXPECT_EQ(SealCkksPlaintext::constCoefs(words(c.a), c.count, c.rows), c.constant);
  }
}

TEST(SealCkksPlaintextCoefficients, DebugPrintArray)
{
  // Comes before the option is changed, because the print options are shared by the whole process.
  PrintOptionsGuard guard;
  getPrintOptions().numPrintedElements = 2;
  struct Case
  {
    std::vector<uint64_t> a;
    size_t count;
    size_t rows;
    std::string expected;
  };
  // One line covers the same coefficient in all rows. In the third case coefficient 1 is 2, 2 and
  // 7, printed as "2*2, 7". Neighbouring coefficients that are zero in all rows share a line, and
  // with a limit of 2 the middle is cut to ":" but the last coefficient stays.
  const std::vector<Case> cases = {
    {{0, 0, 0, 0}, 4, 1, "  coef[0-3]=0\n"},
    {{5, 0, 0, 0, 5, 0, 0, 0}, 4, 2, "  coef[0]=5*2\n  coef[1-3]=0\n"},
    {{1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 7, 3, 4, 6}, 5, 3,
     "  coef[0]=1*3\n  coef[1]=2*2, 7\n:\n  coef[4]=5*2, 6\n"},
    {{}, 0, 2, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    SealCkksPlaintext::debugPrintArray(words(c.a), c.count, c.rows, out);
    EXPECT_EQ(out.str(), c.expected);
  }
  // A negative limit prints all coefficients.
  getPrintOptions().numPrintedElements = -1;
  std::ostringstream all;
  SealCkksPlaintext::debugPrintArray(words({1, 2, 3}), 3, 1, all);
  EXPECT_EQ(all.str(), "  coef[0]=1\n  coef[1]=2\n  coef[2]=3\n");
}

TEST(SealCkksPlaintextCoefficients, GetLongArray)
{
  seal::DynArray<uint64_t> data(4);
  for (size_t i = 0; i < 4; ++i)
    data[i] = 10 + i;
  const std::shared_ptr<uint64_t[]> copy = SealCkksPlaintext::getLongArray(data, 3);
  EXPECT_EQ(copy[0], 10u);
  EXPECT_EQ(copy[2], 12u);
  // A negative length fails as an array allocation does in C++, while a length beyond the source
  // is caught as out of range.
  EXPECT_THROW(SealCkksPlaintext::getLongArray(data, -1), std::bad_array_new_length);
  EXPECT_THROW(SealCkksPlaintext::getLongArray(data, 5), std::out_of_range);

  // This pointer type carries no length, so only a negative size can be refused for it.
  seal::util::Pointer<uint64_t> pointer = seal::util::allocate_uint(2);
  pointer[1] = 42;
  EXPECT_EQ(SealCkksPlaintext::getLongArray(pointer, 2)[1], 42u);
  EXPECT_THROW(SealCkksPlaintext::getLongArray(pointer, -1), std::bad_array_new_length);
}

TEST_F(SealCkksPlaintextTest, CoefficientsOfAConstant)
{
  const SealCkksPlaintext p = constant(-2.0, 1);
  const auto coefs = SealCkksPlaintext::getCoefsCRT(nominal->getSealContextPtr(), p.getPlaintext());
  ASSERT_EQ(coefs.size(), 2u * SLOTS);
  const std::vector<uint64_t> moduli = *nominal->getModulusChain();
  ASSERT_EQ(coefs[0].size(), 2u);
  // A negative coefficient is stored as modulus minus its size. Chain index 1 has two primes, so
  // -2 * 2^20 appears as one residue for each.
  EXPECT_EQ(coefs[0][0], moduli[0] - 2097152);
  EXPECT_EQ(coefs[0][1], moduli[1] - 2097152);
  for (size_t i = 1; i < coefs.size(); ++i)
    EXPECT_EQ(coefs[i], std::vector<uint64_t>({0, 0})) << i;
  // crt uses only as many moduli as there are residues, so the whole chain can be passed.
  EXPECT_EQ(SealCkksPlaintext::crt(coefs[0], moduli), -2097152);

  EXPECT_THROW(SealCkksPlaintext::getCoefsCRT(nominal->getSealContextPtr(), seal::Plaintext()),
               std::invalid_argument);
}

TEST_F(SealCkksPlaintextTest, PrintLongCoefs)
{
  const SealCkksPlaintext p = constant(3.0, 2);
  struct Case
  {
    int n;
    std::string expected;
  };
  std::string every = "coefsCRT:\n  coefCRT[0]=3145728\n";
  for (int i = 1; i < 2 * SLOTS; ++i)
    every += "  coefCRT[" + std::to_string(i) + "]=0\n";
  // The number is how many leading coefficients are printed before the gap. With 31 of 32 only the
  // last one remains, and as that is printed anyway there is no gap. The literal 31 depends on
  // SLOTS being 16.
  const std::vector<Case> cases = {
    {-1, every},
    {2 * SLOTS, every},
    {2 * SLOTS - 1, every},  // the last coefficient is never left out
    {0, "coefsCRT:\n ... \n  coefCRT[31]=0\n"},
    {2, "coefsCRT:\n  coefCRT[0]=3145728\n  coefCRT[1]=0\n ... \n  coefCRT[31]=0\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    p.printLongCoefs(c.n, out);
    EXPECT_EQ(out.str(), c.expected) << c.n;
  }
}

TEST_F(SealCkksPlaintextTest, DebugPrintPlaintext)
{
  PrintOptionsGuard guard;
  const SealCkksPlaintext p = constant(-2.0, 1);
  const auto report = [&](Verbosity verbosity) {
    std::ostringstream out;
    SealCkksPlaintext::debugPrintPlaintext(nominal->getCkksEncoder(), *nominal, p.getPlaintext(), "t",
                                           verbosity, out);
    return out.str();
  };
  EXPECT_EQ(report(VERBOSITY_REGULAR), "");

  const std::string detailed = report(VERBOSITY_DETAILED);
  EXPECT_TRUE(contains(detailed, "SEAL-CKKS-SDK Context")) << detailed;
  // The maximum is taken without the sign, and the mean runs over all 32 coefficients: 2097152 /
  // 32 = 65536.
  EXPECT_TRUE(contains(detailed, "max  coef                    : 2097152\n"
                                 "mean coef                    : 65536\n"
                                 "coefs (pre-NTT):\n"))
      << detailed;
  const std::vector<uint64_t> moduli = *nominal->getModulusChain();
  // The two rows are the two primes; their residues differ, so both are printed, while the 31 zero
  // coefficients share one line.
  EXPECT_TRUE(contains(detailed, "  coef[0]=" + std::to_string(moduli[0] - 2097152) + ", " +
                                     std::to_string(moduli[1] - 2097152) + "\n  coef[1-31]=0\n"))
      << detailed;
  EXPECT_FALSE(contains(detailed, "post remod coefs:"));

  getPrintOptions().numPrintedElements = 2;
  const std::string extra = report(VERBOSITY_EXTRA_DETAILED);
  // A constant polynomial has the same value at each evaluation point, so after the NTT all 32
  // entries fall into a single range.
  EXPECT_TRUE(contains(extra, "coefs (post-NTT):\n  coef[0-31]=")) << extra;
  EXPECT_TRUE(contains(extra, "post remod coefs:\n <-2097152=-2097152+-1q>\n <0=0+0q>\n:\n <0=0+0q>\n"
                              "\nmax abs(m)  :1\n" +
                                  std::string(66, '-') + "\n"))
      << extra;
  EXPECT_FALSE(contains(extra, "ERROR:"));
}

TEST_F(SealCkksPlaintextTest, DebugPrint)
{
  // 3 * 2^20 = 3145728 is the first coefficient expected below.
  const SealCkksPlaintext p = constant(3.0, 1);
  std::ostringstream detailed;
  p.debugPrint("T", VERBOSITY_DETAILED, detailed);
  const std::string text = detailed.str();
  for (const std::string& line :
       {std::string("SEAL-CKKS Plaintext T:"), std::string("chain index        : 1\n"),
        std::string("max value          : 3\n"), std::string("=2^20\n"),
        std::string("slots              : 16\n"), std::string("coefs (pre-NTT):\n"),
        std::string("coefsCRT:\n  coefCRT[0]=3145728\n")})
    EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
  EXPECT_FALSE(contains(text, "coeff_count"));

  std::ostringstream extra;
  p.debugPrint("T", VERBOSITY_EXTRA_DETAILED, extra);
  // 64 is 32 coefficients for each of the two primes at chain index 1.
  EXPECT_TRUE(contains(extra.str(), "is_ntt_form : 1\ncoeff_count        : 64\ndata_.size         : 64\n"))
      << extra.str();

  std::ostringstream regular;
  p.debugPrint("T", VERBOSITY_REGULAR, regular);
  // At this verbosity only the general tile summary is printed, without the SEAL details.
  EXPECT_FALSE(contains(regular.str(), "SEAL-CKKS Plaintext"));
  EXPECT_TRUE(contains(regular.str(), "PTile")) << regular.str();
}

} // namespace
} // namespace vostrine
