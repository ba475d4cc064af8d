/*
 * Evaluates a Chebyshev series on an encrypted input with few ciphertext multiplications. sp0
 * picks the split and fills babySteps, giantSteps and correctionTerms from the input; sp1 then
 * divides the coefficient vector in the clear, calls itself on the two resulting polynomials and
 * combines their encryptions with those shared tiles. Since sp1 reads the prepared tiles without
 * changing them, one precompute can serve several eval calls. Preparation must come first, and the
 * degree it was given bounds what sp1 can take.
 */
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// Cut-off for sp1_eval: a term whose coefficient is no larger than this in size is dropped, which
// saves its multiplication.
constexpr long double NEGLIGIBLE = 1e-15L;

// 2 * t without rescale, by a scale-1 plaintext.
CTile doubled(const SealBootstrapUtils& utils, const CTile& t)
{
  CTile result = t;
  result.multiplyPlainRaw(utils.encode(2, t.getChainIndex(), 1.0));
  return result;
}

} // namespace

PatersonStockmeyerChHe::PatersonStockmeyerChHe(const HeContext& he, const SealBootstrapUtils& utils)
    : he(he), utils(utils)
{}

int PatersonStockmeyerChHe::precompute(int n, const CTile& x)
{
  m = sp0(n - 1, x);
  numCoefs = n;
  return m;
}

CTile PatersonStockmeyerChHe::eval(const Coefs& coefs) const
{
  if (static_cast<int>(coefs.size()) != numCoefs)
    throw std::runtime_error(
      "number of coefficients is different from the value declared in precompute method.");
  return sp1(coefs, m);
}

// Replaces the prepared tiles and k but leaves m and numCoefs as they were, so the one-argument
// eval needs a new precompute afterwards.
CTile PatersonStockmeyerChHe::eval(const Coefs& coefs, const CTile& x)
{
  const int levels = sp0(static_cast<int>(coefs.size()) - 1, x);
  return sp1(coefs, levels);
}

int PatersonStockmeyerChHe::sp0(int d, const CTile& x)
{
  chainIndex = x.getChainIndex();
  scale = x.getScale();
  // k near sqrt(d / 2) balances baby against giant steps, and levels is the smallest number with
  // (2^levels - 1) * k >= d. For d = 13 the integer half is 6, k = round(2.45) = 2, ratio = 7.5
  // and levels = 3; 7 * 2 = 14 covers degree 13.
  k = d < 2 ? 1 : static_cast<int>(std::round(std::sqrt(static_cast<double>(d / 2))));
  const long double ratio = static_cast<long double>(d) / k + 1;
  const int levels = static_cast<int>(std::ceil(std::log2(ratio)));
  CTile one(he);
  Encoder(he).encrypt(one, utils.encode(1, chainIndex, scale));
  // The order matters: calculateGs starts from babySteps.back(), which is T_k once calculateBs has
  // run.
  calculateBs(x, k, one);
  calculateGs(levels, one);
  return levels;
}

// T_(a+b) = 2 T_a T_b - T_|a-b| with a the largest power of two below i.
void PatersonStockmeyerChHe::calculateBs(const CTile& x, int kBound, const CTile& one)
{
  babySteps.clear();
  babySteps.push_back(one);
  std::vector<CTile> t{one, x};
  int e = 1;
  for (int i = 2; i <= kBound; ++i) {
    babySteps.push_back(t[i - 1]);
    CTile g = doubled(utils, t[e]);
    g.multiply(t[i - e]);
    // At i = 2e the subtracted term is T_0 = 1, so a plaintext does. For i = 4, e = 2 this gives 2
    // T_2 T_2 - 1; for i = 3, e = 2 it is 2 T_2 T_1 - T_1.
    if (i == 2 * e)
      g.subPlain(utils.encode(1, g.getChainIndex(), g.getScale()));
    else
      g.sub(t[2 * e - i]);
    t.push_back(std::move(g));
    if ((i & (i - 1)) == 0)
      e = i;
  }
  babySteps.push_back(t[kBound]);
}

