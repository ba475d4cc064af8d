/*
 * Implements a backend that encrypts nothing: ciphertexts and plaintexts hold their slot values in
 * the clear beside a chain index and a scale, and arithmetic works on them directly. The context
 * creates these objects and keeps a log in which many operations leave an entry, so a test can see
 * what was called and at which chain index. Operations with a second operand go through
 * checkedOperand, which logs them and then applies the equal-index rule if the traits ask for it.
 * Encrypting and decrypting copy fields between the two kinds of object.
 */
#include "TestBackend.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WrittenBytes.h"

#include <algorithm>
#include <stdexcept>

namespace vostrine::testbackend {

namespace {

// Caps what loadBody accepts on contexts with more slots than this; with fewer, the slot count is
// the limit.
constexpr int MAX_LOADED_VALUES = 100000;

// The object's own index comes first: an add at index 3 with an operand at 2 is logged as "add 3
// 2".
std::string ciPair(int a, int b) { return std::to_string(a) + " " + std::to_string(b); }

/// Reads the shared body of test ciphertexts and plaintexts; a refused or
/// truncated body changes nothing, unless the context asks for careless loads.
std::streamoff loadBody(std::istream& in,
                        const TestContext& he,
                        int& chainIndex,
                        double& scale,
                        Slots& values)
{
  const int maxValues = std::min(he.slotCount(), MAX_LOADED_VALUES);
  const std::streampos start = in.tellg();
  // Reading goes into locals that are copied out only after the try block, which is what keeps the
  // caller's fields intact when a read throws. With unchecked loads, a failure while reading the
  // scale still hands over the index just read, with scale 0 and no values.
  int loadedChainIndex = 0;
  double loadedScale = 0;
  Slots loadedValues;
  try {
    loadedChainIndex = BinIoUtils::readInt32(in);
    loadedScale = BinIoUtils::readDouble(in);
    loadedValues = BinIoUtils::readComplexVector(in, maxValues);
  } catch (const std::exception&) {
    // A careless backend swallows the failure and keeps what it read.
    if (!he.getOptions().uncheckedLoads)
      throw;
  }
  chainIndex = loadedChainIndex;
  scale = loadedScale;
  values = std::move(loadedValues);
  // The size is the difference of two stream positions, so the stream must be able to report its
  // position.
  return in.tellg() - start;
}

std::streamoff saveBody(std::ostream& stream, int chainIndex, double scale, const Slots& values)
{
  // The order of index, scale, values must match loadBody; change the two together.
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeInt32(out, chainIndex);
    BinIoUtils::writeDouble(out, scale);
    BinIoUtils::writeComplexVector(out, values);
  });
}

} // namespace

// ----- TestContext -----

TestContext::TestContext(TestOptions options) : options(options)
{
  // The traits are set in the constructor, so they are in place before init runs.
  traits.setSupportsExplicitChainIndices(options.explicitChainIndices);
  traits.setArithmeticRequiresEqualChainIndices(options.requiresEqualChainIndices);
  traits.setSupportsComplexNumbers(options.complexNumbers);
  traits.setSupportsScaledEncoding(options.scaledEncoding);
  traits.setSupportsCKKSBootstrapping(true);
}

std::shared_ptr<TestContext> TestContext::create(TestOptions options)
{
  auto he = std::make_shared<TestContext>(options);
  HeConfigRequirement req = HeConfigRequirement::insecure(options.slots, options.topChainIndex);
  // One option drives both flags, so a context made here either bootstraps automatically or is not
  // bootstrappable at all.
  req.bootstrappable = options.automaticBootstrapping;
  req.automaticBootstrapping = options.automaticBootstrapping;
  he->init(req);
  return he;
}

// Matches plain text prefixes, so "add" also finds "addRaw", "addPlain" and "addScalar" entries;
// "add " with the space finds only the add entries. The result holds copies in log order.
std::vector<std::string> TestContext::entriesStartingWith(const std::string& prefix) const
{
  std::vector<std::string> res;
  for (const std::string& entry : log)
    if (entry.starts_with(prefix))
      res.push_back(entry);
  return res;
}

void TestContext::init(const HeConfigRequirement& req)
{
  HeContext::init(req);
  initBootstrap();
}

