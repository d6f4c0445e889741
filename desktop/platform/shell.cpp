#include "desktop/platform/shell.hpp"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gmodule.h>

#include <array>
#include <utility>

#include "desktop/app_info.hpp"
#include "desktop/platform/view_policy.hpp"
#include "desktop/thumbs.hpp"

namespace bw::gui {

namespace {

std::unique_ptr<Dispatcher> make_dispatcher(const ShellConfig& config, Services& services) {
  if (!config.dispatcher || config.state == nullptr) return nullptr;
  return std::make_unique<Dispatcher>(*config.state, services);
}

std::optional<std::filesystem::path> thumbs_of(const Services& services) {
  if (auto local = services.local_data_dir()) return thumbs_folder(*local);
  return std::nullopt;
}

// A number of its own for each of the program's windows, never given again.
uint64_t window_number(GtkWidget* window) {
  static const GQuark quark = g_quark_from_static_string("bw-window-number");
  static uint64_t last = 0;
  auto n = static_cast<uint64_t>(
      reinterpret_cast<uintptr_t>(g_object_get_qdata(G_OBJECT(window), quark)));
  if (n == 0) {
    n = ++last;
    g_object_set_qdata(G_OBJECT(window), quark,
                       reinterpret_cast<gpointer>(static_cast<uintptr_t>(n)));
  }
  return n;
}

// The window a popup (a completion list, a menu) pops up from, which it is part of; any other
// window itself. A chain of popups is short.
GtkWidget* owning_window(GtkWidget* top) {
  for (int depth = 0; depth < 8 && GTK_IS_WINDOW(top); ++depth) {
    GtkWindow* w = GTK_WINDOW(top);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_POPUP) break;
    GtkWidget* from = GTK_WIDGET(gtk_window_get_transient_for(w));
    if (from == nullptr && gtk_window_get_attached_to(w) != nullptr) {
      from = gtk_widget_get_toplevel(gtk_window_get_attached_to(w));
    }
    if (from == nullptr) break;
    top = from;
  }
  return top;
}

// The window a key event is for, as GTK hands it on: the window it came to, or the one holding
// GTK's grab (a modal dialog, a popup) when the event came to another.
GtkWidget* key_window(GdkEvent* event) {
  GtkWidget* to = gtk_get_event_widget(event);
  if (to == nullptr) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(to);
  GtkWidget* grab = gtk_window_group_get_current_grab(
      gtk_window_get_group(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr));
  if (grab != nullptr && !(gtk_widget_is_sensitive(to) && gtk_widget_is_ancestor(to, grab)))
    to = grab;
  return owning_window(gtk_widget_get_toplevel(to));
}

#ifdef GDK_WINDOWING_X11
// A function of the X library, found in the process: GDK's X backend has loaded the library, and
// the program links no X library of its own.
template <class F>
F x_function(const char* name) {
  gpointer found = nullptr;
  if (GModule* self = g_module_open(nullptr, G_MODULE_BIND_LAZY)) {
    g_module_symbol(self, name, &found);
    g_module_close(self);
  }
  return reinterpret_cast<F>(found);
}
#endif

// The X server's keys down, a bit per key code, as XQueryKeymap gives them; false where they
// cannot be asked. GDK has no call for it.
bool x_keys_down(GdkDisplay* display, std::array<char, 32>& bits) {
#ifdef GDK_WINDOWING_X11
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  static const auto query = x_function<int (*)(Display*, char*)>("XQueryKeymap");
  if (query == nullptr) return false;
  query(gdk_x11_display_get_xdisplay(display), bits.data());
  return true;
#else
  (void)display;
  (void)bits;
  return false;
#endif
}

}  // namespace

void XKeyPresses::attach(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (!GDK_IS_X11_DISPLAY(display) || opcode_ >= 0) return;
  static const auto query =
      x_function<Bool (*)(Display*, const char*, int*, int*, int*)>("XQueryExtension");
  int event = 0;
  int error = 0;
  if (query == nullptr ||
      !query(gdk_x11_display_get_xdisplay(display), "XInputExtension", &opcode_, &event, &error)) {
    opcode_ = -1;
    return;
  }
  gdk_window_add_filter(nullptr, on_xevent, this);
#else
  (void)display;
#endif
}

GdkFilterReturn XKeyPresses::on_xevent(GdkXEvent* xevent, GdkEvent*, gpointer self) {
#ifdef GDK_WINDOWING_X11
  auto* s = static_cast<XKeyPresses*>(self);
  const auto* x = static_cast<const XEvent*>(xevent);
  // GDK has read the event's data for every filter.
  if (x->type != GenericEvent || x->xcookie.extension != s->opcode_ || x->xcookie.data == nullptr)
    return GDK_FILTER_CONTINUE;
  const auto* d = static_cast<const XIDeviceEvent*>(x->xcookie.data);
  if (d->evtype != XI_KeyPress) return GDK_FILTER_CONTINUE;
  s->marks_[s->next_] = {static_cast<uint32_t>(d->detail), static_cast<uint32_t>(d->time),
                         (d->flags & XIKeyRepeat) != 0 ? PressKind::repeat : PressKind::fresh};
  s->next_ = (s->next_ + 1) % s->marks_.size();
#else
  (void)xevent;
  (void)self;
#endif
  return GDK_FILTER_CONTINUE;
}

PressKind XKeyPresses::kind(uint32_t key, uint32_t time) const {
  for (const Mark& m : marks_) {
    if (m.kind != PressKind::untold && m.key == key && m.time == time) return m.kind;
  }
  return PressKind::untold;
}

