#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace vostrine {

namespace {

// Chain indexes of the default plan: coefficient-to-slot by FFT layers (3),
// the modular reduction (11) and slot-to-coefficient by FFT layers (2). Each
// transform done by one dense matrix instead saves one.
constexpr int FULL_FFT_COST = 16;

} // namespace

const int SealBootstrapUtils::defaultTargetChainIndex = 4;

int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config, int /*numSlots*/)
{
  int cost = FULL_FFT_COST;
  if (!config.coef2slotViaFFT)
    --cost;
  if (!config.slot2coefViaFFT)
    --cost;
  return cost;
}

int SealBootstrapUtils::getDefaultExpectedBSCost()
{
  return FULL_FFT_COST;
}

} // namespace vostrine
