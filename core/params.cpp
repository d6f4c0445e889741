/*
 * Reads a step's parameters against a filter's schema without ever failing, and compares parameter
 * maps strictly by JSON form. Each getter finds the parameter in the schema, then its value in the
 * map, and falls back to the schema's default when the key is missing, has the wrong JSON type, is
 * not finite or is not an offered option. ParamReader calls the same getters after check has
 * confirmed that the id is declared and is read through the getter of its kind. It keeps the first
 * mismatch as its fault and lists the distinct declared ids read, in order.
 */
#include "core/params.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/schema.hpp"

namespace bw {

using json = nlohmann::json;

// Types are compared first, so 1 and 1.0 differ, and so do a signed and an unsigned 1. Objects
// keep their keys sorted, so two equal maps can be walked side by side and compared key by key.
bool params_equal(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return true;
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::number_integer:
      return a.get<int64_t>() == b.get<int64_t>();
    case json::value_t::number_unsigned:
      return a.get<uint64_t>() == b.get<uint64_t>();
    case json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::binary:
      return a == b;
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!params_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !params_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

// A map that is not an object, such as null, reads as if every key were missing.
const json* lookup(const ParamMap& map, std::string_view id) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(id);
  return it == map.end() ? nullptr : &*it;
}

}  // namespace

double param_number(const FilterSchema& schema, const ParamMap& map, std::string_view id) {
  const Param* p = schema.find(id);
  if (p == nullptr) return 0.0;
  const json* v = lookup(map, id);
  // Any JSON number form counts; a string or boolean value is treated as absent.
  const bool have = v != nullptr && v->is_number();
  if (const auto* s = std::get_if<SliderKind>(&p->kind)) {
    if (!have) return s->def;
    const double x = v->get<double>();
    if (!std::isfinite(x)) return s->def;
    if (s->wrap) {
      // This wraps into [min, max). Example: with min -180 and max 180, x = 190 gives fmod(370,
      // 360) = 10 and so -170, while x = -190 gives fmod(-10, 360) = -10, which becomes 350 and so
      // 170.
      const double l = std::fmod(x - s->min, s->max - s->min);
      return s->min + (l < 0 ? l + std::fabs(s->max - s->min) : l);
    }
    // This clamps instead: with a range of 0 to 100, 150 reads as 100.
    return x < s->min ? s->min : (x > s->max ? s->max : x);
  }
  if (const auto* h = std::get_if<HueKind>(&p->kind)) {
    if (!have) return h->def;
    const double x = v->get<double>();
    if (!std::isfinite(x)) return h->def;
    // For example, -30 becomes 330 and 720 becomes 0.
    double r = std::fmod(x, 360.0);
    if (r < 0) r += 360.0;
    return r;
  }
  // A checkbox or select read as a number gives 0.
  return 0.0;
}

bool param_bool(const FilterSchema& schema, const ParamMap& map, std::string_view id) {
  const Param* p = schema.find(id);
  if (p == nullptr) return false;
  const auto* c = std::get_if<CheckboxKind>(&p->kind);
  if (c == nullptr) return false;
  const json* v = lookup(map, id);
  // Only a JSON boolean is taken; a value of 1 or "true" falls back to the default.
  if (v != nullptr && v->is_boolean()) return v->get<bool>();
  return c->def;
}

std::string_view param_choice(const FilterSchema& schema, const ParamMap& map,
                              std::string_view id) {
  const Param* p = schema.find(id);
  if (p == nullptr) return {};
  const auto* s = std::get_if<SelectKind>(&p->kind);
  if (s == nullptr) return {};
  const json* v = lookup(map, id);
  // The schema's own option string is returned, not the map's, so the view stays valid while the
  // schema lives. An unknown id yields def.
  if (v != nullptr && v->is_string()) {
    const auto& str = v->get_ref<const std::string&>();
    for (const auto& opt : s->options) {
      if (opt.id == str) return opt.id;
    }
  }
  return s->def;
}

namespace {

// Used only in fault texts; any alternative other than the first three is a hue.
const char* kind_name(const ParamKind& kind) {
  if (std::holds_alternative<SliderKind>(kind)) return "slider";
  if (std::holds_alternative<CheckboxKind>(kind)) return "checkbox";
  if (std::holds_alternative<SelectKind>(kind)) return "select";
  return "hue";
}

}  // namespace

// Stores the schema's id view rather than the caller's, so read() outlives the argument. The
// linear search keeps duplicates out.
void ParamReader::check(std::string_view id, Want want) {
  const Param* p = schema_.find(id);
  std::string why;
  if (p == nullptr) {
    why = "not declared by the schema of " + std::string(schema_.id);
  } else {
    const bool fits = want == Want::Number ? std::holds_alternative<SliderKind>(p->kind) ||
                                                 std::holds_alternative<HueKind>(p->kind)
                      : want == Want::Flag ? std::holds_alternative<CheckboxKind>(p->kind)
                                           : std::holds_alternative<SelectKind>(p->kind);
    if (fits) {
      if (std::find(read_.begin(), read_.end(), p->id) == read_.end()) read_.push_back(p->id);
      return;
    }
    const char* as = want == Want::Number ? "a number" : want == Want::Flag ? "a flag" : "a choice";
    why = std::string("read as ") + as + ", declared as a " + kind_name(p->kind);
  }
  // Only the first slip is kept. Later reads still return their getters' values, so the build runs
  // to its end before the fault is reported.
  if (!fault_) fault_ = CoreError::param(std::string(id), std::move(why));
}

double ParamReader::number(std::string_view id) {
  check(id, Want::Number);
  return param_number(schema_, map_, id);
}

bool ParamReader::flag(std::string_view id) {
  check(id, Want::Flag);
  return param_bool(schema_, map_, id);
}

std::string_view ParamReader::choice(std::string_view id) {
  check(id, Want::Choice);
  return param_choice(schema_, map_, id);
}

}  // namespace bw
