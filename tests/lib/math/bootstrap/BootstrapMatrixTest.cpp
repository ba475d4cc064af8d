/*
 * Checks the dense side of the slot transform: the entries of the functional matrices, their
 * reading order, and the product of an encoded matrix with a ciphertext. A matrix is switched to
 * diagonal order, encoded into one plaintext per diagonal, and multiplied with a ciphertext at the
 * same chain index. Expected values come from the plain entries, and captured console text shows
 * warnings and how the work is split into jobs.
 */
#include "BootstrapTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/bootstrap/seal/DecodingMatrix.h"
#include "math/bootstrap/seal/DecodingRealsMatrix.h"
#include "math/bootstrap/seal/EncodingMatrix.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vostrine {
namespace {

using bstest::configWith;
using testing::messageOf;
using ::testing::HasSubstr;
using Values = std::vector<std::complex<double>>;

class BootstrapMatrixTest : public ::testing::Test
{
protected:
  bstest::ScopedWorkDir workDir;
  std::shared_ptr<bstest::RemodMockupContext> he =
    bstest::bootstrapContext<bstest::RemodMockupContext>();
  SealBootstrapUtils utils{*he, configWith(true, true)};
  Encoder encoder{*he};

  CTile encrypt(const Values& values, int ci) const
  {
    CTile c(*he);
    encoder.encodeEncrypt(c, values, ci);
    return c;
  }
};

TEST_F(BootstrapMatrixTest, BitReversal)
{
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(1, 8), 4);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(6, 8), 3);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(5, 8), 5);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(5, 1), 0);
  // 12 is not a power of two; the index is reversed over 3 bits, log2(12) rounded down, so 001
  // becomes 100 = 4.
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(1, 12), 4);
}

TEST_F(BootstrapMatrixTest, EntriesWindowsAndDiagonalOrder)
{
  const int n = bstest::SLOTS;
  EncodingMatrix encoding(utils);
  // Moving the row by 2n and the column by 4n lands on the same entry. Column 5 uses -row as the
  // second zeta argument, and column n + 5 uses +row.
  EXPECT_EQ(encoding.getter(3, 5), encoding.getter(3 + 2 * n, 5 + 4 * n));
  EXPECT_EQ(encoding.getter(3, 5), utils.getInvPolyDegree() * utils.zeta(5, -3));
  EXPECT_EQ(encoding.getter(3, n + 5), utils.getInvPolyDegree() * utils.zeta(5, 3));

  DecodingMatrix decoding(utils);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { decoding.getter(n, 0); }),
            "decoding matrix is not defined below the first half");
  EXPECT_EQ(decoding.getter(2 * n, 0), utils.zeta(0, 0));

  DecodingRealsMatrix reals(utils);
  // Column 0 is a case of its own, the constant 1. Other columns c combine two terms, c and n - c:
  // with n = 16, column 3 uses 3 and 13.
  EXPECT_EQ(reals.getter(7, 0), std::complex<double>(1, 0));
  EXPECT_EQ(reals.getter(2, 3),
            utils.zeta(2, 3) - std::complex<double>(0, 1) * utils.zeta(2, n - 3));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { reals.getter(0, n); }),
            "decoding reals matrix is not defined beyond the first quarter");

  reals.setDiagonalOrder(true);
  EXPECT_EQ(reals.get(0, 5), reals.getter(5, 5));
  // In diagonal order get(k, j) reads row j, column (k + j) mod n: k = 3 and j = 14 give 17 mod 16
  // = 1. Bit reversal is applied after the wrap, turning column 1 into 8.
  EXPECT_EQ(reals.get(3, 14), reals.getter(14, (3 + 14) % n));
  reals.setBitReversedColumns(true);
  EXPECT_EQ(reals.get(3, 14), reals.getter(14, FunctionalMatrix::bitReverseIndex(1, n)));

  // A crop beyond the window warns and is applied.
  DecodingRealsMatrix small(utils);
  // Runs before the capture starts, so its output cannot mix with the warning compared below. Crop
  // bounds are inclusive: 0 to 3 makes 4 rows.
  small.crop(0, 0, 1, 1);
  testing::CoutCapture capture;
  small.crop(0, 0, 3, 3);
  EXPECT_EQ(capture.text(), "WARNING: crop extends previous matrix scope. \n"
                            "Was [0,0]-[1,1], and crop params are [0,0]-[3,3]\n");
  EXPECT_EQ(small.numRows(), 4);
  EXPECT_EQ(small.numCols(), 4);
}