std::shared_ptr<AbstractCiphertext> TestContext::createAbstractCipher() const
{
  return std::make_shared<TestCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> TestContext::createAbstractPlain() const
{
  return std::make_shared<TestPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> TestContext::getEncoder() const
{
  return std::make_shared<TestEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator> TestContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  return std::make_shared<TestBootstrapEvaluator>(*this, config);
}

// Ignores the requirement: both indexes come straight from the options, so a test can pick them
// freely.
BootstrapConfig TestContext::getBootstrapChainIndexes(const HeConfigRequirement&) const
{
  BootstrapConfig config;
  config.minChainIndexForBootstrapping = options.minChainIndexForBootstrapping;
  config.targetChainIndex = options.chainIndexAfterBootstrapping;
  return config;
}

// ----- TestPlaintext -----

TestPlaintext::TestPlaintext(const TestContext& he) : AbstractPlaintext(he) {}

// The unchecked cast holds because the constructor accepts nothing but a TestContext.
const TestContext& TestPlaintext::context() const { return static_cast<const TestContext&>(he); }

std::shared_ptr<AbstractPlaintext> TestPlaintext::doClone() const
{
  return std::make_shared<TestPlaintext>(*this);
}

std::streamoff TestPlaintext::save(std::ostream& out) const
{
  return saveBody(out, chainIndex, scale, values);
}

std::streamoff TestPlaintext::load(std::istream& in)
{
  return loadBody(in, context(), chainIndex, scale, values);
}

// Only relabels the plaintext; values and scale stay. The leading p keeps the entry apart from the
// ciphertext's "setChainIndex".
void TestPlaintext::setChainIndex(int ci)
{
  context().record("pSetChainIndex " + std::to_string(ci));
  chainIndex = ci;
}

int TestPlaintext::slotCount() const { return he.slotCount(); }

// ----- TestCiphertext -----

TestCiphertext::TestCiphertext(const TestContext& he) : AbstractCiphertext(he) {}

const TestContext& TestCiphertext::context() const
{
  return static_cast<const TestContext&>(he);
}

std::shared_ptr<AbstractCiphertext> TestCiphertext::doClone() const
{
  return std::make_shared<TestCiphertext>(*this);
}

std::streamoff TestCiphertext::save(std::ostream& out) const
{
  return saveBody(out, chainIndex, scale, values);
}

std::streamoff TestCiphertext::load(std::istream& in)
{
  const std::streamoff read =
      loadBody(in, context(), chainIndex, scale, values);
  // Reached only when loadBody returns, so a load that throws leaves the flags alone too. They are
  // not part of the saved body, hence set here.
  empty = false;
  transparent = false;
  return read;
}

void TestCiphertext::checkChainIndex(const std::string& op, int operandChainIndex) const
{
  // Logged before the check, so a refused operation still leaves its entry. Where unequal indexes
  // are allowed, the ciphertext goes on from its own index, whatever the operand's.
  context().record(op + " " + ciPair(chainIndex, operandChainIndex));
  if (he.getTraits().getArithmeticRequiresEqualChainIndices() && chainIndex != operandChainIndex)
    throw std::runtime_error(op + ": chain indexes differ");
}

const TestCiphertext& TestCiphertext::checkedOperand(const std::string& op,
                                                     const AbstractCiphertext& other) const
{
  // An operand from another backend throws std::bad_cast here, before anything is logged or
  // changed.
  const auto& o = dynamic_cast<const TestCiphertext&>(other);
  checkChainIndex(op, o.chainIndex);
  return o;
}

const TestPlaintext& TestCiphertext::checkedOperand(const std::string& op,
                                                    const AbstractPlaintext& other) const
{
  const auto& o = dynamic_cast<const TestPlaintext&>(other);
  checkChainIndex(op, o.chainIndex);
  return o;
}

// Adds other times sign, which callers pass as 1 or -1. Slots that other lacks stay as they are,
// as if it were padded with zeros, and the length never grows.
void TestCiphertext::combine(const Slots& other, int sign)
{
  for (size_t i = 0; i < values.size() && i < other.size(); ++i)
    values[i] += static_cast<double>(sign) * other[i];
}

// Missing factors count as zero, so the slots past the end of other are cleared: {2, 3, 4} times
// {5, 6} gives {10, 18, 0}.
void TestCiphertext::multiplyBy(const Slots& other)
{
  for (size_t i = 0; i < values.size(); ++i)
    values[i] *= i < other.size() ? other[i] : 0.0;
}

void TestCiphertext::combineCiphertext(const std::string& op,
                                       const AbstractCiphertext& other,
                                       int sign)
{
  const TestCiphertext& o = checkedOperand(op, other);
  combine(o.values, sign);
  // The sum stays transparent only if both operands were; one encrypted operand clears the flag.
  transparent = transparent && o.transparent;
}

void TestCiphertext::add(const AbstractCiphertext& other)
{
  combineCiphertext("add", other, 1);
}

// Same arithmetic as add; only the log entry differs, which lets a test tell which of the two was
// called.
void TestCiphertext::addRaw(const AbstractCiphertext& other)
{
  combineCiphertext("addRaw", other, 1);
}

void TestCiphertext::sub(const AbstractCiphertext& other)
{
  combineCiphertext("sub", other, -1);
}

void TestCiphertext::subRaw(const AbstractCiphertext& other)
{
  combineCiphertext("subRaw", other, -1);
}

void TestCiphertext::multiply(const AbstractCiphertext& other)
{
  multiplyBy(checkedOperand("multiply", other).values);
  // The non-raw product includes the level drop: from index 3 it ends at 2, while the entry just
  // logged shows 3. The scale is left alone.
  --chainIndex;
}

// Leaves the chain index as it is, so the drop is up to a separate rescale.
void TestCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  multiplyBy(checkedOperand("multiplyRaw", other).values);
}

// Plaintext operands leave the transparent flag unchanged, unlike ciphertext ones.
void TestCiphertext::addPlain(const AbstractPlaintext& plain)
{
  combine(checkedOperand("addPlain", plain).values, 1);
}

void TestCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  combine(checkedOperand("addPlainRaw", plain).values, 1);
}

