// Python classes of the moving averages.
#include "indicators/moving_averages.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

template <class Ind>
py::Registration registration() {
  return py::Registration{"tarvo._lib", Ind::def.name, &py::IndicatorClass<Ind>::build};
}

const py::Registration regs[] = {
    registration<Sma>(),  registration<Ema>(),  registration<Rma>(),  registration<Wma>(),
    registration<Lwma>(), registration<Hma>(),  registration<Vwma>(), registration<Swma>(),
    registration<Fwma>(), registration<Dema>(), registration<Tema>(),
};

}  // namespace
}  // namespace tarvo::ind
