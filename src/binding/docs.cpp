/*
 * Gathers the registered doc tables into one list and builds docstrings from it by a linear search
 * on the qualified name.
 */
#include "binding/docs.hpp"

#include <vector>

#include "binding/class.hpp"

namespace tarvo::py {

namespace {

std::vector<const MemberDoc*>& entries() {
  // Created on first use, so tables registered during static initialization find it ready whatever
  // the order.
  static std::vector<const MemberDoc*> all;
  return all;
}

}  // namespace

DocTable::DocTable(std::span<const MemberDoc> table) {
  // Only pointers are stored: the table must outlive every lookup.
  for (const MemberDoc& d : table) entries().push_back(&d);
}

const MemberDoc* find_doc(std::string_view qualname) {
  // For duplicate names the first registered wins.
  for (const MemberDoc* d : entries())
    if (qualname == d->qualname) return d;
  return nullptr;
}

std::span<const MemberDoc* const> all_docs() { return entries(); }

std::string callable_doc(std::string_view qualname, std::string_view name) {
  const MemberDoc* d = find_doc(qualname);
  if (!d) return "";
  return std::string(name) + d->types + "\n\n" + d->text;
}

const char* property_doc(std::string_view qualname) {
  const MemberDoc* d = find_doc(qualname);
  if (!d) return nullptr;
  std::string_view type = d->types;
  if (const auto comma = type.find(", settable"); comma != std::string_view::npos) type = type.substr(0, comma);
  return keep(std::string(type) + ": " + d->text);
}

}  // namespace tarvo::py
