// Python classes of the volume indicators.
#include "indicators/volume.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

const py::IndicatorRegistrations<Accdist, MoneyFlowIndex, ChaikinMoneyFlow, EaseOfMovement, ElderForceIndex,
                                 VolumeOscillator, AdvanceDeclineRatio>
    regs;

}  // namespace
}  // namespace tarvo::ind
