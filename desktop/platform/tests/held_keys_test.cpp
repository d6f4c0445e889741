#include "desktop/platform/held_keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace bw::gui {
namespace {

// One event: a press of `key` reaching `window` (expecting whether it goes on), a release, or the
// program getting the keys back while only `still_down` are down.
struct Event {
  enum { press, release, refocus, forget_all } kind;
  uint32_t key = 0;
  uint64_t window = 0;
  bool goes_on = true;
  std::set<uint32_t> still_down = {};
};

constexpr uint32_t kReturn = 36, kDelete = 119, kShift = 50;
constexpr uint64_t kMain = 1, kDialog = 2;

TEST(HeldKeys, AHeldKeyActsOnlyInTheWindowItsPressWentTo) {
  const struct {
    const char* what;
    std::vector<Event> events;
  } cases[] = {
      {"repeats in the same window go on",
       {{Event::press, kReturn, kMain}, {Event::press, kReturn, kMain}}},
      {"repeats reaching a dialog the press opened are dropped, and back in the window go on",
       {{Event::press, kReturn, kMain},
        {Event::press, kReturn, kDialog, false},
        {Event::press, kReturn, kDialog, false},
        {Event::press, kReturn, kMain}}},
      {"after the release a fresh press acts in the dialog",
       {{Event::press, kReturn, kMain},
        {Event::press, kReturn, kDialog, false},
        {Event::release, kReturn},
        {Event::press, kReturn, kDialog}}},
      {"another key pressed in the dialog while one is held is fresh",
       {{Event::press, kDelete, kMain},
        {Event::press, kShift, kDialog},
        {Event::press, kDelete, kDialog, false},
        {Event::release, kShift},
        {Event::press, kDelete, kDialog, false}}},
      {"a key released while the program had no focus is forgotten when it has it again",
       {{Event::press, kReturn, kMain},
        {Event::press, kDelete, kMain},
        {Event::refocus, 0, 0, true, {kDelete}},
        {Event::press, kReturn, kDialog},
        {Event::press, kDelete, kDialog, false}}},
      {"where what is down cannot be asked, every key is forgotten",
       {{Event::press, kReturn, kMain}, {Event::forget_all}, {Event::press, kReturn, kDialog}}},
  };
  for (const auto& c : cases) {
    HeldKeys keys;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      switch (e.kind) {
        case Event::press:
          EXPECT_EQ(keys.press(e.key, e.window), e.goes_on) << c.what << ", event " << i;
          break;
        case Event::release:
          keys.release(e.key);
          break;
        case Event::refocus:
          keys.forget_released([&](uint32_t key) { return e.still_down.contains(key); });
          break;
        case Event::forget_all:
          keys.forget_all();
          break;
      }
    }
  }
}

}  // namespace
}  // namespace bw::gui
