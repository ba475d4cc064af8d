// Coefficient views of SealCkksPlaintext: residues before and after the
// inverse NTT, and their composition into big signed integers.

#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/PrintOptions.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

/// The level of an NTT-form plaintext, with its data size checked.
std::shared_ptr<const seal::SEALContext::ContextData> levelOf(const seal::SEALContext& context,
                                                             const seal::Plaintext& plaintext)
{
  // A plaintext in coefficient form carries the zero parms_id, for which the context holds no
  // level, so the null test rejects it along with parameters the context does not know.
  auto level = context.get_context_data(plaintext.parms_id());
  if (!level)
    throw std::invalid_argument("SealCkksPlaintext: plaintext is not in NTT form at a level of the context");
  // RNS form keeps one word per coefficient and prime: degree 8192 with 3 primes makes 24576
  // words.
  const size_t words =
      level->parms().poly_modulus_degree() * level->parms().coeff_modulus().size();
  // inverseNttWords copies this many words through a raw pointer, so a buffer of another size has
  // to be stopped here.
  if (plaintext.dyn_array().size() != words)
    throw std::invalid_argument("SealCkksPlaintext: plaintext data does not match its level");
  return level;
}

/// The plaintext's words after the inverse NTT of each prime's block.
std::shared_ptr<uint64_t[]> inverseNttWords(const seal::SEALContext::ContextData& level,
                                            const seal::Plaintext& plaintext)
{
  const size_t n = level.parms().poly_modulus_degree();
  const size_t primes = level.parms().coeff_modulus().size();
  // The transform works in place, so it runs on a copy and leaves the plaintext in NTT form.
  seal::DynArray<uint64_t> scratch(n * primes, seal::MemoryManager::GetPool());
  std::copy_n(plaintext.data(), n * primes, scratch.begin());
  // Block j holds the residues modulo prime j in words j * n to j * n + n - 1, and has to be
  // paired with the table of that same prime.
  for (size_t j = 0; j < primes; ++j)
    seal::util::inverse_ntt_negacyclic_harvey(scratch.begin() + j * n, level.small_ntt_tables()[j]);
  return SealCkksPlaintext::getLongArray(scratch, static_cast<int>(plaintext.dyn_array().size()));
}

/// x - q when x lies above q / 2, as a signed value.
int64_t centred(uint64_t x, uint64_t q)
{
  // For q = 17 the half is 8, so 8 stays 8 and 9 becomes -8. Both casts need q below 2^63, which
  // SEAL's moduli satisfy.
  return x > q / 2 ? static_cast<int64_t>(x) - static_cast<int64_t>(q) : static_cast<int64_t>(x);
}

/// The words of coefficient i across the rows, repeated words run-length coded.
void printRow(const uint64_t* a, size_t count, size_t rows, size_t i, std::ostream& out)
{
  // With one row per prime, the words 5, 5, 7 of a column print as "5*2, 7".
  size_t r = 0;
  while (r < rows) {
    const uint64_t value = a[r * count + i];
    size_t run = 1;
    // The bound is tested first, so the lookahead never reads past the last row.
    while (r + run < rows && a[(r + run) * count + i] == value)
      ++run;
    if (r > 0)
      out << ", ";
    out << value;
    if (run >= 2)
      out << "*" << run;
    r += run;
  }
}

/// The printing filter of the coefficient listings: the first h indexes and
/// the last one, with a ":" line where the gap starts (h = -1: every index).
bool printIndex(size_t i, size_t count, int h, std::ostream& out)
{
  // With h = 2 and count = 6 this prints 0 and 1, writes ":" at 2, skips 2 to 4 and prints 5.
  // Because of that side effect, callers ask once per index, in ascending order.
  if (h == -1)
    return true;
  if (i == static_cast<size_t>(h))
    out << ":" << std::endl;
  return !(i >= static_cast<size_t>(h) && i + 1 < count);
}

} // namespace

