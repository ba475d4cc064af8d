#ifndef VOSTRINE_HEBASE_UTILS_PRINTOPTIONS_H
#define VOSTRINE_HEBASE_UTILS_PRINTOPTIONS_H

namespace vostrine {

/// Process-wide settings of debug printing.
struct PrintOptions
{
  /// Elements printed from the start of a long array.
  int numPrintedElements = 4;
  /// Elements printed from the end of a long array, in addition.
  int numPrintedLastElements = 1;
  /// When false, complex numbers print as their real part only.
  bool printComplexNumbers = true;
  /// When false, numbers print in fixed notation.
  bool useScientificNotation = true;
  /// Stream precision of floating-point numbers.
  int precision = 3;
  /// Width of one element in tables of numbers.
  int tableCellWidth = 5;
  /// When not 1, some dumps also print the values multiplied by it.
  double factor = 1.0;
  /// When true, some ciphertext dumps print their raw content.
  bool printEncryptedContent = false;
  /// When true, tile-tensor dumps add a demonstration of the tiles.
  bool ttDemoTiles = false;
  /// When true, printComplexArray prefixes each element with "index:".
  bool printIndices = false;
};

/// The process-wide print options. Not guarded by a lock: change them only
/// between computations, from the caller's thread.
PrintOptions& getPrintOptions();

} // namespace vostrine

#endif
