// Python classes of the moving averages.
#include "indicators/moving_averages.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

using py::indicator_registration;

// Lists the moving averages that get a Python class, one registration built from each struct type;
// Lwma has its own entry beside Wma because its own def sets it apart.
const py::Registration regs[] = {
    indicator_registration<Sma>(),  indicator_registration<Ema>(),  indicator_registration<Rma>(),
    indicator_registration<Wma>(),  indicator_registration<Lwma>(), indicator_registration<Hma>(),
    indicator_registration<Vwma>(), indicator_registration<Swma>(), indicator_registration<Fwma>(),
    indicator_registration<Dema>(), indicator_registration<Tema>(),
};

}  // namespace
}  // namespace tarvo::ind
