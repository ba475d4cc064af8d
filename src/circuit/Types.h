#ifndef VOSTRINE_CIRCUIT_TYPES_H
#define VOSTRINE_CIRCUIT_TYPES_H

#include "hebase/utils/Saveable.h"

#include <complex>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace vostrine::circuit {

/// The plain slot values of one circuit input with the chain index at which
/// they enter. Values start in complex form (type 0); compress turns all-real
/// values into real form (type 1) and, with the internal flag
/// leveledRawValuesSimpleDupCompression, 32768 values made of 64 blocks, each
/// one 8-value period repeated 64 times, into packed form (type 2: the 512
/// period values). Belongs to no context (saved context id -1).
class LeveledRawValues : public Saveable
{
public:
  static constexpr int TYPE_COMPLEX = 0;
  static constexpr int TYPE_REAL = 1;
  static constexpr int TYPE_PACKED = 2;
  static constexpr int NUM_SEQUENCES = 64;
  static constexpr int SEQ_SIZE = 8;
  /// The number of values the packed form stands for.
  static constexpr int PACKED_LENGTH = 32768;
  /// The largest value count a record may hold.
  static constexpr int MAX_LOADED_VALUES = 100000;

  /// Empty complex form; the chain index is set by load.
  LeveledRawValues() = default;
  /// Complex form holding vals.
  LeveledRawValues(std::vector<std::complex<double>> vals, int ci);

  int getType() const { return type; }
  int getChainIndex() const { return ci; }
  const std::vector<std::complex<double>>& getComplexVals() const { return complexVals; }
  const std::vector<double>& getDoubleVals() const { return doubleVals; }
  /// The values as complex numbers whatever the form (packed form unpacked).
  std::vector<std::complex<double>> getValuesAsComplex() const;

  /// Complex form with every imaginary part equal to 0 becomes real form, then
  /// packing when the flag asks for it. Other forms: real form may still be
  /// packed; packed form is left as it is.
  void compress();
  /// Real form of exactly 32768 periodic values becomes packed form; any other
  /// content is left unchanged.
  void pack8dup64();
  /// The 32768 values of packed form.
  std::vector<double> unpack8dup64() const;

  static void updateHash(unsigned long& hash, double val);
  static uint64_t getSignature(const std::vector<double>& vals);
  static uint64_t getSignature(const std::vector<std::complex<double>>& vals);
  /// The signature of the stored values, then of the chain index.
  uint64_t getSignature() const;

  /// Same chain index and equal stored values of this object's form (the
  /// other object's type is not compared).
  bool equals(const LeveledRawValues& other) const;

  /// " CI=<ci> (<values as complex numbers>)" with 19 digits of precision.
  void print(std::ostream& out) const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "LeveledRawValues"; }
  void saveImpl(std::ostream& out) const override;
  /// Refuses a type other than 0, 1 and 2, and packed form without exactly 512
  /// values; a failed load leaves the object as it was.
  void loadImpl(std::istream& in) override;

private:
  int32_t type = TYPE_COMPLEX;
  std::vector<std::complex<double>> complexVals;
  std::vector<double> doubleVals;
  int32_t ci = 0;
};

} // namespace vostrine::circuit

#endif
