#include "binding/arrow.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/array.hpp"
#include "binding/arrow_c.hpp"

namespace tarvo::py::arrow {

namespace {

// Owned structures, moved out of their capsules: released once, when the last holder lets go.
struct OwnedSchema {
  ArrowSchema s{};
  ~OwnedSchema() { if (s.release) s.release(&s); }
};
struct OwnedArray {
  ArrowArray a{};
  ~OwnedArray() { if (a.release) a.release(&a); }
};
struct OwnedStream {
  ArrowArrayStream s{};
  ~OwnedStream() { if (s.release) s.release(&s); }
};

template <class T>
T* capsule_pointer(PyObject* capsule, const char* name) {
  void* p = PyCapsule_GetPointer(capsule, name);
  if (!p) throw AlreadySet{};
  return static_cast<T*>(p);
}

// One field of the input: its schema and its chunks (each an array of that field, with the array
// whose memory it lives in).
struct Chunk {
  std::shared_ptr<OwnedArray> owner;
  const ArrowArray* array;
};
struct Field {
  const ArrowSchema* schema;
  std::vector<Chunk> chunks;
};

bool valid(const ArrowArray& a, int64_t i) {
  if (a.null_count == 0 || a.n_buffers < 1 || !a.buffers[0]) return true;
  const int64_t k = a.offset + i;
  return (static_cast<const uint8_t*>(a.buffers[0])[k >> 3] >> (k & 7)) & 1;
}

template <class T>
T at(const ArrowArray& a, int64_t i) {
  T x;
  std::memcpy(&x, static_cast<const char*>(a.buffers[1]) + (a.offset + i) * static_cast<int64_t>(sizeof(T)), sizeof x);
  return x;
}

// The float64 value of element i of a numeric array of Arrow format f (one character).
double number_at(char f, const ArrowArray& a, int64_t i) {
  switch (f) {
    case 'g': return at<double>(a, i);
    case 'f': return at<float>(a, i);
    case 'l': return static_cast<double>(at<int64_t>(a, i));
    case 'L': return static_cast<double>(at<uint64_t>(a, i));
    case 'i': return at<int32_t>(a, i);
    case 'I': return at<uint32_t>(a, i);
    case 's': return at<int16_t>(a, i);
    case 'S': return at<uint16_t>(a, i);
    case 'c': return at<int8_t>(a, i);
    case 'C': return at<uint8_t>(a, i);
    case 'b': {
      const int64_t k = a.offset + i;
      return (static_cast<const uint8_t*>(a.buffers[1])[k >> 3] >> (k & 7)) & 1 ? 1.0 : 0.0;
    }
    default: return 0.0;
  }
}

size_t total_length(const Field& f) {
  size_t n = 0;
  for (const Chunk& c : f.chunks) n += static_cast<size_t>(c.array->length);
  return n;
}

// An 8-byte column in one piece with no null is read where it lies.
Ref in_place(const Field& f, bool is_float) {
  if (f.chunks.size() != 1) return Ref();
  const ArrowArray& a = *f.chunks[0].array;
  if (a.null_count != 0 || a.n_buffers < 2 || (!a.buffers[1] && a.length > 0)) return Ref();
  const char* data = static_cast<const char*>(a.buffers[1]) + a.offset * 8;
  return array::make_foreign_buffer(f.chunks[0].owner, data, static_cast<size_t>(a.length), is_float);
}

// The float64 buffer of a column of numbers (in place when it can be), a null Ref for any other.
Ref float_values(const Field& f) {
  const std::string_view format(f.schema->format ? f.schema->format : "");
  if (f.schema->dictionary || format.size() != 1 || std::string_view("gflLiIsScCb").find(format[0]) == std::string_view::npos)
    return Ref();
  if (format == "g")
    if (Ref v = in_place(f, true)) return v;
  BigVector<double> out(total_length(f));
  size_t k = 0;
  for (const Chunk& c : f.chunks)
    for (int64_t i = 0; i < c.array->length; ++i)
      out[k++] = valid(*c.array, i) ? number_at(format[0], *c.array, i) : std::numeric_limits<double>::quiet_NaN();
  return array::make_buffer(std::move(out));
}

Ref column_of(const Field& f) {
  const std::string_view format(f.schema->format ? f.schema->format : "");
  Ref name = to_py(std::string(f.schema->name ? f.schema->name : ""));
  auto entry = [&](Ref values, const char* kind, std::string unit, std::string tz) {
    return Ref::check(Py_BuildValue("(OOsss)", name.get(), values ? values.get() : Py_None, kind, unit.c_str(), tz.c_str()));
  };
  const bool dictionary = f.schema->dictionary != nullptr;
  if (Ref v = float_values(f)) return entry(std::move(v), "float", "", "");
  // Timestamps "ts<unit>:<zone>" and dates "tdD" (days, 32 bits) / "tdm" (milliseconds, 64 bits).
  std::string unit, tz;
  bool days = false;
  if (!dictionary && format.size() >= 4 && format.substr(0, 2) == "ts" && format[3] == ':') {
    const char u = format[2];
    unit = u == 's' ? "s" : u == 'm' ? "ms" : u == 'u' ? "us" : u == 'n' ? "ns" : "";
    tz = std::string(format.substr(4));
  } else if (!dictionary && format == "tdD") {
    unit = "D", days = true;
  } else if (!dictionary && format == "tdm") {
    unit = "ms";
  }
  if (!unit.empty()) {
    if (!days)
      if (Ref v = in_place(f, false)) return entry(std::move(v), "time", unit, tz);
    BigVector<int64_t> out(total_length(f));
    size_t k = 0;
    for (const Chunk& c : f.chunks)
      for (int64_t i = 0; i < c.array->length; ++i)
        out[k++] = !valid(*c.array, i) ? std::numeric_limits<int64_t>::min()
                   : days              ? at<int32_t>(*c.array, i)
                                       : at<int64_t>(*c.array, i);
    return entry(array::make_buffer(std::move(out)), "time", unit, tz);
  }
  return entry(Ref(), "other", std::string(format), "");
}

bool is_struct(const ArrowSchema& s) { return s.format && std::string_view(s.format) == "+s"; }

// The fields of one array (its children for a struct array), chunks appended.
void add_chunk(std::vector<Field>& fields, const ArrowSchema& schema, const std::shared_ptr<OwnedArray>& owner) {
  const ArrowArray& a = owner->a;
  if (is_struct(schema)) {
    if (a.n_children != schema.n_children) raise(PyExc_ValueError, "an Arrow struct array does not match its schema");
    if (a.offset != 0 || a.null_count > 0)
      raise(PyExc_ValueError, "an Arrow struct array with an offset or nulls of its own is not a table");
    if (fields.empty())
      for (int64_t k = 0; k < schema.n_children; ++k) fields.push_back(Field{schema.children[k], {}});
    for (int64_t k = 0; k < schema.n_children; ++k) fields[static_cast<size_t>(k)].chunks.push_back(Chunk{owner, a.children[k]});
  } else {
    if (fields.empty()) fields.push_back(Field{&schema, {}});
    fields[0].chunks.push_back(Chunk{owner, &a});
  }
}

// What each field gives (`one`, a null Ref when it gives nothing), as a list; None when a field
// gives nothing.
template <class One>
Ref list_of(const std::vector<Field>& fields, One&& one) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(fields.size())));
  for (size_t k = 0; k < fields.size(); ++k) {
    Ref col = one(fields[k]);
    if (!col) return Ref::none();
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), col.release()) < 0) throw AlreadySet{};
  }
  return list;
}

