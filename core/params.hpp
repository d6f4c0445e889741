#pragma once

// A step's parameter map and the getters through which filters read it. The getters never fail:
// a missing key, a value of the wrong kind or one out of range falls back to something usable.

#include <nlohmann/json.hpp>

#include <string_view>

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
std::string_view param_choice(const FilterSchema& schema, const ParamMap& map,
                              std::string_view id);

}  // namespace bw
