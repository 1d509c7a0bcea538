#pragma once
// Compact binary forms of the value records and the bar store, the state their Python objects
// pickle to. A form starts with a tag byte naming the record and a layout version byte, then the
// fields in declared order: numbers as raw native bytes (little-endian on every platform the
// library builds for), optional texts as a presence byte, a 64-bit length and the UTF-8 bytes.
// Decoding checks every length against what is left, so damaged or foreign bytes give a
// ValueError and never a read past the end.
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/datetime.hpp"

namespace tarvo::pickle {

static_assert(std::endian::native == std::endian::little, "pickled forms are little-endian");

inline constexpr uint8_t kVersion = 1;

class Writer {
 public:
  explicit Writer(char tag);
  template <class T>
  void pod(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    raw(&v, sizeof v);
  }
  void raw(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
  void reserve_more(size_t size) { out_.reserve(out_.size() + size); }
  void text(const std::optional<std::string>& s);
  void time(const OptTime& t);
  std::string take() { return std::move(out_); }

  // The field forms, named as Reader names them, so that a record lists its fields once for both
  // directions (see `Fields` in records_pickle.cpp).
  template <class T>
    requires std::is_arithmetic_v<T>
  void field(const T& v) { pod(v); }
  void field(const std::optional<std::string>& s) { text(s); }
  void field(const OptTime& t) { time(t); }
  // An enum as one byte; `last` is its last member, which the reader checks against.
  template <class E>
  void choice(const E& v, E /*last*/) { pod(static_cast<uint8_t>(v)); }
  // A nested record, and an optional one behind a presence byte.
  template <class T>
  void record(const T& v);
  template <class T>
  void record(const std::optional<T>& v);

 private:
  std::string out_;
};

class Reader {
 public:
  // ValueError unless `data` starts with `tag` and the current layout version.
  Reader(std::string_view data, char tag, const char* record);
  template <class T>
  T pod() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    raw(&v, sizeof v);
    return v;
  }
  void raw(void* out, size_t size);
  // `count` items of `item_size` bytes, checked against what is left before anything is copied.
  void raw_array(void* out, size_t count, size_t item_size);
  std::optional<std::string> text();
  OptTime time();
  size_t remaining() const { return in_.size(); }

  template <class T>
    requires std::is_arithmetic_v<T>
  void field(T& v) { v = pod<T>(); }
  void field(std::optional<std::string>& s) { s = text(); }
  void field(OptTime& t) { t = time(); }
  template <class E>
  void choice(E& v, E last) {
    const auto b = pod<uint8_t>();
    if (b > static_cast<uint8_t>(last)) fail("bad variant " + std::to_string(b));
    v = static_cast<E>(b);
  }
  template <class T>
  void record(T& v);
  template <class T>
  void record(std::optional<T>& v);
  // ValueError when bytes are left over.
  void finish() const;
  [[noreturn]] void fail(const std::string& what) const;

 private:
  std::string_view in_;
  const char* record_;
};

// The pickled form of a record type: Codec<T>::tag, put(Writer&, const T&), get(Reader&) -> T.
template <class T>
struct Codec;

template <class T>
void Writer::record(const T& v) {
  Codec<T>::put(*this, v);
}
template <class T>
void Writer::record(const std::optional<T>& v) {
  pod<uint8_t>(v ? 1 : 0);
  if (v) record(*v);
}
template <class T>
void Reader::record(T& v) {
  v = Codec<T>::get(*this);
}
template <class T>
void Reader::record(std::optional<T>& v) {
  const auto present = pod<uint8_t>();
  if (present > 1) fail("bad presence flag");
  if (present) record(v.emplace());
  else v.reset();
}

template <class T>
std::string encode(const T& value) {
  Writer w(Codec<T>::tag);
  Codec<T>::put(w, value);
  return w.take();
}

template <class T>
T decode(std::string_view data) {
  Reader r(data, Codec<T>::tag, Codec<T>::name);
  T value = Codec<T>::get(r);
  r.finish();
  return value;
}

}  // namespace tarvo::pickle
