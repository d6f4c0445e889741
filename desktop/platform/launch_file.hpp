#pragma once

// The photo named on the command line, as the window keeps it.

#include <filesystem>
#include <span>
#include <string>

#include "desktop/app_state.hpp"

namespace bw::gui {

// The launch file chosen from the arguments, made absolute against `start_dir` (the folder the
// program was started in), so that the recent list can open it from anywhere and one photo has
// one spelling. The file name itself is kept as given: a link stays a link. A path that is not
// valid UTF-8 once absolute is refused.
LaunchFile absolute_launch_file(std::span<const std::string> args,
                                const std::filesystem::path& start_dir);

}  // namespace bw::gui
