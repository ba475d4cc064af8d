#include "hebase/mockup/MockupCiphertext.h"

#include "hebase/impl/BackendOperand.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

namespace {

using LongComplex = std::complex<long double>;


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
  const size_t size = self.getValues().size();
  if (size != otherSize)
    throw std::invalid_argument("mismatching sizes. 'this' size: " + std::to_string(size) +
                                ", while 'other' size: " + std::to_string(otherSize));
  if (self.getHeContext().getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (self.getChainIndex() != otherChainIndex)
    throw std::invalid_argument("MockupCiphertext: mismatching chain indexes. This ciphertext: " +
                                std::to_string(self.getChainIndex()) + ", other " + otherKind +
                                ": " + std::to_string(otherChainIndex));
}

} // namespace

MockupCiphertext::MockupCiphertext(const MockupContext& he) : TrackingCiphertext(he), mockupHe(he)
{}

MockupCiphertext::MockupCiphertext(MockupCiphertext&& src) noexcept
    : TrackingCiphertext(src), values(std::move(src.values)), scale(src.scale),
      mockupHe(src.mockupHe)
{}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::doClone() const
{
  TimerSection section("MockupCiphertext::doClone");
  // A ciphertext without a chain index has nothing to count at.
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::cCopy);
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
  mockupHe.updateSeenValues(values, getChainIndex());
}

template <typename Op>
void MockupCiphertext::combine(const Values& operand, Op op)
{
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = op(values[i], operand[i]);
  updateSeenValues();
}

void MockupCiphertext::scaleValues(long double factor)
{
  for (LongComplex& v : values)
    v = LongComplex(v.real() * factor, v.imag() * factor);
  updateSeenValues();
}

void MockupCiphertext::add(const AbstractCiphertext& other)
{
  TimerSection section("MockupCiphertext::add");
  validateSameDevice(other);
  addRaw(other);
}

void MockupCiphertext::addRaw(const AbstractCiphertext& other)
{
  VostrineTimer timer("MockupCiphertext::addRaw");
  const MockupCiphertext& operand = checkedOperand(other);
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
  combine(values, std::multiplies<LongComplex>());
}

void MockupCiphertext::multiplyScalar(int scalar)
{
  TimerSection section("MockupCiphertext::multiplyScalar(int)");
  increaseOpCounter(RunStats::multiplyPlainRaw);
  scaleValues(scalar);
}

void MockupCiphertext::multiplyImaginaryUnit()
{
  TimerSection section("MockupCiphertext::multiplyImaginaryUnit()");
  increaseOpCounter(RunStats::multiplyImaginaryUnit);
  const LongComplex unit(0, 1);
  for (LongComplex& v : values)
    v *= unit;
  updateSeenValues();
}

void MockupCiphertext::relinearize()
{
  increaseOpCounter(RunStats::relinearize);
}

void MockupCiphertext::rescale()
{
  rescaleRaw();
}

void MockupCiphertext::rescaleRaw()
{
  increaseOpCounter(RunStats::rescaleRaw);
  setChainIndex(getChainIndex() - 1);
}

void MockupCiphertext::conjugate()
{
  conjugateRaw();
}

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
  increaseRotationCounter(n);
  if (values.empty())
    return;
  // Offsets of any size wrap around the values held.
  const int64_t size = static_cast<int64_t>(values.size());
  const int64_t left = ((static_cast<int64_t>(n) % size) + size) % size;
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
  if (!mockupHe.getTraits().getSupportsExplicitChainIndices())
    return;
  if (ci < 0 || ci > mockupHe.getTopChainIndex() || ci > chainIndex)
    throw std::invalid_argument(
      "Given chain index is out of range or higher than current. Given CI= " +
      std::to_string(ci) + " current CI= " + std::to_string(chainIndex));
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
  scaleValues(factor);
}

} // namespace vostrine
