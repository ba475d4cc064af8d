// Saves a small record through a file storage, loads it back by class name and
// prints the timing report of the work.

#include "hebase/FileStorage.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/VostrineTimer.h"

#include <iostream>
#include <memory>
#include <vector>

using namespace vostrine;

namespace {

/// A named list of measurements, saved behind the library's object header.
class Measurements : public Saveable
{
public:
  std::string name;
  std::vector<double> values;

  int getContextId() const override { return 0; }
  std::string getClassNameImpl() const override { return "Measurements"; }

  // Writes the name first and then the values; loadImpl reads them back in that same order, so a
  // change to one needs the matching change in the other.
  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeDoubleVector(out, values);
  }

  void loadImpl(std::istream& in) override
  {
    name = BinIoUtils::readString(in, 10240);
    values = BinIoUtils::readDoubleVector(in, 100000);
  }

  void debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const override
  {
    if (verbosity == VERBOSITY_NONE)
      return;
    if (!title.empty())
      out << title << ": ";
    out << name << " (" << values.size() << " values)";
  }
};

// The initialiser does the registration during static initialisation. Its name string has to equal
// what getClassNameImpl returns, since that ties a saved object to this loader.
const bool registered = Saveable::internalRegisterSaveableNoContext(
    "Measurements", [](const SaveableHeader& header, std::istream& in) {
      auto object = std::make_shared<Measurements>();
      // The caller has already read the header from the stream, so only the rest of the object is
      // loaded here.
      object->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(object);
    });

} // namespace

int main()
{
  std::cout << LIBRARY_VERSION << "\n";

  Measurements original;
  original.name = "sensor readings";
  // Gives 0, 0.5 and so on up to 4999.5.
  for (int i = 0; i < 10000; ++i)
    original.values.push_back(i * 0.5);
  original.markPopulated();

  auto storage = std::make_shared<FileStorage>("./demo_storage", true);
  {
    VostrineTimer::push("save");
    storage->save(original, "measurements");
    VostrineTimer::pop();
  }

  std::shared_ptr<Saveable> loaded;
  {
    VostrineTimer::push("load");
    auto buffer = storage->openForRead("measurements");
    loaded = Saveable::loadWithoutContext(buffer.in());
    buffer.close();
    VostrineTimer::pop();
  }

  // The cast to a reference throws std::bad_cast if the loader built another type.
  const auto& copy = dynamic_cast<const Measurements&>(*loaded);
  // Doubles are compared with ==, with no tolerance, so the slightest change in storage counts as
  // different.
  const bool same = copy.name == original.name && copy.values == original.values;
  std::cout << "Loaded " << copy << " from ./demo_storage: "
            << (same ? "identical to the original" : "DIFFERENT from the original") << "\n\n";

  VostrineTimer::printMeasuresSummary(std::cout);
  return same ? 0 : 1;
}
