#pragma once

// A step's parameter map, the getters that read it against a schema, and the reader through which
// a filter's build reads its own parameters. The getters never fail: a missing key, a value of the
// wrong kind or one out of range falls back to something usable.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace bw {

struct FilterSchema;

// Parameter id -> JSON value, keys in ascending byte order. Numbers keep the form they were read
// in (unsigned, signed or double).
using ParamMap = nlohmann::json;

// Map equality where 1 and 1.0 differ (nlohmann's == would call them equal).
bool params_equal(const nlohmann::json& a, const nlohmann::json& b);

// A slider (clamped, or wrapped where the schema says) or hue (wrapped into [0, 360)) value.
double param_number(const FilterSchema& schema, const ParamMap& map, std::string_view id);
// A checkbox value.
bool param_bool(const FilterSchema& schema, const ParamMap& map, std::string_view id);
// A select's option id, as the schema holds it (so it lives as long as the schema).
std::string_view param_choice(const FilterSchema& schema, const ParamMap& map, std::string_view id);

// The getters above bound to one schema and map, for a filter's build. Where the getters answer a
// neutral value, the reader also keeps a fault: an id the schema does not declare, or one read
// through the getter of another kind is a slip in the filter, and the build is failed with it
// rather than run on a silent 0.
class ParamReader {
 public:
  ParamReader(const FilterSchema& schema, const ParamMap& map) : schema_(schema), map_(map) {}
  // Both are kept by reference.
  ParamReader(const FilterSchema&, ParamMap&&) = delete;
  ParamReader(FilterSchema&&, const ParamMap&) = delete;

  // A slider or hue.
  double number(std::string_view id);
  // A checkbox.
  bool flag(std::string_view id);
  // A select's option id, as the schema holds it.
  std::string_view choice(std::string_view id);

  const FilterSchema& schema() const { return schema_; }
  // The first slip, if any.
  const std::optional<CoreError>& fault() const { return fault_; }
  // The declared ids read so far, in the order first read.
  const std::vector<std::string_view>& read() const { return read_; }

 private:
  enum class Want : uint8_t { Number, Flag, Choice };
  void check(std::string_view id, Want want);

  const FilterSchema& schema_;
  const ParamMap& map_;
  std::optional<CoreError> fault_;
  std::vector<std::string_view> read_;
};

}  // namespace bw