void TestCiphertext::subPlain(const AbstractPlaintext& plain)
{
  combine(checkedOperand("subPlain", plain).values, -1);
}

void TestCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  combine(checkedOperand("subPlainRaw", plain).values, -1);
}

void TestCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  multiplyBy(checkedOperand("multiplyPlain", plain).values);
  // Drops a level just as multiply by a ciphertext does.
  --chainIndex;
}

void TestCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  multiplyBy(checkedOperand("multiplyPlainRaw", plain).values);
}

void TestCiphertext::square()
{
  context().record("square " + std::to_string(chainIndex));
  // The copy keeps the factors apart from the vector that multiplyBy overwrites.
  multiplyBy(Slots(values));
  --chainIndex;
}

void TestCiphertext::squareRaw()
{
  context().record("squareRaw " + std::to_string(chainIndex));
  multiplyBy(Slots(values));
}

// The scalar operations log which overload was picked and leave the arithmetic to the base class.
// The argument type in the entry is what tells an int call from a double or complex one.
void TestCiphertext::addScalar(int scalar)
{
  context().record("addScalar(int)");
  AbstractCiphertext::addScalar(scalar);
}

void TestCiphertext::addScalar(double scalar)
{
  context().record("addScalar(double)");
  AbstractCiphertext::addScalar(scalar);
}

void TestCiphertext::addScalar(const std::complex<double>& scalar)
{
  context().record("addScalar(complex)");
  AbstractCiphertext::addScalar(scalar);
}

void TestCiphertext::multiplyScalar(int scalar)
{
  context().record("multiplyScalar(int)");
  AbstractCiphertext::multiplyScalar(scalar);
}

void TestCiphertext::multiplyScalar(double scalar)
{
  context().record("multiplyScalar(double)");
  AbstractCiphertext::multiplyScalar(scalar);
}

void TestCiphertext::multiplyScalar(const std::complex<double>& scalar)
{
  context().record("multiplyScalar(complex)");
  AbstractCiphertext::multiplyScalar(scalar);
}

// Logged under its own name, so a search for "multiplyScalar(" does not find it.
void TestCiphertext::multiplyScalarRaw(double scalar)
{
  context().record("multiplyScalarRaw(double)");
  AbstractCiphertext::multiplyScalarRaw(scalar);
}

void TestCiphertext::multiplyScalarRaw(const std::complex<double>& scalar)
{
  context().record("multiplyScalarRaw(complex)");
  AbstractCiphertext::multiplyScalarRaw(scalar);
}

// Leaves only a log entry, since clear values have no parts to reduce.
void TestCiphertext::relinearize() { context().record("relinearize"); }

// Values are not divided, as they are stored unscaled; only the index moves. A multiplyRaw and a
// rescale from index 3 end at 2 with the same values as one multiply.
void TestCiphertext::rescale()
{
  context().record("rescale " + std::to_string(chainIndex));
  --chainIndex;
}

// Leaves no log entry, and neither does negate.
void TestCiphertext::conjugate()
{
  for (std::complex<double>& v : values)
    v = std::conj(v);
}

void TestCiphertext::negate()
{
  for (std::complex<double>& v : values)
    v = -v;
}

void TestCiphertext::rotate(int n)
{
  context().record("rotate " + std::to_string(n));
  const int count = static_cast<int>(values.size());
  // Avoids a modulo by zero below; the call has been logged by then.
  if (count == 0)
    return;
  Slots rotated(count);
  // Slot i takes the value n places further on, wrapping round. The second modulo handles negative
  // steps: with 4 slots, n = -1 and i = 0, -1 becomes 3, so {1, 2, 3, 4} turns into {4, 1, 2, 3}.
  for (int i = 0; i < count; ++i)
    rotated[i] = values[((i + n) % count + count) % count];
  values = std::move(rotated);
}

