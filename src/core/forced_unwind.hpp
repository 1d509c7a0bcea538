#pragma once
// The thread cancellation that stops a daemon thread at interpreter exit unwinds with an
// exception that has no object: the `catch (abi::__forced_unwind&)` that must let it pass binds
// a reference to null, which the undefined-behaviour sanitizer reports (and a checking build
// makes fatal). In a checking build a function holding such a handler skips that one check and
// is kept out of line, and the work it runs goes through `checked_call`, also out of line, so the
// work keeps every check. Other builds inline both as usual.
#include <cxxabi.h>

#include <utility>

#if defined(TARVO_SANITIZE_BUILD)
#define TARVO_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))
#define TARVO_CHECKED_CALL __attribute__((noinline))
#else
#define TARVO_PASSES_FORCED_UNWIND
#define TARVO_CHECKED_CALL
#endif

namespace tarvo {

template <class F>
TARVO_CHECKED_CALL decltype(auto) checked_call(F&& work) {
  return std::forward<F>(work)();
}

}  // namespace tarvo
