#pragma once

// The GTK window with its web view: the platform the shell's commands run on.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/platform.hpp"
#include "desktop/platform/embedded.hpp"
#include "desktop/platform/window_config.hpp"
#include "desktop/platform/window_state.hpp"

namespace bw::gui {

// What the program knows about itself, built once before the event loop starts.
struct AppContext {
  WindowConfig window = kMainWindow;
  std::span<const EmbeddedFile> web;
  std::string page_script;
  std::vector<GdkPixbuf*> icons;  // owned for the whole run
};

// The platform services as the window provides them; answers go back to the main loop.
class GtkPlatform final : public Platform {
 public:
  std::expected<void, std::string> set_window_title(std::string_view window,
                                                    std::string_view title) override;
  void post_to_caller(std::function<void()> fn) override;

  void add_window(std::string label, GtkWindow* window);
  void remove_window(std::string_view label);

 private:
  std::vector<std::pair<std::string, GtkWindow*>> windows_;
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

// The answers to the page's calls, made as WebKit's rules for script message replies ask.
class PageReplies {
 public:
  PageReplies() { g_weak_ref_init(&context_, nullptr); }
  PageReplies(const PageReplies&) = delete;
  PageReplies& operator=(const PageReplies&) = delete;

  // Notes the context WebKit made a call's value in.
  void received(JSCValue* value) { g_weak_ref_set(&context_, jsc_value_get_context(value)); }

  // Answers with `envelope` as the page's string. `view` is asked for a fresh context when WebKit
  // has let the last one go; null when the page is gone.
  void send(WebKitWebView* view, std::shared_ptr<WebKitScriptMessageReply> reply,
            std::string envelope);

 private:
  GWeakRef context_;  // never keeps WebKit's context alive
};

class Shell {
 public:
  Shell(ShellConfig config, AppContext context);
  ~Shell() = delete;  // lives until the process ends

  // Runs the event loop; returns its status once the window is gone.
  int run(GtkApplication* app);

  GtkPlatform& platform() { return platform_; }
  GtkWindow* window(std::string_view label) const;

  // Records the window states in the state file (after the loop has ended).
  void save_window_state();

 private:
  // The ready event: the window, the saved state, the setup hook, then the fitting.
  static void on_activate(GtkApplication* app, gpointer self);
  void create_main_window(GtkApplication* app);
  void restore_state(GtkWindow* w);
  void fit_window_to_monitor(GtkWindow* w);
  void track_state(GtkWindow* w);
  void close_main_window();

  WebKitWebContext* make_web_context();
  WebKitWebView* make_web_view(WebKitWebContext* ctx);

  // Calls from the page.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  bool page_is_ours() const;
  // `json` is the answer's JSON text.
  void answer_ok(std::shared_ptr<WebKitScriptMessageReply> reply, std::string_view json);
  void answer_error(std::shared_ptr<WebKitScriptMessageReply> reply, std::string_view text);
  void emit(std::string_view event, const nlohmann::json& payload);

  ShellConfig config_;
  AppContext context_;
  GtkPlatform platform_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::optional<std::filesystem::path> thumbs_;
  PageReplies replies_;

  GtkWindow* main_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int close_listeners_ = 0;
  bool restored_maximized_ = false;
  bool fitted_ = false;
  bool closing_ = false;
  WindowStates states_;

  // The file drag over the web view.
  struct Drag {
    bool active = false;
    bool entered = false;
    bool dropping = false;
    double x = 0, y = 0;
  } drag_;
  friend struct ShellCallbacks;
};

}  // namespace bw::gui
