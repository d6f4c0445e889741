#pragma once

// A chain step: as the interface sends it, and as the session keeps it once built.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/filter.hpp"
#include "core/params.hpp"

namespace bw {

// Which picture a render makes: the source as it is, or the result of the chain over it.
enum class Which : uint8_t { Source, Result };

// One chain step as the interface sends it.
struct StepIn {
  std::string filter;
  ParamMap params;
};

// One chain entry: the registry's id, the built op and the map it was built from.
struct Step {
  std::string_view id;  // the registry entry's own text
  std::unique_ptr<FilterOp> op;
  ParamMap params;
};

}  // namespace bw
