/*
 * Supplies the page script that defines window.__brindlewick over the bridge's HTTP routes. Its
 * base is the folder of the script's own address, so every request carries the token prefix.
 * Commands, dialogs and file checks go as JSON POSTs, and events come by long polling of
 * `events?after=`. Failed invokes and file checks throw the error text of the bridge's 400 reply.
 */
#include "desktop/bridge/bridge.hpp"

namespace bw::bridge {

// The page's platform object, served as <base>platform.js. "@VERSION@" and the newest event's
// id "@EVENT_CURSOR@" are filled in on serving.
std::string_view platform_js_template() {
  // A single poll loop runs while any listener is registered. Each answer moves the cursor to the
  // highest event id seen and calls every listener of that event name, logging a handler's
  // exception instead of stopping. A failed poll, such as the 503 busy answer, waits a second
  // before retrying. schemeUrl encodes the whole path as one segment.
  return R"js(// The platform object of the loopback bridge: the same window.__brindlewick as the window's.
(() => {
  const script = document.currentScript;
  const base = new URL(".", script ? script.src : location.href).href;

  async function post(path, body) {
    return fetch(base + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body ?? {}),
    });
  }

  const listeners = new Map();
  let nextListener = 1;
  let after = @EVENT_CURSOR@;
  let polling = false;

  async function poll() {
    if (polling) return;
    polling = true;
    while (listeners.size > 0) {
      try {
        const r = await fetch(base + "events?after=" + after);
        if (!r.ok) throw new Error("events " + r.status);
        const data = await r.json();
        for (const e of data.events) {
          after = Math.max(after, e.id);
          for (const l of [...listeners.values()]) {
            if (l.event === e.event) {
              try {
                l.handler(e.payload);
              } catch (err) {
                console.error(err);
              }
            }
          }
        }
      } catch (err) {
        await new Promise((res) => setTimeout(res, 1000));
      }
    }
    polling = false;
  }

  window.__brindlewick = {
    async invoke(command, args) {
      const r = await post("invoke/" + encodeURIComponent(command), args ?? {});
      const data = await r.json();
      if (r.ok) return data;
      throw data.error;
    },
    async openDialog(options) {
      const r = await post("dialog/open", options);
      return (await r.json()).path ?? null;
    },
    async saveDialog(options) {
      const r = await post("dialog/save", options);
      return (await r.json()).path ?? null;
    },
    async fileExists(path) {
      const r = await post("file/exists", { path });
      const data = await r.json();
      if (r.ok) return data.exists === true;
      throw data.error;
    },
    async appVersion() {
      return "@VERSION@";
    },
    async listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      poll();
      return id;
    },
    async unlisten(id) {
      listeners.delete(id);
    },
    async destroyWindow() {
      await post("window/destroy", {});
    },
    schemeUrl(scheme, path) {
      return base + scheme + "/" + encodeURIComponent(path);
    },
  };
})();
)js";
}

}  // namespace bw::bridge
