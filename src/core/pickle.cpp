/*
 * Writes and reads the byte layout that pickled records share: a tag byte, a version byte, then
 * bare fields. A codec must read its fields in the order and with the types it wrote them. Reader
 * holds a view of the data and drops bytes from its front, and finish, called last, refuses
 * leftovers.
 */
#include "core/pickle.hpp"

#include "core/errors.hpp"

namespace tarvo::pickle {

namespace {

// Absent date-times are written with this nanosecond field, which no present one can have.
constexpr uint32_t kAbsentNanos = UINT32_MAX;

}  // namespace

Writer::Writer(char tag) {
  out_.push_back(tag);
  out_.push_back(static_cast<char>(kVersion));
}

void Writer::text(const std::optional<std::string>& s) {
  pod<uint8_t>(s ? 1 : 0);
  if (!s) return;
  pod<uint64_t>(s->size());
  raw(s->data(), s->size());
}

void Writer::time(const OptTime& t) {
  pod<int64_t>(t ? t->secs : 0);
  // The marker alone says absent, so a missing time takes the same 12 bytes as a present one.
  pod<uint32_t>(t ? t->nanos : kAbsentNanos);
}

Reader::Reader(std::string_view data, char tag, const char* record) : in_(data), record_(record) {
  if (in_.size() < 2 || in_[0] != tag) fail("not the pickled form of a " + std::string(record));
  if (static_cast<uint8_t>(in_[1]) != kVersion)
    fail("layout version " + std::to_string(static_cast<uint8_t>(in_[1])) + " is not readable by this build");
  in_.remove_prefix(2);
}

void Reader::fail(const std::string& what) const {
  throw ValueError("cannot unpickle " + std::string(record_) + ": " + what);
}

void Reader::raw(void* out, size_t size) {
  if (in_.size() < size) fail("the data is truncated");
  if (size == 0) return;  // an empty column has no buffer: memcpy must not see its null pointer
  std::memcpy(out, in_.data(), size);
  in_.remove_prefix(size);
}

void Reader::raw_array(void* out, size_t count, size_t item_size) {
  // Dividing avoids overflow: with a 64-bit size_t, 2^61 items of 8 bytes would multiply to 0 and
  // pass the check in raw.
  if (item_size != 0 && count > in_.size() / item_size) fail("the data is truncated");
  raw(out, count * item_size);
}

std::optional<std::string> Reader::text() {
  const auto present = pod<uint8_t>();
  if (present > 1) fail("bad presence flag");
  if (!present) return std::nullopt;
  const auto size = pod<uint64_t>();
  if (size > in_.size()) fail("the data is truncated");
  std::string s(in_.substr(0, static_cast<size_t>(size)));
  in_.remove_prefix(static_cast<size_t>(size));
  return s;
}

OptTime Reader::time() {
  const auto secs = pod<int64_t>();
  const auto nanos = pod<uint32_t>();
  // Must come before the range check, which would refuse the marker as too many nanoseconds.
  if (nanos == kAbsentNanos) return std::nullopt;
  if (nanos > 999'999'999 || !in_native_range(secs)) fail("a date-time is out of range");
  return DateTime{secs, nanos};
}

void Reader::finish() const {
  if (!in_.empty()) fail(std::to_string(in_.size()) + " bytes left over");
}

}  // namespace tarvo::pickle
