// Python class of the cumulative sum.
#include "indicators/cum.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

const py::Registration cum{"tarvo._lib", Cum::def.name, &py::IndicatorClass<Cum>::build};

}  // namespace
}  // namespace tarvo::ind
