/*
 * Holds what the bridge plays in place of a real window and answers the test controls that set and
 * read it. BridgeServices keeps the title and launched addresses under its own mutex; TestControls
 * keeps dialog answers, events, the call log and the save hold under one mutex m_. events_cv_
 * wakes event polls when an event is posted, and saves_cv_ lets held saves go on. handle decodes
 * the body, takes m_ and picks a branch by control name and method; branches that notify or call
 * hold_saves release m_ first.
 */
#include "desktop/bridge/test_controls.hpp"

#include "desktop/save/temp_files.hpp"

namespace bw::bridge {

std::expected<void, std::string> BridgeServices::set_window_title(std::string_view window,
                                                                  std::string_view title) {
  // Only "main" exists; any other name fails and leaves the title as it was.
  if (window != "main") return std::unexpected(std::string("window not found"));
  std::lock_guard g(m_);
  title_ = title;
  return {};
}

std::expected<void, std::string> BridgeServices::launch_url(std::string_view url) {
  std::lock_guard g(m_);
  launched_.emplace_back(url);
  return {};
}

std::string BridgeServices::title() const {
  std::lock_guard g(m_);
  return title_;
}

std::vector<std::string> BridgeServices::launched() const {
  std::lock_guard g(m_);
  return launched_;
}

uint64_t TestControls::log_call(const std::string& command, Json args, size_t body_bytes) {
  std::lock_guard g(m_);
  calls_.push_back(
      {{{"command", command}, {"args", std::move(args)}, {"ok", nullptr}}, body_bytes});
  logged_bytes_ += body_bytes;
  // Numbers stay contiguous: dropping the front advances first_call_, so call n sits at index n -
  // first_call_. A call whose body alone exceeds kMaxLoggedBodyBytes empties the log, itself
  // included, though its number is still returned.
  while (calls_.size() > kMaxLoggedCalls || logged_bytes_ > kMaxLoggedBodyBytes) {
    logged_bytes_ -= calls_.front().bytes;
    calls_.pop_front();
    ++first_call_;
  }
  return next_call_++;
}

void TestControls::log_answer(uint64_t call, bool ok) {
  std::lock_guard g(m_);
  // Numbers below first_call_ were dropped or cleared; checking call >= first_call_ first keeps
  // the unsigned subtraction from wrapping.
  if (call >= first_call_ && call - first_call_ < calls_.size()) {
    calls_[call - first_call_].entry["ok"] = ok;
  }
}

Json TestControls::take_dialog_answer(bool open) {
  std::lock_guard g(m_);
  auto& q = open ? open_answers_ : save_answers_;
  Json path = nullptr;
  if (!q.empty()) {
    path = q.front();
    q.pop_front();
  }
  return path;
}

int64_t TestControls::newest_event() {
  std::lock_guard g(m_);
  return next_event_ - 1;
}

Json TestControls::events_after(int64_t after, std::chrono::milliseconds wait) {
  std::unique_lock g(m_);
  // Ids only grow, so looking at the newest event is enough; on timeout the result may be an empty
  // array.
  auto pending = [&] { return !events_.empty() && events_.back()["id"].get<int64_t>() > after; };
  events_cv_.wait_for(g, wait, pending);
  Json out = Json::array();
  for (const auto& e : events_) {
    if (e["id"].get<int64_t>() > after) out.push_back(e);
  }
  return out;
}

void TestControls::destroy_window() {
  std::lock_guard g(m_);
  destroyed_ = true;
}

void TestControls::hold_saves(bool hold) {
  std::unique_lock g(m_);
  saves_held_ = hold;
  // The seam is installed once, on the first hold, and stays; later calls only flip saves_held_.
  // No notify is needed on this path since the hold is now on.
  if (hold && !seam_set_) {
    seam_set_ = true;
    g.unlock();
    set_save_seam([this](SaveStage stage, const std::filesystem::path&) {
      // Only the written stage waits, holding the saving thread until saves_held_ turns false.
      if (stage != SaveStage::kWritten) return;
      std::unique_lock g(m_);
      saves_cv_.wait(g, [&] { return !saves_held_; });
    });
    return;
  }
  g.unlock();
  saves_cv_.notify_all();
}

void TestControls::handle(std::string_view what, bool post, const httplib::Request& req,
                          httplib::Response& res, const BridgeServices& services) {
  // A GET or an empty POST body counts as an empty object, so controls without arguments need no
  // body.
  auto parsed = post && !req.body.empty() ? parse_body(req.body) : Json::object();
  if (!parsed) return send_json(res, 400, {{"error", parsed.error()}});
  Json& body = *parsed;
  std::unique_lock g(m_);
  if (post && what == "dialog") {
    for (const char* key : {"open", "save"}) {
      auto& q = std::string_view(key) == "open" ? open_answers_ : save_answers_;
      if (body.contains(key) && body[key].is_array()) {
        // Non-string entries queue as null, keeping positions: {"open":["a",5]} queues "a", then
        // null.
        for (const auto& a : body[key]) q.push_back(a.is_string() ? a : Json(nullptr));
      }
    }
    return send_json(res, 200, nullptr);
  }
  if (post && what == "event") {
    if (!body.contains("event") || !body["event"].is_string()) {
      return send_json(res, 400, {{"error", "event missing"}});
    }
    events_.push_back({{"id", next_event_++},
                       {"event", body["event"]},
                       {"payload", body.value("payload", Json::object())}});
    // Released before notifying so woken pollers can take m_ at once.
    g.unlock();
    events_cv_.notify_all();
    return send_json(res, 200, nullptr);
  }
  if (!post && what == "title") return send_json(res, 200, {{"title", services.title()}});
  if (!post && what == "calls") {
    Json calls = Json::array();
    for (const auto& c : calls_) calls.push_back(c.entry);
    return send_json(res, 200, {{"calls", calls}});
  }
  if (post && what == "calls/clear") {
    calls_.clear();
    logged_bytes_ = 0;
    // Moving first_call_ to next_call_ makes log_answer ignore every call logged before the clear.
    first_call_ = next_call_;
    return send_json(res, 200, nullptr);
  }
  if (post && what == "saves") {
    if (!body.contains("hold") || !body["hold"].is_boolean()) {
      return send_json(res, 400, {{"error", "hold missing"}});
    }
    // hold_saves takes m_ itself, so it must be released first.
    g.unlock();
    hold_saves(body["hold"].get<bool>());
    return send_json(res, 200, nullptr);
  }
  if (!post && what == "destroyed") return send_json(res, 200, {{"destroyed", destroyed_}});
  if (!post && what == "launched") return send_json(res, 200, {{"urls", services.launched()}});
  // An unknown name, or a known one with the wrong method, is 404.
  res.status = 404;
}

}  // namespace bw::bridge
