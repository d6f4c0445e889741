/*
 * Turns the page's JSON dialog options into native dialog inputs: file filters as case-insensitive
 * globs, the save dialog's folder and name, the JSON answer for the chosen path, and button labels
 * without mnemonic underscores.
 */
#include "desktop/platform/dialog_options.hpp"

#include "desktop/app_state.hpp"

namespace bw::gui {

std::optional<std::string> extension_pattern(std::string_view ext) {
  if (ext.empty()) return std::nullopt;
  std::string out = "*.";
  for (char c : ext) {
    // "Jp2" gives "*.[jJ][pP]2", while any other character, glob signs such as '*' or '['
    // included, refuses the whole extension.
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      const char l = lower ? c : char(c - 'A' + 'a');
      out += '[';
      out += l;
      out += char(l - 'a' + 'A');
      out += ']';
    } else if (c >= '0' && c <= '9') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<FileFilter> read_filters(const nlohmann::json& options) {
  std::vector<FileFilter> out;
  if (!options.is_object()) return out;
  auto list = options.find("filters");
  if (list == options.end() || !list->is_array()) return out;
  for (const auto& f : *list) {
    // A malformed entry is skipped rather than failing the whole list.
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    if (!f.contains("extensions") || !f["extensions"].is_array()) continue;
    FileFilter filter{.name = f["name"].get<std::string>()};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) continue;
      if (auto p = extension_pattern(e.get<std::string>())) filter.patterns.push_back(*p);
    }
    // A filter whose extensions were all refused, or that had none, is left out.
    if (!filter.patterns.empty()) out.push_back(std::move(filter));
  }
  return out;
}

SaveStart split_default_path(std::string_view default_path) {
  const size_t slash = default_path.rfind('/');
  // "/home/a/pic.jpg" gives the folder "/home/a/", keeping its slash, and the name "pic.jpg";
  // "dir/" gives an empty name.
  if (slash == std::string_view::npos) return {"", std::string(default_path)};
  return {std::string(default_path.substr(0, slash + 1)),
          std::string(default_path.substr(slash + 1))};
}

std::expected<std::string, std::string> dialog_answer(const char* chosen) {
  if (chosen == nullptr) return "null";
  auto text = path_text(chosen);
  if (!text) return std::unexpected(text.error());
  // Dumping as JSON quotes and escapes the path, so the page reads it as a string.
  return nlohmann::json(*text).dump();
}

std::string without_mnemonic(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    // An underscore followed by anything is dropped and the next character is kept; a final lone
    // underscore stays, so "a_" stays "a_".
    if (label[i] == '_' && i + 1 < label.size()) ++i;
    out.push_back(label[i]);
  }
  return out;
}

}  // namespace bw::gui
