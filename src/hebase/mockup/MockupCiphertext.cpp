/*
 * Carries out CKKS-style ciphertext operations directly on complex slot values held in the clear.
 * An in-place operation with an operand checks it through checkedOperand, raises a counter,
 * rewrites the values in combine and reports their magnitudes to the context. The out-of-place
 * forms take the same checks and counts but write into a ciphertext obtained from newResult, so
 * this one keeps its values and chain index. The plain product and square forms end with a
 * rescale, which goes through setChainIndex and lowers the chain index by one, while their Raw
 * forms leave it alone. The context is held by reference, so it must outlive the ciphertexts made
 * for it.
 */
#include "hebase/mockup/MockupCiphertext.h"

#include "hebase/impl/BackendOperand.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vostrine {

namespace {

using LongComplex = std::complex<long double>;


/// The values f(0), f(1), ... as a forward range: a vector assigned from it
/// makes each value once (resize and a loop would write each twice, and a
/// loop of push_back checks the capacity at every value).
template <typename F>
class GeneratedValues
{
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = LongComplex;
  using difference_type = std::ptrdiff_t;
  using pointer = const LongComplex*;
  using reference = LongComplex;

  // Keeps the address of f, not a copy, so the callable must outlive the iterator and its copies.
  GeneratedValues(const F& f, size_t i) : f(&f), i(i) {}
  // Computes the value afresh at each dereference and returns it by value. Walking the range to
  // measure its length therefore calls f not once.
  LongComplex operator*() const { return (*f)(i); }
  GeneratedValues& operator++()
  {
    ++i;
    return *this;
  }
  GeneratedValues operator++(int)
  {
    GeneratedValues old = *this;
    ++i;
    return old;
  }
  // Compares positions alone, so it is meaningful just for two iterators over the same f.
  bool operator==(const GeneratedValues& other) const { return i == other.i; }

private:
  const F* f;
  size_t i;
};

/// values becomes f(0) .. f(count - 1).
template <typename F>
void assignGenerated(MockupCiphertext::Values& values, size_t count, const F& f)
{
  // Being forward iterators, the two ends let assign measure the distance first and allocate once.
  // f must not read from values itself, because assign may replace or overwrite that storage while
  // f is still being called.
  values.assign(GeneratedValues<F>(f, 0), GeneratedValues<F>(f, count));
}

// A device mismatch is a runtime_error, whereas differing sizes or chain indexes raise
// invalid_argument, so callers can tell the two apart.
void requireSameDevice(const Device& a, const Device& b)
{
  if (a != b)
    throw std::runtime_error("Operands are not in the same device (CPU / GPU).");
}

/// The sizes and chain indexes of two operands must agree (the devices are
/// compared first); otherKind names the other operand in the message.
void validateOperands(const MockupCiphertext& self,
                      const Device& otherDevice,
                      size_t otherSize,
                      int otherChainIndex,
                      const std::string& otherKind)
{
  requireSameDevice(self.getCurrentDevice(), otherDevice);
  // The sizes compared are the numbers of values held, not the slot count of the context. Two
  // empty operands agree with each other, while 8 values against 0 are refused.
  const size_t size = self.getValues().size();
  if (size != otherSize)
    throw std::invalid_argument("mismatching sizes. 'this' size: " + std::to_string(size) +
                                ", while 'other' size: " + std::to_string(otherSize));
  // A context that manages chain indexes itself accepts operands at different levels, so the
  // comparison below applies just where the caller has to align them.
  if (self.getHeContext().getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (self.getChainIndex() != otherChainIndex)
    throw std::invalid_argument("MockupCiphertext: mismatching chain indexes. This ciphertext: " +
                                std::to_string(self.getChainIndex()) + ", other " + otherKind +
                                ": " + std::to_string(otherChainIndex));
}

} // namespace

// Starts without values and at scale 1. The values arrive later through an operation, a load or
// setValues.
MockupCiphertext::MockupCiphertext(const MockupContext& he) : TrackingCiphertext(he), mockupHe(he)
{}

// src is a named reference and so an lvalue here, which makes the base part a copy. The moved-from
// object ends up with no values but still has its chain index, scale and device.
MockupCiphertext::MockupCiphertext(MockupCiphertext&& src) noexcept
    : TrackingCiphertext(src), values(std::move(src.values)), scale(src.scale),
      mockupHe(src.mockupHe)
{}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::doClone() const
{
  TimerSection section("MockupCiphertext::doClone");
  // Counted on the source, before the copy constructor duplicates the values. The clone refers to
  // the same context as the source.
  countCopy();
  return std::make_shared<MockupCiphertext>(*this);
}

// ----- Persistence -----

std::streamoff MockupCiphertext::save(std::ostream& out) const
{
  VostrineTimer timer("MockupCiphertext::save");
  return MockupSavedBody::save(*this, out, RunStats::cSave);
}

std::streamoff MockupCiphertext::load(std::istream& in)
{
  VostrineTimer timer("MockupCiphertext::load");
  return MockupSavedBody::load(*this, in, RunStats::cLoad);
}

// Assigns the fields directly because setChainIndex can only lower the index and would refuse a
// body with a higher one. Swapping vectors exchanges their storage without copying values, and
// nothing is reported to the seen maxima here.
void MockupCiphertext::swapBody(MockupSavedBody& body)
{
  std::swap(chainIndex, body.chainIndex);
  std::swap(scale, body.scale);
  std::swap(values, body.values);
}

// ----- Checks -----

void MockupCiphertext::validateSameDevice(const AbstractCiphertext& other) const
{
  requireSameDevice(getCurrentDevice(), other.getCurrentDevice());
}

void MockupCiphertext::validateSameDevice(const AbstractPlaintext& other) const
{
  requireSameDevice(getCurrentDevice(), other.getCurrentDevice());
}

void MockupCiphertext::validateCompatibility(const MockupCiphertext& other) const
{
  validateOperands(*this, other.getCurrentDevice(), other.values.size(), other.getChainIndex(),
                   "ciphertext");
}

void MockupCiphertext::validateCompatibility(const MockupPlaintext& other) const
{
  validateOperands(*this, other.getCurrentDevice(), other.rawVals.size(), other.getChainIndex(),
                   "plaintext");
}

// Settles the concrete type first, since the size and chain index comparison needs the mockup's
// own members, then the device, then sizes and chain index. Callers run it before counting or
// changing anything, so a refused operand leaves the values and the operation counter as they
// were.
const MockupCiphertext& MockupCiphertext::checkedOperand(const AbstractCiphertext& other) const
{
  const MockupCiphertext& mockup = backendOperand<const MockupCiphertext>(mockupHe, other);
  validateSameDevice(other);
  validateCompatibility(mockup);
  return mockup;
}

const MockupPlaintext& MockupCiphertext::checkedOperand(const AbstractPlaintext& other) const
{
  const MockupPlaintext& mockup = backendOperand<const MockupPlaintext>(mockupHe, other);
  validateSameDevice(other);
  validateCompatibility(mockup);
  return mockup;
}

// ----- Arithmetic -----

void MockupCiphertext::updateSeenValues() const
{
  // Passes getChainIndex() rather than the field, so a context without explicit chain indexes
  // receives -1. The context returns at once when it tracks no limits.
  mockupHe.updateSeenValues(values, getChainIndex());
}

// Requires operand to hold at least as many values as this ciphertext, because operand[i] is not
// range checked; the callers make sure of that. operand may be this ciphertext's own vector: slot
// i is read in full before it is written, and no later step reads it again.
template <typename Op>
void MockupCiphertext::combine(const Values& operand, Op op)
{
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = op(values[i], operand[i]);
  updateSeenValues();
}

// Uses two real products per value instead of a complex product, so no cross terms with a zero
// imaginary part enter the result. A factor of 3 turns 1+2i into 3+6i.
void MockupCiphertext::scaleValues(long double factor)
{
  for (LongComplex& v : values)
    v = LongComplex(v.real() * factor, v.imag() * factor);
  updateSeenValues();
}

void MockupCiphertext::add(const AbstractCiphertext& other)
{
  TimerSection section("MockupCiphertext::add");
  // Compared here ahead of addRaw, so a device mismatch is reported before the operand's type is
  // looked at. addRaw repeats the check because it can be called on its own.
  validateSameDevice(other);
  addRaw(other);
}

void MockupCiphertext::addRaw(const AbstractCiphertext& other)
{
  VostrineTimer timer("MockupCiphertext::addRaw");
  const MockupCiphertext& operand = checkedOperand(other);
  // Counted after the checks, so an operand that was refused is not counted as an addition.
  increaseOpCounter(RunStats::addRaw);
  combine(operand.values, std::plus<LongComplex>());
}

void MockupCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection section("MockupCiphertext::sub");
  validateSameDevice(other);
  subRaw(other);
}

