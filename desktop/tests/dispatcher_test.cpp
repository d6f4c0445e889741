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

#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

// Posts answers to a queue that the test drains on its own thread, like an event loop.
class LoopPlatform final : public Services {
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
  LoopPlatform platform;
  Dispatcher dispatcher(state, platform);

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
  platform.run_until(task.done);
  EXPECT_TRUE(task.answer.ok);
  EXPECT_EQ(task.answer.text, "null");
  EXPECT_EQ(task.thread, std::this_thread::get_id());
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
  LoopPlatform platform;
  Dispatcher dispatcher(state, platform);
  Call open;
  dispatcher.dispatch("open_image", Json{{"path", path.string()}}, "main", [&](CommandAnswer a) {
    open = {true, std::move(a), {}};
  });
  platform.run_until(open.done);
  EXPECT_FALSE(open.answer.ok);
  EXPECT_TRUE(open.answer.text.starts_with("heic-failed: 0x")) << open.answer.text;

  // The session lock was released: the next image command runs.
  Call size;
  dispatcher.dispatch("set_preview_size", Json{{"edge", 2000}}, "main", [&](CommandAnswer a) {
    size = {true, std::move(a), {}};
  });
  platform.run_until(size.done);
  EXPECT_TRUE(size.answer.ok);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace bw