// Reads obj's schema and every batch, then gives `make(fields)`, the schema still alive.
template <class Make>
Ref read_arrow(PyObject* obj, Make&& make) {
  if (array::has_attr(obj, "__arrow_c_array__") && !array::has_attr(obj, "__arrow_c_stream__")) {
    Ref pair = Ref::check(PyObject_CallMethod(obj, "__arrow_c_array__", nullptr));
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2)
      raise(PyExc_TypeError, "__arrow_c_array__ did not return a pair of capsules");
    auto schema = std::make_shared<OwnedSchema>();
    auto array = std::make_shared<OwnedArray>();
    ArrowSchema* s = capsule_pointer<ArrowSchema>(PyTuple_GetItem(pair.get(), 0), "arrow_schema");
    ArrowArray* a = capsule_pointer<ArrowArray>(PyTuple_GetItem(pair.get(), 1), "arrow_array");
    // Moved out: the capsules' own destructors then find nothing left to release.
    schema->s = *s, s->release = nullptr;
    array->a = *a, a->release = nullptr;
    std::vector<Field> fields;
    add_chunk(fields, schema->s, array);
    return make(fields);
  }
  Ref capsule = Ref::check(PyObject_CallMethod(obj, "__arrow_c_stream__", nullptr));
  ArrowArrayStream* raw = capsule_pointer<ArrowArrayStream>(capsule.get(), "arrow_array_stream");
  OwnedStream stream;
  stream.s = *raw, raw->release = nullptr;
  auto failed = [&](const char* what) {
    const char* msg = stream.s.get_last_error ? stream.s.get_last_error(&stream.s) : nullptr;
    raise(PyExc_ValueError, std::string("reading an Arrow stream: ") + what + (msg ? std::string(": ") + msg : ""));
  };
  OwnedSchema schema;
  if (stream.s.get_schema(&stream.s, &schema.s) != 0) failed("no schema");
  std::vector<Field> fields;
  for (;;) {
    auto array = std::make_shared<OwnedArray>();
    if (stream.s.get_next(&stream.s, &array->a) != 0) failed("a batch could not be read");
    if (!array->a.release) break;  // the end of the stream
    add_chunk(fields, schema.s, array);
  }
  if (fields.empty()) {  // no batch at all: the fields, empty
    if (is_struct(schema.s))
      for (int64_t k = 0; k < schema.s.n_children; ++k) fields.push_back(Field{schema.s.children[k], {}});
    else
      fields.push_back(Field{&schema.s, {}});
  }
  // The columns' buffers hold their batches; the schema's names are copied before it goes.
  return make(fields);
}

}  // namespace

bool is_arrow(PyObject* obj) {
  return array::has_attr(obj, "__arrow_c_stream__") || array::has_attr(obj, "__arrow_c_array__");
}

Ref arrow_columns(Obj input) {
  return read_arrow(input.ptr, [](const std::vector<Field>& fields) {
    return list_of(fields, column_of);
  });
}

Ref arrow_float_buffers(Obj input) {
  return read_arrow(input.ptr, [](const std::vector<Field>& fields) {
    Ref values = list_of(fields, float_values);
    if (values.get() == Py_None) return values;
    Ref names = list_of(fields, [](const Field& f) { return to_py(std::string(f.schema->name ? f.schema->name : "")); });
    return Ref::check(PyTuple_Pack(2, names.get(), values.get()));
  });
}

}  // namespace tarvo::py::arrow
