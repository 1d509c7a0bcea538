#pragma once
// Failures the model reports to its callers. They carry no Python: the binding layer maps each
// kind to the matching Python exception, so the model stays usable from plain C++.
#include <stdexcept>
#include <string>

namespace tarvo {

struct ValueError : std::runtime_error { using std::runtime_error::runtime_error; };
struct TypeError : std::runtime_error { using std::runtime_error::runtime_error; };
struct OverflowError : std::runtime_error { using std::runtime_error::runtime_error; };
struct IndexError : std::runtime_error { using std::runtime_error::runtime_error; };
struct RuntimeError : std::runtime_error { using std::runtime_error::runtime_error; };

}  // namespace tarvo
