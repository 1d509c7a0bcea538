/*
 * Wraps the TARVO_VERSION macro, which must be defined wherever this is included, in a typed
 * constant.
 */
#pragma once

namespace tarvo {
inline constexpr const char* kCoreVersion = TARVO_VERSION;
}
