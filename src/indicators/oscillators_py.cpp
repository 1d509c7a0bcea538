// Python classes of the moving-average and rate-of-change oscillators.
#include "indicators/oscillators.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

const py::IndicatorRegistrations<Trix, TrueStrengthIndex, Macd, PriceOscillator, AbsolutePriceOscillator,
                                 AwesomeOscillator, DetrendedPriceOscillator, KnowSureThing, CoppockCurve>
    regs;

}  // namespace
}  // namespace tarvo::ind
