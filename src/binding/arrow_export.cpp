// Results handed to an Arrow consumer without a copy: one record batch of float64 columns, each
// a view of a result array that stays alive (through its buffer) until the consumer lets go.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/array.hpp"
#include "binding/arrow.hpp"
#include "binding/arrow_c.hpp"

namespace tarvo::py::arrow {

namespace {

constexpr int64_t kNullable = 2;  // ARROW_FLAG_NULLABLE

// The array of one column, held until the consumer lets go; released with the interpreter lock,
// from whatever thread that is.
struct Column {
  PyObject* array = nullptr;
  const void* buffers[2] = {nullptr, nullptr};  // no validity bitmap: no nulls
  ~Column() {
    if (!array || !Py_IsInitialized()) return;
    const PyGILState_STATE g = PyGILState_Ensure();
    Py_DECREF(array);
    PyGILState_Release(g);
  }
};

void release_column(ArrowArray* a) {
  delete static_cast<Column*>(a->private_data);
  a->release = nullptr;
}

// The batch: a struct array whose children may be moved out and released one by one.
struct Batch {
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> pointers;
  const void* buffers[1] = {nullptr};
};

void release_batch(ArrowArray* a) {
  auto* b = static_cast<Batch*>(a->private_data);
  for (ArrowArray& child : b->children)
    if (child.release) child.release(&child);
  delete b;
  a->release = nullptr;
}

struct SchemaData {
  std::vector<std::string> names;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> pointers;
};

void release_child_schema(ArrowSchema* s) { s->release = nullptr; }  // owned by the parent's data

void release_schema(ArrowSchema* s) {
  delete static_cast<SchemaData*>(s->private_data);
  s->release = nullptr;
}

struct StreamData {
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Column>> columns;  // handed out with the batch
  int64_t length = 0;
  bool sent = false;
};

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  const auto* d = static_cast<StreamData*>(stream->private_data);
  auto* data = new SchemaData{d->names, {}, {}};
  data->children.resize(data->names.size());
  for (size_t i = 0; i < data->names.size(); ++i) {
    data->children[i] = ArrowSchema{"g", data->names[i].c_str(), nullptr, kNullable, 0, nullptr, nullptr,
                                    &release_child_schema, nullptr};
    data->pointers.push_back(&data->children[i]);
  }
  *out = ArrowSchema{"+s", "", nullptr, 0, static_cast<int64_t>(data->names.size()), data->pointers.data(),
                     nullptr, &release_schema, data};
  return 0;
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* d = static_cast<StreamData*>(stream->private_data);
  if (d->sent) {  // the end of the stream
    std::memset(out, 0, sizeof *out);
    return 0;
  }
  d->sent = true;
  auto* b = new Batch;
  b->children.resize(d->columns.size());
  for (size_t i = 0; i < d->columns.size(); ++i) {
    Column* c = d->columns[i].release();
    b->children[i] = ArrowArray{d->length, 0, 0, 2, 0, c->buffers, nullptr, nullptr, &release_column, c};
    b->pointers.push_back(&b->children[i]);
  }
  *out = ArrowArray{d->length, 0, 0, 1, static_cast<int64_t>(b->children.size()), b->buffers, b->pointers.data(),
                    nullptr, &release_batch, b};
  return 0;
}

const char* last_error(ArrowArrayStream*) { return nullptr; }

void release_stream(ArrowArrayStream* s) {
  delete static_cast<StreamData*>(s->private_data);
  s->release = nullptr;
}

void capsule_destructor(PyObject* capsule) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!s) return PyErr_Clear();
  if (s->release) s->release(s);
  delete s;
}

}  // namespace

Ref arrow_stream(Obj names_obj, Obj arrays_obj) {
  auto data = std::make_unique<StreamData>();
  data->names = from_py<std::vector<std::string>>(names_obj.ptr);
  // Column i: `len` values from `at`, held through `owner`.
  const auto add = [&](PyObject* owner, const char* at, int64_t len) {
    if (!data->columns.empty() && len != data->length) raise(PyExc_ValueError, "argument 'arrays': the arrays differ in length");
    data->length = len;
    auto c = std::make_unique<Column>();
    Py_INCREF(owner);
    c->array = owner;
    c->buffers[1] = at;
    data->columns.push_back(std::move(c));
  };
  PyObject* arrays = arrays_obj.ptr;
  if (array::is_matrix_buffer(arrays)) {  // a result block: its columns lie one after the other
    const array::MatrixView v = array::matrix_view(arrays, "arrays");
    for (size_t j = 0; j < v.columns; ++j) add(arrays, v.start[j], static_cast<int64_t>(v.rows));
  } else {
    if (!PyList_Check(arrays)) raise(PyExc_TypeError, "argument 'arrays': expected a list of arrays or a result block");
    for (Py_ssize_t i = 0; i < PyList_Size(arrays); ++i) {
      PyObject* item = PyList_GetItem(arrays, i);  // borrowed
      const std::optional<array::ArrayView> v = array::array_view(item);
      if (!v || v->kind != 'f' || v->itemsize != 8 || v->ndim != 1 || (v->len > 1 && v->stride != 8))
        raise(PyExc_TypeError, "argument 'arrays': item " + std::to_string(i) + " is not a contiguous float64 array");
      add(item, v->data, v->len);
    }
  }
  if (data->columns.size() != data->names.size())
    raise(PyExc_ValueError, "argument 'names': " + std::to_string(data->names.size()) + " names for " +
                                std::to_string(data->columns.size()) + " columns");
  auto* stream = new ArrowArrayStream{&get_schema, &get_next, &last_error, &release_stream, data.release()};
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", &capsule_destructor);
  if (!capsule) {
    release_stream(stream);
    delete stream;
    throw AlreadySet{};
  }
  return Ref::check(capsule);
}

}  // namespace tarvo::py::arrow
