#include "desktop/platform/shell.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "core/strfmt.hpp"
#include "desktop/app_info.hpp"
#include "desktop/files.hpp"
#include "desktop/platform/app_files.hpp"
#include "desktop/platform/dialog_options.hpp"
#include "desktop/platform/fit.hpp"
#include "desktop/platform/page_events.hpp"
#include "desktop/preview.hpp"
#include "desktop/thumbs.hpp"

namespace bw::gui {

using Json = nlohmann::json;

// ---- Platform -------------------------------------------------------------------------------

std::expected<void, std::string> GtkPlatform::set_window_title(std::string_view window,
                                                               std::string_view title) {
  for (auto& [label, w] : windows_) {
    if (label == window) {
      gtk_window_set_title(w, std::string(title).c_str());
      return {};
    }
  }
  return std::unexpected(std::string("window not found"));
}

void GtkPlatform::post_to_caller(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

void GtkPlatform::add_window(std::string label, GtkWindow* window) {
  windows_.emplace_back(std::move(label), window);
}

void GtkPlatform::remove_window(std::string_view label) {
  std::erase_if(windows_, [&](const auto& e) { return e.first == label; });
}

// ---- Helpers --------------------------------------------------------------------------------

namespace {

// A page call's answer. The reply object is released when the last copy goes.
using ReplyRef = std::shared_ptr<WebKitScriptMessageReply>;

ReplyRef hold(WebKitScriptMessageReply* reply) {
  return ReplyRef(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref);
}

void reply_in(JSCContext* context, const ReplyRef& reply, const std::string& envelope) {
  JSCValue* v = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply.get(), v);
  g_object_unref(v);
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  }
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

GtkFileFilter* make_filter(const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
  return filter;
}

// Keys that reload the page or step through its history in browsers.
bool is_navigation_key(guint keyval, guint state) {
  const guint mods = state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK);
  switch (keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Stop:
      return true;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return (mods & GDK_CONTROL_MASK) != 0;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
      return mods == GDK_MOD1_MASK;
    default:
      return false;
  }
}

// Whether the window's display draws GL in software (Mesa's llvmpipe or softpipe). The display
// stays initialised for WebKit, which loads the same driver for it.
bool software_gl(GdkDisplay* display) {
  EGLDisplay egl = EGL_NO_DISPLAY;
  if (GDK_IS_X11_DISPLAY(display)) {
    egl =
        eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
  } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
    egl = eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR,
                                gdk_wayland_display_get_wl_display(display), nullptr);
  }
  if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) return false;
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
  if (g_getenv(kCpuPainting) != nullptr) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && software_gl(display)) g_setenv(kCpuPainting, "1", TRUE);
}

// The chosen file as page text, or null.
Json chosen_path(GtkNativeDialog* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return nullptr;
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  if (name == nullptr) return nullptr;
  Json out = lossy_utf8(name);
  g_free(name);
  return out;
}

}  // namespace

// WebKit reads a reply's value in the context the value belongs to, and that must be the one
// context WebKit keeps for the values it hands over, the one the call's own value came from. A
// context of our own would be a second JavaScript machine on the main thread whose strings WebKit
// mixes with its own, which corrupts memory in time. WebKit lets its context go when nothing used
// it for a while, so a late answer (a dialog left open) gets one through a value WebKit makes anew.
void PageReplies::send(WebKitWebView* view, ReplyRef reply, std::string envelope) {
  if (auto* context = static_cast<JSCContext*>(g_weak_ref_get(&context_))) {
    reply_in(context, reply, envelope);
    g_object_unref(context);
    return;
  }
  if (view == nullptr) {
    webkit_script_message_reply_return_error_message(reply.get(), "the page is gone");
    return;
  }
  struct Late {
    PageReplies* self;
    ReplyRef reply;
    std::string envelope;
  };
  auto* late = new Late{this, std::move(reply), std::move(envelope)};
  webkit_web_view_evaluate_javascript(
      view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Late> late(static_cast<Late*>(p));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          webkit_script_message_reply_return_error_message(late->reply.get(), error->message);
          g_error_free(error);
          return;
        }
        late->self->received(value);
        reply_in(jsc_value_get_context(value), late->reply, late->envelope);
        g_object_unref(value);
      },
      late);
}

