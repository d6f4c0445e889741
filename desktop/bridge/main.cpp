// brindlewick-bridge: runs the shell's commands and `preview` scheme over HTTP on 127.0.0.1 for
// tests, scripts and a browser. Prints its base address (with a random token) as the first line.
//
//   brindlewick-bridge [--port N] [--web DIR] [-- program arguments...]

#include <httplib.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/strfmt.hpp"
#include "desktop/app_info.hpp"
#include "desktop/app_state.hpp"
#include "desktop/bridge/bridge.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/files.hpp"
#include "desktop/preview.hpp"
#include "desktop/thumbs.hpp"

namespace bw::bridge {
namespace {

using Json = nlohmann::json;

// The platform as the bridge plays it: one window "main" whose title is kept, a launcher that
// only records, and answers delivered on whatever thread gives them.
class BridgePlatform final : public Platform {
 public:
  std::expected<void, std::string> set_window_title(std::string_view window,
                                                    std::string_view title) override {
    if (window != "main") return std::unexpected(std::string("window not found"));
    std::lock_guard g(m_);
    title_ = title;
    return {};
  }
  std::expected<void, std::string> launch_url(std::string_view url) override {
    std::lock_guard g(m_);
    launched_.emplace_back(url);
    return {};
  }
  void post_to_caller(std::function<void()> fn) override { fn(); }

  std::string title() const {
    std::lock_guard g(m_);
    return title_;
  }
  std::vector<std::string> launched() const {
    std::lock_guard g(m_);
    return launched_;
  }

