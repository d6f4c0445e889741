#pragma once

// The schema through which a filter describes its parameters to the interface, and its JSON form
// in the filter catalogue.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/params.hpp"

namespace bw {

enum class ParamUnit : uint8_t { None, Percent, Degrees, Stops };

struct SliderKind {
  double min = 0, max = 1, step = 1, def = 0;
  ParamUnit unit = ParamUnit::None;
  bool is_signed = false;
  bool wrap = false;
};

struct CheckboxKind {
  bool def = false;
};

struct SelectOption {
  std::string_view id, label;
};

struct SelectKind {
  std::vector<SelectOption> options;
  std::string_view def;
};

struct HueChip {
  std::string_view label;
  double hue = 0;
};

struct HueKind {
  double def = 0;
  std::vector<HueChip> chips;
};

using ParamKind = std::variant<SliderKind, CheckboxKind, SelectKind, HueKind>;

struct VisibleIf {
  std::string_view param;
  nlohmann::json equals;  // an option id, or true / false
};

struct Param {
  std::string_view id, label;
  std::optional<std::string_view> hint;
  ParamKind kind;
  std::optional<VisibleIf> visible_if;

  // Builder steps, so a schema reads as one expression.
  Param&& with_hint(std::string_view h) && {
    hint = h;
    return std::move(*this);
  }
  Param&& visible_when(std::string_view param, nlohmann::json equals) && {
    visible_if = VisibleIf{param, std::move(equals)};
    return std::move(*this);
  }
};

struct ParamGroup {
  std::string_view id, label;
  std::vector<Param> params;
};

struct Preset {
  std::string_view id, label;
  ParamMap values;  // whole numbers as integers, others as doubles
};

struct DiceRule {
  std::string_view param;
  std::optional<double> min, max;
  std::vector<std::string_view> options;
};

struct FilterSchema {
  std::string_view id;
  uint32_t version = 1;
  std::string_view name, hint;
  std::vector<ParamGroup> groups;
  std::vector<Preset> presets;
  std::vector<DiceRule> dice;

  // The first parameter with this id, searching groups and parameters in order.
  const Param* find(std::string_view param_id) const;
};

struct SliderOpts {
  ParamUnit unit = ParamUnit::None;
  bool is_signed = false;
  bool wrap = false;
};

Param slider(std::string_view id, std::string_view label, double min, double max, double step,
             double def, SliderOpts opts = {});
Param checkbox(std::string_view id, std::string_view label, bool def);
Param select(std::string_view id, std::string_view label, std::vector<SelectOption> options,
             std::string_view def);
Param hue(std::string_view id, std::string_view label, double def, std::vector<HueChip> chips = {});

// A dice rule drawing a number in [min, max], or one of the options, or naming the parameter alone.
DiceRule dice_range(std::string_view param, double min, double max);
DiceRule dice_options(std::string_view param, std::vector<std::string_view> options);
DiceRule dice_param(std::string_view param);

// The JSON object of one schema, members in catalogue order.
nlohmann::ordered_json schema_to_json(const FilterSchema& schema);

}  // namespace bw
