#include "desktop/platform/held_keys.hpp"

#include <algorithm>

namespace bw::gui {

bool HeldKeys::press(uint32_t key, uint64_t window) {
  auto it = std::ranges::find(down_, key, &std::pair<uint32_t, uint64_t>::first);
  if (it != down_.end()) return it->second == window;
  down_.emplace_back(key, window);
  return true;
}

void HeldKeys::release(uint32_t key) {
  std::erase_if(down_, [key](const auto& d) { return d.first == key; });
}

void HeldKeys::forget_released(const std::function<bool(uint32_t key)>& is_down) {
  std::erase_if(down_, [&](const auto& d) { return !is_down(d.first); });
}

}  // namespace bw::gui
