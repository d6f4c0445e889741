#pragma once

// The fixed table of filter types, in the interface's picker order, and the filter catalogue.

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/filter.hpp"

namespace bw {

// Every registered filter, in registry order.
std::span<const Filter* const> filter_registry();
// The first filter whose id equals `id` byte for byte, or null.
const Filter* find_filter(std::string_view id);
// The catalogue: all schemas as one pretty-printed JSON array, followed by "\n".
std::string schemas_json();

// A Filter made of a schema builder and a build function; the schema is built once, on first use.
// The build function reads its parameters only through the reader, so an id its schema does not
// declare fails the build instead of reading as 0.
class DefinedFilter final : public Filter {
 public:
  using SchemaFn = FilterSchema (*)();
  using BuildFn = OpResult (*)(ParamReader&);

  DefinedFilter(std::string_view id, SchemaFn schema, BuildFn build)
      : id_(id), make_schema_(schema), build_(build) {}

  std::string_view id() const override { return id_; }
  const FilterSchema& schema() const override;
  OpResult build(const ParamMap& params) const override;
  // The same through a reader over this filter's schema, which afterwards tells what was read.
  OpResult build(ParamReader& reader) const;

 private:
  std::string_view id_;
  SchemaFn make_schema_;
  BuildFn build_;
  mutable std::once_flag once_;
  mutable FilterSchema schema_;
};

}  // namespace bw
