#pragma once

// What the page asks of the native open and save dialogs, read from its JSON options.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::gui {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // shell globs, each extension matched in any letter case
};

// "*.[jJ][pP][gG]" for "jpg": file-name globs are case-sensitive, extensions here are not.
// Characters other than ASCII letters and digits are not allowed in an extension: none then.
std::optional<std::string> extension_pattern(std::string_view ext);

// The `filters` member of the options: entries without a text name or without a usable
// extension are left out.
std::vector<FileFilter> read_filters(const nlohmann::json& options);

// The save dialog's start: `defaultPath` split at its last "/" into the folder (empty when there
// is none) and the suggested name.
struct SaveStart {
  std::string folder;
  std::string name;
};
SaveStart split_default_path(std::string_view default_path);

// The page's answer to a dialog given the chosen file (null when none was chosen): the path as
// JSON text, "null", or the refusal of a path that is not valid UTF-8.
std::expected<std::string, std::string> dialog_answer(const char* chosen);

// A button label as a title: "_Open" gives "Open", "__" stays one "_".
std::string without_mnemonic(std::string_view label);

}  // namespace bw::gui
