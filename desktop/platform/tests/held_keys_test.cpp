/*
 * Drives HeldKeys through short event sequences and checks, press by press, whether each press
 * goes on to the program. The cases pin down three rules: a held key's repeats act only in the
 * window its press went to; a release or a fresh press starts over; and focus coming back, or
 * forget_all, resets what counts as held. Presses, releases, focus_in and forget_all all act on
 * one record of held keys, so the order of events within a case matters.
 */
#include "desktop/platform/held_keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace bw::gui {
namespace {

// One event: a press of `key` of the kind the system tells reaching `window` (expecting whether it
// goes on), a release, or a window of the program getting the keys while only `still_down` are
// down.
struct Event {
  // focus_in and forget_all carry no key; focus_in reads still_down instead, and the other fields
  // serve presses.
  enum { press, release, focus_in, forget_all } kind;
  uint32_t key = 0;
  uint64_t window = 0;
  PressKind press_kind = PressKind::fresh;
  // This is checked only for presses; releases and the focus events return nothing to compare.
  bool goes_on = true;
  std::set<uint32_t> still_down = {};
};

constexpr uint32_t kReturn = 36, kDelete = 119, kShift = 50;
constexpr uint64_t kMain = 1, kDialog = 2;
constexpr auto kFresh = PressKind::fresh, kRepeat = PressKind::repeat, kUntold = PressKind::untold;

// From the second case: Return is pressed fresh in the main window and opens a dialog. Its repeats
// there are dropped, and once they have strayed, even repeats back in the main window are dropped
// until the key is released.
TEST(HeldKeys, AHeldKeyActsOnlyInTheWindowItsPressWentToWhileItKeepsTheKeys) {
  const struct {
    const char* what;
    std::vector<Event> events;
  } cases[] = {
      {"repeats in the same window go on",
       {{Event::press, kReturn, kMain, kFresh}, {Event::press, kReturn, kMain, kRepeat}}},
      {"repeats reaching a dialog the press opened are dropped, and back in the window too",
       {{Event::press, kReturn, kMain, kFresh},
        {Event::press, kReturn, kDialog, kRepeat, false},
        {Event::press, kReturn, kDialog, kRepeat, false},
        {Event::press, kReturn, kMain, kRepeat, false}}},
      {"after the release a fresh press acts in the dialog",
       {{Event::press, kReturn, kMain, kFresh},
        {Event::press, kReturn, kDialog, kRepeat, false},
        {Event::release, kReturn},
        {Event::press, kReturn, kDialog, kFresh}}},
      {"another key pressed in the dialog while one is held is fresh",
       {{Event::press, kDelete, kMain, kFresh},
        {Event::press, kShift, kDialog, kFresh},
        {Event::press, kDelete, kDialog, kRepeat, false},
        {Event::release, kShift},
        {Event::press, kDelete, kDialog, kRepeat, false}}},
      {"a key held while the focus went elsewhere and came back presses nothing more",
       {{Event::press, kReturn, kMain, kFresh},
        {Event::focus_in, 0, 0, kFresh, true, {kReturn}},
        {Event::press, kReturn, kMain, kRepeat, false},
        {Event::release, kReturn},
        {Event::press, kReturn, kMain, kFresh}}},
      {"a key pressed in another program presses nothing here",
       {{Event::focus_in, 0, 0, kFresh, true, {kReturn}},
        {Event::press, kReturn, kMain, kRepeat, false},
        {Event::press, kReturn, kMain, kRepeat, false},
        {Event::release, kReturn},
        {Event::press, kReturn, kMain, kFresh}}},
      {"a fresh press acts wherever the key was last seen going down",
       {{Event::press, kReturn, kMain, kFresh},
        {Event::focus_in, 0, 0, kFresh, true, {kReturn}},
        {Event::press, kReturn, kDialog, kFresh},
        {Event::press, kReturn, kDialog, kRepeat}}},
      {"untold presses: a key not down is fresh, one down repeats in its window only",
       {{Event::press, kReturn, kMain, kUntold},
        {Event::press, kReturn, kMain, kUntold},
        {Event::press, kReturn, kDialog, kUntold, false},
        {Event::press, kReturn, kMain, kUntold, false},
        {Event::release, kReturn},
        {Event::press, kReturn, kDialog, kUntold}}},
      {"a key released while the program had no focus is forgotten when it has it again",
       {{Event::press, kReturn, kMain, kUntold},
        {Event::press, kDelete, kMain, kUntold},
        {Event::focus_in, 0, 0, kFresh, true, {kDelete}},
        {Event::press, kReturn, kDialog, kUntold},
        {Event::press, kDelete, kDialog, kUntold, false}}},
      {"where what is down cannot be asked, every key is forgotten",
       {{Event::press, kReturn, kMain, kUntold},
        {Event::forget_all},
        {Event::press, kReturn, kDialog, kUntold}}},
  };
  for (const auto& c : cases) {
    // A new HeldKeys for each case, so no key stays held from one case into the next.
    HeldKeys keys;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      switch (e.kind) {
        case Event::press:
          // The event's index goes into the message, so a failing step can be found within its
          // case.
          EXPECT_EQ(keys.press(e.key, e.window, e.press_kind), e.goes_on)
              << c.what << ", event " << i;
          break;
        case Event::release:
          keys.release(e.key);
          break;
        case Event::focus_in:
          // focus_in learns which keys are still down through the function it is given; here the
          // answer comes from still_down. In the kDelete case, Return is absent from it and is
          // forgotten, so Return acts in the dialog, while Delete is still down and does not.
          keys.focus_in([&](uint32_t key) { return e.still_down.contains(key); });
          break;
        case Event::forget_all:
          // forget_all drops every held key, so the next untold press counts as fresh wherever it
          // lands.
          keys.forget_all();
          break;
      }
    }
  }
}

}  // namespace
}  // namespace bw::gui