 private:
  mutable std::mutex m_;
  std::string title_{app::kProductText};
  std::vector<std::string> launched_;
};

// What the test controls set and read.
struct TestState {
  std::mutex m;
  std::condition_variable events_cv;
  std::deque<Json> open_answers, save_answers;
  std::vector<Json> events;  // {id, event, payload}
  int64_t next_event = 1;
  Json calls = Json::array();
  uint64_t calls_epoch = 0;  // moves on each clear, so a call answered later can't write a hole
  bool destroyed = false;
  bool stopping = false;  // ends waiting event polls
};

// No real call comes near this: the largest are a render's chain of eight steps.
constexpr size_t kMaxBody = size_t(1) << 20;

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::exit(1);
    }
    got += size_t(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Percent-decodes a path segment ("+" stays as it is); none when malformed or not UTF-8.
std::optional<std::string> decode_segment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hv = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hv(s[i + 1]), lo = hv(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

std::string content_type_of(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

// A request body from the page. Too deep a nesting is refused on the text, before any tree that
// would be copied or printed recursively exists.
std::expected<Json, std::string> parse_body(std::string_view body) {
  if (!json_depth_within(body)) return std::unexpected(json_too_deep_error());
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::string("the request body is not JSON"));
  return parsed;
}

// Puts the platform script before the page's first script (or at the end of <head>).
std::string inject_platform_script(std::string html) {
  static constexpr std::string_view tag = "<script src=\"platform.js\"></script>";
  size_t at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) at = 0;
  html.insert(at, tag);
  return html;
}

class Bridge {
 public:
  Bridge(std::filesystem::path web, std::string token, std::optional<std::string> launch)
      : web_(std::move(web)), token_(std::move(token)), dispatcher_(state_, platform_) {
    state_.launch_file = std::move(launch);
  }

  // Releases the event polls that wait, so the server can stop at once.
  void stop() {
    {
      std::lock_guard g(test_.m);
      test_.stopping = true;
    }
    test_.events_cv.notify_all();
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
    res.set_header("Connection", "close");
    return true;
  }

  void route(const httplib::Request& req, httplib::Response& res) {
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
      std::lock_guard g(test_.m);
      test_.destroyed = true;
      return send_json(res, 200, nullptr);
    }
    if (rest.starts_with("test/")) return test_control(rest.substr(5), post, req, res);
    if (get && rest == "platform.js") return platform_js(res);
    if (get) return static_file(rest, res);
    res.status = 404;
  }

 private:
  std::string prefix() const { return "/" + token_ + "/"; }

  // A page sees only the events that come after it loaded: its script starts its event cursor
  // at the newest event so far.
  void platform_js(httplib::Response& res) {
    int64_t cursor;
    {
      std::lock_guard g(test_.m);
      cursor = test_.next_event - 1;
    }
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
    if (auto local = platform_.local_data_dir()) thumbs = thumbs_folder(*local);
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
    if (r.status == 200) {
      res.set_content(std::string(r.body.begin(), r.body.end()), type);
    }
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

    size_t index;
    uint64_t epoch;
    {
      std::lock_guard g(test_.m);
      index = test_.calls.size();
      epoch = test_.calls_epoch;
      test_.calls.push_back({{"command", *name}, {"args", logged_args}, {"ok", nullptr}});
    }

    std::promise<CommandAnswer> promise;
    auto future = promise.get_future();
    auto shared = std::make_shared<std::promise<CommandAnswer>>(std::move(promise));
    const bool handled =
        dispatcher_.dispatch(*name, std::move(args), "main",
                             [shared](CommandAnswer a) { shared->set_value(std::move(a)); });
    CommandAnswer answer = handled ? future.get() : CommandAnswer{false, command_not_found(*name)};
    {
      std::lock_guard g(test_.m);
      if (epoch == test_.calls_epoch) test_.calls[index]["ok"] = answer.ok;
    }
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
    std::unique_lock g(test_.m);
    auto pending = [&] {
      return test_.stopping ||
             (!test_.events.empty() && test_.events.back()["id"].get<int64_t>() > after);
    };
    test_.events_cv.wait_for(g, std::chrono::seconds(20), pending);
    Json out = Json::array();
    for (const auto& e : test_.events) {
      if (e["id"].get<int64_t>() > after) out.push_back(e);
    }
    g.unlock();
    send_json(res, 200, {{"events", out}});
  }

  void dialog(bool open, httplib::Response& res) {
    std::lock_guard g(test_.m);
    auto& q = open ? test_.open_answers : test_.save_answers;
    Json path = nullptr;
    if (!q.empty()) {
      path = q.front();
      q.pop_front();
    }
    send_json(res, 200, {{"path", path}});
  }

  void test_control(std::string_view what, bool post, const httplib::Request& req,
                    httplib::Response& res) {
    auto parsed = post && !req.body.empty() ? parse_body(req.body) : Json::object();
    if (!parsed) return send_json(res, 400, {{"error", parsed.error()}});
    Json& body = *parsed;
    std::unique_lock g(test_.m);
    if (post && what == "dialog") {
      for (const char* key : {"open", "save"}) {
        auto& q = std::string_view(key) == "open" ? test_.open_answers : test_.save_answers;
        if (body.contains(key) && body[key].is_array()) {
          for (const auto& a : body[key]) q.push_back(a.is_string() ? a : Json(nullptr));
        }
      }
      return send_json(res, 200, nullptr);
    }
    if (post && what == "event") {
      if (!body.contains("event") || !body["event"].is_string()) {
        return send_json(res, 400, {{"error", "event missing"}});
      }
      test_.events.push_back({{"id", test_.next_event++},
                              {"event", body["event"]},
                              {"payload", body.value("payload", Json::object())}});
      g.unlock();
      test_.events_cv.notify_all();
      return send_json(res, 200, nullptr);
    }
    if (!post && what == "title") return send_json(res, 200, {{"title", platform_.title()}});
    if (!post && what == "calls") return send_json(res, 200, {{"calls", test_.calls}});
    if (post && what == "calls/clear") {
      test_.calls = Json::array();
      ++test_.calls_epoch;
      return send_json(res, 200, nullptr);
    }
    if (!post && what == "destroyed") return send_json(res, 200, {{"destroyed", test_.destroyed}});
    if (!post && what == "launched") return send_json(res, 200, {{"urls", platform_.launched()}});
    res.status = 404;
  }

  void static_file(std::string_view rest, httplib::Response& res) {
    auto rel = decode_segment(rest);
    if (!rel) {
      res.status = 404;
      return;
    }
    if (rel->empty()) *rel = "index.html";
    // Only plain names below the web folder: no "..", no absolute parts.
    std::filesystem::path p;
    for (const auto& part : std::filesystem::path(*rel)) {
      const std::string s = part.string();
      if (s.empty() || s == "/" || s == ".") continue;
      if (s == ".." || s.find('\0') != std::string::npos) {
        res.status = 404;
        return;
      }
      p /= part;
    }
    const auto full = web_ / p;
    std::error_code ec;
    const auto canon = std::filesystem::weakly_canonical(full, ec);
    const auto root = std::filesystem::weakly_canonical(web_, ec);
    auto [r_end, c_it] = std::mismatch(root.begin(), root.end(), canon.begin(), canon.end());
    if (ec || r_end != root.end() || !std::filesystem::is_regular_file(canon, ec)) {
      res.status = 404;
      return;
    }
    std::ifstream in(canon, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (p == "index.html") data = inject_platform_script(std::move(data));
    res.set_content(data, content_type_of(canon));
  }

  std::filesystem::path web_;
  std::string token_;
  AppState state_;
  BridgePlatform platform_;
  TestState test_;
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

  // SIGTERM and SIGINT are taken by a waiting thread; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string token = random_token();
  Bridge bridge(web, token, bw::choose_launch_file(program_args));

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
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

  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "brindlewick-bridge: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("http://127.0.0.1:%d/%s/\n", bound, token.c_str());
  std::fflush(stdout);

  std::thread([&server, &bridge, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    bridge.stop();
    server.stop();
  }).detach();
  std::thread([&server, &bridge] {
    char buf[256];
    while (true) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    bridge.stop();
    server.stop();
  }).detach();

  server.listen_after_bind();
  std::fflush(stdout);
  // Command jobs may still run; the process ends without waiting for them.
  std::_Exit(0);
}
