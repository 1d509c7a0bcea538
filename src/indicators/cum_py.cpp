// Python class of the cumulative sum.
#include "indicators/cum.hpp"
#include "runtime/indicator_py.hpp"

namespace tarvo::ind {
namespace {

const py::Registration cum = py::indicator_registration<Cum>();

}  // namespace
}  // namespace tarvo::ind