// Leaves T_(2^l k) in giantSteps[l] and T_((2^l - 1) k) in correctionTerms[l]; sp1 relies on both
// indexings.
void PatersonStockmeyerChHe::calculateGs(int levels, const CTile& one)
{
  const CTile& tk = babySteps.back();
  giantSteps.clear();
  giantSteps.push_back(tk);
  CTile c = tk;
  correctionTerms.clear();
  correctionTerms.push_back(one);
  CTile a = one;
  for (int l = 0; l < levels; ++l) {
    if (l == 0) {
      a = tk;
      a.setChainIndex(a.getChainIndex() - 1);
    } else {
      // c is still T_(2^l k) here, so 2 a c = T_((2^(l+1) - 1) k) + T_k, and subtracting tk leaves
      // the next term. With k = 2 the terms run T_2, T_6, T_14. Doubling c before this step would
      // break the identity.
      CTile next = doubled(utils, a);
      next.multiply(c);
      next.sub(tk);
      a = std::move(next);
    }
    correctionTerms.push_back(a);
    CTile square = doubled(utils, c);
    square.multiply(c);
    square.subPlainRaw(utils.encode(1, square.getChainIndex(), square.getScale()));
    c = std::move(square);
    giantSteps.push_back(c);
  }
}

PatersonStockmeyerChHe::Coefs PatersonStockmeyerChHe::add_coef(const Coefs& v,
                                                               int index,
                                                               long double value)
{
  Coefs result = v;
  if (index >= static_cast<int>(result.size()))
    result.resize(index + 1, 0.0L);
  result[index] += value;
  return result;
}

// T_t T_j = (T_(t+j) + T_|t-j|) / 2.
std::pair<PatersonStockmeyerChHe::Coefs, PatersonStockmeyerChHe::Coefs>
PatersonStockmeyerChHe::t_div(const Coefs& a, const Coefs& b)
{
  const int la = static_cast<int>(a.size());
  const int lb = static_cast<int>(b.size());
  if (lb < 1)
    throw std::invalid_argument("t_div: empty divisor");
  Coefs quotient(std::max(0, la - lb + 1), 0.0L);
  Coefs r = a;
  while (static_cast<int>(r.size()) >= lb) {
    const int length = static_cast<int>(r.size());
    const int t = length - lb;
    const long double h = r[length - 1];
    // For t > 0 half of the product lands on the top degree, hence the factor 2; with t = 0 or a
    // constant divisor both halves meet on one entry. T_3 divided by T_2: t = 1, qt = 2, r[3]
    // becomes 0 and r[1] becomes -1, so T_3 = 2 T_1 T_2 - T_1. The last entry of b must not be
    // zero.
    const long double qt = (lb == 1 || t == 0) ? h / b[lb - 1] : 2 * h / b[lb - 1];
    quotient[t] = qt;
    for (int j = 0; j < lb; ++j) {
      r[t + j] -= qt * b[j] / 2;
      r[std::abs(t - j)] -= qt * b[j] / 2;
    }
    r.pop_back();
  }
  r.resize(lb - 1, 0.0L);
  return {quotient, r};
}