// Signal handlers that need the shell's inside.
struct ShellCallbacks {
  static void app_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const AppResponse r = serve_app_file(s->context_.web, path ? path : "");
    GBytes* body = g_bytes_new_static(r.body.data(), r.body.size());
    finish_request(request, r.status, r.content_type, {}, body);
  }

  static void preview_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto query = uri_query(uri ? uri : "");
    PreviewResponse r =
        handle_preview(*s->config_.previews, s->thumbs_, path ? path : "",
                       query ? std::optional<std::string_view>(*query) : std::nullopt);
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& [k, v] : r.headers) {
      if (k == "Content-Type") {
        type = v;
      } else {
        headers.emplace_back(k, v);
      }
    }
    auto* bytes = new ByteVec(std::move(r.body));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<ByteVec*>(p); }, bytes);
    finish_request(request, r.status, type, headers, body);
  }

  // Only the app's own pages and blank frames may load; nothing opens a new window.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view u = uri ? uri : "";
      // A reload or a step through the history would drop the open document unasked.
      const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
      const bool history =
          kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
      if (!history && (is_app_uri(u) || u == "about:blank")) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  // The web view's menu keeps only editing items: nothing in it may leave or reload the page.
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                               WebKitHitTestResult*, gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
        webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    // Separators left at the ends or doubled up look like a broken menu.
    bool last_was_separator = true;
    items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      const bool separator = webkit_context_menu_item_is_separator(item);
      if (separator && (last_was_separator || l->next == nullptr)) {
        webkit_context_menu_remove(menu, item);
      } else {
        last_was_separator = separator;
      }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
  }
  static bool is_editing_action(WebKitContextMenuAction a) {
    switch (a) {
      case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        return true;
      default:
        return false;
    }
  }

  // Reload and history keys never reach the web view.
  static gboolean key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    return is_navigation_key(event->keyval, event->state) ? TRUE : FALSE;
  }

  static gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // A new page has its own listeners; a page that is gone listens to nothing.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(self)->close_listeners_ = 0;
  }
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self) {
    static_cast<Shell*>(self)->close_listeners_ = 0;
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (s->close_listeners_ > 0 && s->page_is_ours()) {
      s->emit("close-requested", Json::object());
      return TRUE;
    }
    return FALSE;
  }

  static void window_destroyed(GtkWidget*, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    s->platform_.remove_window(s->context_.window.label);
    s->main_ = nullptr;
    s->view_ = nullptr;
  }

  static gboolean configure_event(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
    static_cast<Shell*>(self)->track_state(GTK_WINDOW(widget));
    return FALSE;
  }
  static gboolean window_state_event(GtkWidget* widget, GdkEventWindowState*, gpointer self) {
    static_cast<Shell*>(self)->track_state(GTK_WINDOW(widget));
    return FALSE;
  }

  static gboolean map_event(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (!s->fitted_) {
      s->fitted_ = true;
      s->fit_window_to_monitor(GTK_WINDOW(widget));
    }
    s->track_state(GTK_WINDOW(widget));
    return FALSE;
  }

  // Files dragged in from other programs become the page's drag events; drags that start in
  // the page itself stay with the web view.
  static bool external_file_drag(GtkWidget* widget, GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(list, 0);
    const GdkAtom target = gtk_drag_dest_find_target(widget, context, list);
    gtk_target_list_unref(list);
    return target != GDK_NONE;
  }
  static void request_uris(GtkWidget* widget, GdkDragContext* context, guint time) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }

  static gboolean drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                              guint time, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (!external_file_drag(widget, context)) return FALSE;
    s->drag_.x = x;
    s->drag_.y = y;
    if (!s->drag_.active) {
      s->drag_ = {.active = true, .x = double(x), .y = double(y)};
      request_uris(widget, context, time);  // drag-enter goes out with the paths
    } else if (s->drag_.entered) {
      s->emit("drag-over", drag_payload(nullptr, x, y));
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (!s->drag_.active || !external_file_drag(widget, context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // A drop is announced by a leave first: decide once the drop had its chance.
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* s = static_cast<Shell*>(p);
          if (s->drag_.active && !s->drag_.dropping) {
            if (s->drag_.entered) s->emit("drag-leave", Json::object());
            s->drag_ = {};
          }
          return G_SOURCE_REMOVE;
        },
        s);
  }

  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                            gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (!external_file_drag(widget, context)) return FALSE;
    s->drag_.active = true;
    s->drag_.dropping = true;
    s->drag_.x = x;
    s->drag_.y = y;
    request_uris(widget, context, time);
    return TRUE;
  }

  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                 GtkSelectionData* data, guint, guint time, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (!s->drag_.active || gtk_drag_get_source_widget(context) != nullptr) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    const guchar* raw = gtk_selection_data_get_data(data);
    const gint len = gtk_selection_data_get_length(data);
    if (raw != nullptr && len > 0) {
      paths =
          paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), size_t(len)));
    }
    if (s->drag_.dropping) {
      s->emit("drag-drop", drag_payload(&paths, s->drag_.x, s->drag_.y));
      gtk_drag_finish(context, TRUE, FALSE, time);
      s->drag_ = {};
    } else if (!s->drag_.entered) {
      s->drag_.entered = true;
      s->emit("drag-enter", drag_payload(&paths, s->drag_.x, s->drag_.y));
    }
  }
};

