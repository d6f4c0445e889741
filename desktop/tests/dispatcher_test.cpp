// The dispatcher in process: which names it takes, where answers are delivered, and a decoder
// that fails.

#include "desktop/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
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

// A value that an argument of the kind accepts.
Json accepted(ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return "x";
    case ArgKind::Bool:
      return true;
    case ArgKind::U8:
    case ArgKind::U32:
    case ArgKind::ClipMarks:
      return 1;
    case ArgKind::F32:
      return 0.5;
    case ArgKind::Tier:
      return "fit";
    case ArgKind::Which:
      return "result";
    case ArgKind::Steps:
      return Json::array();
    case ArgKind::Rect:
      return Json::array({0, 0, 1, 1});
  }
  return nullptr;
}

// Each entry of the command table is what the dispatcher does: the name is taken once, the
// command answers at once or later as its entry says, and its arguments are read in the entry's
// order, the first failure ending the decoding.
TEST(Dispatcher, EachCommandRunsAndDecodesAsItsEntrySays) {
  AppState state;
  LoopServices services;
  Dispatcher dispatcher(state, services);
  // No decoder accepts this value.
  const Json refused = Json{{"?", nullptr}};
  std::set<std::string_view> names;
  for (const CommandSpec& spec : command_specs()) {
    const std::string name(spec.name);
    EXPECT_TRUE(names.insert(spec.name).second) << name;
    // With no arguments: rejected naming the first required key, or answered.
    Call call;
    ASSERT_TRUE(dispatcher.dispatch(name, Json::object(), "main", [&](CommandAnswer a) {
      call = {true, std::move(a), {}};
    })) << name;
    EXPECT_EQ(call.done, spec.runs == Runs::Inline) << name;
    services.run_until(call.done);
    const auto required = std::ranges::find_if(spec.args, [](auto& a) { return !a.optional; });
    if (required == spec.args.end()) {
      EXPECT_TRUE(call.answer.ok) << name << ": " << call.answer.text;
    } else {
      const std::string key(required->key);
      EXPECT_EQ(call.answer.text, "invalid args `" + key + "` for command `" + name +
                                      "`: command " + name + " missing required key " + key);
    }
    // Every argument before `bad` accepted, `bad` and those after it refused.
    for (size_t bad = 0; bad < spec.args.size(); ++bad) {
      Json args = Json::object();
      for (size_t i = 0; i < spec.args.size(); ++i) {
        args[std::string(spec.args[i].key)] = i < bad ? accepted(spec.args[i].kind) : refused;
      }
      Call one;
      dispatcher.dispatch(name, args, "main", [&](CommandAnswer a) {
        one = {true, std::move(a), {}};
      });
      services.run_until(one.done);
      EXPECT_FALSE(one.answer.ok);
      EXPECT_TRUE(one.answer.text.starts_with("invalid args `" + std::string(spec.args[bad].key) +
                                              "` for command `" + name + "`: "))
          << one.answer.text;
    }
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
