// Python classes of the window statistics.
#include "indicators/window_stats.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

using py::indicator_registration;

const py::Registration regs[] = {
    indicator_registration<Highestbars>(), indicator_registration<Lowestbars>(), indicator_registration<Highest>(),
    indicator_registration<Lowest>(),      indicator_registration<Dev>(),        indicator_registration<Stdev>(),
};

}  // namespace
}  // namespace tarvo::ind