// ---- The shell ------------------------------------------------------------------------------

Shell::Shell(ShellConfig config, AppContext context)
    : config_(std::move(config)), context_(std::move(context)) {
  if (config_.dispatcher && config_.state != nullptr) {
    dispatcher_ = std::make_unique<Dispatcher>(*config_.state, platform_);
  }
  if (auto local = platform_.local_data_dir()) thumbs_ = thumbs_folder(*local);
  if (config_.window_state_file) states_ = load_window_states(*config_.window_state_file);
}

int Shell::run(GtkApplication* app) {
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), this);
  static char program[] = "brindlewick";
  char* argv[] = {program, nullptr};
  // The command line was read already; the application sees only the program name.
  return g_application_run(G_APPLICATION(app), 1, argv);
}

GtkWindow* Shell::window(std::string_view label) const {
  return label == context_.window.label ? main_ : nullptr;
}

void Shell::on_activate(GtkApplication* app, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (s->main_ != nullptr) {
    gtk_window_present(s->main_);
    return;
  }
  s->create_main_window(app);
}

void Shell::create_main_window(GtkApplication* app) {
  const WindowConfig& cfg = context_.window;
  GtkWindow* w = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(w, std::string(app::kProductName).c_str());
  gtk_window_set_default_size(w, int(cfg.width), int(cfg.height));
  GdkGeometry hints{};
  hints.min_width = int(cfg.min_width.value_or(0));
  hints.min_height = int(cfg.min_height.value_or(0));
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (!context_.icons.empty()) {
    GList* list = nullptr;
    for (GdkPixbuf* p : context_.icons) list = g_list_append(list, p);
    gtk_window_set_icon_list(w, list);
    g_list_free(list);
  }
  main_ = w;
  platform_.add_window(std::string(cfg.label), w);

  WebKitWebContext* ctx = make_web_context();
  view_ = make_web_view(ctx);
  g_object_unref(ctx);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view_));
  // The web process starts while the window is still being set up and shown.
  const std::string start = std::string(kAppOrigin) + "/" + std::string(cfg.content);
  webkit_web_view_load_uri(view_, start.c_str());

  g_signal_connect(w, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), this);
  g_signal_connect(w, "destroy", G_CALLBACK(ShellCallbacks::window_destroyed), this);
  g_signal_connect(w, "configure-event", G_CALLBACK(ShellCallbacks::configure_event), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(ShellCallbacks::window_state_event), this);
  g_signal_connect(w, "map-event", G_CALLBACK(ShellCallbacks::map_event), this);

  restore_state(w);
  if (config_.setup) config_.setup(*this);

  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // The fitting follows once the window is on screen and its frame is known (map-event).
}

void Shell::restore_state(GtkWindow* w) {
  auto it = states_.find(context_.window.label);
  if (it == states_.end()) return;
  const WindowState& st = it->second;
  GdkMonitor* mon = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (mon == nullptr) mon = gdk_display_get_monitor(gdk_display_get_default(), 0);
  const int scale = mon != nullptr ? std::max(gdk_monitor_get_scale_factor(mon), 1) : 1;
  gtk_window_set_position(w, GTK_WIN_POS_NONE);
  gtk_window_set_default_size(w, std::max(int(st.width) / scale, 1),
                              std::max(int(st.height) / scale, 1));
  gtk_window_move(w, st.x / scale, st.y / scale);
  gtk_window_set_decorated(w, st.decorated);
  if (st.maximized) {
    gtk_window_maximize(w);
    restored_maximized_ = true;
  }
  if (st.fullscreen) gtk_window_fullscreen(w);
}