void MockupCiphertext::subRaw(const AbstractCiphertext& other)
{
  VostrineTimer timer("MockupCiphertext::subRaw");
  const MockupCiphertext& operand = checkedOperand(other);
  increaseOpCounter(RunStats::subRaw);
  combine(operand.values, std::minus<LongComplex>());
}

// The product is reported twice: once by combine at the current chain index and again by
// setChainIndex at the lower one. With values 3 and 4 at index 5, 12 is reported at index 5, then
// the index becomes 4 and 12 is reported there as well. Rescaling has to come last for the first
// report to land on the index where the product was computed.
void MockupCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSection section("MockupCiphertext::multiply");
  validateSameDevice(other);
  multiplyRaw(other);
  relinearize();
  rescale();
}

void MockupCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  VostrineTimer timer("MockupCiphertext::multiplyRaw");
  const MockupCiphertext& operand = checkedOperand(other);
  increaseOpCounter(RunStats::multiplyRaw);
  combine(operand.values, std::multiplies<LongComplex>());
}

void MockupCiphertext::addPlain(const AbstractPlaintext& plain)
{
  TimerSection section("MockupCiphertext::addPlain");
  // No device check of its own is needed here, since addPlainRaw makes it through checkedOperand.
  addPlainRaw(plain);
}

void MockupCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  VostrineTimer timer("MockupCiphertext::addPlainRaw");
  const MockupPlaintext& operand = checkedOperand(plain);
  increaseOpCounter(RunStats::addPlainRaw);
  combine(operand.rawVals, std::plus<LongComplex>());
}

void MockupCiphertext::subPlain(const AbstractPlaintext& plain)
{
  TimerSection section("MockupCiphertext::subPlain");
  subPlainRaw(plain);
}

void MockupCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  VostrineTimer timer("MockupCiphertext::subPlainRaw");
  const MockupPlaintext& operand = checkedOperand(plain);
  increaseOpCounter(RunStats::subPlainRaw);
  combine(operand.rawVals, std::minus<LongComplex>());
}

void MockupCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  TimerSection section("MockupCiphertext::multiplyPlain");
  multiplyPlainRaw(plain);
  // A product with a plaintext does not enlarge a CKKS ciphertext, so there is no relinearization
  // between the product and the rescale.
  rescale();
}

void MockupCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  VostrineTimer timer("MockupCiphertext::multiplyPlainRaw");
  const MockupPlaintext& operand = checkedOperand(plain);
  increaseOpCounter(RunStats::multiplyPlainRaw);
  combine(operand.rawVals, std::multiplies<LongComplex>());
}

void MockupCiphertext::square()
{
  TimerSection section("MockupCiphertext::square");
  squareRaw();
  relinearize();
  rescale();
}

void MockupCiphertext::squareRaw()
{
  VostrineTimer timer("MockupCiphertext::squareRaw");
  increaseOpCounter(RunStats::squareRaw);
  // Passes the ciphertext's own values as the operand, which combine allows: {2, 3} becomes {4,
  // 9}. Size, device and chain index agree by nature, so checkedOperand is not called.
  combine(values, std::multiplies<LongComplex>());
}

void MockupCiphertext::multiplyScalar(int scalar)
{
  TimerSection section("MockupCiphertext::multiplyScalar(int)");
  increaseOpCounter(RunStats::multiplyPlainRaw);
  // An int of the usual 32 bits fits a long double exactly, so the factor itself brings in no
  // rounding.
  scaleValues(scalar);
}