// Recursive Euclid giving g = gcd(a, b) and factors with a * x + b * y = g. For a = 3, b = 5 it
// yields x = 2, y = -1, since 6 - 5 = 1. The factors can be negative.
void SealCkksPlaintext::gcd_extended(const cpp_int& a,
                                     const cpp_int& b,
                                     cpp_int& g,
                                     cpp_int& x,
                                     cpp_int& y)
{
  if (a == 0) {
    g = b;
    x = 0;
    y = 1;
    return;
  }
  cpp_int x1;
  cpp_int y1;
  // The remainder shrinks at each step until it is 0, and g passes up unchanged.
  gcd_extended(b % a, a, g, x1, y1);
  // Substituting b % a = b - (b / a) * a into (b % a) * x1 + a * y1 = g and collecting the factors
  // of a and b gives these two lines.
  x = y1 - (b / a) * x1;
  y = x1;
}

// Chinese remainder composition, centred around zero. Residues {2, 3} for moduli {3, 5} give the
// terms 2 * 5 * -1 and 3 * 3 * 2, so the sum is 8; that exceeds 15 / 2 = 7 and becomes -7. The
// moduli must be pairwise coprime, or the inverses below do not exist.
SealCkksPlaintext::cpp_int SealCkksPlaintext::crt(const std::vector<uint64_t>& residues,
                                                  const std::vector<uint64_t>& moduli)
{
  // Fewer residues than moduli are fine: only the leading moduli are used, so a plaintext with
  // fewer primes can be passed with a longer chain. No residues at all give 0.
  if (residues.size() > moduli.size())
    throw std::invalid_argument("SealCkksPlaintext::crt - more residues than moduli");
  cpp_int product = 1;
  for (size_t j = 0; j < residues.size(); ++j) {
    // A zero would make the product zero and the division in the next loop fail.
    if (moduli[j] == 0)
      throw std::invalid_argument("SealCkksPlaintext::crt - a modulus is zero");
    product *= moduli[j];
  }
  cpp_int sum = 0;
  for (size_t j = 0; j < residues.size(); ++j) {
    const cpp_int others = product / moduli[j];
    cpp_int g;
    cpp_int inverse;
    cpp_int unused;
    // others * inverse is 1 modulo moduli[j] and 0 modulo the other moduli, so each term of the
    // sum affects just its own residue.
    gcd_extended(others, cpp_int(moduli[j]), g, inverse, unused);
    sum += cpp_int(residues[j]) * others * inverse;
  }
  // The remainder takes the sign of the sum, which is negative when negative inverses dominate,
  // hence the correction that follows.
  cpp_int r = sum % product;
  if (r < 0)
    r += product;
  if (r > product / 2)
    r -= product;
  return r;
}

// Turns the prime-by-prime layout into one residue vector per coefficient, the shape crt expects:
// with n = 4, coefs[1][2] is word 2 * 4 + 1 = 9.
std::vector<std::vector<uint64_t>> SealCkksPlaintext::getCoefsCRT(
    std::shared_ptr<seal::SEALContext> context,
    seal::Plaintext plaintext)
{
  if (!context)
    throw std::invalid_argument("SealCkksPlaintext::getCoefsCRT - no SEAL context");
  auto level = levelOf(*context, plaintext);
  const size_t n = level->parms().poly_modulus_degree();
  const size_t primes = level->parms().coeff_modulus().size();
  const std::shared_ptr<uint64_t[]> words = inverseNttWords(*level, plaintext);
  std::vector<std::vector<uint64_t>> coefs(n, std::vector<uint64_t>(primes));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < primes; ++j)
      coefs[i][j] = words[j * n + i];
  return coefs;
}

// A negative n, or one not below the count, lists everything. For 8 coefficients, n = 3 prints 0
// to 2, the gap marker and 7, while n = 7 prints all eight without a marker.
void SealCkksPlaintext::printLongCoefs(int n, std::ostream& out) const
{
  const std::shared_ptr<std::vector<uint64_t>> moduli = heContext.getModulusChain();
  const std::vector<std::vector<uint64_t>> coefs =
      getCoefsCRT(heContext.getSealContextPtr(), getPlaintext());
  const size_t count = coefs.size();
  out << "coefsCRT:" << std::endl;
  const size_t shown = (n >= 0 && static_cast<size_t>(n) < count) ? n : count;
  for (size_t i = 0; i < shown; ++i)
    out << "  coefCRT[" << i << "]=" << crt(coefs[i], *moduli) << std::endl;
  // The last coefficient always appears, after a gap marker when one is left out.
  if (shown + 1 < count)
    out << " ... " << std::endl;
  if (shown < count)
    out << "  coefCRT[" << count - 1 << "]=" << crt(coefs[count - 1], *moduli) << std::endl;
}

