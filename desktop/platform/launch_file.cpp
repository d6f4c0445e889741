#include "desktop/platform/launch_file.hpp"

namespace bw::gui {

LaunchFile absolute_launch_file(std::span<const std::string> args,
                                const std::filesystem::path& start_dir) {
  LaunchFile chosen = choose_launch_file(args);
  if (!chosen || !*chosen) return chosen;
  const std::filesystem::path raw = **chosen;
  if (raw.is_absolute()) return chosen;
  const std::filesystem::path full = start_dir / raw;
  // The folder is resolved ("./", "../", linked folders); the name stays as it was given.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(full.parent_path(), ec);
  if (ec) folder = full.parent_path().lexically_normal();
  // The start folder, or one a link leads to, may be what is not text.
  return path_text((folder / full.filename()).native());
}

}  // namespace bw::gui
