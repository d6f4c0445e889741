/*
 * Implements schema lookup, the builders that pack each parameter kind into a Param, and the
 * conversion of a schema into its catalogue JSON. The conversion uses ordered_json, so members
 * appear in the order assigned here, which fixes the catalogue layout. Values held as sorted
 * nlohmann::json, namely visibility conditions and preset values, pass through to_ordered, which
 * keeps integers, unsigned numbers and doubles in their own forms. Optional members, such as a
 * parameter's hint and visibility rule, a dice rule's bounds and options, and the whole dice list,
 * are written only when present.
 */
#include "core/schema.hpp"

namespace bw {

using ojson = nlohmann::ordered_json;

// Searches group by group; the first match wins, so an id repeated in a later group is never
// found.
const Param* FilterSchema::find(std::string_view param_id) const {
  for (const auto& g : groups) {
    for (const auto& p : g.params) {
      if (p.id == param_id) return &p;
    }
  }
  return nullptr;
}

Param slider(std::string_view id, std::string_view label, double min, double max, double step,
             double def, SliderOpts opts) {
  // SliderKind is filled positionally, so these arguments must follow its member order: min, max,
  // step, def, then unit, sign and wrap.
  return Param{.id = id,
               .label = label,
               .kind = SliderKind{min, max, step, def, opts.unit, opts.is_signed, opts.wrap}};
}

Param checkbox(std::string_view id, std::string_view label, bool def) {
  return Param{.id = id, .label = label, .kind = CheckboxKind{def}};
}

Param select(std::string_view id, std::string_view label, std::vector<SelectOption> options,
             std::string_view def) {
  return Param{.id = id, .label = label, .kind = SelectKind{std::move(options), def}};
}

Param hue(std::string_view id, std::string_view label, double def, std::vector<HueChip> chips) {
  return Param{.id = id, .label = label, .kind = HueKind{def, std::move(chips)}};
}

// Leaves options empty, whereas dice_options leaves both bounds unset and dice_param sets neither,
// so the JSON carries only the members each rule set.
DiceRule dice_range(std::string_view param, double min, double max) {
  return DiceRule{.param = param, .min = min, .max = max};
}

DiceRule dice_options(std::string_view param, std::vector<std::string_view> options) {
  return DiceRule{.param = param, .options = std::move(options)};
}

DiceRule dice_param(std::string_view param) { return DiceRule{.param = param}; }

namespace {

std::string str(std::string_view s) { return std::string(s); }

// Values outside the four enumerators are written as "none".
const char* unit_name(ParamUnit u) {
  switch (u) {
    case ParamUnit::None:
      return "none";
    case ParamUnit::Percent:
      return "percent";
    case ParamUnit::Degrees:
      return "degrees";
    case ParamUnit::Stops:
      return "stops";
  }
  return "none";
}

// nlohmann::json (sorted keys) to ordered_json, keeping number forms.
ojson to_ordered(const nlohmann::json& v) {
  // The source object iterates its keys in ascending order, so the copy keeps that order.
  if (v.is_object()) {
    ojson o = ojson::object();
    for (const auto& [k, item] : v.items()) o[k] = to_ordered(item);
    return o;
  }
  if (v.is_array()) {
    ojson a = ojson::array();
    for (const auto& item : v) a.push_back(to_ordered(item));
    return a;
  }
  // Each number keeps its form, so a preset's 1 stays an integer and 1.0 a double. Binary and
  // discarded values become null.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    default:
      return nullptr;
  }
}

ojson param_to_json(const Param& p) {
  ojson o = ojson::object();
  o["id"] = str(p.id);
  o["label"] = str(p.label);
  if (p.hint) o["hint"] = str(*p.hint);
  // The final branch takes the one remaining alternative, HueKind.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SliderKind>) {
          o["kind"] = "slider";
          o["min"] = k.min;
          o["max"] = k.max;
          o["step"] = k.step;
          o["default"] = k.def;
          o["unit"] = unit_name(k.unit);
          o["signed"] = k.is_signed;
          o["wrap"] = k.wrap;
        } else if constexpr (std::is_same_v<K, CheckboxKind>) {
          o["kind"] = "checkbox";
          o["default"] = k.def;
        } else if constexpr (std::is_same_v<K, SelectKind>) {
          o["kind"] = "select";
          ojson opts = ojson::array();
          for (const auto& opt : k.options) {
            ojson e = ojson::object();
            e["id"] = str(opt.id);
            e["label"] = str(opt.label);
            opts.push_back(std::move(e));
          }
          o["options"] = std::move(opts);
          o["default"] = str(k.def);
        } else {
          o["kind"] = "hue";
          o["default"] = k.def;
          ojson chips = ojson::array();
          for (const auto& c : k.chips) {
            ojson e = ojson::object();
            e["label"] = str(c.label);
            e["hue"] = c.hue;
            chips.push_back(std::move(e));
          }
          o["chips"] = std::move(chips);
        }
      },
      p.kind);
  // The condition's value is copied in its own form, so an option id stays a string and true stays
  // a boolean.
  if (p.visible_if) {
    ojson v = ojson::object();
    v["param"] = str(p.visible_if->param);
    v["equals"] = to_ordered(p.visible_if->equals);
    o["visible_if"] = std::move(v);
  }
  return o;
}

}  // namespace

ojson schema_to_json(const FilterSchema& s) {
  ojson o = ojson::object();
  o["id"] = str(s.id);
  o["version"] = s.version;
  o["name"] = str(s.name);
  o["hint"] = str(s.hint);
  ojson groups = ojson::array();
  for (const auto& g : s.groups) {
    ojson go = ojson::object();
    go["id"] = str(g.id);
    go["label"] = str(g.label);
    ojson params = ojson::array();
    for (const auto& p : g.params) params.push_back(param_to_json(p));
    go["params"] = std::move(params);
    groups.push_back(std::move(go));
  }
  o["groups"] = std::move(groups);
  ojson presets = ojson::array();
  for (const auto& p : s.presets) {
    ojson po = ojson::object();
    po["id"] = str(p.id);
    po["label"] = str(p.label);
    // A preset whose values were never set, and so are null, is written as an empty object.
    po["values"] = p.values.is_null() ? ojson::object() : to_ordered(p.values);
    presets.push_back(std::move(po));
  }
  o["presets"] = std::move(presets);
  // With no dice rules, the "dice" member is left out altogether.
  if (!s.dice.empty()) {
    ojson dice = ojson::array();
    for (const auto& d : s.dice) {
      ojson dobj = ojson::object();
      dobj["param"] = str(d.param);
      if (d.min) dobj["min"] = *d.min;
      if (d.max) dobj["max"] = *d.max;
      // An empty options list is left out, so a range rule carries only param, min and max.
      if (!d.options.empty()) {
        ojson opts = ojson::array();
        for (auto opt : d.options) opts.push_back(str(opt));
        dobj["options"] = std::move(opts);
      }
      dice.push_back(std::move(dobj));
    }
    o["dice"] = std::move(dice);
  }
  return o;
}

}  // namespace bw
