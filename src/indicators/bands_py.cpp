// Python classes of the bands and channels.
#include "indicators/bands.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

const py::IndicatorRegistrations<BollingerBands, BollingerBandsWidth, BollingerBandsPctB, DonchianChannel> regs;

}  // namespace
}  // namespace tarvo::ind
