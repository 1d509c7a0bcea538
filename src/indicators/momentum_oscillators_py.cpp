// Python classes of the rsi family and the other momentum oscillators.
#include "indicators/momentum_oscillators.hpp"
#include "indicators/rsi_oscillators.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

using py::indicator_registration;

const py::Registration regs[] = {
    indicator_registration<Rsi>(),
    indicator_registration<StochasticRsi>(),
    indicator_registration<ConnorsRsi>(),
    indicator_registration<RelativeVolatilityIndex>(),
    indicator_registration<Cci>(),
    indicator_registration<WilliamsPctR>(),
    indicator_registration<UltimateOscillator>(),
    indicator_registration<RelativeVigorIndex>(),
    indicator_registration<BalanceOfPower>(),
    indicator_registration<BullBearPower>(),
};

}  // namespace
}  // namespace tarvo::ind
