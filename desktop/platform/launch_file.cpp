#include "desktop/platform/launch_file.hpp"

#include "desktop/app_state.hpp"

namespace bw::gui {

std::optional<std::string> absolute_launch_file(std::span<const std::string> args,
                                                const std::filesystem::path& start_dir) {
  if (!choose_launch_file(args)) return std::nullopt;
  std::filesystem::path raw;
  for (const std::string& a : args) {
    if (!a.starts_with('-')) {
      raw = a;
      break;
    }
  }
  if (raw.is_absolute()) return lossy_utf8(raw.native());
  const std::filesystem::path full = start_dir / raw;
  // The folder is resolved ("./", "../", linked folders); the name stays as it was given.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(full.parent_path(), ec);
  if (ec) folder = full.parent_path().lexically_normal();
  return lossy_utf8((folder / full.filename()).native());
}

}  // namespace bw::gui
