#pragma once
// Bars to and from ordinary Python data: data frames (or any object with column attributes),
// and single bars to a dict and from any object with the seven field attributes.
#include "binding/convert.hpp"
#include "core/ohlcv.hpp"

namespace tarvo {

// A new store from the columns "open_time" (or "time"), "close_time", "open" ... "volume" of `df`.
ArcOhlcv ohlcv_from_pandas(py::Obj df);
// A pandas DataFrame of the seven columns (pandas is imported here only).
py::Ref ohlcv_to_pandas(const ArcOhlcv& store);

py::Ref bar_to_dict(const OhlcvBar& bar);
OhlcvBar bar_from_dict(py::Obj obj);

}  // namespace tarvo
