#pragma once

// What the web view may do on its own: which pages load, what its menu offers, which keys reach
// it and which permissions it gets. Nothing in it may leave or reload the interface.

#include <webkit2/webkit2.h>

namespace bw::gui {

// Only the app's own pages and blank frames load, nothing opens a new window, the menu keeps only
// editing items, reload and history keys never reach the page, and every permission is denied.
void apply_view_policy(WebKitWebView* view);

}  // namespace bw::gui
