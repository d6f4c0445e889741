#include "desktop/platform/held_keys.hpp"

#include <algorithm>

namespace bw::gui {

namespace {
constexpr uint64_t kNoWindow = 0;
}

bool HeldKeys::press(uint32_t key, uint64_t window, PressKind kind) {
  auto it = std::ranges::find(down_, key, &std::pair<uint32_t, uint64_t>::first);
  if (it == down_.end()) {
    // A repeat of a key whose fresh press went to another program.
    down_.emplace_back(key, kind == PressKind::repeat ? kNoWindow : window);
    return kind != PressKind::repeat;
  }
  if (kind == PressKind::fresh) {
    it->second = window;
    return true;
  }
  if (it->second == window) return true;
  // Once away from its window, the key stays away until its release.
  it->second = kNoWindow;
  return false;
}

void HeldKeys::release(uint32_t key) {
  std::erase_if(down_, [key](const auto& d) { return d.first == key; });
}

void HeldKeys::focus_in(const std::function<bool(uint32_t key)>& is_down) {
  std::erase_if(down_, [&](const auto& d) { return !is_down(d.first); });
  for (auto& d : down_) d.second = kNoWindow;
}

void PageKeys::press(uint32_t key) {
  if (std::ranges::find(down_, key) == down_.end()) down_.push_back(key);
}

bool PageKeys::release(uint32_t key) { return std::erase(down_, key) > 0; }

}  // namespace bw::gui