Shell::Shell(ShellConfig config, AppContext context)
    : config_(std::move(config)),
      context_(std::move(context)),
      dispatcher_(make_dispatcher(config_, services_)),
      schemes_(context_.web, config_.previews, thumbs_of(services_)),
      drops_(page_),
      calls_(page_, PageCallsConfig{.dispatcher = dispatcher_.get(),
                                    .window_label = std::string(context_.window.label),
                                    .native_dialogs = config_.native_dialogs,
                                    .destroy_window = [this] { close_main_window(); }}),
      geometry_(context_.window, config_.window_state_file) {}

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
  services_.add_window(std::string(cfg.label), w);
  calls_.set_dialog_parent(w);

  WebKitWebContext* ctx = make_web_context(services_, schemes_);
  WebKitWebView* view = make_web_view(ctx, context_.page_script);
  g_object_unref(ctx);
  page_.view = view;
  apply_view_policy(view);
  calls_.attach(view);
  drops_.attach(view);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  // The web process starts while the window is still being set up and shown.
  const std::string start = std::string(kAppOrigin) + "/" + std::string(cfg.content);
  webkit_web_view_load_uri(view, start.c_str());

  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroyed), this);
  geometry_.attach(w);

  geometry_.restore(w);
  if (config_.setup) config_.setup(*this);

  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  // Replaces GTK's own handler, which it passes every event on to.
  gdk_event_handler_set(on_event, this, nullptr);
  x_presses_.attach(gtk_widget_get_display(GTK_WIDGET(w)));
}

void Shell::on_event(GdkEvent* event, gpointer self) {
  if (static_cast<Shell*>(self)->keep_event(event)) gtk_main_do_event(event);
}

// A held key presses only in the window its fresh press went to, while that window keeps the keys
// (see HeldKeys), and the page has each key down from the press to the release it is handed (see
// PageKeys). Modifiers are left to go wherever they go: they do nothing by themselves and do not
// repeat, and a window manager's shortcut often takes their release.
bool Shell::keep_event(GdkEvent* event) {
  if (event->type == GDK_FOCUS_CHANGE) {
    GtkWidget* window = gtk_get_event_widget(event);
    if (!event->focus_change.in) {
      if (window != nullptr && window == GTK_WIDGET(main_)) {
        for (uint32_t key : page_keys_.lose_all()) hand_page_release(key);
      }
      return true;
    }
    // Releases made while no window of the program had the keys were missed.
    std::array<char, 32> bits{};
    if (x_keys_down(gdk_window_get_display(event->focus_change.window), bits)) {
      held_keys_.focus_in([&bits](uint32_t code) {
        return code < 256 && ((bits[code / 8] >> (code % 8)) & 1) != 0;
      });
    } else {
      held_keys_.forget_all();
    }
    return true;
  }
  if (event->type != GDK_KEY_PRESS && event->type != GDK_KEY_RELEASE) return true;
  return keep_key(event->key);
}

bool Shell::keep_key(GdkEventKey& key) {
  if (key.send_event) return true;
  GtkWidget* window = key_window(reinterpret_cast<GdkEvent*>(&key));
  const bool to_page = window != nullptr && window == GTK_WIDGET(main_);
  if (key.type == GDK_KEY_RELEASE) {
    held_keys_.release(key.hardware_keycode);
    const bool page_has_it = page_keys_.release(key.hardware_keycode);
    if (to_page) return page_has_it || key.is_modifier;
    if (page_has_it) hand_page_release(key.hardware_keycode);
    return true;
  }
  if (window != nullptr && !key.is_modifier &&
      !held_keys_.press(key.hardware_keycode, window_number(window),
                        x_presses_.kind(key.hardware_keycode, key.time))) {
    return false;
  }
  if (to_page) page_keys_.press(key.hardware_keycode);
  return true;
}

// Hands the web view a release of `key`, behind the key events it was handed before. The release
// has no key value: it ends the key in the page and does nothing there (a button that Space pressed
// down is not clicked by it).
void Shell::hand_page_release(uint32_t key) {
  if (page_.view == nullptr || main_ == nullptr) return;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(main_));
  if (window == nullptr) return;
  GdkEvent* release = gdk_event_new(GDK_KEY_RELEASE);
  release->key.window = GDK_WINDOW(g_object_ref(window));
  release->key.send_event = TRUE;
  release->key.time = GDK_CURRENT_TIME;
  release->key.keyval = GDK_KEY_VoidSymbol;
  release->key.string = g_strdup("");
  release->key.hardware_keycode = static_cast<guint16>(key);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  if (seat != nullptr) gdk_event_set_device(release, gdk_seat_get_keyboard(seat));
  gtk_widget_event(GTK_WIDGET(page_.view), release);
  gdk_event_free(release);
}

// While the page listens for close requests, it decides about closing.
gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (s->calls_.keeps_window_open()) {
    s->page_.emit("close-requested", nlohmann::json::object());
    return TRUE;
  }
  return FALSE;
}

void Shell::on_destroyed(GtkWidget*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->services_.remove_window(s->context_.window.label);
  s->main_ = nullptr;
  s->page_.view = nullptr;
  s->calls_.set_dialog_parent(nullptr);
}

// The window goes off screen and the loop ends; the window itself is never destroyed, since the
// web view may still hand back key events that the page left unhandled, and GTK refuses events
// for widgets that are gone.
void Shell::close_main_window() {
  if (main_ == nullptr || closing_) return;
  closing_ = true;
  geometry_.stop_tracking();
  GtkApplication* app = gtk_window_get_application(main_);
  gtk_widget_hide(GTK_WIDGET(main_));
  if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

}  // namespace bw::gui
