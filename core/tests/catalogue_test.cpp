// The whole filter catalogue: its text against the checked-in copy (which alone states every
// filter's id, place, version and parameters), the ids each schema names, what each build reads,
// and a render of every filter and preset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/filter.hpp"
#include "core/registry.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

// The catalogue is the interface's contract: it must equal catalogue.golden.json byte for byte.
// After an intended change, rewrite the file with `ninja -C build catalogue_golden` and review
// its diff.
TEST(Catalogue, EqualsTheCheckedInFile) {
  const std::string golden = test::golden_catalogue_text();
  ASSERT_FALSE(golden.empty()) << "catalogue.golden.json is missing";
  const std::string live = schemas_json();
  if (live == golden) return;
  std::istringstream a(live), b(golden);
  std::string la, lb;
  size_t line = 1;
  while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
  ADD_FAILURE() << "the catalogue differs from catalogue.golden.json from line " << line
                << ":\n  built:  " << la << "\n  golden: " << lb
                << "\nrewrite it with `ninja -C build catalogue_golden` if the change is meant";
}

bool is_number(const nlohmann::json& v) { return v.is_number(); }

bool has_option(const SelectKind& s, std::string_view id) {
  return std::any_of(s.options.begin(), s.options.end(),
                     [&](const SelectOption& o) { return o.id == id; });
}

// Whether `v` is a value of the parameter's kind that the getter takes as it is.
bool fits(const Param& p, const nlohmann::json& v) {
  if (std::holds_alternative<CheckboxKind>(p.kind)) return v.is_boolean();
  if (const auto* s = std::get_if<SelectKind>(&p.kind)) {
    return v.is_string() && has_option(*s, v.get<std::string>());
  }
  return is_number(v);
}

// Presets, dice rules and visibility conditions name parameters again; each must be one the schema
// declares, with a value of its kind.
TEST(Catalogue, IdsNamedInASchemaAreDeclared) {
  for (const Filter* f : filter_registry()) {
    const FilterSchema& s = f->schema();
    SCOPED_TRACE(std::string(s.id));
    std::set<std::string_view> ids;
    for (const auto& g : s.groups) {
      for (const auto& p : g.params) {
        EXPECT_TRUE(ids.insert(p.id).second) << "repeated " << p.id;
        if (const auto* sel = std::get_if<SelectKind>(&p.kind)) {
          EXPECT_TRUE(has_option(*sel, sel->def)) << p.id;
        }
        if (!p.visible_if) continue;
        const Param* on = s.find(p.visible_if->param);
        ASSERT_NE(on, nullptr) << p.id << " shown by " << p.visible_if->param;
        EXPECT_FALSE(std::holds_alternative<SliderKind>(on->kind)) << p.id;
        EXPECT_TRUE(fits(*on, p.visible_if->equals)) << p.id;
      }
    }
    for (const Preset& pr : s.presets) {
      EXPECT_TRUE(pr.values.is_object()) << pr.id;
      for (const auto& [key, value] : pr.values.items()) {
        const Param* p = s.find(key);
        ASSERT_NE(p, nullptr) << "preset " << pr.id << " sets " << key;
        EXPECT_TRUE(fits(*p, value)) << "preset " << pr.id << " sets " << key << " " << value;
      }
    }
    for (const DiceRule& d : s.dice) {
      const Param* p = s.find(d.param);
      ASSERT_NE(p, nullptr) << "dice rule for " << d.param;
      for (std::string_view o : d.options) {
        const auto* sel = std::get_if<SelectKind>(&p->kind);
        ASSERT_NE(sel, nullptr) << d.param;
        EXPECT_TRUE(has_option(*sel, o)) << d.param << " " << o;
      }
      EXPECT_TRUE(!d.min || !std::holds_alternative<CheckboxKind>(p->kind)) << d.param;
    }
  }
}

