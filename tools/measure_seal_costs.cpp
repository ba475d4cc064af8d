// Measures the SEAL CKKS backend and writes the cost-estimate file that the
// library reads under its resources directory (optimizer/seal.json):
//   time.<operation>.<slots>.<chain index>  median CPU time of one operation, microseconds
//   size.<object>.<slots>.<chain index>     bytes of a saved object
// Operation names are those of the operation statistics ("addRaw", "cSave", ...);
// objects are "ctile" and "ptile" at every chain index, and "context" (public
// key and relinearization keys) and "rotationKey" (one Galois key) at the top
// chain index.
//
// Usage: measure_seal_costs <output.json> [repetitions] [slot counts...]

#include "hebase/FileUtils.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/JsonWrapper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vostrine;

constexpr int FRACTIONAL_PART_PRECISION = 40;
constexpr int INTEGER_PART_PRECISION = 10;
// Small rings allow no secure chain of 40-bit primes; they are measured with
// this many levels so that every chain index the optimizer asks about exists.
constexpr int MIN_MUL_DEPTH = 4;
const std::vector<int> DEFAULT_SLOT_COUNTS = {512, 1024, 2048, 4096, 8192, 16384};

using CipherPtr = std::shared_ptr<AbstractCiphertext>;
using PlainPtr = std::shared_ptr<AbstractPlaintext>;

struct Options
{
  std::string output;
  int repetitions = 5;
  std::vector<int> slotCounts = DEFAULT_SLOT_COUNTS;
};

Options parseOptions(int argc, char** argv)
{
  if (argc < 2)
    throw std::invalid_argument("usage: measure_seal_costs <output.json> [repetitions] [slot counts...]");
  Options options;
  options.output = argv[1];
  if (argc > 2)
    options.repetitions = std::stoi(argv[2]);
  if (options.repetitions < 1)
    throw std::invalid_argument("repetitions must be positive");
  if (argc > 3) {
    options.slotCounts.clear();
    for (int i = 3; i < argc; ++i)
      options.slotCounts.push_back(std::stoi(argv[i]));
  }
  return options;
}

// The chain the optimizer would use at 128-bit security, at least MIN_MUL_DEPTH deep.
HeConfigRequirement requirementFor(int slots)
{
  HeConfigRequirement secure(slots, 1, FRACTIONAL_PART_PRECISION, INTEGER_PART_PRECISION, 128);
  const int depth = std::max(MIN_MUL_DEPTH, SealCkksContext().getBestFeasibleMulDepth(secure));
  HeConfigRequirement req = HeConfigRequirement::insecure(
    slots, depth, FRACTIONAL_PART_PRECISION, INTEGER_PART_PRECISION);
  // One rotation key and the conjugation key: enough to time both, and small
  // enough for the largest rings.
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  req.publicFunctions.conjugate = TRUE;
  return req;
}

// Median over the repetitions of op's duration, in whole microseconds (at
// least 1); prepare runs untimed before each repetition.
int64_t medianMicros(int repetitions, const std::function<void()>& prepare, const std::function<void()>& op)
{
  std::vector<double> samples;
  for (int i = 0; i < repetitions; ++i) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    op();
    const auto end = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return std::max<int64_t>(1, std::llround(samples[samples.size() / 2]));
}

std::string bytesOf(const std::function<void(std::ostream&)>& write)
{
  std::ostringstream out;
  write(out);
  return out.str();
}

class CostMeasurer
{
public:
  CostMeasurer(const SealCkksContext& he, int repetitions, JsonWrapper& json)
      : he(he), encoder(he.getEncoder()), repetitions(repetitions), json(json),
        slots(std::to_string(he.slotCount()))
  {}

  void measureAllChainIndexes()
  {
    for (int c = 0; c <= he.getTopChainIndex(); ++c) {
      std::cerr << "  chain index " << c << std::endl;
      measureChainIndex(c);
    }
    measureKeySizes();
  }

private:
  const SealCkksContext& he;
  std::shared_ptr<AbstractEncoder> encoder;
  int repetitions;
  JsonWrapper& json;
  std::string slots;
  std::mt19937_64 random{12345};

  std::vector<double> randomValues()
  {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> values(he.slotCount());
    for (double& v : values)
      v = unit(random);
    return values;
  }

  PlainPtr encoded(int chainIndex)
  {
    PlainPtr plain = he.createAbstractPlain();
    encoder->encode(*plain, randomValues(), chainIndex);
    return plain;
  }

  CipherPtr encrypted(const AbstractPlaintext& plain)
  {
    CipherPtr cipher = he.createAbstractCipher();
    encoder->encrypt(*cipher, plain);
    return cipher;
  }

  void record(const std::string& kind, const std::string& name, int chainIndex, int64_t value)
  {
    json.setInt64(kind + "." + name + "." + slots + "." + std::to_string(chainIndex), value);
  }

  // Times op; an operation the backend refuses at this chain index is skipped.
  void time(const std::string& name, int chainIndex, const std::function<void()>& prepare,
            const std::function<void()>& op)
  {
    try {
      record("time", name, chainIndex, medianMicros(repetitions, prepare, op));
    } catch (const std::exception& e) {
      std::cerr << "    " << name << " skipped: " << e.what() << std::endl;
    }
  }

  // Times op with nothing to prepare.
  void time(const std::string& name, int chainIndex, const std::function<void()>& op)
  {
    time(name, chainIndex, [] {}, op);
  }

