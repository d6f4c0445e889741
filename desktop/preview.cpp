/*
 * Serves the preview scheme. PreviewStore keeps each slot's latest JPEG behind a shared_mutex: put
 * and clear take it exclusively, and handle_preview takes it shared. A request path, with its
 * leading slashes stripped, names either "thumb" or a slot. For "thumb", the "p" query value is
 * decoded by query_param and checked by valid_utf8 before the thumbnail is read. For a slot, its
 * bytes are copied out. Every hit is wrapped by jpeg_answer; every miss returns a default
 * PreviewResponse, which is a 404 with no body.
 */
#include "desktop/preview.hpp"

#include <mutex>

#include "desktop/files.hpp"
#include "desktop/thumbs.hpp"
#include "desktop/uri.hpp"

namespace bw {

void PreviewStore::put(std::string name, SlotEntry entry) {
  // Declared before the guard, so it is destroyed after the unlock, and freeing the replaced bytes
  // never holds up readers.
  SlotEntry old;  // released after the lock
  std::unique_lock guard(lock);
  auto [it, inserted] = slots.try_emplace(std::move(name));
  old = std::exchange(it->second, std::move(entry));
}

void PreviewStore::clear() {
  // Declared before the guard for the same reason: the swapped-out map is destroyed only after the
  // unlock.
  PreviewSlots old;
  std::unique_lock guard(lock);
  old.swap(slots);
}

namespace {

PreviewResponse jpeg_answer(ByteVec body) {
  PreviewResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "image/jpeg"},
               {"Cache-Control", "public, max-age=31536000, immutable"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 are refused because they can only start overlong two-byte forms;
    // bytes above 0xF4 are refused because they would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong and out-of-range forms after decoding: E0 80 80 gives 0 (under 0x800), and
    // ED A0 80 gives 0xD800, a surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// Keys are compared before decoding, and only the first match counts. For "a=1&p=%2Fx", key "p"
// gives "/x". A piece with no '=', like "p", gives an empty value.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  size_t start = 0;
  while (true) {
    const size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = piece.find('=');
    const std::string_view k = piece.substr(0, eq);
    if (k == key) {
      const std::string_view v =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      auto out = percent_decode(v, true);
      if (!out || !valid_utf8(*out)) return std::nullopt;
      return out;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

PreviewResponse handle_preview(const PreviewStore& store,
                               const std::optional<std::filesystem::path>& thumbs,
                               std::string_view path, std::optional<std::string_view> query) {
  // For example, "//fit_result" becomes the name "fit_result", while "/" leaves an empty name.
  if (path.empty()) path = "/";
  const size_t first = path.find_first_not_of('/');
  const std::string_view name =
      first == std::string_view::npos ? std::string_view() : path.substr(first);

  if (name == "thumb") {
    if (!query) return {};
    auto p = query_param(*query, "p");
    // No photo path holds a NUL (the commands refuse one).
    if (!p || has_nul(*p) || !thumbs) return {};
    auto bytes = read_thumb(*thumbs, *p);
    if (!bytes) return {};
    return jpeg_answer(std::move(*bytes));
  }

  // The bytes are copied under the shared lock, so the response is built after the lock is
  // released.
  ByteVec copy;
  {
    std::shared_lock guard(store.lock);
    auto it = store.slots.find(std::string(name));
    // An entry whose bytes pointer is empty answers like a missing slot.
    if (it == store.slots.end() || !it->second.bytes) return {};
    copy = *it->second.bytes;
  }
  return jpeg_answer(std::move(copy));
}

}  // namespace bw
