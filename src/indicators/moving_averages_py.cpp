// Python classes of the moving averages.
#include "indicators/moving_averages.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

const py::IndicatorRegistrations<Sma, Ema, Rma, Wma, Lwma, Hma, Vwma, Swma, Fwma, Dema, Tema> regs;

}  // namespace
}  // namespace tarvo::ind
