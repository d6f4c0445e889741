#pragma once

// What the bridge plays instead of the window, and the test controls that set and read it: the
// answers of the native dialogs, the window's events, the log of command calls, the window's
// title, destruction and launched addresses. Served under "test/" by the bridge.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_info.hpp"
#include "desktop/bridge/http.hpp"
#include "desktop/services.hpp"

namespace bw::bridge {

// The services as the bridge plays them: one window "main" whose title is kept, a launcher that
// only records, and answers delivered on whatever thread gives them.
class BridgeServices final : public Services {
 public:
  std::expected<void, std::string> set_window_title(std::string_view window,
                                                    std::string_view title) override;
  std::expected<void, std::string> launch_url(std::string_view url) override;
  void post_to_caller(std::function<void()> fn) override { fn(); }

  std::string title() const;
  std::vector<std::string> launched() const;

 private:
  mutable std::mutex m_;
  std::string title_{app::kProductText};
  std::vector<std::string> launched_;
};

// The log keeps the newest calls within both bounds; older ones are dropped first.
inline constexpr size_t kMaxLoggedCalls = 1000;
inline constexpr size_t kMaxLoggedBodyBytes = size_t(8) << 20;

class TestControls {
 public:
  // Logs a call whose answer is still to come; `body_bytes` is the size of its request body.
  // Gives the number to pass to log_answer.
  uint64_t log_call(const std::string& command, Json args, size_t body_bytes);
  // Records whether the call succeeded, unless the log was cleared or the entry dropped since.
  void log_answer(uint64_t call, bool ok);

  // The next queued answer of the open or save dialog; null when none is queued.
  Json take_dialog_answer(bool open);

  // The id of the newest event so far (0 before any).
  int64_t newest_event();
  // The events after `after`, waiting up to `wait` for one to come.
  Json events_after(int64_t after, std::chrono::milliseconds wait);

  void destroy_window();

  // While held, every save waits with its temporary file written, before it is put in place, so
  // that a test can stop the bridge in the middle of one.
  void hold_saves(bool hold);

  // Answers the control `what` (the path after "test/").
  void handle(std::string_view what, bool post, const httplib::Request& req, httplib::Response& res,
              const BridgeServices& services);

 private:
  struct LoggedCall {
    Json entry;  // {command, args, ok}
    size_t bytes;
  };

  std::mutex m_;
  std::condition_variable events_cv_;
  std::deque<Json> open_answers_, save_answers_;
  std::vector<Json> events_;  // {id, event, payload}
  int64_t next_event_ = 1;
  std::deque<LoggedCall> calls_;
  uint64_t first_call_ = 0;  // the number of calls_.front(); clearing moves it past every call
  uint64_t next_call_ = 0;
  size_t logged_bytes_ = 0;
  bool destroyed_ = false;
  std::condition_variable saves_cv_;
  bool saves_held_ = false;
  bool seam_set_ = false;
};

}  // namespace bw::bridge
