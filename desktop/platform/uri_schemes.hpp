#pragma once

// The web view's own schemes: "app" serves the embedded interface, "preview" the rendered
// pictures and thumbnails.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "desktop/platform/embedded.hpp"
#include "desktop/preview.hpp"

namespace bw::gui {

class UriSchemes {
 public:
  UriSchemes(std::span<const EmbeddedFile> web, std::shared_ptr<PreviewStore> previews,
             std::optional<std::filesystem::path> thumbs);

  // Registers both schemes on `ctx`, as secure and CORS-enabled; `this` serves them from then on.
  void register_on(WebKitWebContext* ctx);

 private:
  static void app_request(WebKitURISchemeRequest* request, gpointer self);
  static void preview_request(WebKitURISchemeRequest* request, gpointer self);

  std::span<const EmbeddedFile> web_;
  std::shared_ptr<PreviewStore> previews_;
  std::optional<std::filesystem::path> thumbs_;
};

}  // namespace bw::gui
