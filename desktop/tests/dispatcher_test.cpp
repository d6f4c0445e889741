// The dispatcher in process: which names it takes, where answers are delivered, and a decoder
// that fails.

#include "desktop/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

// Posts answers to a queue that the test drains on its own thread, like an event loop.
class LoopServices final : public Services {
 public:
  std::expected<void, std::string> set_window_title(std::string_view, std::string_view) override {
    return {};
  }
  std::optional<std::filesystem::path> local_data_dir() const override { return std::nullopt; }
  void post_to_caller(std::function<void()> fn) override {
    {
      std::lock_guard g(m);
      posted.push_back(std::move(fn));
    }
    cv.notify_all();
  }
  // Runs posted work on the calling thread until one answer arrived.
  void run_until(const bool& done) {
    std::unique_lock g(m);
    while (!done) {
      cv.wait(g, [&] { return !posted.empty(); });
      auto fn = std::move(posted.front());
      posted.erase(posted.begin());
      g.unlock();
      fn();
      g.lock();
    }
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
};

struct Call {
  bool done = false;
  CommandAnswer answer;
  std::thread::id thread;
};

TEST(Dispatcher, AnswersOnTheCallersLoop) {
  AppState state;
  LoopServices services;
  Dispatcher dispatcher(state, services);

  EXPECT_FALSE(dispatcher.dispatch("open_image ", Json::object(), "main", [](CommandAnswer) {
    ADD_FAILURE() << "an unknown name is not answered by the dispatcher";
  }));

  Call light;
  EXPECT_TRUE(dispatcher.dispatch("engine_version", Json::object(), "main", [&](CommandAnswer a) {
    light = {true, std::move(a), std::this_thread::get_id()};
  }));
  EXPECT_TRUE(light.done);  // inline, before dispatch returned
  EXPECT_EQ(light.answer.text, "\"0.9.51\"");

  Call task;
  EXPECT_TRUE(dispatcher.dispatch("close_image", Json::object(), "main", [&](CommandAnswer a) {
    task = {true, std::move(a), std::this_thread::get_id()};
  }));
  services.run_until(task.done);
  EXPECT_TRUE(task.answer.ok);
  EXPECT_EQ(task.answer.text, "null");
  EXPECT_EQ(task.thread, std::this_thread::get_id());
}

// The table holds each of the fourteen commands once and reads each command's first argument
// first.
TEST(Dispatcher, TableHoldsTheFourteenCommandsWithTheirFirstArguments) {
  const std::vector<std::string_view> want = {
      "open_image",     "close_image",         "set_preview_size",    "render_base",
      "render_region",  "export_jpeg",         "export_compare_jpeg", "dir_exists",
      "open_external",  "set_doc_title",       "take_launch_file",    "engine_version",
      "filters_schema", "third_party_notices",
  };
  EXPECT_EQ(command_names(), want);

  AppState state;
  LoopServices services;
  Dispatcher dispatcher(state, services);
  // With no arguments, a command that takes some is rejected naming its first required key; one
  // whose first key is optional names the next.
  const std::pair<std::string_view, std::string_view> first_required[] = {
      {"open_image", "path"},    {"set_preview_size", "edge"}, {"render_base", "steps"},
      {"render_region", "rect"}, {"export_jpeg", "path"},      {"export_compare_jpeg", "path"},
      {"dir_exists", "path"},    {"open_external", "url"},     {"set_doc_title", "dirty"},
  };
  for (const auto& [name, key] : first_required) {
    Call call;
    ASSERT_TRUE(dispatcher.dispatch(name, Json::object(), "main", [&](CommandAnswer a) {
      call = {true, std::move(a), {}};
    }));
    services.run_until(call.done);
    EXPECT_FALSE(call.answer.ok);
    EXPECT_EQ(call.answer.text, "invalid args `" + std::string(key) + "` for command `" +
                                    std::string(name) + "`: command " + std::string(name) +
                                    " missing required key " + std::string(key));
  }
  // Later keys are read in the table's order, and the first failure ends the decoding.
  const std::tuple<std::string_view, Json, std::string_view> later[] = {
      {"export_jpeg", Json{{"path", "x"}, {"quality", 300}, {"maxEdge", "a"}}, "quality"},
      {"export_jpeg", Json{{"path", "x"}, {"quality", 90}, {"maxEdge", "a"}}, "maxEdge"},
      {"export_compare_jpeg", Json{{"path", "x"}, {"quality", 90}, {"maxEdge", 5}}, "at"},
      {"render_base", Json{{"steps", 1}, {"tier", 1}}, "steps"},
      {"render_region", Json{{"rect", {1, 2, 3, 4}}, {"outW", 1}, {"outH", -1}}, "outH"},
  };
  for (const auto& [name, args, key] : later) {
    Call call;
    dispatcher.dispatch(name, args, "main", [&](CommandAnswer a) {
      call = {true, std::move(a), {}};
    });
    services.run_until(call.done);
    EXPECT_TRUE(call.answer.text.starts_with("invalid args `" + std::string(key) +
                                             "` for command `" + std::string(name) + "`: "))
        << call.answer.text;
  }
  for (std::string_view unknown : {"Open_image", "export", "", "export_jpeg "}) {
    EXPECT_FALSE(dispatcher.dispatch(unknown, Json::object(), "main", [](CommandAnswer) {
      ADD_FAILURE() << "an unknown name is not answered by the dispatcher";
    }));
  }
}

TEST(Dispatcher, AFailingDecoderFailsOnlyItsCommand) {
  auto heic = test::make_heic(16, 16);
  if (!heic) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  // The container reads; the coded picture after the first NAL unit's length is zeros.
  const std::string_view bytes(reinterpret_cast<const char*>(heic->data()), heic->size());
  std::fill(heic->begin() + std::ptrdiff_t(bytes.find("mdat") + 8), heic->end(), uint8_t(0));
  const auto path = std::filesystem::temp_directory_path() / "bw-dispatch-damaged.heic";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(heic->data()), std::streamsize(heic->size()));

  AppState state;
  LoopServices services;
  Dispatcher dispatcher(state, services);
  Call open;
  dispatcher.dispatch("open_image", Json{{"path", path.string()}}, "main", [&](CommandAnswer a) {
    open = {true, std::move(a), {}};
  });
  services.run_until(open.done);
  EXPECT_FALSE(open.answer.ok);
  EXPECT_TRUE(open.answer.text.starts_with("heic-failed: 0x")) << open.answer.text;

  // The session lock was released: the next image command runs.
  Call size;
  dispatcher.dispatch("set_preview_size", Json{{"edge", 2000}}, "main", [&](CommandAnswer a) {
    size = {true, std::move(a), {}};
  });
  services.run_until(size.done);
  EXPECT_TRUE(size.answer.ok);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace bw
