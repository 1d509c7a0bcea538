#pragma once
// The registration order of `tarvo._lib`: get_core_version, then the generated indicator classes.
#include <span>

namespace tarvo {

std::span<const char* const> lib_order();

}  // namespace tarvo