TEST_F(BootstrapMatrixTest, AllRotationsAtAnyThreadCount)
{
  Values x(bstest::SLOTS);
  for (int j = 0; j < bstest::SLOTS; ++j)
    x[j] = {1.0 * j, -0.5 * j};
  const CTile c = encrypt(x, 10);
  for (int threads : {1, 3, 8}) {
    const bstest::ThreadCount count(threads);
    std::vector<CTile> rotations(bstest::SLOTS, CTile(*he));
    utils.getAllRotationsOf(c, rotations);
    for (int k = 0; k < bstest::SLOTS; ++k) {
      const Values rotated = encoder.decryptDecodeComplex(rotations[k]);
      // Rotation by k moves values towards lower slots: with k = 3, slot 14 holds x[1]. The
      // comparison is exact, whatever the thread count.
      for (int j = 0; j < bstest::SLOTS; ++j)
        ASSERT_EQ(rotated[j], x[(j + k) % bstest::SLOTS]) << threads << " " << k << " " << j;
    }
  }
}

TEST_F(BootstrapMatrixTest, ProductWithEncodedDiagonals)
{
  const int n = bstest::SLOTS;
  DecodingRealsMatrix m(utils);
  // Must be set before encoding, because the product takes element k of the vector as diagonal k.
  m.setDiagonalOrder(true);
  const auto diagonals = utils.getEncodedVectorsFromFunctionalMatrix(m, 12, 0.5, -1);
  ASSERT_EQ(diagonals->size(), static_cast<size_t>(n));
  EXPECT_EQ((*diagonals)[0].getChainIndex(), 12);

  Values x(n);
  for (int j = 0; j < n; ++j)
    x[j] = {std::sin(j + 0.5), 0.1 * j};
  const CTile product = utils.getMulCipherWithDiagonalizedMatrix(encrypt(x, 12), *diagonals);
  EXPECT_EQ(product.getChainIndex(), 12);
  Values expected(n);
  // getter is used here, not get, so the reference stays in plain row and column order despite
  // setDiagonalOrder.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      expected[r] += 0.5 * m.getter(r, c) * x[c];
  EXPECT_LT(bstest::maxDifference(encoder.decryptDecodeComplex(product), expected), 1e-13);

  // Diagonals at another chain index than the ciphertext are refused.
  testing::CoutCapture capture;
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { utils.getMulCipherWithDiagonalizedMatrix(encrypt(x, 11), *diagonals); }),
            "Unexpected chain-index");
  EXPECT_EQ(capture.text(), "Expecting chain-index = 12 and got 11.\n"
                            "May need to fix default enc/decodingChainIndex indices in "
                            "setEncodingMatrices().\n");
}

TEST_F(BootstrapMatrixTest, ProductsSplitIntoAtMostThirtyTwoJobs)
{
  struct Case
  {
    int slots;
    int diagonals;
    std::string line;
  };
  for (const Case& c : {Case{32, 20, "20: jobs=1, jobSize=20 : "},
                        Case{64, 64, "64: jobs=32, jobSize=2 : "}}) {
    auto context = bstest::bootstrapContext<bstest::RemodMockupContext>(c.slots);
    BootstrapConfig config = configWith(true, true);
    config.verbose = VERBOSITY_LOW;
    std::string text;
    {
      testing::CoutCapture capture;
      // Built under the capture, so its own messages land in the text too; the check therefore
      // looks for one line in it.
      const SealBootstrapUtils traced(*context, config);
      DecodingRealsMatrix m(traced);
      m.setDiagonalOrder(true);
      auto diagonals = traced.getEncodedVectorsFromFunctionalMatrix(m, 8, 1.0, -1);
      // Cuts 32 diagonals down to 20 in the first case and changes nothing in the second. The
      // product's value no longer matters, just how the diagonals are shared out: 64 over 32 jobs
      // makes 2 each.
      diagonals->resize(c.diagonals, PTile(*context));
      CTile x(*context);
      Encoder(*context).encodeEncrypt(x, 1.0, 8);
      traced.getMulCipherWithDiagonalizedMatrix(x, *diagonals);
      text = capture.text();
    }
    // The newlines on both sides make the match cover a whole line.
    EXPECT_THAT(text, HasSubstr("\n" + c.line + "\n")) << c.slots;
  }
}

} // namespace
} // namespace vostrine
