/*
 * Serves the web view's "app" and "preview" schemes. register_on installs two static callbacks
 * with `this` as user data and marks both schemes secure and CORS-enabled. Each callback turns a
 * request into a status, content type, headers and body, using serve_app_file or handle_preview,
 * and finish_request wraps these in a WebKit response. No destroy notify is registered and the
 * callbacks dereference `self`, so the object must outlive the web context.
 */
#include "desktop/platform/uri_schemes.hpp"

#include <libsoup/soup.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/app_files.hpp"
#include "desktop/platform/window_config.hpp"

namespace bw::gui {

namespace {

// Takes over the caller's reference to `body` and drops it at the end. The stream keeps its own
// reference, so the bytes live on as long as WebKit reads them. The response length is the full
// byte size.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  // An empty type sets no content type on the response; any other header is appended in the order
  // given.
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  }
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds the response once the request is finished, so this function's references can go.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

UriSchemes::UriSchemes(std::span<const EmbeddedFile> web, std::shared_ptr<PreviewStore> previews,
                       std::optional<std::filesystem::path> thumbs)
    : web_(web), previews_(std::move(previews)), thumbs_(std::move(thumbs)) {}

void UriSchemes::register_on(WebKitWebContext* ctx) {
  // The scheme names are string views, so each is copied into a std::string to get a terminated C
  // string.
  webkit_web_context_register_uri_scheme(ctx, std::string(kAppScheme).c_str(), app_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(ctx, std::string(kPreviewScheme).c_str(), preview_request,
                                         this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  for (std::string_view scheme : {kAppScheme, kPreviewScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
  }
}

void UriSchemes::app_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<UriSchemes*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is served as the empty path.
  const AppResponse r = serve_app_file(s->web_, path ? path : "");
  // Wraps r.body without copying it and never frees it.
  GBytes* body = g_bytes_new_static(r.body.data(), r.body.size());
  finish_request(request, r.status, r.content_type, {}, body);
}

void UriSchemes::preview_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<UriSchemes*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The query comes from the full URI, because the request's path does not include it; a null URI
  // is treated as empty.
  const auto query = uri_query(uri ? uri : "");
  PreviewResponse r =
      handle_preview(*s->previews_, s->thumbs_, path ? path : "",
                     query ? std::optional<std::string_view>(*query) : std::nullopt);
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [k, v] : r.headers) {
    // Content-Type is taken out of the header list because finish_request sets it through the
    // response's own content type; every other header passes through.
    if (k == "Content-Type") {
      type = v;
    } else {
      headers.emplace_back(k, v);
    }
  }
  // The body moves into a heap ByteVec, and the free function deletes it when the last GBytes
  // reference drops, so the buffer outlives this callback without a copy.
  auto* bytes = new ByteVec(std::move(r.body));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<ByteVec*>(p); }, bytes);
  finish_request(request, r.status, type, headers, body);
}

}  // namespace bw::gui
