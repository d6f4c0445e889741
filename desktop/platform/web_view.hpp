#pragma once

// The web view's set-up (its context, data folders, settings and page script) and the page it
// shows, to which the window hands its events.

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/services.hpp"

namespace bw::gui {

class UriSchemes;

// The page in the window's web view.
struct WebPage {
  WebKitWebView* view = nullptr;  // null once the window is gone

  // Whether the view shows the interface's own origin.
  bool is_ours() const;
  // Hands an event to the page's listeners; only the interface's own page gets it.
  void emit(std::string_view event, const nlohmann::json& payload) const;
};

// A web context keeping its data in the program's folders (nowhere without a home) and serving
// `schemes`. Picks the web process's painter first, since that process reads its environment.
WebKitWebContext* make_web_context(const Services& services, UriSchemes& schemes);

// A web view in `ctx` that runs `page_script` at document start in the interface's own pages,
// with developer extras and script-opened windows off.
WebKitWebView* make_web_view(WebKitWebContext* ctx, const std::string& page_script);

}  // namespace bw::gui