// Copies the first n words into an array that no longer depends on data or its memory pool.
std::shared_ptr<uint64_t[]> SealCkksPlaintext::getLongArray(const seal::DynArray<uint64_t>& data,
                                                            int n)
{
  // Tested before the size comparison, where a negative n cast to size_t would pass for a huge
  // count and raise the wrong exception.
  if (n < 0)
    throw std::bad_array_new_length();
  if (static_cast<size_t>(n) > data.size())
    throw std::out_of_range("SealCkksPlaintext::getLongArray - more words than the data holds");
  std::shared_ptr<uint64_t[]> words(new uint64_t[n]);
  std::copy_n(data.cbegin(), n, words.get());
  return words;
}

// This pointer type carries no length, so the caller has to guarantee that n words are there.
std::shared_ptr<uint64_t[]> SealCkksPlaintext::getLongArray(const seal::util::Pointer<uint64_t>& data,
                                                            int n)
{
  if (n < 0)
    throw std::bad_array_new_length();
  std::shared_ptr<uint64_t[]> words(new uint64_t[n]);
  std::copy_n(data.get(), n, words.get());
  return words;
}

// Compares within each row only: rows {4, 4} and {9, 9} count as equal. That is what lets
// debugPrintArray show one column for all of them.
bool SealCkksPlaintext::equalCoefs(std::shared_ptr<uint64_t[]> a, size_t count, size_t rows)
{
  for (size_t r = 0; r < rows; ++r) {
    const uint64_t* row = a.get() + r * count;
    if (!std::all_of(row, row + count, [&](uint64_t w) { return w == row[0]; }))
      return false;
  }
  return true;
}

bool SealCkksPlaintext::constCoefs(std::shared_ptr<uint64_t[]> a, size_t count, size_t rows)
{
  // Below two words per row there is nothing after the first to test, and for count 0 the range
  // from row + 1 to row + count would be invalid.
  for (size_t r = 0; r < rows && count > 1; ++r) {
    const uint64_t* row = a.get() + r * count;
    if (!std::all_of(row + 1, row + count, [](uint64_t w) { return w == 0; }))
      return false;
  }
  return true;
}

void SealCkksPlaintext::debugPrintArray(std::shared_ptr<uint64_t[]> a,
                                        size_t count,
                                        size_t rows,
                                        std::ostream& out)
{
  // An empty array has no last index; count - 1 would wrap around.
  if (count == 0)
    return;
  const bool equal = equalCoefs(a, count, rows);
  const bool constant = constCoefs(a, count, rows);
  const int h = getPrintOptions().numPrintedElements;
  for (size_t i = 0; i < count; ++i) {
    if (!printIndex(i, count, h, out))
      continue;
    if (equal)
      out << "  coef[0-" << count - 1 << "]=";
    else
      out << "  coef[" << i << "]=";
    printRow(a.get(), count, rows, i, out);
    out << std::endl;
    // All columns are alike, so the first one printed stands for the whole range.
    if (equal)
      return;
    // A single coefficient never gets here, as equalCoefs holds for it, so the range starting at 1
    // is not empty.
    if (constant) {
      out << "  coef[1-" << count - 1 << "]=0" << std::endl;
      return;
    }
  }
}

