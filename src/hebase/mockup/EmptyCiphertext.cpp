/*
 * Simulates ciphertext arithmetic by bookkeeping alone. An operation with a second operand first
 * checks context and chain index, then counts itself; the composite operations chain the raw ones
 * and end in a rescale, which lowers the chain index. Chain indexes set from outside pass through
 * setChainIndex, which enforces the downward direction and reports to the EmptyContext. The
 * context's traits decide at call time whether chain indexes are compared or visible at all.
 */
#include "hebase/mockup/EmptyCiphertext.h"

#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <cstdint>
#include <stdexcept>

namespace vostrine {

EmptyCiphertext::EmptyCiphertext(const EmptyContext& he) : TrackingCiphertext(he), emptyHe(he) {}

std::shared_ptr<AbstractCiphertext> EmptyCiphertext::doClone() const
{
  countCopy();
  return std::make_shared<EmptyCiphertext>(*this);
}

std::streamoff EmptyCiphertext::save(std::ostream& out) const
{
  // The content flag follows the chain index, before the save is counted.
  return TrackingContext::saveChainIndexField(out, chainIndex, [this](std::ostream& counted) {
    BinIoUtils::writeBool(counted, hasContent);
    increaseOpCounter(RunStats::cSave);
  });
}

std::streamoff EmptyCiphertext::load(std::istream& in)
{
  // The flag goes into a local first and reaches hasContent only after loadChainIndexField has
  // returned, so an exception during the load leaves the member untouched.
  bool loadedContent = false;
  // The content flag is read within the chain-index load, so that a missing
  // flag restores the chain index too.
  const std::streamoff read =
      TrackingContext::loadChainIndexField(in, chainIndex, [this, &in, &loadedContent] {
        loadedContent = BinIoUtils::readBool(in);
        if (!in)
          throw std::runtime_error("EmptyCiphertext: failed reading from the stream");
        // Reached only once both fields have been read, so a load that fails on the flag is not
        // counted.
        increaseOpCounter(RunStats::cLoad);
      });
  hasContent = loadedContent;
  return read;
}

// When the context manages chain indexes, operands at different ones are accepted. Otherwise they
// must match exactly: 5 against 4 throws, and nothing is lowered to make them fit.
void EmptyCiphertext::validateChainIndexes(int otherChainIndex) const
{
  if (he.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (getChainIndex() != otherChainIndex)
    throw std::invalid_argument("mismatching chain indexes");
}

void EmptyCiphertext::validateCompatibility(const AbstractCiphertext& other) const
{
  emptyHe.validateSameContext(other.getHeContext());
  validateChainIndexes(other.getChainIndex());
}

void EmptyCiphertext::validateCompatibility(const AbstractPlaintext& other) const
{
  emptyHe.validateSameContext(other.getHeContext());
  validateChainIndexes(other.getChainIndex());
}

void EmptyCiphertext::add(const AbstractCiphertext& other) { addRaw(other); }

void EmptyCiphertext::addRaw(const AbstractCiphertext& other)
{
  // Checking before counting keeps refused operations out of the statistics; the other raw
  // operations with an operand follow the same order.
  validateCompatibility(other);
  increaseOpCounter(RunStats::addRaw);
}

void EmptyCiphertext::sub(const AbstractCiphertext& other) { subRaw(other); }

void EmptyCiphertext::subRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::subRaw);
}

// The operand is checked once, in multiplyRaw, before this ciphertext changes. With both operands
// at chain index 5, the product is formed at 5 and the final rescale leaves this one at 4, while
// other stays at 5. A following operation between the two would therefore be refused where equal
// chain indexes are required.
void EmptyCiphertext::multiply(const AbstractCiphertext& other)
{
  multiplyRaw(other);
  relinearize();
  rescale();
}

void EmptyCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::multiplyRaw);
}

void EmptyCiphertext::addPlain(const AbstractPlaintext& plain) { addPlainRaw(plain); }

void EmptyCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  validateCompatibility(plain);
  increaseOpCounter(RunStats::addPlainRaw);
}

void EmptyCiphertext::subPlain(const AbstractPlaintext& plain) { subPlainRaw(plain); }

void EmptyCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  validateCompatibility(plain);
  increaseOpCounter(RunStats::subPlainRaw);
}

void EmptyCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  multiplyPlainRaw(plain);
  rescale();
}

void EmptyCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  validateCompatibility(plain);
  increaseOpCounter(RunStats::multiplyPlainRaw);
}

void EmptyCiphertext::square()
{
  squareRaw();
  relinearize();
  rescale();
}

void EmptyCiphertext::squareRaw() { increaseOpCounter(RunStats::squareRaw); }

void EmptyCiphertext::multiplyScalar(int) { increaseOpCounter(RunStats::multiplyPlainRaw); }

void EmptyCiphertext::multiplyImaginaryUnit()
{
  increaseOpCounter(RunStats::multiplyImaginaryUnit);
}

void EmptyCiphertext::relinearize() { increaseOpCounter(RunStats::relinearize); }

void EmptyCiphertext::rescale() { rescaleRaw(); }

void EmptyCiphertext::rescaleRaw()
{
  // Counted before the reduction, while the ciphertext still stands at the chain index it is
  // rescaled from.
  increaseOpCounter(RunStats::rescaleRaw);
  reduceChainIndex();
}

void EmptyCiphertext::setScale(double) {}

double EmptyCiphertext::getScale() const { return 1.0; }

void EmptyCiphertext::conjugate() { conjugateRaw(); }

void EmptyCiphertext::conjugateRaw() { increaseOpCounter(RunStats::conjugate); }

void EmptyCiphertext::negate() { increaseOpCounter(RunStats::negate); }

void EmptyCiphertext::rotate(int n) { increaseRotationCounter(n); }

void EmptyCiphertext::innerSum(int rot, int limit, bool reverse)
{
  // No timer section: the empty backend measures levels, not time.
  addRotatedCopies(rot, limit, reverse);
}

void EmptyCiphertext::setChainIndex(int newChainIndex)
{
  // Set ahead of the early return, so that a ciphertext also stops being empty in a context
  // without explicit chain indexes, where the number itself is ignored.
  hasContent = true;
  if (!he.getTraits().getSupportsExplicitChainIndices())
    return;
  const bool inRange = newChainIndex >= 0 && newChainIndex <= he.getTopChainIndex();
  // A stored -1 means no chain index yet, so any value in range is accepted. From 5, a move to 5
  // or 3 passes and a move to 6 throws.
  const bool notRaised = chainIndex == -1 || newChainIndex <= chainIndex;
  if (!inRange || !notRaised)
    throw std::invalid_argument("Given chain index is out of range or higher than current");
  // Comes after the check, so a refused chain index neither triggers the abort rule nor enters the
  // statistics.
  emptyHe.reachChainIndex(newChainIndex);
  chainIndex = newChainIndex;
}

int EmptyCiphertext::getChainIndex() const
{
  // Only the reported value is masked. The stored chain index stays as it is and shows again if
  // the trait is switched back on.
  return he.getTraits().getSupportsExplicitChainIndices() ? chainIndex : -1;
}

int EmptyCiphertext::slotCount() const { return he.slotCount(); }

void EmptyCiphertext::multiplyByChangingScale(double)
{
  throw std::runtime_error("Not implemented");
}

} // namespace vostrine
