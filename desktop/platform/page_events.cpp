/*
 * Turns the data of a drop into local file paths, builds the script text that hands one event to
 * the page's listeners, builds the payloads of drag events, and builds the page script that
 * defines the window's bridge object. A drop goes through paths_from_uri_list, then drag_payload,
 * then emit_script. page_script stands apart: it is text with placeholders, filled with the
 * message handler's name and the program's version. Only page_script defines the emitter that
 * emit_script's text calls.
 */
#include "desktop/platform/page_events.hpp"

#include <cctype>
#include <optional>

#include "desktop/app_info.hpp"
#include "desktop/app_state.hpp"
#include "desktop/platform/window_config.hpp"
#include "desktop/uri.hpp"

namespace bw::gui {

namespace {

std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
  }
  uri.remove_prefix(scheme.size());
  // The path begins at the first slash after the host, so a URI with no slash there has no path.
  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  const std::string_view path = uri.substr(slash);
  // A query or fragment means the line is not a plain file path, so the line is dropped rather
  // than cut short.
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // Decoding that fails, or a decoded path holding a NUL, gives none, so the caller skips the
  // line.
  auto out = percent_decode(path, false);
  // No file name holds a NUL.
  if (!out || out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

// A line that is not a local file URI vanishes from the result. A file URI whose path path_text
// refuses stays in the result as an empty entry, so the page still learns that one file was
// refused.
std::vector<DroppedPath> paths_from_uri_list(std::string_view list) {
  std::vector<DroppedPath> out;
  while (!list.empty()) {
    size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // The last line needs no newline: npos leaves the rest empty, and the loop ends.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Blank lines and "#" comment lines of the list are skipped.
    if (line.empty() || line.front() == '#') continue;
    if (auto p = file_uri_path(line)) {
      auto text = path_text(*p);
      out.push_back(text ? DroppedPath(std::move(*text)) : std::nullopt);
    }
  }
  return out;
}

// The guard "window.__brindlewickEmit &&" makes the script do nothing on a page where page_script
// returned early and defined no emitter.
std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  // ensure_ascii keeps U+2028/U+2029 and invalid bytes out of the script text.
  const std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', true);
  // With the replace handler, invalid UTF-8 inside payload strings is swapped for a replacement
  // character instead of making dump throw.
  const std::string body = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "window.__brindlewickEmit && window.__brindlewickEmit(" + name + ", " + body + ");";
}

// A null `paths` leaves out the "paths" key entirely. For example, paths {"/a", none} at (3, 4)
// give {"paths":["/a",null],"position":{"x":3,"y":4}}.
nlohmann::json drag_payload(const std::vector<DroppedPath>* paths, double x, double y) {
  nlohmann::json p = nlohmann::json::object();
  if (paths != nullptr) {
    nlohmann::json list = nlohmann::json::array();
    for (const DroppedPath& path : *paths) {
      if (path) {
        list.push_back(*path);
      } else {
        list.push_back(nullptr);
      }
    }
    p["paths"] = std::move(list);
  }
  p["position"] = {{"x", x}, {"y", y}};
  return p;
}

std::string page_script() {
  std::string js =
      R"js(// The platform object of the window: window.__brindlewick, over script message handlers.
(() => {
  "use strict";
  const port = window.webkit?.messageHandlers?.["@HANDLER@"];
  if (!port || window.__brindlewick) return;

  // Every call answers {ok, value} or {ok: false, error} as JSON text: the promise's value, or,
  // for an answer the window gives later, the message of its rejection.
  async function call(message) {
    let text;
    try {
      text = await port.postMessage(JSON.stringify(message));
    } catch (err) {
      const answer = envelope(err);
      if (!answer) throw err;
      return unwrap(answer);
    }
    return unwrap(JSON.parse(text));
  }
  function envelope(err) {
    if (!(err instanceof Error)) return null;
    try {
      const answer = JSON.parse(err.message);
      return answer !== null && typeof answer === "object" && typeof answer.ok === "boolean" ? answer : null;
    } catch {
      return null;
    }
  }
  function unwrap(answer) {
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  const listeners = new Map();
  let nextListener = 1;

  // The shell keeps the window open on a close request only while the page listens for it.
  function closeListeners() {
    let n = 0;
    for (const l of listeners.values()) if (l.event === "close-requested") n++;
    return call({ op: "closeListeners", count: n });
  }

  function emit(event, payload) {
    for (const l of [...listeners.values()]) {
      if (l.event !== event) continue;
      try {
        l.handler(payload);
      } catch (err) {
        console.error(err);
      }
    }
  }
  Object.defineProperty(window, "__brindlewickEmit", { value: emit });

  const bridge = {
    invoke(command, args) {
      return call({ op: "invoke", command: String(command), args: args ?? {} });
    },
    openDialog(options) {
      return call({ op: "openDialog", options: options ?? {} });
    },
    saveDialog(options) {
      return call({ op: "saveDialog", options: options ?? {} });
    },
    async appVersion() {
      return "@VERSION@";
    },
    async listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      if (event === "close-requested") await closeListeners();
      return id;
    },
    async unlisten(id) {
      const l = listeners.get(id);
      listeners.delete(id);
      if (l && l.event === "close-requested") await closeListeners();
    },
    destroyWindow() {
      return call({ op: "destroyWindow" });
    },
    fileExists(path) {
      return call({ op: "fileExists", path: String(path) });
    },
    schemeUrl(scheme, path) {
      return String(scheme) + "://localhost/" + encodeURIComponent(path);
    },
  };
  Object.defineProperty(window, "__brindlewick", { value: Object.freeze(bridge), enumerable: true });
})();
)js";
  // Every occurrence of `key` is replaced. The next search starts after the inserted value, so a
  // value that contains the key is never replaced again.
  auto fill = [&](std::string_view key, std::string_view value) {
    for (size_t at = js.find(key); at != std::string::npos; at = js.find(key, at + value.size())) {
      js.replace(at, key.size(), value);
    }
  };
  // This must be the same name that PageCalls registers its handler under, or the script finds no
  // port and defines nothing.
  fill("@HANDLER@", kMessageHandler);
  fill("@VERSION@", app::kVersion);
  return js;
}

}  // namespace bw::gui
