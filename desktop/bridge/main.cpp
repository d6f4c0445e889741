// brindlewick-bridge: runs the shell's commands and `preview` scheme over HTTP on 127.0.0.1 for
// tests, scripts and a browser. Prints its base address (with a random token) as the first line.
//
//   brindlewick-bridge [--port N] [--web DIR] [-- program arguments...]

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_info.hpp"
#include "desktop/app_state.hpp"
#include "desktop/bridge/bridge.hpp"
#include "desktop/bridge/http.hpp"
#include "desktop/bridge/server.hpp"
#include "desktop/bridge/static_files.hpp"
#include "desktop/bridge/test_controls.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/files.hpp"
#include "desktop/preview.hpp"
#include "desktop/save/temp_files.hpp"
#include "desktop/stop_signals.hpp"
#include "desktop/thumbs.hpp"

namespace bw::bridge {
namespace {

class Bridge {
 public:
  Bridge(std::filesystem::path web, std::string token, bw::LaunchFile launch)
      : web_(std::move(web)), token_(std::move(token)), dispatcher_(state_, services_) {
    state_.launch_file = std::move(launch);
  }

  // Runs on the headers alone, before the server reads a body: a request without the token, of
  // a method the bridge does not serve, or whose body is chunked, of no stated length or over
  // the cap, is answered at once and its body never read. Returns whether it was answered.
  bool screen(const httplib::Request& req, httplib::Response& res) const {
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (!std::string_view(req.target).starts_with(prefix()) || !(get || req.method == "POST")) {
      res.status = 404;
    } else if (!get && (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length"))) {
      res.status = 411;
    } else if (!get && req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
      res.status = 413;
    } else {
      return false;
    }
    // Whatever body follows is never read: the connection ends with this answer.
    res.set_header("Connection", "close");
    close_after_reply();
    return true;
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    request_arrived();
    const std::string_view target = req.target;
    if (!target.starts_with(prefix())) {
      res.status = 404;
      return;
    }
    std::string_view rest = target.substr(prefix().size());
    std::optional<std::string_view> query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";

    if (get && rest.starts_with("preview/")) return preview(rest.substr(8), query, res);
    if (post && rest.starts_with("invoke/")) return invoke(rest.substr(7), req, res);
    if (get && rest == "events") return events(query, res);
    if (post && (rest == "dialog/open" || rest == "dialog/save")) {
      return dialog(rest == "dialog/open", res);
    }
    if (post && rest == "file/exists") return file_exists(req, res);
    if (post && rest == "window/destroy") {
      test_.destroy_window();
      return send_json(res, 200, nullptr);
    }
    if (rest.starts_with("test/")) return test_.handle(rest.substr(5), post, req, res, services_);
    if (get && rest == "platform.js") return platform_js(res);
    if (get) return serve_static(web_, rest, res);
    res.status = 404;
  }

 private:
  std::string prefix() const { return "/" + token_ + "/"; }

  // A page sees only the events that come after it loaded: its script starts its event cursor
  // at the newest event so far.
  void platform_js(httplib::Response& res) {
    const int64_t cursor = test_.newest_event();
    std::string js(platform_js_template());
    js.replace(js.find("@VERSION@"), 9, app::kVersion);
    js.replace(js.find("@EVENT_CURSOR@"), 14, std::to_string(cursor));
    res.set_header("Cache-Control", "no-store");
    res.set_content(js, "text/javascript; charset=utf-8");
  }

  // Answers whether a path names an existing regular file, for the save dialog's replace question.
  void file_exists(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req.body);
    if (!body) return send_json(res, 400, {{"error", body.error()}});
    if (!body->is_object() || !body->contains("path") || !(*body)["path"].is_string()) {
      return send_json(res, 400, {{"error", "path is missing"}});
    }
    const std::string path = (*body)["path"].get<std::string>();
    if (has_nul(path)) return send_json(res, 400, {{"error", std::string(kNulInPath)}});
    send_json(res, 200, {{"exists", regular_file_exists(path)}});
  }