// Accepts any index, even a higher one, and leaves the values alone.
void TestCiphertext::setChainIndex(int ci)
{
  context().record("setChainIndex " + std::to_string(ci));
  chainIndex = ci;
}

int TestCiphertext::slotCount() const { return he.slotCount(); }

// ----- TestEncoder -----

void TestEncoder::encode(AbstractPlaintext& dest,
                         const std::vector<double>& values,
                         int chainIndex) const
{
  // Widens to complex with zero imaginary parts, so that both overloads share the checks and the
  // log entry.
  encode(dest, Slots(values.begin(), values.end()), chainIndex);
}

void TestEncoder::encode(AbstractPlaintext& dest, const Slots& values, int chainIndex) const
{
  auto& plain = dynamic_cast<TestPlaintext&>(dest);
  // Refuses before the destination or the log is touched.
  if (static_cast<long long>(values.size()) > he.slotCount())
    throw std::invalid_argument("TestEncoder: more values than slots");
  // -1 stands for the top index. The log gets the resolved number: with a top of 3, it reads
  // "encode 3".
  const int ci = chainIndex == -1 ? he.getTopChainIndex() : chainIndex;
  he.record("encode " + std::to_string(ci));
  plain.values = values;
  // Pads with zeros up to the slot count, so decoding returns a full vector even for short input.
  plain.values.resize(he.slotCount());
  plain.chainIndex = ci;
  plain.scale = defaultScale;
}

// Drops imaginary parts silently; decodeComplex keeps them.
std::vector<double> TestEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  std::vector<double> res;
  for (const std::complex<double>& v : dynamic_cast<const TestPlaintext&>(src).values)
    res.push_back(v.real());
  return res;
}

Slots TestEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  return dynamic_cast<const TestPlaintext&>(src).values;
}

void TestEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  auto& c = dynamic_cast<TestCiphertext&>(dest);
  const auto& p = dynamic_cast<const TestPlaintext&>(src);
  c.values = p.values;
  c.chainIndex = p.chainIndex;
  c.scale = p.scale;
  // Encrypting over an empty or transparent ciphertext makes it an ordinary one, as both flags are
  // reset.
  c.empty = false;
  c.transparent = false;
}

void TestEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  // The values could be read without a key; the check makes a context without one fail here,
  // before dest is changed.
  if (!he.hasSecretKey())
    throw std::runtime_error("TestEncoder: the context has no secret key");
  auto& p = dynamic_cast<TestPlaintext&>(dest);
  const auto& c = dynamic_cast<const TestCiphertext&>(src);
  p.values = c.values;
  p.chainIndex = c.chainIndex;
  p.scale = c.scale;
}

// ----- TestBootstrapEvaluator -----

void TestBootstrapEvaluator::bootstrap(CTile& c) const
{
  auto& cipher = dynamic_cast<TestCiphertext&>(c.getAbstractCiphertext());
  // Logs the index before it is replaced. The values stay as they are, and the index is not
  // compared with the configured minimum.
  cipher.context().record("bootstrap " + std::to_string(cipher.chainIndex));
  cipher.chainIndex = cipher.context().getChainIndexAfterBootstrapping();
}

// ----- Helpers -----

TestCiphertext& backendOf(CTile& tile)
{
  // Gives tests the tile's own backend object, so changes through the reference show in the tile.
  // A tile of another backend throws std::bad_cast.
  return dynamic_cast<TestCiphertext&>(tile.getAbstractCiphertext());
}

const TestCiphertext& backendOf(const CTile& tile)
{
  return dynamic_cast<const TestCiphertext&>(tile.getAbstractCiphertext());
}

TestPlaintext& backendOf(PTile& tile)
{
  return dynamic_cast<TestPlaintext&>(tile.getAbstractPlaintext());
}

const TestPlaintext& backendOf(const PTile& tile)
{
  return dynamic_cast<const TestPlaintext&>(tile.getAbstractPlaintext());
}

CTile encryptedTile(const TestContext& he, const Slots& values, int chainIndex)
{
  CTile tile(he);
  // Goes through the library's Encoder rather than TestEncoder, so the tile is filled the way
  // library code fills one.
  Encoder(he).encodeEncrypt(tile, values, chainIndex);
  return tile;
}

PTile encodedTile(const TestContext& he, const Slots& values, int chainIndex)
{
  PTile tile(he);
  Encoder(he).encode(tile, values, chainIndex);
  return tile;
}

// Gives 1 to n as real values: countingSlots(3) is {1, 2, 3}. Being distinct and nonzero, they
// show where each slot went after a rotation and stand out from zero padding. An n of 0 or less
// gives an empty vector.
Slots countingSlots(int n)
{
  Slots res;
  for (int i = 1; i <= n; ++i)
    res.emplace_back(i, 0);
  return res;
}

} // namespace vostrine::testbackend
