#pragma once

// The GTK window "main" with its web view, made of its parts: the web view's schemes, policy,
// file drops and page calls, and the window's geometry.

#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/platform/embedded.hpp"
#include "desktop/platform/file_drops.hpp"
#include "desktop/platform/gtk_services.hpp"
#include "desktop/platform/held_keys.hpp"
#include "desktop/platform/page_calls.hpp"
#include "desktop/platform/uri_schemes.hpp"
#include "desktop/platform/web_view.hpp"
#include "desktop/platform/window_config.hpp"
#include "desktop/platform/window_geometry.hpp"

namespace bw::gui {

// What the program knows about itself, built once before the event loop starts.
struct AppContext {
  WindowConfig window = kMainWindow;
  std::span<const EmbeddedFile> web;
  std::string page_script;
  std::vector<GdkPixbuf*> icons;  // owned for the whole run
};

// The shell's facilities, configured in order before the application is built.
struct ShellConfig {
  bool native_dialogs = false;
  std::optional<std::filesystem::path> window_state_file;
  AppState* state = nullptr;
  void (*setup)(class Shell&) = nullptr;
  std::shared_ptr<PreviewStore> previews;  // the preview scheme's own reference
  bool dispatcher = false;
};

// What the X server says of each key press: XInput 2 marks a held key's repeats, which GDK does not
// pass on, so a filter reads the mark off the X event before GDK makes its own event of it.
class XKeyPresses {
 public:
  // Starts reading the marks, where the display is X's and speaks XInput 2.
  void attach(GdkDisplay* display);
  // The mark of the press of `key` at `time` (GDK's key code and time), untold where none was read.
  PressKind kind(uint32_t key, uint32_t time) const;

 private:
  static GdkFilterReturn on_xevent(GdkXEvent* xevent, GdkEvent*, gpointer self);

  struct Mark {
    uint32_t key = 0;
    uint32_t time = 0;
    PressKind kind = PressKind::untold;
  };
  int opcode_ = -1;
  // The latest presses read: GDK may read a few events ahead of the one it hands on.
  std::array<Mark, 8> marks_{};
  size_t next_ = 0;
};

class Shell {
 public:
  Shell(ShellConfig config, AppContext context);
  ~Shell() = delete;  // lives until the process ends

  // Runs the event loop; returns its status once the window is gone.
  int run(GtkApplication* app);

  GtkServices& services() { return services_; }
  GtkWindow* window(std::string_view label) const;

  // Records the window states in the state file (after the loop has ended).
  void save_window_state() { geometry_.save(); }

 private:
  // The ready event: the window, the saved state, the setup hook; the fitting follows on screen.
  static void on_activate(GtkApplication* app, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroyed(GtkWidget*, gpointer self);
  // Every event of the program's windows, before GTK has it.
  static void on_event(GdkEvent* event, gpointer self);
  bool keep_event(GdkEvent* event);
  bool keep_key(GdkEventKey& key);
  void hand_page_release(uint32_t key);
  void create_main_window(GtkApplication* app);
  void close_main_window();

  ShellConfig config_;
  AppContext context_;
  GtkServices services_;
  std::unique_ptr<Dispatcher> dispatcher_;
  WebPage page_;
  UriSchemes schemes_;
  FileDrops drops_;
  PageCalls calls_;
  WindowGeometry geometry_;
  GtkWindow* main_ = nullptr;
  bool closing_ = false;
  HeldKeys held_keys_;
  PageKeys page_keys_;
  XKeyPresses x_presses_;
};

}  // namespace bw::gui
