#pragma once

// Which window a held key belongs to. A key acts in the window its press went to: its repeats
// (presses with no release between) that reach another of the program's windows, a dialog the
// press opened or the window a dialog gave the focus back to, are dropped until the key is
// released, so a dialog waits for a fresh key and a key held over its answer presses nothing
// behind it.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace bw::gui {

class HeldKeys {
 public:
  // The key `key` (a hardware key code) went down in the window numbered `window`; gives
  // whether the press goes on to that window.
  bool press(uint32_t key, uint64_t window);
  void release(uint32_t key);
  // Forgets the keys that are no longer down: their release went to no window of the program,
  // which had lost the focus.
  void forget_released(const std::function<bool(uint32_t key)>& is_down);
  // Forgets every key, where what is down cannot be asked.
  void forget_all() { down_.clear(); }

 private:
  // The keys down, each with the window its first press went to; a few at most.
  std::vector<std::pair<uint32_t, uint64_t>> down_;
};

}  // namespace bw::gui
