#pragma once
#include <string>

namespace tarvo {
inline constexpr const char* kCoreVersion = TARVO_VERSION;
// The version as the distribution carries it (PEP 440): tarvo_core.__version__.
std::string distribution_version();
}