  void preview(std::string_view rest, std::optional<std::string_view> query,
               httplib::Response& res) {
    std::optional<std::filesystem::path> thumbs;
    if (auto local = services_.local_data_dir()) thumbs = thumbs_folder(*local);
    const std::string path = "/" + std::string(rest);
    PreviewResponse r = handle_preview(*state_.previews, thumbs, path, query);
    res.status = r.status;
    std::string type;
    for (auto& [k, v] : r.headers) {
      if (k == "Content-Type") {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    if (r.status != 200) return;
    if (r.body.size() < kLargeReply) {
      res.set_content(std::string(r.body.begin(), r.body.end()), type);
      return;
    }
    // A reader too slow for a large picture holds its bytes and this thread only while others
    // are left, and only until the reply deadline.
    struct Hold {
      Ticket thread, reply;
    };
    auto hold = std::make_shared<Hold>(hold_thread(), hold_large_reply());
    if (!hold->thread || !hold->reply) return busy(res);
    long_reply_starts();
    auto body = std::make_shared<const ByteVec>(std::move(r.body));
    res.set_content_provider(
        body->size(), type, [body, hold](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(reinterpret_cast<const char*>(body->data()) + offset, length);
        });
  }

  // No thread is left but those kept for ordinary calls: try again shortly.
  static void busy(httplib::Response& res) {
    res.headers.clear();  // no caching headers of the reply that was meant
    res.set_header("Retry-After", "1");
    send_json(res, 503, {{"error", "the bridge is busy"}});
  }

  void invoke(std::string_view raw_name, const httplib::Request& req, httplib::Response& res) {
    auto name = decode_segment(raw_name);
    if (!name) return send_json(res, 400, {{"error", command_not_found(raw_name)}});

    CallArgs args;
    Json logged_args;
    if (req.get_header_value("Content-Type") == "application/octet-stream") {
      args = RawBytes{std::vector<uint8_t>(req.body.begin(), req.body.end())};
    } else if (req.body.empty()) {
      args = Json::object();
      logged_args = Json::object();
    } else {
      auto parsed = parse_body(req.body);
      if (!parsed) return send_json(res, 400, {{"error", parsed.error()}});
      logged_args = *parsed;
      args = std::move(*parsed);
    }

    // Raw bytes are not logged, so they do not count against the log's bound.
    const size_t logged_bytes = logged_args.is_null() ? 0 : req.body.size();
    const uint64_t call = test_.log_call(*name, std::move(logged_args), logged_bytes);

    std::promise<CommandAnswer> promise;
    auto future = promise.get_future();
    auto shared = std::make_shared<std::promise<CommandAnswer>>(std::move(promise));
    const bool handled =
        dispatcher_.dispatch(*name, std::move(args), "main",
                             [shared](CommandAnswer a) { shared->set_value(std::move(a)); });
    CommandAnswer answer = handled ? future.get() : CommandAnswer{false, command_not_found(*name)};
    test_.log_answer(call, answer.ok);
    if (answer.ok) {
      res.status = 200;
      res.set_content(answer.text, "application/json");
    } else {
      send_json(res, 400, {{"error", answer.text}});
    }
  }

  void events(std::optional<std::string_view> query, httplib::Response& res) {
    int64_t after = 0;
    if (query) {
      if (auto a = query_param(*query, "after")) {
        try {
          after = std::stoll(*a);
        } catch (...) {
          after = 0;
        }
      }
    }
    // A poll holds its thread until an event comes, so polls may not take the last threads.
    const Ticket ticket = hold_thread();
    if (!ticket) return busy(res);
    const Json out = test_.events_after(after, std::chrono::seconds(20));
    send_json(res, 200, {{"events", out}});
  }

  void dialog(bool open, httplib::Response& res) {
    send_json(res, 200, {{"path", test_.take_dialog_answer(open)}});
  }

  std::filesystem::path web_;
  std::string token_;
  AppState state_;
  BridgeServices services_;
  TestControls test_;
  Dispatcher dispatcher_;
};

}  // namespace
}  // namespace bw::bridge

int main(int argc, char** argv) {
  using namespace bw::bridge;
  int port = 0;
  std::filesystem::path web = BW_WEB_DIST;
  std::vector<std::string> program_args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      program_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--web" && i + 1 < argc) {
      web = argv[++i];
    } else {
      std::fprintf(stderr, "usage: brindlewick-bridge [--port N] [--web DIR] [-- args...]\n");
      return 2;
    }
  }

  // The stop signals are taken by a waiting thread; block them before any thread starts. One
  // ignored when the bridge started stays ignored: blocked, it would be queued all the same.
  const sigset_t stop_signals = bw::heeded_stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string token = random_token();
  Bridge bridge(web, token, bw::choose_launch_file(program_args));

  httplib::Server server;
  harden(server, ServerLimits{});
  // Replies are small and go one at a time: without this each waits for the client's delayed
  // acknowledgement of the headers.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBody);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    // Compressing costs far more than it saves on the loopback. The request is the server's own
    // mutable object, handed over as const; without this header no reply is compressed.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return bridge.screen(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    bridge.route(req, res);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);

  const int bound = bind_loopback(server, port);
  if (bound < 0) {
    std::fprintf(stderr, "brindlewick-bridge: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("http://127.0.0.1:%d/%s/\n", bound, token.c_str());
  std::fflush(stdout);

  // The first of a stop signal, the end of stdin and the server's own end stops the bridge at
  // once, also when it comes before the server runs. Nothing waits for calls in flight: a save
  // writes a temporary file and renames it only when whole, so a stop loses no saved file, and
  // the temporary files of saves under way are removed before the end.
  std::atomic<bool> stop{false};
  auto ask_stop = [&stop] {
    stop = true;
    stop.notify_all();
  };
  if (!sigisemptyset(&stop_signals)) {
    std::thread([ask_stop, stop_signals] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      ask_stop();
    }).detach();
  }
  std::thread([ask_stop] {
    char buf[256];
    while (true) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ask_stop();
  }).detach();
  std::thread([ask_stop, &server] {
    server.listen_after_bind();
    ask_stop();
  }).detach();

  stop.wait(false);
  bw::end_saves();
  std::fflush(stdout);
  std::_Exit(0);
}