// The window goes off screen and the loop ends; the window itself is never destroyed, since the
// web view may still hand back key events that the page left unhandled, and GTK refuses events
// for widgets that are gone.
void Shell::close_main_window() {
  if (main_ == nullptr || closing_) return;
  closing_ = true;
  GtkApplication* app = gtk_window_get_application(main_);
  gtk_widget_hide(GTK_WIDGET(main_));
  if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

// Keeps the normal geometry and the state flags up to date for saving at the end.
void Shell::track_state(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw == nullptr || closing_) return;
  const GdkWindowState flags = gdk_window_get_state(gw);
  const bool maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  const bool fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (!maximized) restored_maximized_ = false;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  WindowState& st = states_[std::string(context_.window.label)];
  if (!maximized && !fullscreen && (flags & GDK_WINDOW_STATE_ICONIFIED) == 0) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w, &x, &y);
    gtk_window_get_size(w, &width, &height);
    if (width > 0 && height > 0) {
      st.x = x * scale;
      st.y = y * scale;
      st.width = uint32_t(width * scale);
      st.height = uint32_t(height * scale);
    }
  }
  st.maximized = maximized;
  st.fullscreen = fullscreen;
  st.visible = gtk_widget_get_visible(GTK_WIDGET(w));
  st.decorated = gtk_window_get_decorated(w);
}

void Shell::save_window_state() {
  if (!config_.window_state_file) return;
  std::erase_if(states_, [](const auto& e) { return e.second.width == 0 || e.second.height == 0; });
  if (states_.empty()) return;
  if (auto r = save_window_states(*config_.window_state_file, states_); !r) {
    std::fprintf(stderr, "brindlewick: window state: %s\n", r.error().c_str());
  }
}

void Shell::fit_window_to_monitor(GtkWindow* w) {
  if (restored_maximized_ || gtk_window_is_maximized(w)) return;
  const WindowConfig& cfg = context_.window;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw == nullptr) return;
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1);
  int inner_w = 0, inner_h = 0;
  gtk_window_get_size(w, &inner_w, &inner_h);
  GdkRectangle outer{};
  gdk_window_get_frame_extents(gw, &outer);
  if (inner_w <= 0 || inner_h <= 0 || outer.width <= 0 || outer.height <= 0) return;

  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkMonitor* mon = gdk_display_get_monitor_at_window(display, gw);
  if (mon == nullptr) mon = gdk_display_get_primary_monitor(display);
  if (mon == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(mon, &area);
  if (area.width <= 0 || area.height <= 0) return;

  const WindowMetrics m{.inner_w = uint32_t(inner_w * scale),
                        .inner_h = uint32_t(inner_h * scale),
                        .outer_w = uint32_t(outer.width * scale),
                        .outer_h = uint32_t(outer.height * scale),
                        .x = outer.x * scale,
                        .y = outer.y * scale,
                        .scale = double(scale)};
  const WorkArea wa{.x = area.x * scale,
                    .y = area.y * scale,
                    .width = uint32_t(area.width * scale),
                    .height = uint32_t(area.height * scale)};
  const FitPlan plan = plan_fit(m, wa, cfg.min_width, cfg.min_height);
  if (plan.resize) {
    const int new_w = std::max(int(plan.inner_w) / scale, 1);
    const int new_h = std::max(int(plan.inner_h) / scale, 1);
    // A work area smaller than the minimum wins: the user's floor becomes the fitted size.
    GdkGeometry hints{};
    hints.min_width = std::min(int(cfg.min_width.value_or(0)), new_w);
    hints.min_height = std::min(int(cfg.min_height.value_or(0)), new_h);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_resize(w, new_w, new_h);
  }
  if (plan.move) gtk_window_move(w, plan.x / scale, plan.y / scale);
}

