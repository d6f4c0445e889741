// Any message from the page is refused on its text when it nests too deep, and otherwise read as
// the window reads it: the operation, a command's name and arguments, the dialogs' filters and
// start path, and the path of fileExists. Never a crash; filters hold only well-formed globs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/args.hpp"
#include "desktop/platform/dialog_options.hpp"

namespace {

bool well_formed_glob(std::string_view p) {
  if (!p.starts_with("*.") || p.size() == 2) return false;
  for (size_t i = 2; i < p.size(); ++i) {
    const char c = p[i];
    if (c >= '0' && c <= '9') continue;
    if (c != '[' || i + 3 >= p.size() || p[i + 3] != ']') return false;
    if (!(p[i + 1] >= 'a' && p[i + 1] <= 'z') || p[i + 2] != p[i + 1] - 'a' + 'A') return false;
    i += 3;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!bw::json_depth_within(text)) return 0;
  const bw::Json msg = bw::Json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) return 0;
  const std::string op = msg["op"].get<std::string>();
  if (op == "invoke" && msg.contains("command") && msg["command"].is_string()) {
    const bw::Json args = msg.contains("args") ? msg["args"] : bw::Json::object();
    (void)bw::lookup_arg(bw::CallArgs(args), "open_image", "path", false);
  }
  if (msg.contains("options")) {
    const bw::Json& options = msg["options"];
    for (const auto& f : bw::gui::read_filters(options)) {
      if (f.patterns.empty()) __builtin_trap();
      for (const auto& p : f.patterns) {
        if (!well_formed_glob(p)) __builtin_trap();
      }
    }
    if (options.is_object() && options.contains("defaultPath") &&
        options["defaultPath"].is_string()) {
      const std::string path = options["defaultPath"].get<std::string>();
      const bw::gui::SaveStart start = bw::gui::split_default_path(path);
      if (start.folder + start.name != path || start.name.find('/') != std::string::npos)
        __builtin_trap();
    }
  }
  (void)bw::gui::extension_pattern(text);
  return 0;
}
