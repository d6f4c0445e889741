/*
 * Builds the filter table by expanding the list include twice: first to declare each filter's
 * accessor, then to fill a static array with their addresses. DefinedFilter builds its schema
 * lazily under a once flag and runs its build function through a ParamReader, turning the reader's
 * first fault into the build's error. find_filter and schemas_json walk the table in registry
 * order.
 */
#include "core/registry.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace bw {

#define BW_FILTER(id) const Filter& id##_filter();
#include "core/filters/list.inc"
#undef BW_FILTER

const FilterSchema& DefinedFilter::schema() const {
  // Concurrent first callers wait for one schema build, so every caller gets the same stable
  // reference.
  std::call_once(once_, [this] { schema_ = make_schema_(); });
  return schema_;
}

OpResult DefinedFilter::build(const ParamMap& params) const {
  ParamReader reader(schema(), params);
  return build(reader);
}

OpResult DefinedFilter::build(ParamReader& reader) const {
  // Addresses are compared, so a reader over an equal copy of this schema is refused too.
  if (&reader.schema() != &schema()) {
    return std::unexpected(CoreError::param("", "read against another filter's schema"));
  }
  OpResult op = build_(reader);
  // A recorded fault overrides whatever build_ returned, even a working op.
  if (reader.fault()) return std::unexpected(*reader.fault());
  return op;
}

std::span<const Filter* const> filter_registry() {
  // A function-local static, filled once on first call.
  static const auto table = std::to_array<const Filter*>({
#define BW_FILTER(id) &id##_filter(),
#include "core/filters/list.inc"
#undef BW_FILTER
  });
  return table;
}

// A linear scan; if an id were listed twice, the earlier entry would win.
const Filter* find_filter(std::string_view id) {
  for (const Filter* f : filter_registry()) {
    if (f->id() == id) return f;
  }
  return nullptr;
}

std::string schemas_json() {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const Filter* f : filter_registry()) all.push_back(schema_to_json(f->schema()));
  try {
    std::string out = all.dump(2);
    out.push_back('\n');
    return out;
  } catch (const nlohmann::json::exception&) {
    // Only a malformed built-in schema (invalid UTF-8) can get here.
    std::fputs("schemas serialize\n", stderr);
    std::abort();
  }
}

}  // namespace bw
