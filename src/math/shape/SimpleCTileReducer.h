#ifndef VOSTRINE_MATH_SHAPE_SIMPLECTILEREDUCER_H
#define VOSTRINE_MATH_SHAPE_SIMPLECTILEREDUCER_H

#include "math/shape/CTileReducer.h"

namespace vostrine {

/// Folds the stream linearly into the result: ((t1 o t2) o t3) o ...
/// The result is complete after every push.
class SimpleCTileReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;

  /// The first tile is copied into the result; each later one is applied to it.
  void push(const CTile& c) override;
  /// Does nothing.
  void flush() override;
};

} // namespace vostrine

#endif