// Turns each value by a quarter circle: 3+4i becomes -4+3i, and its magnitude stays 5. The chain
// index does not change, as no rescale follows.
void MockupCiphertext::multiplyImaginaryUnit()
{
  TimerSection section("MockupCiphertext::multiplyImaginaryUnit()");
  increaseOpCounter(RunStats::multiplyImaginaryUnit);
  const LongComplex unit(0, 1);
  for (LongComplex& v : values)
    v *= unit;
  updateSeenValues();
}

// Values in the clear have no extra ciphertext component to reduce, so the step leaves them alone
// and just records that a real scheme would have done this work.
void MockupCiphertext::relinearize()
{
  increaseOpCounter(RunStats::relinearize);
}

void MockupCiphertext::rescale()
{
  rescaleRaw();
}

// At chain index 3 this asks for 2; at 0 it asks for -1, which setChainIndex refuses with
// invalid_argument. Where chain indexes are not explicit, getChainIndex gives -1 and the request
// for -2 is ignored, because setChainIndex returns before its range check.
void MockupCiphertext::rescaleRaw()
{
  increaseOpCounter(RunStats::rescaleRaw);
  setChainIndex(getChainIndex() - 1);
}

void MockupCiphertext::conjugate()
{
  conjugateRaw();
}

// Flips the sign of the imaginary parts, so magnitudes stay the same, and so does the chain index.
void MockupCiphertext::conjugateRaw()
{
  VostrineTimer timer("MockupCiphertext::conjugate");
  for (LongComplex& v : values)
    v = std::conj(v);
  updateSeenValues();
}

void MockupCiphertext::negate()
{
  VostrineTimer timer("MockupCiphertext::negate");
  increaseOpCounter(RunStats::negate);
  for (LongComplex& v : values)
    v = -v;
  updateSeenValues();
}

void MockupCiphertext::rotate(int n)
{
  VostrineTimer timer("MockupCiphertext::rotate");
  // Counted with the offset as given, before wrapping, and even when there are no values to move.
  increaseRotationCounter(n);
  // Without this return the remainder below would divide by zero.
  if (values.empty())
    return;
  // Offsets of any size wrap around the values held.
  const int64_t size = static_cast<int64_t>(values.size());
  // The remainder of a negative n is negative or zero in C++, so size is added and the remainder
  // taken again to land in [0, size). With 4 values, n = -1 gives -1, then 3, and {a, b, c, d}
  // becomes {d, a, b, c}; n = 5 gives 1. Signed 64-bit arithmetic keeps a negative n from being
  // converted to a huge unsigned number.
  const int64_t left = ((static_cast<int64_t>(n) % size) + size) % size;
  // Moves values without altering them, so the largest magnitude is the same as before and no new
  // report to the context is made.
  std::rotate(values.begin(), values.begin() + left, values.end());
}

void MockupCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  VostrineTimer timer("MockupCiphertext::innerSum");
  addRotatedCopies(rot1, rot2, reverse);
}

// ----- Chain index and scale -----

void MockupCiphertext::setChainIndex(int ci)
{
  // Returning silently lets rescaleRaw run the same way on both kinds of context.
  if (!mockupHe.getTraits().getSupportsExplicitChainIndices())
    return;
  // With top index 7 and current index 5, a request for 6 is refused, 5 is accepted and changes no
  // index, and 3 lowers it. Raising is refused because levels used up in CKKS do not come back by
  // relabelling.
  if (ci < 0 || ci > mockupHe.getTopChainIndex() || ci > chainIndex)
    throw std::invalid_argument(
      "Given chain index is out of range or higher than current. Given CI= " +
      std::to_string(ci) + " current CI= " + std::to_string(chainIndex));
  // Must be set before updateSeenValues, which reads the index back through getChainIndex and
  // would otherwise report the values at the old level.
  chainIndex = ci;
  updateSeenValues();
  mockupHe.addChainIndex(ci);
}

int MockupCiphertext::getChainIndex() const
{
  return mockupHe.getTraits().getSupportsExplicitChainIndices() ? chainIndex : -1;
}

int MockupCiphertext::slotCount() const
{
  return mockupHe.slotCount();
}

