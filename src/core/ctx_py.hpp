#pragma once
// The value behind a Python `Ctx` (binding type PyCtx): the shared cursor and a second handle to
// its store for the `ohlcv` property. Indicators and backtests take one as their `ctx` argument.
#include "core/ctx.hpp"

namespace tarvo {

struct PyCtx {
  Cursor cursor;
  ArcOhlcv ohlcv;
};

}  // namespace tarvo
