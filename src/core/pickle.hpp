#pragma once
// Compact binary forms of the value records and the bar store, the state their Python objects
// pickle to. A form starts with a tag byte naming the record and a layout version byte, then the
// fields in declared order: numbers as raw native bytes (little-endian on every platform the
// library builds for), optional texts as a presence byte, a 64-bit length and the UTF-8 bytes.
// Decoding checks every length against what is left, so damaged or foreign bytes give a
// ValueError and never a read past the end.
#include <bit>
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
