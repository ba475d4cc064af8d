/*
 * Stores the result pointer and the one operation, free or member, that every reduction step goes
 * through.
 */
#include "math/shape/CTileReducer.h"

#include "hebase/CTile.h"

#include <stdexcept>

namespace vostrine {

CTileReducer::CTileReducer(CTile& result, Op op) : result(&result), op(op)
{
  if (op == nullptr)
    throw std::invalid_argument("CTileReducer: the tile operation is null");
}

CTileReducer::CTileReducer(CTile& result, Func func) : result(&result), func(func)
{
  if (func == nullptr)
    throw std::invalid_argument("CTileReducer: the tile function is null");
}

void CTileReducer::runReduce(CTile& target, const CTile& source) const
{
  // Each constructor sets one of func and op and refuses null, so op is callable whenever func is
  // null.
  if (func != nullptr)
    func(target, source);
  else
    (target.*op)(source);
}

} // namespace vostrine
