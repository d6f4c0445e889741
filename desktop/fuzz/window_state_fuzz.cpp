// Any window-state file gives the states it validly holds, and writing those out and reading
// them back gives the same states.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/platform/window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bw::gui::WindowStates states = bw::gui::parse_window_states(text);
  if (bw::gui::parse_window_states(bw::gui::format_window_states(states)) != states)
    __builtin_trap();
  return 0;
}
