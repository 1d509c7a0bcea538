// Python classes of the true range and the average true range.
#include "indicators/ranges.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

const py::Registration regs[] = {py::indicator_registration<Tr>(), py::indicator_registration<Atr>()};

}  // namespace
}  // namespace tarvo::ind
