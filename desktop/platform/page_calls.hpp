#pragma once

// The page's calls to the window (commands, file dialogs, close listeners, whether a file exists,
// destroying the window) and their answers.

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

// The answers to the page's calls, made as WebKit's rules for script message replies ask.
class PageReplies {
 public:
  using Reply = std::shared_ptr<WebKitScriptMessageReply>;

  PageReplies() { g_weak_ref_init(&context_, nullptr); }
  PageReplies(const PageReplies&) = delete;
  PageReplies& operator=(const PageReplies&) = delete;

  // Notes the script context WebKit made a call's value in.
  void received(JSCValue* value) { g_weak_ref_set(&context_, jsc_value_get_context(value)); }

  // Answers with `envelope` as the page's string. `view` is asked for a fresh context when WebKit
  // has let the last one go; null when the page is gone.
  void send(WebKitWebView* view, Reply reply, std::string envelope);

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

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void file_dialog(bool save, const nlohmann::json& options, Reply reply);
  // `json` is the answer's JSON text.
  void answer_ok(Reply reply, std::string_view json);
  void answer_error(Reply reply, std::string_view text);

  const WebPage& page_;
  PageCallsConfig config_;
  GtkWindow* parent_ = nullptr;
  int close_listeners_ = 0;
  PageReplies replies_;
};

}  // namespace bw::gui
