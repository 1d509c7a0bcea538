#pragma once
// Columns of any library that speaks the Arrow C data interface (`__arrow_c_array__`,
// `__arrow_c_stream__`: polars, pyarrow, DuckDB, ...), read without importing that library.
// A float64 or int64 column in one piece without nulls is read in place: its Buffer points into
// the Arrow memory and keeps it alive. Anything else is converted once.
#include "binding/convert.hpp"

namespace tarvo::py::arrow {

// Whether obj offers one of the two Arrow interfaces.
bool is_arrow(PyObject* obj);

// The columns of obj as a list of tuples (name, values, kind, unit, tz):
//   kind "float": values a float64 buffer (floats, ints and bools as floats, NaN for null);
//   kind "time":  values an int64 buffer of ticks of `unit` ("s", "ms", "us", "ns", or "D" for
//                 dates), the smallest int64 for null; tz the time zone ("" for naive times);
//   kind "other": values None, unit the Arrow format of the type (text, lists, ...).
// A struct array or a stream of struct batches (a table or frame) gives one entry per field, any
// other array one entry named after its field.
Ref arrow_columns(Obj obj);

// Only the names and values of arrow_columns, for a frame of numbers: (the column names, the
// float64 buffer of every column), or None when a column does not hold numbers (arrow_columns then
// says which). The names come from the schema already read, which costs less than asking the frame.
Ref arrow_float_buffers(Obj obj);

// An "arrow_array_stream" capsule of one record batch whose float64 columns, named by `names`,
// are the given one-dimensional float64 arrays, read where they lie (no copy): each column holds
// its array's buffer until the consumer releases it. A consumer such as polars builds its frame on
// that memory. TypeError for an array that is not contiguous float64; ValueError for lengths that
// differ or a count of names that is not the count of arrays.
Ref arrow_stream(Obj names, Obj arrays);

}  // namespace tarvo::py::arrow
