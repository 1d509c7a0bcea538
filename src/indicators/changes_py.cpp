// Python classes of the changes, the bars-since counter and the cross tests.
#include "indicators/changes.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

using py::indicator_registration;

const py::Registration regs[] = {
    indicator_registration<Change>(),    indicator_registration<Roc>(),        indicator_registration<Momentum>(),
    indicator_registration<Barssince>(), indicator_registration<Crossover>(),  indicator_registration<Crossunder>(),
    indicator_registration<Cross>(),
};

}  // namespace
}  // namespace tarvo::ind
