#pragma once

// Which window a held key belongs to. A key acts in the window its fresh press went to, as long as
// that window keeps the keys: its repeats that reach another of the program's windows (a dialog
// the press opened, the window a dialog gave the focus back to) are dropped until the key is
// released, and so is every repeat after a window of the program got the keys from elsewhere (from
// another program, or from another of its windows). So a dialog waits for a fresh key, and a key
// held over a change of focus presses nothing where the focus comes to, not even in the window it
// was pressed in.
//
// The page's keys down (PageKeys) last from the press it is handed to the one release it is handed:
// where the key's own release goes to another window, or its window loses the keys first, the page
// is handed a release there and then, behind the key events it was handed before. The web view
// hands the page its key events in that order, while a change of focus may reach the page ahead of
// key events from before it; so the page follows its keys by their key events alone.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace bw::gui {

// What the system says of a key press: its key's fresh press, a repeat of a key held down, or
// nothing (where it does not tell them apart).
enum class PressKind { fresh, repeat, untold };

class HeldKeys {
 public:
  // The key `key` (a hardware key code) went down in the window numbered `window` (never 0);
  // gives whether the press goes on to that window. An untold press of a key not down is fresh,
  // of a key down a repeat.
  bool press(uint32_t key, uint64_t window, PressKind kind);
  void release(uint32_t key);
  // A window of the program got the keys: the keys still down belong to no window from here on,
  // and those that `is_down` says are up are forgotten, as their releases went elsewhere.
  void focus_in(const std::function<bool(uint32_t key)>& is_down);
  // Forgets every key, where what is down cannot be asked.
  void forget_all() { down_.clear(); }

 private:
  // The keys down, each with the window its fresh press went to, 0 for none; a few at most.
  std::vector<std::pair<uint32_t, uint64_t>> down_;
};

class PageKeys {
 public:
  // A press of `key` was handed to the page.
  void press(uint32_t key);
  // A release of `key` came, to the page or to another window; gives whether the page has the key
  // down, to be handed the release.
  bool release(uint32_t key);
  // The page's window lost the keys: gives the keys the page has down, to be handed releases of,
  // and forgets them.
  std::vector<uint32_t> lose_all() { return std::exchange(down_, {}); }

 private:
  std::vector<uint32_t> down_;  // a few at most
};

}  // namespace bw::gui
