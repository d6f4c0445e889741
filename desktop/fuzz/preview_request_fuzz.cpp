// Any preview request (the URI's path, a line break, its query) is answered 200 with a stored
// picture or 404 with nothing, and a decoded query value is always valid UTF-8.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "desktop/preview.hpp"
#include "desktop/thumbs.hpp"

namespace {

// Kept in a static across runs: one stored picture under "fit_result", and a thumbnail folder with
// one thumbnail in a temporary folder of its own.
struct Fixture {
  bw::PreviewStore store;
  std::filesystem::path thumbs;
  Fixture() {
    const bw::ByteVec jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    store.put("fit_result", bw::SlotEntry{1, std::make_shared<const bw::ByteVec>(jpeg)});
    // The process id keeps parallel fuzzer processes from sharing one folder.
    thumbs = std::filesystem::temp_directory_path() /
             ("bw-preview-fuzz-" + std::to_string(getpid())) / "thumbs";
    (void)bw::store_thumb(thumbs, "/photos/a b.jpg", jpeg);
  }
  ~Fixture() {
    std::error_code ec;
    // Removes the whole per-process folder; the error_code keeps a failure from throwing at exit.
    std::filesystem::remove_all(thumbs.parent_path(), ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view path = input.substr(0, nl);
  std::optional<std::string_view> query;
  // No line break gives no query at all, which differs from an empty query.
  if (nl != std::string_view::npos) query = input.substr(nl + 1);

  if (query) {
    for (std::string_view key : {"p", "v", ""}) {
      auto v = bw::query_param(*query, key);
      if (v && !bw::valid_utf8(*v)) __builtin_trap();
    }
  }
  // Each request is tried with the thumbnail folder and without one.
  for (const auto& folder :
       {std::optional(fixture.thumbs), std::optional<std::filesystem::path>()}) {
    const bw::PreviewResponse r = bw::handle_preview(fixture.store, folder, path, query);
    // The only answers allowed: 200 with two headers and a body, or 404 with neither.
    const bool ok = r.status == 200 && r.headers.size() == 2 && !r.body.empty();
    const bool missing = r.status == 404 && r.headers.empty() && r.body.empty();
    if (!ok && !missing) __builtin_trap();
  }
  return 0;
}
