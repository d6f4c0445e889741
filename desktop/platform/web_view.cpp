/*
 * Sets up the web context and web view, and implements the page handle that the window sends
 * events through. make_web_context may first set an environment flag for CPU painting. It then
 * chooses lasting or ephemeral website data and registers the URI schemes. make_web_view adds the
 * page script, limited to the app origin, and turns off developer extras and windows opened by
 * script. WebPage::emit runs a script in the view only while the view shows an app URI.
 */
#include "desktop/platform/web_view.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include "desktop/platform/app_files.hpp"
#include "desktop/platform/page_events.hpp"
#include "desktop/platform/uri_schemes.hpp"
#include "desktop/platform/window_config.hpp"

namespace bw::gui {

namespace {

// Whether the window's display draws GL in software (Mesa's llvmpipe or softpipe). The display
// stays initialised for WebKit, which loads the same driver for it.
bool software_gl(GdkDisplay* display) {
  // Only the X11 and Wayland backends get an EGL display; any other backend stays at
  // EGL_NO_DISPLAY and counts as hardware drawing.
  EGLDisplay egl = EGL_NO_DISPLAY;
  if (GDK_IS_X11_DISPLAY(display)) {
    egl =
        eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
  } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
    egl = eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR,
                                gdk_wayland_display_get_wl_display(display), nullptr);
  }
  if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) return false;
  // The driver-name query is an extension, so it may be missing; in that case the name stays empty
  // and the result is false.
  auto driver_name = reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(
      eglGetProcAddress("eglGetDisplayDriverName"));
  const char* name = driver_name != nullptr ? driver_name(egl) : nullptr;
  const std::string_view n = name != nullptr ? name : "";
  return n == "swrast" || n == "kms_swrast";
}

// Skia's GPU painting through a software GL driver runs on the CPU all the same, only slower,
// and a first start compiles every shader the page needs before it shows anything. There the
// web process paints with Skia's CPU painter instead (unless the user chose already).
void paint_on_cpu_without_gpu() {
  static constexpr char kCpuPainting[] = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  // A value the user already set is left alone. The flag is set before any web process starts,
  // because that process reads its environment.
  if (g_getenv(kCpuPainting) != nullptr) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && software_gl(display)) g_setenv(kCpuPainting, "1", TRUE);
}

}  // namespace

bool WebPage::is_ours() const {
  // A view that is gone, or a view with no URI yet, is not ours.
  if (view == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_app_uri(uri);
}

void WebPage::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!is_ours()) return;
  // The script comes from emit_script; it is run with no callback, so its result and any error are
  // dropped.
  const std::string script = emit_script(event, payload);
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

WebKitWebContext* make_web_context(const Services& services, UriSchemes& schemes) {
  paint_on_cpu_without_gpu();
  WebKitWebsiteDataManager* data = nullptr;
  auto local = services.local_data_dir();
  auto cache = xdg_cache_dir();
  // Lasting data needs both the local data folder and the cache folder, under "webview" in each;
  // if either is missing, nothing is kept on disk.
  if (local && cache) {
    const std::string dir = (*local / "webview").string();
    const std::string cache_dir = (*cache / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps the data manager, so this function's own reference is dropped.
  g_object_unref(data);
  // The context now calls back into `schemes`, which must stay alive as long as the context does.
  schemes.register_on(ctx);
  return ctx;
}

WebKitWebView* make_web_view(WebKitWebContext* ctx, const std::string& page_script) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                   ucm, "settings", settings, nullptr));
  // The view holds its own references to the content manager and the settings.
  g_object_unref(ucm);
  g_object_unref(settings);
  return view;
}

}  // namespace bw::gui
