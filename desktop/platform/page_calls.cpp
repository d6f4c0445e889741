// The page's calls and their answers. Rule (see page_calls.hpp): no JSCValue or JSCContext is
// held beyond the main-loop turn that handed it over.
#include "desktop/platform/page_calls.hpp"

#include <utility>

#include "core/strfmt.hpp"
#include "desktop/files.hpp"
#include "desktop/platform/dialog_options.hpp"
#include "desktop/platform/window_config.hpp"

namespace bw::gui {

using Json = nlohmann::json;

namespace {

PageReplies::Reply hold(WebKitScriptMessageReply* reply) {
  return PageReplies::Reply(webkit_script_message_reply_ref(reply),
                            webkit_script_message_reply_unref);
}

void reply_in(JSCContext* context, const PageReplies::Reply& reply, const std::string& envelope) {
  JSCValue* v = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply.get(), v);
  g_object_unref(v);
}

GtkFileFilter* make_filter(const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
  return filter;
}

// The page's answer for the dialog's choice: the path's JSON text, "null", or the refusal.
std::expected<std::string, std::string> chosen_path(GtkNativeDialog* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return "null";
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  auto out = dialog_answer(name);
  g_free(name);
  return out;
}

}  // namespace

// WebKit reads a reply's value in the context the value belongs to, and that must be the one
// context WebKit keeps for the values it hands over, the one the call's own value came from. A
// context of our own would be a second JavaScript machine on the main thread whose strings WebKit
// mixes with its own, which corrupts memory in time. WebKit's context outlives a call's value only
// while something else refers to it, and nothing here does: once the signal has returned, the
// weak reference is empty (measured: every answer that was not given inside the signal), so an
// answer that comes later (a render, an export, an open, a dialog) goes as text through the
// reply's message channel, which needs no context and costs no trip to the web process. The page
// script takes a rejection whose message is an envelope for that answer.
void PageReplies::send(const Reply& reply, const std::string& envelope) {
  if (auto* context = static_cast<JSCContext*>(g_weak_ref_get(&context_))) {
    reply_in(context, reply, envelope);
    g_object_unref(context);
    return;
  }
  webkit_script_message_reply_return_error_message(reply.get(), envelope.c_str());
}

void PageCalls::attach(WebKitWebView* view) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  const std::string handler(kMessageHandler);
  g_signal_connect(ucm, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(),
                                                                         nullptr);
  // A new page has its own listeners; a page that is gone listens to nothing.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_STARTED) {
                       static_cast<PageCalls*>(self)->close_listeners_ = 0;
                     }
                   }),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        static_cast<PageCalls*>(self)->close_listeners_ = 0;
      }),
      this);
}

void PageCalls::answer_ok(const Reply& reply, std::string_view json) {
  std::string envelope = "{\"ok\":true,\"value\":";
  envelope += json;
  envelope += "}";
  replies_.send(reply, envelope);
}

void PageCalls::answer_error(const Reply& reply, std::string_view text) {
  const Json j = {{"ok", false}, {"error", std::string(text)}};
  replies_.send(reply, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Every operation the page may call. Any other "op" is refused.
const PageCalls::Op PageCalls::kOps[] = {
    {"invoke", &PageCalls::invoke},          {"openDialog", &PageCalls::open_dialog},
    {"saveDialog", &PageCalls::save_dialog}, {"closeListeners", &PageCalls::count_close_listeners},
    {"fileExists", &PageCalls::file_exists}, {"destroyWindow", &PageCalls::destroy_window},
};

gboolean PageCalls::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* raw_reply, gpointer self) {
  auto* s = static_cast<PageCalls*>(self);
  const Reply reply = hold(raw_reply);
  s->replies_.received(value);
  if (!s->page_.is_ours()) {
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
  for (const Op& o : kOps) {
    if (o.name == op) {
      (s->*o.run)(msg, reply);
      return TRUE;
    }
  }
  s->answer_error(reply, strfmt("operation {} is not allowed", op));
  return TRUE;
}

void PageCalls::invoke(const Json& msg, const Reply& reply) {
  Dispatcher* dispatcher = config_.dispatcher;
  if (!msg.contains("command") || !msg["command"].is_string() || dispatcher == nullptr) {
    answer_error(reply, "malformed platform call");
    return;
  }
  const std::string command = msg["command"].get<std::string>();
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  const bool handled = dispatcher->dispatch(command, CallArgs(std::move(args)),
                                            config_.window_label, [this, reply](CommandAnswer a) {
                                              if (a.ok) {
                                                answer_ok(reply, a.text);
                                              } else {
                                                answer_error(reply, a.text);
                                              }
                                            });
  if (!handled) answer_error(reply, command_not_found(command));
}

void PageCalls::open_dialog(const Json& msg, const Reply& reply) { file_dialog(false, msg, reply); }

void PageCalls::save_dialog(const Json& msg, const Reply& reply) { file_dialog(true, msg, reply); }

void PageCalls::count_close_listeners(const Json& msg, const Reply& reply) {
  const Json& n = msg.contains("count") ? msg["count"] : Json();
  close_listeners_ = n.is_number_integer() && n.get<int64_t>() > 0 ? 1 : 0;
  answer_ok(reply, "null");
}

// Lets the page ask before replacing a file whose name it completed after the save dialog.
void PageCalls::file_exists(const Json& msg, const Reply& reply) {
  if (!msg.contains("path") || !msg["path"].is_string()) {
    answer_error(reply, "malformed platform call");
    return;
  }
  const std::string path = msg["path"].get<std::string>();
  if (has_nul(path)) {
    answer_error(reply, std::string(kNulInPath));
    return;
  }
  answer_ok(reply, regular_file_exists(path) ? "true" : "false");
}

void PageCalls::destroy_window(const Json&, const Reply& reply) {
  answer_ok(reply, "null");
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<PageCalls*>(p);
        if (s->config_.destroy_window) s->config_.destroy_window();
        return G_SOURCE_REMOVE;
      },
      this);
}

void PageCalls::file_dialog(bool save, const Json& msg, const Reply& reply) {
  if (!config_.native_dialogs || parent_ == nullptr) {
    answer_error(reply, "dialogs are not available");
    return;
  }
  const Json options = msg.contains("options") ? msg["options"] : Json::object();
  // GTK's own translated words, so the dialog speaks the session's language.
  const std::string title = without_mnemonic(g_dgettext("gtk30", save ? "_Save" : "_Open"));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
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
    PageCalls* calls;
    Reply reply;
  };
  auto* pending = new Pending{this, reply};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        auto* pending = static_cast<Pending*>(p);
        const auto answer = chosen_path(d, response);
        if (answer) {
          pending->calls->answer_ok(pending->reply, *answer);
        } else {
          pending->calls->answer_error(pending->reply, answer.error());
        }
        g_object_unref(d);
      }),
      pending, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace bw::gui