CTile PatersonStockmeyerChHe::sp1(const Coefs& p, int level) const
{
  if (p.size() == 1)
    throw std::runtime_error("unexpected call to sp1 with a constant polynomial. Need to call "
                             "sp1_deg0 instead in this case.");
  if (level < 1 || level >= static_cast<int>(giantSteps.size()) ||
      level >= static_cast<int>(correctionTerms.size()))
    throw std::runtime_error("sp1: level " + std::to_string(level) + " is not prepared");
  const int half = (1 << (level - 1)) * k;
  // Adding T_((2^level - 1) k) fixes the degree of the quotient q. Then p1 = T_half q + r, and
  // dividing r - T_((2^(level-1) - 1) k) by q gives c and s, so p1 = (T_half + c) q + r3. With k =
  // 2, level 3: half = 8, T_14 is added, and q and r3 both have degree 6, which fits level 2.
  const Coefs p1 = add_coef(p, ((1 << level) - 1) * k, 1);
  Coefs divisor(half + 1, 0.0L);
  divisor.back() = 1;
  const auto [q, r] = t_div(p1, divisor);
  const Coefs r2 = add_coef(r, ((1 << (level - 1)) - 1) * k, -1);
  const auto [c, s] = t_div(r2, q);

  CTile evaluated(he);
  PTile constant(he);
  bool flag = true;
  sp1_eval(c, level, evaluated, constant, flag);
  const Coefs r3 = add_coef(s, ((1 << (level - 1)) - 1) * k, 1);

  CTile a = giantSteps[level - 1];
  // An empty tile with flag still true means that c vanished altogether, and T_half stands alone.
  if (evaluated.isEmpty()) {
    if (!flag)
      a.addPlain(constant);
  } else {
    a.add(evaluated);
  }
  // At level 1 both q and r3 are single constants, which ends the recursion. The second plaintext
  // is encoded after the multiplication because it needs the chain index and scale a has by then.
  if (level == 1) {
    a.multiplyPlain(sp1_deg0(q, a.getChainIndex(), a.getScale()));
    a.addPlain(sp1_deg0(r3, a.getChainIndex(), a.getScale()));
  } else {
    std::vector<CTile> parts(2, CTile(he));
    auto evalPart = [&, &quotient = q](int i) { parts[i] = sp1(i == 0 ? quotient : r3, level - 1); };
    // Level 3 splits its two halves over threads; each task writes its own entry of parts, so no
    // lock is needed.
    if (level == 3) {
      parallelFor(2, evalPart);
    } else {
      evalPart(0);
      evalPart(1);
    }
    a.multiply(parts[0]);
    a.add(parts[1]);
  }
  // Takes back the T_((2^level - 1) k) added to p at the start.
  a.sub(correctionTerms[level]);
  return a;
}

void PatersonStockmeyerChHe::sp1_eval(const Coefs& c,
                                      int level,
                                      CTile& result,
                                      PTile& constant,
                                      bool& flag) const
{
  flag = true;
  for (size_t i = 0; i < c.size(); ++i) {
    // Written as a negated comparison, so a NaN coefficient is skipped too.
    if (!(std::abs(c[i]) > NEGLIGIBLE))
      continue;
    const double value = static_cast<double>(c[i]);
    if (i > 0) {
      CTile t = babySteps.at(i);
      t.multiplyPlain(utils.encode(value, t.getChainIndex(), t.getScale()));
      if (!result.isEmpty()) {
        result.add(t);
      } else if (flag) {
        result = std::move(t);
      } else {
        result = std::move(t);
        result.addPlain(constant);
        flag = true;
      }
    } else if (result.isEmpty()) {
      // With no tile to add to yet, the constant waits as a plaintext, encoded to fit the giant
      // step that sp1 adds it to when no other term follows.
      const CTile& giant = giantSteps[level - 1];
      constant = utils.encode(value, giant.getChainIndex(), giant.getScale());
      flag = false;
    } else {
      result.addPlain(utils.encode(value, result.getChainIndex(), result.getScale()));
    }
  }
}

PTile PatersonStockmeyerChHe::sp1_deg0(const Coefs& v, int ci, double s) const
{
  if (v.size() != 1)
    throw std::runtime_error(
      "sp1_deg0 can only be called with a polynomial of degree 0, and got degree = " +
      std::to_string(static_cast<long>(v.size()) - 1));
  return utils.encode(static_cast<double>(v[0]), ci, s);
}

} // namespace vostrine
