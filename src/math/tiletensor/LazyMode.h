#ifndef VOSTRINE_MATH_TILETENSOR_LAZYMODE_H
#define VOSTRINE_MATH_TILETENSOR_LAZYMODE_H

/// How a tile tensor holds its tiles. Deliberately in the global namespace.
enum LazyMode : unsigned
{
  /// The tiles are held in memory.
  NONE = 0,
  /// A plaintext tensor keeps its raw values and encodes its tiles when needed.
  LAZY_ENCODING = 1,
  /// Sleeping writes the tiles to the lazy load file; waking up reads them back.
  LAZY_LOADING = 2
};

#endif
