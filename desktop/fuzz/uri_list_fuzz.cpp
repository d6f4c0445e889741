// Any dropped "text/uri-list" gives absolute local paths that are valid UTF-8, or none in place
// of one that is not, and the event that carries them into the page is one plain-ASCII script
// line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/platform/page_events.hpp"
#include "desktop/preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view list(reinterpret_cast<const char*>(data), size);
  const auto paths = bw::gui::paths_from_uri_list(list);
  for (const auto& p : paths) {
    // A raw NUL in a line is kept (only "%00" is refused); the commands refuse such paths.
    if (p && (!p->starts_with('/') || !bw::valid_utf8(*p))) __builtin_trap();
  }
  const std::string script = bw::gui::emit_script("drag-drop", bw::gui::drag_payload(&paths, 1, 2));
  for (const char c : script) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r') __builtin_trap();
  }
  return 0;
}