WebKitWebContext* Shell::make_web_context() {
  paint_on_cpu_without_gpu();  // before the web process starts: it reads its environment
  WebKitWebsiteDataManager* data = nullptr;
  auto local = platform_.local_data_dir();
  auto cache = xdg_cache_dir();
  if (local && cache) {
    const std::string dir = (*local / "webview").string();
    const std::string cache_dir = (*cache / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(ctx, std::string(kAppScheme).c_str(),
                                         ShellCallbacks::app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, std::string(kPreviewScheme).c_str(),
                                         ShellCallbacks::preview_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  for (std::string_view scheme : {kAppScheme, kPreviewScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
  }
  return ctx;
}

WebKitWebView* Shell::make_web_view(WebKitWebContext* ctx) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(context_.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(ucm, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                   ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);

  g_signal_connect(view, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(ShellCallbacks::deny_permission), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(ShellCallbacks::context_menu), this);
  g_signal_connect(view, "key-press-event", G_CALLBACK(ShellCallbacks::key_press), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(ShellCallbacks::load_changed), this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(ShellCallbacks::web_process_terminated), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(ShellCallbacks::drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(ShellCallbacks::drag_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(ShellCallbacks::drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(ShellCallbacks::drag_data_received),
                   this);
  return view;
}

bool Shell::page_is_ours() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && is_app_uri(uri);
}

void Shell::answer_ok(ReplyRef reply, std::string_view json) {
  std::string envelope = "{\"ok\":true,\"value\":";
  envelope += json;
  envelope += "}";
  replies_.send(view_, std::move(reply), std::move(envelope));
}

void Shell::answer_error(ReplyRef reply, std::string_view text) {
  const Json j = {{"ok", false}, {"error", std::string(text)}};
  replies_.send(view_, std::move(reply), j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Shell::emit(std::string_view event, const Json& payload) {
  if (!page_is_ours()) return;
  const std::string script = emit_script(event, payload);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* raw_reply, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  const ReplyRef reply = hold(raw_reply);
  s->replies_.received(value);
  if (!s->page_is_ours()) {
    s->answer_error(reply, "operation not allowed for this page");
    return TRUE;
  }
  Json msg;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    // Refused on the text: copying the arguments out of a deep tree would recurse per level.
    const bool too_deep = text != nullptr && !json_depth_within(text);
    if (!too_deep) msg = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (too_deep) {
      s->answer_error(reply, json_too_deep_error());
      return TRUE;
    }
  }
  if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) {
    s->answer_error(reply, "malformed platform call");
    return TRUE;
  }
  const std::string op = msg["op"].get<std::string>();

  if (op == "invoke") {
    if (!msg.contains("command") || !msg["command"].is_string() || s->dispatcher_ == nullptr) {
      s->answer_error(reply, "malformed platform call");
      return TRUE;
    }
    const std::string command = msg["command"].get<std::string>();
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    const bool handled = s->dispatcher_->dispatch(command, CallArgs(std::move(args)),
                                                  std::string(s->context_.window.label),
                                                  [s, reply](CommandAnswer a) {
                                                    if (a.ok) {
                                                      s->answer_ok(reply, a.text);
                                                    } else {
                                                      s->answer_error(reply, a.text);
                                                    }
                                                  });
    if (!handled) s->answer_error(reply, command_not_found(command));
    return TRUE;
  }

  if (op == "openDialog" || op == "saveDialog") {
    if (!s->config_.native_dialogs || s->main_ == nullptr) {
      s->answer_error(reply, "dialogs are not available");
      return TRUE;
    }
    const bool save = op == "saveDialog";
    const Json options = msg.contains("options") ? msg["options"] : Json::object();
    // GTK's own translated words, so the dialog speaks the session's language.
    const std::string title = without_mnemonic(g_dgettext("gtk30", save ? "_Save" : "_Open"));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), s->main_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const FileFilter& f : read_filters(options)) {
      gtk_file_chooser_add_filter(chooser, make_filter(f));
    }
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (options.is_object() && options.contains("defaultPath") &&
          options["defaultPath"].is_string()) {
        const SaveStart start = split_default_path(options["defaultPath"].get<std::string>());
        if (!start.folder.empty() && g_file_test(start.folder.c_str(), G_FILE_TEST_IS_DIR)) {
          gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
        }
        if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
      }
    }
    struct Pending {
      Shell* shell;
      ReplyRef reply;
    };
    auto* pending = new Pending{s, reply};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          auto* pending = static_cast<Pending*>(p);
          pending->shell->answer_ok(
              pending->reply,
              chosen_path(d, response).dump(-1, ' ', false, Json::error_handler_t::replace));
          g_object_unref(d);
        }),
        pending, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;
  }

  if (op == "closeListeners") {
    const Json& n = msg.contains("count") ? msg["count"] : Json();
    s->close_listeners_ = n.is_number_integer() && n.get<int64_t>() > 0 ? 1 : 0;
    s->answer_ok(reply, "null");
    return TRUE;
  }

  // Lets the page ask before replacing a file whose name it completed after the save dialog.
  if (op == "fileExists") {
    if (!msg.contains("path") || !msg["path"].is_string()) {
      s->answer_error(reply, "malformed platform call");
      return TRUE;
    }
    const std::string path = msg["path"].get<std::string>();
    if (has_nul(path)) {
      s->answer_error(reply, std::string(kNulInPath));
      return TRUE;
    }
    s->answer_ok(reply, regular_file_exists(path) ? "true" : "false");
    return TRUE;
  }

  if (op == "destroyWindow") {
    s->answer_ok(reply, "null");
    g_idle_add(
        [](gpointer p) -> gboolean {
          static_cast<Shell*>(p)->close_main_window();
          return G_SOURCE_REMOVE;
        },
        s);
    return TRUE;
  }

  s->answer_error(reply, strfmt("operation {} is not allowed", op));
  return TRUE;
}

}  // namespace bw::gui