  // Times op on a fresh copy of source each repetition.
  void timeOnCopy(const std::string& name, int chainIndex, const CipherPtr& source,
                  const std::function<void(AbstractCiphertext&)>& op)
  {
    CipherPtr copy;
    time(name, chainIndex, [&] { copy = source->doClone(); }, [&] { op(*copy); });
  }

  void measureChainIndex(int c)
  {
    const PlainPtr plain = encoded(c);
    const CipherPtr a = encrypted(*plain);
    const CipherPtr b = encrypted(*encoded(c));
    const std::vector<double> values = randomValues();
    PlainPtr scratchPlain = he.createAbstractPlain();
    CipherPtr scratchCipher = he.createAbstractCipher();

    time("encode", c, [&] { encoder->encode(*scratchPlain, values, c); });
    time("encrypt", c, [&] { encoder->encrypt(*scratchCipher, *plain); });
    time("decodeDouble", c, [&] { encoder->decodeDouble(*plain); });
    time("decrypt", c, [&] { encoder->decrypt(*scratchPlain, *a); });
    time("cCopy", c, [&] { scratchCipher = a->doClone(); });

    timeOnCopy("addRaw", c, a, [&](AbstractCiphertext& x) { x.addRaw(*b); });
    timeOnCopy("subRaw", c, a, [&](AbstractCiphertext& x) { x.subRaw(*b); });
    timeOnCopy("addPlainRaw", c, a, [&](AbstractCiphertext& x) { x.addPlainRaw(*plain); });
    timeOnCopy("subPlainRaw", c, a, [&](AbstractCiphertext& x) { x.subPlainRaw(*plain); });
    timeOnCopy("negate", c, a, [&](AbstractCiphertext& x) { x.negate(); });
    timeOnCopy("rotate", c, a, [&](AbstractCiphertext& x) { x.rotate(1); });
    timeOnCopy("multiplyRaw", c, a, [&](AbstractCiphertext& x) { x.multiplyRaw(*b); });
    timeOnCopy("multiplyPlainRaw", c, a, [&](AbstractCiphertext& x) { x.multiplyPlainRaw(*plain); });
    timeOnCopy("squareRaw", c, a, [&](AbstractCiphertext& x) { x.squareRaw(); });
    timeOnCopy("conjugate", c, a, [&](AbstractCiphertext& x) { x.conjugate(); });
    timeOnCopy("multiplyImaginaryUnit", c, a, [&](AbstractCiphertext& x) { x.multiplyImaginaryUnit(); });
    timeOnCopy("toDevice", c, a, [&](AbstractCiphertext& x) { x.toDevice(DEVICE_CPU, 0); });

    // Relinearization and rescaling act on a product, which the last level
    // has no room for.
    if (c > 0) {
      CipherPtr product = a->doClone();
      product->multiplyRaw(*b);
      timeOnCopy("relinearize", c, product, [&](AbstractCiphertext& x) { x.relinearize(); });
      product->relinearize();
      timeOnCopy("rescaleRaw", c, product, [&](AbstractCiphertext& x) { x.rescaleRaw(); });
    }

    measureSaveAndLoad(c, *a, *plain);
  }

  void measureSaveAndLoad(int c, const AbstractCiphertext& cipher, const AbstractPlaintext& plain)
  {
    const std::string cipherBytes = bytesOf([&](std::ostream& out) { cipher.save(out); });
    const std::string plainBytes = bytesOf([&](std::ostream& out) { plain.save(out); });
    record("size", "ctile", c, static_cast<int64_t>(cipherBytes.size()));
    record("size", "ptile", c, static_cast<int64_t>(plainBytes.size()));

    time("cSave", c, [&] { bytesOf([&](std::ostream& out) { cipher.save(out); }); });
    time("pSave", c, [&] { bytesOf([&](std::ostream& out) { plain.save(out); }); });
    CipherPtr loadedCipher = he.createAbstractCipher();
    PlainPtr loadedPlain = he.createAbstractPlain();
    std::istringstream in;
    time("cLoad", c, [&] { in = std::istringstream(cipherBytes); }, [&] { loadedCipher->load(in); });
    time("pLoad", c, [&] { in = std::istringstream(plainBytes); }, [&] { loadedPlain->load(in); });
  }

  void measureKeySizes()
  {
    PublicFunctions withoutRotations = he.getPublicFunctions();
    withoutRotations.rotate = NO_ROTATIONS;
    withoutRotations.conjugate = FALSE;
    const size_t withKeys = bytesOf([&](std::ostream& out) { he.save(out); }).size();
    const size_t withoutKeys = bytesOf([&](std::ostream& out) { he.save(out, withoutRotations); }).size();
    const int top = he.getTopChainIndex();
    record("size", "context", top, static_cast<int64_t>(withoutKeys));
    // The saved context holds two Galois keys: step 1 and conjugation.
    record("size", "rotationKey", top, static_cast<int64_t>((withKeys - withoutKeys) / 2));
  }
};

void run(const Options& options)
{
  JsonWrapper json;
  json.init();
  for (int slots : options.slotCounts) {
    const HeConfigRequirement req = requirementFor(slots);
    std::cerr << "slots " << slots << ", depth " << req.multiplicationDepth << std::endl;
    SealCkksContext he;
    he.init(req);
    CostMeasurer(he, options.repetitions, json).measureAllChainIndexes();
  }
  FileUtils::writeFileAtomically(options.output, [&](std::ostream& out) {
    json.print(out, true);
    return static_cast<std::streamoff>(out.tellp());
  });
  std::cerr << "wrote " << options.output << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
  try {
    run(parseOptions(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "measure_seal_costs: " << e.what() << std::endl;
    return 1;
  }
}
