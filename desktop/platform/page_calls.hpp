#pragma once

// The page's calls to the window (commands, file dialogs, close listeners, whether a file exists,
// destroying the window) and their answers.
//
// Rule: nothing in the program holds a JSCValue (or a JSCContext) beyond the turn of the main loop
// that handed it over. WebKit's script context lives only as long as something refers to it; a
// held value would keep alive a context WebKit may since have replaced, the weak reference below
// would then lead answers into it, and two script machines would mix their strings. Read what a
// call's value says while its signal runs; keep text.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/dispatcher.hpp"
#include "desktop/platform/web_view.hpp"

namespace bw::gui {

// The answers to the page's calls: a string made in WebKit's own script context while the call's
// value still holds it, else the same text through the reply's message channel.
class PageReplies {
 public:
  using Reply = std::shared_ptr<WebKitScriptMessageReply>;

  PageReplies() { g_weak_ref_init(&context_, nullptr); }
  ~PageReplies() { g_weak_ref_clear(&context_); }
  PageReplies(const PageReplies&) = delete;
  PageReplies& operator=(const PageReplies&) = delete;

  // Notes the script context WebKit made a call's value in.
  void received(JSCValue* value) { g_weak_ref_set(&context_, jsc_value_get_context(value)); }

  // Answers with `envelope`, the JSON text the page script reads.
  void send(const Reply& reply, const std::string& envelope);

 private:
  GWeakRef context_;  // never keeps WebKit's context alive
};

struct PageCallsConfig {
  Dispatcher* dispatcher = nullptr;  // none: every command call is malformed
  std::string window_label;          // the window the commands are made from
  bool native_dialogs = false;
  std::function<void()> destroy_window;
};

class PageCalls {
 public:
  PageCalls(const WebPage& page, PageCallsConfig config)
      : page_(page), config_(std::move(config)) {}

  // Takes the calls of `view`'s page; counts its close listeners again when a page starts loading
  // or the web process ends, so a page that is gone never keeps the window open.
  void attach(WebKitWebView* view);
  // The window that file dialogs belong to; null once it is gone (no dialogs then).
  void set_dialog_parent(GtkWindow* w) { parent_ = w; }
  // Whether the page listens for close requests and is still the interface's own.
  bool keeps_window_open() const { return close_listeners_ > 0 && page_.is_ours(); }

 private:
  using Reply = PageReplies::Reply;

  // One operation the page may call: its name in the message's "op" and what answers it.
  struct Op {
    std::string_view name;
    void (PageCalls::*run)(const nlohmann::json& msg, const Reply& reply);
  };
  static const Op kOps[];

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void invoke(const nlohmann::json& msg, const Reply& reply);
  void open_dialog(const nlohmann::json& msg, const Reply& reply);
  void save_dialog(const nlohmann::json& msg, const Reply& reply);
  void count_close_listeners(const nlohmann::json& msg, const Reply& reply);
  void file_exists(const nlohmann::json& msg, const Reply& reply);
  void destroy_window(const nlohmann::json& msg, const Reply& reply);
  void file_dialog(bool save, const nlohmann::json& msg, const Reply& reply);
  // `json` is the answer's JSON text.
  void answer_ok(const Reply& reply, std::string_view json);
  void answer_error(const Reply& reply, std::string_view text);

  const WebPage& page_;
  PageCallsConfig config_;
  GtkWindow* parent_ = nullptr;
  int close_listeners_ = 0;
  PageReplies replies_;
};

}  // namespace bw::gui