// Composes each coefficient from its residues modulo q_0 and q_1 and checks
// the composition against every prime: a coefficient that does not fit in
// q_0 * q_1 shows up as an error line.
void SealCkksPlaintext::printTwoPrimeCheck(const std::vector<std::vector<uint64_t>>& coefs,
                                           const std::vector<seal::Modulus>& primes,
                                           std::ostream& out)
{
  // Both primes[1] and the second residue of each coefficient are read unconditionally; the caller
  // makes sure that there are two primes.
  const uint64_t q0 = primes[0].value();
  const uint64_t q1 = primes[1].value();
  out << "post remod coefs:" << std::endl;
  uint64_t inverse = 0;
  // The operand has to be reduced first, because SEAL expects it below the modulus.
  seal::util::try_invert_uint_mod(q0 % q1, q1, inverse);
  const int h = getPrintOptions().numPrintedElements;
  // Stays -1 when there are no coefficients.
  int64_t maxW = -1;
  for (size_t i = 0; i < coefs.size(); ++i) {
    const uint64_t a0 = coefs[i][0];
    const uint64_t a1 = coefs[i][1];
    // Solves a0 + w * q0 = a1 modulo q1 for w; adding q1 keeps the unsigned subtraction from
    // wrapping. With q0 = 5, q1 = 7 and residues 3 and 5, the difference is 2, the inverse 3 and
    // the product 6, centred to w = -1. The value is then 3 - 5 = -2, which has the residues 3 and
    // 5 again.
    const uint64_t difference = (a1 % q1 + q1 - a0 % q1) % q1;
    const auto product = static_cast<uint64_t>(
        static_cast<unsigned __int128>(difference) * inverse % q1);
    const int64_t w = centred(product, q1);
    // Updated ahead of the print filter, so the maximum covers the coefficients that are not
    // listed too.
    maxW = std::max<int64_t>(maxW, std::llabs(w));
    if (!printIndex(i, coefs.size(), h, out))
      continue;
    // Wraps like the 64-bit arithmetic it shows.
    const auto v = static_cast<int64_t>(a0 + static_cast<uint64_t>(w) * q0);
    out << " <" << v << "=" << centred(a0, q0) << "+" << w << "q>" << std::endl;
    for (size_t j = 0; j < primes.size(); ++j) {
      const auto q = static_cast<int64_t>(primes[j].value());
      // The % of a negative value is negative or zero: -2 % 5 is -2, and adding 5 before reducing
      // again gives the residue 3.
      const int64_t e = ((v % q) + q) % q;
      if (static_cast<uint64_t>(e) != coefs[i][j]) {
        out << std::endl << "ERROR:" << std::endl;
        out << e << " = " << v << " % " << q << " => " << "[" << j << "]" << e << "/"
            << coefs[i][j] << std::endl;
      }
    }
  }
  out << std::endl << "max abs(m)  :" << maxW << std::endl;
  out << std::string(66, '-') << std::endl;
}

void SealCkksPlaintext::debugPrintPlaintext(const seal::CKKSEncoder& /*encoder*/,
                                            const SealCkksContext& context,
                                            seal::Plaintext plaintext,
                                            const std::string& /*title*/,
                                            Verbosity verbosity,
                                            std::ostream& out)
{
  if (verbosity < VERBOSITY_DETAILED)
    return;
  context.debugPrint("", verbosity, out);
  auto level = levelOf(context.getSealContext(), plaintext);
  const size_t n = level->parms().poly_modulus_degree();
  const std::vector<seal::Modulus>& primes = level->parms().coeff_modulus();
  const std::shared_ptr<uint64_t[]> inverse = inverseNttWords(*level, plaintext);

  // The statistics read just the first n words, the residues modulo the first prime. They equal
  // the true coefficient magnitudes only while these stay within q0 / 2.
  const uint64_t q0 = primes[0].value();
  int64_t maxCoef = 0;
  // Wide enough for N coefficients of up to 63 bits.
  __int128 sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t magnitude = std::llabs(centred(inverse[i], q0));
    sum += magnitude;
    maxCoef = std::max(maxCoef, magnitude);
  }
  out << "max  coef                    : " << maxCoef << std::endl;
  // Integer division drops the fraction: magnitudes 1, 2, 2, 2 give 7 / 4 = 1.
  out << "mean coef                    : " << static_cast<int64_t>(sum / static_cast<__int128>(n))
      << std::endl;

  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    // These are the words as the plaintext stores them, without the inverse transform.
    out << "coefs (post-NTT):" << std::endl;
    debugPrintArray(getLongArray(plaintext.dyn_array(), static_cast<int>(plaintext.dyn_array().size())),
                    n, primes.size(), out);
  }
  out << "coefs (pre-NTT):" << std::endl;
  debugPrintArray(inverse, n, primes.size(), out);
  if (verbosity >= VERBOSITY_EXTRA_DETAILED && primes.size() >= 2)
    printTwoPrimeCheck(getCoefsCRT(context.getSealContextPtr(), plaintext), primes, out);
}

} // namespace vostrine