void MockupCiphertext::multiplyByChangingScale(double factor)
{
  VostrineTimer timer("MockupCiphertext::multiplyByChangingScale");
  // Neither the chain index nor an operation counter changes here, unlike in multiplyPlain.
  scaleValues(factor);
}

// ----- Out-of-place forms -----

std::shared_ptr<MockupCiphertext> MockupCiphertext::newResult() const
{
  const std::shared_ptr<AbstractCiphertext> made = mockupHe.createAbstractCipher();
  std::shared_ptr<MockupCiphertext> result = std::dynamic_pointer_cast<MockupCiphertext>(made);
  // The cast gives null when the context's factory produces another class of ciphertext. Stopping
  // here keeps the assignments below from going through a null pointer.
  if (!result)
    throw std::logic_error("MockupCiphertext: the context makes ciphertexts of another kind");
  // Written straight into the field: setChainIndex refuses to raise the index of the fresh
  // ciphertext and would also notify the context.
  result->chainIndex = chainIndex;
  result->deviceType = deviceType;
  result->deviceId = deviceId;
  result->scale = scale;
  return result;
}

template <typename Op>
std::shared_ptr<MockupCiphertext> MockupCiphertext::mapped(Op op) const
{
  std::shared_ptr<MockupCiphertext> result = newResult();
  // The lambda reads this ciphertext's values while filling the separate vector of the result, so
  // source and destination do not overlap.
  assignGenerated(result->values, values.size(), [&](size_t i) { return op(values[i]); });
  // Comes after newResult has copied the chain index, so the magnitudes are recorded at the level
  // of the source.
  result->updateSeenValues();
  return result;
}

// The bare computation, with no checks and no counting. combinedWith checks the operand first, and
// getSquareRaw passes this object's own values, so operand[i] stays in range.
template <typename Op>
std::shared_ptr<MockupCiphertext> MockupCiphertext::combined(const Values& operand, Op op) const
{
  std::shared_ptr<MockupCiphertext> result = newResult();
  assignGenerated(result->values, values.size(),
                  [&](size_t i) { return op(values[i], operand[i]); });
  result->updateSeenValues();
  return result;
}

