// Python classes of the trend indicators.
#include "indicators/trend.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

const py::IndicatorRegistrations<Supertrend, ChandeKrollStop, Aroon, VortexIndicator, ChoppinessIndex> regs;

}  // namespace
}  // namespace tarvo::ind