// A map with a value for some of the schema's parameters: in range, at or past the ends, of
// another JSON type, or left out.
ParamMap random_params(const FilterSchema& s, std::mt19937& rng) {
  ParamMap m = ParamMap::object();
  const auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  const auto unit = [&] { return double(rng()) / double(std::mt19937::max()); };
  for (const auto& g : s.groups) {
    for (const auto& p : g.params) {
      const uint32_t how = pick(10);
      if (how == 0) continue;
      const std::string id(p.id);
      if (how == 1) {
        m[id] = "x";
        continue;
      }
      if (const auto* sl = std::get_if<SliderKind>(&p.kind)) {
        const double span = sl->max - sl->min;
        if (how == 2)
          m[id] = sl->min;
        else if (how == 3)
          m[id] = sl->max;
        else if (how == 4)
          m[id] = sl->min - span * unit();
        else if (how == 5)
          m[id] = sl->max + span * unit();
        else if (how == 6)
          m[id] = int64_t(std::round(sl->min + span * unit()));
        else
          m[id] = sl->min + span * unit();
      } else if (std::holds_alternative<HueKind>(p.kind)) {
        m[id] = how == 2 ? 360.0 : -720.0 + 1440.0 * unit();
      } else if (std::holds_alternative<CheckboxKind>(p.kind)) {
        if (how == 2)
          m[id] = 1;
        else
          m[id] = how % 2 == 0;
      } else {
        const auto& sel = std::get<SelectKind>(p.kind);
        if (how == 2)
          m[id] = 3;
        else
          m[id] = std::string(sel.options[pick(uint32_t(sel.options.size()))].id);
      }
    }
  }
  return m;
}

// Every build reads only parameters its schema declares, each through the getter of its kind, and
// between its defaults, presets and random maps reads every one it declares.
TEST(Catalogue, BuildsReadExactlyTheDeclaredParameters) {
  std::mt19937 rng(20240611);
  for (const Filter* f : filter_registry()) {
    const auto* defined = dynamic_cast<const DefinedFilter*>(f);
    ASSERT_NE(defined, nullptr) << f->id();
    const FilterSchema& s = f->schema();
    std::vector<ParamMap> maps = {ParamMap::object()};
    for (const Preset& p : s.presets) maps.push_back(p.values);
    for (int i = 0; i < 60; ++i) maps.push_back(random_params(s, rng));
    std::set<std::string_view> read;
    bool built = true;
    for (const ParamMap& m : maps) {
      ParamReader reader(s, m);
      const auto op = defined->build(reader);
      read.insert(reader.read().begin(), reader.read().end());
      if (!op.has_value()) {
        ADD_FAILURE() << f->id() << " " << m.dump() << ": " << op.error().message();
        built = false;
        break;  // one failure says enough for this filter
      }
    }
    if (!built) continue;
    for (const auto& g : s.groups) {
      for (const auto& p : g.params) {
        EXPECT_TRUE(read.contains(p.id)) << f->id() << " never reads " << p.id;
      }
    }
  }
}

// Every registered filter renders at its defaults and at each of its presets.
TEST(Catalogue, EveryFilterRendersItsDefaultsAndPresets) {
  const Image src = test::textured(23, 17);
  for (const Filter* f : filter_registry()) {
    std::vector<std::pair<std::string, ParamMap>> cases = {{"defaults", ParamMap::object()}};
    for (const Preset& p : f->schema().presets) cases.emplace_back(std::string(p.id), p.values);
    for (const auto& [name, params] : cases) {
      SCOPED_TRACE(std::string(f->id()) + " / " + name);
      auto op = f->build(params);
      ASSERT_TRUE(op.has_value());
      if ((*op)->needs_analysis()) {
        ASSERT_TRUE((*op)->analyze(src).has_value());
      }
      const auto out = render_op(**op, src, RenderContext::whole(src));
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->width(), src.width());
      EXPECT_EQ(out->height(), src.height());
    }
  }
}

}  // namespace
}  // namespace bw