template <typename Operand, typename Op>
std::shared_ptr<MockupCiphertext> MockupCiphertext::combinedWith(const char* timer,
                                                                 const Operand& other,
                                                                 RunStats::OperationType type,
                                                                 Op op) const
{
  VostrineTimer section(timer);
  // May throw, and therefore precedes both the count and the allocation of the result.
  const auto& operand = checkedOperand(other);
  increaseOpCounter(type);
  // The choice has to be made at compile time because the two operand classes name their vectors
  // differently. The branch not taken is discarded, so a ciphertext is never asked for rawVals nor
  // a plaintext for values.
  if constexpr (std::is_same_v<Operand, AbstractCiphertext>)
    return combined(operand.values, op);
  else
    return combined(operand.rawVals, op);
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getAdd(const AbstractCiphertext& other) const
{
  TimerSection section("MockupCiphertext::add");
  // Counted before the checks, as a clone followed by add would do it. An operand that is then
  // refused still leaves one copy counted, but no addition.
  countCopy();
  validateSameDevice(other);
  return combinedWith("MockupCiphertext::addRaw", other, RunStats::addRaw,
                      std::plus<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getAddRaw(
    const AbstractCiphertext& other) const
{
  countCopy();
  return combinedWith("MockupCiphertext::addRaw", other, RunStats::addRaw,
                      std::plus<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getSub(const AbstractCiphertext& other) const
{
  TimerSection section("MockupCiphertext::sub");
  countCopy();
  validateSameDevice(other);
  return combinedWith("MockupCiphertext::subRaw", other, RunStats::subRaw,
                      std::minus<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getSubRaw(
    const AbstractCiphertext& other) const
{
  countCopy();
  return combinedWith("MockupCiphertext::subRaw", other, RunStats::subRaw,
                      std::minus<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getMultiply(
    const AbstractCiphertext& other) const
{
  TimerSection section("MockupCiphertext::multiply");
  countCopy();
  validateSameDevice(other);
  std::shared_ptr<MockupCiphertext> result =
      combinedWith("MockupCiphertext::multiplyRaw", other, RunStats::multiplyRaw,
                   std::multiplies<LongComplex>());
  // Both steps act on the result, so its chain index drops while this ciphertext stays at its own:
  // a source at index 5 yields a product at index 4.
  result->relinearize();
  result->rescale();
  return result;
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getMultiplyRaw(
    const AbstractCiphertext& other) const
{
  countCopy();
  return combinedWith("MockupCiphertext::multiplyRaw", other, RunStats::multiplyRaw,
                      std::multiplies<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getAddPlain(
    const AbstractPlaintext& plain) const
{
  TimerSection section("MockupCiphertext::addPlain");
  // Leaves the copy to getAddPlainRaw, which counts it; counting here as well would record two
  // copies for one result.
  return getAddPlainRaw(plain);
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getAddPlainRaw(
    const AbstractPlaintext& plain) const
{
  countCopy();
  return combinedWith("MockupCiphertext::addPlainRaw", plain, RunStats::addPlainRaw,
                      std::plus<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getSubPlain(
    const AbstractPlaintext& plain) const
{
  TimerSection section("MockupCiphertext::subPlain");
  return getSubPlainRaw(plain);
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getSubPlainRaw(
    const AbstractPlaintext& plain) const
{
  countCopy();
  return combinedWith("MockupCiphertext::subPlainRaw", plain, RunStats::subPlainRaw,
                      std::minus<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getMultiplyPlain(
    const AbstractPlaintext& plain) const
{
  TimerSection section("MockupCiphertext::multiplyPlain");
  countCopy();
  std::shared_ptr<MockupCiphertext> result =
      combinedWith("MockupCiphertext::multiplyPlainRaw", plain, RunStats::multiplyPlainRaw,
                   std::multiplies<LongComplex>());
  // Lowers the new ciphertext alone, so the source can still be combined with others at its
  // original chain index.
  result->rescale();
  return result;
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getMultiplyPlainRaw(
    const AbstractPlaintext& plain) const
{
  countCopy();
  return combinedWith("MockupCiphertext::multiplyPlainRaw", plain, RunStats::multiplyPlainRaw,
                      std::multiplies<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getSquare() const
{
  TimerSection section("MockupCiphertext::square");
  // The copy and the squaring are both counted inside getSquareRaw, leaving the relinearization
  // and the rescale to be applied to the new ciphertext.
  std::shared_ptr<AbstractCiphertext> result = getSquareRaw();
  result->relinearize();
  result->rescale();
  return result;
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getSquareRaw() const
{
  VostrineTimer timer("MockupCiphertext::squareRaw");
  countCopy();
  increaseOpCounter(RunStats::squareRaw);
  return combined(values, std::multiplies<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getNegate() const
{
  VostrineTimer timer("MockupCiphertext::negate");
  countCopy();
  increaseOpCounter(RunStats::negate);
  return mapped(std::negate<LongComplex>());
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getConjugate() const
{
  VostrineTimer timer("MockupCiphertext::conjugate");
  countCopy();
  // Wrapped in a lambda because std::conj is an overloaded template and cannot be passed as a
  // callable by its bare name.
  return mapped([](const LongComplex& v) { return std::conj(v); });
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getAddScalar(double scalar) const
{
  return getAddEncodedScalar(scalar);
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getAddScalar(
    const std::complex<double>& scalar) const
{
  return getAddEncodedScalar(scalar);
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getMultiplyScalar(int scalar) const
{
  TimerSection section("MockupCiphertext::multiplyScalar(int)");
  countCopy();
  increaseOpCounter(RunStats::multiplyPlainRaw);
  // Converted once and captured by value, so the lambda multiplies in long double as scaleValues
  // does. The result keeps the chain index of the source, since there is no rescale.
  const long double factor = scalar;
  return mapped([factor](const LongComplex& v) {
    return LongComplex(v.real() * factor, v.imag() * factor);
  });
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::getMultiplyScalarRaw(double scalar) const
{
  return getMultiplyRawByEncodedScalar(scalar);
}

} // namespace vostrine
