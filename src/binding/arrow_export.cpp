// Results handed to an Arrow consumer without a copy: one record batch of float64 columns, each
// a view of a result array that stays alive (through its buffer) until the consumer lets go.
#include <array>
#include <atomic>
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

// What the columns of one batch lend, shared by all of them: the arrays whose memory they are (one
// result block, or one array per column) and each column's buffers. One counter instead of one
// holder per column: only the last column to go takes the interpreter lock, from whatever thread
// that is, to let the arrays go.
struct Lender {
  std::atomic<size_t> users{0};
  std::vector<PyObject*> arrays;                  // held
  std::vector<std::array<const void*, 2>> buffers;  // no validity bitmap: no nulls
  Lender() = default;
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;
  ~Lender() {
    if (arrays.empty() || !Py_IsInitialized()) return;
    const PyGILState_STATE g = PyGILState_Ensure();
    for (PyObject* a : arrays) Py_DECREF(a);
    PyGILState_Release(g);
  }
};

void release_column(ArrowArray* a) {
  auto* lender = static_cast<Lender*>(a->private_data);
  if (lender->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete lender;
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

// The columns to hand out: their names, their length and what they lend (until the batch is made).
struct Columns {
  std::vector<std::string> names;
  std::unique_ptr<Lender> lender = std::make_unique<Lender>();
  int64_t length = 0;
};

void export_schema(const Columns& cols, ArrowSchema* out) {
  auto* data = new SchemaData{cols.names, {}, {}};
  data->children.resize(data->names.size());
  for (size_t i = 0; i < data->names.size(); ++i) {
    data->children[i] = ArrowSchema{"g", data->names[i].c_str(), nullptr, kNullable, 0, nullptr, nullptr,
                                    &release_child_schema, nullptr};
    data->pointers.push_back(&data->children[i]);
  }
  *out = ArrowSchema{"+s", "", nullptr, 0, static_cast<int64_t>(data->names.size()), data->pointers.data(),
                     nullptr, &release_schema, data};
}

// The one batch of `cols`, which hands its lender over to the batch's columns (a batch without
// columns lends nothing and lets it go).
void export_batch(Columns& cols, ArrowArray* out) {
  Lender* lender = cols.lender.release();
  const size_t n = lender->buffers.size();
  auto* b = new Batch;
  b->children.resize(n);
  b->pointers.resize(n);
  lender->users.store(n, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    b->children[i] = ArrowArray{cols.length, 0, 0, 2, 0, lender->buffers[i].data(), nullptr, nullptr, &release_column, lender};
    b->pointers[i] = &b->children[i];
  }
  if (n == 0) delete lender;
  *out = ArrowArray{cols.length, 0, 0, 1, static_cast<int64_t>(n), b->buffers, b->pointers.data(), nullptr,
                    &release_batch, b};
}

struct StreamData {
  Columns columns;
  bool sent = false;
};

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  export_schema(static_cast<StreamData*>(stream->private_data)->columns, out);
  return 0;
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* d = static_cast<StreamData*>(stream->private_data);
  if (d->sent) {  // the end of the stream
    std::memset(out, 0, sizeof *out);
    return 0;
  }
  d->sent = true;
  export_batch(d->columns, out);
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

namespace {

// The columns that `arrays` lend under `names`, checked.
std::unique_ptr<StreamData> columns_of(Obj names_obj, Obj arrays_obj) {
  auto data = std::make_unique<StreamData>();
  Columns& cols = data->columns;
  cols.names = from_py<std::vector<std::string>>(names_obj.ptr);
  Lender& lender = *cols.lender;
  // Column i: `len` values from `at`.
  const auto add = [&](const char* at, int64_t len) {
    if (!lender.buffers.empty() && len != cols.length) raise(PyExc_ValueError, "argument 'arrays': the arrays differ in length");
    cols.length = len;
    lender.buffers.push_back({nullptr, at});
  };
  const auto hold = [&](PyObject* owner) {
    Py_INCREF(owner);
    lender.arrays.push_back(owner);
  };
  PyObject* arrays = arrays_obj.ptr;
  if (array::is_matrix_buffer(arrays)) {  // a result block: its columns lie one after the other
    const array::MatrixView v = array::matrix_view(arrays, "arrays");
    hold(arrays);
    for (size_t j = 0; j < v.columns; ++j) add(v.start[j], static_cast<int64_t>(v.rows));
  } else {
    if (!PyList_Check(arrays)) raise(PyExc_TypeError, "argument 'arrays': expected a list of arrays or a result block");
    for (Py_ssize_t i = 0; i < PyList_Size(arrays); ++i) {
      PyObject* item = PyList_GetItem(arrays, i);  // borrowed
      const std::optional<array::ArrayView> v = array::array_view(item);
      if (!v || v->kind != 'f' || v->itemsize != 8 || v->ndim != 1 || (v->len > 1 && v->stride != 8))
        raise(PyExc_TypeError, "argument 'arrays': item " + std::to_string(i) + " is not a contiguous float64 array");
      hold(item);
      add(v->data, v->len);
    }
  }
  if (lender.buffers.size() != cols.names.size())
    raise(PyExc_ValueError, "argument 'names': " + std::to_string(cols.names.size()) + " names for " +
                                std::to_string(lender.buffers.size()) + " columns");
  return data;
}

}  // namespace

Ref arrow_stream(Obj names_obj, Obj arrays_obj) {
  std::unique_ptr<StreamData> data = columns_of(names_obj, arrays_obj);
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
